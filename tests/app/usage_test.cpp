// The usage view: every parameter check before the site is asked, the
// balance beside the totals, the request limit, rows reduced to the usage
// records (no key object the site embeds), and the bridge route's query.
#include <gtest/gtest.h>

#include "app/auth_stand.h"
#include "app/handler.h"
#include "app/usage.h"
#include "base/json.h"
#include "support/test_support.h"

namespace {

using Json = base::json::Value;

// Reads the demo scenario from the source tree. The same text seeds the site and lets a test
// collect the key secrets it holds.
std::string demo() { return testsupport::ReadFileOrDie(testsupport::SourceDir() + "/tools/fixture-site/scenarios/demo.json"); }

// Returns the code of an app fault, or an empty string for any other error or for no error.
std::string faultCode(const base::Error& e) {
  const app::Fault* f = app::AsFault(e);
  return f ? f->Code : "";
}

TEST(UsageChecks, ParametersOfEachPart) {
  // 64 characters is the longest zone accepted; one more character is refused.
  const std::string zone64 = "A" + std::string(63, 'b');
  std::string han200;
  for (int i = 0; i < 200; ++i) han200 += "模";
  // Each case pairs a query with its expected message, "" meaning span must succeed. The date
  // cases check the 90-calendar-day limit, reversed ranges, a leap day in a non-leap year, and
  // malformed date text. A 200-character model name passes and 201 fails, and a stats query is not
  // checked for dates, zone or model.
  struct Case {
    app::UsageQuery q;
    const char* err;  // "" when accepted
  } cases[] = {
      {{"trend", "2025-01-01", "2025-03-31", "", "", 0}, ""},  // 89 days later: 90 calendar days
      {{"trend", "2025-01-01", "2025-04-01", "", "", 0}, "用量的日期不对"},
      {{"models", "2025-05-02", "2025-05-01", "", "", 0}, "用量的日期不对"},
      {{"models", "2025-05-01", "2025-05-01", "", "", 0}, ""},
      {{"requests", "2025-02-29", "2025-03-01", "", "", 0}, "用量的日期不对"},
      {{"requests", "2024-02-29", "2024-03-01", "", "", 0}, ""},
      {{"trend", "2025-5-01", "2025-05-07", "", "", 0}, "用量的日期不对"},
      {{"trend", "2025-05-01", "2025-05-07T00:00", "", "", 0}, "用量的日期不对"},
      {{"trend", "", "2025-05-07", "", "", 0}, "用量的日期不对"},
      {{"trend", "+025-05-01", "2025-05-07", "", "", 0}, "用量的日期不对"},
      {{"trend", "2025-05-01", "2025-05-07", zone64, "", 0}, ""},
      {{"trend", "2025-05-01", "2025-05-07", zone64 + "c", "", 0}, "时区不对"},
      {{"trend", "2025-05-01", "2025-05-07", "8Asia", "", 0}, "时区不对"},
      {{"trend", "2025-05-01", "2025-05-07", "Asia/Shang hai", "", 0}, "时区不对"},
      {{"trend", "2025-05-01", "2025-05-07", "Etc/GMT+8", "", 0}, ""},
      {{"trend", "2025-05-01", "2025-05-07", "America/Port-au-Prince", "", 0}, ""},
      {{"trend", "2025-05-01", "2025-05-07", "", han200, 0}, ""},
      {{"trend", "2025-05-01", "2025-05-07", "", han200 + "模", 0}, "模型名太长"},
      {{"trend", "2025-05-01", "2025-05-07", "", "  " + han200 + "  ", 0}, ""},  // trimmed first
      {{"stats", "yesterday", "", "not a zone", han200 + "模", 0}, ""},  // nothing else is checked
      {{"", "2025-05-01", "2025-05-07", "", "", 0}, "未知的用量数据"},
      {{"Stats", "", "", "", "", 0}, "未知的用量数据"},
  };
  // span converts the query to a range or refuses it with an invalid_request fault. The label
  // names the failing case.
  for (const auto& c : cases) {
    platform::UsageRange r;
    base::Error err = c.q.span(r);
    const std::string what = c.q.Part + " " + c.q.Start + ".." + c.q.End + " [" + c.q.Timezone + "]";
    if (*c.err) {
      EXPECT_EQ(err.Message(), c.err) << what;
      EXPECT_EQ(faultCode(err), "invalid_request") << what;
    } else {
      EXPECT_FALSE(err) << what << ": " << err.Message();
    }
  }
  // The expected limits are 8 for zero or negative input, the asked number from 1 to 50, and 50
  // above that.
  for (auto [asked, sent] : std::vector<std::pair<std::int64_t, int>>{{0, 8}, {-3, 8}, {1, 1}, {8, 8}, {50, 50}, {51, 50}, {500, 50}})
    EXPECT_EQ(app::usageLimit(asked), sent) << asked;
}

// A site stand seeded with the demo scenario, signed in as the demo user before each test body.
struct Demo : apptest::SiteStand {
  Demo() : SiteStand(nullptr, demo()) {
    app::SessionView v;
    EXPECT_FALSE(service->Session(ctx, "login", "demo@korvel.test", "korvel-demo-2026", false, v));
  }
  // Counts every request whose path starts with the usage prefix, whatever its query.
  std::size_t usageReads() const {
    std::size_t n = 0;
    for (const auto& r : site.Requests())
      if (r.path.rfind("/api/v1/usage", 0) == 0) ++n;
    return n;
  }
};

// Each query fails a different check: a 91-day span, a zone containing a space, and an unknown
// part. None of them may produce a usage request.
TEST(UsageView, RefusedParametersNeverReachTheSite) {
  Demo d;
  for (app::UsageQuery q : {app::UsageQuery{"trend", "2025-01-01", "2025-04-01", "", "", 0},
                            app::UsageQuery{"requests", "2025-01-01", "2025-01-07", "Asia/Shang hai", "", 8},
                            app::UsageQuery{"week", "2025-01-01", "2025-01-07", "", "", 0}}) {
    app::UsageView v;
    EXPECT_EQ(faultCode(d.service->Usage(d.ctx, q, v)), "invalid_request") << q.Part;
  }
  EXPECT_EQ(d.usageReads(), 0u);
}

TEST(UsageView, TotalsComeWithTheBalance) {
  Demo d;
  app::UsageView v;
  // stats needs no dates; the view carries the balance from the profile beside the totals.
  ASSERT_FALSE(d.service->Usage(d.ctx, app::UsageQuery{"stats", "", "", "", "", 0}, v));
  ASSERT_TRUE(v.Balance && v.Stats);
  EXPECT_EQ(*v.Balance, 42.5);
  EXPECT_EQ(v.Stats->TotalAPIKeys, 10);
  // Only the asked part travels.
  Json j = app::toJson(v);
  // Only the balance and the stats are serialised.
  EXPECT_EQ(j.size(), 2u) << base::json::Encode(j);

  // A failed read of the account is the answer; the totals are not sent alone.
  d.site.SetFault("GET", "/api/v1/user/profile", fixturesite::Fault::Status(500, 500, "资料读取失败"));
  // A profile failure fails the whole call and leaves neither field set.
  EXPECT_TRUE(d.service->Usage(d.ctx, app::UsageQuery{"stats", "", "", "", "", 0}, v));
  EXPECT_FALSE(v.Balance || v.Stats);
}

TEST(UsageView, RequestRowsCarryOnlyTheUsageRecord) {
  Demo d;
  // The demo's request rows embed the key they were made with, secret included.
  Json scenario;
  // Parsed separately so every key secret the demo holds can be collected.
  ASSERT_FALSE(base::json::Parse(demo(), scenario));
  std::vector<std::string> secrets;
  for (const auto& k : scenario["keys"]) secrets.push_back(k["key"].get<std::string>());
  ASSERT_FALSE(secrets.empty());

  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  auto text = [](std::chrono::sys_days day) {
    std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(buf);
  };
  // The range ends today and spans seven calendar days.
  const std::string start = text(today - std::chrono::days(6)), end = text(today);
  static const base::EmbeddedTree noAssets{std::span<const base::EmbeddedFile>()};
  // The bridge is built with a 64-character session token, which each request echoes in the
  // session header.
  app::Handler bridge{*d.service, noAssets, std::string(64, '7'), false};
  // "%2B4" decodes to "+4" and is taken as 4. A raw "+" decodes to a space, so that value falls
  // back to 8 like "abc" and "0". 500 is capped at 50.
  for (auto [limit, pageSize] : std::vector<std::pair<const char*, const char*>>{
           {"abc", "8"}, {"0", "8"}, {"3", "3"}, {"500", "50"}, {"%2B4", "4"}, {"+4", "8"}}) {  // "+" is a blank
    app::BridgeRequest req;
    req.method = "GET";
    req.target = "/local/usage?part=requests&start_date=" + start + "&end_date=" + end + "&limit=" + limit;
    req.host = "127.0.0.1:5000";
    req.headers.emplace_back("X-Korvel-Session", std::string(64, '7'));
    auto resp = bridge.Serve(d.ctx, req);
    ASSERT_EQ(resp.status, 200) << limit << ": " << resp.body;
    // The limit is checked in the page_size sent to the site, where it must be followed by another
    // parameter.
    EXPECT_NE(d.site.Requests("GET", "/api/v1/usage").back().query.find("page_size=" + std::string(pageSize) + "&"),
              std::string::npos)
        << limit;
    for (const auto& s : secrets) EXPECT_EQ(resp.body.find(s), std::string::npos) << "a key secret crossed the bridge";
    Json env;
    ASSERT_FALSE(base::json::Parse(resp.body, env));
    const Json& rows = env["data"]["requests"];
    ASSERT_FALSE(rows.empty());
    // Every row must have exactly these ten members in this order, so no embedded key object can
    // survive.
    for (const auto& row : rows) {
      std::vector<std::string> members;
      for (const auto& [k, v] : row.items()) members.push_back(k);
      EXPECT_EQ(members, (std::vector<std::string>{"id", "model", "created_at", "input_tokens", "output_tokens",
                                                   "cache_creation_tokens", "cache_read_tokens", "actual_cost",
                                                   "duration_ms", "first_token_ms"}));
    }
  }
}

}  // namespace
