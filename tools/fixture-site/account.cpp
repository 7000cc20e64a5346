// Account entry of the fixture site: public settings, sign-in with expiring
// and rotating tokens, refresh, sign-out, sign-up with e-mailed codes,
// promotion and invitation codes, password recovery, the profile, the
// captcha answer the entry endpoints want when the settings configure one,
// and the fixture's own controls for the outbox and the settings.
#include <algorithm>

#include "base/crypto.h"
#include "base/http.h"
#include "base/url.h"
#include "site_impl.h"

namespace fixturesite {

namespace {

// Returns the setting only when it is a JSON boolean; a missing key or any other type, such as the
// string "true", gives the fallback.
bool Flag(const State& s, const char* key, bool fallback) {
  auto it = s.settings.find(key);
  return (it != s.settings.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

// Accepts exactly one '@' that is neither first nor last, and no space, tab or line break: "a@b"
// passes, while "@b", "a@" and "a@@b" fail.
bool LooksLikeEmail(const std::string& e) {
  auto at = e.find('@');
  return at != std::string::npos && at > 0 && at + 1 < e.size() && e.find('@', at + 1) == std::string::npos &&
         e.find_first_of(" \t\r\n") == std::string::npos;
}

bool AllowedDomain(const State& s, const std::string& email) {
  auto it = s.settings.find("registration_email_suffix_whitelist");
  if (it == s.settings.end() || !it->is_array() || it->empty()) return true;
  for (const auto& suffix : *it) {
    if (!suffix.is_string()) continue;
    const std::string& sfx = suffix.get_ref<const std::string&>();
    if (email.size() >= sfx.size() && email.compare(email.size() - sfx.size(), sfx.size(), sfx) == 0) return true;
  }
  return false;
}

// Missing or non-string settings read as empty, which the captcha checks treat as not configured.
std::string SettingText(const State& s, const char* key) {
  auto it = s.settings.find(key);
  return (it != s.settings.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A captcha counts only when it is switched on together with what its widget
// needs; a half-configured one is ignored by the site's own pages as well.
bool CaptchaConfigured(const State& s) {
  // Each widget counts only with its own identifiers; the third needs both a scene id and a
  // prefix.
  return (Flag(s, "turnstile_enabled", false) && !SettingText(s, "turnstile_site_key").empty()) ||
         (Flag(s, "tencent_captcha_enabled", false) && !SettingText(s, "tencent_captcha_app_id").empty()) ||
         (Flag(s, "aliyun_captcha_enabled", false) && !SettingText(s, "aliyun_captcha_scene_id").empty() &&
          !SettingText(s, "aliyun_captcha_prefix").empty());
}

// With a captcha configured the site wants the widget's answer in the body;
// any non-empty answer passes here, since nothing can check it offline.
bool CaptchaPassed(const State& s, const Json& body, Reply& r) {
  // Either token field satisfies the check. With no captcha configured, a body without tokens
  // passes as well.
  if (!CaptchaConfigured(s) || !Text(body, "turnstile_token").empty() || !Text(body, "captcha_token").empty())
    return true;
  Fail(r, 400, "TURNSTILE_VERIFICATION_FAILED", "请先完成人机验证");
  return false;
}

// Null when the code is unknown; the refusal functions below turn that into their not-found or
// invalid reason.
const Promo* FindCode(const std::map<std::string, Promo>& codes, const std::string& code) {
  auto it = codes.find(code);
  return it == codes.end() ? nullptr : &it->second;
}

// Carries the error code and message a refused code is answered with.
struct Refusal {
  const char* reason = nullptr;  // null: the code can be used
  const char* message = nullptr;
};

// Checks run in this order, and the first match gives the reason. Only a count of exactly 0
// refuses, so a disabled code that is also used up reports disabled.
Refusal PromoRefusal(const Promo* p) {
  if (!p) return {"PROMO_CODE_NOT_FOUND", "优惠码不存在"};
  if (p->disabled) return {"PROMO_CODE_DISABLED", "优惠码已停用"};
  if (p->expired) return {"PROMO_CODE_EXPIRED", "优惠码已过期"};
  if (p->usesLeft == 0) return {"PROMO_CODE_MAX_USED", "优惠码已达使用上限"};
  return {};
}

// The site tells apart only an unknown invitation code, and only when asked
// to check one; anything else that keeps it from use is "invalid".
Refusal InvitationRefusal(const Promo* p, bool checking) {
  // Register passes checking=false, so there an unknown code is reported as invalid rather than
  // not found.
  if (!p && checking) return {"INVITATION_CODE_NOT_FOUND", "邀请码不存在"};
  if (!p || p->disabled || p->expired || p->usesLeft == 0) return {"INVITATION_CODE_INVALID", "邀请码无效"};
  return {};
}

// p is dereferenced only when there is no refusal, and both refusal functions refuse a null p.
// Refused codes answer valid=false with a bonus of 0.
void AnswerCheck(const Promo* p, Refusal refusal, Reply& r) {
  Json d = Json::object();
  d["valid"] = refusal.reason == nullptr;
  if (refusal.reason) {
    d["bonus_amount"] = 0;
    d["error_code"] = refusal.reason;
  } else {
    d["bonus_amount"] = p->bonus;
  }
  Ok(r, d);
}

// An unknown e-mail and a wrong password give the same 401. An account needing a second factor
// gets a temporary token and no session.
void Login(State& s, const Call& c, Reply& r) {
  Json body;
  if (!BodyObject(c, r, body) || !CaptchaPassed(s, body, r)) return;
  Account* a = s.FindEmail(Text(body, "email"));
  if (!a || a->password != Text(body, "password")) return Fail(r, 401, "INVALID_CREDENTIALS", "邮箱或密码错误");
  if (a->requires2fa) {
    Json d = Json::object();
    d["requires_2fa"] = true;
    d["temp_token"] = RandomToken("fx-2fa-");
    return Ok(r, d);
  }
  Ok(r, IssueSession(s, *a));
}

// The token is erased before the account is looked up, so even a token whose account has gone is
// used up. The answer is IssueSession's without its user and token_type members.
void Refresh(State& s, const Call& c, Reply& r) {
  Json body;
  if (!BodyObject(c, r, body)) return;
  auto it = s.refresh.find(Text(body, "refresh_token"));
  if (it == s.refresh.end()) return Fail(r, 401, "INVALID_REFRESH_TOKEN", "登录已过期，请重新登录");
  Account* a = s.FindUser(it->second);
  s.refresh.erase(it);  // rotation: a refresh token works once
  if (!a) return Fail(r, 401, "INVALID_REFRESH_TOKEN", "账号不存在");
  Json d = IssueSession(s, *a);
  d.erase("user");
  d.erase("token_type");
  Ok(r, d);
}

// Succeeds for any token, known or not. It also drops every access token that was issued with this
// refresh token.
void Logout(State& s, const Call& c, Reply& r) {
  Json body;
  if (!BodyObject(c, r, body)) return;
  const std::string refresh = Text(body, "refresh_token");
  s.refresh.erase(refresh);
  for (auto it = s.access.begin(); it != s.access.end();)
    it = it->second.refresh == refresh ? s.access.erase(it) : std::next(it);
  Json d = Json::object();
  d["message"] = "已退出登录";
  Ok(r, d);
}

// The checks run in this order, so a malformed address is reported before closed registration;
// Register checks in the other order.
void SendVerifyCode(State& s, const Call& c, Reply& r) {
  Json body;
  if (!BodyObject(c, r, body) || !CaptchaPassed(s, body, r)) return;
  const std::string email = Text(body, "email");
  if (!LooksLikeEmail(email)) return Fail(r, 400, "INVALID_EMAIL", "邮箱格式不正确");
  if (!Flag(s, "registration_enabled", true)) return Fail(r, 403, "REGISTRATION_DISABLED", "暂未开放注册");
  if (!AllowedDomain(s, email)) return Fail(r, 400, "EMAIL_SUFFIX_NOT_ALLOWED", "该邮箱域名不允许注册");
  if (s.FindEmail(email)) return Fail(r, 409, "EMAIL_EXISTS", "该邮箱已注册");
  // A non-empty s.verifyCode is sent on every request. Otherwise four random bytes make n, and n %
  // 900000 + 100000 is always six digits. For example, bytes 00 00 01 00 give n=256 and the code
  // "100256".
  std::string code = s.verifyCode;
  if (code.empty()) {
    std::string bytes;
    // A returned error from RandomBytes means no code could be made.
    if (base::RandomBytes(4, bytes)) return Fail(r, 500, "INTERNAL", "无法生成验证码");
    unsigned n = 0;
    for (unsigned char b : bytes) n = n * 256 + b;
    code = std::to_string(100000 + n % 900000);
  }
  // A later send for the same address replaces the earlier code.
  s.pendingCodes[email] = code;
  s.outbox.push_back(Mail{email, "verify_code", code, ""});
  Json d = Json::object();
  d["message"] = "验证码已发送";
  d["countdown"] = s.verifyCountdown;
  Ok(r, d);
}

void Register(State& s, const Call& c, Reply& r) {
  Json body;
  if (!BodyObject(c, r, body) || !CaptchaPassed(s, body, r)) return;
  const std::string email = Text(body, "email");
  const std::string password = Text(body, "password");
  if (!Flag(s, "registration_enabled", true)) return Fail(r, 403, "REGISTRATION_DISABLED", "暂未开放注册");
  if (!LooksLikeEmail(email)) return Fail(r, 400, "INVALID_EMAIL", "邮箱格式不正确");
  if (!AllowedDomain(s, email)) return Fail(r, 400, "EMAIL_SUFFIX_NOT_ALLOWED", "该邮箱域名不允许注册");
  if (password.size() < 6) return Fail(r, 400, "PASSWORD_TOO_SHORT", "密码至少 6 位");
  if (s.FindEmail(email)) return Fail(r, 409, "EMAIL_EXISTS", "该邮箱已注册");
  // The code is compared only when verification is switched on, and it stays pending until the
  // account is made.
  if (Flag(s, "email_verify_enabled", false)) {
    auto it = s.pendingCodes.find(email);
    if (it == s.pendingCodes.end() || it->second != Text(body, "verify_code"))
      return Fail(r, 400, "INVALID_VERIFY_CODE", "验证码错误或已过期");
  }
  // Codes are only checked here; they are used once the account is made.
  double bonus = 0;
  Promo* promo = nullptr;
  // A promo_code key that is present is looked up even when its value is empty.
  if (body.contains("promo_code")) {
    auto it = s.promoCodes.find(Text(body, "promo_code"));
    promo = it == s.promoCodes.end() ? nullptr : &it->second;
    if (Refusal no = PromoRefusal(promo); no.reason) return Fail(r, 400, no.reason, no.message);
    bonus += promo->bonus;
  }
  Promo* invitation = nullptr;
  // An invitation is required when the setting is on, and it is checked whenever one is sent, even
  // with the setting off.
  if (Flag(s, "invitation_code_enabled", false) || body.contains("invitation_code")) {
    if (!body.contains("invitation_code")) return Fail(r, 400, "INVITATION_CODE_REQUIRED", "需要邀请码");
    auto it = s.invitationCodes.find(Text(body, "invitation_code"));
    invitation = it == s.invitationCodes.end() ? nullptr : &it->second;
    if (Refusal no = InvitationRefusal(invitation, false); no.reason) return Fail(r, 400, no.reason, no.message);
    // Bonuses add up: a promo of 5 and an invitation of 10 start the account at 15.
    bonus += invitation->bonus;
  }
  // Counts drop only after both codes passed, so a refused invitation never uses up the promo. A
  // count that is not positive is left as it is.
  if (promo && promo->usesLeft > 0) --promo->usesLeft;
  if (invitation && invitation->usesLeft > 0) --invitation->usesLeft;
  s.pendingCodes.erase(email);

  Account a;
  // The new id is one above the largest existing id, so with no users the first id is 1.
  for (const auto& u : s.users) a.id = std::max(a.id, u.id);
  a.id += 1;
  a.email = email;
  a.password = password;
  a.username = email.substr(0, email.find('@'));
  a.balance = bonus;
  a.record = Json::object();
  s.users.push_back(a);
  // back() is the account just pushed, so the session is issued for the stored copy.
  Ok(r, IssueSession(s, s.users.back()));
}

void ForgotPassword(State& s, const Call& c, Reply& r) {
  Json body;
  if (!BodyObject(c, r, body) || !CaptchaPassed(s, body, r)) return;
  if (!Flag(s, "password_reset_enabled", true)) return Fail(r, 403, "PASSWORD_RESET_DISABLED", "暂未开放找回密码");
  const std::string email = Text(body, "email");
  if (!LooksLikeEmail(email)) return Fail(r, 400, "INVALID_EMAIL", "邮箱格式不正确");
  // The answer is the same whether or not the account exists.
  if (s.FindEmail(email)) {
    std::string token = RandomToken("fx-reset-");
    s.resetTokens[email] = token;
    std::string link = s.baseURL + "/reset-password?email=" + base::url::QueryEscape(email) +
                       "&token=" + base::url::QueryEscape(token);
    s.outbox.push_back(Mail{email, "password_reset", token, link});
  }
  Json d = Json::object();
  d["message"] = "如果该邮箱已注册，重置链接已发送";
  Ok(r, d);
}

void ResetPassword(State& s, const Call& c, Reply& r) {
  Json body;
  if (!BodyObject(c, r, body)) return;
  const std::string email = Text(body, "email");
  const std::string password = Text(body, "new_password");
  auto it = s.resetTokens.find(email);
  Account* a = s.FindEmail(email);
  // An unknown e-mail, a missing token and a wrong token all get the same answer.
  if (it == s.resetTokens.end() || !a || it->second != Text(body, "token"))
    return Fail(r, 400, "INVALID_RESET_TOKEN", "重置链接无效或已过期");
  // The length is checked after the token, and the token is erased only on success, so a password
  // that is too short can be retried with the same link.
  if (password.size() < 6) return Fail(r, 400, "PASSWORD_TOO_SHORT", "密码至少 6 位");
  a->password = password;
  s.resetTokens.erase(it);
  // A new password ends every session of the account.
  for (auto at = s.access.begin(); at != s.access.end();)
    at = at->second.user == a->id ? s.access.erase(at) : std::next(at);
  for (auto rt = s.refresh.begin(); rt != s.refresh.end();)
    rt = rt->second == a->id ? s.refresh.erase(rt) : std::next(rt);
  Json d = Json::object();
  d["message"] = "密码已重置";
  Ok(r, d);
}

const char kNotAnObject[] = "设置补丁应是 JSON 对象（成员值为 null 时删除该成员）";

}  // namespace

// Applies a JSON merge patch: null members delete keys, objects merge member by member, and other
// values replace. A patch that is not an object would replace the whole settings, so it is
// refused.
base::Error MergeSettings(State& s, const Json& patch) {
  if (!patch.is_object()) return base::Error::New(kNotAnObject);
  s.settings.merge_patch(patch);
  return {};
}

void RegisterAccountRoutes(Router& r) {
  // Returns the whole settings object, including anything merged through the fixture controls
  // below.
  r.Add("GET", "/api/v1/settings/public", [](State& s, const Call&, Reply& rep) { Ok(rep, s.settings); });
  r.Add("POST", "/api/v1/auth/login", Login);
  r.Add("POST", "/api/v1/auth/refresh", Refresh);
  r.Add("POST", "/api/v1/auth/logout", Logout);
  r.Add("POST", "/api/v1/auth/send-verify-code", SendVerifyCode);
  r.Add("POST", "/api/v1/auth/register", Register);
  r.Add("POST", "/api/v1/auth/validate-promo-code", [](State& s, const Call& c, Reply& rep) {
    Json body;
    if (!BodyObject(c, rep, body)) return;
    const Promo* p = FindCode(s.promoCodes, Text(body, "code"));
    AnswerCheck(p, PromoRefusal(p), rep);
  });
  r.Add("POST", "/api/v1/auth/validate-invitation-code", [](State& s, const Call& c, Reply& rep) {
    Json body;
    if (!BodyObject(c, rep, body)) return;
    const Promo* p = FindCode(s.invitationCodes, Text(body, "code"));
    AnswerCheck(p, InvitationRefusal(p, true), rep);
  });
  r.Add("POST", "/api/v1/auth/forgot-password", ForgotPassword);
  r.Add("POST", "/api/v1/auth/reset-password", ResetPassword);
  r.Add("GET", "/api/v1/user/profile", [](State& s, const Call& c, Reply& rep) {
    // Answers only when Authenticate yields an account; otherwise the reply is left as
    // Authenticate set it.
    if (Account* a = Authenticate(s, c, rep)) Ok(rep, UserJson(*a));
  });
  // Fixture only: what the site "e-mailed", for demos and page tests.
  r.Add("GET", "/__fixture/outbox", [](State& s, const Call&, Reply& rep) {
    Json list = Json::array();
    for (const auto& m : s.outbox) {
      Json item = Json::object();
      item["to"] = m.to;
      item["kind"] = m.kind;
      item["code"] = m.code;
      // Verification mails carry only a code; the link appears for password resets.
      if (!m.link.empty()) item["link"] = m.link;
      list.push_back(item);
    }
    Ok(rep, list);
  });
  // Fixture only: read and switch the public settings while the site runs, so
  // a demo or a test can close registration, ask for agreements and so on.
  r.Add("GET", "/__fixture/settings", [](State& s, const Call&, Reply& rep) { Ok(rep, s.settings); });
  r.Add("POST", "/__fixture/settings", [](State& s, const Call& c, Reply& rep) {
    Json patch;
    // Invalid JSON and a valid non-object patch both give 400 with the same error code. A
    // successful patch echoes the merged settings.
    if (base::json::Parse(c.body, patch)) return Fail(rep, 400, "INVALID_SETTINGS_PATCH", "设置补丁不是有效的 JSON");
    if (auto err = MergeSettings(s, patch)) return Fail(rep, 400, "INVALID_SETTINGS_PATCH", err.Message());
    Ok(rep, s.settings);
  });
}

}  // namespace fixturesite
