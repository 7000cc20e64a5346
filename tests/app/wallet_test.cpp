// The wallet operations against the fixture site: top-up orders that one
// request id can never place twice (journal states, conflicts, failed and
// damaged journals), following an order's state, redemption faults, and the
// wallet read's fatal and partial failures.
#include <filesystem>
#include <fstream>
#include <span>

#include <gtest/gtest.h>

#include "app/auth_stand.h"
#include "app/handler.h"
#include "app/wallet.h"
#include "localstate/store_impl.h"
#include "platform/api_error.h"
#include "platform/json_forms.h"

namespace {

using apptest::codeOf;
using fixturesite::Fault;

// The fixture site's starting data. User 7 has a balance of 12.5. Alipay allows up to 5000 and
// wxpay only up to 550, so 600 fits one method but not the other. A 5 percent discount tier starts
// at 100. There is one balance redeem code worth 10 and a visible USDT embed config.
const char* kScenario = R"({
  "users": [{"id": 7, "email": "ada@site.test", "password": "old-secret-1", "username": "ada", "balance": 12.5}],
  "checkout": {
    "methods": {
      "alipay": {"payment_type": "alipay", "currency": "CNY", "single_min": 1, "single_max": 5000},
      "wxpay": {"payment_type": "wxpay", "currency": "CNY", "single_min": 1, "single_max": 550}
    },
    "balance_disabled": false, "balance_recharge_multiplier": 1,
    "recharge_bonus_mode": "discount", "recharge_bonus_tiers": [{"min_amount": 100, "bonus_percent": 5}]
  },
  "orders": [],
  "redeem_codes": [{"code": "KORVEL-10USD", "type": "balance", "value": 10}],
  "redemptions": [],
  "usdt": {"embed_config": {"visible": true, "fee_percent": 0, "supported_tokens": ["USDT"]}}
})";

// A 36-character request id, inside the 16–128 byte window that placing requires. Later tests
// build other ids from its prefix so that each one gets a journal of its own.
const std::string kRequest = "5f0c8a2e-6b1d-4c4e-9a37-0d2b7c1e9f40";
// The site's order-creation endpoint. Counting POSTs to it shows whether an order request actually
// left the app.
constexpr const char* kOrders = "/api/v1/payment/orders";

// The Service over the fixture site, signed in as Ada.
struct WalletStand : apptest::SiteStand {
  // Signs in during construction so every later Service call in a test runs with a session. A
  // failed login is reported but does not stop the stand from being built.
  WalletStand() : SiteStand(nullptr, kScenario) {
    app::SessionView v;
    auto e = login("ada@site.test", "old-secret-1", v);
    EXPECT_FALSE(e) << e.Message();
  }

  // Builds the placing shape of a PaymentRequest: only RequestID, Amount and Method are set and
  // OrderID is left untouched.
  base::Error pay(const std::string& id, const std::string& amount, const std::string& method, app::PaymentResult& out) {
    app::PaymentRequest req;
    req.RequestID = id;
    req.Amount = amount;
    req.Method = method;
    return service->Payment(ctx, req, out);
  }
  // Builds the following shape: only OrderID is set, because RequestRules shows that an order id
  // combined with any placing field is refused.
  base::Error follow(std::int64_t order, app::PaymentResult& out) {
    app::PaymentRequest req;
    req.OrderID = order;
    return service->Payment(ctx, req, out);
  }
  // Counts the POSTs to the order endpoint that the fixture site recorded, which tells whether an
  // order was sent.
  std::size_t ordersSent() const { return site.Requests("POST", kOrders).size(); }
  // The journal file for user 7 and this request id, under the stand's temporary data directory,
  // where tests read, plant or block it.
  std::string journalPath(const std::string& id) const { return tmp / ("data/" + app::paymentName(7, id)); }
  // Reads the whole file as raw bytes so a damaged journal can be compared byte for byte. A file
  // that cannot be opened yields an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(Payment, RecordNamesAreFixedPatterns) {
  // The request id enters only as the first 12 bytes of its SHA-256 digest.
  EXPECT_EQ(app::paymentName(7, "abc"), "payment-u7-ba7816bf8f01cfea414140de.json");
  // Order records are named by user and order id directly, with no digest involved.
  EXPECT_EQ(app::orderName(7, 1001), "order-u7-1001.json");
}

