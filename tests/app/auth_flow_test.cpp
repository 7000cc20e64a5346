// Sign-in, sign-up and password recovery through the Service, against the
// fixture site on loopback: what the user is told, what state they end in,
// which inputs never reach the site, and how these calls wait for each other.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/auth_stand.h"
#include "base/http.h"
#include "base/url.h"

namespace {

using namespace std::chrono_literals;
using apptest::codeOf;
using apptest::RefusingStore;
using apptest::scenario;
using apptest::SiteStand;
using fixturesite::Fault;

// Routes of the fixture site that the tests fault, count and wait on; faults and request counts
// are kept per method and route.
const char* kLogin = "/api/v1/auth/login";
const char* kRegister = "/api/v1/auth/register";
const char* kSendCode = "/api/v1/auth/send-verify-code";
const char* kReset = "/api/v1/auth/reset-password";
const char* kForgot = "/api/v1/auth/forgot-password";
const char* kSettings = "/api/v1/settings/public";

// Views are compared as exact JSON strings, so a wanted string must list its keys in the order
// toJson writes them, and a key that is left out must be absent rather than empty.
std::string encode(const nlohmann::ordered_json& v) { return base::json::Encode(v); }

// ---- entry options ------------------------------------------------------------

TEST(AuthOptionsFlow, WhatTheSiteSettingsOffer) {
  // One stand serves every case; each case loads its own settings scenario before asking for the
  // options.
  SiteStand s;
  using V = base::json::Value;
  // what labels a failing case, settings is the site's public settings object, and want is the
  // exact JSON the options must encode to.
  struct Case {
    const char* what;
    V settings;
    const char* want;
  };
  // The cases trace the rules: a null flag falls back to open/true, a blank contact drops the
  // contact key, closed registration beats a captcha for sign-up while recovery still goes to the
  // website, a captcha without its key or app id counts as none, agreements with only blank titles
  // are ignored, backend mode closes both paths, and suffixes are trimmed, lower-cased and emptied
  // of blanks, e.g. " @Corp.Example " becomes "@corp.example". A domain quota drops them all.
  const Case cases[] = {
      {"everything open", V::object(),
       R"({"register":"open","reset":"open","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[],"contact":"support@site.test"})"},
      {"flags the site leaves out", V{{"registration_enabled", nullptr}, {"email_verify_enabled", nullptr},
                                      {"password_reset_enabled", nullptr}, {"contact_info", "  "}},
       R"({"register":"open","reset":"open","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[]})"},
      {"registration closed wins over a captcha",
       V{{"registration_enabled", false}, {"turnstile_enabled", true}, {"turnstile_site_key", "0x4AAA"}},
       R"({"register":"closed","reset":"website","website":"captcha","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[],"contact":"support@site.test"})"},
      {"a captcha sends both paths to the website", V{{"tencent_captcha_enabled", true}, {"tencent_captcha_app_id", "19"}},
       R"({"register":"website","reset":"website","website":"captcha","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[],"contact":"support@site.test"})"},
      {"a captcha switched on without its key is none", V{{"turnstile_enabled", true}, {"aliyun_captcha_enabled", true},
                                                          {"aliyun_captcha_scene_id", "scene"}},
       R"({"register":"open","reset":"open","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[],"contact":"support@site.test"})"},
      {"agreements only with a real title",
       V{{"login_agreement_enabled", true}, {"login_agreement_documents", V::array({V{{"title", "  "}}, V{{"title", ""}}})}},
       R"({"register":"open","reset":"open","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[],"contact":"support@site.test"})"},
      {"agreements to accept affect registration only",
       V{{"login_agreement_enabled", true}, {"login_agreement_documents", V::array({V{{"title", "用户协议"}}})}},
       R"({"register":"website","reset":"open","website":"agreement","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[],"contact":"support@site.test"})"},
      {"a site without its own pages", V{{"backend_mode_enabled", true}, {"turnstile_enabled", true}, {"turnstile_site_key", "k"}},
       R"({"register":"closed","reset":"closed","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[],"contact":"support@site.test"})"},
      {"recovery switched off", V{{"password_reset_enabled", false}, {"email_verify_enabled", false},
                                  {"promo_code_enabled", false}, {"invitation_code_enabled", true}},
       R"({"register":"open","reset":"closed","email_verify":false,"promo_code":false,"invitation_code":true,"suffixes":[],"contact":"support@site.test"})"},
      {"suffixes cleaned", V{{"registration_email_suffix_whitelist", V::array({" @Corp.Example ", "", "  ", "@mail.test"})}},
       R"({"register":"open","reset":"open","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":["@corp.example","@mail.test"],"contact":"support@site.test"})"},
      {"no suffixes under a domain quota",
       V{{"registration_email_suffix_whitelist", V::array({"@corp.example"})}, {"registration_email_domain_quota_enabled", true}},
       R"({"register":"open","reset":"open","email_verify":true,"promo_code":true,"invitation_code":false,"suffixes":[],"contact":"support@site.test"})"},
  };
  for (const auto& c : cases) {
    // LoadScenarioText returns an error only on failure, so a false result means the settings are
    // in place.
    ASSERT_FALSE(s.site.LoadScenarioText(scenario(c.settings))) << c.what;
    app::AuthOptions o;
    // AuthOptions fills o and returns a base::Error; a false error means success, and only then is
    // o compared.
    base::Error err = s.service->AuthOptions(s.ctx, o);
    ASSERT_FALSE(err) << c.what << ": " << err.Message();
    EXPECT_EQ(encode(toJson(o)), c.want) << c.what;
  }
}

