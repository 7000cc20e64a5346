// korvelin-bridge as a real process against the real fixture site.
#include <gtest/gtest.h>

#include <regex>

#include "base/http.h"
#include "base/json.h"
#include "localstate/store.h"
#include "startup/children.h"

namespace {

using childtest::Spawned;

std::string bridgeBinary() { return childtest::builtTool("tools/bridge-server/korvelin-bridge"); }

base::http::Response get(const std::string& url, base::http::Headers headers = {}) {
  base::http::Client client(base::http::Options{std::chrono::seconds(60)});
  base::http::Request req;
  req.url = url;
  req.headers = std::move(headers);
  base::http::Response resp;
  auto err = client.Do(base::Context::Background(), req, resp);
  EXPECT_FALSE(err) << url << ": " << err.Message();
  return resp;
}

TEST(BridgeServer, RefusesToStartOutsideFixtureMode) {
  testsupport::TempDir tmp;
  for (std::string flag : {"", "0"}) {
    Spawned bridge(tmp.path(), "bridge" + flag, bridgeBinary(), {},
                   childtest::environment({{"KORVEL_FIXTURE", flag}, {"KORVEL_DATA_DIR", tmp / "data"}}));
    EXPECT_EQ(bridge.Exit(), 1);
    EXPECT_NE(bridge.Err().find("KORVEL_FIXTURE=1"), std::string::npos) << bridge.Err();
    EXPECT_EQ(bridge.Out(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "data")) << "nothing is created before the refusal";
}

TEST(BridgeServer, RefusesBadSettingsAndArguments) {
  testsupport::TempDir tmp;
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"https site", {{"KORVEL_API_URL", "https://127.0.0.1:1"}}, {}, "fixture API must be an HTTP loopback server"},
      {"bad rate", {{"KORVEL_USD_CNY", "30"}}, {}, "KORVEL_USD_CNY 必须是 1 到 20 之间的数"},
      {"bad scenario", {{"KORVEL_PREVIEW_UPDATE", "later"}}, {}, "KORVEL_PREVIEW_UPDATE must be ready or required"},
      {"bad address", {}, {"127.0.0.1"}, "listen address"},
      {"two arguments", {}, {"127.0.0.1:0", "x"}, "usage"},
  };
  for (auto& c : cases) {
    std::map<std::string, std::string> env = {{"KORVEL_FIXTURE", "1"},
                                              {"KORVEL_API_URL", "http://127.0.0.1:9"},
                                              {"KORVEL_DATA_DIR", tmp / ("data-" + std::to_string(&c - cases))}};
    for (auto& [k, v] : c.env) env[k] = v;
    Spawned bridge(tmp.path(), "bridge-" + std::to_string(&c - cases), bridgeBinary(), c.args,
                   childtest::environment(env));
    EXPECT_EQ(bridge.Exit(), 1) << c.name;
    EXPECT_NE(bridge.Err().find(c.error), std::string::npos) << c.name << ": " << bridge.Err();
  }
}

TEST(BridgeServer, ServesTheBackEndUntilStopped) {
  testsupport::TempDir tmp;
  childtest::FixtureSite site(tmp.path());
  std::string data = tmp / "data";
  Spawned bridge(tmp.path(), "bridge", bridgeBinary(), {},
                 childtest::environment({{"KORVEL_FIXTURE", "1"},
                                         {"KORVEL_API_URL", site.URL() + "/"},
                                         {"KORVEL_DATA_DIR", data},
                                         {"KORVEL_PREVIEW_UPDATE", "ready"}}));
  std::string base = bridge.FirstLine();
  ASSERT_TRUE(std::regex_match(base, std::regex(R"(http://127\.0\.0\.1:[0-9]+/)"))) << base << bridge.Err();

  auto boot = get(base + "bootstrap.js");
  EXPECT_EQ(boot.status, 200);
  EXPECT_EQ(base::http::HeaderValue(boot.headers, "Content-Type"), "text/javascript; charset=utf-8");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(boot.body, m, std::regex(R"re(window\.KORVEL=\{"fixture":true,"session":"([0-9a-f]{64})"\};)re")))
      << boot.body;
  std::string token = m[1];

  auto update = get(base + "local/update", {{"X-Korvel-Session", token}});
  EXPECT_EQ(update.status, 200) << update.body;
  base::json::Value v;
  ASSERT_FALSE(base::json::Parse(update.body, v)) << update.body;
  EXPECT_EQ(v["data"]["current"], "0.1.9");
  EXPECT_EQ(v["data"]["enabled"], true);

  EXPECT_EQ(get(base + "local/update").status, 403) << "no token";
  auto rebinding = get(base + "bootstrap.js", {{"Host", "evil.example:80"}});
  EXPECT_EQ(rebinding.status, 403);
  EXPECT_EQ(rebinding.body, "host refused\n");

  // A second back end on the same data directory is refused while this one runs.
  Spawned second(tmp.path(), "second", bridgeBinary(), {},
                 childtest::environment({{"KORVEL_FIXTURE", "1"},
                                         {"KORVEL_API_URL", site.URL()},
                                         {"KORVEL_DATA_DIR", data}}));
  EXPECT_EQ(second.Exit(), 1);
  EXPECT_NE(second.Err().find("此数据目录已被另一个Korvelin进程使用"), std::string::npos) << second.Err();

  bridge.Terminate();
  EXPECT_EQ(bridge.Exit(), 0) << bridge.Err();
  // The Service was closed: the data directory is free again.
  std::unique_ptr<localstate::Store> store;
  EXPECT_FALSE(localstate::Store::Open(data, store));
}

}  // namespace
