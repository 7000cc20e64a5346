// The usage screen's data, one piece per request: the totals with the
// balance, the daily trend, the per-model breakdown or the newest requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "platform/usage.h"

namespace app {

struct UsageQuery {
  std::string Part;      // "part": "stats", "trend", "models" or "requests"
  std::string Start;     // "start_date": YYYY-MM-DD
  std::string End;       // "end_date": YYYY-MM-DD
  std::string Timezone;  // "timezone", may be empty
  std::string Model;     // "model": narrows the trend, may be empty
  std::int64_t Limit = 0;  // "limit": requests asked for

  // Checks the parameters of the part (the "invalid_request" Fault names
  // what is wrong) and gives the window to ask the site for.
  base::Error span(platform::UsageRange& out) const;
};

// Only the member of the asked part is filled.
struct UsageView {
  std::optional<double> Balance;                 // "balance", omitted when null
  std::optional<platform::UsageStats> Stats;     // "stats", omitted when null
  std::vector<platform::UsagePoint> Trend;       // "trend", omitted when empty
  std::vector<platform::UsageModel> Models;      // "models", omitted when empty
  std::vector<platform::UsageLog> Requests;      // "requests", omitted when empty
};
nlohmann::ordered_json toJson(const UsageView& v);

// The number of requests to ask for: 8 below 1, at most 50.
int usageLimit(std::int64_t asked);

}  // namespace app
