// The answer envelope, failure classification, headers, redaction and the
// transport rules of the site client, against the fixture site.
#include <thread>

#include "platform/api_error.h"
#include "platform/wire.h"
#include "stand.h"

namespace {

using fixturesite::Fault;
using platform::APIError;
using platform::ClientInternals;
using teststand::Stand;

// A table row describes one raw answer: the HTTP status and body the fixture sends, whether
// decoding should succeed and, on failure, the expected message, reason and Uncertain flag. The
// message is expected both in err.Message() and in APIError::Message.
struct EnvelopeCase {
  const char* name;
  int status;
  std::string body;
  bool ok;
  const char* message;  // expected error text when !ok
  const char* reason;
  bool uncertain;
};

class Envelope : public Stand {};

// Success needs all four: a 2xx status, an integer code of 0, present non-null data, and a
// destination that accepts that data. For example, 500 with code 0 and good data still fails with
// the generic message and is uncertain. A 400 with code 0 fails with the site's message and is not
// uncertain. A text code, even "0", is always a failure, and the text becomes the reason unless
// one is given. Bodies that are not an envelope with a usable code give the HTTP-status message
// and are uncertain.
TEST_F(Envelope, DecidesSuccessAndFailureByStatusCodeAndData) {
  const EnvelopeCase cases[] = {
      {"integer zero with data", 200, R"({"code":0,"message":"ok","data":{"x":1}})", true, "", "", false},
      {"text zero is a failure code", 200, R"({"code":"0","message":"被拒绝"})", false, "被拒绝", "0", false},
      {"text code keeps a given reason", 200, R"({"code":"E1","reason":"QUOTA","message":"m"})", false, "m", "QUOTA", false},
      {"code 1 on 200", 200, R"({"code":1,"message":"余额不足","reason":"INSUFFICIENT_BALANCE"})", false, "余额不足",
       "INSUFFICIENT_BALANCE", false},
      {"500 with code 0 is uncertain", 500, R"({"code":0,"data":{"x":1}})", false, "站点请求失败", "", true},
      {"400 with code 0", 400, R"({"code":0,"message":"参数错误"})", false, "参数错误", "", false},
      {"null data", 200, R"({"code":0,"data":null})", false, "站点响应缺少数据", "", true},
      {"missing data", 200, R"({"code":0,"message":"ok"})", false, "站点响应缺少数据", "", true},
      {"data of the wrong shape", 200, R"({"code":0,"data":"text"})", false, "站点数据格式不兼容", "", true},
      {"html page", 200, "<html>hello</html>", false, "站点未返回有效接口数据（HTTP 200）", "", true},
      {"gateway error page", 502, "Bad Gateway", false, "站点未返回有效接口数据（HTTP 502）", "", true},
      {"array", 200, "[]", false, "站点未返回有效接口数据（HTTP 200）", "", true},
      {"no code", 200, R"({"message":"ok","data":{}})", false, "站点未返回有效接口数据（HTTP 200）", "", true},
      {"null code", 200, R"({"code":null,"data":{}})", false, "站点未返回有效接口数据（HTTP 200）", "", true},
      {"blank text code", 200, R"({"code":"  ","data":{}})", false, "站点未返回有效接口数据（HTTP 200）", "", true},
      {"fractional code", 200, R"({"code":0.5,"data":{}})", false, "站点未返回有效接口数据（HTTP 200）", "", true},
      {"message of the wrong type", 200, R"({"code":0,"message":7,"data":{}})", false,
       "站点未返回有效接口数据（HTTP 200）", "", true},
      {"rate limited", 429, R"({"code":429,"message":"slow down"})", false, "请求太频繁，请稍后再试", "RATE_LIMITED",
       false},
      {"refusal without message", 404, R"({"code":404})", false, "站点请求失败", "", false},
  };
  // Every case twice: with a destination that reads only the tree, and with
  // one that first tries to read the answer without one (the large answers'
  // way), which must come to the same outcome.
  for (const bool withFast : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (withFast ? " (fast reader)" : ""));
    site.SetFault("GET", "/t", Fault::Raw(c.status, c.body));
    base::json::Value got;
    bool readFast = false;
    // The tree reader rejects anything but an object. Its error gives the "incompatible data"
    // outcome, as in the row where data is a string.
    platform::Client::Decode::Tree tree = [&](const base::json::Value& v) {
      if (!v.is_object()) return base::Error::New("want an object");
      got = v;
      return base::Error();
    };
    // The fast reader accepts only data with an integer member x, where Member returns 1 when it
    // is found, and marks readFast. In the string-data row it returns false, and the tree reader
    // then decides.
    platform::Client::Decode::Fast fast = [&](const base::json::FastValue& v) {
      base::json::FastValue x;
      if (v.Member("x", x) != 1 || x.type() != base::json::FastValue::Type::Int) return false;
      got["x"] = x.Int();
      readFast = true;
      return true;
    };
    // Each case runs with the tree reader alone and again with both readers. The outcomes must
    // match, apart from readFast.
    platform::Client::Decode dest = withFast ? platform::Client::Decode(tree, fast) : platform::Client::Decode(tree);
    // The empty token means no Authorization header is sent, and a null body means none is
    // written.
    base::Error err = ClientInternals::Raw(*client, "GET", "/t", "", nullptr, &dest);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(got["x"], 1);
      EXPECT_EQ(readFast, withFast);
      continue;
    }
    // On every failure readFast must stay false. Even the 500 row, whose data would satisfy the
    // fast reader, must not be accepted through it.
    EXPECT_FALSE(readFast);
    ASSERT_TRUE(err);
    const APIError* api = platform::AsAPIError(err);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(api->Message, c.message);
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Reason, c.reason);
    EXPECT_EQ(api->Uncertain, c.uncertain);
    // Every case reached the site, so NotSent is never set.
    EXPECT_FALSE(api->NotSent);
  }
}

