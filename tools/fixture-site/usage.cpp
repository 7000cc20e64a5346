// The usage dashboard: totals, the daily trend (all models or one), the
// per-model breakdown and the request log, computed from the scenario's
// "usage" section. Days and requests are given relative to now ("days_ago",
// "minutes_ago"), so a demo always shows the week that just passed; a day's
// date is taken in the zone the request names (UTC when it names none).
// Request rows carry what a real site puts beside the usage figures: the
// key they were made with (secret included), the caller's address, ids.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "base/rfc3339.h"
#include "site_impl.h"

namespace fixturesite {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// The scenario's usage of one account: {"user_id", "before", "days", "requests"}.
const Json* UsageOf(const State& s, std::int64_t user) {
  auto sec = s.scenario.find("usage");
  if (sec == s.scenario.end() || !sec->is_object()) return nullptr;
  auto users = sec->find("users");
  if (users == sec->end() || !users->is_array()) return nullptr;
  for (const auto& u : *users)
    if (u.value("user_id", std::int64_t{0}) == user) return &u;
  return nullptr;
}

const Json& ArrayOf(const Json* obj, const char* name) {
  static const Json empty = Json::array();
  if (!obj) return empty;
  auto it = obj->find(name);
  return it != obj->end() && it->is_array() ? *it : empty;
}

// Seconds east of UTC of zone at t; 0 for an unknown zone. The C library
// knows zones only through TZ, so the switch is serialised and undone.
long OffsetOf(const std::string& zone, std::time_t t) {
  if (zone.empty() || zone.find("..") != std::string::npos || zone[0] == '/') return 0;
  std::FILE* f = std::fopen(("/usr/share/zoneinfo/" + zone).c_str(), "rb");
  if (!f) return 0;
  std::fclose(f);
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", zone.c_str(), 1);
  tzset();
  std::tm local{};
  localtime_r(&t, &local);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return local.tm_gmtoff;
}

sys_days DayOf(std::chrono::system_clock::time_point t, long offset) {
  return std::chrono::floor<days>(t + std::chrono::seconds(offset));
}

std::string DateText(sys_days d) {
  std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

bool ParseDate(const std::string& text, sys_days& out) {
  int y = 0;
  unsigned m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) return false;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return false;
  out = sys_days(ymd);
  return true;
}

std::string QueryText(const Call& c, const char* name) {
  auto it = c.query.find(name);
  return it == c.query.end() ? std::string() : it->second;
}

struct Window {
  sys_days start, end;
  long offset = 0;  // of the zone asked for
  sys_days today;
};

// The date window of a dashboard request; answers 400 when it is malformed.
bool WindowOf(const State& s, const Call& c, Reply& r, Window& w) {
  if (!ParseDate(QueryText(c, "start_date"), w.start) || !ParseDate(QueryText(c, "end_date"), w.end) ||
      w.end < w.start) {
    Fail(r, 400, "INVALID_DATE_RANGE", "日期范围无效");
    return false;
  }
  const auto now = s.clock->Now();
  w.offset = OffsetOf(QueryText(c, "timezone"), std::chrono::system_clock::to_time_t(now));
  w.today = DayOf(now, w.offset);
  return true;
}

// Rounds money to 1e-6 dollars as the site's decimal columns do.
double Money(double v) { return std::round(v * 1e6) / 1e6; }

struct Sum {
  std::int64_t requests = 0, tokens = 0, input = 0, output = 0;
  double cost = 0, actual = 0;
  void Add(const Json& m) {
    requests += m.value("requests", std::int64_t{0});
    const std::int64_t total = m.value("tokens", std::int64_t{0});
    tokens += total;
    // A day's model row gives the whole; the split into input and output is the site's extra detail.
    input += total * 3 / 4;
    output += total - total * 3 / 4;
    cost += m.value("cost", 0.0);
    actual += m.value("actual_cost", 0.0);
  }
  // The figures as a trend point or a model row carries them.
  void Put(Json& row) const {
    row["requests"] = requests;
    row["input_tokens"] = input;
    row["output_tokens"] = output;
    row["total_tokens"] = tokens;
    row["cost"] = Money(cost);
    row["actual_cost"] = Money(actual);
  }
};


void Stats(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  const Json* u = UsageOf(s, a->id);
  Sum today, all;
  for (const auto& day : ArrayOf(u, "days"))
    for (const auto& m : ArrayOf(&day, "models")) {
      all.Add(m);
      if (day.value("days_ago", 0) == 0) today.Add(m);
    }
  const Json before = u ? u->value("before", Json::object()) : Json::object();
  std::int64_t keys = 0, active = 0;
  auto ks = s.scenario.find("keys");
  if (ks != s.scenario.end() && ks->is_array())
    for (const auto& k : *ks)
      if (k.value("user_id", std::int64_t{0}) == a->id) {
        ++keys;
        if (k.value("status", std::string()) == "active") ++active;
      }
  Json d = Json::object();
  d["total_api_keys"] = keys;
  d["active_api_keys"] = active;
  d["total_requests"] = before.value("requests", std::int64_t{0}) + all.requests;
  d["total_input_tokens"] = before.value("tokens", std::int64_t{0}) * 3 / 4 + all.input;
  d["total_output_tokens"] = before.value("tokens", std::int64_t{0}) / 4 + all.output;
  d["total_tokens"] = before.value("tokens", std::int64_t{0}) + all.tokens;
  d["total_cost"] = Money(before.value("cost", 0.0) + all.cost);
  d["total_actual_cost"] = Money(before.value("actual_cost", 0.0) + all.actual);
  d["today_requests"] = today.requests;
  d["today_tokens"] = today.tokens;
  d["today_cost"] = Money(today.cost);
  d["today_actual_cost"] = Money(today.actual);
  d["average_duration_ms"] = 4210.5;
  d["rpm"] = 3;
  d["tpm"] = 41250;
  Ok(r, d);
}

// Per date of the window (oldest first), the model rows of that day.
std::map<sys_days, std::vector<const Json*>> DaysIn(const Json* u, const Window& w) {
  std::map<sys_days, std::vector<const Json*>> out;
  for (const auto& day : ArrayOf(u, "days")) {
    const sys_days d = w.today - days(day.value("days_ago", 0));
    if (d < w.start || d > w.end) continue;
    for (const auto& m : ArrayOf(&day, "models")) out[d].push_back(&m);
  }
  return out;
}

void Trend(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Window w;
  if (!WindowOf(s, c, r, w)) return;
  const std::string model = QueryText(c, "model");
  Json trend = Json::array();
  for (const auto& [d, rows] : DaysIn(UsageOf(s, a->id), w)) {
    Sum sum;
    for (const Json* m : rows)
      if (model.empty() || m->value("model", std::string()) == model) sum.Add(*m);
    if (sum.requests == 0) continue;  // the site leaves out days without requests
    Json p = Json::object();
    p["date"] = DateText(d);
    sum.Put(p);
    trend.push_back(p);
  }
  Json d = Json::object();
  d["trend"] = trend;
  d["start_date"] = DateText(w.start);
  d["end_date"] = DateText(w.end);
  d["granularity"] = QueryText(c, "granularity").empty() ? "day" : QueryText(c, "granularity");
  Ok(r, d);
}

void Models(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Window w;
  if (!WindowOf(s, c, r, w)) return;
  std::map<std::string, Sum> by;
  for (const auto& [d, rows] : DaysIn(UsageOf(s, a->id), w))
    for (const Json* m : rows) by[m->value("model", std::string())].Add(*m);
  std::vector<std::pair<std::string, Sum>> sorted(by.begin(), by.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& x, const auto& y) { return x.second.actual > y.second.actual; });
  Json models = Json::array();
  for (const auto& [name, sum] : sorted) {
    Json m = Json::object();
    m["model"] = name;
    sum.Put(m);
    models.push_back(m);
  }
  Json d = Json::object();
  d["models"] = models;
  d["start_date"] = DateText(w.start);
  d["end_date"] = DateText(w.end);
  Ok(r, d);
}

