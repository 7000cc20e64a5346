// A group's site key is never made twice, even when the back end dies while
// the site is making it: korvelin-bridge, the fixture site and the Magpie
// stand-in run as real processes, the site makes the key and holds its
// answer, the bridge is killed with SIGKILL, and a new bridge on the same
// data folder connects the group again.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/json.h"
#include "startup/children.h"

namespace {

constexpr const char* kKeys = "/api/v1/keys";

using childtest::parse;
using childtest::readFile;
using childtest::send;

// One run of korvelin-bridge on the data folder with the stand-in as Magpie,
// signed in as the demo user.
class Bridge : public childtest::DemoBridge {
 public:
  Bridge(const std::string& folder, const std::string& name, const std::string& site, const std::string& data)
      : DemoBridge(folder, name, site, data, {{"KORVEL_MAGPIE_BINARY", KORVEL_STANDIN}}) {}
  base::http::Response connect(int group) {
    return call("POST", "local/connect", R"({"group_id":)" + std::to_string(group) + "}");
  }
};

// Processes whose environment names this home: the gateway a killed bridge
// left running is found by it and ended with the test.
std::vector<int> processesOf(const std::string& home) {
  std::vector<int> out;
  const std::string wanted = "HOME=" + home;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = readFile(entry.path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, wanted) == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

struct CrashStand {
  testsupport::TempDir tmp;
  childtest::FixtureSite site{tmp.path()};
  std::string data = tmp / "data";

  CrashStand() { std::filesystem::create_directories(tmp / "home"); }
  ~CrashStand() {
    // The gateway the killed bridge started outlived it; nobody else will end it.
    for (int pid : processesOf(data + "/engine-home")) ::kill(pid, SIGKILL);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return processesOf(data + "/engine-home").empty(); }));
  }

  void control(const std::string& what, const std::string& body) {
    auto r = send("POST", site.URL() + "/__fixture/" + what, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  base::json::Value keys() { return parse(send("GET", site.URL() + "/__fixture/keys", "").body)["data"]; }
  std::int64_t keysOf(int group) { return keys()["groups"].value(std::to_string(group), std::int64_t{0}); }
  std::int64_t creations() { return keys()["received"].get<std::int64_t>(); }
  std::string journal(int group) { return readFile(data + "/connection-u1-g" + std::to_string(group) + ".json"); }
};

TEST(KeyCrash, KilledWhileTheSiteAnswersTheCreationNeverMakesASecondKey) {
  CrashStand s;
  const std::int64_t before = s.keysOf(1);
  // The site makes the key at once and keeps its answer back.
  s.control("hold", R"({"method":"POST","path":"/api/v1/keys","effect":true})");
  {
    Bridge first(s.tmp.path(), "bridge-1", s.site.URL(), s.data);
    auto inFlight = std::async(std::launch::async, [&] { return first.connect(1); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return s.creations() == 1 && s.keysOf(1) == before + 1; }));
    EXPECT_NE(s.journal(1).find(R"("attempted":true)"), std::string::npos) << s.journal(1);
    EXPECT_EQ(s.journal(1).find("key_id"), std::string::npos) << s.journal(1);
    first.kill();
    EXPECT_EQ(testsupport::Await(inFlight, "the killed bridge's answer").status, 0) << "the bridge died first";
  }
  s.control("release", R"({"method":"POST","path":"/api/v1/keys"})");

  Bridge second(s.tmp.path(), "bridge-2", s.site.URL(), s.data);
  auto again = second.connect(1);
  ASSERT_EQ(again.status, 200) << again.body;
  auto env = parse(again.body);
  EXPECT_EQ(env["data"]["stage"], "complete");
  EXPECT_EQ(env["data"]["key_created"], false) << "the key the site made is adopted by its name";
  EXPECT_EQ(s.creations(), 1) << "exactly one creation ever reached the site";
  EXPECT_EQ(s.keysOf(1), before + 1) << "exactly one new key in the group";
  EXPECT_NE(s.journal(1).find(R"("key_id":)" + std::to_string(env["data"]["key_id"].get<std::int64_t>())),
            std::string::npos);
}

}  // namespace
