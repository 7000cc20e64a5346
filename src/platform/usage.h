// The site's usage dashboard records: totals, one day of the trend, one
// model's totals and one request, and the date window most of them are asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The date window of a usage query. Start and End are "YYYY-MM-DD"; an empty
// Timezone leaves the choice of zone to the site.
struct UsageRange {
  std::string Start;
  std::string End;
  std::string Timezone;
};

struct UsageStats {
  std::int64_t TotalAPIKeys = 0;   // "total_api_keys"
  std::int64_t ActiveAPIKeys = 0;  // "active_api_keys"
  std::int64_t TotalRequests = 0;  // "total_requests"
  std::int64_t TotalTokens = 0;    // "total_tokens"
  double TotalActualCost = 0;      // "total_actual_cost": balance dollars
  std::int64_t TodayRequests = 0;  // "today_requests"
  std::int64_t TodayTokens = 0;    // "today_tokens"
  double TodayActualCost = 0;      // "today_actual_cost"
};

// One day of the trend.
struct UsagePoint {
  std::string Date;                // "date"
  std::int64_t Requests = 0;       // "requests"
  std::int64_t TotalTokens = 0;    // "total_tokens"
  double Cost = 0;                 // "cost": at list price
  double ActualCost = 0;           // "actual_cost": what was charged
};

// One model's totals over the window.
struct UsageModel {
  std::string Model;               // "model"
  std::int64_t Requests = 0;       // "requests"
  std::int64_t TotalTokens = 0;    // "total_tokens"
  double Cost = 0;                 // "cost"
  double ActualCost = 0;           // "actual_cost"
};

// One request.
struct UsageLog {
  std::int64_t ID = 0;                           // "id"
  std::string Model;                             // "model"
  std::chrono::system_clock::time_point CreatedAt;  // "created_at" (RFC 3339)
  std::int64_t InputTokens = 0;                  // "input_tokens"
  std::int64_t OutputTokens = 0;                 // "output_tokens"
  std::int64_t CacheCreationTokens = 0;          // "cache_creation_tokens"
  std::int64_t CacheReadTokens = 0;              // "cache_read_tokens"
  double ActualCost = 0;                         // "actual_cost"
  std::optional<std::int64_t> DurationMs;        // "duration_ms", null when unknown
  std::optional<std::int64_t> FirstTokenMs;      // "first_token_ms", null when unknown
};

}  // namespace platform
