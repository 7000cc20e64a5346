// Wallet endpoints against the fixture site with the demo scenario: checkout
// settings and the payment checks, orders placed exactly once, redemptions,
// histories that are never taken as empty, and the USDT service.
#include "platform/api_error.h"
#include "platform/json_forms.h"
#include "stand.h"

namespace {

using fixturesite::Fault;

// Fixture on the demo scenario; CheckoutAnswers lets a test swap the checkout-info answer that
// both Checkout and ValidatePayment read.
class Wallet : public teststand::DemoStand {
 protected:
  // The body goes through Data, so the client still receives a normal answer, only with this
  // checkout record in it.
  void CheckoutAnswers(const std::string& data) { site.SetFault("GET", "/api/v1/payment/checkout-info", Data(data)); }
};

// The demo offers four methods, and only alipay and wxpay in accepted currencies come through; the
// second answer shows the filter working on both name and currency.
TEST_F(Wallet, CheckoutKeepsOnlyAlipayAndWxpayInKnownCurrencies) {
  platform::Checkout c;
  ASSERT_FALSE(client->Checkout(ctx, c));
  ASSERT_EQ(c.Methods.size(), 2u);  // the demo also offers "usdt" and a EUR card method
  EXPECT_EQ(c.Methods.at("wxpay").SingleMax, 550);
  EXPECT_EQ(c.BonusMode, "discount");
  ASSERT_EQ(c.BonusTiers.size(), 2u);

  // alipay in USD stays. wxpay is dropped for its EUR currency, and usdt is dropped for its name
  // even though CNY is accepted, which leaves one method.
  CheckoutAnswers(R"({"methods":{"alipay":{"currency":"USD"},"wxpay":{"currency":"EUR"},"usdt":{"currency":"CNY"}},"balance_disabled":false})");
  ASSERT_FALSE(client->Checkout(ctx, c));
  ASSERT_EQ(c.Methods.size(), 1u);
  EXPECT_TRUE(c.Methods.count("alipay"));

  // A missing balance_disabled, a null methods and a missing methods each give the "incomplete
  // config" error, never a checkout with no methods.
  for (const char* incomplete : {R"({"methods":{"alipay":{"currency":"CNY"}}})", R"({"methods":null,"balance_disabled":false})",
                                 R"({"balance_disabled":false})"}) {
    CheckoutAnswers(incomplete);
    EXPECT_EQ(client->Checkout(ctx, c).Message(), "站点充值配置不完整，未开放下单") << incomplete;
  }
}

TEST_F(Wallet, ValidatePaymentAppliesDiscountBeforeTheMethodLimits) {
  // The tiers are 5% from 100 and 10% from 500. In discount mode an asked 600 costs 600 × 0.9 =
  // 540.
  const std::string discount =
      R"({"methods":{"alipay":{"currency":"CNY","single_min":1,"single_max":5000},"wxpay":{"currency":"CNY","single_min":1,"single_max":550}},
          "balance_disabled":false,"recharge_bonus_mode":"discount",
          "recharge_bonus_tiers":[{"min_amount":100,"bonus_percent":5},{"min_amount":500,"bonus_percent":10}]})";
  std::string bonus = discount;
  // 10 is the length of "discount" with its quotes, so only the mode value changes. In bonus mode
  // the full 600 is paid, which is over wxpay's 550.
  bonus.replace(bonus.find("\"discount\""), 10, "\"bonus\"");
  std::string disabled = discount;
  // 24 is the length of the quoted key plus ":false", so the whole pair flips to true.
  disabled.replace(disabled.find("\"balance_disabled\":false"), 24, "\"balance_disabled\":true");
  // An empty err means the case must succeed; otherwise it is the exact message expected.
  struct Case {
    const std::string* checkout;
    const char* amount;
    const char* method;
    const char* err;
  } cases[] = {
      {&discount, "600", "wxpay", ""},  // pays 540, under the 550 limit
      {&bonus, "600", "wxpay", "充值金额不在该支付方式的允许范围内"},
      {&discount, "600", "alipay", ""},
      {&discount, "0.99", "alipay", "充值金额不在该支付方式的允许范围内"},
      {&discount, "600", "usdt", "此支付方式当前不可用"},
      {&disabled, "600", "alipay", "平台当前未开放余额充值"},
      {&discount, "1.234", "alipay", "金额最多保留两位小数"},
  };
  for (const auto& c : cases) {
    // Each case sets its own checkout answer, so no case depends on the one before it.
    CheckoutAnswers(*c.checkout);
    double amount = 0;
    base::Error err = client->ValidatePayment(ctx, c.amount, c.method, amount);
    // Tests the first character, which is enough to tell an empty err from a message.
    if (*c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.amount << " " << c.method;
    } else {
      EXPECT_FALSE(err) << c.amount << " " << c.method << ": " << err.Message();
      EXPECT_EQ(amount, std::stod(c.amount));  // the amount asked, not the discounted one
    }
  }
  // A malformed amount never reaches the site.
  EXPECT_EQ(site.Requests("GET", "/api/v1/payment/checkout-info").size(), std::size(cases) - 1);
}