// With no destination, a 0 code on 200 succeeds even with null data. Data is required only when
// there is somewhere to put it.
TEST_F(Envelope, SuccessWithoutDestinationIgnoresData) {
  site.SetFault("POST", "/t", Fault::Raw(200, R"({"code":0,"data":null})"));
  base::json::Value body = base::json::Value::object();
  body["a"] = "b";
  EXPECT_FALSE(ClientInternals::Raw(*client, "POST", "/t", "", &body, nullptr));
}

// An answer 16 bytes over kMaxBody is not parsed and is reported as an uncertain non-envelope. One
// 100 bytes under the cap is parsed normally.
TEST_F(Envelope, AnswerOverFourMebibytesIsNotReadAsAnEnvelope) {
  site.SetFault("GET", "/t", Fault::OverLong(platform::Client::kMaxBody + 16));
  base::Error err = ClientInternals::Raw(*client, "GET", "/t", "", nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "站点未返回有效接口数据（HTTP 200）");
  EXPECT_TRUE(platform::AsAPIError(err)->Uncertain);
  // Just under the cap is read whole.
  site.SetFault("GET", "/t", Fault::OverLong(platform::Client::kMaxBody - 100));
  EXPECT_FALSE(ClientInternals::Raw(*client, "GET", "/t", "", nullptr, nullptr));
}

// Three public requests go out in order: settings, settings after SetVersion, and the verify code.
// The version string is trimmed of surrounding whitespace and then appears in both User-Agent and
// the version header. Before it is set, the User-Agent carries 0.1 and the version header is
// absent. The countdown of 45 is read from the site's answer.
TEST_F(Envelope, SendsIdentificationHeadersAndNoTokenOnPublicRequests) {
  platform::SignupSettings s;
  ASSERT_FALSE(client->SignupSettings(ctx, s));
  client->SetVersion("  1.4.2 \n");
  ASSERT_FALSE(client->SignupSettings(ctx, s));
  int countdown = 0;
  ASSERT_FALSE(client->SendVerifyCode(ctx, "  new@korvel.test ", countdown));
  EXPECT_EQ(countdown, 45);

  auto reqs = site.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto h = [](const fixturesite::Received& r, const char* n) { return base::http::HeaderValue(r.headers, n); };
  EXPECT_EQ(h(reqs[0], "User-Agent"), "Korvelin-Desktop/0.1");
  EXPECT_EQ(h(reqs[0], "X-Korvel-Version"), "");
  for (const auto& r : reqs) {
    EXPECT_EQ(h(r, "Accept"), "application/json");
    EXPECT_EQ(h(r, "Accept-Language"), "zh-CN");
    EXPECT_EQ(h(r, "Authorization"), "");
  }
  EXPECT_EQ(h(reqs[1], "User-Agent"), "Korvelin-Desktop/1.4.2");
  EXPECT_EQ(h(reqs[1], "X-Korvel-Version"), "1.4.2");
  EXPECT_EQ(h(reqs[2], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].body, R"({"email":"new@korvel.test"})");
  // Removing the base URL's trailing slash keeps the joined path free of a double slash.
  EXPECT_EQ(reqs[0].path, "/api/v1/settings/public");  // the trailing "/" of the base URL is gone
}

