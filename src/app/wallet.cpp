// The wallet read, redeeming a code and the USDT deposit reads. The wallet
// page stays usable when one of its pieces cannot be read: only an ended call
// or a refused session aborts the whole read.
#include "app/wallet.h"

#include <array>
#include <utility>

#include "app/auth.h"
#include "app/fault.h"
#include "app/service.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/api_error.h"
#include "platform/client.h"
#include "platform/json_forms.h"

namespace app {

namespace {

// Both messages are returned as invalid_request Faults by Redeem, before the site is ever called.
constexpr const char* kEmptyCode = "请粘贴卡密或兑换码";
constexpr const char* kLongCode = "兑换码过长，请检查是否粘贴了其他内容";
// Checked against the trimmed code's size in bytes, not characters, so a code of multi-byte
// characters reaches the limit sooner.
constexpr std::size_t kMaxCode = 128;

// Pairs a Fault code with the sentence shown to the user; make() turns one into an Error.
struct CodeFault {
  const char* code;
  const char* message;
};

// kUsed and kConflict share one code and differ only in their sentence.
constexpr CodeFault kUsed{code::RedeemCodeUsed, "兑换码已被使用，请先查看兑换记录"};
constexpr CodeFault kConflict{code::RedeemCodeUsed, "兑换码已被其他账号使用，请核对购码订单"};
constexpr CodeFault kNotFound{code::RedeemCodeNotFound, "兑换码不存在，请检查是否完整粘贴"};
constexpr CodeFault kLocked{code::RedeemCodeLocked, "兑换码正在处理，请稍后刷新余额和兑换记录核对"};
constexpr CodeFault kInvalid{code::RedeemCodeInvalid, "兑换码无效或已失效，请检查卡密或联系商家"};
constexpr CodeFault kUnsupported{code::RedeemCodeUnsupportedType, "这是注册用的邀请码，不能在这里兑换"};
constexpr CodeFault kRateLimited{code::TooFrequent, "输错太多次了，请稍后再试"};

// The site's reasons for refusing a code (compared in upper case).
constexpr std::array<std::pair<std::string_view, CodeFault>, 13> kRedeemReasons{{
    {"REDEEM_CODE_USED", kUsed},
    {"REDEEM_ALREADY_USED", kUsed},
    {"REDEEM_CODE_ALREADY_USED", kUsed},
    {"REDEEM_CODE_CONFLICT", kConflict},
    {"REDEEM_NOT_FOUND", kNotFound},
    {"REDEEM_CODE_NOT_FOUND", kNotFound},
    {"REDEEM_CODE_LOCKED", kLocked},
    {"REDEEM_CODE_EXPIRED", kInvalid},
    {"REDEEM_CODE_INVALID", kInvalid},
    {"INVALID_REDEEM_CODE", kInvalid},
    {"REDEEM_CODE_DISABLED", kInvalid},
    {"REDEEM_RATE_LIMITED", kRateLimited},
    {"REDEEM_CODE_UNSUPPORTED_TYPE", kUnsupported},
}};

// Plain substring test; redeemFault lower-cases the message first, so the English patterns match
// any case.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

base::Error make(const CodeFault& f) { return MakeFault(f.code, f.message); }

}  // namespace

// orders and redemptions are always written as arrays, empty when nothing was read; usdt_config
// appears only when set, and the three error strings only when non-empty.
nlohmann::ordered_json toJson(const Wallet& w) {
  base::json::Object o;
  o.Put("user", platform::toJson(w.User)).Put("checkout", platform::toJson(w.Checkout));
  if (w.USDTConfig) o.Put("usdt_config", platform::toJson(*w.USDTConfig));
  base::json::Value orders = base::json::Value::array();
  for (const auto& order : w.Orders) orders.push_back(platform::toJson(order));
  base::json::Value redemptions = base::json::Value::array();
  for (const auto& r : w.Redemptions) redemptions.push_back(platform::toJson(r));
  o.Put("orders", orders)
      .Put("redemptions", redemptions)
      .PutOmitEmpty("checkout_error", w.CheckoutError)
      .PutOmitEmpty("order_error", w.OrderError)
      .PutOmitEmpty("redemption_error", w.RedemptionError);
  return o.Build();
}

// The finished context is checked first, so any error that arrives after the call's context ended
// aborts the read, whatever its kind.
bool walletFatal(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done() || base::IsContextError(err)) return true;
  const platform::APIError* api = platform::AsAPIError(err);
  return api && (api->Status == 401 || api->Status == 403);
}

