// Opening things outside the program's window: Magpie's own views, pages of
// the site in the default browser, a pending top-up order's payment page and
// the download pages of the two outside applications.
#include <map>

#include "app/auth.h"
#include "app/fault.h"
#include "app/service.h"
#include "app/wallet.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "localstate/store_impl.h"
#include "platform/client.h"
#include "platform/json_forms.h"

namespace app {

namespace {

// The outside applications' public pages.
constexpr const char* kCherryDownload = "https://cherry-ai.com/download";
constexpr const char* kMagpieSite = "https://magpie.sh";

constexpr const char* kNoOpener = "当前环境无法打开外部页面";
constexpr const char* kUnknownTarget = "不支持的外部入口";
constexpr const char* kNotPending = "此订单已不处于待支付状态，请刷新订单结果";
constexpr const char* kBadLink = "此订单没有可打开的 HTTPS 支付链接";
constexpr const char* kBadOrderID = "订单编号无效";
constexpr const char* kNoRecord = "当前账户没有此订单的本地支付入口记录，请在网站查看";
constexpr const char* kOtherOrder = "本地支付入口与订单身份不一致";

namespace fault {
inline constexpr const char* PaymentNotPending = "payment_not_pending";
inline constexpr const char* InvalidPaymentLink = "invalid_payment_link";
}  // namespace fault

// Escapes what a browser would escape itself in a path, query or fragment
// (blanks, quotes, angle brackets, bytes outside ASCII), leaving existing
// escapes and the URL's own punctuation alone.
std::string escapeLoose(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' && c != '`' &&
                 c != '{' && c != '|' && c != '}';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      base::AppendHexByte(out, c, true);
    }
  }
  return out;
}

// The payment link in its normalised form, or false when it is not an https
// address with a host and without user information (a link that names a user
// before the host can pass a foreign host off as the payment service's).
// In fixture mode the fixture site's own loopback pages (plain http) count too.
bool httpsLink(std::string_view link, bool fixture, std::string& out) {
  base::url::URL u;
  if (base::url::Parse(link, u)) return false;
  const bool loopback = u.hostname == "127.0.0.1" || u.hostname == "::1" || u.hostname == "localhost";
  const bool plainFixture = fixture && u.scheme == "http" && loopback;
  if ((u.scheme != "https" && !plainFixture) || u.hasUser || u.hostname.empty()) return false;
  // Scheme in lower case, stray characters escaped, an empty query or
  // fragment mark dropped.
  // Appended piece by piece: GCC 12 at -O3 misreads the inlined copies of
  // "literal" + string as overlapping (-Wrestrict).
  out.assign(u.scheme);
  out += "://";
  out += u.host;
  out += escapeLoose(u.path);
  if (!u.query.empty()) {
    out += '?';
    out += escapeLoose(u.query);
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += escapeLoose(u.fragment);
  }
  return true;
}

}  // namespace

nlohmann::ordered_json toJson(const Opened& v) {
  base::json::Value o = base::json::Object().Put("opened", v.Open);
  if (v.AlreadyRunning) o["already_running"] = true;
  return o;
}

std::string validLang(std::string_view lang) {
  std::string l = base::AsciiLower(base::TrimSpace(lang));
  return l == "en" || l == "ru" || l == "zh" ? l : std::string();
}

base::Error Service::Open(const base::Context& ctx, const Destination& dest, Opened& out) {
  out = Opened{};
  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return e;

  if (dest.Target == engine::ViewHarnesses || dest.Target == engine::ViewUsage) {
    // Noted before showing: showing starts the gateway when it is not
    // running, and the page tells the user where to click only when it
    // was already up.
    bool running = engine().Status(ctx).Running;
    if (auto e = engine().Show(ctx, dest.Target)) return e;
    out.Open = true;
    out.AlreadyRunning = running;
    return {};
  }
  if (auto e = openPage(ctx, dest)) return e;
  out.Open = true;
  return {};
}

base::Error Service::openPage(const base::Context& ctx, const Destination& dest) {
  if (!opts_.openURL) return MakeFault(code::Unavailable, kNoOpener);
  const std::string& site = platform().BaseURL();
  const std::string& target = dest.Target;
  std::string lang = validLang(dest.Lang);
  std::string address;
  if (target == "orders" || target == "site-usage") {
    address = site + (target == "orders" ? "/orders" : "/usage");
    if (!lang.empty()) address += "?lang=" + lang;
  } else if (target == "register" || target == "forgot-password") {
    std::map<std::string, std::string> query{{"from", "app"}};
    // An address the user is still typing is left out rather than refused:
    // the site's own form asks for it again.
    std::string email;
    if (!dest.Email.empty() && !accountEmail(dest.Email, email)) query["email"] = email;
    if (!lang.empty()) query["lang"] = lang;
    address = site + "/" + target + "?" + base::url::FormEncode(query);
  } else if (target == "payment") {
    if (auto e = paymentLink(ctx, dest.OrderID, address)) return e;
  } else if (target == "cherry-download") {
    address = kCherryDownload;
  } else if (target == "magpie-download") {
    address = kMagpieSite;
  } else {
    return MakeFault(code::InvalidRequest, kUnknownTarget);
  }
  return opts_.openURL(address);
}

base::Error Service::paymentLink(const base::Context& ctx, std::int64_t orderID, std::string& out) {
  // No order can have such an id; the site is not asked about it.
  if (orderID < 1) return MakeFault(code::InvalidRequest, kBadOrderID);
  platform::User user;
  if (auto e = platform().Me(ctx, user)) return e;
  platform::Order order;
  if (auto e = platform().Order(ctx, orderID, order)) return e;
  if (order.ID != orderID || order.OrderType != "balance" || order.Status != "PENDING")
    return MakeFault(fault::PaymentNotPending, kNotPending);
  platform::Payment payment;
  if (auto e = findPayment(user.ID, orderID, payment)) return e;
  if (!httpsLink(payment.PayURL, opts_.fixture, out)) return MakeFault(fault::InvalidPaymentLink, kBadLink);
  return {};
}

base::Error Service::findPayment(std::int64_t userID, std::int64_t orderID, platform::Payment& out) {
  if (orderID < 1) return MakeFault(code::InvalidRequest, kBadOrderID);
  platform::Payment p;
  if (store().Read(orderName(userID, orderID), p)) return MakeFault(code::PaymentUnavailable, kNoRecord);
  if (p.OrderID != orderID) return MakeFault(code::PaymentUnavailable, kOtherOrder);
  out = std::move(p);
  return {};
}

}  // namespace app
