// Preferred routing of tools: the pairing of a subscription with a site group
// as a table, then the tool actions end to end with the real fixture site and
// the real Magpie stand-in — every change undone exactly from its receipt.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/caches.h"
#include "app/connect.h"
#include "app/fault.h"
#include "app/prefer.h"
#include "app/requests.h"
#include "app/service.h"
#include "app/targets.h"
#include "base/json.h"
#include "fixture_site.h"
#include "localstate/store_impl.h"
#include "magpie/app.h"
#include "magpie/test_paths.h"
#include "platform/client.h"
#include "support/test_support.h"

namespace {

using Json = base::json::Value;
using namespace std::chrono_literals;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;

// Every test group is active; a rate of 0 stands for an unset multiplier, which pairing treats as
// the dearest.
platform::Group group(std::int64_t id, const char* name, const char* platform, double rate) {
  platform::Group g;
  g.ID = id;
  g.Name = name;
  g.Platform = platform;
  g.RateMultiplier = rate;
  g.Status = "active";
  return g;
}

// preferRank orders a tool's model names, lower first, ignoring letter case: for claude, sonnet 0,
// opus 1, other names 2, haiku 3; for codex, a -codex name 0, a plain name 1, mini 2. newer
// compares the numeric parts as numbers: "10" beats "9", digit strings beyond 64-bit range still
// compare, and "5" against "05" is not newer.
TEST(Prefer, RankAndVersionOrder) {
  EXPECT_EQ(app::preferRank("claude", "Claude-Sonnet-4"), 0);
  EXPECT_EQ(app::preferRank("claude", "claude-opus-4-1"), 1);
  EXPECT_EQ(app::preferRank("claude", "claude-3-7"), 2);
  EXPECT_EQ(app::preferRank("claude", "claude-haiku-4-5"), 3);
  EXPECT_EQ(app::preferRank("codex", "gpt-5-codex"), 0);
  EXPECT_EQ(app::preferRank("codex", "gpt-5"), 1);
  EXPECT_EQ(app::preferRank("codex", "gpt-5-mini"), 2);
  EXPECT_TRUE(app::newer("claude-sonnet-4-5", "claude-sonnet-4"));
  EXPECT_FALSE(app::newer("claude-sonnet-4", "claude-sonnet-4-5"));
  EXPECT_TRUE(app::newer("gpt-10", "gpt-9"));
  EXPECT_TRUE(app::newer("m-100000000000000000000001", "m-99999999999999999999"));  // any length
  EXPECT_FALSE(app::newer("gpt-5", "gpt-05"));
}

// A chain receipt holds only "group/<chain>", optionally with a bracketed suffix, and not a longer
// name such as "...firstx"; a use receipt holds its recorded model with or without a suffix; a use
// receipt is not on a chain.
TEST(Prefer, ReceiptHoldsWhileTheToolShowsOurChange) {
  app::preferReceipt chain;
  chain.Chain = "korvel-claude-first";
  app::preferReceipt use;
  use.Mode = "use";
  use.Model = "korvel-u1-g1-k7/claude-sonnet-4-5";
  EXPECT_TRUE(chain.holds("group/korvel-claude-first"));
  EXPECT_TRUE(chain.holds("group/korvel-claude-first[1m]"));
  EXPECT_FALSE(chain.holds("group/korvel-claude-firstx"));
  EXPECT_FALSE(chain.holds("korvel-u1-g1-k7/claude-sonnet-4-5"));
  EXPECT_TRUE(use.holds("korvel-u1-g1-k7/claude-sonnet-4-5[1m]"));
  EXPECT_FALSE(use.holds("group/korvel-claude-first"));
  EXPECT_FALSE(app::onChain(use, "group/"));
}

// pair picks, for one user and subscription, the group and model the subscription-first chain
// would use, and the chain's members.
TEST(Prefer, PairingTable) {
  TempDir dir;
  std::unique_ptr<localstate::Store> store;
  ASSERT_FALSE(localstate::Store::Open(dir / "data", store));
  // The program's own key of group 5 is key 52; the gateway also has key 51's provider.
  ASSERT_FALSE(store->Write(app::journalName("connection", 1, 5), app::ConnectionJournal{"x", true, 52, true}));

  engine::Catalog catalog;
  // Subscription models are named "<subscription>/<model>"; this is where the first member of a
  // pairing comes from.
  catalog.Subscriptions["claude"] = {"claude/claude-opus-4-1", "claude/claude-sonnet-4", "claude/claude-sonnet-4-5",
                                     "claude/claude-haiku-4-5"};
  catalog.Subscriptions["codex"] = {"codex/gpt-5-codex", "codex/gpt-image-1", "codex/gpt-5"};
  // Gateway providers name user, group and key; the g2 entry for user 2 (k9) must never pair for
  // user 1.
  catalog.Models = {"korvel-u1-g1-k1/claude-sonnet-4-5", "korvel-u1-g1-k1/claude-opus-4-1",
                    "korvel-u1-g1-k1/claude-sonnet-4",   "korvel-u1-g2-k2/claude-sonnet-4-5",
                    "korvel-u1-g3-k3/claude-sonnet-4-5", "korvel-u1-g4-k4/claude-sonnet-4-5",
                    "korvel-u1-g5-k51/claude-opus-4-1",  "korvel-u1-g5-k52/claude-opus-4-1",
                    "korvel-u1-g6-k6/gpt-image-1",       "korvel-u1-g6-k6/gpt-5",
                    "korvel-u1-g6-k6/gpt-5-codex",       "korvel-u2-g1-k9/claude-sonnet-4-5"};
  // Among same-platform groups for claude-sonnet-4-5, group 1 (0.8) beats group 2 (unset, counted
  // dearest); group 3 is excluded by its name, group 4 by its platform, and group 5 (0.9) has no
  // such model.
  const std::vector<platform::Group> groups{
      group(1, "Claude Max", "anthropic", 0.8),  group(2, "Claude 默认", "anthropic", 0),
      group(3, "Claude KiRo", "anthropic", 0.1), group(4, "Claude over OpenAI", "openai", 0.2),
      group(5, "Claude Opus", "anthropic", 0.9), group(6, "OpenAI Pro", "openai", 1.5),
  };
  struct example {
    const char* name;
    const char* subscription;
    const char* platform;
    const char* current;
    std::int64_t group;  // 0: no pairing
    const char* model;
    std::vector<std::string> members;
  };
  // Case 2: "anthropic/Claude-Opus-4-1[1m]" loses its provider part, case and suffix to become
  // claude-opus-4-1, and group 1 (0.8) wins over group 5 (0.9). Members are the subscription's
  // entry first, then the group's provider entry. In the image case the current model is never
  // paired, so the best-ranked gpt-5-codex is chosen.
  std::vector<example> cases{
      {"same model: the cheapest group, an unset multiplier counting as dearest, kiro never", "claude", "anthropic",
       "claude-sonnet-4-5", 1, "claude-sonnet-4-5",
       {"claude/claude-sonnet-4-5", "korvel-u1-g1-k1/claude-sonnet-4-5"}},
      {"provider part, letter case and a bracketed suffix ignored", "claude", "anthropic",
       "anthropic/Claude-Opus-4-1[1m]", 1, "claude-opus-4-1",
       {"claude/claude-opus-4-1", "korvel-u1-g1-k1/claude-opus-4-1"}},
      {"no current model: sonnet before opus, the newer sonnet first", "claude", "anthropic", "", 1,
       "claude-sonnet-4-5", {"claude/claude-sonnet-4-5", "korvel-u1-g1-k1/claude-sonnet-4-5"}},
      {"a model name that only contains the current one", "claude", "anthropic", "x/sonnet-4", 1,
       "claude-sonnet-4-5", {"claude/claude-sonnet-4-5", "korvel-u1-g1-k1/claude-sonnet-4-5"}},
      {"unknown current model: the best-ranked name", "claude", "anthropic", "p/deepseek-v3", 1, "claude-sonnet-4-5",
       {"claude/claude-sonnet-4-5", "korvel-u1-g1-k1/claude-sonnet-4-5"}},
      {"image models are never paired", "codex", "openai", "codex/gpt-image-1", 6, "gpt-5-codex",
       {"codex/gpt-5-codex", "korvel-u1-g6-k6/gpt-5-codex"}},
      {"no subscription of that name", "gemini", "gemini", "", 0, "", {}},
  };
  for (const auto& c : cases) {
    // Arguments: the catalog, the candidate groups, user id 1, subscription name, platform,
    // current model and the store for journal lookups.
    auto p = app::pair(catalog, groups, 1, c.subscription, c.platform, c.current, *store);
    if (c.group == 0) {
      EXPECT_FALSE(p.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.name;
    EXPECT_EQ(p->group.ID, c.group) << c.name;
    EXPECT_EQ(p->model, c.model) << c.name;
    EXPECT_EQ(p->members, c.members) << c.name;
  }

  // Group 5 pairs through its journaled key, not the first of its keys the gateway lists.
  auto p = app::pair(catalog, {groups[4]}, 1, "claude", "anthropic", "claude-opus-4-1", *store);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->provider, "korvel-u1-g5-k52");
  // Each of these is refused: a group whose name contains "kiro" in any case, a group on another
  // platform, and a user with no providers in the catalog.
  EXPECT_FALSE(app::pair(catalog, {groups[2]}, 1, "claude", "anthropic", "", *store)) << "kiro in any letter case";
  EXPECT_FALSE(app::pair(catalog, {groups[3]}, 1, "claude", "anthropic", "", *store)) << "another platform";
  EXPECT_FALSE(app::pair(catalog, groups, 3, "claude", "anthropic", "", *store)) << "another user's providers";
}

// The Service with the real site client on the fixture site and the real
// Magpie driver on the stand-in, two Claude groups imported (one a "kiro" one).
struct Stand {
  TempDir tmp;
  fixturesite::Site site;
  std::unique_ptr<platform::Client> client;
  std::string home = tmp / "home";
  std::string config = home + "/.config/magpie";
  std::unique_ptr<magpie::App> magpie;
  std::unique_ptr<app::Service> service;
  base::Context ctx = base::Context::Background().WithTimeout(120s);
  std::vector<platform::Group> groups;

  explicit Stand(const std::string& extra = "") {
    Json sc = Json::object();
    sc["users"] = Json::array({{{"id", 1}, {"email", "a@korvel.test"}, {"password", "pw-123456"}, {"username", "a"}}});
    sc["groups"] = Json::array({
        {{"id", 1}, {"name", "Claude Max"}, {"platform", "anthropic"}, {"rate_multiplier", 0.8}, {"status", "active"}},
        {{"id", 2}, {"name", "Kiro"}, {"platform", "anthropic"}, {"rate_multiplier", 0.3}, {"status", "active"}},
    });
    // The gateway serves these two models for group "1".
    sc["gateway"] = {{"models", {{"1", Json::array({"claude-sonnet-4-5", "claude-opus-4-1"})}}}};
    EXPECT_FALSE(site.LoadScenarioText(base::json::Encode(sc)));
    EXPECT_FALSE(site.Start());
    client = platform::Client::New(site.BaseURL());
    platform::User u;
    auto e = client->Login(ctx, "a@korvel.test", "pw-123456", false, u);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_FALSE(client->Groups(ctx, groups));

    WriteFile(config + "/standin.json",
              R"({"agents": {"claude": "korvel-u1-g1-k7/claude-opus-4-1", "codex": "\u2014"},
                  "subscriptions": {"claude": ["claude-sonnet-4-5", "claude-opus-4-1"]},
                  "delay": {"models": 0})" + extra + "}");
    magpie = magpie::App::New(magpie::testpaths::standin(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"},
                              "", "", "", {});
    // Child processes get a fixed PATH rather than the test runner's environment.
    magpie->processEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    // Key 7 in group 1 and key 9 in group 2 are imported with the same three models, so the only
    // thing stopping group 2 from pairing is its name.
    importKey("korvel-u1-g1-k7");
    importKey("korvel-u1-g2-k9");

    app::ServiceOptions o;
    o.platform = client.get();
    o.engine = magpie.get();
    o.dataDir = tmp / "data";
    e = app::Service::New(o, service);
    EXPECT_FALSE(e) << e.Message();
  }
  // The service is closed before the driver because it holds a raw pointer to `magpie`.
  ~Stand() {
    if (service) {
      EXPECT_FALSE(service->Close());
    }
    magpie->Close();
  }

  void importKey(const std::string& id) {
    engine::Provider p;
    p.ID = id;
    p.Name = "Korvelin " + id;
    p.APIKey = "sk-" + id;
    p.Endpoints.Messages = "https://api.korvel.app/anthropic";
    p.Models = {"claude-sonnet-4-5", "claude-opus-4-1", "claude-haiku-4-5"};
    engine::Applied applied;
    // Each key is applied as a provider through the driver, as a connect would do.
    auto e = magpie->Apply(ctx, p, false, applied);
    EXPECT_FALSE(e) << e.Message();
  }
  // Runs one tool action (use, prefer, unprefer, restore and others) through the service.
  base::Error tool(const std::string& action, const std::string& id) { return service->Tool(ctx, {action, id}); }
  Json state() {
    Json v;
    EXPECT_FALSE(base::json::Parse(ReadFileOrDie(config + "/state.json"), v));
    return v;
  }
  // The agent's model as the stand-in's commands left it; "(initial)" when none ran.
  std::string agent(const std::string& id) {
    Json st = state();
    if (!st.contains("agents") || !st["agents"].contains(id)) return "(initial)";
    return st["agents"][id].get<std::string>();
  }
  // Chains appear in the state's "groups"; a missing member reads as an empty array.
  Json chains() { return state().value("groups", Json::array()); }
  Json receipts() {
    Json v = Json::object();
    (void)service->store().ReadJSON(app::kPreferRecord, v);  // a missing record reads as no receipts
    return v;
  }
};

std::string codeOf(const base::Error& err) {
  // Errors that are not Faults give an empty code, so comparisons with "" mean "no fault".
  const app::Fault* f = app::AsFault(err);
  return f ? f->Code : "";
}

// The receipt keeps the tool's model from before the first change, so unprefer puts it back
// exactly, even after use and prefer.
TEST(PreferTool, UseThenPreferThenUnpreferPutsTheToolBackExactly) {
  Stand s;
  const std::string before = "korvel-u1-g1-k7/claude-opus-4-1";

  // use moves the tool to the best-ranked model of the same provider (opus to sonnet-4-5 on k7)
  // and records "before".
  ASSERT_FALSE(s.tool("use", "claude"));
  EXPECT_EQ(s.agent("claude"), "korvel-u1-g1-k7/claude-sonnet-4-5");
  EXPECT_EQ(s.receipts()["claude"], Json::parse(R"({"user_id": 1, "mode": "use", "group_id": 0,
      "model": "korvel-u1-g1-k7/claude-sonnet-4-5", "members": [], "before": ")" + before + R"("})"));

  // Preferring replaces "use" and keeps the first model we recorded; the
  // kiro group, though cheaper, never serves.
  ASSERT_FALSE(s.tool("prefer", "claude"));
  // prefer puts the tool on the chain "group/<id>"; the chain uses opus, the model recorded in
  // `before`, and group 1 rather than the cheaper excluded group 2.
  EXPECT_EQ(s.agent("claude"), "group/korvel-claude-first");
  Json chains = s.chains();
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0]["id"], "korvel-claude-first");
  EXPECT_EQ(chains[0]["name"], "订阅优先 · Korvelin（Claude）");
  EXPECT_EQ(chains[0]["members"], Json::parse(R"(["claude/claude-opus-4-1", "korvel-u1-g1-k7/claude-opus-4-1"])"));
  EXPECT_EQ(s.receipts()["claude"], Json::parse(R"({"user_id": 1, "chain": "korvel-claude-first", "group_id": 1,
      "model": "claude-opus-4-1", "members": ["claude/claude-opus-4-1", "korvel-u1-g1-k7/claude-opus-4-1"],
      "before": ")" + before + R"("})"));

