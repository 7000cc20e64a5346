// Small release-metadata reads (a version manifest, a feed file) through the
// shared download client: one GET under a time limit, the answer capped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace install {

// GETs url through DownloadClient within limit. A status other than 200 is
// the error "HTTP %d"; otherwise body holds at most cap bytes of the answer
// (a longer answer is cut there, so a JSON reader sees it as broken).
base::Error GetCapped(const base::Context& ctx, const std::string& url, std::chrono::milliseconds limit,
                      std::size_t cap, std::string& body);

}  // namespace install
