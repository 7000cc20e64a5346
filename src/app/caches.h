// The Service's per-account caches: channel monitor (60 s), local tools
// (15 s), the groups last seen, the price book (10 min) and the model
// listings (10 min per key). All keyed by user id; none is written to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/models.h"
#include "app/prices.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "platform/catalog.h"

namespace app {

// One preferable tool as the tools panel shows it.
struct PreferView {
  std::string Tool;       // "tool"
  bool On = false;        // "on"
  bool Missing = false;   // "missing", omitted when false
  std::int64_t GroupID = 0;  // "group_id"
  std::string GroupName;  // "group_name", omitted when empty
  std::string Model;      // "model"
};
nlohmann::ordered_json toJson(const PreferView& v);

// Only touched by operations holding the request gate.
struct MonitorCache {
  static constexpr std::chrono::seconds kFresh{60};
  bool filled = false;
  std::int64_t user = 0;
  base::Clock::TimePoint at{};
  platform::MonitorStatus status;
  base::Error err;
};

// Only touched under the request gate; a rescan marks it stale through the
// Service's flag instead.
struct ToolsCache {
  static constexpr std::chrono::seconds kFresh{15};
  bool filled = false;
  std::int64_t user = 0;
  base::Clock::TimePoint at{};
  std::vector<engine::Result> tools;
  std::string error;
  std::vector<PreferView> prefer;
  std::map<std::string, std::string> signins;
};

struct Caches {
  MonitorCache monitor;
  ToolsCache tools;

  std::mutex seenMu;  // guards the two fields below
  std::vector<platform::Group> groupsSeen;
  std::int64_t groupsUser = 0;

  PriceBook book;
  ListingCache listed;
};

}  // namespace app
