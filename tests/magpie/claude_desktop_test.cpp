// Claude Desktop's model menu on real files in a throw-away configuration
// folder, with the real stand-in wiring Claude Desktop: configure, configure
// again, restore, and the undo is exact; refusals write nothing; a process
// killed right after the receipt leaves nothing of ours behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <httplib.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "magpie/app.h"
#include "magpie/claude_desktop.h"
#include "magpie/keys.h"
#include "magpie/test_paths.h"
#include "support/test_support.h"

namespace magpie {
namespace {

using namespace std::chrono_literals;
using testpaths::pauseHelper;
using testpaths::standin;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;
using Json = base::json::Value;
using Files = std::map<std::string, std::string>;

// Every file under a folder, by path relative to it.
Files snapshot(const std::string& dir) {
  Files out;
  // A missing folder snapshots as empty, so before and after can be compared even when the folder
  // does not exist yet.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = ReadFileOrDie(e.path().string());
  return out;
}

// Drops the ".korvelin-backup" copies that configuring writes next to a profile, so the comparison
// after restore covers only the profiles and the other files.
Files withoutBackups(Files f) {
  std::erase_if(f, [](const auto& kv) { return kv.first.ends_with(".korvelin-backup"); });
  return f;
}

// The provider id that SetUp imports; kSonnet and kOpus are its Claude models as Magpie names
// them.
const char* kProvider = "korvel-u1-g2-k3";
const std::string kSonnet = std::string(kProvider) + "/claude-sonnet-4-5";
const std::string kOpus = std::string(kProvider) + "/claude-opus-4-1";

// The user's own profile: a model list of theirs, members in no particular
// order, four-space indentation, a byte-order mark and CRLF line ends.
const std::string kWork =
    "\xEF\xBB\xBF{\r\n"
    "    \"zeta\": 1,\r\n"
    "    \"inferenceModels\": [ {\"name\": \"mine/claude-x\", \"labelOverride\": \"Mine\"} ],\r\n"
    "    \"inferenceGatewayApiKey\": \"magpie-claude-gateway\",\r\n"
    "    \"inferenceProvider\": \"gateway\",\r\n"
    "    \"alpha\": {\"nested\": [1, 2.50, \"\\u00e9\"]}\r\n"
    "}\r\n";

class ClaudeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(config + "/standin.json", R"({"agents": {"claude-desktop": "\u2014"}, "delay": {"models": 0}})");
    // HOME and XDG_CONFIG_HOME point the stand and the Claude library path inside the temporary
    // folder.
    app = App::New(standin(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, "", "", "", {});
    std::string exe;
    ASSERT_FALSE(app->prepare(ctx, exe));
    // The link imports three models, one of them gpt-5, which gives the refusal cases a non-Claude
    // model from the same provider.
    const std::string link = "magpie://import?anthropic=https%3A%2F%2Fapi.example%2F&id=" + std::string(kProvider) +
                             "&key=sk-1&models=claude-sonnet-4-5%2Cclaude-opus-4-1%2Cgpt-5&name=Korvelin&website=x";
    ASSERT_FALSE(app->run(ctx, 20s, "sk-1", standin(), {"import", "-y", link}));
  }
  void TearDown() override { app->Close(); }

  // A library whose applied profile is the user's own, already wired to Magpie.
  void userLibrary() {
    WriteFile(lib + "/_meta.json", "{\"theme\":\"dark\",  \"appliedId\":\"work\"}");
    WriteFile(lib + "/work.json", kWork);
    WriteFile(lib + "/spare.json", "{\"inferenceProvider\": \"bedrock\"}\n");
  }
  // Parses a profile and returns its inferenceModels member, or an empty Json when the member is
  // absent. A parse error is reported but does not stop the test.
  Json menu(const std::string& profile) {
    Json v;
    EXPECT_FALSE(base::json::Parse(ReadFileOrDie(lib + "/" + profile), v));
    return v.value("inferenceModels", Json());
  }
  // Looks for the "Magpie gateway" entry in the stand's listing. Its presence is taken to mean
  // Claude Desktop is wired to Magpie.
  bool standinWired() {
    std::string out;
    EXPECT_FALSE(app->output(ctx, 20s, standin(), {"ls"}, out));
    return out.find("Magpie gateway") != std::string::npos;
  }

