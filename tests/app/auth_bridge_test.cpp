// The sign-in routes as the page sees them: envelope, status codes, the view
// sent beside a failure, and a sign-in cut by the call's deadline.
#include <gtest/gtest.h>

#include "app/auth_stand.h"
#include "app/handler.h"
#include "app/routes.h"

namespace {

using namespace std::chrono_literals;
using apptest::SiteStand;
using fixturesite::Fault;

// The same 64-character token is given to the handler and sent in every request's session header.
const std::string kToken(64, 'c');
const base::EmbeddedTree kNoFiles{std::span<const base::EmbeddedFile>()};
const std::string kSignedOut = R"("signed_in":false,"user":{"id":0,"email":"","username":"","balance":0})";
// JSON fragments for the signed-out and signed-in user views, spliced into the expected bodies
// below.
const std::string kAda = R"("signed_in":true,"user":{"id":7,"email":"ada@site.test","username":"ada","balance":12.5})";

struct Bridge {
  SiteStand stand;
  app::Handler handler;

  explicit Bridge(app::BridgeLimits limits = {})
      : handler(*stand.service, kNoFiles, kToken, false, limits) {}

  app::BridgeResponse operator()(std::string method, std::string target, std::string body = "") {
    app::BridgeRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = "127.0.0.1:4100";
    r.headers.emplace_back("Origin", "http://127.0.0.1:4100");
    r.headers.emplace_back("X-Korvel-Session", kToken);
    r.body = std::move(body);
    // Each call gets a background context, so only the limits passed to the handler can cut it
    // short.
    return handler.Serve(base::Context::Background(), r);
  }
};

TEST(AuthBridge, SignInOutcomesInTheEnvelope) {
  Bridge b;
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
  };
  // Each case is sent in turn on the same bridge; the successful sign-in leaves the session signed
  // in, so the sign-out case that follows has a session to end.
  const Case cases[] = {
      // The site answers a wrong password with 401; the page must see the
      // refusal, not a lost session.
      {"wrong password", R"({"action":"login","email":"ada@site.test","password":"wrong-one"})", 400,
       "{\"data\":{" + kSignedOut + "},\"error\":{\"code\":\"invalid_credentials\",\"message\":\"邮箱或密码不对。\"}}\n"},
      {"blank e-mail", R"({"action":"login","email":"  ","password":"x"})", 400,
       "{\"data\":{" + kSignedOut + "},\"error\":{\"code\":\"invalid_request\",\"message\":\"请输入邮箱和密码\"}}\n"},
      {"signed in", R"({"action":"login","email":"ada@site.test","password":"old-secret-1","remember":true})", 200,
       "{\"data\":{" + kAda + "}}\n"},
      {"signed out", R"({"action":"logout"})", 200, "{\"data\":{" + kSignedOut + "}}\n"},
      {"member the request does not have", R"({"action":"login","otp":"1"})", 400,
       "{\"error\":{\"code\":\"invalid_request\",\"message\":\"请求参数格式错误或过大\"}}\n"},
  };
  for (const auto& c : cases) {
    // A failure that has a user view keeps it under "data" beside "error"; a request with an
    // unknown member gets only "error".
    auto r = b("POST", "/local/session", c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
  }

  // The site refusing the sign-out with 401 (its refresh token long gone)
  // must not read as "sign in again": the user is signed out here already.
  ASSERT_EQ(b("POST", "/local/session", R"({"action":"login","email":"ada@site.test","password":"old-secret-1"})").status,
            200);
  // The site now refuses the sign-out with 401. The page still gets the signed-out view with
  // operation_failed and status 400, not a demand to sign in.
  b.stand.site.SetFault("POST", "/api/v1/auth/logout", Fault::Status(401, 401, "token revoked", "INVALID_TOKEN"));
  auto r = b("POST", "/local/session", R"({"action":"logout"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"data\":{" + kSignedOut +
                        "},\"error\":{\"code\":\"operation_failed\",\"message\":\"本地会话已退出；网络异常，"
                        "未确认服务端登录凭证撤销。已接入 Magpie 的 Key 不受影响\"}}\n");
}

TEST(AuthBridge, EntryOptionsAndTheirFailure) {
  Bridge b;
  auto r = b("GET", "/local/auth");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":{"register":"open","reset":"open","email_verify":true,"promo_code":true,"invitation_code":false,)"
            R"("suffixes":[],"contact":"support@site.test"}})"
            "\n");
  // Once the site's public settings answer 503, the entry options fail as "unavailable", with no
  // data at all.
  b.stand.site.SetFault("GET", "/api/v1/settings/public", Fault::Status(503, 0, "down"));
  r = b("GET", "/local/auth");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"unavailable\",\"message\":\"读不到网站的注册设置，请检查网络后重试。\"}}\n");
}