// The spaces around " 600 " are accepted, and the body carries the number 600. PayAmount is 540,
// the discounted price under the demo's tiers.
TEST_F(Wallet, SubmitPaymentPlacesOneOrderAndReadsItBack) {
  platform::Payment p;
  ASSERT_FALSE(client->SubmitPayment(ctx, " 600 ", "alipay", p));
  EXPECT_GE(p.OrderID, 1);
  EXPECT_EQ(p.PayAmount, 540);
  EXPECT_FALSE(p.PayURL.empty());
  auto reqs = site.Requests("POST", "/api/v1/payment/orders");
  ASSERT_EQ(reqs.size(), 1u);
  // The exact body pins key order, the balance order type, the hosted redirect source and a
  // return_url built from the site's own base address.
  EXPECT_EQ(reqs[0].body, R"({"amount":600,"payment_type":"alipay","order_type":"balance","is_mobile":false,)"
                          R"("payment_source":"hosted_redirect","return_url":")" +
                              site.BaseURL() + R"(/payment/result"})");

  // The order just placed is read back singly and is still PENDING.
  platform::Order o;
  ASSERT_FALSE(client->Order(ctx, p.OrderID, o));
  EXPECT_EQ(o.Status, "PENDING");
  std::vector<platform::Order> orders;
  ASSERT_FALSE(client->Orders(ctx, orders));
  ASSERT_FALSE(orders.empty());
  EXPECT_EQ(orders[0].ID, p.OrderID);
  // The list asks for page 1 with 8 rows of balance orders only, newest first, so the new order
  // heads it.
  EXPECT_LE(orders.size(), 8u);
  for (const auto& each : orders) EXPECT_EQ(each.OrderType, "balance");
  EXPECT_EQ(site.Requests("GET", "/api/v1/payment/orders/my").back().query, "page=1&page_size=8&order_type=balance");
}

// With the access token revoked, SubmitPayment and Redeem each get a 401 and must not refresh and
// resend. A second attempt could charge or credit twice.
TEST_F(Wallet, MoneyMovingCallsAreNeverRetriedAfterA401) {
  site.RevokeAccessTokens();
  platform::Payment p;
  base::Error err = client->SubmitPayment(ctx, "20", "alipay", p);
  // The 401 is reported as an unconfirmed order, not as a plain sign-in failure, because the site
  // may already have acted.
  EXPECT_EQ(err.Message(), "下单结果未确认：登录已失效。请先检查网站订单，避免重复下单");
  ASSERT_TRUE(platform::AsAPIError(err));
  EXPECT_EQ(platform::AsAPIError(err)->Status, 401);
  EXPECT_EQ(site.Requests("POST", "/api/v1/payment/orders").size(), 1u);

  platform::RedeemResult r;
  err = client->Redeem(ctx, "KORVEL-10USD", r);
  ASSERT_TRUE(platform::AsAPIError(err));
  EXPECT_EQ(platform::AsAPIError(err)->Status, 401);
  EXPECT_EQ(site.Requests("POST", "/api/v1/redeem").size(), 1u);
  // Neither money call tried a token refresh.
  EXPECT_TRUE(site.Requests("POST", "/api/v1/auth/refresh").empty());

  // An ordinary read renews the session and retries.
  std::vector<platform::Order> orders;
  // An ordinary read after the same 401 refreshes once and then succeeds.
  EXPECT_FALSE(client->Orders(ctx, orders));
  EXPECT_EQ(site.Requests("POST", "/api/v1/auth/refresh").size(), 1u);
}

