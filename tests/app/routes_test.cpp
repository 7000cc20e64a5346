// The route table, strict body decoding, query rules, the envelope and the
// mapping of failures to status codes, deadlines and closing included.
#include "app/routes.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/handler.h"
#include "app/service.h"
#include "app/stand.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/api_error.h"

namespace {

using apptest::Stand;
using namespace std::chrono_literals;

// The session token sent on every call; Handler instances below are built with the same value.
const std::string kToken(64, '7');
// An empty embedded tree: no page files are served.
const base::EmbeddedTree kEmpty{std::span<const base::EmbeddedFile>()};

// Builds a call with the loopback host and the session header, without an Origin header.
app::BridgeRequest call(std::string method, std::string target, std::string body = "") {
  app::BridgeRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.host = "127.0.0.1:5000";
  r.headers.emplace_back("X-Korvel-Session", kToken);
  r.body = std::move(body);
  return r;
}

struct Answer {
  int status = 0;
  base::json::Value env;
  std::string raw;
};

// Any answer but 404 must be JSON in UTF-8 that parses and ends in a line feed; a 404 is plain
// text and is only kept raw.
Answer send(const app::Handler& h, const app::BridgeRequest& req,
            const base::Context& ctx = base::Context::Background()) {
  auto r = h.Serve(ctx, req);
  Answer a;
  a.status = r.status;
  a.raw = r.body;
  if (r.status != 404) {
    bool json = false;
    for (const auto& [k, v] : r.headers)
      if (k == "Content-Type" && v == "application/json; charset=utf-8") json = true;
    EXPECT_TRUE(json) << req.method << " " << req.target;
    EXPECT_FALSE(base::json::Parse(r.body, a.env)) << r.body;
    EXPECT_EQ(r.body.back(), '\n');
  }
  return a;
}

// Both helpers give "" when the envelope has no error.
std::string code(const Answer& a) { return a.env.contains("error") ? a.env["error"]["code"].get<std::string>() : ""; }
std::string message(const Answer& a) {
  return a.env.contains("error") ? a.env["error"]["message"].get<std::string>() : "";
}

struct Bridge {
  Stand stand;
  // Declared after `stand`, so the handler is built from a service that already exists.
  app::Handler handler{*stand.service, kEmpty, kToken, false};
  Answer operator()(std::string method, std::string target, std::string body = "") {
    return send(handler, call(std::move(method), std::move(target), std::move(body)));
  }
};

// Each route, sent a body it accepts, answers something other than 404; anything else, even a near
// miss, is a plain 404.
TEST(Routes, EveryRouteIsAnsweredAndNothingElse) {
  Bridge b;
  // Each route with a body it accepts.
  std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"GET", "/local/auth", ""},
      {"POST", "/local/session", R"({"action":"login","email":"a@b.c","password":"x","remember":true})"},
      {"POST", "/local/signup", R"({"action":"register","verify_code":"1","promo_code":"","invitation_code":"","kind":"promo","code":"c"})"},
      {"POST", "/local/recover", R"({"action":"send","email":"a@b.c","link":"","password":"","remember":false})"},
      {"GET", "/local/state", ""},
      {"GET", "/local/models?group_id=3", ""},
      {"POST", "/local/models", R"({"group_id":3,"off":["m1"]})"},
      {"GET", "/local/wallet", ""},
      {"POST", "/local/payment", R"({"request_id":"r","amount":"10.5","method":"alipay","order_id":0})"},
      {"POST", "/local/redeem", R"({"code":"X"})"},
      {"GET", "/local/usdt", ""},
      {"GET", "/local/usage?limit=abc", ""},
      {"POST", "/local/connect", R"({"group_id":1,"key_id":2,"connect_all":true,"recreate":false})"},
      {"POST", "/local/import", R"({"group_id":1,"key_id":2,"recreate":false})"},
      {"POST", "/local/tool", R"({"action":"restart","id":"codex"})"},
      {"POST", "/local/draw", R"({"action":"enable","group_id":1,"model":"m","recreate":false})"},
      {"POST", "/local/sketch", "{}"},
      {"GET", "/local/image-links", ""},
      {"GET", "/local/install", ""},
      {"POST", "/local/install", R"({"app":"magpie"})"},
      {"POST", "/local/open", R"({"target":"payment","order_id":5,"email":"","lang":"en"})"},
      {"GET", "/local/update", ""},
      {"POST", "/local/update", R"({"action":"check","version":""})"},
  };
  // Some routes are refused by this stand's setup; those refusals are checked so they are not
  // mistaken for decoding failures.
  for (const auto& [method, target, body] : routes) {
    auto a = b(method, target, body);
    std::string what = method + " " + target;
    ASSERT_NE(a.status, 404) << what;
    if (target == "/local/update") continue;
    if (target == "/local/open") {  // this stand has no browser
      EXPECT_EQ(message(a), "当前环境无法打开外部页面");
      continue;
    }
    if (target == "/local/install" && method == "POST") {  // this stand's engine cannot install
      EXPECT_EQ(message(a), "这台电脑不能一键安装，请从官网下载");
      continue;
    }
    if (target == "/local/import") {  // this stand has no chat application
      EXPECT_EQ(message(a), "当前环境不能导入生图软件");
      continue;
    }
    if (target == "/local/draw" || target == "/local/sketch") {  // this stand's engine has no image tool
      EXPECT_EQ(code(a), "unavailable") << what;
      EXPECT_EQ(a.status, 400) << what;
      EXPECT_EQ(message(a), target == "/local/draw" ? "当前环境不能设置 Magpie Image" : "当前环境不能用 Magpie Image 画图");
      continue;
    }
  }
  EXPECT_EQ(b("GET", "/local/update").status, 200);

  // Routes match exactly on method and path: a trailing slash, another letter case, HEAD or an
  // unknown path all get 404.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/local/state/"}, {"PUT", "/local/state"}, {"HEAD", "/local/update"},
           {"POST", "/local/state"}, {"GET", "/local/STATE"}, {"GET", "/local/"}, {"GET", "/local/unknown"}}) {
    auto a = b(method, target);
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.raw, "404 page not found\n");
  }
}

