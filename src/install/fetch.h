// The one verified way an executable reaches the disk: Fetch streams a file
// into a folder and hands it back only after its length and its official
// checksum match; nothing that fails a check is left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "install/progress.h"

namespace install {

// Seconds without data after which a download is given up.
inline constexpr int kStallSeconds = 45;

// The HTTP client shared by the whole program for release files and release
// metadata: proxy from the environment, 15 s for connecting and the TLS
// handshake, 30 s for the answer's headers, redirects followed, and no
// overall time-out (the stall timer of Fetch ends a silent download).
const base::http::Client& DownloadClient();
base::http::Options DownloadClientOptions();

struct FetchOptions {
  // The client to download with; nullptr means DownloadClient().
  const base::http::Client* client = nullptr;
  // Silence after which the download is abandoned.
  std::chrono::steady_clock::duration stall = std::chrono::seconds(kStallSeconds);
  // How much of a body of unknown size is read at most (2 GiB).
  std::int64_t unknownSizeCap = std::int64_t{1} << 31;
};

// Downloads url into a new ".download-*" file in dir (created when missing)
// and verifies it: exactly size bytes when size > 0, and the digest named by
// algorithm ("sha256": lower-case hex; "sha512": padded standard Base64)
// equal to sum byte for byte. official is the official address of the same
// file; it only chooses the wording of a checksum failure. Publishes
// "downloading", "verifying" and "installing" to tracker. On success path
// holds the file, which the caller owns from then on.
base::Error Fetch(const base::Context& ctx, const std::string& url, const std::string& dir,
                  Tracker& tracker, const std::string& official, std::int64_t size,
                  const std::string& algorithm, const std::string& sum, std::string& path,
                  const FetchOptions& options = {});

}  // namespace install