// Every refused request shape must come back as invalid_request with state "unknown", and the
// later checks show that nothing is written or sent for it.
TEST(Payment, RequestRules) {
  WalletStand s;
  // Each case's PaymentRequest is brace-initialised in the order RequestID, Amount, Method,
  // OrderID, the same fields pay() and follow() set by name.
  struct Case {
    const char* what;
    app::PaymentRequest req;
    std::string message;
  } cases[] = {
      {"15 bytes", {std::string(15, 'a'), "10", "alipay", 0}, "下单需要 16–128 字符的稳定 request_id，重试须使用原值"},
      {"129 bytes", {std::string(129, 'a'), "10", "alipay", 0}, "下单需要 16–128 字符的稳定 request_id，重试须使用原值"},
      {"trailing space", {kRequest + " ", "10", "alipay", 0}, "下单需要 16–128 字符的稳定 request_id，重试须使用原值"},
      {"leading tab", {"\t" + kRequest, "10", "alipay", 0}, "下单需要 16–128 字符的稳定 request_id，重试须使用原值"},
      {"no request id", {"", "10", "alipay", 0}, "下单需要 16–128 字符的稳定 request_id，重试须使用原值"},
      {"negative order id", {"", "", "", -1}, "订单编号无效"},
      {"order id with an amount", {"", "10", "", 42}, "订单查询不能同时携带下单参数"},
      {"order id with a request id", {kRequest, "", "", 42}, "订单查询不能同时携带下单参数"},
      {"order id with a method", {"", "", "alipay", 42}, "订单查询不能同时携带下单参数"},
  };
  // The request id is measured in bytes and used exactly as given: 15 or 129 bytes, or any leading
  // or trailing white space, is refused rather than trimmed.
  for (auto& c : cases) {
    app::PaymentResult out;
    base::Error err = s.service->Payment(s.ctx, c.req, out);
    EXPECT_EQ(codeOf(err), "invalid_request") << c.what;
    EXPECT_EQ(err.Message(), c.message) << c.what;
    EXPECT_EQ(out.State, "unknown") << c.what;
  }
  // The amount's own rules come back unchanged, and nothing is written for refused requests.
  app::PaymentResult out;
  // Amount and method checks run only after the request id passes. 10.555 has three decimals, card
  // is not a configured method, and 600 exceeds wxpay's single_max of 550 although it would fit
  // alipay's 5000.
  EXPECT_EQ(s.pay(kRequest, "10.555", "alipay", out).Message(), "金额最多保留两位小数");
  EXPECT_EQ(s.pay(kRequest, "10", "card", out).Message(), "此支付方式当前不可用");
  EXPECT_EQ(s.pay(kRequest, "600", "wxpay", out).Message(), "充值金额不在该支付方式的允许范围内");
  EXPECT_FALSE(std::filesystem::exists(s.journalPath(kRequest)));
  EXPECT_EQ(s.ordersSent(), 0u);

  // Bounds that pass: exactly 16 and 128 bytes.
  EXPECT_FALSE(s.pay(std::string(16, 'b'), "10", "alipay", out)) << "16 bytes";
  // 16 bytes and 128 bytes are both accepted, so both bounds are inclusive.
  EXPECT_FALSE(s.pay(std::string(128, 'c'), "10", "alipay", out)) << "128 bytes";
  // Two POSTs: one for each accepted bound, none for the refused requests above.
  EXPECT_EQ(s.ordersSent(), 2u);
}

