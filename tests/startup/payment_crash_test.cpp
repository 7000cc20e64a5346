// A top-up order survives the back end being killed at the worst moments:
// korvelin-bridge and the fixture site run as real processes, the site holds
// the order request (or the order read) while the bridge is killed with
// SIGKILL, and a new bridge on the same data folder is asked again with the
// same request id.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http.h"
#include "base/json.h"
#include "startup/children.h"

namespace {

constexpr const char* kOrders = "/api/v1/payment/orders";

using childtest::parse;
using childtest::readFile;
using childtest::send;

// The journal's name for the demo user (id 1) and a request id.
std::string journalName(const std::string& requestID) {
  return "payment-u1-" + base::HexEncode(base::Sha256(requestID).substr(0, 12)) + ".json";
}

// One run of korvelin-bridge on the data folder, signed in as the demo user.
class Bridge : public childtest::DemoBridge {
 public:
  using DemoBridge::DemoBridge;
  base::http::Response pay(const std::string& requestID) {
    return call("POST", "local/payment", R"({"request_id":")" + requestID + R"(","amount":"20","method":"alipay"})");
  }
};

struct CrashStand {
  testsupport::TempDir tmp;
  childtest::FixtureSite site{tmp.path()};
  std::string data = tmp / "data";

  CrashStand() { std::filesystem::create_directories(tmp / "home"); }

  void control(const std::string& what, const std::string& method, const std::string& path) {
    auto r = send("POST", site.URL() + "/__fixture/" + what, R"({"method":")" + method + R"(","path":")" + path + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  base::json::Value orders() { return parse(send("GET", site.URL() + "/__fixture/orders", "").body)["data"]; }
  std::int64_t received() { return orders()["received"].get<std::int64_t>(); }
  std::int64_t nextOrder() {
    std::int64_t id = 1000;
    const base::json::Value all = orders();
    for (const auto& o : all["orders"]) id = std::max(id, o["id"].get<std::int64_t>());
    return id + 1;
  }
  std::string journal(const std::string& requestID) { return readFile(data + "/" + journalName(requestID)); }
};

TEST(PaymentCrash, KilledWhileTheOrderIsInFlightNeverOrdersTwice) {
  CrashStand s;
  const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  s.control("hold", "POST", kOrders);
  {
    Bridge first(s.tmp.path(), "bridge-1", s.site.URL(), s.data);
    auto inFlight = std::async(std::launch::async, [&] { return first.pay(id); });
    // The journal says "sent" before the request leaves; the site has it and holds it.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s.journal(id).find(R"("attempted":true)") != std::string::npos; }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s.received() == 1; }));
    first.kill();
    EXPECT_EQ(testsupport::Await(inFlight, "the killed bridge's answer").status, 0) << "the bridge died before answering";
  }
  EXPECT_EQ(s.journal(id).find("\"payment\""), std::string::npos) << s.journal(id);
  // The site goes on with the request it received: the order exists there.
  s.control("release", "POST", kOrders);

  Bridge second(s.tmp.path(), "bridge-2", s.site.URL(), s.data);
  auto again = second.pay(id);
  auto env = parse(again.body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(env["error"]["code"], "payment_uncertain");
  EXPECT_EQ(env["error"]["message"], "此充值请求已发送但结果未确认，未重复下单；请检查平台订单");
  EXPECT_EQ(env["data"]["request_id"], id);
  EXPECT_EQ(s.received(), 1) << "exactly one order request ever reached the site";
}

TEST(PaymentCrash, KilledAfterTheAnswerWasJournaledResumesTheSameOrder) {
  CrashStand s;
  const std::string id = "0b5d8c1e-3f2a-4e6b-9c7d-1a2b3c4d5e6f";
  const std::int64_t order = s.nextOrder();
  const std::string read = std::string(kOrders) + "/" + std::to_string(order);
  s.control("hold", "GET", read);
  {
    Bridge first(s.tmp.path(), "bridge-1", s.site.URL(), s.data);
    auto inFlight = std::async(std::launch::async, [&] { return first.pay(id); });
    const std::string answered = R"("order_id":)" + std::to_string(order);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s.journal(id).find(answered) != std::string::npos; })) << s.journal(id);
    first.kill();
    EXPECT_EQ(testsupport::Await(inFlight, "the killed bridge's answer").status, 0);
  }
  s.control("release", "GET", read);

  Bridge second(s.tmp.path(), "bridge-2", s.site.URL(), s.data);
  auto again = second.pay(id);
  auto env = parse(again.body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(env["data"]["order_id"], order);
  EXPECT_EQ(env["data"]["state"], "pending");
  EXPECT_EQ(env["data"]["payment"]["order_id"], order);
  EXPECT_FALSE(env["data"]["payment"]["qr_code"].get<std::string>().empty());
  EXPECT_EQ(s.received(), 1);

  // A damaged journal stops the order and keeps its bytes.
  const std::string other = "5a1f0e2d-8c3b-4a79-b6e5-d4c3b2a19080";
  const std::string damaged = "{\"request_id\":\"" + other + "\",\"amount\":\"20\",\"attempted\":";
  {
    std::ofstream(s.data + "/" + journalName(other), std::ios::binary) << damaged;
  }
  auto refused = second.pay(other);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(parse(refused.body)["error"]["message"], "本地操作记录损坏，未继续写入");
  EXPECT_EQ(s.journal(other), damaged);
  EXPECT_EQ(s.received(), 1);
}

}  // namespace
