// The settings compiled into the program: its version and where its own
// releases come from.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace startup {

struct Releases {
  std::string repo;       // "owner/name", empty when this build does not update itself
  std::string mirror;     // the site's update mirror, may be empty
  std::string publicKey;  // 32 raw bytes of the Ed25519 manifest key, or empty
};

// Decodes release settings from JSON text.
base::Error readReleases(std::string_view text, Releases& out);
// The release settings built into this program.
base::Error readReleases(Releases& out);

// The program version, without surrounding white space ("0.1.9").
std::string programVersion();

inline constexpr std::string_view kBadReleases = "releases.json 格式不对";
inline constexpr std::string_view kBadReleaseKey = "releases.json 里的公钥不对";

}  // namespace startup