TEST(Payment, OneRequestIdPlacesOneOrder) {
  WalletStand s;
  app::PaymentResult first;
  ASSERT_FALSE(s.pay(kRequest, "100", "alipay", first));
  EXPECT_EQ(first.RequestID, kRequest);
  ASSERT_GE(first.OrderID, 1);
  EXPECT_EQ(first.State, "pending");
  ASSERT_TRUE(first.Payment);
  EXPECT_EQ(first.Payment->PayAmount, 95);  // the 5 % tier from 100 yuan
  EXPECT_FALSE(first.Payment->QRCode.empty());
  ASSERT_TRUE(first.Order);
  EXPECT_EQ(first.Order->Status, "PENDING");

  // The order record keeps the pay link for reopening the payment page.
  platform::Payment kept;
  // findPayment reads back the order record kept when the order was placed, looked up by user 7
  // and the order id.
  ASSERT_FALSE(s.service->findPayment(7, first.OrderID, kept));
  EXPECT_EQ(kept.PayURL, first.Payment->PayURL);

  // A double click or a retry: the same order comes back with its current state.
  s.site.SetFault("GET", "/api/v1/payment/orders/" + std::to_string(first.OrderID),
                  Fault::Envelope(200, "0", "ok", "",
                                  R"({"id":)" + std::to_string(first.OrderID) +
                                      R"(,"amount":100,"pay_amount":95,"status":"PAID","order_type":"balance"})"));
  // The fault makes the site report PAID for this order. The retry therefore shows that the state
  // is fetched fresh (PAID maps to processing), while the pay link still comes from the first
  // placement.
  app::PaymentResult again;
  ASSERT_FALSE(s.pay(kRequest, "100", "alipay", again));
  EXPECT_EQ(again.OrderID, first.OrderID);
  EXPECT_EQ(again.State, "processing");
  ASSERT_TRUE(again.Payment);
  EXPECT_EQ(again.Payment->PayURL, first.Payment->PayURL);
  // Still one POST: the retry was answered from the journal, not by placing again.
  EXPECT_EQ(s.ordersSent(), 1u);

  // The same id with another amount or method is a conflict; nothing is sent.
  for (auto [amount, method] : {std::pair{"100.00", "alipay"}, std::pair{"100", "wxpay"}, std::pair{"50", "alipay"}}) {
    app::PaymentResult out;
    base::Error err = s.pay(kRequest, amount, method, out);
    EXPECT_EQ(codeOf(err), "request_conflict") << amount << " " << method;
    EXPECT_EQ(err.Message(), "同一个 request_id 不能对应不同金额或支付方式");
  }
  EXPECT_EQ(s.ordersSent(), 1u);
}

TEST(Payment, AFailedOrderRequestIsNeverSentAgain) {
  WalletStand s;
  // Every way the order request can fail leaves the journal "sent".
  std::vector<std::pair<const char*, Fault>> failures = {
      {"server error", Fault::Status(500, 500, "boom")},
      {"connection dropped", Fault::Drop()},
      {"answer cut short", Fault::Truncated(200, R"({"code":0,"data":{"order_id":)")},
      {"answer without order id", Fault::Envelope(200, "0", "ok", "", R"({"order_id":0})")},
  };
  std::size_t sent = 0;
  for (auto& [what, fault] : failures) {
    // The first 30 characters of kRequest plus the loop count give each failure its own
    // 31-character request id, so every case starts without a journal.
    const std::string id = kRequest.substr(0, 30) + std::to_string(sent);
    s.site.SetFault("POST", kOrders, fault);
    app::PaymentResult out;
    base::Error err = s.pay(id, "10", "alipay", out);
    // Incremented before the checks because every failure kind, a dropped connection included,
    // still counts as one POST that reached the site.
    ++sent;
    EXPECT_EQ(codeOf(err), "payment_uncertain") << what;
    EXPECT_EQ(err.Message(), "充值下单结果未确认，未自动重试；请检查平台订单") << what;
    EXPECT_EQ(out.RequestID, id) << what;
    EXPECT_EQ(s.ordersSent(), sent) << what;

    // The retry with the same request id, after the site recovered: nothing is sent.
    s.site.ClearFault("POST", kOrders);
    // The site now answers normally, yet the retry is refused with a different message. The
    // journal already marks this id as sent, so the POST count stays the same.
    err = s.pay(id, "10", "alipay", out);
    EXPECT_EQ(codeOf(err), "payment_uncertain") << what;
    EXPECT_EQ(err.Message(), "此充值请求已发送但结果未确认，未重复下单；请检查平台订单") << what;
    EXPECT_EQ(s.ordersSent(), sent) << what;
  }

  // Through the bridge the page gets the fault together with the request id.
  const base::EmbeddedTree noPages{std::span<const base::EmbeddedFile>()};
  // The 64-character value given to the handler is the one sent in the session header below, so
  // the bridge call is accepted.
  app::Handler handler(*s.service, noPages, std::string(64, 'a'), false);
  app::BridgeRequest req;
  req.method = "POST";
  req.target = "/local/payment";
  req.host = "127.0.0.1:5000";
  req.headers = {{"X-Korvel-Session", std::string(64, 'a')}};
  // The id ending in "0" belongs to the first failure case, whose journal is already marked sent.
  // The bridge call therefore gets the uncertain fault without another POST.
  const std::string id = kRequest.substr(0, 30) + "0";
  req.body = R"({"request_id":")" + id + R"(","amount":"10","method":"alipay"})";
  app::BridgeResponse resp = handler.Serve(s.ctx, req);
  base::json::Value env;
  ASSERT_FALSE(base::json::Parse(resp.body, env)) << resp.body;
  // The fault becomes HTTP 400. The envelope carries the error code and, in data, the request id
  // and the state "unknown".
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(env["error"]["code"], "payment_uncertain");
  EXPECT_EQ(env["data"]["request_id"], id);
  EXPECT_EQ(env["data"]["state"], "unknown");
}