  // The tools panel: Claude Code on its chain, the Claude sign-in.
  const app::ToolsCache& tc = s.service->localTools(s.ctx, *s.magpie, 1, s.groups);
  ASSERT_EQ(tc.prefer.size(), 1u);
  EXPECT_EQ(app::toJson(tc.prefer[0]),
            Json::parse(R"({"tool": "claude", "on": true, "group_id": 1, "group_name": "Claude Max",
                            "model": "claude-opus-4-1"})"));
  EXPECT_EQ(tc.signins, (std::map<std::string, std::string>{{"claude", "claude"}}));
  // A connect's rows mark the tool that runs on its chain.
  std::vector<engine::Result> rows{{"claude", "Claude Code", "configured", "", "group/korvel-claude-first"},
                                   {"codex", "Codex", "configured", "", "group/korvel-claude-first"}};
  // Only the claude row becomes "already", with the chain's name without the bracketed tool
  // suffix; codex points at the same chain but has no receipt, so it stays configured.
  s.service->preferred(rows);
  EXPECT_EQ(rows[0].Status, "already");
  EXPECT_EQ(rows[0].Detail, "订阅优先 · Korvelin");
  EXPECT_EQ(rows[1].Status, "configured");

  // unprefer removes the chain and the receipt and returns the tool to `before`.
  ASSERT_FALSE(s.tool("unprefer", "claude"));
  EXPECT_EQ(s.agent("claude"), before);
  EXPECT_TRUE(s.chains().empty());
  EXPECT_EQ(s.receipts(), Json::object());

