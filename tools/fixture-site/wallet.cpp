// The wallet: checkout settings, balance top-up orders (created PENDING with
// the discount of the checkout's tiers), redeem codes that credit the
// balance once, the redemption history, and the USDT deposit service, which
// answers plain JSON and fails as {"error", "message"}.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "base/rfc3339.h"
#include "base/text.h"
#include "site_impl.h"

namespace fixturesite {

namespace {

// Wrong codes an account may try in a row before the site slows it down.
constexpr int kWrongCodesAllowed = 5;

Json& List(State& s, const char* name) {
  Json& l = s.scenario[name];
  if (!l.is_array()) l = Json::array();
  return l;
}

// Current time of the state's clock in RFC 3339 form, used for every created_at and server_time
// stamp here.
std::string Now(const State& s) { return base::FormatRFC3339(s.clock->Now()); }

// Newest first (highest id), owned by the account, at most page_size of page.
Json PageOf(const Json& all, std::int64_t user, const Call& c, const std::function<bool(const Json&)>& keep) {
  // Items are filtered before sorting, so total counts only the account's items that keep accepts.
  std::vector<Json> mine;
  for (const auto& item : all)
    if (item.value("user_id", std::int64_t{0}) == user && keep(item)) mine.push_back(item);
  // stable_sort keeps items with equal ids in their stored order.
  std::stable_sort(mine.begin(), mine.end(), [](const Json& a, const Json& b) {
    return a.value("id", std::int64_t{0}) > b.value("id", std::int64_t{0});
  });
  // A missing, non-numeric or non-positive page or page_size falls back to 1 and 20, since atoll
  // yields 0 for text it cannot read.
  auto num = [&](const char* name, std::int64_t fallback) {
    auto it = c.query.find(name);
    if (it == c.query.end()) return fallback;
    long long v = std::atoll(it->second.c_str());
    return v > 0 ? static_cast<std::int64_t>(v) : fallback;
  };
  const std::int64_t page = num("page", 1), size = num("page_size", 20);
  const std::int64_t total = static_cast<std::int64_t>(mine.size());
  Json items = Json::array();
  // Example: 45 items with page_size 20 give pages 3, and page 3 covers indices 40 to 44; page 4
  // starts past the end, so items is empty while total and pages still describe the whole list.
  for (std::int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) {
    Json item = mine[static_cast<std::size_t>(i)];
    // The owner field is dropped from every returned copy.
    item.erase("user_id");
    items.push_back(item);
  }
  Json d = Json::object();
  d["items"] = items;
  d["total"] = total;
  d["page"] = page;
  d["page_size"] = size;
  // Ceiling division, never below 1, so an empty list still reports one page.
  d["pages"] = std::max<std::int64_t>(1, (total + size - 1) / size);
  return d;
}

// Answers the scenario's checkout object unchanged; a missing or non-object checkout means top-up
// is closed.
void CheckoutInfo(State& s, const Call& c, Reply& r) {
  if (!Authenticate(s, c, r)) return;
  auto it = s.scenario.find("checkout");
  if (it == s.scenario.end() || !it->is_object()) return Fail(r, 404, "PAYMENT_DISABLED", "充值未开放");
  Ok(r, *it);
}

// The price paid for amount under the checkout's discount tiers, to the fen.
double PayFor(const Json& checkout, double amount) {
  // Any mode other than "discount", or no checkout at all, charges the amount itself.
  if (!checkout.is_object() || checkout.value("recharge_bonus_mode", std::string()) != "discount") return amount;
  const Json* best = nullptr;
  auto tiers = checkout.find("recharge_bonus_tiers");
  if (tiers != checkout.end() && tiers->is_array())
    for (const auto& t : *tiers) {
      double min = t.value("min_amount", 0.0);
      if (min <= amount && (!best || min >= best->value("min_amount", 0.0))) best = &t;
    }
  if (!best) return amount;
  // Example: tiers at 100 (5%) and 500 (10%) with amount 600 choose the 500 tier and give
  // round(0.9 × 600 × 100) / 100 = 540.00; amount 50 reaches no tier and pays 50.
  return std::round((1 - best->value("bonus_percent", 0.0) / 100) * amount * 100) / 100;
}

void CreateOrder(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Json body;
  if (!BodyObject(c, r, body)) return;
  // The amount must be a JSON number above zero; a string or zero is refused before the checkout
  // is looked at.
  if (!body.contains("amount") || !body["amount"].is_number() || body["amount"].get<double>() <= 0)
    return Fail(r, 400, "INVALID_AMOUNT", "充值金额无效");
  const double amount = body["amount"].get<double>();
  const std::string type = Text(body, "payment_type");
  // A local copy of the checkout, which method below refers into; without a checkout there are no
  // methods, so the order fails as an unavailable method.
  const Json checkout = s.scenario.value("checkout", Json::object());
  if (checkout.value("balance_disabled", false)) return Fail(r, 403, "BALANCE_DISABLED", "余额充值未开放");
  auto methods = checkout.find("methods");
  if (methods == checkout.end() || !methods->is_object() || !methods->contains(type))
    return Fail(r, 400, "PAYMENT_METHOD_UNAVAILABLE", "支付方式不可用");
  const Json& method = (*methods)[type];
  const double pay = PayFor(checkout, amount);
  const double min = method.value("single_min", 0.0), max = method.value("single_max", 0.0);
  // Limits apply to the discounted price, not the requested amount, and a limit of 0 means no
  // bound on that side.
  if ((min > 0 && pay < min) || (max > 0 && pay > max)) return Fail(r, 400, "AMOUNT_OUT_OF_RANGE", "金额超出范围");
  Json& orders = List(s, "orders");
  std::int64_t id = 1000;
  // Order ids continue from the largest stored id with a floor of 1000, so the first order gets
  // 1001.
  for (const auto& o : orders) id = std::max(id, o.value("id", std::int64_t{0}));
  ++id;
  // Orders expire 30 minutes after creation by the state's clock.
  const std::string expires = base::FormatRFC3339(s.clock->Now() + std::chrono::minutes(30));
  Json order = Json::object();
  order["id"] = id;
  order["user_id"] = a->id;
  order["amount"] = amount;
  order["pay_amount"] = pay;
  order["currency"] = method.value("currency", std::string("CNY"));
  order["status"] = "PENDING";
  order["payment_type"] = type;
  // order_type defaults to "balance", the value MyOrders can filter on.
  order["order_type"] = Text(body, "order_type").empty() ? "balance" : Text(body, "order_type");
  order["expires_at"] = expires;
  order["created_at"] = Now(s);
  order["return_url"] = Text(body, "return_url");
  // What a phone would scan: the hosted page itself, so scanning pays the demo order.
  order["qr_code"] = s.baseURL + "/pay/" + std::to_string(id);
  // Stored with user_id, return_url and qr_code, which the account-facing reads strip again.
  orders.push_back(order);
  const double multiplier = checkout.value("balance_recharge_multiplier", 1.0);
  Json p = Json::object();
  p["order_id"] = id;
  p["amount"] = amount;
  p["pay_amount"] = pay;
  // The extra credit the multiplier adds: amount 100 with multiplier 1.1 shows 10.00. Settle reads
  // the multiplier again when it credits.
  p["bonus_amount"] = std::round((amount * multiplier - amount) * 100) / 100;
  p["currency"] = order["currency"];
  p["status"] = "PENDING";
  p["payment_type"] = type;
  p["pay_url"] = s.baseURL + "/pay/" + std::to_string(id);
  p["qr_code"] = order["qr_code"];
  p["expires_at"] = expires;
  p["result_type"] = "redirect";
  Ok(r, p);
}

// A paid order is seen as paid by one read and credited right after it, so
// whoever follows it sees PENDING → PAID → COMPLETED.
void Settle(State& s, Json& o) {
  // Only PAID orders move; marking COMPLETED before crediting means a second Settle on the same
  // order finds it no longer PAID and credits nothing.
  if (o.value("status", std::string()) != "PAID") return;
  o["status"] = "COMPLETED";
  const double multiplier = s.scenario.value("checkout", Json::object()).value("balance_recharge_multiplier", 1.0);
  // The order is completed even when its account cannot be found; then nothing is credited.
  if (Account* a = s.FindUser(o.value("user_id", std::int64_t{0}))) a->balance += o.value("amount", 0.0) * multiplier;
}

void OneOrder(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  // The route id is compared with the decimal text of each stored id, so "0012" matches no order.
  const std::string id = c.params.at("id");
  for (auto& o : List(s, "orders"))
    if (std::to_string(o.value("id", std::int64_t{0})) == id && o.value("user_id", std::int64_t{0}) == a->id) {
      // The reply is copied before Settle, so a PAID order is shown PAID once while the stored
      // order turns COMPLETED and the balance is credited.
      Json out = o;
      out.erase("user_id");
      out.erase("return_url");
      out.erase("qr_code");
      Settle(s, o);
      return Ok(r, out);
    }
  Fail(r, 404, "ORDER_NOT_FOUND", "订单不存在");
}

// The hosted payment page: opening it pays a pending order (the demo has no
// real payment provider); the balance is credited by the top-up multiplier
// once the order has been seen paid.
void PayPage(State& s, const Call& c, Reply& r) {
  // Any order with this id is found, whatever its owner.
  const std::string id = c.params.at("id");
  r.contentType = "text/html; charset=utf-8";
  for (auto& o : List(s, "orders")) {
    if (std::to_string(o.value("id", std::int64_t{0})) != id) continue;
    // Only a PENDING order becomes PAID; any other status is shown as it is, so reopening the page
    // changes nothing.
    if (o.value("status", std::string()) == "PENDING") o["status"] = "PAID";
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
  // An absent order_type query keeps all the account's orders.
  Json d = PageOf(List(s, "orders"), a->id, c, [&](const Json& o) {
    return type.empty() || o.value("order_type", std::string()) == type;
  });
  // Stripped from the page copies only; the stored orders keep these fields.
  for (auto& o : d["items"]) {
    o.erase("return_url");
    o.erase("qr_code");
  }
  // Settle runs after the page is built, over all the account's orders and not just this page, so
  // PAID orders appear PAID in this reply and COMPLETED in the next.
  for (auto& o : List(s, "orders"))
    if (o.value("user_id", std::int64_t{0}) == a->id) Settle(s, o);
  Ok(r, d);
}

// Fixture only: moves an order to any status (FAILED, EXPIRED,
// PARTIALLY_REFUNDED ...), so a test or a demo can show how it ends.
void ScriptOrder(State& s, const Call& c, Reply& r) {
  Json body;
  if (!BodyObject(c, r, body)) return;
  const std::string status = Text(body, "status");
  // Any non-empty status is written as given, without checking it against known statuses.
  if (status.empty()) return Fail(r, 400, "INVALID_STATUS", "需要 status");
  for (auto& o : List(s, "orders"))
    if (std::to_string(o.value("id", std::int64_t{0})) == c.params.at("id")) {
      // Setting "PAID" here lets the next OneOrder or MyOrders read settle and credit the order
      // just as the pay page does.
      o["status"] = status;
      // The full stored order is returned, user_id included.
      return Ok(r, o);
    }
  Fail(r, 404, "ORDER_NOT_FOUND", "订单不存在");
}

void Redeem(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Json body;
  if (!BodyObject(c, r, body)) return;
  // Surrounding spaces are trimmed before matching, and the trimmed code is what the history
  // records.
  const std::string code = base::TrimSpace(Text(body, "code"));
  if (code.empty()) return Fail(r, 400, "INVALID_CODE", "请输入兑换码");
  Json* found = nullptr;
  for (auto& rc : List(s, "redeem_codes"))
    if (rc.value("code", std::string()) == code) found = &rc;
  // The miss count rises on every wrong code: with kWrongCodesAllowed 5, misses one to five answer
  // 404 and the sixth and later answer REDEEM_RATE_LIMITED.
  if (!found) {
    // Too many wrong codes in a row lock the account out for a while.
    if (++s.wrongCodes[a->id] > kWrongCodesAllowed)
      // Refused with the reason in a plain 400: a 429 reaches the app only as rate limiting in general.
      return Fail(r, 400, "REDEEM_RATE_LIMITED", "尝试次数过多，请稍后再试");
    return Fail(r, 404, "REDEEM_CODE_NOT_FOUND", "兑换码不存在");
  }
  // Any existing code clears the miss count, even one refused just below for its state or earlier
  // use.
  s.wrongCodes.erase(a->id);
  // A code's "state" makes the site refuse it with the reason of that state.
  static const std::map<std::string, std::tuple<int, std::string, std::string>> kRefusals = {
      {"locked", {409, "REDEEM_CODE_LOCKED", "兑换码正在处理中"}},
      {"expired", {400, "REDEEM_CODE_EXPIRED", "兑换码已过期"}},
      {"invalid", {400, "REDEEM_CODE_INVALID", "兑换码无效"}},
      {"disabled", {400, "REDEEM_CODE_DISABLED", "兑换码已停用"}},
      {"invitation", {400, "REDEEM_CODE_UNSUPPORTED_TYPE", "邀请码不能兑换"}},
  };
  // State refusals come before the used_by check, so an expired code reports expiry even when
  // already used.
  if (auto refusal = kRefusals.find(found->value("state", std::string())); refusal != kRefusals.end()) {
    const auto& [status, reason, message] = refusal->second;
    return Fail(r, status, reason, message);
  }
  if (found->contains("used_by") && !(*found)["used_by"].is_null()) {
    // An integer used_by of another account is a conflict; this account's id, or a non-integer
    // used_by, reports the code as already used.
    if ((*found)["used_by"].is_number_integer() && (*found)["used_by"].get<std::int64_t>() != a->id)
      return Fail(r, 409, "REDEEM_CODE_CONFLICT", "兑换码已被其他账号使用");
    return Fail(r, 409, "REDEEM_CODE_USED", "兑换码已被使用");
  }
  (*found)["used_by"] = a->id;
  // Codes without a type credit the balance.
  const std::string type = found->value("type", std::string("balance"));
  const double value = found->value("value", 0.0);
  Json result = Json::object();
  result["type"] = type;
  result["value"] = value;
  // Only balance codes change the account's balance.
  if (type == "balance") {
    a->balance += value;
    result["new_balance"] = a->balance;
  }
  // The concurrency value is reported truncated to an int; the account itself is not changed here.
  if (type == "concurrency") result["new_concurrency"] = static_cast<int>(value);
  // group_id is echoed whenever present; group_name is added only when a group with that id
  // exists.
  if (found->contains("group_id")) {
    result["group_id"] = (*found)["group_id"];
    for (const auto& g : List(s, "groups"))
      if (g.value("id", std::int64_t{0}) == (*found)["group_id"].get<std::int64_t>())
        result["group_name"] = g.value("name", std::string());
  }
  if (found->contains("validity_days")) result["validity_days"] = (*found)["validity_days"];
  Json& history = List(s, "redemptions");
  // History ids start at 1 and continue from the largest stored id.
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
  // used_at and created_at hold the same moment.
  row["created_at"] = Now(s);
  if (result.contains("group_id")) row["group_id"] = result["group_id"];
  if (result.contains("validity_days")) row["validity_days"] = result["validity_days"];
  history.push_back(row);
  Ok(r, result);
}

void RedeemHistory(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  // Many deployments answer the latest 25 as a bare list and ignore the paging.
  const bool bare = s.scenario.value("redeem_history_form", std::string()) == "list";
  Call latest = c;
  if (bare) latest.query = {{"page", "1"}, {"page_size", "25"}};
  // Every redemption of the account is kept; the page holds copies, so embedding groups below
  // leaves the stored rows unchanged.
  Json d = PageOf(List(s, "redemptions"), a->id, latest, [](const Json&) { return true; });
  // The site embeds the group a code granted.
  for (auto& row : d["items"])
    if (row.contains("group_id"))
      for (const auto& g : List(s, "groups"))
        if (g.value("id", std::int64_t{0}) == row["group_id"].get<std::int64_t>()) row["group"] = g;
  Ok(r, bare ? d["items"] : d);
}

// ---- USDT service: bare JSON, errors as {"error", "message"} ----

void Plain(Reply& r, int status, const Json& body) {
  // Writes status and the encoded body only; the {"error", "message"} shape comes from PlainError.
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
  // When Authenticate refuses, whatever status and body it left in r are overwritten with this
  // service's 401 form.
  if (!a) PlainError(r, 401, "unauthorized", "login required");
  return a;
}

// Returns a pointer into the scenario, or null after answering 404 when the service is absent or
// not an object.
const Json* Usdt(State& s, Reply& r) {
  auto it = s.scenario.find("usdt");
  if (it == s.scenario.end() || !it->is_object()) {
    PlainError(r, 404, "not_found", "usdt service not enabled");
    return nullptr;
  }
  return &*it;
}

// Copies of the account's deposits without user_id, in stored order; empty when there are none or
// deposits is not an array.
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

// Both refusals answer in this service's own error form; embed_config defaults to an empty object.
void EmbedConfig(State& s, const Call& c, Reply& r) {
  if (!PlainAuth(s, c, r)) return;
  const Json* u = Usdt(s, r);
  if (!u) return;
  Plain(r, 200, u->value("embed_config", Json::object()));
}

// A snapshot only: deposits do not advance here, unlike in Status.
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

// One step of a deposit on its way: confirmations grow by a quarter of the
// required number per status read, then the deposit is crediting, then
// credited (with the first-deposit bonus while the account is eligible).
void Advance(Json& usdt, Account& a) {
  auto deposits = usdt.find("deposits");
  if (deposits == usdt.end() || !deposits->is_array()) return;
  Json& pricing = usdt["pricing"];
  // A missing pricing is created as an empty object inside the usdt scenario, so the bonus flags
  // below can be read and written.
  if (!pricing.is_object()) pricing = Json::object();
  for (auto& d : *deposits) {
    if (d.value("user_id", std::int64_t{0}) != a.id) continue;
    const std::string status = d.value("status", std::string());
    // required is at least 1, so a stored 0 or negative count still needs one step.
    const std::int64_t required = std::max<std::int64_t>(1, d.value("required_confirmations", std::int64_t{1}));
    if (status == "confirming") {
      // The step is a quarter of required, at least 1: required 12 goes 3, 6, 9, 12 and turns
      // crediting on the fourth read; required 3 steps by 1 and needs three reads.
      const std::int64_t now = d.value("confirmations", std::int64_t{0}) + std::max<std::int64_t>(1, required / 4);
      d["confirmations"] = std::min(now, required);
      if (now >= required) d["status"] = "crediting";
    } else if (status == "crediting") {
      d["status"] = "credited";
      a.balance += d.value("credit_usd", 0.0);
      // Clearing first_bonus_elig after granting gives the bonus to one credited deposit only,
      // even when several credit in the same pass.
      if (pricing.value("first_bonus_on", false) && pricing.value("first_bonus_elig", false)) {
        const double bonus = pricing.value("first_bonus_usd", 0.0);
        d["bonus_status"] = "granted";
        d["bonus_usd"] = bonus;
        a.balance += bonus;
        pricing["first_bonus_elig"] = false;
        pricing["first_bonus_state"] = "granted";
      }
    }
  }
}

// Fixture only: a deposit arrives on a chain for an account (the demo user
// when "user_id" is absent), so a demo can watch it being credited.
void NewDeposit(State& s, const Call& c, Reply& r) {
  // The deposit goes to the body's user_id, defaulting to 1.
  Json body;
  if (!BodyObject(c, r, body)) return;
  auto it = s.scenario.find("usdt");
  if (it == s.scenario.end() || !it->is_object()) return Fail(r, 404, "USDT_DISABLED", "没有 USDT 服务");
  Json& usdt = *it;
  // Defaults: chain "trc20", amount "20" and token "USDT" when the body leaves them empty.
  const std::string chainID = Text(body, "chain_id").empty() ? "trc20" : Text(body, "chain_id");
  const Json* chain = nullptr;
  if (usdt.contains("chains") && usdt["chains"].is_array())
    for (const auto& ch : usdt["chains"])
      if (ch.value("id", std::string()) == chainID) chain = &ch;
  if (!chain) return Fail(r, 400, "UNKNOWN_CHAIN", "没有这条链");
  const std::string amountText = Text(body, "amount_usdt").empty() ? "20" : Text(body, "amount_usdt");
  // Non-numeric text parses as 0 and is refused just below.
  const double amount = std::atof(amountText.c_str());
  if (!(amount > 0)) return Fail(r, 400, "INVALID_AMOUNT", "金额无效");
  Json& deposits = usdt["deposits"];
  if (!deposits.is_array()) deposits = Json::array();
  std::int64_t id = 500;
  // Deposit ids continue from the largest stored id with a floor of 500, so the first is 501.
  for (const auto& d : deposits) id = std::max(id, d.value("id", std::int64_t{0}));
  const Json rate = usdt.value("rate", Json::object());
  const double fee = usdt.value("pricing", Json::object()).value("fee_percent", 0.0);
  const double unit = rate.value("effective_rate_cny", 0.0) * usdt.value("pricing", Json::object()).value("rmb_to_usd_ratio", 1.0);
  Json d = Json::object();
  d["id"] = id + 1;
  d["user_id"] = body.value("user_id", std::int64_t{1});
  d["chain_id"] = chainID;
  d["token_symbol"] = Text(body, "token_symbol").empty() ? "USDT" : Text(body, "token_symbol");
  char hash[80];
  // tx_hash is a fixed prefix followed by the new id zero-padded to 57 digits, so it differs for
  // each deposit id.
  std::snprintf(hash, sizeof hash, "f1x7ure%057lld", static_cast<long long>(id + 1));
  d["tx_hash"] = hash;
  // The amount is kept as the caller's text, not as the parsed number.
  d["amount_usdt"] = amountText;
  d["confirmations"] = 0;
  d["required_confirmations"] = chain->value("required_confirmations", std::int64_t{1});
  // A deposit under the chain's minimum is stored as below_minimum, a status Advance never moves.
  d["status"] = amount < std::atof(chain->value("min_deposit_usdt", std::string("0")).c_str()) ? "below_minimum" : "confirming";
  d["rate_cny_per_usdt"] = rate.value("effective_rate_cny", 0.0);
  // Example: 20 USDT, fee 1%, rate 7.2 and ratio 0.14 give 20 × 0.99 × 7.2 × 0.14 = 19.9584,
  // stored as 19.96.
  d["credit_usd"] = std::round(amount * (1 - fee / 100) * unit * 100) / 100;
  d["created_at"] = Now(s);
  deposits.push_back(d);
  Ok(r, d);
}

void Status(State& s, const Call& c, Reply& r) {
  Account* a = PlainAuth(s, c, r);
  if (!a) return;
  if (!Usdt(s, r)) return;
  // Each status poll advances the account's deposits one step before answering, so polling drives
  // confirmations and crediting.
  Advance(s.scenario["usdt"], *a);
  // Read after Advance so the reply shows the updated deposits and bonus flags.
  const Json* u = &s.scenario["usdt"];
  Json st = Json::object();
  st["balance"] = a->balance;
  st["rate"] = u->value("rate", Json::object());
  st["first_bonus_elig"] = u->value("pricing", Json::object()).value("first_bonus_elig", false);
  // first_bonus_state is included only once it has a value, such as "granted".
  if (std::string state = u->value("pricing", Json::object()).value("first_bonus_state", std::string()); !state.empty())
    st["first_bonus_state"] = state;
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
  r.Add("POST", "/__fixture/orders/:id", ScriptOrder);
  r.Add("POST", "/__fixture/usdt/deposits", NewDeposit);
  r.Add("POST", "/api/v1/redeem", Redeem);
  r.Add("GET", "/api/v1/redeem/history", RedeemHistory);
  r.Add("GET", "/usdt-pay/api/embed-config", EmbedConfig);
  r.Add("GET", "/usdt-pay/api/bootstrap", Bootstrap);
  r.Add("GET", "/usdt-pay/api/status", Status);
}

}  // namespace fixturesite
