// Importing a site key into Magpie: the checks before anything is sent, the
// import link's exact bytes, the model choice per agent, and Apply and Tools
// end to end against the real stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "magpie/app.h"
#include "magpie/provider.h"
#include "magpie/stand.h"
#include "magpie/test_paths.h"
#include "support/test_support.h"

namespace magpie {
namespace {

using namespace std::chrono_literals;
using testpaths::Stand;
using testpaths::standin;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;
using Json = base::json::Value;

// Tests provider validation, import link bytes, per-family model choice, and the Apply and Tools
// flows against a Stand fixture. siteKey returns one valid provider; each case starts from it and
// alters one field. A provider that fails validation is refused before any command runs, so it
// leaves no state.json. Apply imports the provider, writes its settings, waits for the models to
// be listed, then wires each detected agent and returns one Result row per agent. Tools reports
// the same agents with the model offered for each family, and rows() serialises either list to
// JSON so whole lists compare in one step.
engine::Provider siteKey() {
  engine::Provider p;
  p.ID = "korvel-u1-g2-k3";
  p.Name = "Korvelin 专线 Claude";
  p.APIKey = "sk-test+/=&key";
  p.Endpoints.Messages = "https://api.korvel.app/anthropic";
  p.Endpoints.Chat = "https://api.korvel.app/v1";
  p.ModelsURL = "https://api.korvel.app/v1/models";
  p.BalanceURL = "https://api.korvel.app/v1/dashboard/billing";
  p.Models = {"claude-sonnet-4-5", "claude-opus-4-1", "gpt-5-codex", "gpt-image-1"};
  return p;
}

TEST(Provider, ChecksRunInOrderBeforeAnythingIsSent) {
  struct check {
    const char* name;
    std::function<void(engine::Provider&)> change;
    const char* message;  // "" when valid
  };
  // Each case changes one field of siteKey, and an empty message means validateProvider must
  // accept the result.
  std::vector<check> cases{
      {"valid", [](auto&) {}, ""},
      {"id with a capital", [](auto& p) { p.ID = "Korvel-u1"; }, "接入信息不完整或身份无效"},
      {"no key", [](auto& p) { p.APIKey.clear(); }, "接入信息不完整或身份无效"},
      {"no models", [](auto& p) { p.Models.clear(); }, "接入信息不完整或身份无效"},
      {"key with a line feed", [](auto& p) { p.APIKey = "sk\nx"; }, "密钥包含无效字符"},
      {"http to another host", [](auto& p) { p.BalanceURL = "http://api.korvel.app/b"; }, "接入端点不安全，未发送密钥"},
      {"http to 127.0.0.2", [](auto& p) { p.Endpoints.Chat = "http://127.0.0.2/v1"; }, "接入端点不安全，未发送密钥"},
      {"credentials", [](auto& p) { p.Endpoints.Chat = "https://u:p@api.korvel.app/v1"; }, "接入端点不安全，未发送密钥"},
      {"query", [](auto& p) { p.ModelsURL = "https://api.korvel.app/m?x=1"; }, "接入端点不安全，未发送密钥"},
      {"fragment", [](auto& p) { p.ModelsURL = "https://api.korvel.app/m#x"; }, "接入端点不安全，未发送密钥"},
      {"mixed origins", [](auto& p) { p.BalanceURL = "https://other.example/b"; },
       "模型、余额和模型清单端点必须同源，未发送密钥"},
      {"another port is another origin", [](auto& p) { p.ModelsURL = "https://api.korvel.app:8443/m"; },
       "模型、余额和模型清单端点必须同源，未发送密钥"},
      {"loopback http, one origin",
       [](auto& p) {
         p.Endpoints = {"http://localhost:8080/v1", "", "http://localhost:8080/anthropic", ""};
         p.ModelsURL = "http://localhost:8080/m";
         p.BalanceURL = "";
       },
       ""},
      {"no endpoint",
       [](auto& p) {
         // With every endpoint empty, the missing-inference-endpoint error is reported even though
         // the other fields are valid.
         p.Endpoints = {};
       },
       "缺少模型推理端点"},
      {"model with a comma", [](auto& p) { p.Models.push_back("a,b"); }, "模型标识无效"},
      {"blank model", [](auto& p) { p.Models.push_back("  "); }, "模型标识无效"},
  };
  for (const auto& c : cases) {
    engine::Provider p = siteKey();
    c.change(p);
    base::Error err = validateProvider(p);
    // A null Error maps to the empty string, so valid cases compare against an empty message.
    EXPECT_EQ(err ? err.Message() : "", c.message) << c.name;
  }
}

TEST(Provider, ImportLinkBytes) {
  struct example {
    const char* name;
    std::function<void(engine::Provider&)> change;
    std::string link;
  };
  // Expected links list query keys alphabetically, with website taken from kWebsite, and omit
  // empty endpoints. In the key, + / = & become %2B %2F %3D %26; spaces in the name become +,
  // UTF-8 bytes are escaped one by one, and model commas become %2C.
  std::vector<example> cases{
      {"every endpoint, key and name escaped",
       [](auto& p) {
         p.Endpoints.Gemini = "https://api.korvel.app/gemini";
         p.Endpoints.Responses = "https://api.korvel.app/v1";
       },
       "magpie://import?anthropic=https%3A%2F%2Fapi.korvel.app%2Fanthropic&chat=https%3A%2F%2Fapi.korvel.app%2Fv1"
       "&gemini=https%3A%2F%2Fapi.korvel.app%2Fgemini&id=korvel-u1-g2-k3&key=sk-test%2B%2F%3D%26key"
       "&models=claude-sonnet-4-5%2Cclaude-opus-4-1%2Cgpt-5-codex%2Cgpt-image-1"
       "&name=Korvelin+%E4%B8%93%E7%BA%BF+Claude&responses=https%3A%2F%2Fapi.korvel.app%2Fv1"
       "&website=https%3A%2F%2Fkorvel.app"},
      {"no gemini or responses endpoint: no such keys", [](auto&) {},
       "magpie://import?anthropic=https%3A%2F%2Fapi.korvel.app%2Fanthropic&chat=https%3A%2F%2Fapi.korvel.app%2Fv1"
       "&id=korvel-u1-g2-k3&key=sk-test%2B%2F%3D%26key"
       "&models=claude-sonnet-4-5%2Cclaude-opus-4-1%2Cgpt-5-codex%2Cgpt-image-1"
       "&name=Korvelin+%E4%B8%93%E7%BA%BF+Claude&website=https%3A%2F%2Fkorvel.app"},
      {"chat only, one model",
       [](auto& p) {
         p.Endpoints = {"https://a.example/v1", "", "", ""};
         p.Models = {"gpt-5"};
         // The unreserved characters ~ . _ - must pass through unescaped.
         p.Name = "n~a.m_e-1";
       },
       "magpie://import?chat=https%3A%2F%2Fa.example%2Fv1&id=korvel-u1-g2-k3&key=sk-test%2B%2F%3D%26key&models=gpt-5"
       "&name=n~a.m_e-1&website=https%3A%2F%2Fkorvel.app"},
  };
  for (const auto& c : cases) {
    engine::Provider p = siteKey();
    c.change(p);
    EXPECT_EQ(importLink(p, kWebsite), c.link) << c.name;
  }
}

TEST(Provider, ModelChoicePerFamily) {
  const std::string p = "korvel-u1-g2-k3/";
  struct example {
    std::vector<std::string> served;
    std::string family;
    std::string want;
  };
  // Rule order, not list order, decides: sonnet before opus before haiku, codex before gpt-5
  // before mini, pro before flash, and code-fast for grok. An empty family prefers a gpt model,
  // else the first non-image model. Image and video models are never offered, and an unknown
  // family or no match gives empty.
  std::vector<example> cases{
      {{p + "claude-haiku-x", p + "claude-opus-y"}, "claude", p + "claude-opus-y"},
      {{p + "claude-haiku-x"}, "claude", p + "claude-haiku-x"},
      {{p + "claude-opus-y", p + "claude-sonnet-z"}, "claude", p + "claude-sonnet-z"},  // rule order beats list order
      {{p + "gpt-5-mini", p + "gpt-5", p + "gpt-5-codex"}, "gpt", p + "gpt-5-codex"},
      {{p + "gpt-5-mini", p + "gpt-5"}, "gpt", p + "gpt-5"},
      {{p + "o3"}, "gpt", p + "o3"},
      {{p + "gemini-2.5-flash", p + "gemini-2.5-pro"}, "gemini", p + "gemini-2.5-pro"},
      {{p + "grok-4", p + "grok-code-fast"}, "grok", p + "grok-code-fast"},
      {{p + "gpt-5"}, "grok", ""},
      {{p + "deepseek-v3", p + "gpt-5"}, "", p + "gpt-5"},
      {{p + "deepseek-v3"}, "", p + "deepseek-v3"},
      {{p + "deepseek-v3"}, "claude", ""},
      {{p + "gpt-image-1", p + "grok-imagine", p + "veo-video", p + "dall-e-3", p + "imagen-4"}, "", ""},
      {{p + "claude-image-x"}, "claude", ""},  // an image model is never offered
      {{p + "claude-sonnet"}, "other", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.served, c.family), c.want) << c.family << " " << c.served[0];

  // kept carries the current model name over to a served id with the prefix. It prefers an id
  // sharing the current middle segment (g2-k3 goes to g2-k9), else takes the first served id
  // (g7-k1 goes to g5-k1), and keeps a suffix such as [1m]. An unserved model, another prefix or
  // no slash gives empty.
  const std::string prefix = "korvel-u1-";
  std::vector<std::string> served{"korvel-u1-g5-k1/claude-sonnet-x", "korvel-u1-g2-k9/claude-sonnet-x",
                                  "korvel-u1-g2-k9/gpt-5"};
  EXPECT_EQ(kept(served, "korvel-u1-g2-k3/claude-sonnet-x[1m]", prefix), "korvel-u1-g2-k9/claude-sonnet-x[1m]");
  EXPECT_EQ(kept(served, "korvel-u1-g2-k9/gpt-5", prefix), "korvel-u1-g2-k9/gpt-5");
  EXPECT_EQ(kept(served, "korvel-u1-g7-k1/claude-sonnet-x", prefix), "korvel-u1-g5-k1/claude-sonnet-x");
  EXPECT_EQ(kept(served, "korvel-u1-g2-k3/claude-opus", prefix), "");
  EXPECT_EQ(kept(served, "other/claude-sonnet-x", prefix), "");
  EXPECT_EQ(kept(served, "korvel-u1-plain", prefix), "");
}

// Both sides are dumped through the same JSON library, so order, fields and omitted keys are
// compared without formatting differences.
std::string rows(const std::vector<engine::Result>& results) {
  Json list = Json::array();
  for (const auto& r : results) list.push_back(engine::toJson(r));
  return list.dump();
}

TEST(Apply, ImportsWiresAndToolsAgreeWithMagpie) {
  Stand s(R"({"agents": {"claude": "\u2014", "claude-desktop": "\u2014", "codex": "openai/gpt-4.1",
                         "gemini": "\u2014", "opencode": "\u2014", "grok": "\u2014"},
              "delay": {"models": 600}})");
  engine::Provider p = siteKey();
  p.NativeCompaction = true;
  p.ForwardUserAgent = true;
  p.Icon = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  TempDir tmp;
  // TMPDIR is redirected for the Apply call only and then restored, or unset if it was unset
  // before.
  std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);

  engine::Applied applied;
  base::Error err = s.app->Apply(s.ctx, p, true, applied);
  if (oldTmp.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", oldTmp.c_str(), 1);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(applied.ProviderID, "korvel-u1-g2-k3");
  EXPECT_TRUE(applied.Imported);
  EXPECT_TRUE(applied.ModelsReady);  // listed after the stand-in's delay
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));  // the icon file is gone

  const std::string k = "korvel-u1-g2-k3/";
  // The codex row keeps its own default and only gains the new models. Gemini and grok are skipped
  // because no served model fits their family.
  EXPECT_EQ(rows(applied.Results),
            Json::parse(R"([
    {"id": "claude", "name": "Claude Code", "status": "configured", "detail": "",
     "model": ")" + k + R"(claude-sonnet-4-5", "command": "claude"},
    {"id": "claude-desktop", "name": "Claude Desktop \u00b7 Code", "status": "configured",
     "detail": "已配置 Code 页和英文渠道名；完全退出 Claude 后重开生效", "model": ")" + k + R"(claude-sonnet-4-5"},
    {"id": "codex", "name": "Codex", "status": "added", "detail": "默认模型没变，Korvelin的模型已加进它的模型菜单",
     "model": "openai/gpt-4.1", "command": "codex"},
    {"id": "opencode", "name": "OpenCode", "status": "configured", "detail": "",
     "model": ")" + k + R"(claude-sonnet-4-5", "command": "opencode"},
    {"id": "gemini", "name": "Gemini CLI", "status": "skipped", "detail": "还没有 Gemini 的专线，没换",
     "model": "\u2014", "command": "gemini"},
    {"id": "grok", "name": "Grok Build", "status": "skipped", "detail": "还没有 Grok 的专线，没换",
     "model": "\u2014", "command": "grok"}
  ])").dump());

  // What Magpie now holds: the provider with its settings, the agents' models.
  Json st = s.state();
  ASSERT_EQ(st["providers"].size(), 1u);
  // Settings are stored as strings: ForwardUserAgent becomes user-agent agent, NativeCompaction
  // becomes compaction native, and the icon is the base64 of the SVG text.
  Json settings = st["providers"][0]["settings"];
  EXPECT_EQ(settings["balance"], p.BalanceURL);
  EXPECT_EQ(settings["models.url"], p.ModelsURL);
  EXPECT_EQ(settings["user-agent"], "agent");
  EXPECT_EQ(settings["compaction"], "native");
  EXPECT_EQ(settings["icon"], base::Base64Encode(p.Icon));
  EXPECT_EQ(st["providers"][0]["key"], p.APIKey);
  EXPECT_EQ(st["agents"]["claude"], k + "claude-sonnet-4-5");

  std::vector<engine::Result> tools;
  // With the id prefix, codex shows as other because its model lies outside it, yet still gets a
  // gpt offer. Agents with no model show none and no offer.
  ASSERT_FALSE(s.app->Tools(s.ctx, "korvel-u1-", tools));
  EXPECT_EQ(rows(tools), Json::parse(R"([
    {"id": "claude", "name": "Claude Code", "status": "configured", "detail": "",
     "model": ")" + k + R"(claude-sonnet-4-5", "command": "claude", "family": "claude",
     "offer": ")" + k + R"(claude-sonnet-4-5"},
    {"id": "claude-desktop", "name": "Claude Desktop \u00b7 Code", "status": "configured", "detail": "",
     "model": ")" + k + R"(claude-sonnet-4-5", "family": "claude", "offer": ")" + k + R"(claude-sonnet-4-5"},
    {"id": "codex", "name": "Codex", "status": "other", "detail": "", "model": "openai/gpt-4.1", "command": "codex",
     "family": "gpt", "offer": ")" + k + R"(gpt-5-codex"},
    {"id": "opencode", "name": "OpenCode", "status": "configured", "detail": "",
     "model": ")" + k + R"(claude-sonnet-4-5", "command": "opencode", "offer": ")" + k + R"(claude-sonnet-4-5"},
    {"id": "gemini", "name": "Gemini CLI", "status": "none", "detail": "", "command": "gemini", "family": "gemini"},
    {"id": "grok", "name": "Grok Build", "status": "none", "detail": "", "command": "grok", "family": "grok"}
  ])").dump());

  // Applying again leaves agents already on the model alone; Claude Desktop is configured anew.
  ASSERT_FALSE(s.app->Apply(s.ctx, p, true, applied));
  // The first row already holds the offered model; the desktop row is written again on every
  // Apply.
  EXPECT_EQ(applied.Results[0].Status, "already");
  EXPECT_EQ(applied.Results[1].Status, "configured");
  ASSERT_FALSE(s.app->restoreClaudeDesktop(s.ctx, standin()));
}