TEST(AuthOptionsFlow, SiteTrouble) {
  SiteStand s;
  // One sentence covers every failure to read the settings, whatever its transport cause.
  const std::string unreadable = "读不到网站的注册设置，请检查网络后重试。";
  struct Case {
    const char* what;
    Fault fault;
    const char* code;
    std::string message;
  };
  // A 502, a dropped connection and a 200 whose body is not the site's envelope all end as
  // "unavailable"; only rate limiting and a captcha reason get codes of their own.
  const Case cases[] = {
      {"server error", Fault::Status(502, 0, "bad gateway"), "unavailable", unreadable},
      {"no answer", Fault::Drop(), "unavailable", unreadable},
      {"not the site's envelope", Fault::Raw(200, "<html>"), "unavailable", unreadable},
      {"rate limited", Fault::RateLimited(), "too_frequent", "操作太频繁了，请稍后再试。"},
      {"captcha demanded", Fault::Status(403, 1, "need captcha", "TURNSTILE_REQUIRED"), "website_required",
       "站点要求先完成人机验证，App 里做不了，请到网站上操作。"},
  };
  for (const auto& c : cases) {
    // Faults are never cleared in this loop; each case sets a new fault on the same GET route,
    // relying on it replacing the previous one.
    s.site.SetFault("GET", kSettings, c.fault);
    app::AuthOptions o;
    base::Error err = s.service->AuthOptions(s.ctx, o);
    EXPECT_EQ(codeOf(err), c.code) << c.what;
    EXPECT_EQ(err.Message(), c.message) << c.what;
  }
  // A refusal the pages do not know keeps the site's words.
  s.site.SetFault("GET", kSettings, Fault::Status(403, 1, "本站维护中"));
  app::AuthOptions o;
  base::Error err = s.service->AuthOptions(s.ctx, o);
  // A null Fault means the site's error came through unmapped, so its message is the site's own
  // text.
  EXPECT_EQ(app::AsFault(err), nullptr);
  EXPECT_EQ(err.Message(), "本站维护中");
}

// ---- sign-in and sign-out ------------------------------------------------------

