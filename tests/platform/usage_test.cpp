// Usage dashboard endpoints against the fixture site with the demo scenario:
// the exact queries sent, lists the site leaves out, the demo's own figures,
// and failures passed on as they came.
#include <chrono>

#include "platform/api_error.h"
#include "stand.h"

namespace {

using fixturesite::Fault;

class Usage : public teststand::DemoStand {
 protected:
  std::string LastQuery(const char* path) {
    auto got = site.Requests("GET", path);
    return got.empty() ? "<none>" : got.back().query;
  }
};

// Query keys are sorted, and values are form-encoded: space becomes "+", while "+" and "/" become
// %2B and %2F. An empty zone or model is left out. The trend always sends granularity=day, logs
// always ask for page 1, and stats send no query.
TEST_F(Usage, QueriesKeepTheirKeysInAlphabeticalOrder) {
  const platform::UsageRange shanghai{"2025-05-01", "2025-05-07", "Asia/Shanghai"};
  const platform::UsageRange noZone{"2025-05-01", "2025-05-07", ""};
  const platform::UsageRange plus{"2025-05-01", "2025-05-07", "Etc/GMT+8"};
  struct Case {
    const char* what;
    std::function<base::Error()> ask;
    const char* path;
    const char* query;
  } cases[] = {
      {"trend, all models",
       [&] {
         std::vector<platform::UsagePoint> out;
         return client->UsageTrend(ctx, shanghai, "", out);
       },
       "/api/v1/usage/dashboard/trend", "end_date=2025-05-07&granularity=day&start_date=2025-05-01&timezone=Asia%2FShanghai"},
      {"trend, one model, no zone",
       [&] {
         std::vector<platform::UsagePoint> out;
         return client->UsageTrend(ctx, noZone, "claude sonnet+4.5", out);
       },
       "/api/v1/usage/dashboard/trend", "end_date=2025-05-07&granularity=day&model=claude+sonnet%2B4.5&start_date=2025-05-01"},
      {"models, zone with a plus",
       [&] {
         std::vector<platform::UsageModel> out;
         return client->UsageModels(ctx, plus, out);
       },
       "/api/v1/usage/dashboard/models", "end_date=2025-05-07&start_date=2025-05-01&timezone=Etc%2FGMT%2B8"},
      {"models, no zone",
       [&] {
         std::vector<platform::UsageModel> out;
         return client->UsageModels(ctx, noZone, out);
       },
       "/api/v1/usage/dashboard/models", "end_date=2025-05-07&start_date=2025-05-01"},
      {"the first page of requests",
       [&] {
         std::vector<platform::UsageLog> out;
         return client->UsageLogs(ctx, shanghai, 8, out);
       },
       "/api/v1/usage", "end_date=2025-05-07&page=1&page_size=8&start_date=2025-05-01&timezone=Asia%2FShanghai"},
      {"totals",
       [&] {
         platform::UsageStats out;
         return client->UsageStats(ctx, out);
       },
       "/api/v1/usage/dashboard/stats", ""},
  };
  for (const auto& c : cases) {
    // Requests are cleared per case so LastQuery sees only this case's call.
    site.ClearRequests();
    EXPECT_FALSE(c.ask()) << c.what;
    EXPECT_EQ(LastQuery(c.path), c.query) << c.what;
  }
}

// Each output is seeded with one element, so an empty result proves the list is replaced rather
// than appended to. An empty object and explicit nulls both read as empty lists.
TEST_F(Usage, ListsTheSiteLeavesOutReadAsEmpty) {
  const platform::UsageRange r{"2025-05-01", "2025-05-07", ""};
  for (const char* data : {"{}", R"({"trend":null,"models":null,"items":null})"}) {
    site.SetFault("GET", "/api/v1/usage/dashboard/trend", Data(data));
    site.SetFault("GET", "/api/v1/usage/dashboard/models", Data(data));
    site.SetFault("GET", "/api/v1/usage", Data(data));
    std::vector<platform::UsagePoint> trend{platform::UsagePoint{}};
    std::vector<platform::UsageModel> models{platform::UsageModel{}};
    std::vector<platform::UsageLog> logs{platform::UsageLog{}};
    EXPECT_FALSE(client->UsageTrend(ctx, r, "", trend)) << data;
    EXPECT_FALSE(client->UsageModels(ctx, r, models)) << data;
    EXPECT_FALSE(client->UsageLogs(ctx, r, 8, logs)) << data;
    EXPECT_TRUE(trend.empty() && models.empty() && logs.empty()) << data;
  }
  // A list of the wrong type is a fault of the answer, not an empty list.
  site.SetFault("GET", "/api/v1/usage/dashboard/trend", Data(R"({"trend":"none"})"));
  std::vector<platform::UsagePoint> trend;
  EXPECT_TRUE(client->UsageTrend(ctx, r, "", trend));
}

TEST_F(Usage, ReadsTheDemoWeek) {
  // The demo's usage is relative to today, in UTC when no zone is named.
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  auto text = [](std::chrono::sys_days d) {
    std::chrono::year_month_day ymd{d};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return std::string(buf);
  };
  const platform::UsageRange week{text(today - std::chrono::days(6)), text(today), ""};

  platform::UsageStats stats;
  ASSERT_FALSE(client->UsageStats(ctx, stats));
  // The key counts and the ordering of totals are figures from the demo scenario.
  EXPECT_EQ(stats.TotalAPIKeys, 10);
  EXPECT_EQ(stats.ActiveAPIKeys, 9);
  EXPECT_GT(stats.TotalRequests, stats.TodayRequests);
  EXPECT_GT(stats.TodayActualCost, 0);

  std::vector<platform::UsagePoint> trend;
  ASSERT_FALSE(client->UsageTrend(ctx, week, "", trend));
  ASSERT_EQ(trend.size(), 7u);
  EXPECT_EQ(trend.back().Date, week.End);
  EXPECT_EQ(trend.back().Requests, stats.TodayRequests);

  std::vector<platform::UsageModel> models;
  ASSERT_FALSE(client->UsageModels(ctx, week, models));
  EXPECT_GE(models.size(), 10u);
  std::vector<platform::UsagePoint> one;
  // The per-model trend summed over the week must equal that model's request total.
  ASSERT_FALSE(client->UsageTrend(ctx, week, models.front().Model, one));
  std::int64_t requests = 0;
  for (const auto& p : one) requests += p.Requests;
  EXPECT_EQ(requests, models.front().Requests);

  std::vector<platform::UsageLog> logs;
  // The page size of 8 is honoured, and rows come newest first.
  ASSERT_FALSE(client->UsageLogs(ctx, week, 8, logs));
  ASSERT_EQ(logs.size(), 8u);
  EXPECT_TRUE(logs.front().DurationMs.has_value());
  EXPECT_GE(logs.front().CreatedAt, logs.back().CreatedAt);
  // The site's rows carry the key they were made with, secret and all; the
  // records above keep none of it.
  platform::User u;
  // The stand signed in without remembering, so signing in again with remember set puts an access
  // token in the store for the raw call.
  ASSERT_FALSE(client->Login(ctx, "demo@korvel.test", "korvel-demo-2026", /*remember=*/true, u));
  ASSERT_TRUE(store->held);
  platform::Client::Json raw;
  platform::Client::Decode keep = [&raw](const platform::Client::Json& v) {
    raw = v;
    return base::Error();
  };
  // The raw call bypasses record decoding and keeps the JSON, showing that the site sends each
  // row's key text beginning "sk-".
  ASSERT_FALSE(platform::ClientInternals::Raw(*client, "GET",
                                              "/api/v1/usage?end_date=" + week.End + "&page=1&page_size=8&start_date=" +
                                                  week.Start,
                                              store->held->AccessToken, nullptr, &keep));
  ASSERT_TRUE(raw["items"][0]["api_key"]["key"].is_string());
  EXPECT_EQ(raw["items"][0]["api_key"]["key"].get<std::string>().rfind("sk-", 0), 0u);

  bool noLatency = false;
  // At least one demo row has neither latency figure, so records must accept both optionals being
  // absent.
  for (const auto& l : logs) noLatency |= !l.DurationMs && !l.FirstTokenMs;
  EXPECT_TRUE(noLatency) << "the demo has a request without latency figures";
}

// The 503 status and its reason reach the caller unchanged as an APIError.
TEST_F(Usage, SiteFailuresComeBackUnchanged) {
  site.SetFault("GET", "/api/v1/usage/dashboard/models", Fault::Status(503, 503, "统计服务繁忙", "USAGE_BUSY"));
  std::vector<platform::UsageModel> models;
  base::Error err = client->UsageModels(ctx, platform::UsageRange{"2025-05-01", "2025-05-07", ""}, models);
  const platform::APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(api->Reason, "USAGE_BUSY");
}

}  // namespace
