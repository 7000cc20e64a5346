// Opening pages outside the window: the site's pages with the page's
// language and the typed address, Magpie's own views, a pending order's
// payment page from the order record kept on this computer, and the bridge's
// answers.
#include <fstream>
#include <mutex>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "app/auth_stand.h"
#include "app/handler.h"
#include "localstate/store_impl.h"
#include "platform/json_forms.h"

namespace {

using apptest::codeOf;

// Magpie's driver as far as opening its views goes: whether the gateway
// runs, and which views were shown.
class ViewEngine : public apptest::RecordingEngine {
 public:
  // Installed is set unconditionally while Running comes from the `running` field, so each test
  // picks whether the gateway counts as running; MagpieViews shows out.AlreadyRunning mirrors it.
  engine::Status Status(const base::Context&) override {
    engine::Status s;
    s.Installed = true;
    s.Running = running;
    return s;
  }
  // The view is recorded before showErr is returned, so a failing Show still leaves its view in
  // `shown`; MagpieViews checks `shown` in the failure case too.
  base::Error Show(const base::Context&, const engine::View& view) override {
    shown.push_back(view);
    return showErr;
  }

  // Read by Status; tests set it before opening a view.
  bool running = false;
  // A default-constructed Error counts as success, because the tests treat a default Error as
  // false; set it to make Show fail.
  base::Error showErr;
  // Every view Show was asked for, in order, including ones whose Show failed.
  std::vector<std::string> shown;
};

// Ada (user 7) has top-up orders in every state; user 8 has one of her own.
const char* kScenario = R"({
  "users": [
    {"id": 7, "email": "ada@site.test", "password": "old-secret-1", "username": "ada", "balance": 12.5},
    {"id": 8, "email": "bob@site.test", "password": "bob-secret-1", "username": "bob", "balance": 0}
  ],
  "checkout": {"balance_recharge_multiplier": 1},
  "orders": [
    {"id": 501, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "alipay", "order_type": "balance"},
    {"id": 502, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "COMPLETED", "payment_type": "alipay", "order_type": "balance"},
    {"id": 503, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "wxpay", "order_type": "balance"},
    {"id": 504, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "alipay", "order_type": "balance"},
    {"id": 505, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "alipay", "order_type": "balance"},
    {"id": 506, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "alipay", "order_type": "subscription"},
    {"id": 507, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "alipay", "order_type": "balance"},
    {"id": 508, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "alipay", "order_type": "balance"},
    {"id": 509, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "alipay", "order_type": "balance"},
    {"id": 510, "user_id": 7, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "paid", "payment_type": "alipay", "order_type": "balance"},
    {"id": 601, "user_id": 8, "amount": 20, "pay_amount": 20, "currency": "CNY", "status": "PENDING", "payment_type": "alipay", "order_type": "balance"}
  ]
})";

// A Service over the fixture site whose browser only records the addresses.
struct OpenStand {
  // The fixture site serves kScenario; its BaseURL is the prefix of every expected site address.
  fixturesite::Site site;
  testsupport::TempDir tmp;
  ViewEngine engine;
  std::unique_ptr<platform::Client> client;
  std::unique_ptr<app::Service> service;
  // A background context with no deadline, used for sign-in and every open call.
  base::Context ctx = base::Context::Background();
  // Guards `opened` and the read of `openErr`, since the browser callback runs inside the service
  // and may run on another thread.
  std::mutex mu;
  // Addresses handed to the browser callback; tests drain them with takeOpened.
  std::vector<std::string> opened;
  // Returned by the browser callback; a test sets it to make the browser fail, and the service
  // must pass it back unchanged.
  base::Error openErr;

  // With browser false, openURL is never set and the service has no way to open outside pages
  // (RefusalsOpenNothing relies on this); fixture is passed through to ServiceOptions, and the
  // loopback test shows it lets loopback http pay links open.
  explicit OpenStand(bool browser = true, bool fixture = false) {
    // The scenario has to be loaded before Start so the site serves these users and orders from
    // its first request.
    EXPECT_FALSE(site.LoadScenarioText(kScenario));
    EXPECT_FALSE(site.Start());
    client = platform::Client::New(site.BaseURL());
    app::ServiceOptions o;
    o.platform = client.get();
    o.engine = &engine;
    // The store lives under the temp dir, so the files record() writes and store().Dir() name the
    // same place.
    o.dataDir = tmp / "data";
    o.fixture = fixture;
    // The callback captures `this`, so the stand must outlive the service's use of it; it locks
    // before touching shared state.
    if (browser)
      o.openURL = [this](const std::string& url) {
        std::lock_guard<std::mutex> g(mu);
        opened.push_back(url);
        return openErr;
      };
    // New fills `service` through its out parameter; on failure the message is streamed into the
    // expectation.
    auto e = app::Service::New(o, service);
    EXPECT_FALSE(e) << e.Message();
  }