  // Without a receipt, restore is the gateway's own: back to its default.
  ASSERT_FALSE(s.tool("restore", "claude"));
  EXPECT_EQ(s.agent("claude"), "\u2014");

  // The panel now offers the chain, off, through the group that would serve.
  const app::ToolsCache& again = s.service->localTools(s.ctx, *s.magpie, 1, s.groups);
  ASSERT_EQ(again.prefer.size(), 1u);
  EXPECT_FALSE(again.prefer[0].On);
  EXPECT_EQ(again.prefer[0].GroupID, 1);
  EXPECT_EQ(again.prefer[0].Model, "claude-sonnet-4-5");
}

// When the tool no longer shows our change, restore leaves it where the user put it, and still
// drops the chain and the receipt.
TEST(PreferTool, AToolTheUserMovedIsLeftAlone) {
  Stand s;
  ASSERT_FALSE(s.tool("prefer", "claude"));
  ASSERT_FALSE(s.magpie->SetTool(s.ctx, "claude", "korvel-u1-g1-k7/claude-sonnet-4-5"));  // the user's own choice
  ASSERT_FALSE(s.tool("restore", "claude"));
  EXPECT_EQ(s.agent("claude"), "korvel-u1-g1-k7/claude-sonnet-4-5");
  EXPECT_TRUE(s.chains().empty());
  EXPECT_EQ(s.receipts(), Json::object());
}