TEST(SessionFlow, SignInThenOut) {
  SiteStand s;
  app::SessionView v;
  // Blanks around the e-mail do not stop the sign-in; the view then carries the fixture's user 7
  // with the trimmed address.
  ASSERT_FALSE(s.login("  ada@site.test ", "old-secret-1", v));
  EXPECT_TRUE(v.SignedIn);
  EXPECT_EQ(v.User.ID, 7);
  EXPECT_EQ(v.User.Email, "ada@site.test");
  // session() is the service's current snapshot; its JSON must match what the sign-in returned in
  // v.
  EXPECT_EQ(encode(toJson(s.service->session())),
            R"({"signed_in":true,"user":{"id":7,"email":"ada@site.test","username":"ada","balance":12.5}})");

  // Logout takes no credentials, so the e-mail and password arguments are left empty.
  ASSERT_FALSE(s.service->Session(s.ctx, "logout", "", "", false, v));
  EXPECT_FALSE(v.SignedIn);
  EXPECT_EQ(v.User.ID, 0);
  // Exactly one logout request reaches the site.
  ASSERT_EQ(s.requests("/api/v1/auth/logout"), 1u) << "the site is told";

  // Signing out without the site still signs out here and says so.
  ASSERT_FALSE(s.login("ada@site.test", "old-secret-1", v));
  // The logout request now gets no answer at all.
  s.site.SetFault("POST", "/api/v1/auth/logout", Fault::Drop());
  // The call still returns an error that says the local session ended but the site did not confirm
  // it; it is not a silent success.
  base::Error err = s.service->Session(s.ctx, "logout", "", "", false, v);
  EXPECT_EQ(err.Message(), "本地会话已退出；网络异常，未确认服务端登录凭证撤销。已接入 Magpie 的 Key 不受影响");
  EXPECT_FALSE(v.SignedIn);
  // Both the view and the client are signed out even though the call failed, so a lost network
  // never leaves the app half signed in.
  EXPECT_FALSE(s.client->SignedIn());
}

TEST(SessionFlow, RefusedSignIns) {
  SiteStand s;
  const std::string captcha = "站点要求先完成人机验证，App 里做不了，请到网站上操作。";
  struct Case {
    const char* what;
    std::string action, email, password;
    std::optional<Fault> fault;  // on the sign-in route
    // reachesSite says whether the case must send one login request or none; the loop compares the
    // count before and after.
    bool reachesSite;
    const char* code;
    std::string message;
  };
  // The first two cases meet the fixture's own refusals and the rest force a reason with a fault;
  // blank-only e-mail, an empty password and an unknown action are refused locally with
  // invalid_request and send nothing.
  const Case cases[] = {
      {"wrong password", "login", "ada@site.test", "nope-nope", std::nullopt, true, "invalid_credentials",
       "邮箱或密码不对。"},
      {"unknown account", "login", "who@site.test", "whatever", std::nullopt, true, "invalid_credentials",
       "邮箱或密码不对。"},
      {"reason in lower case", "login", "ada@site.test", "old-secret-1",
       Fault::Status(401, 1, "bad", "invalid_credentials"), true, "invalid_credentials", "邮箱或密码不对。"},
      {"account switched off", "login", "ada@site.test", "old-secret-1",
       Fault::Status(403, 1, "disabled", "USER_NOT_ACTIVE"), true, "user_not_active", "这个账号已被停用，请联系客服。"},
      {"captcha demanded", "login", "ada@site.test", "old-secret-1",
       Fault::Status(400, 1, "captcha", "Turnstile_Verification_Failed"), true, "website_required", captcha},
      {"rate limited", "login", "ada@site.test", "old-secret-1", Fault::RateLimited(), true, "too_frequent",
       "操作太频繁了，请稍后再试。"},
      {"e-mail of blanks only", "login", " \t ", "old-secret-1", std::nullopt, false, "invalid_request",
       "请输入邮箱和密码"},
      {"no password", "login", "ada@site.test", "", std::nullopt, false, "invalid_request", "请输入邮箱和密码"},
      {"unknown action", "signin", "ada@site.test", "old-secret-1", std::nullopt, false, "invalid_request",
       "不支持的会话操作"},
  };
  for (const auto& c : cases) {
    // Faults from the previous case are cleared so that each case meets only its own.
    s.site.ClearFaults();
    if (c.fault) s.site.SetFault("POST", kLogin, *c.fault);
    std::size_t before = s.requests(kLogin);
    app::SessionView v;
    // The view starts signed in to prove that every refusal resets it to signed out rather than
    // leaving it untouched.
    v.SignedIn = true;
    base::Error err = s.service->Session(s.ctx, c.action, c.email, c.password, false, v);
    EXPECT_EQ(codeOf(err), c.code) << c.what;
    EXPECT_EQ(err.Message(), c.message) << c.what;
    EXPECT_FALSE(v.SignedIn) << c.what;
    // The difference, not the total, is checked, because earlier cases have already hit the login
    // route.
    EXPECT_EQ(s.requests(kLogin) - before, c.reachesSite ? 1u : 0u) << c.what;
  }

  // A second factor cannot be given here; the session stays closed.
  app::SessionView v;
  base::Error err = s.login("two@site.test", "second-factor", v);
  EXPECT_EQ(err.Message(), "此账号需要二步验证，请先在网站登录；当前版本不支持二步验证");
  EXPECT_FALSE(v.SignedIn);
}