TEST(Payment, JournalsThatCannotBeTrustedStopTheOrder) {
  WalletStand s;
  // Damaged: the error comes back, the bytes stay exactly as they were, nothing is sent.
  const std::string damaged = "{\"request_id\":\"" + kRequest + "\",\"attempted\":tr";
  // The data directory is created by hand because the journal is written directly here, before the
  // Service has stored anything.
  std::filesystem::create_directories(s.tmp / "data");
  {
    // Scoped so the stream is flushed and closed before pay reads the file.
    std::ofstream(s.journalPath(kRequest), std::ios::binary) << damaged;
  }
  app::PaymentResult out;
  base::Error err = s.pay(kRequest, "10", "alipay", out);
  EXPECT_EQ(err.Message(), "本地操作记录损坏，未继续写入");
  // Byte-for-byte equality shows the damaged journal was left in place, not rewritten.
  EXPECT_EQ(WalletStand::read(s.journalPath(kRequest)), damaged);

  // An answered journal without an order id.
  const std::string other = kRequest.substr(0, 35) + "9";
  // A journal that is marked attempted and holds a payment answer whose order_id is 0. It is
  // written through the Service's own store so it has the form Payment reads.
  base::json::Value j = base::json::Object()
                            .Put("request_id", other)
                            .Put("amount", "10")
                            .Put("method", "alipay")
                            .Put("attempted", true)
                            .Put("payment", base::json::Object().Put("order_id", 0).Build())
                            .Build();
  ASSERT_FALSE(s.service->store().WriteJSON(app::paymentName(7, other), j));
  err = s.pay(other, "10", "alipay", out);
  EXPECT_EQ(codeOf(err), "journal_unavailable");
  EXPECT_EQ(err.Message(), "本地订单记录缺少编号，未重新下单");

  // A journal that cannot be written: the order is not sent.
  const std::string blocked = kRequest.substr(0, 35) + "8";
  // A directory at the journal's path makes writing the journal fail. pay returns an error and no
  // POST goes out, so an order is never sent before its journal is written.
  std::filesystem::create_directories(s.journalPath(blocked));
  EXPECT_TRUE(s.pay(blocked, "10", "alipay", out));
  EXPECT_EQ(s.ordersSent(), 0u);
}