TEST_F(Wallet, UnconfirmedOrdersAreReportedAsSuch) {
  // A dropped connection leaves the order's fate unknown, so the error is marked Uncertain.
  site.SetFault("POST", "/api/v1/payment/orders", Fault::Drop());
  platform::Payment p;
  base::Error err = client->SubmitPayment(ctx, "20", "alipay", p);
  EXPECT_EQ(err.Message(),
            "下单结果未确认：Korvelin网站没有回应；刚才的操作可能已经生效，请先核对结果。请先检查网站订单，避免重复下单");
  ASSERT_TRUE(platform::AsAPIError(err));
  EXPECT_TRUE(platform::AsAPIError(err)->Uncertain);

  // An order_id of 0 counts as no id at all, even when a pay_url is present.
  site.SetFault("POST", "/api/v1/payment/orders", Data(R"({"order_id":0,"pay_url":"https://pay.example/x"})"));
  EXPECT_EQ(client->SubmitPayment(ctx, "20", "alipay", p).Message(),
            "下单响应缺少订单编号，请先检查网站订单，避免重复下单");

  // Three decimals are refused locally, so the POST count stays at 2: the dropped one and the one
  // with id 0.
  EXPECT_EQ(client->SubmitPayment(ctx, "20.001", "alipay", p).Message(), "金额最多保留两位小数");
  EXPECT_EQ(site.Requests("POST", "/api/v1/payment/orders").size(), 2u);
}

// A balance code credits 10 and returns the new balance. Using it again gets a definite
// REDEEM_CODE_USED that is not Uncertain, because the site clearly refused.
TEST_F(Wallet, RedeemCreditsOnceAndDoubtsIncompleteAnswers) {
  platform::RedeemResult r;
  ASSERT_FALSE(client->Redeem(ctx, "KORVEL-10USD", r));
  EXPECT_EQ(r.Type, "balance");
  EXPECT_EQ(r.Value, 10);
  ASSERT_TRUE(r.NewBalance);
  EXPECT_EQ(*r.NewBalance, 52.5);
  EXPECT_EQ(site.Requests("POST", "/api/v1/redeem").back().body, R"({"code":"KORVEL-10USD"})");

  base::Error again = client->Redeem(ctx, "KORVEL-10USD", r);
  const platform::APIError* used = platform::AsAPIError(again);
  ASSERT_TRUE(used);
  EXPECT_EQ(used->Reason, "REDEEM_CODE_USED");
  EXPECT_FALSE(used->Uncertain);

  ASSERT_FALSE(client->Redeem(ctx, "KORVEL-CLAUDE30", r));
  EXPECT_EQ(r.Value, 0);  // a present zero is a complete answer
  EXPECT_EQ(r.GroupName, "Claude 官方");
  EXPECT_EQ(r.ValidityDays, 30);

  // A missing value, an empty type and a null value are each an Uncertain error telling the user
  // to check before resubmitting, since the credit may have happened.
  for (const char* incomplete : {R"({"type":"balance"})", R"({"type":"","value":5})", R"({"type":"balance","value":null})"}) {
    site.SetFault("POST", "/api/v1/redeem", Data(incomplete));
    base::Error err = client->Redeem(ctx, "KORVEL-CONC3", r);
    const platform::APIError* api = platform::AsAPIError(err);
    ASSERT_TRUE(api) << incomplete;
    EXPECT_TRUE(api->Uncertain) << incomplete;
    EXPECT_EQ(err.Message(), "兑换响应不完整，结果未确认；请先刷新余额和兑换记录，不要重复提交") << incomplete;
  }

  // The history is newest first, so the last code redeemed leads it, with its group. It is asked
  // for as page 1 of 10.
  std::vector<platform::Redemption> history;
  ASSERT_FALSE(client->Redemptions(ctx, history));
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history[0].Code, "KORVEL-CLAUDE30");
  ASSERT_TRUE(history[0].Group.has_value());
  EXPECT_EQ(history[0].Group->ID, 1);
  EXPECT_EQ(site.Requests("GET", "/api/v1/redeem/history").back().query, "page=1&page_size=10");
}

// An answer without items, or with items null, is an error. Only an explicit empty items list
// gives empty results.
TEST_F(Wallet, HistoriesAreNeverTakenAsEmpty) {
  site.SetFault("GET", "/api/v1/payment/orders/my", Data(R"({"total":0})"));
  site.SetFault("GET", "/api/v1/redeem/history", Data(R"({"items":null})"));
  std::vector<platform::Order> orders;
  std::vector<platform::Redemption> history;
  EXPECT_EQ(client->Orders(ctx, orders).Message(), "订单清单不完整，无法确认历史订单");
  EXPECT_EQ(client->Redemptions(ctx, history).Message(), "兑换记录不完整，未当作空列表");
  site.SetFault("GET", "/api/v1/payment/orders/my", Data(R"({"items":[]})"));
  site.SetFault("GET", "/api/v1/redeem/history", Data(R"({"items":[]})"));
  EXPECT_FALSE(client->Orders(ctx, orders));
  EXPECT_FALSE(client->Redemptions(ctx, history));
  EXPECT_TRUE(orders.empty());
  EXPECT_TRUE(history.empty());
}

TEST_F(Wallet, RedemptionHistoryAcceptsTheBareListRealSitesSend) {
  // The latest 25 as a bare list, not in order: the 10 newest are kept, newest first.
  std::string rows = "[";
  for (int i = 1; i <= 25; ++i) {
    // 7 and 25 share no factor, so i = 1..25 gives each id 1..25 exactly once, shuffled: i=1 → 8,
    // i=2 → 15, i=4 → 4.
    int id = (i * 7) % 25 + 1;
    if (i > 1) rows += ",";
    rows += R"({"id":)" + std::to_string(id) + R"(,"code":"C)" + std::to_string(id) + R"(","type":"balance","value":1,"status":"used"})";
  }
  rows += "]";
  site.SetFault("GET", "/api/v1/redeem/history", Data(rows));
  std::vector<platform::Redemption> history;
  ASSERT_FALSE(client->Redemptions(ctx, history));
  ASSERT_EQ(history.size(), 10u);
  // Sorted by id descending and cut to 10, the result is ids 25 down to 16.
  for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].ID, 25 - static_cast<std::int64_t>(i));

  // A bare empty list is a real empty history.
  site.SetFault("GET", "/api/v1/redeem/history", Data("[]"));
  ASSERT_FALSE(client->Redemptions(ctx, history));
  EXPECT_TRUE(history.empty());

  // An absent or null history is still never an empty one; a list of the wrong kind is an error.
  for (const char* data : {"null", "", R"({"total":3})", R"(["x"])"}) {
    // Each data given straight in the envelope must fail: null, empty, an object with no items,
    // and a list whose entries are not records.
    site.SetFault("GET", "/api/v1/redeem/history", Fault::Envelope(200, "0", "ok", "", data));
    EXPECT_TRUE(client->Redemptions(ctx, history)) << data;
  }
  // Through Data, an object with no items gets the same "not taken as empty" message that the
  // history check gives.
  site.SetFault("GET", "/api/v1/redeem/history", Data(R"({"total":3})"));
  EXPECT_EQ(client->Redemptions(ctx, history).Message(), "兑换记录不完整，未当作空列表");
}