// Every occurrence of the password, the reset token, the new password or the bearer token in site
// text is replaced by [redacted]. The password appears twice here and both copies are hidden. The
// reason is left unchanged.
TEST_F(Envelope, EchoedCredentialsAreRedacted) {
  // A password echoed back by the site.
  site.SetFault("POST", "/api/v1/auth/login",
                Fault::Status(400, 400, "密码 correct horse battery 不符合要求（correct horse battery）"));
  platform::User u;
  base::Error err = client->Login(ctx, teststand::kEmail, teststand::kPassword, true, u);
  EXPECT_EQ(err.Message(), "密码 [redacted] 不符合要求（[redacted]）");

  // The reset token and the new password.
  site.SetFault("POST", "/api/v1/auth/reset-password",
                Fault::Status(400, 400, "token fx-reset-abc for new password s3cret-Pass was refused"));
  err = client->ResetPassword(ctx, teststand::kEmail, "fx-reset-abc", "s3cret-Pass");
  EXPECT_EQ(err.Message(), "token [redacted] for new password [redacted] was refused");

  // The bearer token of an authorised request.
  site.ClearFaults();
  SignIn(*client);
  platform::User me;
  ASSERT_FALSE(client->Me(ctx, me));
  const std::string bearer = LastBearer("GET", "/api/v1/user/profile");
  ASSERT_FALSE(bearer.empty());
  site.SetFault("GET", "/api/v1/user/profile", Fault::Status(403, 403, "token " + bearer + " is banned", "BANNED"));
  err = client->Me(ctx, me);
  EXPECT_EQ(err.Message(), "token [redacted] is banned");
  EXPECT_EQ(platform::AsAPIError(err)->Reason, "BANNED");
}

// Redaction covers every secret the client holds, not just the ones sent with the request. The
// same echo of both held tokens is hidden in a public request, an authorised one, a plain one, a
// fresh login and a failed refresh.
TEST_F(Envelope, EverySecretTheClientHoldsIsRedactedFromSiteText) {
  SignIn(*client);
  ASSERT_TRUE(store->held.has_value());
  const std::string access = store->held->AccessToken;
  const std::string refresh = store->held->RefreshToken;
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());
  const std::string echo = "session " + access + " refresh " + refresh;
  const std::string redacted = "session [redacted] refresh [redacted]";

  // A public request carries no token, yet the site may echo the held ones.
  site.SetFault("POST", "/api/v1/auth/forgot-password", Fault::Status(400, 400, echo));
  EXPECT_EQ(client->ForgotPassword(ctx, teststand::kEmail).Message(), redacted);

  // An authorised request: the refresh token was never sent with it.
  site.SetFault("GET", "/api/v1/groups/available", Fault::Status(500, 500, echo));
  std::vector<platform::Group> groups;
  EXPECT_EQ(client->Groups(ctx, groups).Message(), redacted);

  // The plain kind (the USDT service).
  site.SetFault("GET", "/usdt-pay/api/status", Fault::Raw(400, R"({"error":")" + echo + R"("})"));
  platform::USDTStatus status;
  EXPECT_EQ(client->USDTStatus(ctx, status).Message(), redacted);

  // Signing in again while signed in: the old session's tokens and the
  // password just typed are all hidden.
  site.SetFault("POST", "/api/v1/auth/login",
                Fault::Status(400, 400, echo + " pw " + teststand::kPassword));
  platform::User u;
  EXPECT_EQ(client->Login(ctx, teststand::kEmail, teststand::kPassword, true, u).Message(),
            redacted + " pw [redacted]");

  // A refresh that fails echoing the refresh token being spent.
  site.ClearFaults();
  // Advancing the clock by kTTL expires the access token, so Me must refresh first. The refresh
  // fails, and its echo of the refresh token being spent is hidden.
  clock.Advance(std::chrono::seconds(teststand::kTTL));
  site.SetFault("POST", "/api/v1/auth/refresh", Fault::Status(502, 502, "cannot rotate " + refresh));
  platform::User me;
  EXPECT_EQ(client->Me(ctx, me).Message(), "cannot rotate [redacted]");
}