TEST(PreferTool, AFailedSwitchRemovesTheChainAgain) {
  Stand s(R"(, "fail": {"claude": {"output": "step 1\nError: claude settings are locked"}})");
  base::Error err = s.tool("prefer", "claude");
  EXPECT_EQ(err.Message(), "没能设置 claude：Error: claude settings are locked");
  EXPECT_EQ(s.agent("claude"), "(initial)");
  EXPECT_TRUE(s.chains().empty());
  EXPECT_EQ(s.receipts(), Json::object());
}

// Only a key of the chain's own group repoints it; the receipt's members follow, and its `before`
// is left alone.
TEST(PreferTool, ANewKeyRepointsTheChain) {
  Stand s;
  ASSERT_FALSE(s.tool("prefer", "claude"));
  s.importKey("korvel-u1-g1-k8");
  // A key of group 2 leaves the chain on k7.
  s.service->followChains(s.ctx, 1, 2, "korvel-u1-g2-k10");  // another group: nothing of ours
  EXPECT_EQ(s.chains()[0]["members"][1], "korvel-u1-g1-k7/claude-opus-4-1");
  s.service->followChains(s.ctx, 1, 1, "korvel-u1-g1-k8");
  const Json members = Json::parse(R"(["claude/claude-opus-4-1", "korvel-u1-g1-k8/claude-opus-4-1"])");
  EXPECT_EQ(s.chains()[0]["members"], members);
  EXPECT_EQ(s.receipts()["claude"]["members"], members);
  EXPECT_EQ(s.agent("claude"), "group/korvel-claude-first");
  // And undoing still knows where the tool was.
  ASSERT_FALSE(s.tool("unprefer", "claude"));
  EXPECT_EQ(s.agent("claude"), "korvel-u1-g1-k7/claude-opus-4-1");
}