// Steps in order: a non-API error, or a refused session, passes through unchanged; an uncertain
// outcome becomes RedeemUncertain; then the upper-cased reason is looked up in the table; then the
// lower-cased message is searched. For example, reason "redeem_code_expired" becomes kInvalid, and
// a message "Code Already Used" becomes kUsed.
base::Error redeemFault(const base::Error& err) {
  const platform::APIError* api = platform::AsAPIError(err);
  if (!api) return err;
  if (api->Status == 401 || api->Status == 403) return err;
  if (api->Uncertain)
    return MakeFault(code::RedeemUncertain, "兑换结果未确认，未自动重试；请先刷新余额和兑换记录核对，不要重复提交");
  const std::string reason = base::AsciiUpper(api->Reason);
  for (const auto& [known, f] : kRedeemReasons)
    if (known == reason) return make(f);
  const std::string message = base::AsciiLower(api->Message);
  if (contains(message, "already used") || contains(message, "已被使用") || contains(message, "已使用")) return make(kUsed);
  if (contains(message, "not found") || contains(message, "不存在")) return make(kNotFound);
  if (contains(message, "invalid redeem") || contains(message, "invalid code") || contains(message, "兑换码无效"))
    return make(kInvalid);
  // No rule matched, so the site's own error reaches the caller.
  return err;
}

// Reads the pieces in a fixed order: user, redemptions, checkout, USDT config, orders. A fatal
// error returns at once and leaves the pieces read so far in out.
base::Error Service::Wallet(const base::Context& ctx, app::Wallet& out) {
  out = app::Wallet{};
  Reading lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  platform::Client& site = platform();

  // The user, with its balance, has no error member, so any failure here ends the whole read.
  if (auto e = site.Me(ctx, out.User)) return e;

  std::vector<platform::Redemption> redemptions;
  if (auto e = site.Redemptions(ctx, redemptions)) {
    if (walletFatal(ctx, e)) return e;
    out.RedemptionError = e.Message();
  } else {
    out.Redemptions = std::move(redemptions);
  }

  platform::Checkout checkout;
  if (auto e = site.Checkout(ctx, checkout)) {
    if (walletFatal(ctx, e)) return e;
    out.CheckoutError = e.Message();
  } else {
    out.Checkout = std::move(checkout);
  }

  platform::USDTEmbedConfig usdt;
  // A non-fatal failure here is dropped without an error member, and a config that is not Visible
  // is left out, so the page just shows no USDT option.
  if (auto e = site.USDTEmbedConfig(ctx, usdt)) {
    if (walletFatal(ctx, e)) return e;
  } else if (usdt.Visible) {
    out.USDTConfig = std::move(usdt);
  }

  std::vector<platform::Order> orders;
  if (auto e = site.Orders(ctx, orders)) {
    if (walletFatal(ctx, e)) return e;
    out.OrderError = e.Message();
  } else {
    out.Orders = std::move(orders);
  }
  return {};
}

// The code is trimmed of Unicode white space before both checks, so a pasted code with a trailing
// newline is still accepted.
base::Error Service::Redeem(const base::Context& ctx, const RedeemRequest& req, platform::RedeemResult& out) {
  out = platform::RedeemResult{};
  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return e;

  const std::string code = base::TrimSpace(req.Code);
  if (code.empty()) return MakeFault(code::InvalidRequest, kEmptyCode);
  if (code.size() > kMaxCode) return MakeFault(code::InvalidRequest, kLongCode);
  // Site errors pass through redeemFault; the Gated lock's own error is returned unchanged.
  if (auto e = platform().Redeem(ctx, code, out)) return redeemFault(e);
  return {};
}

// The site's error is returned unchanged, with none of the wallet read's partial handling.
base::Error Service::USDTBootstrap(const base::Context& ctx, platform::USDTBootstrap& out) {
  out = platform::USDTBootstrap{};
  Reading lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  return platform().USDTBootstrap(ctx, out);
}

base::Error Service::USDTStatus(const base::Context& ctx, platform::USDTStatus& out) {
  out = platform::USDTStatus{};
  Reading lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  return platform().USDTStatus(ctx, out);
}

}  // namespace app
