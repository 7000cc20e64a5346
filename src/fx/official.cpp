/*
 * Fetches the official USD/CNY rate from a JSON feed and caches it both in memory and in a small
 * JSON file. Rate serialises its callers on mu_ and loads the file on first use. It serves the
 * cached rate when that rate is dated today or the feed was tried within the hour; otherwise it
 * asks the feed. If the feed fails, it falls back to the memory copy, then to the file, each only
 * while younger than ten days. A fresh rate is stored together with its fetch time and written
 * back to the file.
 */
#include "fx/official.h"

#include <charconv>
#include <ctime>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/text.h"

namespace fx {

const char* const kDefaultFeedURL = "https://www.chinamoney.com.cn/r/cms/www/chinamoney/data/fx/ccpr.json";

namespace {

constexpr auto kAskEvery = std::chrono::seconds(3600);
constexpr auto kKeepFor = std::chrono::seconds(864000);  // 10 days
constexpr auto kFeedLimit = std::chrono::seconds(8);
// readFeed cuts a body longer than this to this size before decoding it.
constexpr std::size_t kFeedCap = 1 << 20;
constexpr const char* kOfficialSource = "中国外汇交易中心 人民币汇率中间价";

struct Kept {
  Rate rate;
  std::string at;
};

base::Error fromJson(base::json::Reader& r, Kept& k) {
  return r.Field("usd_cny", k.rate.USDCNY).Field("source", k.rate.Source).Field("date", k.rate.Date)
      .Field("at", k.at).Finish();
}

struct FeedRecord {
  std::string vrtEName;
  std::string price;
};
base::Error fromJson(base::json::Reader& r, FeedRecord& f) {
  return r.Field("vrtEName", f.vrtEName).Field("price", f.price).Finish();
}
struct FeedData {
  std::string lastDate;
};
base::Error fromJson(base::json::Reader& r, FeedData& d) { return r.Field("lastDate", d.lastDate).Finish(); }
struct Feed {
  FeedData data;
  std::vector<FeedRecord> records;
};
base::Error fromJson(base::json::Reader& r, Feed& f) {
  return r.Field("data", f.data).Field("records", f.records).Finish();
}

// Parses a plain decimal number ("7.1884"); nothing else is accepted.
bool parseDecimal(const std::string& text, double& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, out, std::chars_format::fixed);
  return ec == std::errc() && p == e;
}

base::http::Client& defaultClient() {
  base::http::Options o;
  o.maxBody = kFeedCap + 1;
  // The feed's host may move it (to https, to a mirror) as any web address
  // moves; a redirect must not cost the user the rate.
  o.redirects = base::http::Redirects::Follow;
  // Built once, on the first call, with the options above, and shared by every later call.
  static base::http::Client c(o);
  return c;
}

}  // namespace

Source Fixed(double usdcny, std::string source) {
  return [usdcny, source](const base::Context&, Rate& out) {
    out = Rate{usdcny, source, ""};
    return base::Error();
  };
}