  // Members are set up in declaration order, so dir must come before home and the paths built from
  // it.
  TempDir dir;
  std::string home = dir / "home";
  std::string config = home + "/.config/magpie";
  std::string lib = home + "/.config/Claude-3p/configLibrary";
  // The record that configuring writes and restoring reads in order to undo the changes.
  std::string receipt = config + "/claude-desktop-korvelin.json";
  base::Context ctx = base::Context::Background();
  std::unique_ptr<App> app;
};

// Two configures on the user's own gateway profile, then a restore that must give back every byte
// except the backups.
TEST_F(ClaudeDesktop, ConfigureTwiceThenRestoreGivesBackEveryByte) {
  userLibrary();
  const Files before = snapshot(lib);

  ASSERT_FALSE(app->configureClaudeDesktop(ctx, standin(), kSonnet));
  Json m = menu("work.json");
  ASSERT_EQ(m.size(), 2u);  // the site's Claude models only, the chosen one first
  EXPECT_EQ(m[0]["name"], kSonnet);
  // The label joins the display name, "korvelin" and the provider id with middle dots, and the
  // family tier is carried into the row.
  EXPECT_EQ(m[0]["labelOverride"], "Claude Sonnet 4.5 \u00b7 korvelin \u00b7 korvel-u1-g2-k3");
  EXPECT_EQ(m[0]["anthropicFamilyTier"], "sonnet");
  EXPECT_EQ(m[1]["name"], kOpus);
  // Everything else in the profile stays where and as it was.
  std::string text = ReadFileOrDie(lib + "/work.json");
  const std::string head = "\xEF\xBB\xBF{\r\n    \"zeta\": 1,\r\n    \"inferenceModels\": [\r\n      {\r\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("\"inferenceGatewayApiKey\": \"magpie-claude-gateway\",\r\n    \"inferenceProvider\": "
                      "\"gateway\",\r\n    \"alpha\": {\"nested\": [1, 2.50, \"\\u00e9\"]}\r\n}\r\n"),
            std::string::npos);
  // The first configure keeps the untouched original next to the profile.
  EXPECT_EQ(ReadFileOrDie(lib + "/work.json.korvelin-backup"), kWork);
  EXPECT_EQ(app->claudeDesktopModel(), kSonnet);
  struct stat st {};
  ASSERT_EQ(::stat((lib + "/work.json").c_str(), &st), 0);
  // The rewritten profile is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A "[1m]" suffix on the chosen model is accepted and stripped before use.
  ASSERT_FALSE(app->configureClaudeDesktop(ctx, standin(), kOpus + "[1m]"));
  EXPECT_EQ(menu("work.json")[0]["name"], kOpus);
  Json r;
  ASSERT_FALSE(base::json::Parse(ReadFileOrDie(receipt), r));
  EXPECT_EQ(r["model"], kOpus);  // without the marker
  // was_wired is true because the user's profile already pointed at the gateway before the first
  // configure.
  EXPECT_EQ(r["was_wired"], true);
  ASSERT_EQ(r["profiles"].size(), 1u);
  // The receipt keeps the menu from before the first configure, not the one that configure wrote,
  // so restoring after two configures still gives back the user's list.
  EXPECT_EQ(r["profiles"][0]["before"], Json::parse(R"([{"name": "mine/claude-x", "labelOverride": "Mine"}])"));

  ASSERT_FALSE(app->restoreClaudeDesktop(ctx, standin()));
  EXPECT_EQ(withoutBackups(snapshot(lib)), before);
  EXPECT_TRUE(standinWired());  // it used Magpie before us, so it still does
  EXPECT_EQ(app->claudeDesktopModel(), "");
  ASSERT_FALSE(base::json::Parse(ReadFileOrDie(receipt), r));
  // Restoring resets the receipt to an empty record; it does not delete the file.
  EXPECT_EQ(r, Json::parse(R"({"model": "", "wiring_saved": false, "was_wired": false, "profiles": null})"));
}