// The agent rows say whether the agent's desktop application runs, read as
// on a Mac (the bundles in an applications folder of our own, pgrep through a
// runner double); agents without a desktop application carry no state.
TEST(Apply, AgentRowsCarryTheDesktopApplicationsState) {
  TempDir apps;
  WriteFile(apps / "Codex.app/Contents/Info.plist",
            "<plist><dict><key>CFBundleIdentifier</key><string>com.openai.codex</string></dict></plist>");
  WriteFile(apps / "Claude.app/Contents/Info.plist",
            "<plist><dict><key>CFBundleIdentifier</key><string>com.anthropic.claudefordesktop</string></dict></plist>");
  // The second Stand argument is the applications folder in which the bundles above are found.
  Stand s(R"({"agents": {"claude": "\u2014", "claude-desktop": "\u2014", "codex": "openai/gpt-4.1"}})", apps.path());
  s.app->goos = "darwin";
  std::vector<std::string> asked;
  // The double accepts only pgrep with two arguments and treats the last as the bundle's
  // executable folder. Success means running; an error means installed but not running.
  s.app->system = [&](const base::Context&, const std::string& cmd, const std::vector<std::string>& args) {
    if (cmd != "pgrep" || args.size() != 2) return base::Error::New("unexpected command " + cmd);
    asked.push_back(args[1]);
    // Codex runs; Claude Desktop is installed but not running.
    return args[1] == apps / "Codex.app/Contents/MacOS/" ? base::Error() : base::Error::New("pgrep: exit status 1");
  };
  auto states = [](const std::vector<engine::Result>& results) {
    std::map<std::string, std::string> out;
    for (const auto& r : results) out[r.ID] = r.App;
    return out;
  };
  const std::map<std::string, std::string> want = {
      {"claude", ""}, {"claude-desktop", "installed"}, {"codex", "running"}};

  std::vector<engine::Result> tools;
  ASSERT_FALSE(s.app->Tools(s.ctx, "korvel-u1-", tools));
  EXPECT_EQ(states(tools), want);
  // Only agents with a bundle are probed, in this order; the command-line agent gets no pgrep and
  // an empty state.
  EXPECT_EQ(asked, (std::vector<std::string>{apps / "Claude.app/Contents/MacOS/", apps / "Codex.app/Contents/MacOS/"}));

  engine::Applied applied;
  ASSERT_FALSE(s.app->Apply(s.ctx, siteKey(), true, applied));
  EXPECT_EQ(states(applied.Results), want);
  // The desktop state is serialised under the app key.
  EXPECT_NE(engine::toJson(tools[2]).dump().find(R"("app":"running")"), std::string::npos);
}

