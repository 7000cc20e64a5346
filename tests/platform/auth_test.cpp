// Sign-in, registration, recovery and sign-out against the fixture site.
#include "platform/api_error.h"
#include "platform/wire.h"
#include "stand.h"

namespace {

using fixturesite::Fault;
using teststand::Stand;

class Auth : public Stand {};

TEST_F(Auth, LoginEstablishesARememberedSession) {
  platform::User u;
  // ASSERT_FALSE on a returned base::Error means the call succeeded, because a set error tests
  // true. The email is passed with surrounding spaces so the request body checked below can show
  // it trimmed.
  ASSERT_FALSE(client->Login(ctx, "  ada@korvel.test ", teststand::kPassword, true, u));
  EXPECT_EQ(u.ID, 7);
  EXPECT_EQ(u.Username, "ada");
  EXPECT_TRUE(client->SignedIn());
  // Session() is a generation counter. It is 0 before any sign-in, 1 after this first login, and 2
  // after the second login below, even though the client was already signed in.
  EXPECT_EQ(client->Session(), 1u);
  ASSERT_TRUE(store->held.has_value());
  EXPECT_EQ(store->held->User.ID, 7);
  // With remember set, the stored expiry is the fixture clock's Now() plus kTTL. Nothing advances
  // the clock between the login and this check, so Now() still equals the moment of login.
  EXPECT_EQ(store->held->ExpiresAt, clock.Now() + std::chrono::seconds(teststand::kTTL));
  auto login = site.Requests("POST", "/api/v1/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // The email arrives trimmed and the password arrives exactly as given, spaces included.
  EXPECT_EQ(login[0].body, R"({"email":"ada@korvel.test","password":"correct horse battery"})");

  // Signing in again without remembering clears what was stored.
  ASSERT_FALSE(client->Login(ctx, teststand::kEmail, teststand::kPassword, false, u));
  // Logging in with remember off removes the stored copy left by the first login rather than
  // keeping it.
  EXPECT_FALSE(store->held.has_value());
  EXPECT_EQ(client->Session(), 2u);
}

// A site refusal comes back as an APIError carrying the HTTP status and the site's reason, and no
// session is set up.
TEST_F(Auth, LoginRefusalKeepsTheSiteReason) {
  platform::User u;
  base::Error err = client->Login(ctx, teststand::kEmail, "wrong", true, u);
  const platform::APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 401);
  EXPECT_EQ(api->Reason, "INVALID_CREDENTIALS");
  EXPECT_FALSE(client->SignedIn());
}

// The answer is well formed and has tokens, but requires_2fa is true. The client turns this into a
// fixed error message, and the zero generation and zero saves show it neither signed in nor
// touched the store, even with remember set.
TEST_F(Auth, SecondFactorLeavesTheUserSignedOut) {
  site.SetFault("POST", "/api/v1/auth/login",
                Fault::Envelope(200, "0", "ok", "",
                                R"({"access_token":"a","refresh_token":"r","expires_in":60,"requires_2fa":true,)"
                                R"("user":{"id":7,"email":"ada@korvel.test"}})"));
  platform::User u;
  base::Error err = client->Login(ctx, teststand::kEmail, teststand::kPassword, true, u);
  EXPECT_EQ(err.Message(), "此账号需要二步验证，请先在网站登录；当前版本不支持二步验证");
  EXPECT_FALSE(client->SignedIn());
  EXPECT_EQ(client->Session(), 0u);
  EXPECT_EQ(store->saves, 0);
}

// An answer with an access token but no refresh token and a user id of 0 is refused with its own
// message, so no session is set up.
TEST_F(Auth, LoginAnswerWithoutCredentialsEstablishesNothing) {
  site.SetFault("POST", "/api/v1/auth/login",
                Fault::Envelope(200, "0", "ok", "", R"({"access_token":"a","user":{"id":0}})"));
  platform::User u;
  EXPECT_EQ(client->Login(ctx, teststand::kEmail, teststand::kPassword, true, u).Message(),
            "登录响应缺少有效凭证，未建立会话");
  EXPECT_FALSE(client->SignedIn());
}

// failSave makes the store report "no credential store". A remembered login whose save fails is
// refused whole, so the client ends up signed out. The returned message embeds the store's text.
TEST_F(Auth, RememberedLoginThatCannotBeSavedIsRefused) {
  store->failSave = true;
  platform::User u;
  base::Error err = client->Login(ctx, teststand::kEmail, teststand::kPassword, true, u);
  EXPECT_EQ(err.Message(), "安全保存登录状态失败：no credential store；可取消记住登录后重试");
  EXPECT_FALSE(client->SignedIn());
}

// SendVerifyCode puts exactly one verify_code mail in the fixture outbox. Its code is reused in
// the Signup below, so this call must come first.
TEST_F(Auth, RegistrationWithVerificationCodeAndBonus) {
  int countdown = 0;
  ASSERT_FALSE(client->SendVerifyCode(ctx, "new@korvel.test", countdown));
  auto mail = site.Outbox();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].kind, "verify_code");

  platform::CodeCheck promo, bad;
  // The promo code is trimmed before checking, and the fixture grants a bonus of 5 for it.
  ASSERT_FALSE(client->CheckPromoCode(ctx, " WELCOME5 ", promo));
  EXPECT_TRUE(promo.Valid);
  EXPECT_EQ(promo.BonusAmount, 5);
  // An unknown code is not a call failure. The call returns no error and reports the result
  // through Valid and ErrorCode.
  ASSERT_FALSE(client->CheckInvitationCode(ctx, "NOPE", bad));
  EXPECT_FALSE(bad.Valid);
  EXPECT_EQ(bad.ErrorCode, "INVITATION_CODE_NOT_FOUND");

  // The fields are email, password, verify code, promo code and invitation code, as the body below
  // shows. The invitation code is all spaces, so it counts as blank.
  platform::Signup s{" new@korvel.test ", "pass-word-1", " " + mail[0].code + " ", "WELCOME5", "   "};
  platform::User u;
  ASSERT_FALSE(client->Register(ctx, s, true, u)) << "registration failed";
  EXPECT_EQ(u.Email, "new@korvel.test");
  // The balance of 5 is the WELCOME5 bonus checked above.
  EXPECT_EQ(u.Balance, 5);
  EXPECT_TRUE(client->SignedIn());
  ASSERT_TRUE(store->held.has_value());
  auto reg = site.Requests("POST", "/api/v1/auth/register");
  ASSERT_EQ(reg.size(), 1u);
  // Blank codes are left out; codes are trimmed, the password is not.
  EXPECT_EQ(reg[0].body, R"({"email":"new@korvel.test","password":"pass-word-1","verify_code":")" + mail[0].code +
                             R"(","promo_code":"WELCOME5"})");
}