TEST(AuthBridge, SignupAndRecoveryFailuresCarryTheView) {
  Bridge b;
  // A dropped connection during registration leaves the outcome unknown, reported as
  // register_uncertain with the signed-out view.
  b.stand.site.SetFault("POST", "/api/v1/auth/register", Fault::Drop());
  auto r = b("POST", "/local/signup",
             R"({"action":"register","email":"new@site.test","password":"secret-42","verify_code":"135790"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"data\":{" + kSignedOut +
                        "},\"error\":{\"code\":\"register_uncertain\",\"message\":\"没收到站点的确切回答，"
                        "不知道注册成功没有；可以先用这个邮箱和密码登录试试。\"}}\n");

  r = b("POST", "/local/signup", R"({"action":"code","email":"new@site.test"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":{" + kSignedOut + ",\"countdown\":45}}\n");

  r = b("POST", "/local/recover", R"({"action":"send","email":"ada@site.test"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"data\":{" + kSignedOut + ",\"sent\":true,\"email\":\"ada@site.test\"}}\n");

  // A link carrying only an e-mail address is refused as invalid_link before any reset is
  // attempted.
  r = b("POST", "/local/recover", R"({"action":"reset","link":"https://site.test/reset?email=ada@site.test","password":"secret-42"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"data\":{" + kSignedOut +
                        "},\"error\":{\"code\":\"invalid_link\",\"message\":\"这不是完整的重设链接；"
                        "从邮件里复制整个链接，再粘贴进来。\"}}\n");
}

TEST(AuthBridge, SignInCutByTheDeadlineIsInterrupted) {
  app::BridgeLimits limits;
  limits.call = 500ms;
  Bridge b(limits);
  // The login route now never answers, so the 500 ms call limit is what ends the sign-in, reported
  // as 408 "interrupted".
  b.stand.site.SetFault("POST", "/api/v1/auth/login", Fault::Silent());
  auto r = b("POST", "/local/session", R"({"action":"login","email":"ada@site.test","password":"old-secret-1"})");
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "{\"data\":{" + kSignedOut +
                        "},\"error\":{\"code\":\"interrupted\",\"message\":\"操作已中断，请按原请求重试或检查结果\"}}\n");
  // The silenced login route is released before the test ends.
  b.stand.site.Release("POST", "/api/v1/auth/login");
}

// The site's 401 arrives just as the call's time runs out: the page is told
// to sign in again, not that the call was interrupted.
TEST(AuthBridge, SiteRefusalAtTheEndOfTheCallIsLoginRequired) {
  SiteStand stand;
  auto routes = std::make_shared<app::RouteTable>(app::DefaultRoutes());
  // A test-only route is added to the defaults; it waits out the call's whole deadline after the
  // site has already refused.
  routes->push_back({"GET", "/local/t/auth-until-cut", [](app::Call& c) -> app::Reply {
                       app::AuthOptions options;
                       base::Error err = c.service.AuthOptions(c.ctx, options);
                       c.ctx.Wait();  // ends at the call's deadline below
                       return {std::nullopt, err};
                     }});
  app::BridgeLimits limits;
  limits.call = 300ms;
  app::Handler handler(*stand.service, kNoFiles, kToken, false, limits, routes);
  // With the site refusing with 401 and the deadline passing later, the expected answer is 401
  // login_required carrying the site's message, not 408.
  stand.site.SetFault("GET", "/api/v1/settings/public", Fault::Status(401, 401, "登录已过期，请重新登录"));
  app::BridgeRequest r;
  r.method = "GET";
  r.target = "/local/t/auth-until-cut";
  r.host = "127.0.0.1:4100";
  r.headers.emplace_back("X-Korvel-Session", kToken);
  auto answer = handler.Serve(base::Context::Background(), r);
  EXPECT_EQ(answer.status, 401) << answer.body;
  EXPECT_EQ(answer.body, "{\"error\":{\"code\":\"login_required\",\"message\":\"登录已过期，请重新登录\"}}\n");
}

}  // namespace