// ---- sign-up ------------------------------------------------------------------

TEST(SignupFlow, VerificationCode) {
  SiteStand s;
  app::SignupView v;
  // The code action sends a verification code; the padded address is trimmed before sending, and
  // 45 is the countdown the default scenario gives.
  ASSERT_FALSE(s.signup({.Action = "code", .Email = " new@site.test "}, v));
  EXPECT_EQ(v.Countdown, 45);
  // A code request fills only the countdown; the session part of the view stays zeroed.
  EXPECT_EQ(encode(toJson(v)),
            R"({"signed_in":false,"user":{"id":0,"email":"","username":"","balance":0},"countdown":45})");
  ASSERT_EQ(s.site.Outbox().back().to, "new@site.test") << "sent to the trimmed address";

  // A countdown of zero or below from the site is replaced by 60; e.g. 0 → 60 and -3 → 60.
  for (int given : {0, -3}) {
    // The second argument of scenario overrides fixture values other than the settings, here
    // verify_countdown_seconds.
    ASSERT_FALSE(s.site.LoadScenarioText(scenario(base::json::Value::object(), {{"verify_countdown_seconds", given}})));
    ASSERT_FALSE(s.signup({.Action = "code", .Email = "new@site.test"}, v));
    EXPECT_EQ(v.Countdown, 60) << "site countdown " << given;
  }

  std::size_t before = s.requests(kSendCode);
  // "new@site" has no dot in its domain, so it is refused locally; the countdown drops to 0 and no
  // send-code request is made.
  base::Error err = s.signup({.Action = "code", .Email = "new@site"}, v);
  EXPECT_EQ(codeOf(err), "invalid_request");
  EXPECT_EQ(err.Message(), "输入格式正确的邮箱");
  EXPECT_EQ(v.Countdown, 0);
  EXPECT_EQ(s.requests(kSendCode), before) << "a bad address never reaches the site";

  // An address the fixture already has is refused by the site and mapped to email_exists.
  err = s.signup({.Action = "code", .Email = "ada@site.test"}, v);
  EXPECT_EQ(codeOf(err), "email_exists");
  EXPECT_EQ(err.Message(), "这个邮箱已经注册过了，直接登录就行。");

  // The site's own frequency reason keeps its specific code, while a plain rate limit on the same
  // route becomes the generic too_frequent.
  s.site.SetFault("POST", kSendCode, Fault::Status(400, 1, "slow down", "VERIFY_CODE_TOO_FREQUENT"));
  err = s.signup({.Action = "code", .Email = "new@site.test"}, v);
  EXPECT_EQ(codeOf(err), "verify_code_too_frequent");
  s.site.SetFault("POST", kSendCode, Fault::RateLimited());
  err = s.signup({.Action = "code", .Email = "new@site.test"}, v);
  EXPECT_EQ(codeOf(err), "too_frequent");
}