// A route whose answer has a flag object sends it with the failure, e.g. {"saved":false} when
// models are posted without "off".
TEST(Routes, FlagObjectsTravelWithTheirFailure) {
  Bridge b;
  EXPECT_EQ(base::json::Encode(b("POST", "/local/models", R"({"group_id":3})").env["data"]), R"({"saved":false})");
  EXPECT_EQ(base::json::Encode(b("POST", "/local/tool", "{}").env["data"]), R"({"done":false})");
  EXPECT_EQ(base::json::Encode(b("POST", "/local/install", R"({"app":"magpie"})").env["data"]),
            R"({"started":false})");
  EXPECT_EQ(base::json::Encode(b("POST", "/local/install", R"({"app":"magpie","action":"cancel"})").env["data"]),
            R"({"cancelled":false})");
}

// Bodies must be one JSON object of known members with exact types, at most 32768 bytes, trailing
// blanks and line feeds included; anything after the object is refused.
TEST(Routes, StrictBodyDecoding) {
  Bridge b;
  const std::string bad = "请求参数格式错误或过大", extra = "请求包含多余内容";
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    std::string message;  // empty: decoding passes
  };
  // The wrapper {"code":""} is 11 bytes, so 32757 x's make exactly 32768.
  std::string fits = "{\"code\":\"" + std::string(32768 - 11, 'x') + "\"}";
  // 2 bytes of "{}" plus 32766 blanks is 32768; one more blank (32769) is refused, so trailing
  // blanks count toward the limit.
  std::string padded = "{}" + std::string(32768 - 2, ' ');
  std::vector<Case> cases = {
      {"unknown member", "/local/session", R"({"action":"login","admin":true})", bad},
      {"wrong type", "/local/connect", R"({"group_id":"1"})", bad},
      {"fraction for an integer", "/local/connect", R"({"group_id":1.5})", bad},
      {"whole float for an integer", "/local/connect", R"({"group_id":3.0})", bad},
      {"exponent for an integer", "/local/connect", R"({"group_id":1e2})", bad},
      {"list of the wrong kind", "/local/models", R"({"off":[1]})", bad},
      {"not an object", "/local/redeem", R"(["code"])", bad},
      {"malformed", "/local/redeem", R"({"code":)", bad},
      {"empty body", "/local/sketch", "", bad},
      {"two objects", "/local/redeem", R"({"code":"a"}{"code":"b"})", extra},
      {"object and text", "/local/redeem", R"({"code":"a"} tail)", extra},
      {"unknown member, then more", "/local/redeem", R"({"nope":1} {})", bad},
      {"trailing blanks and line feeds", "/local/redeem", "{\"code\":\"a\"}  \n\n", ""},
      {"exactly at the limit", "/local/redeem", fits, ""},
      {"blanks up to the limit", "/local/sketch", padded, ""},
      {"one byte over the limit", "/local/sketch", padded + " ", bad},
      {"sketch takes only an empty object", "/local/sketch", R"({"prompt":"cat"})", bad},
      {"sketch with an empty object", "/local/sketch", "{}", ""},
  };
  // Guards the arithmetic above.
  ASSERT_EQ(fits.size(), 32768u);
  for (const auto& c : cases) {
    auto a = b("POST", c.target, c.body);
    // A passing body may still be refused by its operation, so only the decoding messages are
    // ruled out.
    if (c.message.empty()) {
      // The body reached the operation (which may refuse what it says, as an overlong code).
      EXPECT_NE(message(a), bad) << c.what;
      EXPECT_NE(message(a), extra) << c.what;
      continue;
    }
    EXPECT_EQ(a.status, 400) << c.what;
    EXPECT_EQ(code(a), "invalid_request") << c.what;
    EXPECT_EQ(message(a), c.message) << c.what;
    // A refused body carries no data at all.
    EXPECT_FALSE(a.env.contains("data")) << c.what << ": a refused body has no data";
  }
}

