// The stand-in itself: the calls the driver relies on, end to end through its
// command line and its gateway, so later driver work can build on it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "magpie/app.h"
#include "magpie/keys.h"
#include "magpie/test_paths.h"
#include "support/test_support.h"

namespace magpie {
namespace {

using namespace std::chrono_literals;
using testpaths::standin;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;
using Json = base::json::Value;

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(config + "/standin.json", R"({
      "version": "0.1.1300",
      "agents": {"claude": "\u2014", "codex": "\u2014", "kimi": "\u2014", "claude-desktop": "\u2014"},
      "subscriptions": {"claude": ["claude-sonnet-4-5"], "codex": ["gpt-5-codex"]},
      "refuse": ["kimi"],
      "desktopHidden": ["claude/claude-sonnet-4-5"],
      "delay": {"models": 0}
    })");
    // HOME and XDG_CONFIG_HOME point into the temporary folder, so every config file read or
    // written below lives there.
    app = App::New(standin(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, "", "", "", {});
    // A base::Error that holds no error is false, so ASSERT_FALSE passes on success. The gateway
    // port found here is the one call() uses.
    ASSERT_FALSE(app->Prepare(ctx));
    ASSERT_FALSE(app->port(port));
  }
  void TearDown() override { app->Close(); }

  // Runs a command; returns its plain output and whether it succeeded.
  bool cmd(std::vector<std::string> args, std::string& out) {
    // output() returns an Error, so it is negated to give true on success; out is filled either
    // way and can be inspected after a failure.
    return !app->output(ctx, 20s, standin(), args, out);
  }
  bool cmd(std::vector<std::string> args) {
    std::string out;
    return cmd(std::move(args), out);
  }
  // The Authorization header is sent only when the token is not empty, so "" tests a request with
  // no credentials. A transport failure is reported with the path, and the response is still
  // returned.
  base::http::Response call(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body = "") {
    base::http::Client client({.timeout = 5s});
    base::http::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
    base::http::Response resp;
    EXPECT_FALSE(client.Do(ctx, req, resp)) << path;
    return resp;
  }
  Json json(const base::http::Response& r) {
    Json v;
    EXPECT_FALSE(base::json::Parse(r.body, v)) << r.body;
    return v;
  }
  // Each entry becomes "id@owned_by" in list order, so the tests below check ordering as well as
  // contents.
  std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list["data"]) out.push_back(e["id"].get<std::string>() + "@" + e["owned_by"].get<std::string>());
    return out;
  }

  TempDir dir;
  std::string home = dir / "home";
  std::string config = home + "/.config/magpie";
  base::Context ctx = base::Context::Background();
  std::unique_ptr<App> app;
  int port = 0;
};