// A missing or broken USDT service hides the embed without an error. A 403 and a 401 are real
// errors.
TEST_F(Wallet, UsdtEmbedConfigHidesAMissingService) {
  platform::USDTEmbedConfig c;
  ASSERT_FALSE(client->USDTEmbedConfig(ctx, c));
  EXPECT_TRUE(c.Visible);
  EXPECT_EQ(c.SupportedTokens, (std::vector<std::string>{"USDT", "USDC"}));

  struct Case {
    const char* name;
    Fault fault;
    int status;  // 0: hidden without error
  } cases[] = {
      {"not found", Fault::Raw(404, R"({"error":"not_found"})"), 0},
      {"server error", Fault::Raw(502, "bad gateway", "text/plain"), 0},
      {"not JSON", Fault::Raw(200, "<html>"), 0},
      {"connection dropped", Fault::Drop(), 0},
      {"forbidden", Fault::Raw(403, R"({"error":"forbidden","message":"no access"})"), 403},
  };
  for (const auto& cs : cases) {
    site.SetFault("GET", "/usdt-pay/api/embed-config", cs.fault);
    // Visible is set back to true before every case, so each hidden case proves that this call
    // cleared it.
    c.Visible = true;
    base::Error err = client->USDTEmbedConfig(ctx, c);
    if (cs.status == 0) {
      EXPECT_FALSE(err) << cs.name;
      EXPECT_FALSE(c.Visible) << cs.name;
    } else {
      ASSERT_TRUE(platform::AsAPIError(err)) << cs.name;
      EXPECT_EQ(platform::AsAPIError(err)->Status, cs.status) << cs.name;
      // The message comes from the error field, "forbidden", not from the message field.
      EXPECT_EQ(err.Message(), "forbidden");
    }
  }
  // Signed out: the 401 comes back.
  site.ClearFaults();
  ASSERT_FALSE(client->Logout(ctx));
  base::Error signedOut = client->USDTEmbedConfig(ctx, c);
  const platform::APIError* api = platform::AsAPIError(signedOut);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Status, 401);
}

