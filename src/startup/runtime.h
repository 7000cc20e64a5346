// Runtime settings read from the environment at start, and the isolated
// "fixture" mode: a loopback test site and one marked directory that holds
// every file of this program and of the outside tools it drives.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace startup {

// Looks an environment variable up; unset and empty both give "".
using Lookup = std::function<std::string(std::string_view name)>;
// The process environment.
Lookup ProcessEnvironment();

// The site this build talks to outside fixture mode.
inline constexpr std::string_view kProductionAPI = "https://api.korvel.app";

// The whole content of the marker file that makes a directory a fixture directory.
inline constexpr std::string_view kFixtureMarker = "korvel-isolated-fixture-v1\n";
inline constexpr std::string_view kFixtureMarkerName = ".korvel-fixture";

struct Runtime {
  std::string apiBase;                 // site API base URL, no trailing "/"
  std::string dataDir;                 // absolute data directory
  bool fixture = false;
  std::vector<std::string> engineEnv;  // "NAME=value" redirections, fixture only
};

// Normal settings, or the checked fixture settings when KORVEL_FIXTURE=1.
// In fixture mode this claims the data directory and creates the engine home.
base::Error readRuntime(const Lookup& env, const std::string& configDir, const std::string& home,
                        Runtime& out);

// KORVEL_USD_CNY: 0 when unset or blank, else a rate from 1 to 20.
base::Error referenceRate(const Lookup& env, double& out);

// KORVEL_MAGPIE_MIRROR: "" when unset or blank, else an http(s) prefix ending in "/".
base::Error mirrorPrefix(const Lookup& env, std::string& out);

// True for an http URL on 127.0.0.1 or localhost with nothing but "/" as its
// path: the only servers a fixture may talk to.
bool fixtureLoopback(const std::string& url);

// Makes dir a fixture directory, or checks that it already is one.
base::Error claimFixture(const std::string& dir);

// The path cleaned, with links resolved on its longest existing prefix.
base::Error canonicalPath(const std::string& path, std::string& out);

// True when path lies in root (or equals it).
bool within(const std::string& path, const std::string& root);

// Refusal texts, shared with the tests.
inline constexpr std::string_view kBadFixtureFlag = "KORVEL_FIXTURE must be 0 or 1";
inline constexpr std::string_view kBadFixtureAPI =
    "fixture API must be an HTTP loopback server, never the production site";
inline constexpr std::string_view kBadFixtureDir = "fixture requires an absolute isolated data directory";
inline constexpr std::string_view kFixtureOverlap = "fixture directory overlaps existing application configuration";
inline constexpr std::string_view kEngineHomeEscapes = "fixture engine home redirects outside its data directory";
inline constexpr std::string_view kMarkerNotRegular = "fixture marker must be a regular file";
inline constexpr std::string_view kFixtureNotEmpty =
    "fixture requires an empty directory or a previously marked fixture directory";
inline constexpr std::string_view kMarkerInvalid = "fixture marker is invalid";
inline constexpr std::string_view kBadRate = "KORVEL_USD_CNY 必须是 1 到 20 之间的数，例如 7.1";
inline constexpr std::string_view kBadMirror =
    "Magpie 下载镜像必须是 http(s) 地址，例如 https://mirror.example.com/magpie/";
inline constexpr std::string_view kBadPreviewScenario = "KORVEL_PREVIEW_UPDATE must be ready, required or failed";

}  // namespace startup