TEST(Payment, AnOrderWhoseRecordCannotBeKeptStillComesBack) {
  WalletStand s;
  // The next order of the fixture site is 1001; its order record's place is taken.
  std::filesystem::create_directories(s.tmp / ("data/" + app::orderName(7, 1001)));
  app::PaymentResult out;
  base::Error err = s.pay(kRequest, "10", "alipay", out);
  EXPECT_EQ(codeOf(err), "payment_journal_failed");
  EXPECT_EQ(err.Message(), "订单已创建，但支付入口记录保存失败；请在网站查看订单");
  // Although the record could not be kept, the result still carries the order id and the pay link,
  // and the error says the order exists.
  EXPECT_EQ(out.OrderID, 1001);
  ASSERT_TRUE(out.Payment);
  EXPECT_FALSE(out.Payment->PayURL.empty());
  // The journal was answered, so the retry neither sends nor loses the order.
  std::filesystem::remove(s.tmp / ("data/" + app::orderName(7, 1001)));
  // With the directory gone, the retry is served from the already answered journal: the same order
  // 1001 comes back and the POST count stays at one.
  ASSERT_FALSE(s.pay(kRequest, "10", "alipay", out));
  EXPECT_EQ(out.OrderID, 1001);
  EXPECT_EQ(s.ordersSent(), 1u);
}

TEST(Payment, OrderStatesAsThePageSeesThem) {
  struct Case {
    const char* status;
    const char* state;
  } cases[] = {
      {"PENDING", "pending"},     {"PAID", "processing"},   {"RECHARGING", "processing"},
      {"COMPLETED", "credited"},  {"FAILED", "closed"},     {"EXPIRED", "closed"},
      {"CANCELLED", "closed"},    {"REFUNDED", "closed"},   {"PARTIALLY_REFUNDED", "closed"},
      {"paid", "unknown"},        {"", "unknown"},          {"COMPLETED ", "unknown"},
  };
  // Only exact upper-case statuses map to a state. Lower case, an empty status or a trailing space
  // all yield "unknown", and every refund or ending status yields "closed".
  for (const auto& c : cases) EXPECT_EQ(app::paymentState(c.status), c.state) << c.status;
}

TEST(Payment, FollowingAnOrder) {
  WalletStand s;
  app::PaymentResult placed;
  ASSERT_FALSE(s.pay(kRequest, "20", "alipay", placed));
  const std::string path = "/api/v1/payment/orders/" + std::to_string(placed.OrderID);
  // Replaces the site's answer for this order's lookup with the given data body, wrapped in a
  // successful envelope.
  auto answer = [&](const std::string& order) {
    s.site.SetFault("GET", path, Fault::Envelope(200, "0", "ok", "", order));
  };
  const std::string id = std::to_string(placed.OrderID);

  // Followed by order id alone, a closed order comes back with no request id and no balance,
  // because only a credited order has its balance read.
  answer(R"({"id":)" + id + R"(,"status":"PARTIALLY_REFUNDED","order_type":"balance"})");
  app::PaymentResult out;
  ASSERT_FALSE(s.follow(placed.OrderID, out));
  EXPECT_EQ(out.State, "closed");
  EXPECT_TRUE(out.RequestID.empty());
  EXPECT_FALSE(out.Balance);

  // One answer names another order (99) and the other names the right order with order_type
  // subscription. Both are refused, so an answer must match the id asked for and the balance order
  // type.
  for (const std::string& foreign : {std::string(R"({"id":99,"status":"PENDING","order_type":"balance"})"),
                                     R"({"id":)" + id + R"(,"status":"PENDING","order_type":"subscription"})"}) {
    answer(foreign);
    base::Error err = s.follow(placed.OrderID, out);
    EXPECT_EQ(codeOf(err), "order_unverified") << foreign;
    EXPECT_EQ(err.Message(), "订单响应归属或类型不符");
  }

  // A 502 on the lookup is an error, yet the result still names the order and reports the state
  // "unknown".
  s.site.SetFault("GET", path, Fault::Status(502, 502, "bad gateway"));
  EXPECT_TRUE(s.follow(placed.OrderID, out));
  EXPECT_EQ(out.State, "unknown");
  EXPECT_EQ(out.OrderID, placed.OrderID);

  // Paying on the hosted page completes the order: the fresh balance comes back.
  s.site.ClearFaults();
  // A plain HTTP client with a 10-second timeout opens the pay link, which the fixture site treats
  // as paying the order.
  base::http::Client http(base::http::Options{std::chrono::seconds(10)});
  base::http::Request pay;
  pay.url = placed.Payment->PayURL;
  base::http::Response resp;
  ASSERT_FALSE(http.Do(s.ctx, pay, resp));
  // Two follows are needed after paying. The first still reports processing with no balance; the
  // second reports credited.
  ASSERT_FALSE(s.follow(placed.OrderID, out));
  EXPECT_EQ(out.State, "processing");
  EXPECT_FALSE(out.Balance);
  ASSERT_FALSE(s.follow(placed.OrderID, out));
  EXPECT_EQ(out.State, "credited");
  // Followed by order id alone, an order placed here still carries its pay link and QR picture.
  ASSERT_TRUE(out.Payment);
  EXPECT_EQ(out.Payment->PayURL, placed.Payment->PayURL);
  // rfind at position 0 is a prefix test: the QR picture is an SVG data URL in base64.
  EXPECT_EQ(out.QRImage.rfind("data:image/svg+xml;base64,", 0), 0u);
  ASSERT_TRUE(out.Balance);
  // 12.5 starting balance plus the 20 paid gives 32.5.
  EXPECT_DOUBLE_EQ(*out.Balance, 32.5);

  // With the profile read failing, the follow still succeeds and reports credited, but the balance
  // is absent and BalanceError explains why.
  s.site.SetFault("GET", "/api/v1/user/profile", Fault::Status(500, 500, "boom"));
  ASSERT_FALSE(s.follow(placed.OrderID, out));
  EXPECT_EQ(out.State, "credited");
  EXPECT_FALSE(out.Balance);
  EXPECT_FALSE(out.BalanceError.empty());
}