TEST(SignupFlow, CodeChecks) {
  SiteStand s;
  struct Case {
    const char* kind;
    const char* code;
    bool valid;
    const char* message;
  };
  // A promo amount is shown with two decimals ($5.00, $0.50), " HALF " is trimmed before checking,
  // "PLAIN" gets the sentence without an amount, and each refusal reason has its own sentence.
  const Case cases[] = {
      {"promo", "BONUS5", true, "优惠码有效，注册后送 $5.00 余额。"},
      {"promo", " HALF ", true, "优惠码有效，注册后送 $0.50 余额。"},
      {"promo", "PLAIN", true, "优惠码有效。"},
      {"promo", "NOPE", false, "没有这个优惠码。"},
      {"promo", "GONE", false, "这个优惠码已经被领完了。"},
      {"invitation", "FRIENDS", true, "邀请码有效。"},
      {"invitation", "NOPE", false, "邀请码无效或已被使用。"},
  };
  for (const auto& c : cases) {
    app::SignupView v;
    // A check uses only Kind and Code; the e-mail and password fields are left empty.
    base::Error err = s.signup({.Action = "check", .Kind = c.kind, .Code = c.code}, v);
    // An invalid code is not an error: the outcome is carried in Valid and Message, so err must be
    // false even for "NOPE".
    ASSERT_FALSE(err) << c.code << ": " << err.Message();
    EXPECT_EQ(v.Valid, c.valid) << c.code;
    EXPECT_EQ(v.Message, c.message) << c.code;
  }

  // A reason the pages do not know reads as a plain "invalid".
  s.site.SetFault("POST", "/api/v1/auth/validate-promo-code",
                  Fault::Envelope(200, "0", "success", "", R"({"valid":false,"error_code":"PROMO_CODE_NEW_RULE"})"));
  {
    app::SignupView v;
    // The promo route now answers with a success envelope whose data says invalid with an unknown
    // error_code, so the generic invalid sentence is shown.
    base::Error err = s.signup({.Action = "check", .Kind = "promo", .Code = "BONUS5"}, v);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(v.Valid);
    EXPECT_EQ(v.Message, "优惠码无效。");
  }

  // All requests to the site are counted, because the three refusals below must reach no route at
  // all.
  std::size_t before = s.site.Requests().size();
  app::SignupView v;
  // A blank code, an unknown kind and an unknown action are each refused before anything is sent.
  base::Error err = s.signup({.Action = "check", .Kind = "promo", .Code = "  "}, v);
  EXPECT_EQ(codeOf(err), "invalid_request");
  EXPECT_EQ(err.Message(), "没有要核对的码");
  err = s.signup({.Action = "check", .Kind = "coupon", .Code = "BONUS5"}, v);
  EXPECT_EQ(codeOf(err), "invalid_request");
  EXPECT_EQ(err.Message(), "不支持核对这种码");
  err = s.signup({.Action = "join"}, v);
  EXPECT_EQ(err.Message(), "不支持的注册操作");
  EXPECT_EQ(s.site.Requests().size(), before);
}

TEST(SignupFlow, RegisterChecksInputFirst) {
  SiteStand s;
  struct Case {
    const char* what;
    const char* email;
    const char* password;
    const char* message;
  };
  // Length is counted in characters: five Chinese characters (fifteen bytes in UTF-8) are still
  // too short, and the bad address is reported even though "abc" is also too short, so the e-mail
  // is checked before the password.
  const Case cases[] = {
      {"five Chinese characters", "new@site.test", "五个汉字的", "密码至少 6 位"},
      {"five characters", "new@site.test", "abcde", "密码至少 6 位"},
      {"bad address, checked before the password", "new.site.test", "abc", "输入格式正确的邮箱"},
  };
  for (const auto& c : cases) {
    app::SignupView v;
    // A verification code is given so that only the local rules can refuse these.
    base::Error err = s.signup({.Action = "register", .Email = c.email, .Password = c.password, .VerifyCode = "135790"}, v);
    EXPECT_EQ(codeOf(err), "invalid_request") << c.what;
    EXPECT_EQ(err.Message(), c.message) << c.what;
  }
  // None of the refused inputs produced a register request.
  EXPECT_EQ(s.requests(kRegister), 0u);

  // Six Chinese characters are enough, whatever their bytes.
  app::SignupView v;
  // A code is requested first; the register below then succeeds against the fixture with 135790.
  ASSERT_FALSE(s.signup({.Action = "code", .Email = "new@site.test"}, v));
  // Six Chinese characters (eighteen bytes) pass, and BONUS5 gives the new account a balance of 5,
  // matching its $5.00 promo sentence.
  base::Error err = s.signup({.Action = "register", .Email = "new@site.test", .Password = "六个汉字密码",
                              .VerifyCode = "135790", .PromoCode = "BONUS5"},
                             v);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(v.Session.SignedIn);
  EXPECT_EQ(v.Session.User.Email, "new@site.test");
  EXPECT_EQ(v.Session.User.Balance, 5);
  // A full success leaves Message empty; it is only filled when something after the sign-up went
  // wrong.
  EXPECT_EQ(v.Message, "");

  // The site reports the existing address before anything about the code "1".
  err = s.signup({.Action = "register", .Email = "ada@site.test", .Password = "whatever-1", .VerifyCode = "1"}, v);
  EXPECT_EQ(codeOf(err), "email_exists");
  // A wrong code for a new address is mapped to invalid_verify_code with its own sentence.
  err = s.signup({.Action = "register", .Email = "other@site.test", .Password = "whatever-1", .VerifyCode = "000000"}, v);
  EXPECT_EQ(codeOf(err), "invalid_verify_code");
  EXPECT_EQ(err.Message(), "验证码不对或已过期，请重新获取。");
}