// The library has only an unrelated file. Configuring therefore creates magpie.json and wires
// Claude Desktop itself, and restoring removes both while notes.txt stays.
TEST_F(ClaudeDesktop, WiringWeAddedIsUndoneAndAMenuWeAddedIsRemoved) {
  WriteFile(lib + "/notes.txt", "kept");
  const Files before = snapshot(lib);
  ASSERT_FALSE(app->configureClaudeDesktop(ctx, standin(), kSonnet));
  EXPECT_TRUE(standinWired());
  EXPECT_EQ(menu("magpie.json")[0]["name"], kSonnet);
  ASSERT_FALSE(app->restoreClaudeDesktop(ctx, standin()));
  EXPECT_EQ(withoutBackups(snapshot(lib)), before);
  EXPECT_FALSE(standinWired());
}

TEST_F(ClaudeDesktop, AMenuTheUserChangedIsLeftAsTheUserLeftIt) {
  ASSERT_FALSE(app->configureClaudeDesktop(ctx, standin(), kSonnet));
  std::string profile = ReadFileOrDie(lib + "/magpie.json");
  Json v = Json::parse(profile);
  v["inferenceModels"] = Json::parse(R"([{"name": "mine/claude-y", "labelOverride": "Picked by hand"}])");
  // dump(1) gives a layout the driver does not use. Equal bytes after restore therefore show that
  // restore left this file alone.
  const std::string theirs = v.dump(1) + "\n";
  WriteFile(lib + "/magpie.json", theirs);
  EXPECT_EQ(app->claudeDesktopModel(), "");  // ours is no longer in effect

  ASSERT_FALSE(app->restoreClaudeDesktop(ctx, standin()));
  EXPECT_EQ(ReadFileOrDie(lib + "/magpie.json"), theirs);
  EXPECT_TRUE(standinWired());  // their menu needs the gateway: not unwired
}

// A receipt that does not parse blocks both configure and restore with the same message, and
// neither the receipt nor the library changes.
TEST_F(ClaudeDesktop, AnUnreadableReceiptIsNeverOverwritten) {
  userLibrary();
  const Files before = snapshot(lib);
  WriteFile(receipt, "{\"model\": 3");
  EXPECT_EQ(app->configureClaudeDesktop(ctx, standin(), kSonnet).Message(),
            "读不懂之前的 Claude Desktop 还原记录，没有覆盖");
  EXPECT_EQ(app->restoreClaudeDesktop(ctx, standin()).Message(), "读不懂之前的 Claude Desktop 还原记录，没有覆盖");
  EXPECT_EQ(ReadFileOrDie(receipt), "{\"model\": 3");
  EXPECT_EQ(snapshot(lib), before);
}

TEST_F(ClaudeDesktop, RefusalsWriteNothing) {
  userLibrary();
  struct refusal {
    const char* name;
    std::string model;
    std::function<void()> arrange;
    std::string message;
  };
  // The cases run in order and their arrange steps add up: a case keeps the standin.json and
  // _meta.json of earlier cases unless it rewrites them.
  std::vector<refusal> cases{
      {"another vendor's model", std::string(kProvider) + "/gpt-5", [] {},
       "Claude Desktop 只能一键接入已导入的 korvelin Claude 模型"},
      {"not a site provider", "claude/claude-sonnet-4-5", [] {},
       "Claude Desktop 只能一键接入已导入的 korvelin Claude 模型"},
      {"not served", std::string(kProvider) + "/claude-haiku-9", [] {},
       "Magpie 尚未提供所选 Claude 模型，没有更改桌面端配置"},
      {"unticked in Magpie's Claude Desktop list", kOpus,
       [&] {
         WriteFile(config + "/standin.json", R"({"agents": {"claude-desktop": "\u2014"}, "delay": {"models": 0},
                                                 "desktopHidden": ["korvel-u1-g2-k3/claude-opus-4-1"]})");
       },
       "Claude Desktop 的模型列表没有所选模型；请在 Magpie 的 Claude Desktop 模型列表勾选它，再重试"},
      {"a profile that is not a gateway profile", kSonnet,
       [&] {
         // Magpie wires another library; the active profile here is the user's Bedrock one.
         WriteFile(config + "/standin.json", R"({"agents": {"claude-desktop": "\u2014"}, "delay": {"models": 0},
                                                 "claudeLibrary": ")" + (dir / "elsewhere") + R"("})");
         WriteFile(lib + "/_meta.json", "{\"appliedId\": \"spare\"}");
       },
       "Claude Desktop 当前不是网关配置，没有改它"},
      {"an applied id that is a path", kSonnet, [&] { WriteFile(lib + "/_meta.json", "{\"appliedId\": \"../x\"}"); },
       "Claude Desktop 没有有效的已应用配置"},
      {"a profile that is not JSON", kSonnet,
       [&] {
         WriteFile(lib + "/_meta.json", "{\"appliedId\": \"work\"}");
         WriteFile(lib + "/work.json", "{\"inferenceProvider\": ");
       },
       "Claude Desktop 配置不是有效 JSON，未覆盖：work.json"},
  };
  // The snapshot is taken after arrange, so only writes made by configure are caught. No refusal
  // may leave a receipt either.
  for (const auto& c : cases) {
    c.arrange();
    const Files before = snapshot(lib);
    EXPECT_EQ(app->configureClaudeDesktop(ctx, standin(), c.model).Message(), c.message) << c.name;
    EXPECT_EQ(snapshot(lib), before) << c.name;
    EXPECT_FALSE(base::fs::Exists(receipt)) << c.name;
  }
}

