// Where the outside applications' releases come from: Magpie's website (its
// release manifest), the official download location its assets must start
// with, and Cherry Studio's release feed. Compiled into the program as
// "apps.json"; in fixture mode KORVEL_RELEASE_HOST moves all three onto a
// loopback release host, so demos and tests install from it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "startup/runtime.h"

namespace startup {

struct AppSources {
  std::string magpieSite;       // Magpie's website; "/api/latest" is its release manifest
  std::string magpieDownloads;  // every Magpie asset URL must begin with this
  std::string cherryFeed;       // Cherry Studio's feed; "latest.yml" and the installers are under it
};

// Decodes the sources from JSON text; every member must be an https (or,
// on a loopback host, http) URL.
base::Error readAppSources(std::string_view text, AppSources& out);
// The built-in sources, or in fixture mode with KORVEL_RELEASE_HOST set,
// that host's "/magpie", "/magpie/download/" and "/cherry".
base::Error appSources(const Lookup& env, bool fixture, AppSources& out);

inline constexpr std::string_view kBadAppSources = "apps.json 格式不对";
inline constexpr std::string_view kBadReleaseHost = "KORVEL_RELEASE_HOST must be an HTTP loopback server";

}  // namespace startup