// The second site counts any request that follows a redirect. A 307 or 308 is refused, so it must
// receive nothing and the bearer token never leaves. The result is status 0 and uncertain, and the
// redirect message is kept one Unwrap() below the top-level message.
TEST_F(Envelope, RedirectIsRefusedAndNeverCarriesTheToken) {
  fixturesite::Site elsewhere;
  ASSERT_FALSE(elsewhere.Start());
  SignIn(*client);
  site.SetFault("GET", "/api/v1/user/profile",
                Fault::Redirect(elsewhere.BaseURL() + "/api/v1/user/profile", 307));
  platform::User me;
  base::Error err = client->Me(ctx, me);
  ASSERT_TRUE(err);
  const APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 0);
  EXPECT_TRUE(api->Uncertain);
  EXPECT_EQ(err.Message(), "Korvelin网站没有回应，稍后再试");
  EXPECT_EQ(err.Unwrap().Message(), "站点接口发生跳转，已停止发送凭证");

  site.SetFault("POST", "/api/v1/auth/login", Fault::Redirect(elsewhere.BaseURL() + "/api/v1/auth/login", 308));
  platform::User u;
  err = client->Login(ctx, teststand::kEmail, teststand::kPassword, false, u);
  // A refused redirect on a POST gets the "may already have taken effect" wording. A GET, as
  // above, gets the "try again later" wording.
  EXPECT_EQ(err.Message(), "Korvelin网站没有回应；刚才的操作可能已经生效，请先核对结果");
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// A connection dropped after the request was written is uncertain with status 0, and the site did
// log the request. A dropped GET below only gets the retry wording.
TEST_F(Envelope, DroppedAfterWritingIsUncertainAndNeverConnectedIsNotSent) {
  site.SetFault("POST", "/api/v1/auth/send-verify-code", Fault::Drop());
  int countdown = 0;
  base::Error err = client->SendVerifyCode(ctx, "x@korvel.test", countdown);
  ASSERT_TRUE(err);
  const APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->Uncertain);
  EXPECT_FALSE(api->NotSent);
  EXPECT_EQ(api->Status, 0);
  EXPECT_EQ(err.Message(), "Korvelin网站没有回应；刚才的操作可能已经生效，请先核对结果");
  EXPECT_EQ(site.Requests("POST", "/api/v1/auth/send-verify-code").size(), 1u);

  site.SetFault("GET", "/api/v1/settings/public", Fault::Drop());
  platform::SignupSettings s;
  err = client->SignupSettings(ctx, s);
  EXPECT_EQ(err.Message(), "Korvelin网站没有回应，稍后再试");

  // A site that is not there at all.
  fixturesite::Site gone;
  ASSERT_FALSE(gone.Start());
  // Starting and then stopping a fixture site leaves a URL where nothing listens. The request
  // there is NotSent, not uncertain, with the connection message.
  const std::string url = gone.BaseURL();
  gone.Stop();
  auto offline = platform::Client::New(url);
  err = offline->SendVerifyCode(ctx, "x@korvel.test", countdown);
  api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->NotSent);
  EXPECT_FALSE(api->Uncertain);
  EXPECT_EQ(err.Message(), "连不上Korvelin网站，检查网络后重试");
}

// This client times out after 800 ms while the site holds the request without answering. The
// timeout counts as uncertain, since the site may have acted. The held request is released after
// the checks.
TEST_F(Envelope, SilentSiteTimesOutAsUncertain) {
  auto quick = MakeClient(nullptr, std::chrono::milliseconds(800));
  site.SetFault("POST", "/api/v1/auth/forgot-password", Fault::Silent());
  base::Error err = quick->ForgotPassword(ctx, teststand::kEmail);
  const APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->Uncertain);
  EXPECT_EQ(err.Message(), "Korvelin网站没有回应；刚才的操作可能已经生效，请先核对结果");
  site.Release("POST", "/api/v1/auth/forgot-password");
}