TEST_F(ClaudeDesktop, KilledAfterTheReceiptThenRestoredLeavesNothingOfOurs) {
  WriteFile(lib + "/_meta.json", "{\"appliedId\": \"old\"}\n");
  WriteFile(lib + "/old.json", "{\"inferenceProvider\": \"anthropic\"}\n");
  const Files before = snapshot(lib);
  std::string marker = dir / "paused";

  // The helper runs the configure in a separate process and creates marker at its pause, which the
  // comment below takes as the receipt being written and the menu not yet.
  base::proc::Command command;
  command.path = pauseHelper();
  command.args = {standin(), home, kSonnet, marker};
  command.capture = base::proc::Capture::None;
  base::proc::Child child;
  ASSERT_FALSE(base::proc::Child::Start(command, child));
  // Polls every 20 ms for up to 30 s for the marker.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!base::fs::Exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(base::fs::Exists(marker)) << "the helper never reached the pause";
  // SIGKILL gives the helper no chance to clean up, so restore has to work from the receipt alone.
  ASSERT_EQ(::kill(child.Pid(), SIGKILL), 0);
  base::proc::Result r;
  (void)child.Wait(base::Context::Background().WithTimeout(10s), r);  // killed on purpose; its status says nothing

  // Magpie wired it and the receipt says so; no menu was written yet.
  EXPECT_TRUE(standinWired());
  Json rec;
  ASSERT_FALSE(base::json::Parse(ReadFileOrDie(receipt), rec));
  EXPECT_EQ(rec["model"], kSonnet);
  // was_wired is false because the stand was not wired before this configure, so restore must
  // unwire it.
  EXPECT_EQ(rec["was_wired"], false);
  EXPECT_EQ(app->claudeDesktopModel(), "");

  ASSERT_FALSE(app->restoreClaudeDesktop(ctx, standin()));
  EXPECT_EQ(snapshot(lib), before);
  EXPECT_FALSE(standinWired());
}