TEST(Redeem, SiteRefusalsBecomeTheirFaults) {
  // Builds a site error with the given status, reason, message and uncertain flag, in the form
  // redeemFault receives from the platform layer.
  auto api = [](int status, std::string reason, std::string message, bool uncertain = false) {
    platform::APIError e;
    e.Status = status;
    e.Reason = std::move(reason);
    e.Message = std::move(message);
    e.Uncertain = uncertain;
    return platform::MakeAPIError(std::move(e));
  };
  // The cases show how redeemFault decides. Reasons are matched regardless of case, and several
  // reasons share one code. When the reason is unknown or empty, the message text is matched. The
  // uncertain flag takes precedence over the reason. A 401 or 403 passes through unchanged even
  // with a known reason.
  struct Case {
    const char* what;
    base::Error err;
    std::string code;  // "(same)": comes back unchanged
    std::string message;
  } cases[] = {
      {"used", api(409, "REDEEM_CODE_USED", "x"), "redeem_code_used", "兑换码已被使用，请先查看兑换记录"},
      {"used, lower case", api(409, "redeem_code_used", "x"), "redeem_code_used", "兑换码已被使用，请先查看兑换记录"},
      {"already used", api(409, "REDEEM_ALREADY_USED", "x"), "redeem_code_used", "兑换码已被使用，请先查看兑换记录"},
      {"code already used", api(409, "REDEEM_CODE_ALREADY_USED", "x"), "redeem_code_used",
       "兑换码已被使用，请先查看兑换记录"},
      {"conflict", api(409, "REDEEM_CODE_CONFLICT", "x"), "redeem_code_used", "兑换码已被其他账号使用，请核对购码订单"},
      {"not found", api(404, "REDEEM_NOT_FOUND", "x"), "redeem_code_not_found", "兑换码不存在，请检查是否完整粘贴"},
      {"code not found", api(404, "REDEEM_CODE_NOT_FOUND", "x"), "redeem_code_not_found",
       "兑换码不存在，请检查是否完整粘贴"},
      {"locked", api(409, "REDEEM_CODE_LOCKED", "x"), "redeem_code_locked", "兑换码正在处理，请稍后刷新余额和兑换记录核对"},
      {"expired", api(400, "REDEEM_CODE_EXPIRED", "x"), "redeem_code_invalid", "兑换码无效或已失效，请检查卡密或联系商家"},
      {"invalid", api(400, "REDEEM_CODE_INVALID", "x"), "redeem_code_invalid", "兑换码无效或已失效，请检查卡密或联系商家"},
      {"invalid redeem code", api(400, "INVALID_REDEEM_CODE", "x"), "redeem_code_invalid",
       "兑换码无效或已失效，请检查卡密或联系商家"},
      {"disabled", api(400, "REDEEM_CODE_DISABLED", "x"), "redeem_code_invalid", "兑换码无效或已失效，请检查卡密或联系商家"},
      {"rate limited", api(429, "REDEEM_RATE_LIMITED", "x"), "too_frequent", "输错太多次了，请稍后再试"},
      {"invitation code", api(400, "REDEEM_CODE_UNSUPPORTED_TYPE", "x"), "redeem_code_unsupported_type",
       "这是注册用的邀请码，不能在这里兑换"},
      {"message: Already Used", api(400, "", "Code Already Used"), "redeem_code_used", "兑换码已被使用，请先查看兑换记录"},
      {"message: 已使用", api(400, "OTHER", "该码已使用"), "redeem_code_used", "兑换码已被使用，请先查看兑换记录"},
      {"message: not found", api(400, "", "Code NOT FOUND"), "redeem_code_not_found", "兑换码不存在，请检查是否完整粘贴"},
      {"message: invalid code", api(400, "", "Invalid Code given"), "redeem_code_invalid",
       "兑换码无效或已失效，请检查卡密或联系商家"},
      {"message: 兑换码无效", api(400, "", "兑换码无效"), "redeem_code_invalid", "兑换码无效或已失效，请检查卡密或联系商家"},
      {"uncertain", api(200, "REDEEM_CODE_USED", "x", true), "redeem_uncertain",
       "兑换结果未确认，未自动重试；请先刷新余额和兑换记录核对，不要重复提交"},
      {"session refused", api(401, "REDEEM_CODE_USED", "expired"), "(same)", "expired"},
      {"forbidden", api(403, "REDEEM_CODE_USED", "forbidden"), "(same)", "forbidden"},
      {"unknown reason", api(400, "SOMETHING", "whatever"), "(same)", "whatever"},
      {"not a site error", base::Error::New("already used"), "(same)", "already used"},
  };
  // Each case runs through redeemFault on its own. The message is compared first, since it must
  // hold for mapped and unchanged errors alike.
  for (const auto& c : cases) {
    base::Error got = app::redeemFault(c.err);
    EXPECT_EQ(got.Message(), c.message) << c.what;
    // "(same)" means redeemFault returned the error without turning it into a Fault, so AsFault
    // finds none.
    if (c.code == "(same)")
      EXPECT_EQ(app::AsFault(got), nullptr) << c.what;
    else
      EXPECT_EQ(codeOf(got), c.code) << c.what;
  }
}