  // Signs in as user 7 (ada). Payment lookups need a signed-in account, as
  // PaymentNeedsASignedInAccount shows, and they read records filed under that user.
  void signIn() {
    app::SessionView v;
    auto e = service->Session(ctx, "login", "ada@site.test", "old-secret-1", false, v);
    ASSERT_FALSE(e) << e.Message();
  }

  // The order record as placing an order leaves it.
  void record(std::int64_t user, std::int64_t order, std::int64_t recordedID, const std::string& link) {
    // The record holds recordedID, which may differ from the order number in its file name; for
    // example, order 505 recorded as 999 gives the identity-mismatch refusal.
    platform::Payment p;
    p.OrderID = recordedID;
    p.Amount = 20;
    p.PayAmount = 20;
    p.Currency = "CNY";
    p.Status = "PENDING";
    p.PaymentType = "alipay";
    p.PayURL = link;
    // The file name is built from user and order, e.g. user 7 and order 501 give
    // "order-u7-501.json". The damaged-record case writes the same name directly.
    auto e = service->store().Write("order-u" + std::to_string(user) + "-" + std::to_string(order) + ".json", p);
    ASSERT_FALSE(e) << e.Message();
  }

  std::vector<std::string> takeOpened() {
    std::lock_guard<std::mutex> g(mu);
    // Swapping in an empty list means each case sees only the addresses its own call opened.
    return std::exchange(opened, {});
  }

  // A thin wrapper so the tests pass the destination and read the Opened flags without repeating
  // the context.
  base::Error open(app::Destination d, app::Opened& out) { return service->Open(ctx, d, out); }
};

// Site pages get the page's language, and the sign-up and reset pages also get the typed address;
// download targets go to fixed addresses. None of them touch the driver's views.
TEST(Open, SitePagesAndDownloadPages) {
  OpenStand s;
  const std::string site = s.site.BaseURL();
  struct Case {
    const char* what;
    app::Destination dest;
    std::string address;
  };
  // Language is trimmed and lower-cased (" ZH " becomes lang=zh), and one the site does not speak
  // ("de", "xx") is dropped. A typed address is trimmed and percent-encoded ("+" to %2B, "@" to
  // %40), but only when it looks complete: "ada@site" is left out. Download targets ignore the
  // language.
  const Case cases[] = {
      {"orders in the page's language", {"orders", 0, "", " ZH "}, site + "/orders?lang=zh"},
      {"a language the site does not speak", {"orders", 0, "", "de"}, site + "/orders"},
      {"site usage", {"site-usage", 0, "", "ru"}, site + "/usage?lang=ru"},
      {"site usage without language", {"site-usage", 0, "", ""}, site + "/usage"},
      {"sign-up with the typed address", {"register", 0, " ada+x@site.test ", "EN"},
       site + "/register?email=ada%2Bx%40site.test&from=app&lang=en"},
      {"sign-up with an address still being typed", {"register", 0, "ada@site", "zh"},
       site + "/register?from=app&lang=zh"},
      {"sign-up with nothing typed", {"register", 0, "", "xx"}, site + "/register?from=app"},
      {"password reset", {"forgot-password", 0, "ada@site.test", ""},
       site + "/forgot-password?email=ada%40site.test&from=app"},
      {"chat application download", {"cherry-download", 0, "", "en"}, "https://cherry-ai.com/download"},
      {"Magpie website", {"magpie-download", 0, "", "en"}, "https://magpie.sh"},
  };
  for (const auto& c : cases) {
    app::Opened out;
    // Each case asks for one destination; the order id is 0 because none of these is a payment.
    auto e = s.open(c.dest, out);
    ASSERT_FALSE(e) << c.what << ": " << e.Message();
    EXPECT_TRUE(out.Open) << c.what;
    EXPECT_FALSE(out.AlreadyRunning) << c.what;
    // Exactly one address per case, so nothing is opened twice or left over from an earlier case.
    EXPECT_EQ(s.takeOpened(), std::vector<std::string>{c.address}) << c.what;
  }
  // Site pages and download pages go through the browser, never the driver's Show.
  EXPECT_TRUE(s.engine.shown.empty());
}