// Registration differs from login here. The account already exists on the site, so a failed save
// still leaves the session in memory. Register then returns a Registered wrapper with SignedIn set
// around the store error, and Me still works.
TEST_F(Auth, RegistrationWhoseSessionCannotBeStoredStaysSignedInForThisRun) {
  store->failSave = true;
  int countdown = 0;
  ASSERT_FALSE(client->SendVerifyCode(ctx, "kept@korvel.test", countdown));
  platform::Signup s{"kept@korvel.test", "pass-word-1", site.Outbox().back().code, "", ""};
  platform::User u;
  base::Error err = client->Register(ctx, s, true, u);
  ASSERT_TRUE(err);
  const platform::Registered* reg = platform::AsRegistered(err);
  ASSERT_NE(reg, nullptr);
  EXPECT_TRUE(reg->SignedIn);
  EXPECT_EQ(err.Message(), "安全保存登录状态失败：no credential store；可取消记住登录后重试");
  // Unwrap() of the returned error is the same error that the Registered wrapper holds in Err.
  EXPECT_TRUE(err.Unwrap().SameAs(reg->Err));
  EXPECT_EQ(u.Email, "kept@korvel.test");
  EXPECT_TRUE(client->SignedIn());
  EXPECT_EQ(client->CurrentUser().Email, "kept@korvel.test");
  platform::User me;
  EXPECT_FALSE(client->Me(ctx, me));
}