TEST(Redeem, CodesAreCheckedThenRedeemedOnce) {
  WalletStand s;
  platform::RedeemResult r;
  app::RedeemRequest req;
  // Three spaces are only white space, so the code is empty after trimming; 129 characters is over
  // the length allowed. Both are refused before any POST.
  for (auto [code, message] : {std::pair<std::string, std::string>{"   ", "请粘贴卡密或兑换码"},
                               {std::string(129, 'X'), "兑换码过长，请检查是否粘贴了其他内容"}}) {
    req.Code = code;
    base::Error err = s.service->Redeem(s.ctx, req, r);
    EXPECT_EQ(codeOf(err), "invalid_request");
    EXPECT_EQ(err.Message(), message);
  }
  EXPECT_TRUE(s.site.Requests("POST", "/api/v1/redeem").empty());

  // The surrounding spaces and newline are trimmed, so the text matches the fixture's redeem code.
  req.Code = "  KORVEL-10USD\n";
  ASSERT_FALSE(s.service->Redeem(s.ctx, req, r));
  EXPECT_EQ(r.Value, 10);
  // 12.5 plus the code's value of 10 gives 22.5.
  EXPECT_EQ(r.NewBalance, 22.5);
  // Redeeming the same code again is refused by the site, and redeemFault turns that into
  // redeem_code_used.
  EXPECT_EQ(codeOf(s.service->Redeem(s.ctx, req, r)), "redeem_code_used");
  req.Code = "NOPE";
  EXPECT_EQ(codeOf(s.service->Redeem(s.ctx, req, r)), "redeem_code_not_found");
}