// Refusals open nothing; a browser failure passes back unchanged; without a browser every outside
// target is unavailable, while the driver's own views still open.
TEST(Open, RefusalsOpenNothing) {
  OpenStand s;
  app::Opened out;
  // Target matching is exact and case-sensitive: "Orders" is refused like an empty or unknown
  // target.
  for (const char* target : {"Orders", "", "settings"}) {
    auto e = s.open({target, 0, "", "en"}, out);
    EXPECT_EQ(codeOf(e), "invalid_request") << target;
    EXPECT_EQ(e.Message(), "不支持的外部入口") << target;
    // `out` is reused across iterations, so this also shows a refusal leaves Open false.
    EXPECT_FALSE(out.Open);
  }
  EXPECT_TRUE(s.takeOpened().empty());

  // The browser's own failure comes back as it is.
  s.openErr = base::Error::New("没有可用的浏览器");
  // With openErr set, the browser's error is the call's error and Open stays false.
  auto e = s.open({"orders", 0, "", ""}, out);
  EXPECT_EQ(e.Message(), "没有可用的浏览器");
  EXPECT_FALSE(out.Open);

  // Without a browser nothing outside can be opened, whatever was asked;
  // Magpie's own window still can.
  OpenStand bare(false);
  // Even the unknown "nowhere" answers unavailable rather than invalid_request, so the missing
  // browser is checked before the target is validated.
  for (const char* target : {"orders", "payment", "magpie-download", "nowhere"}) {
    auto err = bare.open({target, 501, "", ""}, out);
    EXPECT_EQ(codeOf(err), "unavailable") << target;
    EXPECT_EQ(err.Message(), "当前环境无法打开外部页面") << target;
  }
  // A view goes through the driver's Show, not the browser, so it opens without one.
  EXPECT_FALSE(bare.open({"harnesses", 0, "", ""}, out));
  EXPECT_TRUE(out.Open);
}

// Each view goes to the driver once and never to the browser; AlreadyRunning mirrors the gateway's
// running state; a Show failure comes back with its message and both flags false.
TEST(Open, MagpieViews) {
  struct Case {
    const char* target;
    bool running;
    bool showFails;
  };
  const Case cases[] = {
      {"harnesses", false, false},
      {"usage", true, false},
      {"harnesses", true, false},
      {"usage", false, true},
  };
  for (const auto& c : cases) {
    // A fresh stand per case keeps `shown` holding only this case's view.
    OpenStand s;
    s.engine.running = c.running;
    if (c.showFails) s.engine.showErr = base::Error::New("Magpie 的窗口没有回应");
    app::Opened out;
    auto e = s.open({c.target, 0, "", "en"}, out);
    // The view is recorded even when Show fails, because ViewEngine records it before returning
    // showErr.
    EXPECT_EQ(s.engine.shown, std::vector<std::string>{c.target}) << c.target;
    EXPECT_TRUE(s.takeOpened().empty()) << c.target;
    if (c.showFails) {
      EXPECT_EQ(e.Message(), "Magpie 的窗口没有回应");
      EXPECT_FALSE(out.Open);
      EXPECT_FALSE(out.AlreadyRunning);
      continue;
    }
    ASSERT_FALSE(e) << c.target << ": " << e.Message();
    EXPECT_TRUE(out.Open) << c.target;
    EXPECT_EQ(out.AlreadyRunning, c.running) << c.target;
  }
}

