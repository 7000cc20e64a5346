// korvelin-bridge as a real process against the real fixture site.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "base/http.h"
#include "base/json.h"
#include "fixture_site.h"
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
      {"bad scenario", {{"KORVEL_PREVIEW_UPDATE", "later"}}, {}, "KORVEL_PREVIEW_UPDATE must be ready, required or failed"},
      {"bad address", {}, {"127.0.0.1"}, "listen address"},
      // Whoever reaches the port can read the session token: this computer only.
      {"every interface", {}, {"0.0.0.0:0"}, "loopback"},
      {"every IPv6 interface", {}, {"[::]:0"}, "loopback"},
      {"another loopback address", {}, {"127.0.0.2:0"}, "loopback"},
      {"a name", {}, {"example.com:0"}, "loopback"},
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

// korvelin-bridge in fixture mode against a site run by the test itself, so
// the test can hold the site's answers.
struct LiveBridge {
  testsupport::TempDir tmp;
  fixturesite::Site site;
  std::unique_ptr<Spawned> bridge;
  std::string base, token;
  int port = 0;

  LiveBridge() {
    EXPECT_FALSE(site.LoadScenarioText("{}"));
    EXPECT_FALSE(site.Start());
    bridge = std::make_unique<Spawned>(tmp.path(), "bridge", bridgeBinary(), std::vector<std::string>{},
                                       childtest::environment({{"KORVEL_FIXTURE", "1"},
                                                               {"KORVEL_API_URL", site.BaseURL()},
                                                               {"KORVEL_DATA_DIR", tmp / "data"}}));
    base = bridge->FirstLine();
    std::smatch m;
    EXPECT_TRUE(std::regex_match(base, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)"))) << base << bridge->Err();
    if (m.size() > 1) port = std::stoi(m[1]);
    auto boot = get(base + "bootstrap.js");
    if (std::regex_search(boot.body, m, std::regex(R"re("session":"([0-9a-f]{64})")re"))) token = m[1];
    EXPECT_EQ(token.size(), 64u) << boot.body;
  }
};

// A page that goes away (reload, closed tab) drops its connection: its call
// ends, and a gated call gives the gate back at once instead of holding it
// until its own time runs out.
TEST(BridgeServer, AClientThatHangsUpEndsItsCall) {
  LiveBridge b;
  const std::string settings = "/api/v1/settings/public";
  b.site.SetFault("GET", settings, fixturesite::Fault::Silent());  // the site never answers the first read

  base::Context page = base::Context::Background().WithCancel();
  auto first = std::async(std::launch::async, [&] {
    base::http::Client client(base::http::Options{std::chrono::seconds(60)});
    base::http::Request req;
    req.url = b.base + "local/auth";  // the entry options: a gated call
    req.headers = {{"X-Korvel-Session", b.token}};
    base::http::Response resp;
    return client.Do(page, req, resp);
  });
  ASSERT_TRUE(b.site.WaitForRequests("GET", settings, 1, std::chrono::seconds(60)));
  page.Cancel();  // the client closes its connection mid-call
  EXPECT_TRUE(first.get());
  b.site.ClearFault("GET", settings);

  // The next page's gated call. Its bound is well below the site client's
  // own 30-second limit on the first read: only an ended call frees the gate
  // in time.
  base::http::Client client(base::http::Options{std::chrono::seconds(20)});
  base::http::Request req;
  req.url = b.base + "local/auth";
  req.headers = {{"X-Korvel-Session", b.token}};
  base::http::Response resp;
  auto err = client.Do(base::Context::Background(), req, resp);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(b.site.Requests("GET", settings).size(), 2u);
}

// Sends raw bytes and reads the whole answer (the request asks to close).
std::string rawExchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// A POST or PUT without a body (no length given) is a request like any
// other: the handler answers it, in its envelope.
TEST(BridgeServer, BodylessPostReachesTheHandler) {
  LiveBridge b;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.port) + "\r\n";
  std::string post = rawExchange(b.port, "POST /local/sketch HTTP/1.1\r\n" + host + "X-Korvel-Session: " + b.token +
                                          "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(post.rfind("HTTP/1.1 400", 0), 0u) << post;
  EXPECT_NE(post.find("{\"error\":{\"code\":\"invalid_request\",\"message\":\"请求参数格式错误或过大\"}}"),
            std::string::npos)
      << post;
  std::string put = rawExchange(b.port, "PUT /local/state HTTP/1.1\r\n" + host + "X-Korvel-Session: " + b.token +
                                         "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(put.rfind("HTTP/1.1 404", 0), 0u) << put;
  EXPECT_NE(put.find("404 page not found"), std::string::npos) << put;
}

}  // namespace