TEST(Apply, FailuresAfterTheImportSayHowFarItGot) {
  {
    // A models delay of -1 keeps the models from ever being listed, so Apply gives up after
    // modelsWait.
    Stand s(R"({"agents": ["claude"], "delay": {"models": -1}})");
    s.app->modelsWait = 900ms;
    engine::Applied applied;
    EXPECT_EQ(s.app->Apply(s.ctx, siteKey(), true, applied).Message(), "已导入 Magpie，但网关还没有列出这些模型");
    EXPECT_TRUE(applied.Imported);
    EXPECT_FALSE(applied.ModelsReady);
    // No agent is wired when the models never appear, though the import itself stands.
    EXPECT_TRUE(applied.Results.empty());
  }
  {
    // A failing provider set after a successful import still leaves Imported true and names the
    // failed step.
    Stand s(R"({"agents": ["claude"], "fail": {"provider set": {"exit": 1, "output": "Error: disk full"}}})");
    engine::Applied applied;
    EXPECT_EQ(s.app->Apply(s.ctx, siteKey(), false, applied).Message(),
              "已导入 Magpie，但余额与模型清单设置未写入：Magpie provider 失败：Error: disk full");
    EXPECT_TRUE(applied.Imported);
  }
  {
    // The failing import echoes its arguments through {args}. The error must start with the
    // command line, with the key masked out.
    Stand s(R"({"agents": ["claude"], "fail": {"import": {"exit": 1, "output": "Error: bad link {args}"}}})");
    engine::Applied applied;
    base::Error err = s.app->Apply(s.ctx, siteKey(), false, applied);
    EXPECT_EQ(err.Message().find("Magpie import 失败：Error: bad link import -y magpie://import?"), 0u)
        << err.Message();
    EXPECT_EQ(err.Message().find("sk-test"), std::string::npos);  // the key is masked
    EXPECT_FALSE(applied.Imported);
    EXPECT_TRUE(applied.ProviderID.empty());
  }
  {
    Stand s(R"({"agents": ["claude"]})");
    engine::Provider p = siteKey();
    p.BalanceURL = "http://evil.example/b";
    engine::Applied applied;
    // Validation fails before any command runs, so the gateway writes no state file.
    EXPECT_EQ(s.app->Apply(s.ctx, p, false, applied).Message(), "接入端点不安全，未发送密钥");
    EXPECT_FALSE(base::fs::Exists(s.config + "/state.json"));  // Magpie never heard of it
  }
}