// A pending order's payment page opens from the local record only when the site still shows the
// order pending as a top-up and the recorded link passes the link checks.
TEST(Open, PaymentPageOfAPendingOrder) {
  OpenStand s;
  s.signIn();
  // Upper-case scheme, a space and a fragment: the opened address has a lower-case scheme, the
  // space encoded as %20 and the fragment kept.
  s.record(7, 501, 501, "HTTPS://pay.example.test/checkout/501?sig=a b&t=1#top");
  // The record still says PENDING, but the site has order 502 COMPLETED, so the site's status
  // decides.
  s.record(7, 502, 502, "https://pay.example.test/checkout/502");
  s.record(7, 503, 503, "http://pay.example.test/checkout/503");
  // The file for order 505 holds order id 999, so record and order disagree.
  s.record(7, 505, 999, "https://pay.example.test/checkout/999");
  s.record(7, 506, 506, "https://pay.example.test/checkout/506");
  // A user part before the host makes the link refused even over https.
  s.record(7, 507, 507, "https://shop@pay.example.test/checkout/507");
  s.record(7, 508, 508, "https:///checkout/508");
  // Order 509 is user 7's on the site, but its only record is filed under user 8, so the signed-in
  // user 7 finds none.
  s.record(8, 509, 509, "https://pay.example.test/checkout/509");  // the other account's record
  // On the site, order 510's status is lower-case "paid", not the PENDING form, so it counts as
  // not pending.
  s.record(7, 510, 510, "https://pay.example.test/checkout/510");
  {
    // Written straight into the store's directory, bypassing Write, to leave a truncated JSON
    // record for order 504.
    std::ofstream damaged(s.service->store().Dir() + "/order-u7-504.json");
    damaged << "{\"order_id\": 504, \"pay_url\": ";
  }
  const std::string noRecord = "当前账户没有此订单的本地支付入口记录，请在网站查看";
  struct Case {
    const char* what;
    std::int64_t order;
    std::string code;     // empty: opened
    std::string message;  // or the address opened
  };
  // Order 506 is pending but its order_type is subscription, so only balance top-ups count as
  // payable. A damaged record (504) gets the same refusal as a missing one (509).
  const Case cases[] = {
      {"pending with an https link", 501, "", "https://pay.example.test/checkout/501?sig=a%20b&t=1#top"},
      {"already paid", 502, "payment_not_pending", "此订单已不处于待支付状态，请刷新订单结果"},
      {"status not in the site's form", 510, "payment_not_pending", "此订单已不处于待支付状态，请刷新订单结果"},
      {"not a top-up", 506, "payment_not_pending", "此订单已不处于待支付状态，请刷新订单结果"},
      {"http link", 503, "invalid_payment_link", "此订单没有可打开的 HTTPS 支付链接"},
      {"link naming a user before the host", 507, "invalid_payment_link", "此订单没有可打开的 HTTPS 支付链接"},
      {"link without a host", 508, "invalid_payment_link", "此订单没有可打开的 HTTPS 支付链接"},
      {"damaged record", 504, "payment_unavailable", noRecord},
      {"record of another order", 505, "payment_unavailable", "本地支付入口与订单身份不一致"},
      {"only the other account has a record", 509, "payment_unavailable", noRecord},
      {"no order id", 0, "invalid_request", "订单编号无效"},
  };
  // A case either opens exactly its expected address, or fails with its code and message and opens
  // nothing.
  for (const auto& c : cases) {
    app::Opened out;
    auto e = s.open({"payment", c.order, "", "en"}, out);
    if (c.code.empty()) {
      ASSERT_FALSE(e) << c.what << ": " << e.Message();
      EXPECT_TRUE(out.Open) << c.what;
      EXPECT_EQ(s.takeOpened(), std::vector<std::string>{c.message}) << c.what;
      continue;
    }
    EXPECT_EQ(codeOf(e), c.code) << c.what;
    EXPECT_EQ(e.Message(), c.message) << c.what;
    EXPECT_FALSE(out.Open) << c.what;
    EXPECT_TRUE(s.takeOpened().empty()) << c.what;
  }

  // Another account's order is the site's to refuse; the damaged record is
  // left as it was.
  app::Opened out;
  // Order 601 belongs to user 8 on the site and has no record here; the call must fail while
  // signed in as user 7.
  EXPECT_TRUE(s.open({"payment", 601, "", ""}, out));
  // A failed read of the damaged record leaves the file byte for byte as it was.
  EXPECT_EQ(testsupport::ReadFileOrDie(s.service->store().Dir() + "/order-u7-504.json"),
            "{\"order_id\": 504, \"pay_url\": ");
  EXPECT_TRUE(s.takeOpened().empty());
}

