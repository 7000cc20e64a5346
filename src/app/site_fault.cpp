// The site's refusals of sign-in, sign-up and recovery, turned into the
// sentences and codes the pages show and translate.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "app/auth.h"
#include "app/fault.h"
#include "base/text.h"
#include "platform/api_error.h"

namespace app {

namespace {

// Reasons the site gives, with what the user is told. The code sent to the
// page is the reason in lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kReasons{{
    {"INVALID_CREDENTIALS", "邮箱或密码不对。"},
    {"USER_NOT_ACTIVE", "这个账号已被停用，请联系客服。"},
    {"EMAIL_EXISTS", "这个邮箱已经注册过了，直接登录就行。"},
    {"EMAIL_RESERVED", "这个邮箱不能用来注册，请换一个。"},
    {"EMAIL_SUFFIX_NOT_ALLOWED", "这个邮箱的域名不能注册，请换一个邮箱。"},
    {"EMAIL_ALIAS_NOT_ALLOWED", "不能用邮箱别名注册：去掉 Gmail 用户名里的点、+ 和后面的标签，再试一次。"},
    {"EMAIL_DOMAIN_REGISTRATION_LIMIT", "这个邮箱域名的注册名额已经用完，请换一个常用邮箱。"},
    {"REGISTRATION_DISABLED", "本站暂时关闭了注册。"},
    {"EMAIL_VERIFY_REQUIRED", "需要先验证邮箱。"},
    {"VERIFY_CODE_REQUIRED", "输入邮箱里收到的验证码。"},
    {"INVALID_VERIFY_CODE", "验证码不对或已过期，请重新获取。"},
    {"VERIFY_CODE_TOO_FREQUENT", "发送太频繁了，请稍等一会儿再试。"},
    {"VERIFY_CODE_MAX_ATTEMPTS", "验证码输错太多次了，请重新获取。"},
    {"EMAIL_NOT_CONFIGURED", "本站暂时发不了邮件，请联系客服。"},
    {"INVALID_RESET_TOKEN", "重设链接无效或已过期，请重新找回密码。"},
    {"PASSWORD_REQUIRED", "输入密码。"},
    {"INVITATION_CODE_REQUIRED", "需要邀请码才能注册。"},
    {"INVITATION_CODE_INVALID", "邀请码无效或已被使用。"},
    {"PROMO_CODE_NOT_FOUND", "没有这个优惠码。"},
    {"PROMO_CODE_EXPIRED", "这个优惠码已过期。"},
    {"PROMO_CODE_DISABLED", "这个优惠码已停用。"},
    {"PROMO_CODE_MAX_USED", "这个优惠码已经被领完了。"},
    {"PROMO_CODE_ALREADY_USED", "你已经用过这个优惠码了。"},
    {"PROMO_CODE_INVALID", "优惠码无效。"},
    {"SERVICE_UNAVAILABLE", "服务暂时不可用，请稍后再试。"},
}};

}  // namespace

// Upper-cases the reason and scans the table, so "email_exists" finds "EMAIL_EXISTS". An unknown
// reason gives the empty string, which siteFault reads as "no sentence for this reason".
std::string reasonMessage(std::string_view reason) {
  std::string key = base::AsciiUpper(reason);
  for (const auto& [r, message] : kReasons)
    if (r == key) return std::string(message);
  return "";
}

// Errors that are not site API errors come back unchanged. The captcha check runs before the
// reason lookup, so a captcha refusal always asks for the website, even when its reason is in the
// table. Status 429 is used only when the reason is unknown. Anything else passes through as it
// was.
base::Error siteFault(const base::Error& err) {
  const platform::APIError* api = platform::AsAPIError(err);
  if (!api) return err;
  if (platform::CaptchaRequired(err))
    return MakeFault(code::WebsiteRequired, "站点要求先完成人机验证，App 里做不了，请到网站上操作。");
  if (std::string message = reasonMessage(api->Reason); !message.empty())
    return MakeFault(base::AsciiLower(api->Reason), std::move(message));
  if (api->Status == 429) return MakeFault(code::TooFrequent, "操作太频繁了，请稍后再试。");
  return err;
}

// Drops one trailing full-width stop "。", compared byte by byte, so the message can sit inside a
// longer sentence. "邮箱或密码不对。" becomes "邮箱或密码不对". Text without the stop, including empty text, is
// returned as it is.
std::string inSentence(const base::Error& err) {
  static constexpr std::string_view kStop = "。";
  std::string text = err.Message();
  if (text.size() >= kStop.size() && text.compare(text.size() - kStop.size(), kStop.size(), kStop) == 0)
    text.resize(text.size() - kStop.size());
  return text;
}

}  // namespace app
