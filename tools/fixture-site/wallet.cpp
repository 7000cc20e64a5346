// The wallet: checkout settings, balance top-up orders (created PENDING with
// the discount of the checkout's tiers), redeem codes that credit the
// balance once, the redemption history, and the USDT deposit service, which
// answers plain JSON and fails as {"error", "message"}.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/codec.h"
#include "site_impl.h"

namespace fixturesite {

namespace {

Json& List(State& s, const char* name) {
  Json& l = s.scenario[name];
  if (!l.is_array()) l = Json::array();
  return l;
}

std::string Now(const State& s) { return base::FormatRFC3339(s.clock->Now()); }

// Newest first (highest id), owned by the account, at most page_size of page.
Json PageOf(const Json& all, std::int64_t user, const Call& c, const std::function<bool(const Json&)>& keep) {
  std::vector<Json> mine;
  for (const auto& item : all)
    if (item.value("user_id", std::int64_t{0}) == user && keep(item)) mine.push_back(item);
  std::stable_sort(mine.begin(), mine.end(), [](const Json& a, const Json& b) {
    return a.value("id", std::int64_t{0}) > b.value("id", std::int64_t{0});
  });
  auto num = [&](const char* name, std::int64_t fallback) {
    auto it = c.query.find(name);
    if (it == c.query.end()) return fallback;
    long long v = std::atoll(it->second.c_str());
    return v > 0 ? static_cast<std::int64_t>(v) : fallback;
  };
  const std::int64_t page = num("page", 1), size = num("page_size", 20);
  const std::int64_t total = static_cast<std::int64_t>(mine.size());
  Json items = Json::array();
  for (std::int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) {
    Json item = mine[static_cast<std::size_t>(i)];
    item.erase("user_id");
    items.push_back(item);
  }
  Json d = Json::object();
  d["items"] = items;
  d["total"] = total;
  d["page"] = page;
  d["page_size"] = size;
  d["pages"] = std::max<std::int64_t>(1, (total + size - 1) / size);
  return d;
}

void CheckoutInfo(State& s, const Call& c, Reply& r) {
  if (!Authenticate(s, c, r)) return;
  auto it = s.scenario.find("checkout");
  if (it == s.scenario.end() || !it->is_object()) return Fail(r, 404, "PAYMENT_DISABLED", "充值未开放");
  Ok(r, *it);
}

// The price paid for amount under the checkout's discount tiers, to the fen.
double PayFor(const Json& checkout, double amount) {
  if (!checkout.is_object() || checkout.value("recharge_bonus_mode", std::string()) != "discount") return amount;
  const Json* best = nullptr;
  auto tiers = checkout.find("recharge_bonus_tiers");
  if (tiers != checkout.end() && tiers->is_array())
    for (const auto& t : *tiers) {
      double min = t.value("min_amount", 0.0);
      if (min <= amount && (!best || min >= best->value("min_amount", 0.0))) best = &t;
    }
  if (!best) return amount;
  return std::round((1 - best->value("bonus_percent", 0.0) / 100) * amount * 100) / 100;
}

void CreateOrder(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Json body;
  if (!BodyObject(c, r, body)) return;
  if (!body.contains("amount") || !body["amount"].is_number() || body["amount"].get<double>() <= 0)
    return Fail(r, 400, "INVALID_AMOUNT", "充值金额无效");
  const double amount = body["amount"].get<double>();
  const std::string type = Text(body, "payment_type");
  const Json checkout = s.scenario.value("checkout", Json::object());
  if (checkout.value("balance_disabled", false)) return Fail(r, 403, "BALANCE_DISABLED", "余额充值未开放");
  auto methods = checkout.find("methods");
  if (methods == checkout.end() || !methods->is_object() || !methods->contains(type))
    return Fail(r, 400, "PAYMENT_METHOD_UNAVAILABLE", "支付方式不可用");
  const Json& method = (*methods)[type];
  const double pay = PayFor(checkout, amount);
  const double min = method.value("single_min", 0.0), max = method.value("single_max", 0.0);
  if ((min > 0 && pay < min) || (max > 0 && pay > max)) return Fail(r, 400, "AMOUNT_OUT_OF_RANGE", "金额超出范围");
  Json& orders = List(s, "orders");
  std::int64_t id = 1000;
  for (const auto& o : orders) id = std::max(id, o.value("id", std::int64_t{0}));
  ++id;
  const std::string expires = base::FormatRFC3339(s.clock->Now() + std::chrono::minutes(30));
  Json order = Json::object();
  order["id"] = id;
  order["user_id"] = a->id;
  order["amount"] = amount;
  order["pay_amount"] = pay;
  order["currency"] = method.value("currency", std::string("CNY"));
  order["status"] = "PENDING";
  order["payment_type"] = type;
  order["order_type"] = Text(body, "order_type").empty() ? "balance" : Text(body, "order_type");
  order["expires_at"] = expires;
  order["created_at"] = Now(s);
  order["return_url"] = Text(body, "return_url");
  orders.push_back(order);
  const double multiplier = checkout.value("balance_recharge_multiplier", 1.0);
  Json p = Json::object();
  p["order_id"] = id;
  p["amount"] = amount;
  p["pay_amount"] = pay;
  p["bonus_amount"] = std::round((amount * multiplier - amount) * 100) / 100;
  p["currency"] = order["currency"];
  p["status"] = "PENDING";
  p["payment_type"] = type;
  p["pay_url"] = s.baseURL + "/pay/" + std::to_string(id);
  p["qr_code"] = "korvel-fixture-pay://" + type + "/" + std::to_string(id);
  p["expires_at"] = expires;
  p["result_type"] = "redirect";
  Ok(r, p);
}

void OneOrder(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  const std::string id = c.params.at("id");
  for (const auto& o : List(s, "orders"))
    if (std::to_string(o.value("id", std::int64_t{0})) == id && o.value("user_id", std::int64_t{0}) == a->id) {
      Json out = o;
      out.erase("user_id");
      out.erase("return_url");
      return Ok(r, out);
    }
  Fail(r, 404, "ORDER_NOT_FOUND", "订单不存在");
}

// The hosted payment page: opening it pays a pending order (the demo has no
// real payment provider) and credits the balance by the top-up multiplier.
void PayPage(State& s, const Call& c, Reply& r) {
  const std::string id = c.params.at("id");
  r.contentType = "text/html; charset=utf-8";
  for (auto& o : List(s, "orders")) {
    if (std::to_string(o.value("id", std::int64_t{0})) != id) continue;
    if (o.value("status", std::string()) == "PENDING") {
      o["status"] = "COMPLETED";
      const double multiplier = s.scenario.value("checkout", Json::object()).value("balance_recharge_multiplier", 1.0);
      if (Account* a = s.FindUser(o.value("user_id", std::int64_t{0}))) a->balance += o.value("amount", 0.0) * multiplier;
    }
    r.status = 200;
    r.body = "<!doctype html><meta charset=utf-8><title>支付结果</title><p>订单 " + id + " 状态：" +
             o.value("status", std::string()) + "</p>";
    return;
  }
  r.status = 404;
  r.body = "<!doctype html><meta charset=utf-8><title>支付结果</title><p>订单不存在</p>";
}

void MyOrders(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  auto want = c.query.find("order_type");
  const std::string type = want == c.query.end() ? "" : want->second;
  Json d = PageOf(List(s, "orders"), a->id, c, [&](const Json& o) {
    return type.empty() || o.value("order_type", std::string()) == type;
  });
  for (auto& o : d["items"]) o.erase("return_url");
  Ok(r, d);
}

void Redeem(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Json body;
  if (!BodyObject(c, r, body)) return;
  const std::string code = base::TrimSpace(Text(body, "code"));
  if (code.empty()) return Fail(r, 400, "INVALID_CODE", "请输入兑换码");
  Json* found = nullptr;
  for (auto& rc : List(s, "redeem_codes"))
    if (rc.value("code", std::string()) == code) found = &rc;
  if (!found) return Fail(r, 404, "REDEEM_CODE_NOT_FOUND", "兑换码不存在");
  if (found->contains("used_by") && !(*found)["used_by"].is_null())
    return Fail(r, 409, "REDEEM_CODE_USED", "兑换码已被使用");
  (*found)["used_by"] = a->id;
  const std::string type = found->value("type", std::string("balance"));
  const double value = found->value("value", 0.0);
  Json result = Json::object();
  result["type"] = type;
  result["value"] = value;
  if (type == "balance") {
    a->balance += value;
    result["new_balance"] = a->balance;
  }
  if (type == "concurrency") result["new_concurrency"] = static_cast<int>(value);
  if (found->contains("group_id")) {
    result["group_id"] = (*found)["group_id"];
    for (const auto& g : List(s, "groups"))
      if (g.value("id", std::int64_t{0}) == (*found)["group_id"].get<std::int64_t>())
        result["group_name"] = g.value("name", std::string());
  }
  if (found->contains("validity_days")) result["validity_days"] = (*found)["validity_days"];
  Json& history = List(s, "redemptions");
  std::int64_t id = 0;
  for (const auto& h : history) id = std::max(id, h.value("id", std::int64_t{0}));
  Json row = Json::object();
  row["id"] = id + 1;
  row["user_id"] = a->id;
  row["code"] = code;
  row["type"] = type;
  row["value"] = value;
  row["status"] = "used";
  row["used_at"] = Now(s);
  row["created_at"] = Now(s);
  if (result.contains("group_id")) row["group_id"] = result["group_id"];
  if (result.contains("validity_days")) row["validity_days"] = result["validity_days"];
  history.push_back(row);
  Ok(r, result);
}

void RedeemHistory(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Json d = PageOf(List(s, "redemptions"), a->id, c, [](const Json&) { return true; });
  // The site embeds the group a code granted.
  for (auto& row : d["items"])
    if (row.contains("group_id"))
      for (const auto& g : List(s, "groups"))
        if (g.value("id", std::int64_t{0}) == row["group_id"].get<std::int64_t>()) row["group"] = g;
  Ok(r, d);
}

// ---- USDT service: bare JSON, errors as {"error", "message"} ----

void Plain(Reply& r, int status, const Json& body) {
  r.status = status;
  r.body = base::json::Encode(body);
}

void PlainError(Reply& r, int status, const std::string& error, const std::string& message) {
  Json e = Json::object();
  e["error"] = error;
  e["message"] = message;
  Plain(r, status, e);
}

// The signed-in account for the USDT service, answering its own 401 form.
Account* PlainAuth(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) PlainError(r, 401, "unauthorized", "login required");
  return a;
}

const Json* Usdt(State& s, Reply& r) {
  auto it = s.scenario.find("usdt");
  if (it == s.scenario.end() || !it->is_object()) {
    PlainError(r, 404, "not_found", "usdt service not enabled");
    return nullptr;
  }
  return &*it;
}

Json DepositsOf(const Json& usdt, std::int64_t user) {
  Json out = Json::array();
  auto it = usdt.find("deposits");
  if (it != usdt.end() && it->is_array())
    for (const auto& d : *it)
      if (d.value("user_id", std::int64_t{0}) == user) {
        Json row = d;
        row.erase("user_id");
        out.push_back(row);
      }
  return out;
}

void EmbedConfig(State& s, const Call& c, Reply& r) {
  if (!PlainAuth(s, c, r)) return;
  const Json* u = Usdt(s, r);
  if (!u) return;
  Plain(r, 200, u->value("embed_config", Json::object()));
}

void Bootstrap(State& s, const Call& c, Reply& r) {
  Account* a = PlainAuth(s, c, r);
  if (!a) return;
  const Json* u = Usdt(s, r);
  if (!u) return;
  Json b = Json::object();
  b["user"] = UserJson(*a);
  b["rate"] = u->value("rate", Json::object());
  b["pricing"] = u->value("pricing", Json::object());
  b["supported_tokens"] = u->value("supported_tokens", Json::array());
  b["chains"] = u->value("chains", Json::array());
  b["deposits"] = DepositsOf(*u, a->id);
  b["server_time"] = Now(s);
  Plain(r, 200, b);
}

void Status(State& s, const Call& c, Reply& r) {
  Account* a = PlainAuth(s, c, r);
  if (!a) return;
  const Json* u = Usdt(s, r);
  if (!u) return;
  Json st = Json::object();
  st["balance"] = a->balance;
  st["rate"] = u->value("rate", Json::object());
  st["first_bonus_elig"] = u->value("pricing", Json::object()).value("first_bonus_elig", false);
  st["deposits"] = DepositsOf(*u, a->id);
  st["server_time"] = Now(s);
  Plain(r, 200, st);
}

}  // namespace

void RegisterWalletRoutes(Router& r) {
  r.Add("GET", "/api/v1/payment/checkout-info", CheckoutInfo);
  r.Add("POST", "/api/v1/payment/orders", CreateOrder);
  r.Add("GET", "/api/v1/payment/orders/my", MyOrders);
  r.Add("GET", "/api/v1/payment/orders/:id", OneOrder);
  r.Add("GET", "/pay/:id", PayPage);
  r.Add("POST", "/api/v1/redeem", Redeem);
  r.Add("GET", "/api/v1/redeem/history", RedeemHistory);
  r.Add("GET", "/usdt-pay/api/embed-config", EmbedConfig);
  r.Add("GET", "/usdt-pay/api/bootstrap", Bootstrap);
  r.Add("GET", "/usdt-pay/api/status", Status);
}

}  // namespace fixturesite