// The fixture site serves its pay pages over plain http on loopback; only a
// fixture run may open those, and never a plain http link elsewhere.
TEST(Open, LoopbackPayPagesOnlyInFixtureMode) {
  // The same two records are tried with the fixture flag off and on.
  for (bool fixture : {false, true}) {
    OpenStand s(true, fixture);
    s.signIn();
    // A loopback http pay link opens only in a fixture run.
    s.record(7, 501, 501, "http://127.0.0.1:8080/pay/501");
    s.record(7, 503, 503, "http://pay.example.test/checkout/503");
    app::Opened out;
    auto e = s.open({"payment", 501, "", ""}, out);
    if (fixture) {
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(s.takeOpened(), std::vector<std::string>{"http://127.0.0.1:8080/pay/501"});
    } else {
      EXPECT_EQ(codeOf(e), "invalid_payment_link");
      EXPECT_TRUE(s.takeOpened().empty());
    }
    // A non-loopback http link is refused in both modes.
    EXPECT_EQ(codeOf(s.open({"payment", 503, "", ""}, out)), "invalid_payment_link") << "fixture " << fixture;
    EXPECT_TRUE(s.takeOpened().empty());
  }
}

// A valid record alone is not enough: without a signed-in account the call fails and nothing
// opens.
TEST(Open, PaymentNeedsASignedInAccount) {
  OpenStand s;
  s.record(7, 501, 501, "https://pay.example.test/checkout/501");
  app::Opened out;
  EXPECT_TRUE(s.open({"payment", 501, "", ""}, out));
  EXPECT_FALSE(out.Open);
  EXPECT_TRUE(s.takeOpened().empty());
}

// findPayment reads the record named by user and order and needs no sign-in. A missing file gives
// payment_unavailable, a file whose order id differs gives the mismatch message, and a negative
// order id is refused as invalid.
TEST(Open, FindPaymentChecksTheRecord) {
  OpenStand s;
  s.record(7, 42, 42, "https://pay.example.test/checkout/42");
  s.record(7, 43, 44, "https://pay.example.test/checkout/44");
  platform::Payment p;
  ASSERT_FALSE(s.service->findPayment(7, 42, p));
  EXPECT_EQ(p.OrderID, 42);
  EXPECT_EQ(p.PayURL, "https://pay.example.test/checkout/42");
  EXPECT_EQ(codeOf(s.service->findPayment(8, 42, p)), "payment_unavailable");
  EXPECT_EQ(s.service->findPayment(7, 43, p).Message(), "本地支付入口与订单身份不一致");
  EXPECT_EQ(s.service->findPayment(7, -1, p).Message(), "订单编号无效");
}

// The bridge's envelope: the answer on success, and the flag beside the fault.
TEST(Open, BridgeEnvelope) {
  // The session token: 64 'c' characters, given to the Handler and sent back in each request's
  // session header.
  const std::string token(64, 'c');
  // An empty embedded tree: this handler serves no page files.
  const base::EmbeddedTree noFiles{std::span<const base::EmbeddedFile>()};
  OpenStand s;
  // Running makes the usage view's answer carry already_running.
  s.engine.running = true;
  app::Handler handler(*s.service, noFiles, token, false);
  auto post = [&](const std::string& body) {
    app::BridgeRequest r;
    r.method = "POST";
    r.target = "/local/open";
    // Host and Origin name the same loopback address and port.
    r.host = "127.0.0.1:4100";
    r.headers.emplace_back("Origin", "http://127.0.0.1:4100");
    r.headers.emplace_back("X-Korvel-Session", token);
    r.body = body;
    return handler.Serve(base::Context::Background(), r);
  };
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  // On success data carries opened, plus already_running only when it is true, as the first answer
  // omits it. A refusal answers 400 with data still present (opened false) beside the error. Every
  // body ends in a line feed.
  const Case cases[] = {
      {R"({"target":"register","email":"ada@site.test","lang":"en"})", 200, "{\"data\":{\"opened\":true}}\n"},
      {R"({"target":"usage"})", 200, "{\"data\":{\"opened\":true,\"already_running\":true}}\n"},
      {R"({"target":"elsewhere"})", 400,
       "{\"data\":{\"opened\":false},\"error\":{\"code\":\"invalid_request\",\"message\":\"不支持的外部入口\"}}\n"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // Only the register case reached the browser: usage went to the driver and the unknown target
  // was refused.
  EXPECT_EQ(s.takeOpened(),
            std::vector<std::string>{s.site.BaseURL() + "/register?email=ada%40site.test&from=app&lang=en"});
}

}  // namespace