// The status line arrived but the body was cut short. The 200 status is kept, the read-failure
// message is returned, and the result is uncertain.
TEST_F(Envelope, AnswerCutShortIsUnreadable) {
  site.SetFault("GET", "/t", Fault::Truncated(200, R"({"code":0,"data":{"x":1}})"));
  base::Error err = ClientInternals::Raw(*client, "GET", "/t", "", nullptr, nullptr);
  const APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(err.Message(), "读取站点响应失败，结果未确认");
  EXPECT_EQ(api->Status, 200);
  EXPECT_TRUE(api->Uncertain);
}

// A context cancelled before the call gives NotSent, matches base::Canceled() through Is, and
// leaves the site with no requests at all.
TEST_F(Envelope, CancelledBeforeSendingIsNotSent) {
  base::Context c = base::Context::Background().WithCancel();
  c.Cancel();
  platform::SignupSettings s;
  base::Error err = client->SignupSettings(c, s);
  const APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->NotSent);
  EXPECT_TRUE(err.Is(base::Canceled()));
  EXPECT_TRUE(site.Requests().empty());
}

// Plain requests skip the envelope: a bare JSON object goes straight to the destination. On
// failure the trimmed "error" member is used first, then "message", and otherwise a status message
// that is uncertain. Non-JSON on a 200 is incompatible and uncertain. A 429 always gives the
// rate-limit message. The token passed in, tok-123, is redacted from the text.
TEST_F(Envelope, PlainRequestsReadBareJsonAndServiceErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    const char* message;
    bool uncertain;
  };
  const Case cases[] = {
      {"bare object", 200, R"({"visible":true})", true, "", false},
      {"not json", 200, "<html>", false, "充币服务数据格式不兼容", true},
      {"error member", 400, R"({"error":"  address invalid  ","message":"m"})", false, "address invalid", false},
      {"message member", 403, R"({"message":"forbidden"})", false, "forbidden", false},
      {"nothing useful", 503, "oops", false, "站点请求失败（HTTP 503）", true},
      {"token echoed", 401, R"({"error":"bad token tok-123"})", false, "bad token [redacted]", false},
      {"rate limited", 429, "{}", false, "请求太频繁，请稍后再试", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.SetFault("GET", "/usdt-pay/api/embed-config", Fault::Raw(c.status, c.body));
    bool visible = false;
    platform::Client::Decode dest = [&](const base::json::Value& v) {
      if (!v.is_object()) return base::Error::New("want an object");
      visible = v.value("visible", false);
      return base::Error();
    };
    base::Error err = ClientInternals::RawPlain(*client, "GET", "/usdt-pay/api/embed-config", "tok-123", &dest);
    if (c.ok) {
      EXPECT_FALSE(err);
      EXPECT_TRUE(visible);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(platform::AsAPIError(err)->Uncertain, c.uncertain);
    EXPECT_EQ(platform::AsAPIError(err)->Status, c.status);
  }
  // RawPlain sends its token argument as a Bearer Authorization header.
  EXPECT_EQ(base::http::HeaderValue(site.Requests().back().headers, "Authorization"), "Bearer tok-123");
}

TEST(ValidBase, AcceptsOnlyTlsOrLoopbackRoots) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.korvel.test", true},
      {"https://api.korvel.test/", true},
      {"https://api.korvel.test:8443/", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:3000/", true},
      {"http://api.korvel.test", false},
      {"http://10.0.0.1", false},
      {"https://api.korvel.test/v1", false},
      {"https://api.korvel.test/?a=1", false},
      {"https://api.korvel.test#top", false},
      {"https://api.korvel.test/?", false},
      {"https://api.korvel.test/./", false},
      {"https://api.korvel.test//", false},
      {"HTTPS://api.korvel.test", true},
      {"http://LOCALHOST:8080", false},
      {"http://127.0.0.2:8080", false},
      {"http://[::1]:8080", false},
      {"https://[::1]:8443/", true},
      {"https://api.korvel.test:port/", false},
      {"https://api korvel.test/", false},
      {"https://user:pw@api.korvel.test", false},
      {"https://user@api.korvel.test", false},
      {"ftp://api.korvel.test", false},
      {"api.korvel.test", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(platform::ValidBase(url), want) << url;
}

}  // namespace