// Refusals say why: unknown action or empty id, a tool without subscription-first, no subscription
// read, tool not found, no group to pair; none writes a receipt.
TEST(PreferTool, RefusalsSayWhy) {
  Stand s;
  struct example {
    std::string action, id, code, message;
  };
  std::vector<example> cases{
      {"fly", "claude", "invalid_request", "不支持的工具操作"},
      {"prefer", "", "invalid_request", "不支持的工具操作"},
      {"prefer", "opencode", "invalid_request", "这个工具没有订阅优先"},
      {"prefer", "codex", "no_subscription", "Magpie 没有读到这台电脑上的ChatGPT订阅"},
      {"use", "gemini", "tool_missing", "Magpie 没有在这台电脑上找到这个工具"},
      {"use", "codex", "no_pairing", "还没有 OpenAI 的专线导入 Magpie，不能换成Korvelin"},
  };
  for (const auto& c : cases) {
    base::Error err = s.tool(c.action, c.id);
    EXPECT_EQ(codeOf(err), c.code) << c.action << " " << c.id;
    EXPECT_EQ(err.Message(), c.message) << c.action << " " << c.id;
  }
  EXPECT_EQ(s.receipts(), Json::object());

  // A damaged receipt record stops every change and is never overwritten.
  WriteFile(s.tmp / "data/prefer.json", "{\"claude\": ");
  // Both changes fail because the receipt record cannot be read.
  EXPECT_TRUE(s.tool("prefer", "claude"));
  EXPECT_TRUE(s.tool("unprefer", "claude"));
  // The damaged record is never rewritten, and the tool is never moved.
  EXPECT_EQ(ReadFileOrDie(s.tmp / "data/prefer.json"), "{\"claude\": ");
  EXPECT_EQ(s.agent("claude"), "(initial)");
}