TEST(SignupFlow, OutcomesBeyondSuccess) {
  // Remember is set so that a successful sign-up tries to keep its credential.
  app::SignupRequest req{.Action = "register", .Email = "new@site.test", .Password = "secret-42",
                         .VerifyCode = "135790", .Remember = true};
  {
    // The answer never came: the account may exist.
    SiteStand s;
    // A dropped answer and a 502 both leave the outcome unknown, since the account may have been
    // made, so both give register_uncertain and no session.
    for (Fault f : {Fault::Drop(), Fault::Status(502, 0, "bad gateway")}) {
      s.site.SetFault("POST", kRegister, f);
      app::SignupView v;
      base::Error err = s.signup(req, v);
      EXPECT_EQ(codeOf(err), "register_uncertain");
      EXPECT_EQ(err.Message(), "没收到站点的确切回答，不知道注册成功没有；可以先用这个邮箱和密码登录试试。");
      EXPECT_FALSE(v.Session.SignedIn);
    }
    // Two calls made exactly two register requests, so the app never repeats a request whose
    // outcome is unknown.
    EXPECT_EQ(s.requests(kRegister), 2u) << "asked once per call, never repeated";

    // Made, but the site gave no session.
    s.site.SetFault("POST", kRegister,
                    Fault::Envelope(200, "0", "ok", "", R"({"user":{"id":99,"email":"new@site.test"}})"));
    app::SignupView v;
    // The site answered with a user but no session, so the account exists and the caller is sent
    // to sign in.
    base::Error err = s.signup(req, v);
    EXPECT_EQ(codeOf(err), "registered_signed_out");
    EXPECT_EQ(err.Message(), "账号注册好了，但没能直接登录（站点注册好了账号，但没有直接登录），请用新账号登录。");
    EXPECT_FALSE(v.Session.SignedIn);
  }
  {
    // Made and signed in, but the credential store would not keep it.
    SiteStand s(std::make_shared<RefusingStore>());
    app::SignupView v;
    // The new stand needs its own code request before registering.
    ASSERT_FALSE(s.signup({.Action = "code", .Email = "new@site.test"}, v));
    base::Error err = s.signup(req, v);
    // The failed save is not an error: the user is signed in, and Message explains that the login
    // will not be kept.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(v.Session.SignedIn);
    EXPECT_EQ(v.Message,
              "账号注册好了，也已登录，但没能保存登录状态（安全保存登录状态失败：钥匙串已锁定。；可取消记住登录后重试），"
              "下次打开 App 要重新登录。");
  }
}

// ---- recovery -------------------------------------------------------------------

