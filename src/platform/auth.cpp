// Account entry: public settings, verification and promotion codes, sign-in,
// registration, password recovery and sign-out.
#include <mutex>

#include "base/text.h"
#include "platform/wire.h"

namespace platform {

namespace json = base::json;

namespace {

// The answer of sign-in and registration.
struct SignIn {
  std::string access, refresh;
  std::int64_t expiresIn = 0;
  bool requires2fa = false;
  User user;
};
// Each field is read by its JSON name; when requires_2fa is true, Login returns an error before
// begin runs, so no session is stored from that answer.
base::Error fromJson(json::Reader& r, SignIn& s) {
  return r.Field("access_token", s.access)
      .Field("refresh_token", s.refresh)
      .Field("expires_in", s.expiresIn)
      .Field("requires_2fa", s.requires2fa)
      .Field("user", s.user)
      .Finish();
}

// The countdown the site returns after sending a verification code; SendVerifyCode passes it to
// the caller.
struct Countdown {
  int countdown = 0;
};
base::Error fromJson(json::Reader& r, Countdown& c) { return r.Field("countdown", c.countdown).Finish(); }

// Builds a JSON object whose members all hold strings, for the small request bodies below.
json::Value TextObject(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v[k] = val;
  return v;
}

}  // namespace

// The answer is decoded into a local and moved into out only after raw succeeds, so a failed
// request leaves out as it was; the other calls here follow the same pattern. Public reads the
// same path but keeps the whole object.
base::Error Client::SignupSettings(const base::Context& ctx, platform::SignupSettings& out) const {
  platform::SignupSettings s;
  Decode dest = Into(s);
  if (auto err = raw(ctx, "GET", "/api/v1/settings/public", "", nullptr, nullptr, &dest)) return err;
  out = std::move(s);
  return {};
}

// The email is trimmed before sending; countdown is written only on success.
base::Error Client::SendVerifyCode(const base::Context& ctx, std::string_view email, int& countdown) const {
  json::Value body = TextObject({{"email", base::TrimSpace(email)}});
  Countdown c;
  Decode dest = Into(c);
  if (auto err = raw(ctx, "POST", "/api/v1/auth/send-verify-code", "", &body, nullptr, &dest)) return err;
  countdown = c.countdown;
  return {};
}

base::Error Client::CheckPromoCode(const base::Context& ctx, std::string_view code, CodeCheck& out) const {
  json::Value body = TextObject({{"code", base::TrimSpace(code)}});
  CodeCheck c;
  Decode dest = Into(c);
  if (auto err = raw(ctx, "POST", "/api/v1/auth/validate-promo-code", "", &body, nullptr, &dest)) return err;
  out = std::move(c);
  return {};
}

base::Error Client::CheckInvitationCode(const base::Context& ctx, std::string_view code, CodeCheck& out) const {
  json::Value body = TextObject({{"code", base::TrimSpace(code)}});
  CodeCheck c;
  Decode dest = Into(c);
  if (auto err = raw(ctx, "POST", "/api/v1/auth/validate-invitation-code", "", &body, nullptr, &dest)) return err;
  out = std::move(c);
  return {};
}

// mu_ is held across the request and begin, so begin runs with the lock taken. The email is
// trimmed but the password is sent exactly as given.
base::Error Client::Login(const base::Context& ctx, std::string_view email, const std::string& password,
                          bool remember, User& user) {
  std::lock_guard<std::mutex> lock(mu_);
  json::Value body = TextObject({{"email", base::TrimSpace(email)}, {"password", password}});
  SignIn answer;
  Decode dest = Into(answer);
  if (auto err = raw(ctx, "POST", "/api/v1/auth/login", "", &body, nullptr, &dest)) return err;
  if (answer.requires2fa) return base::Error::New("此账号需要二步验证，请先在网站登录；当前版本不支持二步验证");
  return begin(answer.access, answer.refresh, answer.expiresIn, answer.user, remember, user);
}

base::Error Client::Register(const base::Context& ctx, const platform::Signup& signup, bool remember, User& user) {
  std::lock_guard<std::mutex> lock(mu_);
  // Each optional code is trimmed first; a code of only spaces counts as blank and is left out.
  json::Value body = TextObject({{"email", base::TrimSpace(signup.Email)}, {"password", signup.Password}});
  // Blank optional codes are left out entirely, not sent empty.
  for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"verify_code", &signup.VerifyCode},
                                   {"promo_code", &signup.PromoCode},
                                   {"invitation_code", &signup.InvitationCode}}) {
    std::string trimmed = base::TrimSpace(*value);
    if (!trimmed.empty()) body[key] = trimmed;
  }
  SignIn answer;
  Decode dest = Into(answer);
  if (auto err = raw(ctx, "POST", "/api/v1/auth/register", "", &body, nullptr, &dest)) return err;
  // An answer with no access token or no positive user ID means the account exists but no session
  // came with it, so Registered{false} is returned rather than a plain error.
  if (answer.access.empty() || answer.user.ID <= 0)
    return MakeRegistered(false, base::Error::New("站点注册好了账号，但没有直接登录"));
  // With remember true, a failed begin is retried once with remember false. If the retry succeeds,
  // the result is Registered{true, first}: signed in for this run, with the remembering failure
  // kept. In every other failure case the result is Registered{false, first}.
  base::Error first = begin(answer.access, answer.refresh, answer.expiresIn, answer.user, remember, user);
  if (!first) return {};
  // The account exists either way; keep it signed in for this run when only remembering failed.
  if (remember && !begin(answer.access, answer.refresh, answer.expiresIn, answer.user, false, user))
    return MakeRegistered(true, first);
  return MakeRegistered(false, first);
}

// Nothing is decoded; success is only the absence of an error from raw.
base::Error Client::ForgotPassword(const base::Context& ctx, std::string_view email) const {
  json::Value body = TextObject({{"email", base::TrimSpace(email)}});
  return raw(ctx, "POST", "/api/v1/auth/forgot-password", "", &body, nullptr, nullptr);
}

// The token and new password are sent untrimmed; only the email is trimmed.
base::Error Client::ResetPassword(const base::Context& ctx, std::string_view email, const std::string& token,
                                  const std::string& newPassword) const {
  json::Value body =
      TextObject({{"email", base::TrimSpace(email)}, {"token", token}, {"new_password", newPassword}});
  return raw(ctx, "POST", "/api/v1/auth/reset-password", "", &body, nullptr, nullptr);
}

// Revocation is tried only when a refresh token is held. Local state is dropped under mu_ whatever
// the site answered. A failure to delete from the store is reported ahead of any site failure.
base::Error Client::Logout(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  base::Error siteErr;
  if (!tokens_.RefreshToken.empty()) {
    json::Value body = TextObject({{"refresh_token", tokens_.RefreshToken}});
    siteErr = raw(ctx, "POST", "/api/v1/auth/logout", "", &body, nullptr, nullptr);
  }
  dropLocked();
  // With no store_, nothing was persisted, so there is nothing to delete.
  if (store_) {
    if (auto err = store_->Delete()) return base::Error::Wrap("本地会话已退出，但钥匙串清除失败", err);
  }
  // The site's own failure does not travel along: the user is signed out
  // here whatever it was (a 401 from the site must not read as "sign in again").
  if (siteErr) return base::Error::New("本地会话已退出；网络异常，未确认服务端登录凭证撤销。已接入 Magpie 的 Key 不受影响");
  return {};
}

}  // namespace platform
