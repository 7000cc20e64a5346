// The wallet endpoints: top-up settings and the amount rules, placing an
// order, reading orders, redeeming a code and the redemption history.
// Placing an order and redeeming move money: they are sent exactly once and
// any answer that cannot be trusted is reported as unconfirmed.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/text.h"
#include "platform/json_forms.h"
#include "platform/wire.h"

namespace platform {

namespace json = base::json;

namespace {

constexpr std::size_t kRedemptionsShown = 10;

template <class T>
struct Page {
  std::optional<std::vector<T>> items;
};
template <class T>
base::Error fromJson(json::Reader& r, Page<T>& p) {
  return r.Field("items", p.items).Finish();
}

// A redemption answer as sent: "value" must be present, so it is read as nullable.
struct RedeemWire {
  RedeemResult result;
  std::optional<double> value;
};
base::Error fromJson(json::Reader& r, RedeemWire& w) {
  return r.Field("type", w.result.Type)
      .Field("value", w.value)
      .Field("new_balance", w.result.NewBalance)
      .Field("new_concurrency", w.result.NewConcurrency)
      .Field("group_id", w.result.GroupID)
      .Field("group_name", w.result.GroupName)
      .Field("validity_days", w.result.ValidityDays)
      .Finish();
}

bool Present(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

}  // namespace

base::Error ParseAmount(std::string_view text, double& out) {
  const std::string s = base::TrimSpace(text);
  if (s.empty() || s.size() >= 13) return base::Error::New("请输入有效充值金额");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 2 || parts[0].empty() || (parts.size() == 2 && (parts[1].empty() || parts[1].size() > 2)))
    return base::Error::New("金额最多保留两位小数");
  for (const auto& p : parts)
    for (char c : p)
      if (c < '0' || c > '9') return base::Error::New("请输入正数金额");
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0) return base::Error::New("请输入正数金额");
  out = v;
  return {};
}

double Checkout::Pay(double amount) const {
  if (BonusMode != "discount") return amount;
  const BonusTier* best = nullptr;
  for (const auto& t : BonusTiers)
    if (t.MinAmount <= amount && (!best || t.MinAmount >= best->MinAmount)) best = &t;
  if (!best) return amount;
  // std::round rounds half away from zero, to the fen here.
  return std::round((1 - best->BonusPercent / 100) * amount * 100) / 100;
}

base::Error Client::Checkout(const base::Context& ctx, platform::Checkout& out) {
  platform::Checkout c;
  bool complete = false;
  Decode dest = [&](const Json& v) {
    if (auto err = json::Reader::Decode(v, c, json::Mode::Lenient)) return err;
    complete = v.is_object() && Present(v, "methods") && Present(v, "balance_disabled");
    return base::Error();
  };
  if (auto err = authorized(ctx, "GET", "/api/v1/payment/checkout-info", nullptr, nullptr, &dest)) return err;
  if (!complete) return base::Error::New("站点充值配置不完整，未开放下单");
  std::map<std::string, Method> kept;
  for (const char* id : {"alipay", "wxpay"}) {
    auto it = c.Methods.find(id);
    if (it != c.Methods.end() && (it->second.Currency == "CNY" || it->second.Currency == "USD")) kept[id] = it->second;
  }
  c.Methods = std::move(kept);
  out = std::move(c);
  return {};
}

base::Error Client::ValidatePayment(const base::Context& ctx, std::string_view amount, std::string_view methodID,
                                    double& out) {
  double value = 0;
  if (auto err = ParseAmount(amount, value)) return err;
  platform::Checkout c;
  if (auto err = Checkout(ctx, c)) return err;
  if (c.BalanceDisabled) return base::Error::New("平台当前未开放余额充值");
  auto it = c.Methods.find(std::string(methodID));
  if (it == c.Methods.end()) return base::Error::New("此支付方式当前不可用");
  const double pay = c.Pay(value);
  const Method& m = it->second;
  if ((m.SingleMin > 0 && pay < m.SingleMin) || (m.SingleMax > 0 && pay > m.SingleMax))
    return base::Error::New("充值金额不在该支付方式的允许范围内");
  out = value;
  return {};
}