// Query rules for group ids and usdt actions, and the exact form "rescan" needs.
TEST(Routes, QueryRules) {
  Bridge b;
  // group_id must be plain decimal digits, positive and within int64: zero, a sign, a fraction, an
  // empty value or 20 digits are refused.
  for (const char* q : {"group_id=0", "group_id=-3", "group_id=abc", "", "group_id=", "group_id=1.0",
                        "group_id=99999999999999999999", "group_id=+4"}) {
    auto a = b("GET", std::string("/local/models?") + q);
    EXPECT_EQ(code(a), "invalid_request") << q;
    EXPECT_EQ(message(a), "分组编号无效") << q;
  }
  // The int64 maximum passes, only the first value counts, and "%37" decodes to 7.
  for (const char* q : {"group_id=1", "group_id=9223372036854775807", "group_id=7&group_id=x", "group_id=%37"}) {
    // A valid id reaches the operation (here it fails: nobody is signed in).
    EXPECT_NE(code(b("GET", std::string("/local/models?") + q)), "invalid_request") << q;
  }
  // The action is matched exactly after decoding: wrong case is refused, and so is "status%20",
  // which decodes to a trailing space.
  for (const char* q : {"action=foo", "action=Status", "action=status%20"}) {
    auto a = b("GET", std::string("/local/usdt?") + q);
    EXPECT_EQ(message(a), "不支持的充币查询操作") << q;
  }
  // A missing or empty action is accepted like the known ones.
  for (const char* q : {"", "action=", "action=bootstrap", "action=status"}) {
    // A known action reaches the operation (here it fails: the site cannot be reached).
    auto a = b("GET", std::string("/local/usdt?") + q);
    EXPECT_NE(code(a), "invalid_request") << q;
    EXPECT_NE(code(a), "unavailable") << q;
  }

  // "rescan" exactly "1", first value only.
  auto& engine = b.stand.engine;
  // Exactly "1" as the first value rescans once and marks the tools stale.
  b("GET", "/local/state?rescan=1&part=account");
  EXPECT_EQ(engine.rescans, 1);
  EXPECT_TRUE(b.stand.service->takeToolsStale());
  // None of these rescan: "01", "true", an empty value, or a 1 that is not the first value.
  for (const char* q : {"rescan=01", "rescan=true", "rescan=0&rescan=1", "rescan="}) b("GET", std::string("/local/state?") + q);
  EXPECT_EQ(engine.rescans, 1);
  // The first value, 1, wins over the later 0.
  b("GET", "/local/state?rescan=1&rescan=0");
  EXPECT_EQ(engine.rescans, 2);
}

// The first value of a repeated key wins, "+" becomes a space, escapes decode, a key without "="
// maps to "", and a pair with a broken or short escape is dropped.
TEST(QueryParsing, FirstValueAndEscapes) {
  auto q = app::ParseQuery("a=1&a=2&b=x+y&c=%41%42&d&e=%zz&f=%4");
  EXPECT_EQ(q["a"], "1");
  EXPECT_EQ(q["b"], "x y");
  EXPECT_EQ(q["c"], "AB");
  EXPECT_EQ(q.count("d"), 1u);
  EXPECT_EQ(q["d"], "");
  EXPECT_EQ(q.count("e"), 0u) << "a pair with a broken escape is dropped";
  EXPECT_EQ(q.count("f"), 0u);
}

// ---- update routes ----------------------------------------------------------