// Claude Desktop's list as a gateway reports it: labels, the chosen entry
// first, the one-million-token flag.
TEST(DesktopModelRows, LabelsSelectionAndLongContext) {
  TempDir dir;
  std::string home = dir / "home";
  // A local HTTP server plays the gateway's /v1/models. Its port goes into Magpie's settings.json
  // in the temporary HOME, which is where desktopModelRows looks for it.
  httplib::Server svr;
  std::string seenKey;
  svr.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    seenKey = req.get_header_value("Authorization");
    res.set_content(R"({"data": [
      {"id": "korvel-u1-g2-k3/claude-haiku-4-5", "display_name": "Korvelin Haiku", "owned_by": "korvel-u1-g2-k3",
       "anthropic_family_tier": "haiku", "max_input_tokens": 200000},
      {"id": "claude/claude-sonnet-4-5", "display_name": "Sonnet", "owned_by": "claude"},
      {"id": "korvel-u1-g9-k1/claude-opus-4-1", "display_name": "", "owned_by": "korvel-u1-g9-k1",
       "max_input_tokens": 1000000},
      {"id": "korvel-u1-g2-k3/gpt-5", "display_name": "GPT", "owned_by": "korvel-u1-g2-k3"},
      {"id": "korvel-u1-g2-k3/anthropic.claude-sonnet-4-5[1m]", "display_name": "Sonnet 1M",
       "owned_by": "korvel-u1-g2-k3", "max_input_tokens": 1000000}
    ]})", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  WriteFile(home + "/.config/magpie/settings.json", "{\"port\": " + std::to_string(port) + "}");
  // The Magpie path does not exist, because the list comes over HTTP. processEnv supplies the
  // environment so that HOME points inside the temporary folder.
  auto app = App::New("/nonexistent", {}, "", "", "", {});
  app->processEnv = [home] { return std::vector<std::string>{"HOME=" + home}; };

  std::vector<desktopModelRow> rows;
  // The kept rows are the three Claude models of korvel-u1-g2-k3 and korvel-u1-g9-k1. The one that
  // matches the chosen model, "anthropic.claude-sonnet-4-5[1m]", comes first. Dropped are
  // "claude/" and gpt-5. An empty display name falls back to the id. "Korvelin Haiku" becomes
  // "korvelin Haiku" with no suffix. supports1m appears only on the opus row.
  ASSERT_FALSE(app->desktopModelRows(base::Context::Background(), "korvel-u1-g2-k3", "claude-sonnet-4-5", rows));
  EXPECT_EQ(seenKey, "Bearer " + std::string(keys::DesktopGatewayKey));
  EXPECT_EQ(desktopRowsJSON(rows),
            Json::parse(R"([
      {"name": "korvel-u1-g2-k3/anthropic.claude-sonnet-4-5[1m]",
       "labelOverride": "Sonnet 1M \u00b7 korvelin \u00b7 korvel-u1-g2-k3"},
      {"name": "korvel-u1-g9-k1/claude-opus-4-1",
       "labelOverride": "korvel-u1-g9-k1/claude-opus-4-1 \u00b7 korvelin \u00b7 korvel-u1-g9-k1", "supports1m": true},
      {"name": "korvel-u1-g2-k3/claude-haiku-4-5", "labelOverride": "korvelin Haiku", "anthropicFamilyTier": "haiku"}
    ])").dump());
  // korvel-u1-g2-k3 has no claude-opus-4-1 in this list; only korvel-u1-g9-k1 does. So the
  // selection fails with the not-in-list message.
  EXPECT_EQ(app->desktopModelRows(base::Context::Background(), "korvel-u1-g2-k3", "claude-opus-4-1", rows).Message(),
            "Claude Desktop 的模型列表没有所选模型；请在 Magpie 的 Claude Desktop 模型列表勾选它，再重试");
  // Stopping the server ends listen_after_bind, so the join returns.
  svr.stop();
  t.join();
}

// with replaces the value of the last copy, or appends the member in the file's style: compact
// text gets no spaces, and indented text lays the array out over its own lines. without removes
// every copy. A string that only looks like the member is left alone.
TEST(DesktopFiles, OneMemberReplacedAddedAndRemovedInPlace) {
  struct example {
    const char* name;
    std::string file;
    std::string with;     // after with("inferenceModels", [1])
    std::string without;  // after without("inferenceModels")
  };
  std::vector<example> cases{
      {"compact, member absent", R"({"a":1})", R"({"a":1,"inferenceModels":[1]})", R"({"a":1})"},
      {"compact, member first", R"({"inferenceModels":[0],"a":1})", R"({"inferenceModels":[1],"a":1})", R"({"a":1})"},
      {"indented, member absent", "{\n  \"a\": 1\n}\n", "{\n  \"a\": 1,\n  \"inferenceModels\": [\n    1\n  ]\n}\n",
       "{\n  \"a\": 1\n}\n"},
      {"named twice: the last counts, both go", R"({"inferenceModels":[0], "a":1, "inferenceModels":[9]})",
       R"({"inferenceModels":[0], "a":1, "inferenceModels":[1]})", R"({"a":1})"},
      {"a string that looks like a member", R"({"a":"\"inferenceModels\": [2]}"})",
       R"({"a":"\"inferenceModels\": [2]}","inferenceModels":[1]})", R"({"a":"\"inferenceModels\": [2]}"})"},
  };
  for (const auto& c : cases) {
    desktopObject o;
    ASSERT_FALSE(scanDesktopObject(c.file, "p.json", o)) << c.name;
    EXPECT_EQ(o.with("inferenceModels", "[1]"), c.with) << c.name;
    EXPECT_EQ(o.without("inferenceModels"), c.without) << c.name;
  }
  // Only an object is accepted. An array or null fails with the not-valid-JSON message that names
  // the file.
  desktopObject o;
  EXPECT_EQ(scanDesktopObject("[1]", "p.json", o).Message(), "Claude Desktop 配置不是有效 JSON，未覆盖：p.json");
  EXPECT_EQ(scanDesktopObject("null", "p.json", o).Message(), "Claude Desktop 配置不是有效 JSON，未覆盖：p.json");
}