// The import link carries the provider id, the key sk-1, two models and a URL-encoded name and
// website. The same key is passed to run() for the import and the provider change.
TEST_F(StandIn, ImportedProvidersChainsAndSubscriptionsAreListed) {
  const std::string link =
      "magpie://import?anthropic=https%3A%2F%2Fapi.example%2F&id=korvel-u1-g2-k3&key=sk-1&models=claude-opus-4-1%2Cgpt-5"
      "&name=Korvelin+%E4%B8%93%E7%BA%BF&website=https%3A%2F%2Fexample.com";
  ASSERT_FALSE(app->run(ctx, 60s, "sk-1", standin(), {"import", "-y", link}));
  ASSERT_FALSE(app->run(ctx, 20s, "sk-1", standin(),
                        {"provider", "set", "korvel-u1-g2-k3", "balance=https://api.example/b", "user-agent=agent"}));
  // A failed run() gives an Error whose Message is the fixed prefix followed by the command's last
  // output line.
  EXPECT_EQ(app->run(ctx, 20s, "", standin(), {"provider", "set", "nobody", "compaction=native"}).Message(),
            "Magpie provider 失败：Error: no provider nobody");
  // The group's members are a subscription model and an imported model, routed in the order given.
  ASSERT_TRUE(cmd({"group", "add", "r1", "models=claude/claude-sonnet-4-5,korvel-u1-g2-k3/claude-opus-4-1",
                   "routing=order"}));
  ASSERT_TRUE(cmd({"group", "set", "r1", "name=My route"}));

  // With no token, the list shows the imported models in link order, then the group (owned by
  // "magpie"), then the subscriptions from the control file.
  EXPECT_EQ(ids(json(call("GET", "/v1/models", ""))),
            (std::vector<std::string>{"korvel-u1-g2-k3/claude-opus-4-1@korvel-u1-g2-k3",
                                      "korvel-u1-g2-k3/gpt-5@korvel-u1-g2-k3", "group/r1@magpie",
                                      "claude/claude-sonnet-4-5@claude", "codex/gpt-5-codex@codex"}));

  // Claude Desktop's list: Claude models only, with labels; the unticked one is left out.
  Json desk = json(call("GET", "/v1/models", std::string(keys::DesktopGatewayKey)));
  // With the desktop key, the hidden subscription model and the non-Claude gpt-5 are left out.
  ASSERT_EQ(desk["data"].size(), 1u);
  EXPECT_EQ(desk["data"][0]["id"], "korvel-u1-g2-k3/claude-opus-4-1");
  EXPECT_EQ(desk["data"][0]["display_name"], "Claude Opus 4.1");
  EXPECT_EQ(desk["data"][0]["anthropic_family_tier"], "opus");
  EXPECT_EQ(desk["data"][0]["max_input_tokens"], 200000);
  // No token at all is accepted, but a wrong token is refused.
  EXPECT_EQ(call("GET", "/v1/models", "wrong-key").status, 401);

  // The chain as the group command prints it: a name line and numbered members.
  std::string out;
  // The name is whatever precedes "  group/r1" on the first line that has it. A member line is
  // indented, may begin with "models ", and gives the id that follows its number.
  ASSERT_TRUE(cmd({"group", "r1"}, out));
  std::vector<std::string> members;
  std::string name;
  std::regex member(R"(^\s+(?:models\s+)?\d+ (\S+))");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (name.empty() && line.find("  group/r1") != std::string::npos) name = line.substr(0, line.find("  group/"));
    else if (std::regex_search(line, m, member)) members.push_back(m[1]);
  }
  EXPECT_EQ(name, "My route");
  EXPECT_EQ(members, (std::vector<std::string>{"claude/claude-sonnet-4-5", "korvel-u1-g2-k3/claude-opus-4-1"}));
  // Asking for an unknown group fails, and so does removing the same group twice; both print "no
  // group".
  EXPECT_FALSE(cmd({"group", "nope"}, out));
  EXPECT_NE(out.find("no group"), std::string::npos);
  ASSERT_TRUE(cmd({"group", "rm", "r1"}));
  EXPECT_FALSE(cmd({"group", "rm", "r1"}, out));
  EXPECT_NE(out.find("no group"), std::string::npos);

  // Agents: a served model or "default"; ls shows the model and its provider.
  ASSERT_TRUE(cmd({"claude", "korvel-u1-g2-k3/claude-opus-4-1"}));
  // A model that is not served is refused, and grok fails because it is not among the control
  // file's agents.
  EXPECT_FALSE(cmd({"codex", "unknown/model"}));
  EXPECT_FALSE(cmd({"grok", "default"}, out));  // not detected
  ASSERT_TRUE(cmd({"ls"}, out));
  // ls shows the agent's model, a separator and the provider's display name from the link's name
  // parameter.
  EXPECT_NE(out.find("korvel-u1-g2-k3/claude-opus-4-1 \u00b7 Korvelin \u4e13\u7ebf"), std::string::npos);
  // Setting "default" returns the agent to its default.
  ASSERT_TRUE(cmd({"claude", "default"}));
}

// With no token the request gets 401; with the local token but no image model configured it gets
// 400. settings.json must already exist, because it is read and then rewritten with imageGen set.
TEST_F(StandIn, ImagesNeedTheLocalTokenAndAModel) {
  const std::string body = R"({"n":1,"prompt":"a red fox","response_format":"b64_json"})";
  EXPECT_EQ(call("POST", "/v1/images/generations", "", body).status, 401);
  EXPECT_EQ(call("POST", "/v1/images/generations", std::string(keys::LocalToken), body).status, 400);
  Json settings;
  ASSERT_FALSE(base::json::Parse(ReadFileOrDie(config + "/settings.json"), settings));
  // The image model names a provider never imported in this test, and the response echoes it back.
  settings["imageGen"] = "korvel-u1-g9-k4/gpt-image-1";
  WriteFile(config + "/settings.json", settings.dump());
  auto r = call("POST", "/v1/images/generations", std::string(keys::LocalToken), body);
  ASSERT_EQ(r.status, 200);
  Json v = json(r);
  EXPECT_EQ(v["model"], "korvel-u1-g9-k4/gpt-image-1");
  EXPECT_EQ(v["data"][0]["mime_type"], "image/png");
  std::string png;
  ASSERT_FALSE(base::Base64Decode(v["data"][0]["b64_json"].get<std::string>(), png));
  // A PNG starts with this fixed 8-byte signature; the last 8 bytes are the IEND chunk type
  // followed by its 4-byte CRC, so the type sits at size-8.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
}

