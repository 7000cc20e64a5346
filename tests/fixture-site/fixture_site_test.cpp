// The fixture site itself: the standalone command as `make run` and page
// tests use it, the scenario checks, and the account state it keeps.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/url.h"
#include "fixture_site.h"
#include "platform/api_error.h"
#include "platform/client.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string DemoScenario() { return testsupport::SourceDir() + "/tools/fixture-site/scenarios/demo.json"; }

// Starts the standalone command with its standard output going to a file.
base::Error StartCommand(const std::vector<std::string>& args, const std::string& out, base::proc::Child& child) {
  base::proc::Command command;
  command.path = "/bin/sh";
  // The first argument after the script's $0 ("sh") is the output file; shift drops it. exec
  // replaces the shell with the site, so the child's pid is the site itself and the signal test
  // reaches it.
  command.args = {"-c", "out=\"$1\"; shift; exec \"$@\" > \"$out\"", "sh", out, FIXTURE_SITE_EXE};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // Standard output goes to the file through the shell; standard error is captured apart.
  command.capture = base::proc::Capture::Separate;
  return base::proc::Child::Start(command, child);
}

// The first line of the file once it is complete; empty after the time-out.
std::string FirstLine(const std::string& path) {
  // Rereads every 20 ms for up to 60 s, and returns only once a newline is there, so a partly
  // written line is never taken. ReadFile returns an error value, so false means the read worked.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    std::string text;
    if (!base::fs::ReadFile(path, text)) {
      auto nl = text.find('\n');
      if (nl != std::string::npos) return text.substr(0, nl);
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

TEST(FixtureSiteCommand, PrintsItsAddressServesTheDemoAndStopsOnSignal) {
  testsupport::TempDir tmp;
  // Both signals must stop the command with exit code 0.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    base::proc::Child child;
    const std::string out = tmp / ("out-" + std::to_string(sig));
    // Port 0 lets the system pick one; the command prints the resulting address as its first
    // output line.
    ASSERT_FALSE(StartCommand({"--listen", "127.0.0.1:0", "--scenario", DemoScenario()}, out, child));
    const std::string url = FirstLine(out);
    // Scheme, loopback host and a port number, nothing else.
    ASSERT_TRUE(std::regex_match(url, std::regex(R"(http://127\.0\.0\.1:[0-9]+)"))) << url;

    auto client = platform::Client::New(url);
    auto ctx = base::Context::Background();
    platform::User u;
    ASSERT_FALSE(client->Login(ctx, "demo@korvel.test", "korvel-demo-2026", false, u));
    EXPECT_EQ(u.Username, "demo");
    platform::SignupSettings s;
    ASSERT_FALSE(client->SignupSettings(ctx, s));
    // The demo's sign-up and recovery work in the app itself.
    EXPECT_FALSE(s.Agreement());
    EXPECT_FALSE(s.Captcha());
    EXPECT_EQ(s.RegistrationEnabled, true);
    EXPECT_EQ(s.PasswordResetEnabled, true);

    // Reaches the site itself because the shell exec'ed into it.
    kill(child.Pid(), sig);
    base::proc::Result r;
    // Waits at most 60 s; exit code 0 means a clean stop on the signal.
    EXPECT_FALSE(child.Wait(ctx.WithTimeout(60s), r));
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(FixtureSiteCommand, RefusesBadArgumentsAndScenarios) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "broken.json", R"({"users": [{"id": 1, "email": "a@b"}]})");
  // Exit 2 for bad arguments: an unknown flag, a port out of range, a listen address off loopback,
  // or a flag without its value. Exit 1 for a scenario that is missing or whose user has no
  // password.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--bogus"}, 2},
      {{"--listen", "127.0.0.1:99999"}, 2},
      {{"--listen", "0.0.0.0:0"}, 2},
      {{"--scenario"}, 2},
      {{"--scenario", tmp / "missing.json"}, 1},
      {{"--scenario", tmp / "broken.json"}, 1},
  };
  for (const auto& [args, code] : cases) {
    // args[1] is used only when present, since two cases have a single argument.
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    base::proc::Command command;
    command.path = FIXTURE_SITE_EXE;
    command.args = args;
    command.capture = base::proc::Capture::Separate;
    command.timeout = 60s;
    base::proc::Result r;
    // A non-zero exit is an error too; the exit status below is what is checked.
    (void)base::proc::Run(base::Context::Background(), command, r);
    EXPECT_EQ(r.exitCode, code);
    // Nothing on standard output, and a message on standard error.
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(FixtureSiteScenario, RefusesMalformedScenarios) {
  // Each text breaks one rule, from a top-level array to malformed JSON.
  const char* cases[] = {
      "[]",
      "{\"users\": {}}",
      R"({"users": [{"id": 0, "email": "a@b", "password": "p"}]})",
      R"({"users": [{"id": 1, "email": "a@b"}]})",
      R"({"users": [{"id": 1, "email": "a@b", "password": "p"}, {"id": 1, "email": "c@d", "password": "p"}]})",
      R"({"users": [{"id": 1, "email": "a@b", "password": "p", "balance": "lots"}]})",
      R"({"auth": {"access_token_ttl_seconds": 0}})",
      R"({"promo_codes": [{"bonus_amount": 5}]})",
      R"({"settings": []})",
      R"({"plaza": {"groups": [{"models": []}]}})",
      R"({"monitor": []})",
      R"({"gateway": {"models": {"1": "gpt-5"}}})",
      R"({"orders": [{"id": 1, "amount": 5}]})",
      R"({"redeem_codes": [{"type": "balance", "value": 5}]})",
      "{not json",
  };
  for (const char* c : cases) {
    fixturesite::Site site;
    // LoadScenarioText returns an error, so true means refused. A fresh Site per case leaves no
    // state from an earlier case.
    EXPECT_TRUE(site.LoadScenarioText(c)) << c;
  }
  fixturesite::Site site;
  EXPECT_FALSE(site.LoadScenario(DemoScenario()));
}

class FixtureState : public ::testing::Test {
 protected:
  void SetUp() override {
    // One user and a single-use invitation code, with invitation codes switched on.
    ASSERT_FALSE(site.LoadScenarioText(R"({
      "settings": {"invitation_code_enabled": true},
      "users": [{"id": 1, "email": "a@korvel.test", "password": "pw-123456"}],
      "invitation_codes": [{"code": "ONCE", "max_uses": 1}]})"));
    ASSERT_FALSE(site.Start());
    // The client is built only after Start, on the address of the running site.
    client = platform::Client::New(site.BaseURL());
  }
  base::Context ctx = base::Context::Background();
  fixturesite::Site site;
  std::unique_ptr<platform::Client> client;
};

TEST_F(FixtureState, RefreshTokensRotateAndSignOutRevokes) {
  platform::User u;
  ASSERT_FALSE(client->Login(ctx, "a@korvel.test", "pw-123456", false, u));
  // The client's next call meets a refusal and must renew through the refresh endpoint.
  site.RevokeAccessTokens();
  ASSERT_FALSE(client->Me(ctx, u));  // renewed through a refresh
  // Requests lists what the site received; exactly one refresh shows Me renewed once.
  auto refreshes = site.Requests("POST", "/api/v1/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);

  // The spent refresh token is dead.
  base::http::Client http;
  base::http::Request req;
  req.method = "POST";
  req.url = site.BaseURL() + "/api/v1/auth/refresh";
  // Replays the very body the client sent, so the same refresh token. The 401 shows the rotation
  // spent it.
  req.body = refreshes[0].body;
  base::http::Response resp;
  ASSERT_FALSE(http.Do(ctx, req, resp));
  EXPECT_EQ(resp.status, 401);

  // Signing out ends the access token issued with the refresh token.
  const std::string bearer =
      base::http::HeaderValue(site.Requests("GET", "/api/v1/user/profile").back().headers, "Authorization");
  // bearer is the Authorization header of the client's latest profile request, which carries the
  // access token issued with the refresh.
  req.url = site.BaseURL() + "/api/v1/user/profile";
  req.method = "GET";
  req.body.clear();
  req.headers = {{"Authorization", bearer}};
  ASSERT_FALSE(http.Do(ctx, req, resp));
  // 200 before sign-out and 401 after, with the same header.
  EXPECT_EQ(resp.status, 200);
  ASSERT_FALSE(client->Logout(ctx));
  ASSERT_FALSE(http.Do(ctx, req, resp));
  EXPECT_EQ(resp.status, 401);
}

TEST_F(FixtureState, AccessTokensExpireOnTheSiteClock) {
  // Site and client share the fake clock, so both see the same time.
  base::FakeClock clock;
  site.SetClock(&clock);
  platform::Client::Options o;
  o.clock = &clock;
  auto c = platform::Client::New(site.BaseURL(), nullptr, o);
  platform::User u;
  ASSERT_FALSE(c->Login(ctx, "a@korvel.test", "pw-123456", false, u));
  ASSERT_FALSE(c->Me(ctx, u));
  const std::string bearer =
      base::http::HeaderValue(site.Requests("GET", "/api/v1/user/profile").back().headers, "Authorization");
  // An hour on the fake clock is enough for the site to refuse the old token.
  clock.Advance(std::chrono::seconds(3600));
  base::http::Client http;
  base::http::Request req;
  req.url = site.BaseURL() + "/api/v1/user/profile";
  req.headers = {{"Authorization", bearer}};
  base::http::Response resp;
  ASSERT_FALSE(http.Do(ctx, req, resp));
  EXPECT_EQ(resp.status, 401);
  // The client renews before the expiry, so it never meets the refusal.
  ASSERT_FALSE(c->Me(ctx, u));
  // The client renewed exactly once across the login and both Me calls.
  EXPECT_EQ(site.Requests("POST", "/api/v1/auth/refresh").size(), 1u);
  // The fixture's site outlives this local clock, so the pointer is cleared before the test ends.
  site.SetClock(nullptr);
}

// Codes the way the site reasons about them: each state of a promotion code has
// its own reason, an invitation code is either unknown or invalid.
class FixtureCodes : public ::testing::Test {
 protected:
  // One promotion code and one invitation code per state: usable, used up (max_uses 0), expired
  // and disabled.
  void SetUp() override {
    ASSERT_FALSE(site.LoadScenarioText(R"({
      "settings": {"invitation_code_enabled": true},
      "users": [{"id": 1, "email": "a@korvel.test", "password": "pw-123456"}],
      "promo_codes": [{"code": "LIVE", "bonus_amount": 2, "max_uses": 1}, {"code": "SPENT", "max_uses": 0},
                      {"code": "OLD", "expired": true}, {"code": "OFF", "disabled": true}],
      "invitation_codes": [{"code": "FRIEND", "bonus_amount": 1, "max_uses": 1}, {"code": "USED", "max_uses": 0},
                           {"code": "LATE", "expired": true}, {"code": "STOPPED", "disabled": true}]})"));
    ASSERT_FALSE(site.Start());
    client = platform::Client::New(site.BaseURL());
  }
  // "" when the code can be used, else the site's reason.
  std::string CheckReason(const std::string& kind, const std::string& code) {
    // Both checks must succeed at the HTTP level, and Valid must agree with an empty ErrorCode.
    platform::CodeCheck check;
    base::Error err = kind == "promo" ? client->CheckPromoCode(ctx, code, check)
                                      : client->CheckInvitationCode(ctx, code, check);
    EXPECT_FALSE(err) << code;
    EXPECT_EQ(check.Valid, check.ErrorCode.empty()) << code;
    return check.ErrorCode;
  }
  // "" when the registration succeeds, else the site's reason.
  std::string RegisterReason(const std::string& email, const std::string& promo, const std::string& invitation,
                             platform::User& u) {
    // Signup fields in order: email, password, mailed code (none here), promotion code, invitation
    // code.
    base::Error err = client->Register(ctx, platform::Signup{email, "pw-123456", "", promo, invitation}, false, u);
    if (!err) return "";
    // AsAPIError returns null for errors that are not site refusals. Those come back marked, so
    // the comparison fails visibly.
    const platform::APIError* api = platform::AsAPIError(err);
    return api ? api->Reason : "not a site refusal: " + err.Message();
  }
  base::Context ctx = base::Context::Background();
  fixturesite::Site site;
  std::unique_ptr<platform::Client> client;
};

TEST_F(FixtureCodes, ChecksAndRegistrationsAnswerTheSitesReasons) {
  // Promotion codes keep one reason per state, while used, expired and disabled invitation codes
  // all share one reason.
  const std::tuple<const char*, const char*, const char*> checks[] = {
      {"promo", "LIVE", ""},
      {"promo", "NOPE", "PROMO_CODE_NOT_FOUND"},
      {"promo", "SPENT", "PROMO_CODE_MAX_USED"},
      {"promo", "OLD", "PROMO_CODE_EXPIRED"},
      {"promo", "OFF", "PROMO_CODE_DISABLED"},
      {"invitation", "FRIEND", ""},
      {"invitation", "NOPE", "INVITATION_CODE_NOT_FOUND"},
      {"invitation", "USED", "INVITATION_CODE_INVALID"},
      {"invitation", "LATE", "INVITATION_CODE_INVALID"},
      {"invitation", "STOPPED", "INVITATION_CODE_INVALID"},
  };
  for (const auto& [kind, code, reason] : checks) EXPECT_EQ(CheckReason(kind, code), reason) << kind << " " << code;

  // Each refusal comes with a usable code of the other kind, which must survive it.
  const std::tuple<const char*, const char*, const char*> refusals[] = {
      {"NOPE", "FRIEND", "PROMO_CODE_NOT_FOUND"},
      {"SPENT", "FRIEND", "PROMO_CODE_MAX_USED"},
      {"OLD", "FRIEND", "PROMO_CODE_EXPIRED"},
      {"OFF", "FRIEND", "PROMO_CODE_DISABLED"},
      {"LIVE", "", "INVITATION_CODE_REQUIRED"},
      {"LIVE", "NOPE", "INVITATION_CODE_INVALID"},
      {"LIVE", "USED", "INVITATION_CODE_INVALID"},
      {"LIVE", "LATE", "INVITATION_CODE_INVALID"},
      {"LIVE", "STOPPED", "INVITATION_CODE_INVALID"},
  };
  // The same email each time. The final success with it shows that no refusal created an account.
  platform::User u;
  for (const auto& [promo, invitation, reason] : refusals)
    EXPECT_EQ(RegisterReason("b@korvel.test", promo, invitation, u), reason) << promo << " " << invitation;
  // No refusal consumed LIVE or FRIEND.
  EXPECT_EQ(CheckReason("promo", "LIVE"), "");
  EXPECT_EQ(CheckReason("invitation", "FRIEND"), "");

  // A successful registration uses both codes and credits both bonuses.
  ASSERT_EQ(RegisterReason("b@korvel.test", "LIVE", "FRIEND", u), "");
  // ID 2 follows the scenario's user 1, so none of the refused sign-ups took an id.
  EXPECT_EQ(u.ID, 2);
  // Bonuses 2 + 1 = 3.
  EXPECT_EQ(u.Balance, 3);
  EXPECT_EQ(CheckReason("promo", "LIVE"), "PROMO_CODE_MAX_USED");
  EXPECT_EQ(CheckReason("invitation", "FRIEND"), "INVITATION_CODE_INVALID");
  // FRIEND had max_uses 1, so this sign-up meets it spent.
  EXPECT_EQ(RegisterReason("c@korvel.test", "", "FRIEND", u), "INVITATION_CODE_INVALID");
}

TEST(FixtureSiteScenario, RefusesMalformedCodeStates) {
  // Wrong types for expired and disabled, and a negative max_uses, are each refused.
  for (const char* c : {R"({"promo_codes": [{"code": "X", "expired": "yes"}]})",
                        R"({"invitation_codes": [{"code": "X", "disabled": 1}]})",
                        R"({"promo_codes": [{"code": "X", "max_uses": -1}]})"}) {
    fixturesite::Site site;
    EXPECT_TRUE(site.LoadScenarioText(c)) << c;
  }
}

// With a captcha configured the site refuses the entry endpoints a body
// without the widget's answer; the app cannot solve one.
TEST(FixtureSiteCaptcha, EntryEndpointsWantTheWidgetsAnswerOnlyWhenACaptchaIsConfigured) {
  // Started with no scenario; each case loads its own while the site runs.
  fixturesite::Site site;
  ASSERT_FALSE(site.Start());
  base::http::Client http;
  // Returns the status and parses the body into envelope, failing the test if the body is not
  // JSON.
  auto post = [&](const std::string& path, const base::json::Value& body, base::json::Value& envelope) {
    base::http::Request req;
    req.method = "POST";
    req.url = site.BaseURL() + path;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    base::http::Response resp;
    EXPECT_FALSE(http.Do(base::Context::Background(), req, resp));
    EXPECT_FALSE(base::json::Parse(resp.body, envelope)) << resp.body;
    return resp.status;
  };
  using V = base::json::Value;
  // Name, settings, and whether a captcha is demanded: only with the provider switched on and each
  // of its required values set.
  const std::tuple<const char*, V, bool> settings[] = {
      {"turnstile", V{{"turnstile_enabled", true}, {"turnstile_site_key", "0x4AAA"}}, true},
      {"tencent", V{{"tencent_captcha_enabled", true}, {"tencent_captcha_app_id", "1900"}}, true},
      {"aliyun", V{{"aliyun_captcha_enabled", true}, {"aliyun_captcha_scene_id", "s1"}, {"aliyun_captcha_prefix", "p"}}, true},
      {"turnstile without its key", V{{"turnstile_enabled", true}, {"turnstile_site_key", ""}}, false},
      {"tencent switched off", V{{"tencent_captcha_enabled", false}, {"tencent_captcha_app_id", "1900"}}, false},
      {"aliyun without its prefix", V{{"aliyun_captcha_enabled", true}, {"aliyun_captcha_scene_id", "s1"}}, false},
      {"no captcha", V::object(), false},
  };
  // Each endpoint with a body that succeeds once the captcha is passed.
  const std::pair<const char*, V> endpoints[] = {
      {"/api/v1/auth/login", V{{"email", "a@korvel.test"}, {"password", "pw-123456"}}},
      {"/api/v1/auth/register", V{{"email", "new@korvel.test"}, {"password", "pw-123456"}}},
      {"/api/v1/auth/send-verify-code", V{{"email", "fresh@korvel.test"}}},
      {"/api/v1/auth/forgot-password", V{{"email", "a@korvel.test"}}},
  };
  for (const auto& [name, set, demanded] : settings) {
    for (const auto& [path, body] : endpoints) {
      SCOPED_TRACE(std::string(name) + " " + path);
      // A fresh scenario for every pair, with the same single user.
      V scenario{{"settings", set}, {"users", V::array({V{{"id", 1}, {"email", "a@korvel.test"}, {"password", "pw-123456"}}})}};
      ASSERT_FALSE(site.LoadScenarioText(scenario.dump()));
      V envelope;
      // A body without the token member and one with an empty token; both count as no answer.
      for (const V& token : {V(nullptr), V("")}) {
        V bare = body;
        if (!token.is_null()) bare["turnstile_token"] = token;
        // When demanded, both bare bodies meet the same reason and message. Otherwise they pass,
        // and since a pass can change state, the scenario is reloaded after it.
        if (demanded) {
          EXPECT_EQ(post(path, bare, envelope), 400);
          EXPECT_EQ(envelope["reason"], "TURNSTILE_VERIFICATION_FAILED");
          EXPECT_EQ(envelope["message"], "请先完成人机验证");
        } else {
          EXPECT_EQ(post(path, bare, envelope), 200) << envelope.dump();
          ASSERT_FALSE(site.LoadScenarioText(scenario.dump()));  // the registration again
        }
      }
      if (!demanded) continue;
      // Either member name is taken as the widget's answer.
      for (const char* member : {"turnstile_token", "captcha_token"}) {
        V answered = body;
        answered[member] = "widget-answer";
        EXPECT_EQ(post(path, answered, envelope), 200) << member << " " << envelope.dump();
        ASSERT_FALSE(site.LoadScenarioText(scenario.dump()));
      }
    }
  }
}

// A plain HTTP call to the site: the status, and the envelope when the body is one.
int Call(const fixturesite::Site& site, const std::string& method, const std::string& path, const std::string& body,
         base::json::Value& envelope, base::http::Response* raw = nullptr) {
  base::http::Client http;
  base::http::Request req;
  req.method = method;
  req.url = site.BaseURL() + path;
  // Only calls with a body say it is JSON.
  if (method != "GET") req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  base::http::Response resp;
  EXPECT_FALSE(http.Do(base::Context::Background(), req, resp));
  // The parse result is not checked, so for a non-JSON body such as an HTML page, envelope stays
  // null.
  envelope = base::json::Value();
  (void)base::json::Parse(resp.body, envelope);
  // For callers that need the headers or the raw body.
  if (raw) *raw = resp;
  return resp.status;
}

// The runtime control of the public settings: a merge patch over HTTP and in
// process, seen at once by the public settings; anything but an object is
// refused and changes nothing.
TEST(FixtureSiteSettings, MergesRemovesAndRefuses) {
  using V = base::json::Value;
  fixturesite::Site site;
  ASSERT_FALSE(site.LoadScenarioText(
      R"({"settings": {"registration_enabled": true, "site_name": "演示站", "extra": {"a": 1, "b": 2}}})"));
  ASSERT_FALSE(site.Start());
  V env;
  // Applied in order to the same settings. Each row is the patch and the whole settings expected
  // after it. null removes a key, nested objects merge, a null for an absent key changes nothing,
  // and {} changes nothing.
  const std::pair<const char*, V> steps[] = {
      {R"({"registration_enabled": false, "login_agreement_enabled": true})",
       V{{"registration_enabled", false}, {"site_name", "演示站"}, {"extra", V{{"a", 1}, {"b", 2}}},
         {"login_agreement_enabled", true}}},
      {R"({"site_name": null, "extra": {"a": null, "c": [3]}, "missing": null})",
       V{{"registration_enabled", false}, {"extra", V{{"b", 2}, {"c", V::array({3})}}}, {"login_agreement_enabled", true}}},
      {"{}", V{{"registration_enabled", false}, {"extra", V{{"b", 2}, {"c", V::array({3})}}}, {"login_agreement_enabled", true}}},
  };
  // Each result must show in the POST answer, the control GET and the public settings alike.
  for (const auto& [patch, want] : steps) {
    SCOPED_TRACE(patch);
    ASSERT_EQ(Call(site, "POST", "/__fixture/settings", patch, env), 200) << env.dump();
    EXPECT_EQ(env["data"], want);
    ASSERT_EQ(Call(site, "GET", "/__fixture/settings", "", env), 200);
    EXPECT_EQ(env["data"], want);
    ASSERT_EQ(Call(site, "GET", "/api/v1/settings/public", "", env), 200);
    EXPECT_EQ(env["data"], want);
  }
  // A text snapshot that each refused patch must leave unchanged.
  const std::string before = site.Settings();
  // Nothing here is an object: arrays, a string, a number, null, malformed text and empty text.
  for (const char* bad : {"[]", "[{\"site_name\": \"x\"}]", "\"registration_enabled\"", "42", "null", "{not json", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Call(site, "POST", "/__fixture/settings", bad, env), 400);
    EXPECT_EQ(env["reason"], "INVALID_SETTINGS_PATCH");
    EXPECT_FALSE(env["message"].get<std::string>().empty());
    // The in-process merge refuses the same inputs, with a message naming the settings patch.
    base::Error err = site.MergeSettings(bad);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("设置补丁"), std::string::npos) << err.Message();
    EXPECT_EQ(site.Settings(), before);
  }
  // An in-process merge shows on the public endpoint at once.
  ASSERT_FALSE(site.MergeSettings(R"({"registration_enabled": null, "contact_info": "help@site.test"})"));
  ASSERT_EQ(Call(site, "GET", "/api/v1/settings/public", "", env), 200);
  EXPECT_FALSE(env["data"].contains("registration_enabled"));
  EXPECT_EQ(env["data"]["contact_info"], "help@site.test");
  // A new scenario brings its own settings back.
  ASSERT_FALSE(site.LoadScenarioText(R"({"settings": {"site_name": "演示站"}})"));
  // Loading a scenario replaces every setting, merged ones included.
  EXPECT_EQ(site.Settings(), R"({"site_name":"演示站"})");
}

// Each switch steers the account endpoints from the next request on, the way
// the site answers: a sign-up or a recovery that used to pass now meets the
// site's reason, and the client reads the switched settings.
TEST(FixtureSiteSettings, SwitchedSettingsSteerSignUpAndRecovery) {
  fixturesite::Site site;
  ASSERT_FALSE(site.Start());
  auto ctx = base::Context::Background();
  auto reason = [](const base::Error& err) {
    if (!err) return std::string();
    const platform::APIError* api = platform::AsAPIError(err);
    return api ? api->Reason : "not a site refusal: " + err.Message();
  };
  struct Case {
    const char* patch;
    const char* registerReason;  // "" when a sign-up still passes
    const char* forgotReason;
  };
  // One patch per case over the baseline, with what a plain sign-up and a reset of the existing
  // user then meet.
  const Case cases[] = {
      {"{}", "", ""},
      {R"({"registration_enabled": false})", "REGISTRATION_DISABLED", ""},
      {R"({"email_verify_enabled": true})", "INVALID_VERIFY_CODE", ""},
      {R"({"invitation_code_enabled": true})", "INVITATION_CODE_REQUIRED", ""},
      {R"({"registration_email_suffix_whitelist": ["@corp.test"]})", "EMAIL_SUFFIX_NOT_ALLOWED", ""},
      {R"({"password_reset_enabled": false})", "", "PASSWORD_RESET_DISABLED"},
      {R"({"turnstile_enabled": true, "turnstile_site_key": "0x4AAA"})", "TURNSTILE_VERIFICATION_FAILED",
       "TURNSTILE_VERIFICATION_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    // The baseline is reloaded each time so patches do not pile up.
    ASSERT_FALSE(site.LoadScenarioText(
        R"({"settings": {"registration_enabled": true, "email_verify_enabled": false},
            "users": [{"id": 1, "email": "a@korvel.test", "password": "pw-123456"}]})"));
    auto client = platform::Client::New(site.BaseURL());
    base::json::Value env;
    ASSERT_EQ(Call(site, "POST", "/__fixture/settings", c.patch, env), 200) << env.dump();
    platform::User u;
    // No mailed code, promotion code or invitation code, so each switch trips its own reason.
    EXPECT_EQ(reason(client->Register(ctx, platform::Signup{"new@korvel.test", "pw-123456", "", "", ""}, false, u)),
              c.registerReason);
    // The user exists, so only a switch can refuse the reset.
    EXPECT_EQ(reason(client->ForgotPassword(ctx, "a@korvel.test")), c.forgotReason);
  }

  // Agreements to accept show in what the client reads, and switch off again.
  ASSERT_FALSE(site.LoadScenarioText("{}"));
  auto client = platform::Client::New(site.BaseURL());
  // An agreement with a document, then switched off; Agreement() follows each change.
  for (const auto& [patch, agreement] : {std::pair<const char*, bool>{
           R"({"login_agreement_enabled": true, "login_agreement_documents": [{"title": "用户协议"}]})", true},
                                         {R"({"login_agreement_enabled": false})", false}}) {
    ASSERT_FALSE(site.MergeSettings(patch));
    platform::SignupSettings s;
    ASSERT_FALSE(client->SignupSettings(ctx, s));
    EXPECT_EQ(s.Agreement(), agreement) << patch;
  }
}

// The pages the app opens on the site: plain HTML that allows no script,
// names the page and the site, and shows the query with every value escaped.
TEST(FixtureSitePages, NameThePageAndEscapeTheQuery) {
  fixturesite::Site site;
  ASSERT_FALSE(site.LoadScenarioText(R"({"settings": {"site_name": "Korvelin <演示站>"}})"));
  ASSERT_FALSE(site.Start());
  // Both quote kinds, a script tag and an ampersand. QueryEscape encodes it for the URL and the
  // page must escape it again for HTML.
  const std::string hostile = "a\"'<script>alert(1)</script>&b@korvel.test";
  const std::string query = "?from=korvelin&email=" + base::url::QueryEscape(hostile) + "&lang=en";
  const std::pair<const char*, const char*> pages[] = {
      {"/register", "注册 / Sign up"},
      {"/forgot-password", "找回密码 / Forgot password"},
      {"/orders", "充值订单 / Orders"},
      {"/usage", "用量明细 / Usage"},
      {"/reset-password", "重置密码 / Reset password"},
  };
  for (const auto& [path, name] : pages) {
    SCOPED_TRACE(path);
    base::json::Value env;
    base::http::Response page;
    ASSERT_EQ(Call(site, "GET", std::string(path) + query, "", env, &page), 200);
    EXPECT_EQ(base::http::HeaderValue(page.headers, "Content-Type"), "text/html; charset=utf-8");
    const std::string csp = base::http::HeaderValue(page.headers, "Content-Security-Policy");
    // rfind(..., 0) is a prefix test: the policy must start with these directives.
    EXPECT_EQ(csp.rfind("default-src 'none'; style-src 'unsafe-inline'", 0), 0u) << csp;
    const std::string& html = page.body;
    // The angle brackets of the site name show escaped in the title.
    EXPECT_NE(html.find("<title>" + std::string(name) + " · Korvelin &lt;演示站&gt;</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("<h1>" + std::string(name) + "</h1>"), std::string::npos);
    EXPECT_NE(html.find("no real account is made"), std::string::npos);
    // The email value decoded from the query, with every HTML-special character escaped.
    EXPECT_NE(html.find("<th>email</th><td>a&quot;&#39;&lt;script&gt;alert(1)&lt;/script&gt;&amp;b@korvel.test</td>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("<th>from</th><td>korvelin</td>"), std::string::npos);
    EXPECT_NE(html.find("<th>lang</th><td>en</td>"), std::string::npos);
    // No script tag survives anywhere, and the raw site name never appears.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<演示站>"), std::string::npos);
  }
  // Without a site name and a query the page still says where the visitor is.
  ASSERT_FALSE(site.MergeSettings(R"({"site_name": null})"));
  base::json::Value env;
  base::http::Response page;
  ASSERT_EQ(Call(site, "GET", "/register", "", env, &page), 200);
  // With site_name removed, the title falls back to the default name.
  EXPECT_NE(page.body.find("<title>注册 / Sign up · Korvelin fixture site</title>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("No query parameters"), std::string::npos);
}

// What the README promises a newcomer to the demo: sign-up with the mailed
// code 246810 and the promotion code WELCOME5, and recovery through the
// mailed reset link.
TEST(FixtureSiteDemo, SignsUpWithItsCodesAndRecoversThroughTheOutbox) {
  fixturesite::Site site;
  ASSERT_FALSE(site.LoadScenario(DemoScenario()));
  ASSERT_FALSE(site.Start());
  auto ctx = base::Context::Background();
  auto client = platform::Client::New(site.BaseURL());
  // Filled in by SendVerifyCode but not checked here.
  int countdown = 0;
  ASSERT_FALSE(client->SendVerifyCode(ctx, "newcomer@example.com", countdown));
  base::json::Value env;
  // The outbox lists the mails the site sent; there is one, holding the demo's fixed code.
  ASSERT_EQ(Call(site, "GET", "/__fixture/outbox", "", env), 200);
  ASSERT_EQ(env["data"].size(), 1u);
  EXPECT_EQ(env["data"][0]["code"], "246810");
  platform::User u;
  ASSERT_FALSE(client->Register(ctx, platform::Signup{"newcomer@example.com", "pw-123456", "246810", "WELCOME5", ""},
                                false, u));
  // A new account holding only the 5 from WELCOME5.
  EXPECT_EQ(u.Balance, 5);

  ASSERT_FALSE(client->ForgotPassword(ctx, "demo@korvel.test"));
  ASSERT_EQ(Call(site, "GET", "/__fixture/outbox", "", env), 200);
  // The newest mail, after the verify-code one.
  const auto& mail = env["data"].back();
  ASSERT_EQ(mail["kind"], "password_reset");
  // Prefix test: the link starts with the site's reset page.
  EXPECT_EQ(mail["link"].get<std::string>().rfind(site.BaseURL() + "/reset-password?", 0), 0u) << mail.dump();
  // The reset mail's code is what ResetPassword takes.
  ASSERT_FALSE(client->ResetPassword(ctx, "demo@korvel.test", mail["code"].get<std::string>(), "new-secret-42"));
  EXPECT_FALSE(client->Login(ctx, "demo@korvel.test", "new-secret-42", false, u));
  // The link itself lands on a page of the site.
  ASSERT_EQ(Call(site, "GET", mail["link"].get<std::string>().substr(site.BaseURL().size()), "", env), 200);
}

TEST(FixtureSiteCatalogue, DemoAccountHasGroupsAndKeysPageByPage) {
  fixturesite::Site site;
  ASSERT_FALSE(site.LoadScenario(DemoScenario()));
  ASSERT_FALSE(site.Start());
  auto ctx = base::Context::Background();
  base::http::Client http;
  base::http::Request login;
  login.method = "POST";
  login.url = site.BaseURL() + "/api/v1/auth/login";
  // Plain HTTP login, to get the raw access token for the Authorization header.
  login.body = R"({"email":"demo@korvel.test","password":"korvel-demo-2026"})";
  base::http::Response resp;
  ASSERT_FALSE(http.Do(ctx, login, resp));
  base::json::Value v;
  ASSERT_FALSE(base::json::Parse(resp.body, v));
  const std::string bearer = "Bearer " + v["data"]["access_token"].get<std::string>();

  // Fails the test on any non-200 answer and hands back the envelope's data member.
  auto get = [&](const std::string& path, base::json::Value& data) {
    base::http::Request req;
    req.url = site.BaseURL() + path;
    req.headers = {{"Authorization", bearer}};
    base::http::Response r;
    ASSERT_FALSE(http.Do(ctx, req, r));
    ASSERT_EQ(r.status, 200) << r.body;
    base::json::Value env;
    ASSERT_FALSE(base::json::Parse(r.body, env));
    data = env["data"];
  };
  base::json::Value groups, page1, page2;
  get("/api/v1/groups/available", groups);
  std::set<std::string> platforms;
  // A set, so duplicates collapse and order does not matter.
  for (const auto& g : groups) platforms.insert(g["platform"].get<std::string>());
  // Every platform the program knows, and one it does not.
  EXPECT_EQ(platforms, (std::set<std::string>{"anthropic", "openai", "gemini", "grok", "antigravity", "composite",
                                              "midjourney", "deepseek"}));
  get("/api/v1/keys?page=1&page_size=5", page1);
  get("/api/v1/keys?page=2&page_size=5", page2);
  // 10 keys in pages of 5: 2 pages with 5 items each.
  EXPECT_EQ(page1["pages"], 2);
  EXPECT_EQ(page1["total"], 10);
  EXPECT_EQ(page1["items"].size(), 5u);
  EXPECT_EQ(page2["items"].size(), 5u);
  EXPECT_EQ(page2["page"], 2);

  // Creating twice with one idempotency key gives one key.
  base::http::Request create;
  create.method = "POST";
  create.url = site.BaseURL() + "/api/v1/keys";
  // The same Idempotency-Key on both requests; the second answer must equal the first.
  create.headers = {{"Authorization", bearer}, {"Idempotency-Key", "idem-1"}};
  create.body = R"({"name":"korvel-laptop-g2","group_id":2,"concurrency_limit":0})";
  base::http::Response a, b;
  ASSERT_FALSE(http.Do(ctx, create, a));
  ASSERT_FALSE(http.Do(ctx, create, b));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  get("/api/v1/keys?page=1&page_size=100", page1);
  // 10 + 1: the two requests added a single key.
  EXPECT_EQ(page1["total"], 11);
}

TEST_F(FixtureState, UnknownRoutesAnswerInTheEnvelope) {
  base::http::Client http;
  base::http::Request req;
  req.url = site.BaseURL() + "/api/v1/nowhere";
  base::http::Response resp;
  ASSERT_FALSE(http.Do(ctx, req, resp));
  EXPECT_EQ(resp.status, 404);
  // Even an unknown route answers in the JSON envelope with a reason.
  EXPECT_NE(resp.body.find("\"reason\":\"NOT_FOUND\""), std::string::npos);
}

// The demo site with its demo user signed in through the site client.
class FixtureSiteWallet : public ::testing::Test {
 protected:
  // Each test starts on the demo scenario with the demo user signed in; the client keeps its
  // tokens.
  void SetUp() override {
    ASSERT_FALSE(site.LoadScenario(DemoScenario()));
    ASSERT_FALSE(site.Start());
    client = platform::Client::New(site.BaseURL());
    platform::User u;
    ASSERT_FALSE(client->Login(ctx, "demo@korvel.test", "korvel-demo-2026", false, u));
  }

  fixturesite::Site site;
  base::Context ctx = base::Context::Background();
  std::unique_ptr<platform::Client> client;
};

TEST_F(FixtureSiteWallet, PayingAPlacedOrderCreditsTheBalanceOnce) {
  platform::Payment p;
  ASSERT_FALSE(client->SubmitPayment(ctx, "100", "wxpay", p));
  EXPECT_EQ(p.PayAmount, 95);  // the demo's 5 % tier from 100 yuan
  base::http::Client http;
  base::http::Request open;
  open.url = p.PayURL;
  // The pay page is opened twice; the order must still be credited once.
  for (int i = 0; i < 2; ++i) {
    base::http::Response page;
    ASSERT_FALSE(http.Do(ctx, open, page));
    EXPECT_EQ(page.status, 200);
  }
  // Seen paid once, then credited.
  platform::Order o;
  platform::User me;
  // The first read reports PAID, and every later read COMPLETED.
  ASSERT_FALSE(client->Order(ctx, p.OrderID, o));
  EXPECT_EQ(o.Status, "PAID");
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(client->Order(ctx, p.OrderID, o));
    EXPECT_EQ(o.Status, "COMPLETED");
    ASSERT_FALSE(client->Me(ctx, me));
    // The same balance on both reads shows the credit was applied once.
    EXPECT_EQ(me.Balance, 142.5);
  }
}

TEST_F(FixtureSiteWallet, ScriptedOrdersRedeemRefusalsAndUsdtDeposits) {
  base::http::Client http;
  auto post = [&](const std::string& path, const std::string& body) {
    base::http::Request req;
    req.method = "POST";
    req.url = site.BaseURL() + path;
    req.body = body;
    req.headers = {{"Content-Type", "application/json"}};
    base::http::Response resp;
    EXPECT_FALSE(http.Do(ctx, req, resp));
    return resp.status;
  };

  platform::Payment p;
  ASSERT_FALSE(client->SubmitPayment(ctx, "20", "alipay", p));
  // The control route sets the order's status directly, and the client reads it back.
  EXPECT_EQ(post("/__fixture/orders/" + std::to_string(p.OrderID), R"({"status":"PARTIALLY_REFUNDED"})"), 200);
  platform::Order o;
  ASSERT_FALSE(client->Order(ctx, p.OrderID, o));
  EXPECT_EQ(o.Status, "PARTIALLY_REFUNDED");

  // Each scripted redeem code has its own refusal; a code the demo does not know gives NOT_FOUND.
  struct Case {
    const char* code;
    const char* reason;
  } cases[] = {{"KORVEL-USED", "REDEEM_CODE_USED"},       {"KORVEL-TAKEN", "REDEEM_CODE_CONFLICT"},
               {"KORVEL-LOCKED", "REDEEM_CODE_LOCKED"},   {"KORVEL-EXPIRED", "REDEEM_CODE_EXPIRED"},
               {"KORVEL-INVALID", "REDEEM_CODE_INVALID"}, {"KORVEL-DISABLED", "REDEEM_CODE_DISABLED"},
               {"KORVEL-INVITE", "REDEEM_CODE_UNSUPPORTED_TYPE"}, {"NOPE-1", "REDEEM_CODE_NOT_FOUND"}};
  platform::RedeemResult r;
  for (const auto& c : cases) {
    base::Error err = client->Redeem(ctx, c.code, r);
    const platform::APIError* api = platform::AsAPIError(err);
    ASSERT_TRUE(api) << c.code;
    EXPECT_EQ(api->Reason, c.reason) << c.code;
  }
  for (int i = 0; i < 5; ++i) (void)client->Redeem(ctx, "NOPE-2", r);  // refusals only; their reasons are checked above
  // After the 8 refusals above and 5 more, this attempt meets the rate limit.
  base::Error limitedErr = client->Redeem(ctx, "NOPE-3", r);
  const platform::APIError* limited = platform::AsAPIError(limitedErr);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->Reason, "REDEEM_RATE_LIMITED");

  // A new TRON deposit is confirmed step by step, then credited; the first credited deposit takes the welcome bonus.
  EXPECT_EQ(post("/__fixture/usdt/deposits", R"({"chain_id":"trc20","amount_usdt":"10"})"), 200);
  // Statuses in the order first seen, each kept once.
  std::vector<std::string> seen;
  platform::USDTStatus st;
  // Eight reads of the newest deposit, enough for it to move from confirming to credited.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(client->USDTStatus(ctx, st));
    const platform::USDTDeposit& d = st.Deposits.back();
    if (seen.empty() || seen.back() != d.Status) seen.push_back(d.Status);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"confirming", "crediting", "credited"}));
  // Once credited, the bonus is no longer open and shows as granted.
  EXPECT_FALSE(st.FirstBonusElig);
  EXPECT_EQ(st.FirstBonusState, "granted");
}

TEST(FixtureSiteGateway, ListsPerKeyAndRefusesExpiredOrUnknownKeys) {
  fixturesite::Site site;
  ASSERT_FALSE(site.LoadScenario(DemoScenario()));
  ASSERT_FALSE(site.Start());
  base::http::Client http;
  // Sends the key as a bearer token; returns the status and leaves the body in body.
  auto list = [&](const std::string& path, const std::string& key, std::string& body) {
    base::http::Request req;
    req.url = site.BaseURL() + path;
    req.headers = {{"Authorization", "Bearer " + key}};
    base::http::Response resp;
    EXPECT_FALSE(http.Do(base::Context::Background(), req, resp));
    body = resp.body;
    return resp.status;
  };
  std::string body;
  EXPECT_EQ(list("/v1/models", "sk-fixture-demo-claude-0001", body), 200);
  EXPECT_NE(body.find(R"("id":"claude-opus-4-1")"), std::string::npos) << body;
  // The other listing path names each model with a "models/" prefix.
  EXPECT_EQ(list("/v1beta/models", "sk-fixture-demo-gemini-0009", body), 200);
  EXPECT_NE(body.find(R"("name":"models/gemini-2.5-pro")"), std::string::npos) << body;
  EXPECT_EQ(list("/v1/models", "sk-fixture-demo-grok-0004", body), 403);  // expired
  EXPECT_EQ(list("/v1/models", "sk-not-a-key", body), 401);
  // A masked key in the form a listing shows is refused as unknown.
  EXPECT_EQ(list("/v1/models", "sk-abc1...wxyz", body), 401);  // a key listed without its secret
}

// Key creations scripted to fail after the key was made, through the control
// route, and the key count per group that tests read.
TEST(FixtureSiteFaults, ACreationCanFailAfterTheKeyWasMade) {
  fixturesite::Site site;
  ASSERT_FALSE(site.LoadScenario(DemoScenario()));
  ASSERT_FALSE(site.Start());
  auto ctx = base::Context::Background();
  base::http::Client http;
  // Returns the HTTP client's error, which is true when the connection failed.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& bearer, base::http::Response& resp) {
    base::http::Request req;
    req.method = method;
    req.url = site.BaseURL() + path;
    req.body = body;
    if (!bearer.empty()) req.headers = {{"Authorization", bearer}};
    return http.Do(ctx, req, resp);
  };
  base::http::Response r;
  ASSERT_FALSE(send("POST", "/api/v1/auth/login", R"({"email":"demo@korvel.test","password":"korvel-demo-2026"})", "", r));
  const std::string bearer = "Bearer " + base::json::Value::parse(r.body)["data"]["access_token"].get<std::string>();
  // The control route's data: keys per group and the count of key-creation requests received.
  auto counts = [&] {
    base::http::Response c;
    EXPECT_FALSE(send("GET", "/__fixture/keys", "", "", c));
    return base::json::Value::parse(c.body)["data"];
  };
  // Group "2" because the creation body names group_id 2.
  const auto before = counts()["groups"]["2"].get<std::int64_t>();
  EXPECT_EQ(counts()["received"], 0);
  const std::string create = R"({"name":"korvel-laptop-g2","group_id":2})";

  // With effect the key is made, then the connection is dropped; times 1 limits this to one
  // request.
  ASSERT_FALSE(send("POST", "/__fixture/faults",
                    R"({"method":"POST","path":"/api/v1/keys","kind":"drop","effect":true,"times":1})", "", r));
  ASSERT_EQ(r.status, 200) << r.body;
  // Do returns an error when the connection drops.
  EXPECT_TRUE(send("POST", "/api/v1/keys", create, bearer, r)) << "the connection was dropped";
  EXPECT_EQ(counts()["groups"]["2"], before + 1);

  ASSERT_FALSE(send("POST", "/__fixture/faults",
                    R"({"method":"POST","path":"/api/v1/keys","status":503,"effect":true,"times":1})", "", r));
  ASSERT_FALSE(send("POST", "/api/v1/keys", create, bearer, r));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(counts()["groups"]["2"], before + 2);
  // Both faulted requests were received.
  EXPECT_EQ(counts()["received"], 2);

  // Without the effect the site makes nothing; an unknown kind is refused.
  ASSERT_FALSE(send("POST", "/__fixture/faults", R"({"method":"POST","path":"/api/v1/keys","kind":"drop","times":1})",
                    "", r));
  // Without effect the drop comes before any key is made, so the count stays.
  EXPECT_TRUE(send("POST", "/api/v1/keys", create, bearer, r));
  EXPECT_EQ(counts()["groups"]["2"], before + 2);
  // The unknown kind "slow" is refused with 400.
  ASSERT_FALSE(send("POST", "/__fixture/faults", R"({"method":"POST","path":"/api/v1/keys","kind":"slow"})", "", r));
  EXPECT_EQ(r.status, 400);
}

TEST(FixtureSiteFaults, AFaultForAnExactQueryWinsOverTheBarePath) {
  fixturesite::Site site;
  ASSERT_FALSE(site.Start());
  // Faults are keyed by method and target. The exact target with its query takes precedence; any
  // other query falls back to the bare path.
  site.SetFault("GET", "/api/v1/keys", fixturesite::Fault::Raw(500, "bare"));
  site.SetFault("GET", "/api/v1/keys?page=2", fixturesite::Fault::Raw(200, "second"));
  base::http::Client http;
  auto get = [&](const std::string& query) {
    base::http::Request req;
    req.url = site.BaseURL() + "/api/v1/keys" + query;
    base::http::Response resp;
    EXPECT_FALSE(http.Do(base::Context::Background(), req, resp));
    return resp.body;
  };
  EXPECT_EQ(get("?page=2"), "second");
  EXPECT_EQ(get("?page=1"), "bare");
  // An extra parameter makes the query differ, so the bare-path fault answers.
  EXPECT_EQ(get("?page=2&x=1"), "bare");
  EXPECT_EQ(get(""), "bare");
}

}  // namespace