TEST(RecoverFlow, SendThenResetFromTheMailedLink) {
  SiteStand s;
  app::RecoverView v;
  // The padded address is trimmed, and the trimmed form is kept in v.Email.
  ASSERT_FALSE(s.recover("send", "  ada@site.test  ", "", "", v));
  EXPECT_TRUE(v.Sent);
  EXPECT_EQ(v.Email, "ada@site.test");
  // mailedLink takes the reset link from the mail the fixture sent.
  std::string link = s.mailedLink();

  // The typed address plays no part: the link names the account.
  ASSERT_FALSE(s.service->Recover(s.ctx, "reset", "someone@else.test", "\n" + link + "  ", "新的六位密码", true, v));
  EXPECT_TRUE(v.Session.SignedIn);
  EXPECT_EQ(v.Session.User.ID, 7);
  EXPECT_EQ(v.Email, "ada@site.test");
  // Sent is cleared once the flow moves from sending to resetting.
  EXPECT_FALSE(v.Sent);

  app::SessionView sv;
  // After the reset the old password is refused and the new one is accepted.
  EXPECT_EQ(codeOf(s.login("ada@site.test", "old-secret-1", sv)), "invalid_credentials");
  EXPECT_FALSE(s.login("ada@site.test", "新的六位密码", sv));

  // The same link again: the site has spent it.
  base::Error err = s.recover("reset", "", link, "another-one", v);
  EXPECT_EQ(codeOf(err), "invalid_reset_token");
  EXPECT_EQ(err.Message(), "重设链接无效或已过期，请重新找回密码。");
  // Even on a refusal, v.Email is still taken from the link.
  EXPECT_EQ(v.Email, "ada@site.test");
}

TEST(RecoverFlow, LinkWrappedByAMailRedirector) {
  SiteStand s;
  app::RecoverView v;
  ASSERT_FALSE(s.recover("send", "ada@site.test", "", "", v));
  // The real link sits query-escaped in the redirector's url parameter, next to parameters of its
  // own; resetLink finds it there.
  std::string wrapped = "https://safelinks.mail.test/?url=" + base::url::QueryEscape(s.mailedLink()) +
                        "&data=05%7C02&reserved=0";
  ASSERT_FALSE(s.recover("reset", "", wrapped, "wrapped-42", v));
  EXPECT_TRUE(v.Session.SignedIn);
  EXPECT_EQ(v.Email, "ada@site.test");
}

TEST(RecoverFlow, RefusalsAndUncertainty) {
  SiteStand s;
  app::RecoverView v;
  // "ada at site" has no @, so it is refused locally and no forgot-password request is sent.
  base::Error err = s.recover("send", "ada at site", "", "", v);
  EXPECT_EQ(err.Message(), "输入格式正确的邮箱");
  EXPECT_EQ(s.requests(kForgot), 0u);
  err = s.recover("undo", "", "", "", v);
  EXPECT_EQ(codeOf(err), "invalid_request");
  EXPECT_EQ(err.Message(), "不支持的找回密码操作");

  // A link with the address but no token is refused as incomplete before anything is sent.
  const std::string partial = s.site.BaseURL() + "/reset-password?email=ada%40site.test";
  err = s.recover("reset", "ada@site.test", partial, "new-secret-9", v);
  EXPECT_EQ(codeOf(err), "invalid_link");
  EXPECT_EQ(err.Message(), "这不是完整的重设链接；从邮件里复制整个链接，再粘贴进来。");
  ASSERT_FALSE(s.recover("send", "ada@site.test", "", "", v));
  std::string link = s.mailedLink();
  // The link is complete but "短密码" is three characters, so the password rule refuses it.
  err = s.recover("reset", "", link, "短密码", v);
  EXPECT_EQ(err.Message(), "密码至少 6 位");
  // Neither the incomplete link nor the short password reached the reset route.
  EXPECT_EQ(s.requests(kReset), 0u) << "neither reached the site";

  // No answer: the new password may or may not be set.
  s.site.SetFault("POST", kReset, Fault::Drop().Times(1));
  err = s.recover("reset", "", link, "new-secret-9", v);
  EXPECT_EQ(codeOf(err), "reset_uncertain");
  EXPECT_EQ(err.Message(), "没收到站点的确切回答，不知道新密码设好没有；可以先用新密码登录试试，不行再用旧密码。");
  // With the outcome unknown, the address from the link is still shown and no session is opened.
  EXPECT_EQ(v.Email, "ada@site.test");
  EXPECT_FALSE(v.Session.SignedIn);

  // Set, but the sign-in that follows is refused.
  s.site.SetFault("POST", kLogin, Fault::Status(403, 1, "disabled", "USER_NOT_ACTIVE"));
  // The same link now resets the password, but the sign-in that follows is refused; the refusal's
  // sentence appears in parentheses without its closing full stop.
  err = s.recover("reset", "", link, "new-secret-9", v);
  EXPECT_EQ(codeOf(err), "reset_signed_out");
  EXPECT_EQ(err.Message(), "新密码设好了，但没能自动登录（这个账号已被停用，请联系客服），请用新密码登录。");
  EXPECT_EQ(v.Email, "ada@site.test");
  EXPECT_FALSE(v.Session.SignedIn);
  // With the faults cleared, the new password signs in, proving the reset took effect despite the
  // error.
  s.site.ClearFaults();
  app::SessionView sv;
  EXPECT_FALSE(s.login("ada@site.test", "new-secret-9", sv)) << "the password was changed";
}

