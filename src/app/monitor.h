// The channel monitor as the page shows it: availability of each group's
// upstream channels, read from the site at most once a minute per account.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "platform/catalog.h"

namespace app {

struct ChannelCell {
  std::optional<platform::SysTime> Start;  // "start", omitted when null
  std::string Status;                      // "status"
};

struct Channel {
  std::int64_t GroupID = 0;                     // "group_id", omitted when 0
  std::string Name;                             // "name"
  std::string Model;                            // "model", omitted when empty
  std::string Status;                           // "status"
  std::optional<double> Availability;           // "availability"
  std::optional<platform::SysTime> LastDataAt;  // "last_data_at"
  std::vector<ChannelCell> Cells;               // "cells"
};

struct Monitor {
  bool Available = false;                        // "available"
  std::string Error;                             // "error", omitted when empty
  std::string Range;                             // "range", omitted when empty
  int IntervalMinutes = 0;                       // "interval_minutes", omitted when 0
  std::optional<platform::SysTime> GeneratedAt;  // "generated_at", omitted when null
  int OpenIncidents = 0;                         // "open_incidents"
  std::vector<Channel> Channels;                 // "channels"
};
nlohmann::ordered_json toJson(const Monitor& m);

// At most this many of a channel's latest cells are shown.
inline constexpr std::size_t kMonitorCells = 30;

// The page's monitor from the site's answer or its failure; group ids are
// kept only for the account's own groups.
Monitor monitorView(const platform::MonitorStatus& status, const base::Error& err,
                    const std::set<std::int64_t>& groups);

}  // namespace app