// An answer carrying only a user and no tokens still counts as a registration. The Registered
// wrapper has SignedIn false and its own message, and the client stays signed out.
TEST_F(Auth, RegistrationWithoutSessionInTheAnswer) {
  site.SetFault("POST", "/api/v1/auth/register", Fault::Envelope(200, "0", "ok", "", R"({"user":{"id":9}})"));
  platform::User u;
  base::Error err = client->Register(ctx, platform::Signup{"x@korvel.test", "pw-123456", "", "", ""}, false, u);
  const platform::Registered* reg = platform::AsRegistered(err);
  ASSERT_NE(reg, nullptr);
  EXPECT_FALSE(reg->SignedIn);
  EXPECT_EQ(err.Message(), "站点注册好了账号，但没有直接登录");
  EXPECT_FALSE(client->SignedIn());
}

// A refusal, here an email already in use, is the plain APIError. It is not wrapped as Registered,
// because no account was created.
TEST_F(Auth, RegistrationRefusalIsReturnedUnchanged) {
  platform::User u;
  base::Error err = client->Register(ctx, platform::Signup{teststand::kEmail, "pw-123456", "135790", "", ""}, true, u);
  EXPECT_EQ(platform::AsAPIError(err)->Reason, "EMAIL_EXISTS");
  EXPECT_EQ(platform::AsRegistered(err), nullptr);
}

// The email is trimmed. The mail's link must start with the site's base URL followed by
// /reset-password?, and its code is the reset token used below.
TEST_F(Auth, PasswordRecoveryThroughTheMailedLink) {
  ASSERT_FALSE(client->ForgotPassword(ctx, " ada@korvel.test "));
  auto mail = site.Outbox();
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].kind, "password_reset");
  EXPECT_NE(mail[0].link.find(site.BaseURL() + "/reset-password?"), std::string::npos);
  EXPECT_EQ(platform::AsAPIError(client->ResetPassword(ctx, teststand::kEmail, "wrong", "new-pass-1"))->Reason,
            "INVALID_RESET_TOKEN");
  ASSERT_FALSE(client->ResetPassword(ctx, teststand::kEmail, mail[0].code, "new-pass-1"));
  platform::User u;
  // EXPECT_TRUE means this login returned an error: after the reset, the old password is refused
  // and only the new one works.
  EXPECT_TRUE(client->Login(ctx, teststand::kEmail, teststand::kPassword, false, u));
  EXPECT_FALSE(client->Login(ctx, teststand::kEmail, "new-pass-1", false, u));
}

// Logout sends the stored refresh token, captured before the call, to the logout endpoint. It then
// clears the store and raises the session generation.
TEST_F(Auth, LogoutTellsTheSiteAndForgetsTheSession) {
  SignIn(*client);
  const std::string refresh = store->held->RefreshToken;
  const auto generation = client->Session();
  ASSERT_FALSE(client->Logout(ctx));
  EXPECT_FALSE(client->SignedIn());
  EXPECT_FALSE(store->held.has_value());
  EXPECT_GT(client->Session(), generation);
  auto out = site.Requests("POST", "/api/v1/auth/logout");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body, R"({"refresh_token":")" + refresh + "\"}");
  // Nothing to tell the site the second time.
  ASSERT_FALSE(client->Logout(ctx));
  // The count stays at 1, so the second Logout, with no session held, made no request.
  EXPECT_EQ(site.Requests("POST", "/api/v1/auth/logout").size(), 1u);
}

