// The usage dashboard endpoints: totals, the daily trend, the per-model
// breakdown and the newest requests. All four are plain authorised reads.
#include <map>

#include "base/url.h"
#include "platform/json_forms.h"
#include "platform/wire.h"

namespace platform {

namespace json = base::json;

namespace {

// The window's query members; the zone only when one is set.
std::map<std::string, std::string> rangeQuery(const UsageRange& r) {
  // The start and end dates are always sent, even when empty.
  std::map<std::string, std::string> q{{"start_date", r.Start}, {"end_date", r.End}};
  if (!r.Timezone.empty()) q["timezone"] = r.Timezone;
  return q;
}

// The answer's list member; absent or null reads as an empty list.
template <class T>
struct Listed {
  // Points at the literal naming the JSON member to read, for example "trend", so the literal must
  // outlive the decode.
  const char* member;
  // Left as nullopt when the member is absent or null; each caller then turns that into an empty
  // vector.
  std::optional<std::vector<T>> rows;
};
template <class T>
base::Error fromJson(json::Reader& r, Listed<T>& l) {
  return r.Field(l.member, l.rows).Finish();
}

template <class T>
Client::Decode listInto(Listed<T>& into) {
  return [&into](const json::Value& v) { return json::Reader::Decode(v, into, json::Mode::Lenient); };
}

}  // namespace

// Reads the same member names that toJson below writes, so a stats record survives a round trip.
base::Error fromJson(json::Reader& r, UsageStats& s) {
  return r.Field("total_api_keys", s.TotalAPIKeys)
      .Field("active_api_keys", s.ActiveAPIKeys)
      .Field("total_requests", s.TotalRequests)
      .Field("total_tokens", s.TotalTokens)
      .Field("total_actual_cost", s.TotalActualCost)
      .Field("today_requests", s.TodayRequests)
      .Field("today_tokens", s.TodayTokens)
      .Field("today_actual_cost", s.TodayActualCost)
      .Finish();
}
json::Value toJson(const UsageStats& s) {
  return json::Object()
      .Put("total_api_keys", s.TotalAPIKeys)
      .Put("active_api_keys", s.ActiveAPIKeys)
      .Put("total_requests", s.TotalRequests)
      .Put("total_tokens", s.TotalTokens)
      .Put("total_actual_cost", s.TotalActualCost)
      .Put("today_requests", s.TodayRequests)
      .Put("today_tokens", s.TodayTokens)
      .Put("today_actual_cost", s.TodayActualCost);
}

base::Error fromJson(json::Reader& r, UsagePoint& p) {
  return r.Field("date", p.Date)
      .Field("requests", p.Requests)
      .Field("total_tokens", p.TotalTokens)
      .Field("cost", p.Cost)
      .Field("actual_cost", p.ActualCost)
      .Finish();
}
json::Value toJson(const UsagePoint& p) {
  return json::Object()
      .Put("date", p.Date)
      .Put("requests", p.Requests)
      .Put("total_tokens", p.TotalTokens)
      .Put("cost", p.Cost)
      .Put("actual_cost", p.ActualCost);
}

base::Error fromJson(json::Reader& r, UsageModel& m) {
  return r.Field("model", m.Model)
      .Field("requests", m.Requests)
      .Field("total_tokens", m.TotalTokens)
      .Field("cost", m.Cost)
      .Field("actual_cost", m.ActualCost)
      .Finish();
}
json::Value toJson(const UsageModel& m) {
  return json::Object()
      .Put("model", m.Model)
      .Put("requests", m.Requests)
      .Put("total_tokens", m.TotalTokens)
      .Put("cost", m.Cost)
      .Put("actual_cost", m.ActualCost);
}

// "created_at" is read straight into a time_point. The two timing members stay nullopt when they
// are null.
base::Error fromJson(json::Reader& r, UsageLog& l) {
  return r.Field("id", l.ID)
      .Field("model", l.Model)
      .Field("created_at", l.CreatedAt)
      .Field("input_tokens", l.InputTokens)
      .Field("output_tokens", l.OutputTokens)
      .Field("cache_creation_tokens", l.CacheCreationTokens)
      .Field("cache_read_tokens", l.CacheReadTokens)
      .Field("actual_cost", l.ActualCost)
      .Field("duration_ms", l.DurationMs)
      .Field("first_token_ms", l.FirstTokenMs)
      .Finish();
}
json::Value toJson(const UsageLog& l) {
  return json::Object()
      .Put("id", l.ID)
      .Put("model", l.Model)
      .Put("created_at", l.CreatedAt)
      .Put("input_tokens", l.InputTokens)
      .Put("output_tokens", l.OutputTokens)
      .Put("cache_creation_tokens", l.CacheCreationTokens)
      .Put("cache_read_tokens", l.CacheReadTokens)
      .Put("actual_cost", l.ActualCost)
      .Put("duration_ms", l.DurationMs)
      .Put("first_token_ms", l.FirstTokenMs);
}

// Decodes into a local record and copies it to out only after the request succeeds, so a failure
// leaves out as it was.
base::Error Client::UsageStats(const base::Context& ctx, platform::UsageStats& out) {
  platform::UsageStats s;
  Decode dest = Into(s);
  if (auto err = authorized(ctx, "GET", "/api/v1/usage/dashboard/stats", nullptr, nullptr, &dest)) return err;
  out = s;
  return {};
}

base::Error Client::UsageTrend(const base::Context& ctx, const UsageRange& range, std::string_view model,
                               std::vector<UsagePoint>& out) {
  // Granularity is fixed to "day". The model filter is added only when it is non-empty, so an
  // empty model asks for all models.
  auto q = rangeQuery(range);
  q["granularity"] = "day";
  if (!model.empty()) q["model"] = std::string(model);
  Listed<UsagePoint> list{"trend", std::nullopt};
  Decode dest = listInto(list);
  // FormEncode receives a std::map, so the query members come out in key order, not in the order
  // they were set.
  if (auto err = authorized(ctx, "GET", "/api/v1/usage/dashboard/trend?" + base::url::FormEncode(q), nullptr, nullptr,
                            &dest))
    return err;
  // out is replaced wholesale; an absent or null "trend" gives an empty vector rather than an
  // error.
  out = list.rows ? std::move(*list.rows) : std::vector<UsagePoint>{};
  return {};
}

// Sends only the date window and zone, with no granularity or model filter, and reads the "models"
// member.
base::Error Client::UsageModels(const base::Context& ctx, const UsageRange& range, std::vector<UsageModel>& out) {
  Listed<UsageModel> list{"models", std::nullopt};
  Decode dest = listInto(list);
  if (auto err = authorized(ctx, "GET", "/api/v1/usage/dashboard/models?" + base::url::FormEncode(rangeQuery(range)),
                            nullptr, nullptr, &dest))
    return err;
  out = list.rows ? std::move(*list.rows) : std::vector<UsageModel>{};
  return {};
}

base::Error Client::UsageLogs(const base::Context& ctx, const UsageRange& range, int pageSize,
                              std::vector<UsageLog>& out) {
  auto q = rangeQuery(range);
  // Always asks for the first page only, so at most pageSize of the newest requests come back;
  // pageSize is sent as given.
  q["page"] = "1";
  q["page_size"] = std::to_string(pageSize);
  Listed<UsageLog> list{"items", std::nullopt};
  Decode dest = listInto(list);
  if (auto err = authorized(ctx, "GET", "/api/v1/usage?" + base::url::FormEncode(q), nullptr, nullptr, &dest)) return err;
  // An absent or null "items" member gives an empty list.
  out = list.rows ? std::move(*list.rows) : std::vector<UsageLog>{};
  return {};
}

}  // namespace platform