TEST(UpdateRoutes, WithoutAnUpdater) {
  // Without an updater, GET answers a disabled view and every POST action, unknown ones included,
  // is refused as unavailable with data; nothing is written.
  Bridge b;
  auto a = b("GET", "/local/update");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.raw, "{\"data\":{\"current\":\"\",\"enabled\":false,\"state\":\"\"}}\n");
  for (const char* action : {"check", "later", "install", "nonsense"}) {
    auto p = b("POST", "/local/update", std::string(R"({"action":")") + action + R"(","version":"1.0.0"})");
    EXPECT_EQ(p.status, 400) << action;
    EXPECT_EQ(code(p), "unavailable");
    EXPECT_EQ(message(p), "这个版本不能自动更新");
    EXPECT_TRUE(p.env.contains("data"));
  }
  EXPECT_FALSE(base::fs::Exists(b.stand.dataDir() + "/update-later.json"));
}

TEST(UpdateRoutes, ActionsAndThePutOffVersion) {
  apptest::ScriptedUpdater updater;
  updater.state.Current = "0.1.9";
  updater.state.Enabled = true;
  updater.state.State = "ready";
  updater.state.Version = "0.2.0";
  // Contains "<" and ">" so the answer shows how they are encoded.
  updater.state.Notes = "<fixes>";
  updater.state.Required = true;
  updater.state.CheckedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  Stand stand(true, &updater);
  app::Handler h(*stand.service, kEmpty, kToken, false);
  auto post = [&](const std::string& body) { return send(h, call("POST", "/local/update", body)); };

  auto g = send(h, call("GET", "/local/update"));
  EXPECT_EQ(g.raw,
            "{\"data\":{\"current\":\"0.1.9\",\"enabled\":true,\"state\":\"ready\",\"version\":\"0.2.0\","
            "\"notes\":\"\\u003cfixes\\u003e\",\"required\":true,\"checked_at\":\"2026-01-01T00:00:00Z\"}}\n");

  for (const char* blank : {"", "  ", "\t\n"}) {
    // The tab and line feed are sent as JSON escapes, since raw control characters cannot appear
    // inside a JSON string.
    auto a = post(std::string(R"({"action":"later","version":")") + (blank[0] == '\t' ? "\\t\\n" : blank) + "\"}");
    EXPECT_EQ(code(a), "invalid_request");
    EXPECT_EQ(message(a), "没有说是哪个版本");
  }
  EXPECT_FALSE(base::fs::Exists(stand.dataDir() + "/update-later.json"));

  // The version is trimmed before being recorded, so " 0.2.0 " is stored as "0.2.0".
  auto later = post(R"({"action":"later","version":" 0.2.0 "})");
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.env["data"]["later"], "0.2.0");
  EXPECT_EQ(testsupport::ReadFileOrDie(stand.dataDir() + "/update-later.json"), R"({"version":"0.2.0"})");
  auto blankAgain = post(R"({"action":"later","version":" "})");
  // A refused put-off leaves the stored record unchanged.
  EXPECT_EQ(blankAgain.env["data"]["later"], "0.2.0") << "a refused put-off leaves the record as it was";

  auto check = post(R"({"action":"check"})");
  EXPECT_EQ(check.status, 200);
  // One check means exactly one refresh of the updater.
  EXPECT_EQ(updater.refreshes, 1);
  EXPECT_EQ(check.env["data"]["state"], "checking") << "the view after the action";

  // The updater's install error becomes operation_failed with its own message, and the put-off
  // version still travels in data.
  updater.installErr = base::Error::New("新版本还没有下载好");
  auto install = post(R"({"action":"install"})");
  EXPECT_EQ(install.status, 400);
  EXPECT_EQ(code(install), "operation_failed");
  EXPECT_EQ(message(install), "新版本还没有下载好");
  EXPECT_EQ(install.env["data"]["later"], "0.2.0");
  EXPECT_EQ(updater.installs, 1);

  auto unknown = post(R"({"action":"upgrade"})");
  EXPECT_EQ(message(unknown), "未知的更新操作");

  // A damaged put-off record only hides "later".
  testsupport::WriteFile(stand.dataDir() + "/update-later.json", "{broken", 0600);
  // A damaged put-off record only drops "later" from the view; the answer is still 200.
  auto damaged = send(h, call("GET", "/local/update"));
  EXPECT_EQ(damaged.status, 200);
  EXPECT_FALSE(damaged.env["data"].contains("later"));
}

// ---- envelope, deadlines, closing -----------------------------------------------

