// Sign-in, sign-up and password recovery. Each of these can change who is
// signed in, so they hold the request gate and the account lock for writing
// for their whole run; reading the entry options takes only the gate.
#include "app/auth.h"

#include <charconv>

#include "app/fault.h"
#include "app/service.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/api_error.h"
#include "platform/client.h"
#include "platform/wire.h"

namespace app {

namespace json = base::json;

// ---- records ------------------------------------------------------------------

nlohmann::ordered_json toJson(const SessionView& v) {
  return json::Object().Put("signed_in", v.SignedIn).Put("user", platform::toJson(v.User));
}

nlohmann::ordered_json toJson(const SignupView& v) {
  json::Value o = toJson(v.Session);
  if (v.Countdown != 0) o["countdown"] = v.Countdown;
  if (v.Valid) o["valid"] = true;
  if (!v.Message.empty()) o["message"] = v.Message;
  return o;
}

nlohmann::ordered_json toJson(const RecoverView& v) {
  json::Value o = toJson(v.Session);
  if (v.Sent) o["sent"] = true;
  if (!v.Email.empty()) o["email"] = v.Email;
  return o;
}

nlohmann::ordered_json toJson(const AuthOptions& o) {
  return json::Object()
      .Put("register", o.Register)
      .Put("reset", o.Reset)
      .PutOmitEmpty("website", o.Website)
      .Put("email_verify", o.EmailVerify)
      .Put("promo_code", o.PromoCode)
      .Put("invitation_code", o.InvitationCode)
      .Put("suffixes", o.Suffixes)
      .PutOmitEmpty("contact", o.Contact);
}

// Each of Register and Reset comes out as "closed", "website" or "open", with "closed" checked
// first. Website is shared by both paths, so a captcha found while deciding Reset overwrites an
// "agreement" left by Register. With captcha and agreement both on and nothing closed, Register is
// "website" and Website is "captcha". With registration closed but a captcha set, Website still
// ends up "captcha" through the Reset branch.
AuthOptions authOptions(const platform::SignupSettings& s) {
  AuthOptions o;
  // A site that does not say whether it verifies e-mail is treated as verifying it.
  o.EmailVerify = s.EmailVerifyEnabled.value_or(true);
  o.PromoCode = s.PromoCodeEnabled;
  o.InvitationCode = s.InvitationCodeEnabled;
  o.Contact = base::TrimSpace(s.ContactInfo);
  // A captcha can only be solved on the site's own pages, so it sends both
  // paths there; agreements are accepted only when registering.
  bool captcha = s.Captcha();
  // Only an explicit false closes registration here, and backend mode closes it regardless of the
  // other settings.
  if (s.BackendModeEnabled || s.RegistrationEnabled == false) {
    o.Register = "closed";
  } else if (captcha) {
    o.Register = "website";
    o.Website = "captcha";
  } else if (s.Agreement()) {
    o.Register = "website";
    o.Website = "agreement";
  } else {
    o.Register = "open";
  }
  if (s.BackendModeEnabled || s.PasswordResetEnabled == false) {
    o.Reset = "closed";
  } else if (captcha) {
    o.Reset = "website";
    o.Website = "captcha";
  } else {
    o.Reset = "open";
  }
  // With a per-domain quota the site decides domain by domain; the list
  // would only mislead.
  if (!s.RegistrationEmailDomainQuotaEnabled) {
    // Entries are trimmed and lowercased, and blank ones are dropped; duplicates are kept as
    // given.
    for (const auto& raw : s.RegistrationEmailSuffixWhitelist) {
      std::string suffix = base::AsciiLower(base::TrimSpace(raw));
      if (!suffix.empty()) o.Suffixes.push_back(std::move(suffix));
    }
  }
  return o;
}

// ---- input rules --------------------------------------------------------------

namespace {

// White space as the e-mail pattern's \s knows it.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

base::Error accountEmail(std::string_view typed, std::string& email) {
  std::string e = base::TrimSpace(typed);
  auto bad = [] { return MakeFault(code::InvalidRequest, "输入格式正确的邮箱"); };
  auto at = e.find('@');
  if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return bad();
  for (char c : e)
    if (blank(c)) return bad();
  // A dot in the domain with something on both sides.
  std::string_view domain = std::string_view(e).substr(at + 1);
  // Besides the rule itself, this keeps domain.size() - 2 below from wrapping around for a
  // one-character domain.
  if (domain.size() < 3) return bad();
  auto dot = domain.substr(1, domain.size() - 2).find('.');
  if (dot == std::string_view::npos) return bad();
  email = std::move(e);
  return {};
}

// The minimum of six is counted by base::Utf8Length rather than in bytes; no maximum or character
// classes are checked here.
base::Error newPassword(const std::string& password) {
  if (base::Utf8Length(password) < 6) return MakeFault(code::InvalidRequest, "密码至少 6 位");
  return {};
}

// ---- operations -----------------------------------------------------------------

namespace {

// False for any error that is not a platform::APIError, and for an empty one.
bool uncertain(const base::Error& err) {
  const platform::APIError* api = platform::AsAPIError(err);
  return api && api->Uncertain;
}

// What a code check tells the user.
std::string codeWords(const std::string& kind, const platform::CodeCheck& c) {
  // An invitation check only ever yields one of two fixed texts. A promo check reports its bonus
  // with two decimals, so 5 is shown as "$5.00". If formatting fails, it falls back to the plain
  // "valid" text. An invalid code takes the reason known for its error code, or a generic text
  // when none is known.
  if (kind == "invitation") return c.Valid ? "邀请码有效。" : "邀请码无效或已被使用。";
  if (c.Valid) {
    if (c.BonusAmount > 0) {
      // Room for any finite double written in full; not the C library's
      // printf, whose decimal point follows the user's locale.
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, c.BonusAmount, std::chars_format::fixed, 2);
      if (ec == std::errc()) return "优惠码有效，注册后送 $" + std::string(buf, end) + " 余额。";
    }
    return "优惠码有效。";
  }
  std::string known = reasonMessage(c.ErrorCode);
  return known.empty() ? "优惠码无效。" : known;
}

}  // namespace

// Built fresh from the platform after each operation, so callers see the state as it stands,
// including after a failed or partial switch.
SessionView Service::session() const {
  SessionView v;
  v.SignedIn = opts_.platform->SignedIn();
  v.User = opts_.platform->CurrentUser();
  return v;
}

// The gate is held only around the site call; turning the settings into options happens after
// release. An uncertain network error becomes Unavailable, and anything else passes through
// siteFault.
base::Error Service::AuthOptions(const base::Context& ctx, app::AuthOptions& out) {
  platform::SignupSettings settings;
  base::Error err;
  {
    Gated lock(*this, ctx);
    if (auto e = lock.Err()) return e;
    err = platform().SignupSettings(ctx, settings);
  }
  if (err) {
    if (uncertain(err)) return MakeFault(code::Unavailable, "读不到网站的注册设置，请检查网络后重试。");
    return siteFault(err);
  }
  out = authOptions(settings);
  return {};
}

// The email is trimmed but the password is taken as typed. The out view is filled even when the
// hold, the action or the site fails.
base::Error Service::Session(const base::Context& ctx, const std::string& action, const std::string& email,
                             const std::string& password, bool remember, SessionView& out) {
  Switching hold(*this, ctx);
  base::Error err = hold.Err();
  if (!err) {
    if (action == "login") {
      std::string address = base::TrimSpace(email);
      if (address.empty() || password.empty()) {
        err = MakeFault(code::InvalidRequest, "请输入邮箱和密码");
      } else {
        platform::User user;
        err = siteFault(platform().Login(ctx, address, password, remember, user));
      }
    } else if (action == "logout") {
      // Signed out locally whatever the site says; its trouble is reported as is.
      err = platform().Logout(ctx);
    } else {
      err = MakeFault(code::InvalidRequest, "不支持的会话操作");
    }
  }
  out = session();
  return err;
}

// Every path, including a failed hold or an unknown action, still hands back a view with the
// current session.
base::Error Service::Signup(const base::Context& ctx, const SignupRequest& req, SignupView& out) {
  Switching hold(*this, ctx);
  base::Error err = hold.Err();
  SignupView view;
  if (!err) {
    if (req.Action == "code") {
      std::string email;
      int countdown = 0;
      err = accountEmail(req.Email, email);
      if (!err) err = siteFault(platform().SendVerifyCode(ctx, email, countdown));
      // A site countdown of 0 or less becomes 60 seconds.
      if (!err) view.Countdown = countdown < 1 ? 60 : countdown;
    } else if (req.Action == "check") {
      std::string codeText = base::TrimSpace(req.Code);
      platform::CodeCheck check;
      if (codeText.empty()) {
        err = MakeFault(code::InvalidRequest, "没有要核对的码");
      } else if (req.Kind == "promo") {
        err = siteFault(platform().CheckPromoCode(ctx, codeText, check));
      } else if (req.Kind == "invitation") {
        err = siteFault(platform().CheckInvitationCode(ctx, codeText, check));
      } else {
        err = MakeFault(code::InvalidRequest, "不支持核对这种码");
      }
      // Valid and Message are set only when the check itself got an answer; a failed check leaves
      // both unset.
      if (!err) {
        view.Valid = check.Valid;
        view.Message = codeWords(req.Kind, check);
      }
    } else if (req.Action == "register") {
      platform::Signup signup;
      err = accountEmail(req.Email, signup.Email);
      if (!err) err = newPassword(req.Password);
      if (!err) {
        signup.Password = req.Password;
        signup.VerifyCode = req.VerifyCode;
        signup.PromoCode = req.PromoCode;
        signup.InvitationCode = req.InvitationCode;
        platform::User user;
        base::Error reg = platform().Register(ctx, signup, req.Remember, user);
        // A Registered error means the account exists. If the session was also started, err stays
        // empty and only the message warns that sign-in will not persist. Otherwise the outcome is
        // RegisteredSignedOut, so callers can tell it apart from a failed registration.
        if (const platform::Registered* made = platform::AsRegistered(reg)) {
          if (made->SignedIn) {
            view.Message = "账号注册好了，也已登录，但没能保存登录状态（" + inSentence(made->Err) +
                           "），下次打开 App 要重新登录。";
          } else {
            err = MakeFault(code::RegisteredSignedOut,
                            "账号注册好了，但没能直接登录（" + inSentence(made->Err) + "），请用新账号登录。");
          }
        } else if (uncertain(reg)) {
          // Asking again could create a second account or fail confusingly.
          err = MakeFault(code::RegisterUncertain,
                          "没收到站点的确切回答，不知道注册成功没有；可以先用这个邮箱和密码登录试试。");
        } else {
          err = siteFault(reg);
        }
      }
    } else {
      err = MakeFault(code::InvalidRequest, "不支持的注册操作");
    }
  }
  view.Session = session();
  out = std::move(view);
  return err;
}

base::Error Service::Recover(const base::Context& ctx, const std::string& action, const std::string& email,
                             const std::string& link, const std::string& password, bool remember, RecoverView& out) {
  Switching hold(*this, ctx);
  base::Error err = hold.Err();
  RecoverView view;
  if (!err) {
    if (action == "send") {
      std::string address;
      err = accountEmail(email, address);
      if (!err) err = siteFault(platform().ForgotPassword(ctx, address));
      if (!err) {
        view.Sent = true;
        view.Email = address;
      }
    } else if (action == "reset") {
      // The link names the account; the typed address plays no part.
      std::string linkEmail, token;
      // The account and token both come from the pasted link; a link that cannot be parsed stops
      // here before any site call.
      if (!resetLink(link, linkEmail, token)) {
        err = MakeFault(code::InvalidLink, "这不是完整的重设链接；从邮件里复制整个链接，再粘贴进来。");
      } else if (!(err = newPassword(password))) {
        view.Email = linkEmail;
        base::Error reset = platform().ResetPassword(ctx, linkEmail, token, password);
        // An uncertain reply gets its own code, because the password may or may not have changed.
        if (reset) {
          if (uncertain(reset))
            err = MakeFault(code::ResetUncertain,
                            "没收到站点的确切回答，不知道新密码设好没有；可以先用新密码登录试试，不行再用旧密码。");
          else
            err = siteFault(reset);
        } else {
          platform::User user;
          // The reset already succeeded, so a failed sign-in with the new password is reported as
          // ResetSignedOut while view.Email still names the account.
          if (base::Error login = platform().Login(ctx, linkEmail, password, remember, user))
            err = MakeFault(code::ResetSignedOut,
                            "新密码设好了，但没能自动登录（" + inSentence(siteFault(login)) + "），请用新密码登录。");
        }
      }
    } else {
      err = MakeFault(code::InvalidRequest, "不支持的找回密码操作");
    }
  }
  view.Session = session();
  out = std::move(view);
  return err;
}

}  // namespace app