// The request log, newest first, one page at a time. Each row embeds the
// whole key record it was made with, as a real site does.
void Logs(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Window w;
  if (!WindowOf(s, c, r, w)) return;
  const auto now = s.clock->Now();
  std::vector<std::pair<std::int64_t, Json>> rows;  // minutes ago, row
  for (const auto& q : ArrayOf(UsageOf(s, a->id), "requests")) {
    const std::int64_t ago = q.value("minutes_ago", std::int64_t{0});
    const auto at = now - std::chrono::minutes(ago);
    const sys_days d = DayOf(at, w.offset);
    if (d < w.start || d > w.end) continue;
    Json row = q;
    row.erase("minutes_ago");
    row["user_id"] = a->id;
    row["created_at"] = base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(at));
    const std::int64_t keyID = q.value("api_key_id", std::int64_t{0});
    auto ks = s.scenario.find("keys");
    if (ks != s.scenario.end() && ks->is_array())
      for (const auto& k : *ks)
        if (k.value("id", std::int64_t{0}) == keyID) row["api_key"] = k;
    rows.emplace_back(ago, std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  auto num = [&](const char* name, std::int64_t fallback) {
    const long long v = std::atoll(QueryText(c, name).c_str());
    return v > 0 ? static_cast<std::int64_t>(v) : fallback;
  };
  const std::int64_t page = num("page", 1), size = std::min<std::int64_t>(num("page_size", 20), 100);
  const auto total = static_cast<std::int64_t>(rows.size());
  Json items = Json::array();
  for (std::int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i)
    items.push_back(rows[static_cast<std::size_t>(i)].second);
  Json d = Json::object();
  d["items"] = items;
  d["total"] = total;
  d["page"] = page;
  d["page_size"] = size;
  d["pages"] = std::max<std::int64_t>(1, (total + size - 1) / size);
  Ok(r, d);
}

}  // namespace

void RegisterUsageRoutes(Router& r) {
  r.Add("GET", "/api/v1/usage/dashboard/stats", Stats);
  r.Add("GET", "/api/v1/usage/dashboard/trend", Trend);
  r.Add("GET", "/api/v1/usage/dashboard/models", Models);
  r.Add("GET", "/api/v1/usage", Logs);
}

}  // namespace fixturesite