// Routes of this test that fail in chosen ways.
app::RouteTable testRoutes(std::promise<void>* started = nullptr) {
  // The default routes plus test routes. The sketch entry added here is the one the deadline test
  // reads, since that test gets a number back from it.
  app::RouteTable t = app::DefaultRoutes();
  t.push_back({"GET", "/local/t/wait", [started](app::Call& c) -> app::Reply {
                 // Signals that the route has started, so the test can cancel or close only once
                 // the call is inside.
                 if (started) started->set_value();
                 c.ctx.Wait();
                 // Blocks until the context ends and returns partial data with the context's
                 // error.
                 return {base::json::Value{{"partial", true}}, c.ctx.Err()};
               }});
  t.push_back({"GET", "/local/t/plain-after-cut", [](app::Call& c) -> app::Reply {
                 c.ctx.Wait();
                 // Returns an error of its own after the cut, with no cancellation in its chain.
                 return {std::nullopt, base::Error::New("连接被重置")};
               }});
  t.push_back({"GET", "/local/t/gated", [](app::Call& c) -> app::Reply {
                 // Takes the service gate; after Close the gate reports an error instead.
                 app::Service::Gated lock(c.service, c.ctx);
                 if (auto e = lock.Err()) return {std::nullopt, e};
                 return {base::json::Value("ran"), {}};
               }});
  t.push_back({"POST", "/local/sketch", [](app::Call& c) -> app::Reply {
                 // Remaining time in whole seconds, or -1 when the call has no deadline.
                 auto left = c.ctx.Remaining();
                 return {base::json::Value(left ? std::chrono::duration_cast<std::chrono::seconds>(*left).count() : -1),
                         {}};
               }});
  t.push_back({"GET", "/local/t/deadline", [](app::Call& c) -> app::Reply {
                 auto left = c.ctx.Remaining();
                 return {base::json::Value(left ? std::chrono::duration_cast<std::chrono::seconds>(*left).count() : -1),
                         {}};
               }});
  t.push_back({"GET", "/local/t/site401", [](app::Call&) -> app::Reply {
                 // A site 401 wrapped in a plain error still maps to status 401 and
                 // login_required.
                 return {base::json::Value::object(),
                         base::Error::Wrap("读取账户失败", platform::MakeAPIError({401, "", "登录已过期，请重新登录"}))};
               }});
  t.push_back({"GET", "/local/t/fault", [](app::Call&) -> app::Reply {
                 // A Fault keeps its code and is sent with its data.
                 return {base::json::Value{{"stage", "key"}}, app::MakeFault("key_missing", "找不到这个分组的密钥")};
               }});
  t.push_back({"GET", "/local/t/plain", [](app::Call&) -> app::Reply {
                 // A plain wrapped error with no data becomes operation_failed with no data
                 // member.
                 return {std::nullopt, base::Error::Wrap("导入失败", base::Error::New("磁盘满了"))};
               }});
  return t;
}

// Site 401 becomes 401 with login_required; a Fault becomes 400 with its own code and data; a
// plain error becomes 400 operation_failed; a wrapped message is joined to its cause with "：".
TEST(Envelope, FailuresMapToStatusAndCode) {
  Stand stand;
  app::Handler h(*stand.service, kEmpty, kToken, false, {}, std::make_shared<const app::RouteTable>(testRoutes()));
  auto site = send(h, call("GET", "/local/t/site401"));
  EXPECT_EQ(site.status, 401);
  EXPECT_EQ(site.raw,
            "{\"data\":{},\"error\":{\"code\":\"login_required\",\"message\":\"读取账户失败：登录已过期，请重新登录\"}}\n");

  auto fault = send(h, call("GET", "/local/t/fault"));
  EXPECT_EQ(fault.status, 400);
  EXPECT_EQ(fault.raw,
            "{\"data\":{\"stage\":\"key\"},\"error\":{\"code\":\"key_missing\",\"message\":\"找不到这个分组的密钥\"}}\n");

  auto plain = send(h, call("GET", "/local/t/plain"));
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.raw, "{\"error\":{\"code\":\"operation_failed\",\"message\":\"导入失败：磁盘满了\"}}\n");
}

