// The usage view: parameter checks first, then one site read per piece.
// What goes to the page is rebuilt from the usage records alone, so whatever
// else the site puts into a row (the key a request was made with, secret
// included) never reaches the page.
#include "app/usage.h"

#include <chrono>

#include "app/fault.h"
#include "app/service.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/client.h"
#include "platform/json_forms.h"

namespace app {

namespace {

constexpr int kMaxSpanDays = 89;  // end at most 89 days after start: 90 calendar days
constexpr std::size_t kMaxModel = 200;  // characters
constexpr std::size_t kMaxZone = 64;

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A date written as YYYY-MM-DD that exists in the calendar.
bool parseDate(const std::string& text, std::chrono::sys_days& out) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  const std::string_view s(text);
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return false;
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(text.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
  if (!ymd.ok()) return false;
  out = std::chrono::sys_days(ymd);
  return true;
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A letter, then up to 63 letters, digits, "_", "+", "/" or "-".
bool validZone(const std::string& z) {
  if (z.empty() || z.size() > kMaxZone || !asciiLetter(z[0])) return false;
  for (char c : z)
    if (!asciiLetter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '+' && c != '/' && c != '-') return false;
  return true;
}

}  // namespace

base::Error UsageQuery::span(platform::UsageRange& out) const {
  if (Part == "stats") return {};
  if (Part != "trend" && Part != "models" && Part != "requests")
    return MakeFault(code::InvalidRequest, "未知的用量数据");
  std::chrono::sys_days start, end;
  if (!parseDate(Start, start) || !parseDate(End, end) || end < start ||
      end - start > std::chrono::days(kMaxSpanDays))
    return MakeFault(code::InvalidRequest, "用量的日期不对");
  if (!Timezone.empty() && !validZone(Timezone)) return MakeFault(code::InvalidRequest, "时区不对");
  if (base::Utf8Length(base::TrimSpace(Model)) > kMaxModel) return MakeFault(code::InvalidRequest, "模型名太长");
  out = platform::UsageRange{Start, End, Timezone};
  return {};
}

int usageLimit(std::int64_t asked) {
  if (asked < 1) return 8;
  if (asked > 50) return 50;
  return static_cast<int>(asked);
}

nlohmann::ordered_json toJson(const UsageView& v) {
  base::json::Object o;
  o.PutOmitEmpty("balance", v.Balance);
  if (v.Stats) o.Put("stats", platform::toJson(*v.Stats));
  base::json::Value trend = base::json::Value::array(), models = base::json::Value::array(),
                    requests = base::json::Value::array();
  for (const auto& p : v.Trend) trend.push_back(platform::toJson(p));
  for (const auto& m : v.Models) models.push_back(platform::toJson(m));
  for (const auto& r : v.Requests) requests.push_back(platform::toJson(r));
  o.PutOmitEmpty("trend", trend).PutOmitEmpty("models", models).PutOmitEmpty("requests", requests);
  return o.Build();
}

base::Error Service::Usage(const base::Context& ctx, const UsageQuery& q, UsageView& out) {
  out = UsageView{};
  platform::UsageRange range;
  if (auto e = q.span(range)) return e;
  Reading lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  if (q.Part == "stats") {
    platform::User user;
    if (auto e = platform().Me(ctx, user)) return e;
    platform::UsageStats stats;
    if (auto e = platform().UsageStats(ctx, stats)) return e;
    out.Balance = user.Balance;
    out.Stats = stats;
    return {};
  }
  if (q.Part == "trend") return platform().UsageTrend(ctx, range, base::TrimSpace(q.Model), out.Trend);
  if (q.Part == "models") return platform().UsageModels(ctx, range, out.Models);
  return platform().UsageLogs(ctx, range, usageLimit(q.Limit), out.Requests);
}

}  // namespace app