TEST_F(Wallet, UsdtBootstrapAndStatus) {
  platform::USDTBootstrap b;
  ASSERT_FALSE(client->USDTBootstrap(ctx, b));
  EXPECT_EQ(b.User.Email, "demo@korvel.test");
  ASSERT_EQ(b.Chains.size(), 3u);
  // rfind at position 0 is a prefix test: the first chain's QR is a PNG data URL.
  EXPECT_EQ(b.Chains[0].QRDataURL.rfind("data:image/png;base64,", 0), 0u);
  EXPECT_TRUE(b.Chains[1].QRDataURL.empty());  // an SVG picture is not shown
  EXPECT_EQ(b.Deposits.size(), 2u);
  // The USDT service is called with the site's bearer access token.
  auto auth = base::http::HeaderValue(site.Requests("GET", "/usdt-pay/api/bootstrap").back().headers, "Authorization");
  EXPECT_EQ(auth.rfind("Bearer fx-access-", 0), 0u);

  // A data URL that is only the PNG prefix yields no picture, and null deposits become an empty
  // list.
  site.SetFault("GET", "/usdt-pay/api/bootstrap",
                Fault::Raw(200, R"({"chains":[{"id":"x","qr_data_url":"data:image/png;base64,"}],"deposits":null})"));
  ASSERT_FALSE(client->USDTBootstrap(ctx, b));
  EXPECT_TRUE(b.Chains[0].QRDataURL.empty());  // the prefix alone is no picture
  EXPECT_TRUE(b.Deposits.empty());

  platform::USDTStatus s;
  ASSERT_FALSE(client->USDTStatus(ctx, s));
  EXPECT_EQ(s.Balance, 42.5);
  EXPECT_TRUE(s.Rate.has_value());
  EXPECT_EQ(s.Deposits.size(), 2u);
  // Null deposits give an empty list, and an absent rate leaves Rate empty rather than zero.
  site.SetFault("GET", "/usdt-pay/api/status", Fault::Raw(200, R"({"balance":1,"deposits":null})"));
  ASSERT_FALSE(client->USDTStatus(ctx, s));
  EXPECT_TRUE(s.Deposits.empty());
  EXPECT_FALSE(s.Rate.has_value());
  // A 500's error text is trimmed and returned, and the result counts as uncertain.
  site.SetFault("GET", "/usdt-pay/api/status", Fault::Raw(500, R"({"error":"  chain node down  "})"));
  base::Error err = client->USDTStatus(ctx, s);
  EXPECT_EQ(err.Message(), "chain node down");
  EXPECT_TRUE(platform::AsAPIError(err)->Uncertain);
}

}  // namespace
