// JSON forms of the user, the session record and the sign-up records; the
// error payloads; the base-URL rule.
#include <algorithm>

#include "base/rfc3339.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/wire.h"

namespace platform {

namespace json = base::json;

base::Error fromJson(json::Reader& r, User& u) {
  return r.Field("id", u.ID).Field("email", u.Email).Field("username", u.Username).Field("balance", u.Balance).Finish();
}

json::Value toJson(const User& u) {
  return json::Object().Put("id", u.ID).Put("email", u.Email).Put("username", u.Username).Put("balance", u.Balance);
}

std::string EncodeUser(const User& u) { return json::Encode(toJson(u)); }

std::string EncodeTokens(const Tokens& t) {
  json::Value v = json::Object()
                      .Put("access_token", t.AccessToken)
                      .Put("refresh_token", t.RefreshToken)
                      .Put("expires_at", base::FormatRFC3339(t.ExpiresAt))
                      .Put("user", toJson(t.User));
  return json::Encode(v);
}

namespace {
struct TokensWire {
  std::string access, refresh, expires;
  User user;
};
base::Error fromJson(json::Reader& r, TokensWire& t) {
  return r.Field("access_token", t.access)
      .Field("refresh_token", t.refresh)
      .Field("expires_at", t.expires)
      .Field("user", t.user)
      .Finish();
}
}  // namespace

// Decodes leniently into the wire form and builds a fresh Tokens, so out is assigned only when
// every step succeeds. A failed decode or a bad expiry leaves the caller's record untouched.
base::Error DecodeTokens(std::string_view text, Tokens& out) {
  TokensWire w;
  if (auto err = json::DecodeText(text, w, json::Mode::Lenient)) return err;
  Tokens t;
  t.AccessToken = std::move(w.access);
  t.RefreshToken = std::move(w.refresh);
  t.User = std::move(w.user);
  // An empty or absent "expires_at" is not an error: ExpiresAt keeps the zero time_point it was
  // built with.
  if (!w.expires.empty()) {
    if (auto err = base::ParseRFC3339(w.expires, t.ExpiresAt)) return err;
  }
  out = std::move(t);
  return {};
}

base::Error fromJson(json::Reader& r, AgreementDocument& d) { return r.Field("title", d.Title).Finish(); }

base::Error fromJson(json::Reader& r, SignupSettings& s) {
  return r.Field("registration_enabled", s.RegistrationEnabled)
      .Field("email_verify_enabled", s.EmailVerifyEnabled)
      .Field("password_reset_enabled", s.PasswordResetEnabled)
      .Field("promo_code_enabled", s.PromoCodeEnabled)
      .Field("invitation_code_enabled", s.InvitationCodeEnabled)
      .Field("registration_email_suffix_whitelist", s.RegistrationEmailSuffixWhitelist)
      .Field("registration_email_domain_quota_enabled", s.RegistrationEmailDomainQuotaEnabled)
      .Field("backend_mode_enabled", s.BackendModeEnabled)
      .Field("turnstile_enabled", s.TurnstileEnabled)
      .Field("turnstile_site_key", s.TurnstileSiteKey)
      .Field("tencent_captcha_enabled", s.TencentCaptchaEnabled)
      .Field("tencent_captcha_app_id", s.TencentCaptchaAppID)
      .Field("aliyun_captcha_enabled", s.AliyunCaptchaEnabled)
      .Field("aliyun_captcha_scene_id", s.AliyunCaptchaSceneID)
      .Field("aliyun_captcha_prefix", s.AliyunCaptchaPrefix)
      .Field("login_agreement_enabled", s.LoginAgreementEnabled)
      .Field("login_agreement_documents", s.LoginAgreementDocuments)
      .Field("contact_info", s.ContactInfo)
      .Finish();
}

base::Error fromJson(json::Reader& r, CodeCheck& c) {
  return r.Field("valid", c.Valid).Field("bonus_amount", c.BonusAmount).Field("error_code", c.ErrorCode).Finish();
}

// A provider counts only when it is enabled and has the values it needs. Aliyun needs both the
// scene id and the prefix, so an enabled Aliyun with an empty prefix, and no other provider, gives
// false.
bool SignupSettings::Captcha() const {
  return (TurnstileEnabled && !TurnstileSiteKey.empty()) || (TencentCaptchaEnabled && !TencentCaptchaAppID.empty()) ||
         (AliyunCaptchaEnabled && !AliyunCaptchaSceneID.empty() && !AliyunCaptchaPrefix.empty());
}

// An empty document list, or one whose titles are all blank after trimming, gives false even when
// the agreement is enabled.
bool SignupSettings::Agreement() const {
  if (!LoginAgreementEnabled) return false;
  return std::any_of(LoginAgreementDocuments.begin(), LoginAgreementDocuments.end(),
                     [](const AgreementDocument& d) { return !base::TrimSpace(d.Title).empty(); });
}

base::Error MakeAPIError(APIError e, base::Error cause) {
  // The message is copied out before e is moved into the payload, since e.Message would not be
  // readable after the move.
  std::string text = e.Message;
  return base::Error::WithPayload(std::move(text), std::move(e), std::move(cause));
}

// An empty error yields nullptr without consulting the payload; otherwise the answer is whatever
// As yields for APIError.
const APIError* AsAPIError(const base::Error& err) { return err ? err.As<APIError>() : nullptr; }

// Keeps the original error's message and also nests it, both in the payload and as the cause,
// alongside whether the account ended up signed in.
base::Error MakeRegistered(bool signedIn, const base::Error& err) {
  return base::Error::WithPayload(err.Message(), Registered{signedIn, err}, err);
}

const Registered* AsRegistered(const base::Error& err) { return err ? err.As<Registered>() : nullptr; }

bool CaptchaRequired(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  if (!api) return false;
  // The reason is uppercased first, so "turnstile_failed" matches the prefix test and
  // "invalid_captcha" matches the substring test.
  std::string reason = base::AsciiUpper(api->Reason);
  return reason.rfind("TURNSTILE_", 0) == 0 || reason.find("CAPTCHA") != std::string::npos;
}

std::string Redact(std::string message, const std::vector<std::string>& secrets) {
  // Longest first, so a secret that contains another is hidden whole.
  std::vector<std::string> sorted;
  // Empty secrets are dropped, because an empty pattern is found at every position.
  for (const auto& s : secrets)
    if (!s.empty()) sorted.push_back(s);
  // Example: with secrets "abc" and "abcdef", the message "xabcdefy" becomes "x[redacted]y", not
  // "x[redacted]defy".
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  static const std::string kMark = "[redacted]";
  for (const auto& s : sorted) {
    std::size_t pos = 0;
    while ((pos = message.find(s, pos)) != std::string::npos) {
      message.replace(pos, s.size(), kMark);
      // The search resumes after the inserted mark, so the replacement text is never scanned again
      // for the same secret.
      pos += kMark.size();
    }
  }
  return message;
}

bool ValidBase(std::string_view url) {
  // Credentials go only to a site reached over TLS, or to a local test site.
  // The path is compared as written: "/./" or "/x/.." name the root only
  // after a clean-up that the site's own routes would not see.
  base::url::URL u;
  // A parse failure, any query or any fragment rejects the URL outright.
  if (base::url::Parse(url, u) || u.hasQuery || u.hasFragment) return false;
  if (!u.path.empty() && u.path != "/") return false;
  return base::url::SecureOrLoopback(u);
}

}  // namespace platform