TEST(WalletRead, FatalAndPartialFailures) {
  WalletStand s;
  app::Wallet w;
  // The baseline read with no faults: the user, both checkout methods and the USDT config are
  // present, and no partial error is set.
  ASSERT_FALSE(s.service->Wallet(s.ctx, w));
  EXPECT_EQ(w.User.ID, 7);
  EXPECT_EQ(w.Checkout.Methods.size(), 2u);
  ASSERT_TRUE(w.USDTConfig);
  EXPECT_TRUE(w.CheckoutError.empty() && w.OrderError.empty() && w.RedemptionError.empty());

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    Fault fault;
    bool fatal;
    std::string app::Wallet::*member;  // the error member filled when not fatal
  } cases[] = {
      {"checkout forbidden", "GET", "/api/v1/payment/checkout-info", Fault::Status(403, 403, "forbidden"), true, nullptr},
      {"checkout broken", "GET", "/api/v1/payment/checkout-info", Fault::Status(500, 500, "boom"), false,
       &app::Wallet::CheckoutError},
      {"orders broken", "GET", "/api/v1/payment/orders/my", Fault::Status(500, 500, "boom"), false,
       &app::Wallet::OrderError},
      {"orders forbidden", "GET", "/api/v1/payment/orders/my", Fault::Status(403, 403, "forbidden"), true, nullptr},
      {"history null", "GET", "/api/v1/redeem/history", Fault::Envelope(200, "0", "ok", "", "null"), false,
       &app::Wallet::RedemptionError},
      {"history forbidden", "GET", "/api/v1/redeem/history", Fault::Status(403, 403, "forbidden"), true, nullptr},
      {"usdt service broken", "GET", "/usdt-pay/api/embed-config", Fault::Status(500, 500, "boom"), false, nullptr},
      {"usdt refused", "GET", "/usdt-pay/api/embed-config", Fault::Raw(403, R"({"error":"forbidden"})"), true, nullptr},
      {"profile broken", "GET", "/api/v1/user/profile", Fault::Status(500, 500, "boom"), true, nullptr},
  };
  // Faults are cleared each round so exactly one endpoint fails per case.
  for (auto& c : cases) {
    s.site.ClearFaults();
    s.site.SetFault(c.method, c.path, c.fault);
    base::Error err = s.service->Wallet(s.ctx, w);
    // A 403 on any endpoint, a USDT refusal and a failed profile read are fatal. A 500 or a null
    // history only fill their error member.
    EXPECT_EQ(static_cast<bool>(err), c.fatal) << c.what << ": " << err.Message();
    if (c.fatal) continue;
    // The user comes back for every non-fatal case, so the profile read is what a partial wallet
    // is built around.
    EXPECT_EQ(w.User.ID, 7) << c.what;
    for (auto member : {&app::Wallet::CheckoutError, &app::Wallet::OrderError, &app::Wallet::RedemptionError})
      EXPECT_EQ((w.*member).empty(), member != c.member) << c.what;
    // A broken USDT service is non-fatal yet sets no error member: the config is simply left
    // empty.
    if (c.member == nullptr) {
      EXPECT_FALSE(w.USDTConfig) << c.what;
    }
  }

  // An ended call is fatal whatever failed.
  s.site.ClearFaults();
  // A cancelled context makes walletFatal true for any error, while the same error on the live
  // context is not fatal.
  base::Context ended = s.ctx.WithCancel();
  ended.Cancel();
  EXPECT_TRUE(app::walletFatal(ended, base::Error::New("x")));
  EXPECT_FALSE(app::walletFatal(s.ctx, base::Error::New("x")));

  // The answer keeps every member the page reads.
  ASSERT_FALSE(s.service->Wallet(s.ctx, w));
  // toJson keeps the members the page reads. An empty CheckoutError leaves no checkout_error key
  // at all.
  base::json::Value v = app::toJson(w);
  EXPECT_EQ(v["usdt_config"]["visible"], true);
  EXPECT_TRUE(v["orders"].is_array());
  EXPECT_TRUE(v["redemptions"].is_array());
  EXPECT_FALSE(v.contains("checkout_error"));
}

}  // namespace