// Whitespace outside strings is ignored, but spacing inside strings and member order count. Empty
// or unfinished text never compares equal, not even with itself.
TEST(DesktopFiles, SameJSONIgnoresOnlyWhiteSpace) {
  EXPECT_TRUE(sameJSON("[ {\"a\" : 1} ]", "[{\"a\":1}]"));
  EXPECT_TRUE(sameJSON("\"a b\"", " \"a b\"\n"));
  EXPECT_FALSE(sameJSON("\"a b\"", "\"ab\""));
  EXPECT_FALSE(sameJSON("{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}"));
  EXPECT_FALSE(sameJSON("", ""));
  EXPECT_FALSE(sameJSON("[1", "[1"));
}

// claudeLibraries lists the candidate library folders for each system. Both the environment lookup
// and the glob are passed in.
TEST(DesktopFiles, LibrariesPerSystem) {
  std::map<std::string, std::string> vars;
  auto lookup = [&](const std::string& k) { return vars.count(k) ? vars[k] : std::string(); };
  std::vector<std::string> globbed;
  auto glob = [&](const std::string& pattern) {
    globbed.push_back(pattern);
    if (pattern.ends_with("\\Claude_*"))
      return std::vector<std::string>{"C:\\L\\Packages\\Claude_b", "C:\\L\\Packages\\Claude_a"};
    return std::vector<std::string>{};
  };
  // A relative XDG_CONFIG_HOME is ignored, so the path falls back to HOME/.config; an absolute one
  // is used as it is.
  vars = {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "relative"}};
  EXPECT_EQ(claudeLibraries("linux", lookup, glob),
            (std::vector<std::string>{"/home/u/.config/Claude-3p/configLibrary"}));
  vars["XDG_CONFIG_HOME"] = "/x";
  EXPECT_EQ(claudeLibraries("linux", lookup, glob), (std::vector<std::string>{"/x/Claude-3p/configLibrary"}));
  // On darwin, XDG is ignored and the folder sits under Library/Application Support.
  EXPECT_EQ(claudeLibraries("darwin", lookup, glob),
            (std::vector<std::string>{"/home/u/Library/Application Support/Claude-3p/configLibrary"}));
  // Windows lists LOCALAPPDATA's own folder first, then one folder for each package the glob
  // finds. The packages are sorted, so Claude_a comes before Claude_b even though the glob
  // returned b first.
  vars = {{"LOCALAPPDATA", "C:\\L"}, {"USERPROFILE", "C:\\Users\\u"}};
  EXPECT_EQ(claudeLibraries("windows", lookup, glob),
            (std::vector<std::string>{"C:\\L\\Claude-3p\\configLibrary",
                                      "C:\\L\\Packages\\Claude_a\\LocalCache\\Local\\Claude-3p\\configLibrary",
                                      "C:\\L\\Packages\\Claude_b\\LocalCache\\Local\\Claude-3p\\configLibrary"}));
  // Both package patterns are globbed, in this order.
  EXPECT_EQ(globbed, (std::vector<std::string>{"C:\\L\\Packages\\Claude_*", "C:\\L\\Packages\\AnthropicPBC.Claude_*"}));
  vars["LOCALAPPDATA"] = "L";  // not absolute: the profile's own folder
  // A LOCALAPPDATA that is not absolute is replaced by USERPROFILE\AppData\Local.
  EXPECT_EQ(claudeLibraries("windows", lookup, glob)[0], "C:\\Users\\u\\AppData\\Local\\Claude-3p\\configLibrary");
}

}  // namespace
}  // namespace magpie