TEST(PreferTool, AnOldMagpieIsToldToUpgrade) {
  Stand s(R"(, "version": "0.1.1200")");
  base::Error err = s.tool("prefer", "claude");
  EXPECT_EQ(codeOf(err), "magpie_outdated");
  EXPECT_EQ(err.Message(), "Magpie 0.1.1200 太旧，要 0.1.1246 或更新的版本；升级 Magpie 后才能用订阅优先");
  // An outdated driver also gets no subscription-first rows in the panel.
  EXPECT_TRUE(s.service->localTools(s.ctx, *s.magpie, 1, s.groups).prefer.empty());
}

}  // namespace

// A connect that gives the group a new key takes its subscription-first chain
// along, and the connect's answer shows the tool as already on the site.
TEST(PreferTool, AConnectWithANewKeyTakesTheChainAlong) {
  // Connect makes a new key for group 1; the chain and the receipt move their provider member to
  // it, the tool stays on the chain, and its row answers Already.
  Stand s;
  ASSERT_FALSE(s.tool("prefer", "claude"));
  app::ConnectRequest req;
  req.GroupID = 1;
  req.ConnectAll = true;
  app::Connection conn;
  base::Error err = s.service->Connect(s.ctx, req, conn);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(conn.KeyCreated);
  const std::string site = conn.ProviderID + "/claude-opus-4-1";
  EXPECT_NE(conn.ProviderID, "korvel-u1-g1-k7");
  EXPECT_EQ(s.chains()[0]["members"][1], site);
  EXPECT_EQ(s.receipts()["claude"]["members"][1], site);
  EXPECT_EQ(s.agent("claude"), "group/korvel-claude-first");
  bool shown = false;
  for (const auto& r : conn.Results) {
    if (r.ID != "claude") continue;
    shown = true;
    EXPECT_EQ(r.Status, engine::status::Already) << r.Detail;
  }
  EXPECT_TRUE(shown);
}
