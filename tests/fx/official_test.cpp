/*
 * Tests the official USD/CNY rate source against FeedServer, a loopback HTTP server that answers
 * whatever status and body the test last set and counts its requests. Each test points an
 * fx::Official at the server's URL, drives time with a FakeClock, and checks the rate, date,
 * source text, error text or the kept file. Some tests also give the source a kept-file path: the
 * hourly test reads it back to see what was stored, and the ten-day test writes one itself and
 * uses it against an unreachable address.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/http.h"
#include "base/rfc3339.h"
#include "fx/official.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

// A loopback stand-in for the central-parity feed that answers whatever the
// test put in `body` with `status`, and counts the requests.
class FeedServer {
 public:
  FeedServer() {
    server_.Get("/ccpr.json", [this](const httplib::Request& req, httplib::Response& res) {
      // hits is atomic because the server thread increments it while the test thread reads it.
      hits++;
      userAgent = req.get_header_value("User-Agent");
      // status_ and body_ are read under mu_ because Answer changes them from the test thread
      // between requests.
      std::lock_guard<std::mutex> lk(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // Where the feed used to live.
    server_.Get("/moved.json", [](const httplib::Request&, httplib::Response& res) {
      // Only /ccpr.json counts hits, so a client that follows this 302 adds exactly one hit, for
      // the second request.
      res.set_redirect("/ccpr.json", 302);
    });
    // Port 0 is never asked for; bind_to_any_port picks a free loopback port, which url() then
    // builds addresses from.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The first request of a test would race the listening thread without this wait; past the bound
  // the test is reported as hung.
  if (!testsupport::WaitUntil([&] { return server_.is_running(); }))
    testsupport::Hung("the loopback server to run", testsupport::kWaitBound);
  }
  ~FeedServer() {
    // stop makes listen_after_bind return, which lets the join below finish.
    server_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string url(const std::string& path = "/ccpr.json") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::atomic<int> hits{0};
  std::string userAgent;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

// Records are spliced into the array as raw text, so callers pass comma-separated objects without
// brackets.
std::string feed(const std::string& lastDate, const std::string& records) {
  return R"({"head":{"rep_code":"200"},"data":{"lastDate":")" + lastDate + R"("},"records":[)" + records + "]}";
}

// 2026-03-05 02:00 UTC is 2026-03-05 10:00 in Beijing.
base::Clock::TimePoint at(const char* rfc3339) {
  base::SysTime t;
  // ParseRFC3339 returns an error that is empty on success, so a bad literal fails the test here.
  EXPECT_FALSE(base::ParseRFC3339(rfc3339, t));
  return t;
}

TEST(OfficialRate, ReadsTheFeed) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    double rate;          // 0 = expect the error below
    std::string date;
    std::string error;
  };
  // What the expected values show: the date is the part of lastDate before its space and the price
  // is trimmed, so " 7.1884 " reads as 7.1884; a USD price below 4 counts as no dollar; one
  // malformed USD price fails the whole read even when a later USD record is good.
  const std::vector<Case> cases = {
      {"date before the space", 200,
       feed("2026-03-04 9:15", R"({"vrtEName":"EUR/CNY","price":"7.9"},{"vrtEName":"USD/CNY","price":" 7.1884 "})"),
       7.1884, "2026-03-04", ""},
      {"no space: whole text", 200, feed("2026-03-04", R"({"vrtEName":"USD/CNY","price":"7.2"})"), 7.2,
       "2026-03-04", ""},
      {"below four", 200, feed("2026-03-04", R"({"vrtEName":"USD/CNY","price":"3.5"})"), 0, "",
       "人民币汇率中间价里没有美元"},
      {"letters, even with a later good record", 200,
       feed("2026-03-04", R"({"vrtEName":"USD/CNY","price":"7.1x"},{"vrtEName":"USD/CNY","price":"7.1"})"), 0, "",
       "人民币汇率中间价里没有美元"},
      {"no dollar", 200, feed("2026-03-04", R"({"vrtEName":"EUR/CNY","price":"7.9"})"), 0, "",
       "人民币汇率中间价里没有美元"},
      {"not JSON", 200, "<html>", 0, "", "人民币汇率中间价格式不对"},
      {"server error", 503, feed("2026-03-04", R"({"vrtEName":"USD/CNY","price":"7.2"})"), 0, "",
       "读不到人民币汇率中间价"},
  };
  FeedServer server;
  // A fresh Official and clock per case, so no case inherits what the previous one fetched.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Answer(c.status, c.body);
    base::FakeClock clock(at("2026-03-05T02:00:00Z"));
    fx::Official o;
    o.URL = server.url();
    o.clock = &clock;
    fx::Rate r;
    base::Error err = o.Rate(base::Context::Background(), r);
    if (c.rate > 0) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_DOUBLE_EQ(r.USDCNY, c.rate);
      EXPECT_EQ(r.Date, c.date);
      EXPECT_EQ(r.Source, "中国外汇交易中心 人民币汇率中间价");
    } else {
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_EQ(r.USDCNY, 0);
    }
  }
  // Checked after the loop, it holds the User-Agent of the last case's request.
  EXPECT_EQ(server.userAgent, "Korvelin-Desktop/0.1");
}

TEST(OfficialRate, TheDefaultClientFollowsTheFeedWhenItMoves) {
  FeedServer server;
  server.Answer(200, feed("2026-03-04 9:15", R"({"vrtEName":"USD/CNY","price":"7.1"})"));
  base::FakeClock clock(at("2026-03-05T02:00:00Z"));
  fx::Official o;
  o.URL = server.url("/moved.json");
  o.clock = &clock;
  fx::Rate r;
  base::Error err = o.Rate(base::Context::Background(), r);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_DOUBLE_EQ(r.USDCNY, 7.1);
  EXPECT_EQ(server.hits, 1);
}

TEST(OfficialRate, AsksAtMostOnceAnHourAndNeverAgainOnTheSameDay) {
  FeedServer server;
  testsupport::TempDir dir;
  base::FakeClock clock(at("2026-03-05T02:00:00Z"));
  fx::Official o;
  o.URL = server.url();
  o.File = dir / "data/fx-usdcny.json";
  o.clock = &clock;
  fx::Rate r;

  // Published yesterday (a holiday): asked once, then not again within the hour.
  server.Answer(200, feed("2026-03-04 9:15", R"({"vrtEName":"USD/CNY","price":"7.1"})"));
  ASSERT_FALSE(o.Rate(base::Context::Background(), r));
  // 59 minutes after a rate published the day before, the source must still answer from what it
  // already has, so hits stays 1.
  clock.Advance(59min);
  ASSERT_FALSE(o.Rate(base::Context::Background(), r));
  EXPECT_EQ(server.hits, 1);
  // 59 + 2 = 61 minutes have now passed, so the feed is asked again and this time returns a
  // same-day record.
  clock.Advance(2min);
  server.Answer(200, feed("2026-03-05 9:15", R"({"vrtEName":"USD/CNY","price":"7.2"})"));
  ASSERT_FALSE(o.Rate(base::Context::Background(), r));
  EXPECT_EQ(server.hits, 2);
  EXPECT_DOUBLE_EQ(r.USDCNY, 7.2);

  // Dated today: kept for the rest of the day however long it is.
  clock.Advance(5h);
  // 03:01 UTC plus five hours is 08:01 UTC, 16:01 in Beijing, the same Beijing day as the record,
  // so no request is made.
  ASSERT_FALSE(o.Rate(base::Context::Background(), r));
  EXPECT_EQ(server.hits, 2);

  // The kept file is owner-only and carries when the rate was obtained.
  struct stat st {};
  ASSERT_EQ(stat(o.File.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string kept = testsupport::ReadFileOrDie(o.File);
  EXPECT_NE(kept.find(R"("usd_cny":7.2)"), std::string::npos) << kept;
  // 02:00 + 59 min + 2 min = 03:01 UTC, the moment of the fetch that got 7.2; the five-hour step
  // did not rewrite it.
  EXPECT_NE(kept.find(R"("at":"2026-03-05T03:01:00Z")"), std::string::npos) << kept;
}

TEST(OfficialRate, KeptFileCoversAnUnreachableFeedForTenDays) {
  testsupport::TempDir dir;
  const std::string file = dir / "fx-usdcny.json";
  testsupport::WriteFile(file,
                         R"({"usd_cny":7.05,"source":"中国外汇交易中心 人民币汇率中间价","date":"2026-02-24","at":"2026-02-24T02:00:00Z"})");
  struct Case {
    const char* now;
    bool kept;
  };
  // The first instant is nine days after the kept file's "at", the second eleven days after, on
  // either side of the ten-day limit.
  for (const Case& c : {Case{"2026-03-05T02:00:00Z", true}, Case{"2026-03-07T02:00:00Z", false}}) {
    SCOPED_TRACE(c.now);
    base::FakeClock clock(at(c.now));
    fx::Official o;
    o.URL = "http://127.0.0.1:1/ccpr.json";  // nothing listens there
    o.File = file;
    o.clock = &clock;
    fx::Rate r;
    base::Error err = o.Rate(base::Context::Background(), r);
    if (c.kept) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_DOUBLE_EQ(r.USDCNY, 7.05);
    } else {
      EXPECT_EQ(err.Message(), "读不到人民币汇率中间价");
      EXPECT_EQ(r.USDCNY, 0);
    }
  }
  // A damaged kept file is ignored, never removed.
  testsupport::WriteFile(file, "{broken");
  base::FakeClock clock(at("2026-03-05T02:00:00Z"));
  fx::Official o;
  o.URL = "http://127.0.0.1:1/ccpr.json";
  o.File = file;
  o.clock = &clock;
  fx::Rate r;
  // A file that does not parse cannot stand in for the feed, so the call must fail, and the file
  // must stay as written.
  EXPECT_TRUE(o.Rate(base::Context::Background(), r));
  EXPECT_EQ(testsupport::ReadFileOrDie(file), "{broken");
}

TEST(OfficialRate, FixedSourceAnswersItsRate) {
  fx::Rate r;
  // Fixed yields a callable taking a context and a Rate, answering without any request; its date
  // stays empty.
  ASSERT_FALSE(fx::Fixed(6.72, "预览用的固定汇率")(base::Context::Background(), r));
  EXPECT_DOUBLE_EQ(r.USDCNY, 6.72);
  EXPECT_EQ(r.Source, "预览用的固定汇率");
  EXPECT_EQ(r.Date, "");
}

}  // namespace