TEST(Apply, WiringRowsWhenNothingFits) {
  {
    Stand s(R"({"agents": {}})");  // Magpie: "no supported agents found"
    engine::Applied applied;
    ASSERT_FALSE(s.app->Apply(s.ctx, siteKey(), true, applied));
    // With no agents detected, Apply returns one manual row and Tools an empty list.
    EXPECT_EQ(rows(applied.Results), Json::parse(R"([{"id": "magpie-agents", "name": "本机工具", "status": "manual",
      "detail": "没有检测到 Claude Code、Codex 等编程工具；装好后点重新接入"}])").dump());
    std::vector<engine::Result> tools;
    ASSERT_FALSE(s.app->Tools(s.ctx, "korvel-u1-", tools));
    EXPECT_TRUE(tools.empty());
  }
  {
    // qwen belongs to no family, and codex fails with two lines of output, of which only the Error
    // line becomes its Detail.
    Stand s(R"({"agents": ["qwen", "codex"], "fail": {"codex": {"exit": 1, "output": "step\nError: codex is busy"}}})");
    engine::Provider p = siteKey();
    // deepseek-image is an image model, so gpt-5-codex is the only model qwen can be given; with
    // no messages endpoint, nothing uses the anthropic route.
    p.Models = {"gpt-5-codex", "deepseek-image"};
    p.Endpoints.Messages.clear();
    engine::Applied applied;
    ASSERT_FALSE(s.app->Apply(s.ctx, p, true, applied));
    // codex comes before qwen in the rows even though the control lists qwen first.
    ASSERT_EQ(applied.Results.size(), 2u);
    EXPECT_EQ(applied.Results[0].ID, "codex");
    EXPECT_EQ(applied.Results[0].Status, "failed");
    EXPECT_EQ(applied.Results[0].Detail, "Error: codex is busy");
    EXPECT_EQ(applied.Results[1].ID, "qwen");  // no family: the first fitting model of any
    EXPECT_EQ(applied.Results[1].Status, "configured");
    EXPECT_EQ(applied.Results[1].Model, "korvel-u1-g2-k3/gpt-5-codex");
  }
}

}  // namespace
}  // namespace magpie