// ---- locks ------------------------------------------------------------------------

TEST(AuthLocks, SignInWaitsForAccountReadsAndTheOtherWayRound) {
  SiteStand s;
  // An account read in progress holds back a sign-in.
  auto reading = std::make_unique<app::Service::Reading>(*s.service, s.ctx);
  ASSERT_FALSE(reading->Err());
  auto signIn = std::async(std::launch::async, [&] {
    app::SessionView v;
    return s.login("ada@site.test", "old-secret-1", v);
  });
  // The sign-in is still waiting after 300ms and has sent nothing, so it is blocked before it
  // reaches the site.
  EXPECT_EQ(signIn.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(s.requests(kLogin), 0u);
  // Destroying the Reading opens the gate; Await returns the future's result and names the step if
  // it times out.
  reading.reset();
  EXPECT_FALSE(testsupport::Await(signIn, "the sign-in after the read"));

  // A read asked for during a sign-in waits for it and sees its outcome.
  s.site.SetFault("POST", kLogin, Fault::Slow(0ms).Held());
  auto second = std::async(std::launch::async, [&] {
    app::SessionView v;
    return s.login("ada@site.test", "old-secret-1", v);
  });
  // Two login requests means the first sign-in plus this one; the second is now in flight and
  // holding the gate.
  ASSERT_TRUE(s.site.WaitForRequests("POST", kLogin, 2, 30s));
  auto read = std::async(std::launch::async, [&] {
    app::Service::Reading lock(*s.service, s.ctx);
    // The read returns both its gate error and the session snapshot it saw, so the order of the
    // two calls can be checked.
    return std::make_pair(lock.Err(), s.service->session());
  });
  EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
  // Entry options wait for the gate; a caller who gives up never reaches the site.
  base::Context gaveUp = s.ctx.WithCancel();
  auto options = std::async(std::launch::async, [&] {
    app::AuthOptions o;
    return s.service->AuthOptions(gaveUp, o);
  });
  EXPECT_EQ(options.wait_for(300ms), std::future_status::timeout);
  gaveUp.Cancel();
  // Cancelling while the call waits at the gate ends it with Canceled, and no settings request is
  // ever sent.
  EXPECT_TRUE(testsupport::Await(options, "the entry options that gave up").Is(base::Canceled()));
  EXPECT_TRUE(s.site.Requests("GET", kSettings).empty());

  // Releasing the held request lets the second sign-in finish, which frees the read queued behind
  // it.
  s.site.Release("POST", kLogin);
  EXPECT_FALSE(testsupport::Await(second, "the released sign-in"));
  auto [err, seen] = testsupport::Await(read, "the read queued behind the sign-in");
  EXPECT_FALSE(err) << err.Message();
  // The queued read sees the signed-in user 7, so it ran after the sign-in and not alongside it.
  EXPECT_TRUE(seen.SignedIn) << "the read ran after the sign-in";
  EXPECT_EQ(seen.User.ID, 7);
}

TEST(AuthLocks, ClosedServiceAnswersClosed) {
  SiteStand s;
  // Close returns an error only on failure.
  ASSERT_FALSE(s.service->Close());
  app::SessionView v;
  base::Error err = s.login("ada@site.test", "old-secret-1", v);
  EXPECT_EQ(codeOf(err), "closed");
  app::AuthOptions o;
  EXPECT_EQ(codeOf(s.service->AuthOptions(s.ctx, o)), "closed");
  // A closed service answers "closed" without sending a single request.
  EXPECT_TRUE(s.site.Requests().empty());
}

}  // namespace