TEST(Envelope, DeadlinesCutCallsAndSketchGetsLonger) {
  Stand stand;
  app::BridgeLimits limits;
  // A 30 ms call limit makes the waiting route hit its deadline quickly.
  limits.call = 30ms;
  app::Handler h(*stand.service, kEmpty, kToken, false, limits, std::make_shared<const app::RouteTable>(testRoutes()));
  // A cut call answers 408 interrupted and still carries the partial data.
  auto cut = send(h, call("GET", "/local/t/wait"));
  EXPECT_EQ(cut.status, 408);
  EXPECT_EQ(code(cut), "interrupted");
  EXPECT_EQ(message(cut), "操作已中断，请按原请求重试或检查结果");
  EXPECT_EQ(cut.env["data"]["partial"], true) << "partial data still travels";
  // A failure of its own that the operation met as the deadline passed is
  // told as it is: its chain holds no cancellation.
  auto plain = send(h, call("GET", "/local/t/plain-after-cut"));
  // A plain error met at the deadline is reported as itself, with 400 and operation_failed.
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(code(plain), "operation_failed");
  EXPECT_EQ(message(plain), "连接被重置");

  // The real limits: 300 seconds for drawing, 120 for the rest.
  app::Handler real(*stand.service, kEmpty, kToken, false, {}, std::make_shared<const app::RouteTable>(testRoutes()));
  // The bounds allow for time spent before the route reads its deadline: sketch gets at most 300
  // s, other calls at most 120 s.
  auto sketch = send(real, call("POST", "/local/sketch", "{}")).env["data"].get<int>();
  EXPECT_GT(sketch, 240);
  EXPECT_LE(sketch, 300);
  auto other = send(real, call("GET", "/local/t/deadline")).env["data"].get<int>();
  EXPECT_GT(other, 60);
  EXPECT_LE(other, 120);
}

// Cancelling the caller's context, as when the page goes away, interrupts a running call with 408.
TEST(Envelope, PageGoingAwayInterrupts) {
  Stand stand;
  std::promise<void> started;
  app::Handler h(*stand.service, kEmpty, kToken, false, {}, std::make_shared<const app::RouteTable>(testRoutes(&started)));
  auto page = base::Context::Background().WithCancel();
  auto pending = std::async(std::launch::async, [&] { return send(h, call("GET", "/local/t/wait"), page); });
  // Cancelling only after the route signals keeps the cancel from landing before the call starts.
  testsupport::Await(started.get_future(), "the route to start");
  page.Cancel();
  auto a = testsupport::Await(pending, "the interrupted call to answer");
  EXPECT_EQ(a.status, 408);
  EXPECT_EQ(code(a), "interrupted");
}

// Close interrupts calls in flight with 408; afterwards gated calls answer 503 closed while
// ungated routes still work.
TEST(Envelope, ClosingInterruptsCallsInFlightThenAnswersClosed) {
  Stand stand;
  std::promise<void> started;
  app::Handler h(*stand.service, kEmpty, kToken, false, {}, std::make_shared<const app::RouteTable>(testRoutes(&started)));
  auto pending = std::async(std::launch::async, [&] { return send(h, call("GET", "/local/t/wait")); });
  testsupport::Await(started.get_future(), "the route to start");
  // Close must return without error while the call is in flight, which means it interrupts the
  // call instead of waiting for it.
  EXPECT_FALSE(stand.service->Close());
  auto a = testsupport::Await(pending, "the interrupted call to answer");
  EXPECT_EQ(a.status, 408);
  EXPECT_EQ(code(a), "interrupted");

  auto after = send(h, call("GET", "/local/t/gated"));
  EXPECT_EQ(after.status, 503);
  // The closed answer has no data member.
  EXPECT_EQ(after.raw, "{\"error\":{\"code\":\"closed\",\"message\":\"后端已关闭\"}}\n");
  // Pages are still served after closing.
  EXPECT_EQ(h.Serve(base::Context::Background(), call("GET", "/local/update")).status, 200);
}

// A call that needs the gate waits while another holder keeps it, then runs once it is released.
TEST(Envelope, GatedCallsTakeTurns) {
  Stand stand;
  app::Handler h(*stand.service, kEmpty, kToken, false, {}, std::make_shared<const app::RouteTable>(testRoutes()));
  auto held = std::make_unique<app::Service::Gated>(*stand.service, base::Context::Background());
  ASSERT_FALSE(held->Err());
  auto waiting = std::async(std::launch::async, [&] { return send(h, call("GET", "/local/t/gated")); });
  // The pause gives the call time to reach the gate and block there before it is released.
  std::this_thread::sleep_for(20ms);
  // Releasing the gate lets the waiting call run and answer "ran".
  held.reset();
  auto a = testsupport::Await(waiting, "the gated call to answer");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.env["data"], "ran");
}

}  // namespace