// Logout always signs out locally. When the connection is dropped, the message says the local
// session ended but revocation on the site is unconfirmed. When deletion fails, the store's
// "keyring locked" text is put into the message.
TEST_F(Auth, LogoutSignsOutLocallyWhateverFails) {
  SignIn(*client);
  site.SetFault("POST", "/api/v1/auth/logout", Fault::Drop());
  base::Error err = client->Logout(ctx);
  EXPECT_EQ(err.Message(), "本地会话已退出；网络异常，未确认服务端登录凭证撤销。已接入 Magpie 的 Key 不受影响");
  EXPECT_FALSE(client->SignedIn());
  EXPECT_FALSE(store->held.has_value());

  // The drop fault is cleared so that SignIn can reach the site again.
  site.ClearFaults();
  SignIn(*client);
  store->failDelete = true;
  err = client->Logout(ctx);
  EXPECT_EQ(err.Message(), "本地会话已退出，但钥匙串清除失败：keyring locked");
  EXPECT_FALSE(client->SignedIn());
}

// The first half reads the fixture's public settings. The table then decodes JSON straight into
// SignupSettings to trace Captcha() and Agreement(). A captcha counts only with its key: a
// non-empty Turnstile site key, a Tencent app id, or an Aliyun scene id together with a prefix.
// Agreement needs the flag plus at least one document whose title is not blank.
TEST_F(Auth, PublicSettingsAndTheirDerivedAnswers) {
  platform::SignupSettings s;
  ASSERT_FALSE(client->SignupSettings(ctx, s));
  ASSERT_TRUE(s.RegistrationEnabled.has_value());
  EXPECT_TRUE(*s.RegistrationEnabled);
  EXPECT_TRUE(s.PromoCodeEnabled);
  EXPECT_FALSE(s.InvitationCodeEnabled);

  struct Case {
    const char* json;
    bool captcha, agreement;
  };
  const Case cases[] = {
      {R"({})", false, false},
      {R"({"turnstile_enabled":true,"turnstile_site_key":""})", false, false},
      {R"({"turnstile_enabled":true,"turnstile_site_key":"0x4AAA"})", true, false},
      {R"({"tencent_captcha_enabled":true,"tencent_captcha_app_id":"1900"})", true, false},
      {R"({"aliyun_captcha_enabled":true,"aliyun_captcha_scene_id":"s"})", false, false},
      {R"({"aliyun_captcha_enabled":true,"aliyun_captcha_scene_id":"s","aliyun_captcha_prefix":"p"})", true, false},
      {R"({"login_agreement_enabled":true,"login_agreement_documents":[{"title":"  "}]})", false, false},
      {R"({"login_agreement_enabled":true,"login_agreement_documents":[{"title":" "},{"title":"条款"}]})", false, true},
      {R"({"login_agreement_enabled":false,"login_agreement_documents":[{"title":"条款"}]})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    platform::SignupSettings one;
    ASSERT_FALSE(base::json::DecodeText(c.json, one, base::json::Mode::Lenient));
    EXPECT_EQ(one.Captcha(), c.captcha);
    EXPECT_EQ(one.Agreement(), c.agreement);
    // None of the cases sets registration, so after a lenient decode the optional field stays
    // empty rather than false.
    EXPECT_FALSE(one.RegistrationEnabled.has_value());
  }
}

// Only the listed reasons are checked. Both upper- and lower-case forms match, but MY_TURNSTILE
// and an empty reason do not.
TEST(CaptchaRequired, RecognisesCaptchaReasons) {
  const std::pair<const char*, bool> cases[] = {
      {"TURNSTILE_VERIFICATION_FAILED", true}, {"turnstile_required", true}, {"CAPTCHA_INVALID", true},
      {"need_captcha", true}, {"INVALID_CREDENTIALS", false}, {"MY_TURNSTILE", false}, {"", false},
  };
  for (const auto& [reason, want] : cases) {
    platform::APIError e;
    e.Status = 400;
    e.Reason = reason;
    e.Message = "m";
    EXPECT_EQ(platform::CaptchaRequired(platform::MakeAPIError(e)), want) << reason;
  }
  // A plain error that is not an APIError never counts, even when its text is CAPTCHA.
  EXPECT_FALSE(platform::CaptchaRequired(base::Error::New("CAPTCHA")));
}

}  // namespace