std::string Official::today() const {
  // The feed publishes by Beijing time: a fixed UTC+8 zone.
  std::time_t t = std::chrono::system_clock::to_time_t(clock->Now()) + 28800;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool Official::readKept(fx::Rate& rate, base::Clock::TimePoint& at) {
  if (File.empty()) return false;
  std::string text;
  // A missing, unreadable, malformed, non-positive or undated file counts as no kept rate, and so
  // does one whose at is ten days old or more.
  if (base::fs::ReadFile(File, text, kFeedCap)) return false;
  Kept k;
  if (base::json::DecodeText(text, k, base::json::Mode::Lenient)) return false;
  // Written as !(x > 0) so that NaN is rejected as well.
  if (!(k.rate.USDCNY > 0)) return false;
  base::SysTime when;
  if (base::ParseRFC3339(k.at, when)) return false;
  if (clock->Now() - when >= kKeepFor) return false;
  rate = k.rate;
  at = when;
  return true;
}

void Official::writeKept() {
  if (File.empty()) return;
  // at holds the fetch time, not the publication date, so the ten-day age still holds across a
  // restart.
  base::json::Value v = base::json::Object()
                            .Put("usd_cny", last_.USDCNY)
                            .Put("source", last_.Source)
                            .Put("date", last_.Date)
                            .Put("at", base::FormatRFC3339(at_))
                            .Build();
  // The rate is a convenience: a failed write only means asking the feed again.
  if (base::fs::MakeDirs(base::fs::Dir(File), 0700)) return;
  (void)base::fs::WriteAtomic(File, base::json::Encode(v), base::fs::WriteOptions{0600});
}

base::Error Official::readFeed(const base::Context& parent, fx::Rate& out) {
  // The eight-second limit applies to this request only; Cancel releases the derived context
  // afterwards.
  base::Context ctx = parent.WithTimeout(kFeedLimit);
  base::http::Request req;
  req.url = URL.empty() ? kDefaultFeedURL : URL;
  req.headers = {{"User-Agent", "Korvelin-Desktop/0.1"}};
  base::http::Response resp;
  base::http::Client& client = Client ? *Client : defaultClient();
  auto err = client.Do(ctx, req, resp);
  ctx.Cancel();
  if (err || resp.status != 200) return base::Error::New("读不到人民币汇率中间价");
  std::string body = resp.body.size() > kFeedCap ? resp.body.substr(0, kFeedCap) : resp.body;
  Feed feed;
  if (base::json::DecodeText(body, feed, base::json::Mode::Lenient))
    return base::Error::New("人民币汇率中间价格式不对");
  const FeedRecord* usd = nullptr;
  for (const auto& r : feed.records) {
    if (r.vrtEName == "USD/CNY") {
      usd = &r;
      break;
    }
  }
  double value = 0;
  // A price outside 4 to 12 is treated as absent, so a value such as "71.884" is refused.
  if (usd == nullptr || !parseDecimal(base::TrimSpace(usd->price), value) || value < 4 || value > 12)
    return base::Error::New("人民币汇率中间价里没有美元");
  // lastDate is cut at its first space, dropping any time of day. With no space, npos keeps the
  // whole text.
  auto space = feed.data.lastDate.find(' ');
  out = fx::Rate{value, kOfficialSource, feed.data.lastDate.substr(0, space)};
  return {};
}

base::Error Official::Rate(const base::Context& ctx, fx::Rate& out) {
  std::lock_guard<std::mutex> lk(mu_);
  // A USDCNY of 0 means nothing is cached yet. A loaded file sets tried_ to its fetch time, so a
  // file less than an hour old also spares the feed.
  if (last_.USDCNY == 0) {
    fx::Rate kept;
    base::Clock::TimePoint when;
    if (readKept(kept, when)) {
      last_ = kept;
      at_ = when;
      tried_ = when;
    }
  }
  auto now = clock->Now();
  // A rate dated today is served without asking. Otherwise the feed is asked at most once per
  // kAskEvery, counted from tried_.
  if (last_.USDCNY > 0 && (last_.Date == today() || now - tried_ < kAskEvery)) {
    out = last_;
    return {};
  }
  // tried_ is set before the request, so a failing feed is also asked no more than once an hour.
  tried_ = now;
  fx::Rate fresh;
  if (auto err = readFeed(ctx, fresh)) {
    // at_ is the time of the last good fetch. A rate fetched nine days ago still hides the
    // failure; one ten days old does not.
    if (last_.USDCNY > 0 && now - at_ < kKeepFor) {
      out = last_;
      return {};
    }
    fx::Rate kept;
    base::Clock::TimePoint when;
    // The file gets a second chance here. On success it replaces last_, while tried_ keeps the
    // time of the failed attempt.
    if (readKept(kept, when)) {
      last_ = kept;
      at_ = when;
      out = last_;
      return {};
    }
    // With nothing usable left, out is reset to a zero rate and the feed's error is returned.
    out = fx::Rate{};
    return err;
  }
  // A fresh rate resets at_ to now and is written to the file; a failed write is ignored.
  last_ = fresh;
  at_ = now;
  writeKept();
  out = last_;
  return {};
}

}  // namespace fx