base::Error Client::SubmitPayment(const base::Context& ctx, std::string_view amount, std::string_view methodID,
                                  Payment& out) {
  double value = 0;
  if (auto err = ParseAmount(amount, value)) return err;
  Json body = Json::object();
  body["amount"] = value;
  body["payment_type"] = std::string(methodID);
  body["order_type"] = "balance";
  body["is_mobile"] = false;
  body["payment_source"] = "hosted_redirect";
  body["return_url"] = baseURL_ + "/payment/result";
  Payment p;
  Decode dest = Into(p);
  // Sent once: a renewal and retry could place a second order.
  if (auto err = authorized(ctx, "POST", "/api/v1/payment/orders", &body, nullptr, &dest, /*allowRetry=*/false))
    return base::Error::WithCause("下单结果未确认：" + err.Message() + "。请先检查网站订单，避免重复下单", err);
  if (p.OrderID <= 0) return base::Error::New("下单响应缺少订单编号，请先检查网站订单，避免重复下单");
  out = std::move(p);
  return {};
}

base::Error Client::Order(const base::Context& ctx, std::int64_t orderID, platform::Order& out) {
  platform::Order o;
  Decode dest = Into(o);
  if (auto err = authorized(ctx, "GET", "/api/v1/payment/orders/" + std::to_string(orderID), nullptr, nullptr, &dest))
    return err;
  out = std::move(o);
  return {};
}

base::Error Client::Orders(const base::Context& ctx, std::vector<platform::Order>& out) {
  Page<platform::Order> page;
  Decode dest = Into(page);
  if (auto err = authorized(ctx, "GET", "/api/v1/payment/orders/my?page=1&page_size=8&order_type=balance", nullptr,
                            nullptr, &dest))
    return err;
  if (!page.items) return base::Error::New("订单清单不完整，无法确认历史订单");
  out = std::move(*page.items);
  return {};
}

base::Error Client::Redeem(const base::Context& ctx, std::string_view code, RedeemResult& out) {
  Json body = Json::object();
  body["code"] = std::string(code);
  RedeemWire w;
  Decode dest = Into(w);
  // Sent once: a renewal and retry could redeem twice.
  if (auto err = authorized(ctx, "POST", "/api/v1/redeem", &body, nullptr, &dest, /*allowRetry=*/false)) return err;
  if (w.result.Type.empty() || !w.value) {
    APIError e;
    e.Status = 200;
    e.Message = "兑换响应不完整，结果未确认；请先刷新余额和兑换记录，不要重复提交";
    e.Uncertain = true;
    return MakeAPIError(std::move(e));
  }
  w.result.Value = *w.value;
  out = std::move(w.result);
  return {};
}

base::Error Client::Redemptions(const base::Context& ctx, std::vector<Redemption>& out) {
  // Sites answer either a page object with "items" or, as many deployments
  // do, the bare list of the latest redemptions. A bare list is the complete
  // history the site offers; only an absent or null one is refused, so a
  // missing history is never shown as an empty one.
  std::optional<std::vector<Redemption>> items;
  Decode dest = [&](const Json& v) -> base::Error {
    if (v.is_array()) {
      std::vector<Redemption> list;
      if (auto err = json::Reader::Decode(v, list, json::Mode::Lenient)) return err;
      items = std::move(list);
      return {};
    }
    Page<Redemption> page;
    if (auto err = json::Reader::Decode(v, page, json::Mode::Lenient)) return err;
    items = std::move(page.items);
    return {};
  };
  if (auto err = authorized(ctx, "GET", "/api/v1/redeem/history?page=1&page_size=10", nullptr, nullptr, &dest))
    return err;
  if (!items) return base::Error::New("兑换记录不完整，未当作空列表");
  // Newest first (ids grow with time); the wallet shows the 10 newest.
  std::stable_sort(items->begin(), items->end(), [](const Redemption& a, const Redemption& b) { return a.ID > b.ID; });
  if (items->size() > kRedemptionsShown) items->resize(kRedemptionsShown);
  out = std::move(*items);
  return {};
}

}  // namespace platform
