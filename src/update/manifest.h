// Signed release manifests ("latest.json"): an envelope carrying the release
// record as a string and an Ed25519 signature over that string's exact bytes.
// Nothing in a manifest is believed before the signature checks out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

// One installer of a release.
struct Asset {
  std::string Name;       // "name": a plain file name
  std::int64_t Size = 0;  // "size": 1 byte to 1 GiB
  std::string Sha256;     // "sha256": lower-case hex
};

// The release record, decoded from the envelope's "release" string.
struct Release {
  std::string Version;                  // "version"
  std::string Date;                     // "date", shown as is
  std::string Notes;                    // "notes"
  std::string MinVersion;               // "min_version": older versions must update
  std::map<std::string, Asset> Assets;  // "assets": platform key → installer
};

// Verifies the envelope's signature with the 32-byte public key, then decodes
// and validates the release record.
base::Error Open(std::string_view manifest, std::string_view publicKey, Release& out);

// Validates a decoded release record.
base::Error check(const Release& r);

// The three numbers of a "major.minor.patch" version text.
base::Error parse(std::string_view version, std::array<std::int64_t, 3>& out);

// True when version a is strictly higher than b; false when either is not a version.
bool Newer(std::string_view a, std::string_view b);

// The asset key of a platform: "darwin-universal" on macOS, else "goos-goarch".
std::string PlatformKey(std::string_view goos, std::string_view goarch);

}  // namespace update