TEST_F(StandIn, ToolLibraryAndClaudeDesktopWiring) {
  std::string out;
  ASSERT_TRUE(cmd({"library", "mcp", "add", "magpie-image", standin(), "mcp", "image", "agents=claude,codex"}));
  // Adding kimi fails because the control file lists it under refuse, and the listing below shows
  // that the agents stay claude and codex.
  EXPECT_FALSE(cmd({"library", "mcp", "agents", "magpie-image", "claude,kimi"}, out));  // kimi refuses
  WriteFile(dir / "note.md", "Use magpie-image.\n");
  ASSERT_TRUE(cmd({"library", "instructions", "set", dir / "note.md"}));
  ASSERT_TRUE(cmd({"library", "instructions", "agents", "codex"}));
  ASSERT_TRUE(cmd({"library"}, out));
  EXPECT_NE(out.find("magpie-image  " + standin() + " mcp image  \u2192 claude, codex"), std::string::npos) << out;
  // The instructions entry shows its line count and its agents, and reading the instructions back
  // returns the file's text unchanged.
  EXPECT_NE(out.find("1 lines  \u2192 codex"), std::string::npos) << out;
  ASSERT_TRUE(cmd({"library", "instructions"}, out));
  EXPECT_EQ(out, "Use magpie-image.\n");
  ASSERT_TRUE(cmd({"library", "mcp", "rm", "magpie-image"}));
  EXPECT_FALSE(cmd({"library", "mcp", "rm", "magpie-image"}));

  // Wiring writes a profile into the config library: _meta.json holds appliedId, which names the
  // profile file, and the profile uses the same DesktopGatewayKey that filtered the model list at
  // 406.
  ASSERT_TRUE(cmd({"claude-desktop", "provider", "magpie"}));
  std::string lib = home + "/.config/Claude-3p/configLibrary";
  Json meta, profile;
  ASSERT_FALSE(base::json::Parse(ReadFileOrDie(lib + "/_meta.json"), meta));
  ASSERT_FALSE(base::json::Parse(ReadFileOrDie(lib + "/" + meta["appliedId"].get<std::string>() + ".json"), profile));
  EXPECT_EQ(profile["inferenceProvider"], "gateway");
  EXPECT_EQ(profile["inferenceGatewayApiKey"], std::string(keys::DesktopGatewayKey));
  ASSERT_TRUE(cmd({"ls"}, out));
  EXPECT_NE(out.find("Claude Desktop            Magpie gateway"), std::string::npos) << out;
  // Unwiring puts back what was there before: here, nothing.
  ASSERT_TRUE(cmd({"claude-desktop", "default"}));
  // Nothing was there before wiring, so both the meta file and the profile are gone afterwards.
  EXPECT_FALSE(base::fs::Exists(lib + "/_meta.json"));
  EXPECT_FALSE(base::fs::Exists(lib + "/" + meta["appliedId"].get<std::string>() + ".json"));
}

// Runs "serve" directly as a child process, with no control file written, and uses App only to
// pick the port and to poll hello(). It expects the child to stop cleanly when interrupted.
TEST(StandInProcess, QuitsGracefullyOnSigterm) {
  TempDir t;
  std::string home = t / "home";
  base::proc::Command command;
  command.path = standin();
  command.args = {"serve"};
  command.env = std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"};
  command.capture = base::proc::Capture::Combined;
  // Port 0 is invalid in the settings, so take a free one the way the driver does.
  auto app = App::New(standin(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, "", "", "", {});
  int port = 0;
  ASSERT_FALSE(app->port(port));
  base::proc::Child child;
  ASSERT_FALSE(base::proc::Child::Start(command, child));
  std::string version;
  // err starts out as an error, so the loop polls at least once. It polls up to 100 times at 100
  // ms intervals, about ten seconds in all.
  base::Error err = ErrNotRunning();
  for (int i = 0; i < 100 && err; ++i) {
    err = app->hello(base::Context::Background(), version);
    if (err) (void)base::SleepFor(base::Context::Background(), 100ms);  // a pause between polls; it cannot fail
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(version, "0.1.1300");
  // A clean stop shows as exit code 0 with no signal: the child exited by itself rather than being
  // killed by the interrupt. Wait gives up after 20 seconds.
  child.Interrupt();
  base::proc::Result r;
  base::Error werr = child.Wait(base::Context::Background().WithTimeout(20s), r);
  EXPECT_FALSE(werr) << werr.Message() << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.signal, 0);
}

}  // namespace
}  // namespace magpie
