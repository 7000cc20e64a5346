// The image tool hand-off: the rules that pick, price and describe the image
// model as tables, then Draw, Sketch and the image links end to end with the
// real fixture site and the real Magpie stand-in — every change undone
// exactly from its receipt, and a receipt never left changed by a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/draw.h"
#include "app/draw_receipt.h"
#include "app/fault.h"
#include "app/handler.h"
#include "app/models.h"
#include "app/requests.h"
#include "app/service.h"
#include "app/targets.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "fixture_site.h"
#include "localstate/store_impl.h"
#include "magpie/app.h"
#include "magpie/settings.h"
#include "magpie/test_paths.h"
#include "platform/client.h"
#include "support/test_support.h"

namespace {

using Json = base::json::Value;
using Ids = std::vector<std::string>;
using namespace std::chrono_literals;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;

// ---- the rules ------------------------------------------------------------------

platform::PlazaModel plazaModel(const char* name, const char* mode, std::vector<double> tiers = {},
                                std::optional<double> perRequest = std::nullopt) {
  platform::PlazaModel m;
  m.Name = name;
  m.Pricing = platform::PlazaPrice{};
  m.Pricing->BillingMode = mode;
  m.Pricing->PerRequest = perRequest;
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    platform::PlazaTier t;
    t.Label = "tier " + std::to_string(i);
    t.PerRequest = tiers[i];
    m.Pricing->Intervals.push_back(t);
  }
  if (std::string(mode) == "token") {
    m.Pricing->Input = 0.000001;
    m.Pricing->Output = 0.000002;
  }
  return m;
}

// Only the plaza's billing mode turns flux-pro into an image model, so the same listing gives
// different results per group, and the results keep the listing's order.
TEST(DrawRules, ImageModelsOfAListing) {
  app::PriceFacts facts;
  platform::PlazaGroup pg;
  pg.ID = 3;
  pg.RateMultiplier = 1;
  pg.Models = {plazaModel("flux-pro", "image"), plazaModel("gpt-image-1", "token")};
  facts.plaza[3] = pg;
  std::vector<platform::Model> listed{{"gpt-5", ""},        {"flux-pro", ""},
                                      {"gpt-image-1", ""},  {"sora-2-video", ""},
                                      {"Grok-Imagine-Image-Quality", ""}, {"grok-imagine-image", ""}};
  // The plaza's billing mode makes flux-pro an image model in group 3 only;
  // a video model and the quality variant are never offered.
  EXPECT_EQ(app::imageModels(listed, facts, 3), (Ids{"flux-pro", "gpt-image-1", "grok-imagine-image"}));
  // Group 4 has no plaza entry, so flux-pro drops out. gpt-image-1 stays even though group 3's
  // plaza bills it by token, and grok-imagine-image stays with no plaza entry at all, so these two
  // qualify by name alone. gpt-5 never qualifies.
  EXPECT_EQ(app::imageModels(listed, facts, 4), (Ids{"gpt-image-1", "grok-imagine-image"}));
}

// The cases fix the order of choice. A previous pick wins while it is still offered. A grok
// platform puts grok-imagine-image first. Otherwise the order is gpt-image-2, then gpt-image-1.5,
// then gpt-image-1, and failing those the first name offered. An empty offer gives an empty
// string, whatever the previous pick.
TEST(DrawRules, DefaultImageModel) {
  struct example {
    const char* name;
    Ids models;
    const char* previous;
    const char* platform;
    const char* want;
  };
  std::vector<example> cases{
      {"grok group: grok-imagine-image", {"grok-imagine-image"}, "", "grok", "grok-imagine-image"},
      {"gpt-image-2 before gpt-image-1", {"gpt-image-1", "gpt-image-2"}, "", "openai", "gpt-image-2"},
      {"the previous pick is kept", {"gpt-image-1", "gpt-image-2"}, "gpt-image-1", "openai", "gpt-image-1"},
      {"a previous pick no longer offered", {"gpt-image-1", "gpt-image-2"}, "gpt-image-1.5", "openai",
       "gpt-image-2"},
      {"grok first only for a grok group", {"gpt-image-2", "grok-imagine-image"}, "", "grok", "grok-imagine-image"},
      {"otherwise the preferred order", {"grok-imagine-image", "gpt-image-2"}, "", "openai", "gpt-image-2"},
      {"gpt-image-1.5 before gpt-image-1", {"gpt-image-1", "gpt-image-1.5"}, "", "openai", "gpt-image-1.5"},
      {"none preferred: the first offered", {"dall-e-3", "imagen-4"}, "", "openai", "dall-e-3"},
      {"nothing offered", {}, "gpt-image-1", "openai", ""},
  };
  // Each case's name is streamed into its failure message, so a failing row can be told apart
  // inside the loop.
  for (const auto& c : cases) EXPECT_EQ(app::defaultImage(c.models, c.previous, c.platform), c.want) << c.name;
}

// The price comes from the group's own image multiplier, divided by the top-up multiplier, and
// only exists for image-billed models the plaza lists under exactly that name and group.
TEST(DrawRules, PicturePrice) {
  app::PriceFacts facts;
  facts.topUp = 2;
  platform::PlazaGroup pg;
  pg.ID = 5;
  pg.RateMultiplier = 1;
  pg.ImageRateIndependent = true;
  pg.ImageRateMultiplier = 0.5;
  // Worked through the first case: the first gpt-image-2 entry's cheapest tier is 0.04, times the
  // independent image multiplier 0.5, divided by the top-up 2, giving 0.01. The later gpt-image-2
  // entry at 0.01 would give 0.0025, so only the first entry of a name is priced. dall-e-3 gives
  // 0.08 × 0.5 ÷ 2 = 0.02.
  pg.Models = {plazaModel("gpt-image-2", "image", {0.06, 0.04, 0.25}), plazaModel("dall-e-3", "image", {}, 0.08),
               plazaModel("gpt-5", "token"), plazaModel("gpt-image-2", "image", {0.01})};
  facts.plaza[5] = pg;
  struct example {
    const char* name;
    std::int64_t group;
    const char* model;
    std::optional<double> want;
  };
  std::vector<example> cases{
      {"the cheapest tier, not the first, with the image multiplier and top-up", 5, "gpt-image-2", 0.01},
      {"a single per-call price", 5, "dall-e-3", 0.02},
      {"a token-priced model has none", 5, "gpt-5", std::nullopt},
      {"a model the plaza does not list", 5, "gpt-image-1", std::nullopt},
      {"a group the plaza does not list", 6, "gpt-image-2", std::nullopt},
      {"names are exact", 5, "GPT-Image-2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = app::picturePrice(facts, c.group, c.model);
    // Presence is asserted first so that a missing price stops the case before the optional is
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      // A small tolerance is used because the price is a product and quotient of doubles.
      EXPECT_NEAR(*got, *c.want, 1e-12) << c.name;
    }
  }
  // With the top-up multiplier at zero, the same model that priced at 0.02 above has no price at
  // all.
  facts.topUp = 0;
  EXPECT_FALSE(app::picturePrice(facts, 5, "dall-e-3")) << "no top-up multiplier, no price";
}

// drawNote takes the group's name, the model and a flag. The flag only selects one of two middle
// lines; the heading, the tool line and the closing line are the same either way.
TEST(DrawRules, NoteForTheAgents) {
  const std::string common =
      "## 生图\n"
      "- 用户要画图或改图时，调用 MCP 服务 magpie-image 的 generate_image，图存进项目的 generated-images/。"
      "它现在用Korvelin专线「OpenAI 图」的 gpt-image-2；generate_image 没有选模型的参数，换模型请用户在Korvelin里换。\n";
  const std::string last = "- 一次只用一个生图工具，不要两个都画。";
  EXPECT_EQ(app::drawNote("OpenAI 图", "gpt-image-2", true),
            common + "- 用户点名要 gpt-image-2 时，在 Codex 里改用 Codex 自带的生图工具。\n" + last);
  EXPECT_EQ(app::drawNote("OpenAI 图", "gpt-image-2", false),
            common + "- 不要用 Codex 自带的生图工具：这台电脑没有接入 gpt-image-2 专线，它会失败。\n" + last);
}

// ---- against the fixture site and the stand-in --------------------------------

const char* kScenario = R"({
  "users": [{"id": 7, "email": "ada@korvel.test", "password": "pw-123456", "username": "ada"}],
  "groups": [
    {"id": 21, "name": "OpenAI 图", "platform": "openai", "rate_multiplier": 1, "status": "active", "allow_image_generation": true},
    {"id": 22, "name": "Grok 图", "platform": "grok", "rate_multiplier": 1, "status": "active", "allow_image_generation": true},
    {"id": 23, "name": "Claude", "platform": "anthropic", "status": "active", "allow_image_generation": false},
    {"id": 24, "name": "Antigravity 图", "platform": "antigravity", "status": "active", "allow_image_generation": true},
    {"id": 25, "name": "OpenAI 文本", "platform": "openai", "status": "active", "allow_image_generation": true}
  ],
  "keys": [
    {"id": 301, "user_id": 7, "name": "cherry 21", "key": "sk-fixture-cherry-301", "group_ids": [21], "status": "active",
     "expires_at": null, "last_used_at": "2026-12-16T08:30:00Z"},
    {"id": 302, "user_id": 7, "name": "cherry 23", "key": "sk-fixture-cherry-302", "group_ids": [23], "status": "active",
     "expires_at": null, "last_used_at": "2026-12-16T09:00:00Z"},
    {"id": 303, "user_id": 7, "name": "cherry 22", "key": "sk-fixture-cherry-303", "group_ids": [22], "status": "active",
     "expires_at": null, "last_used_at": null}
  ],
  "plaza": {"groups": [
    {"id": 22, "rate_multiplier": 1, "models": [
      {"name": "grok-4", "pricing": {"billing_mode": "token", "input_price": 3e-06, "output_price": 1.5e-05}},
      {"name": "grok-imagine-image", "pricing": {"billing_mode": "image", "image_output_price": 0.07}},
      {"name": "grok-imagine-image-quality", "pricing": {"billing_mode": "image", "image_output_price": 0.1}}]}
  ]},
  "checkout": {"methods": {}, "balance_disabled": false, "balance_recharge_multiplier": 1.0},
  "gateway": {"models": {"21": ["gpt-5", "gpt-image-1", "gpt-image-2"], "22": ["grok-4", "grok-imagine-image", "grok-imagine-image-quality"],
                         "23": ["claude-sonnet-4-5"], "24": ["gemini-3-pro-image"], "25": ["gpt-5"]}}
})";

// The Service with the real site client on the fixture site and the real
// Magpie driver on the stand-in, which detects Claude Code and Codex.
struct Stand {
  // The temporary directory is declared first because home, config and the data path are built
  // from it during member initialisation, which runs in declaration order.
  TempDir tmp;
  fixturesite::Site site;
  std::unique_ptr<platform::Client> client;
  std::string home = tmp / "home";
  std::string config = home + "/.config/magpie";
  // The service is declared after the client and the engine, so its unique_ptr is destroyed first
  // and never outlives the raw pointers it was handed.
  std::unique_ptr<magpie::App> magpie;
  std::unique_ptr<app::Service> service;
  // The two-minute deadline bounds every site, engine and service call made through this context.
  base::Context ctx = base::Context::Background().WithTimeout(120s);

  explicit Stand(const std::string& extra = "") {
    EXPECT_FALSE(site.LoadScenarioText(kScenario));
    EXPECT_FALSE(site.Start());
    client = platform::Client::New(site.BaseURL());
    platform::User u;
    auto e = client->Login(ctx, "ada@korvel.test", "pw-123456", false, u);
    EXPECT_FALSE(e) << e.Message();
    control(extra);
    // HOME and XDG_CONFIG_HOME both point into the temporary home, so the engine's settings land
    // under config and nothing outside the temporary directory is touched.
    magpie = magpie::App::New(magpie::testpaths::standin(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"},
                              "", "", "", {});
    magpie->processEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    magpie->appState = {};
    app::ServiceOptions o;
    o.platform = client.get();
    o.engine = magpie.get();
    o.dataDir = tmp / "data";
    // The service keeps its local records under tmp/data, which is where receiptPath looks for the
    // draw receipt.
    e = app::Service::New(o, service);
    EXPECT_FALSE(e) << e.Message();
  }
  // The service is closed before the engine because the service works through the engine pointer
  // it was given; a failing Close fails the test.
  ~Stand() {
    if (service) {
      EXPECT_FALSE(service->Close());
    }
    magpie->Close();
  }

  // The stand-in's control file; it is read again by every command and request.
  void control(const std::string& extra) {
    // extra is spliced in just before the closing brace, so it must begin with a comma, as in the
    // version override used by the upgrade test. The agents entry and the zero models delay are
    // always present.
    WriteFile(config + "/standin.json",
              R"({"agents": {"claude": "\u2014", "codex": "\u2014"}, "delay": {"models": 0})" + extra + "}");
  }
  // An empty model leaves the choice to the service's default rules.
  base::Error draw(const std::string& action, std::int64_t group, app::Drawn& out, const std::string& model = "") {
    return service->Draw(ctx, app::DrawRequest{action, group, model, false}, out);
  }
  std::string cmd(const std::vector<std::string>& args) {
    std::string out;
    base::Error err = magpie->output(ctx, 20s, magpie::testpaths::standin(), args, out);
    EXPECT_FALSE(err) << out;
    return out;
  }
  std::string settings() { return ReadFileOrDie(config + "/settings.json"); }
  std::string receiptPath() const { return tmp / ("data/" + std::string(app::kDrawRecord)); }
  // The receipt's bytes, or "(none)".
  std::string receiptBytes() const {
    // A missing receipt and an empty one give different text, so tests can assert that undo
    // removed the file rather than emptying it.
    return base::fs::Exists(receiptPath()) ? ReadFileOrDie(receiptPath()) : "(none)";
  }
  Json receipt() const {
    Json v;
    // A parse failure fails the test but still returns an empty value, so later comparisons fail
    // instead of crashing.
    EXPECT_FALSE(base::json::Parse(ReadFileOrDie(receiptPath()), v));
    return v;
  }
  // Everything of Magpie that drawing touches, as one text.
  std::string magpieState() {
    // The settings file, the tool library listing and the instructions text are joined with
    // separators, so a change to any one of them makes two snapshots differ.
    return settings() + "\n--\n" + cmd({"library"}) + "\n--\n" + cmd({"library", "instructions"});
  }
};

// An empty code comes back both for success and for errors that are not Faults, so a passing call
// compares equal to "".
std::string codeOf(const base::Error& err) {
  const app::Fault* f = app::AsFault(err);
  return f ? f->Code : "";
}

// Every row, the last included, ends with a space, so expected strings carry a trailing space.
std::string statuses(const std::vector<engine::Result>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.ID + "=" + r.Status + " ";
  return out;
}

// Groups 21 and 22 are connected in turn over a set-up the user already had, and undo must restore
// the settings bytes, tools and instructions exactly as they were before the first connect.
TEST(DrawService, TwoGroupsThenUndoPutsMagpieBackByteForByte) {
  Stand s;
  ASSERT_FALSE(s.magpie->Prepare(s.ctx));  // the gateway writes its port into settings.json
  // The user's own settings layout, instructions, readers and image tool.
  Json port;
  // Only the port written by Prepare is carried over into the hand-written settings.
  ASSERT_FALSE(base::json::Parse(s.settings(), port));
  // Tab indent, a spaced colon, an extra key and mode 0640 make any rewrite of the file, rather
  // than a restore of its bytes, show up in the final comparison.
  WriteFile(s.config + "/settings.json",
            "{\n\t\"port\": " + port["port"].dump() + ",\n\t\"theme\" :  \"dark\"\n}\n", 0640);
  WriteFile(s.tmp / "mine.md", "# My rules\n\nBe brief.\n");
  // Instructions from a file are given to the claude reader, and a magpie-image tool is registered
  // for codex only. This is the set-up the receipt's before record must capture.
  s.cmd({"library", "instructions", "set", s.tmp / "mine.md"});
  s.cmd({"library", "instructions", "agents", "claude"});
  s.cmd({"library", "mcp", "add", "magpie-image", magpie::testpaths::standin(), "mcp", "image", "agents=codex"});
  const std::string before = s.magpieState();

  app::Drawn a;
  base::Error err = s.draw("connect", 21, a);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a.Stage, "complete");
  EXPECT_TRUE(a.KeyCreated);
  EXPECT_TRUE(a.Imported && a.ModelsReady);
  // The provider id is built from user 7, group 21 and the key id the hand-off made or found.
  EXPECT_EQ(a.ProviderID, "korvel-u7-g21-k" + std::to_string(a.KeyID));
  EXPECT_EQ(a.Models, (Ids{"gpt-image-1", "gpt-image-2"}));
  EXPECT_EQ(a.Model, a.ProviderID + "/gpt-image-2");
  // codex reports already because the user's tool was registered for it; claude is newly
  // configured; and the note row follows the two agents.
  EXPECT_EQ(statuses(a.Results), "claude=configured codex=already magpie-note=noted ");
  EXPECT_EQ(s.magpie->ImageModel(s.ctx), a.Model);
  const Json first = s.receipt();
  EXPECT_EQ(first["user_id"], 7);
  EXPECT_EQ(first["group_id"], 21);
  EXPECT_EQ(first["model"], a.Model);
  // before records that the tool existed, for codex only, with claude reading the instructions,
  // and that the note was already given.
  EXPECT_EQ(first["before"], Json::parse(R"({"tool": true, "tools": ["codex"], "readers": ["claude"], "advised": true})"));
  EXPECT_EQ(first["tools"].size(), 3u);
  // The same key serves connecting the group for coding tools.
  app::Connection again;
  // Connecting group 21 for coding tools finds the key the draw made, rather than creating
  // another.
  ASSERT_FALSE(s.service->Connect(s.ctx, app::ConnectRequest{21, 0, false, false}, again));
  EXPECT_EQ(again.KeyID, a.KeyID);
  EXPECT_FALSE(again.KeyCreated);

  app::Drawn b;
  err = s.draw("connect", 22, b);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(b.Models, Ids{"grok-imagine-image"});
  EXPECT_EQ(b.Model, b.ProviderID + "/grok-imagine-image");
  // After the first connect both agents are already set up, so only the note is written again.
  EXPECT_EQ(statuses(b.Results), "claude=already codex=already magpie-note=noted ");
  EXPECT_EQ(s.receipt()["group_id"], 22);
  // A second connect must not overwrite before with the state it left itself, or undo would
  // restore the first group's set-up instead of the user's.
  EXPECT_EQ(s.receipt()["before"], first["before"]) << "the set-up from before the first group is kept";

  // The snapshot shows which group draws and what a picture costs there.
  app::Snapshot snap;
  ASSERT_FALSE(s.service->Snapshot(s.ctx, snap));
  ASSERT_TRUE(snap.MagpieImage);
  EXPECT_EQ(snap.MagpieImage->Model, b.Model);
  EXPECT_EQ(snap.MagpieImage->GroupID, 22);
  EXPECT_EQ(snap.MagpieImage->Tools.size(), 3u);
  ASSERT_TRUE(snap.MagpieImage->Price);
  // 0.07 is grok-imagine-image's image price in the plaza, with group 22's rate multiplier at 1.
  EXPECT_NEAR(*snap.MagpieImage->Price, 0.07, 1e-12);

  // Undo asked for the group that no longer draws changes nothing.
  const std::string drawingB = s.magpieState(), receiptB = s.receiptBytes();
  app::Drawn refused;
  err = s.draw("undo", 21, refused);
  EXPECT_EQ(codeOf(err), "not_drawing");
  EXPECT_EQ(err.Message(), "Magpie Image 现在不是用Korvelin的这个分组生图");
  EXPECT_EQ(refused.Error, err.Message());
  EXPECT_EQ(s.magpieState(), drawingB);
  EXPECT_EQ(s.receiptBytes(), receiptB);

  app::Drawn undone;
  err = s.draw("undo", 22, undone);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(undone.Stage, "undone");
  // Undo of the drawing group restores the state captured before any connect, byte for byte, and
  // deletes the receipt.
  EXPECT_EQ(s.magpieState(), before);
  EXPECT_EQ(s.receiptBytes(), "(none)");
  EXPECT_EQ(s.magpie->ImageModel(s.ctx), "");
}

TEST(DrawService, UndoLeavesAModelTheUserChoseInMagpie) {
  Stand s;
  app::Drawn d;
  ASSERT_FALSE(s.draw("connect", 21, d)) << d.Error;
  // From a fresh set-up the receipt records no tool, no tools and no readers key.
  EXPECT_EQ(s.receipt()["before"], Json::parse(R"({"tool": false, "tools": [], "advised": true})"));
  std::string changed;
  // The image model is changed behind the service's back, as a user choosing another model in the
  // engine would.
  ASSERT_FALSE(magpie::setKey(s.settings(), "imageGen", "other/dall-e-3", changed));
  WriteFile(s.config + "/settings.json", changed);

  ASSERT_FALSE(s.draw("undo", 21, d)) << d.Error;
  // Undo leaves a model it did not set, and so leaves the settings bytes as the user left them,
  // while still removing the tool and the instructions it added.
  EXPECT_EQ(s.settings(), changed);
  EXPECT_EQ(s.cmd({"library"}).find("magpie-image"), std::string::npos) << "the tool the program added is gone";
  EXPECT_EQ(s.cmd({"library", "instructions"}), "");
  EXPECT_EQ(s.receiptBytes(), "(none)");
}

TEST(DrawService, AFailedDrawLeavesTheReceiptAsItWas) {
  Stand s;
  ASSERT_FALSE(s.magpie->Prepare(s.ctx));
  // A folder where Magpie's settings backup goes: the image model cannot be set.
  const std::string backup = s.config + "/settings.json.korvel-backup";
  // A directory at the backup path makes the settings backup fail, so the model cannot be set.
  ASSERT_FALSE(base::fs::MakeDirs(backup, 0700));
  app::Drawn d;
  base::Error err = s.draw("connect", 21, d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("没能把 Magpie 的生图模型设成它：没能先备份 Magpie 的设置：", 0), 0u) << err.Message();
  // The stage reached shows the failure came at the drawing step, after the key and import steps,
  // and still no receipt is written.
  EXPECT_EQ(d.Stage, "drawing");
  EXPECT_EQ(d.Error, err.Message());
  EXPECT_EQ(s.receiptBytes(), "(none)");

  ASSERT_FALSE(base::fs::RemoveAll(backup));
  ASSERT_FALSE(s.draw("connect", 21, d)) << d.Error;
  const std::string receipt = s.receiptBytes();
  const std::string drawing = s.settings();
  // The successful connect may have left a backup file at that path, so it is removed before the
  // directory goes back in.
  ASSERT_FALSE(base::fs::RemoveAll(backup));
  ASSERT_FALSE(base::fs::MakeDirs(backup, 0700));
  // Connecting group 22 now fails at the same step. The receipt still describes group 21, and the
  // settings still draw with it.
  EXPECT_TRUE(s.draw("connect", 22, d));
  EXPECT_EQ(s.receiptBytes(), receipt);
  EXPECT_EQ(s.settings(), drawing);
}

TEST(DrawService, RefusalsSayWhyAndChangeNothing) {
  Stand s;
  struct example {
    const char* action;
    std::int64_t group;
    const char* model;
    const char* code;
    const char* message;
    bool keyKnown;  // the refusal came after the group's key was found or made
  };
  std::vector<example> cases{
      {"connect", 23, "", "not_image_channel", "这个分组没有生图权限", false},
      {"connect", 24, "", "not_drawable", "Magpie Image 还不能用这个分组的协议生图", false},
      {"connect", 25, "", "no_image_model", "这个分组没有列出生图模型", true},
      {"connect", 21, "dall-e-3", "invalid_request", "这个分组没有这个生图模型", true},
      {"connect", 21, "grok-imagine-image", "invalid_request", "这个分组没有这个生图模型", true},
      {"paint", 21, "", "invalid_request", "不支持的生图操作", false},
      {"undo", 21, "", "not_drawing", "Magpie Image 现在不是用Korvelin的这个分组生图", false},
  };
  // All cases share one Stand. Refusals from group checks come before any key is found or made,
  // while model and image-list checks come after. In every case no receipt is left behind.
  for (const auto& c : cases) {
    app::Drawn d;
    base::Error err = s.draw(c.action, c.group, d, c.model);
    EXPECT_EQ(codeOf(err), c.code) << c.action << " " << c.group << " " << c.model;
    EXPECT_EQ(err.Message(), c.message) << c.action << " " << c.group;
    EXPECT_EQ(d.Error, c.message) << c.action << " " << c.group;
    EXPECT_EQ(d.KeyID != 0, c.keyKnown) << c.action << " " << c.group << " " << c.model;
    EXPECT_EQ(s.receiptBytes(), "(none)");
  }
  EXPECT_EQ(s.magpie->ImageModel(s.ctx), "");

  // A damaged receipt stops both actions and is never overwritten.
  WriteFile(s.receiptPath(), "{\"user_id\": ");
  for (const char* action : {"connect", "undo"}) {
    app::Drawn d;
    base::Error err = s.draw(action, 21, d);
    EXPECT_EQ(err.Message(), "Magpie Image 的本地记录 magpie-image.json 不可读：本地操作记录损坏，未继续写入") << action;
    EXPECT_EQ(s.receiptBytes(), "{\"user_id\": ") << action;
  }
  EXPECT_EQ(s.magpie->ImageModel(s.ctx), "");
}

TEST(DrawService, AnOldMagpieIsToldToUpgrade) {
  Stand s(R"(, "version": "0.1.1100")");
  app::Drawn d;
  base::Error err = s.draw("connect", 21, d);
  EXPECT_EQ(codeOf(err), "magpie_outdated");
  EXPECT_EQ(err.Message(), "Magpie 0.1.1100 太旧，要 0.1.1184 或更新的版本；点“一键升级 Magpie”换成最新版后再接入");
  EXPECT_EQ(d.KeyID, 0) << "no key is made for a Magpie that cannot draw";
}

TEST(DrawService, AChosenModelIsSwitchedOnAgainAndKeptAsThePick) {
  Stand s;
  // A stored model choice for user 7 and group 21 switches off two models before the draw.
  ASSERT_FALSE(s.service->store().WriteJSON(app::choiceName(7, 21),
                                            Json::parse(R"({"group_id": 21, "off": ["gpt-image-1", "gpt-5"]})")));
  app::Drawn d;
  ASSERT_FALSE(s.draw("connect", 21, d, "gpt-image-1")) << d.Error;
  EXPECT_EQ(d.Model, d.ProviderID + "/gpt-image-1");
  Json choice;
  ASSERT_FALSE(s.service->store().ReadJSON(app::choiceName(7, 21), choice));
  // Naming a switched-off model switches it back on, while the other off entries are kept.
  EXPECT_EQ(choice["off"], Json::parse(R"(["gpt-5"])"));
  engine::Catalog catalog;
  ASSERT_FALSE(s.magpie->Catalog(s.ctx, catalog));
  auto listed = [&](const std::string& m) {
    return std::find(catalog.Models.begin(), catalog.Models.end(), d.ProviderID + "/" + m) != catalog.Models.end();
  };
  EXPECT_TRUE(listed("gpt-image-1"));
  EXPECT_TRUE(listed("gpt-image-2"));
  // Only models still switched on are imported into the engine's catalog under the provider id.
  EXPECT_FALSE(listed("gpt-5")) << "a model still switched off is not imported";

  // Without a model named, the group's previous pick is kept over gpt-image-2.
  ASSERT_FALSE(s.draw("connect", 21, d)) << d.Error;
  EXPECT_EQ(d.Model, d.ProviderID + "/gpt-image-1");
}

TEST(DrawService, TheNoteSendsCodexToItsOwnToolOnlyWithAGptImage2Line) {
  Stand s;
  const std::string notOwn = "- 不要用 Codex 自带的生图工具：这台电脑没有接入 gpt-image-2 专线，它会失败。";
  const std::string own = "- 用户点名要 gpt-image-2 时，在 Codex 里改用 Codex 自带的生图工具。";
  app::Drawn d;
  // Group 22 does not offer gpt-image-2, so the note tells codex not to use its own tool.
  ASSERT_FALSE(s.draw("connect", 22, d)) << d.Error;
  std::string text = s.cmd({"library", "instructions"});
  EXPECT_NE(text.find("「Grok 图」的 grok-imagine-image"), std::string::npos) << text;
  EXPECT_NE(text.find(notOwn), std::string::npos) << text;

  // Group 21 offers gpt-image-2 through this computer's key once connected.
  ASSERT_FALSE(s.draw("connect", 21, d)) << d.Error;
  text = s.cmd({"library", "instructions"});
  EXPECT_NE(text.find(own), std::string::npos) << text;
  EXPECT_EQ(text.find(notOwn), std::string::npos) << text;

  // Switched off in the models panel, it no longer counts.
  ASSERT_FALSE(s.service->ChooseModels(s.ctx, app::ModelChoice{21, {"gpt-image-2"}}));
  // Reconnecting rewrites the note, and with group 21's gpt-image-2 switched off the warning
  // returns.
  ASSERT_FALSE(s.draw("connect", 22, d)) << d.Error;
  EXPECT_NE(s.cmd({"library", "instructions"}).find(notOwn), std::string::npos);
}

TEST(DrawService, SketchReturnsThePictureOrTheReason) {
  Stand s;
  app::Drawn d;
  ASSERT_FALSE(s.draw("connect", 21, d)) << d.Error;
  app::Sketch sketch;
  base::Error err = s.service->Sketch(s.ctx, sketch);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(sketch.Model, d.Model);
  const std::string prefix = "data:image/png;base64,";
  // rfind at position 0 returning 0 means the image text starts with the data URL prefix.
  ASSERT_EQ(sketch.Image.rfind(prefix, 0), 0u) << sketch.Image.substr(0, 40);
  std::string bytes;
  ASSERT_FALSE(base::Base64Decode(sketch.Image.substr(prefix.size()), bytes));
  // The decoded bytes are checked against the expected signature, proving the sketch returned real
  // image bytes and not just a well-formed URL.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  s.control(R"(, "fail": {"images": {"status": 400, "output": "quota"}})");
  err = s.service->Sketch(s.ctx, sketch);
  EXPECT_EQ(codeOf(err), "sketch_failed");
  EXPECT_EQ(err.Message(), "没有画出来：quota");

  // A caller that went away gets its own ending, not the drawer's text.
  base::Context gone = s.ctx.WithCancel();
  // The context is cancelled before the call, so the result must be a context error, not a sketch
  // failure.
  gone.Cancel();
  err = s.service->Sketch(gone, sketch);
  EXPECT_TRUE(base::IsContextError(err)) << err.Message();
}

TEST(DrawService, ImageLinksOfTheChatApplicationsKeys) {
  Stand s;
  // Keys given to the chat application, as its journals name them.
  for (auto [group, key] : std::vector<std::pair<std::int64_t, std::int64_t>>{{21, 301}, {22, 303}, {23, 302}})
    ASSERT_FALSE(s.service->store().Write(app::journalName("cherry", 7, group),
                                          app::ConnectionJournal{"x", false, key, false}));
  std::vector<app::ImageLink> links;
  ASSERT_FALSE(s.service->ImageLinks(s.ctx, links));
  Json got = Json::array();
  for (const auto& l : links) got.push_back(app::toJson(l));
  // Group 23 draws nothing, so its key is no image link; a key never used has no time.
  EXPECT_EQ(got, Json::parse(R"([{"group_id": 21, "key_id": 301, "last_used_at": "2026-12-16T08:30:00Z"},
                                 {"group_id": 22, "key_id": 303}])"));
}

// ---- through the bridge -----------------------------------------------------------

const std::string kToken(64, '7');
// An empty page tree suffices here because only bridge routes are called.
const base::EmbeddedTree kEmpty{std::span<const base::EmbeddedFile>()};

// Status plus the JSON envelope, whose data and error members the route tests read.
struct Answer {
  int status = 0;
  Json env;
};

// A new Handler per call with the fixture flag off. The host is loopback, the session header
// matches the token, and every answer body must parse as JSON, errors included.
Answer bridge(app::Service& service, const std::string& method, const std::string& target,
              const std::string& body = "") {
  app::Handler handler{service, kEmpty, kToken, false};
  app::BridgeRequest r;
  r.method = method;
  r.target = target;
  r.host = "127.0.0.1:5000";
  r.headers.emplace_back("X-Korvel-Session", kToken);
  r.body = body;
  auto resp = handler.Serve(base::Context::Background(), r);
  Answer a;
  a.status = resp.status;
  EXPECT_FALSE(base::json::Parse(resp.body, a.env)) << resp.body;
  return a;
}

TEST(DrawRoutes, AnswersCarryTheirRecords) {
  Stand s;
  // A refusal travels with how far the hand-off got.
  Answer a = bridge(*s.service, "POST", "/local/draw", R"({"action": "connect", "group_id": 23})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.env["error"], Json::parse(R"({"code": "not_image_channel", "message": "这个分组没有生图权限"})"));
  // The refusal's data still carries the whole Drawn record, stopped at the checking stage with no
  // key, so the page can show how far the hand-off got.
  EXPECT_EQ(a.env["data"], Json::parse(R"({"key_id": 0, "provider_id": "", "key_created": false, "imported": false,
      "models_ready": false, "stage": "checking", "results": [], "error": "这个分组没有生图权限", "models": []})"));

  a = bridge(*s.service, "POST", "/local/draw", R"({"action": "connect", "group_id": 22, "model": "grok-imagine-image"})");
  ASSERT_EQ(a.status, 200) << a.env.dump();
  const std::string model = a.env["data"]["model"];
  EXPECT_EQ(a.env["data"]["stage"], "complete");
  EXPECT_EQ(a.env["data"]["models"], Json::parse(R"(["grok-imagine-image"])"));

  // Sketch takes no arguments and draws with the group now drawing, group 22 from the connect
  // above.
  a = bridge(*s.service, "POST", "/local/sketch", "{}");
  ASSERT_EQ(a.status, 200) << a.env.dump();
  EXPECT_EQ(a.env["data"]["model"], model);
  EXPECT_EQ(a.env["data"]["image"].get<std::string>().rfind("data:image/png;base64,iVBOR", 0), 0u);

  // Only group 21's journal exists here, so exactly one image link comes back.
  ASSERT_FALSE(s.service->store().Write(app::journalName("cherry", 7, 21), app::ConnectionJournal{"x", false, 301, false}));
  a = bridge(*s.service, "GET", "/local/image-links");
  ASSERT_EQ(a.status, 200) << a.env.dump();
  EXPECT_EQ(a.env["data"], Json::parse(R"([{"group_id": 21, "key_id": 301, "last_used_at": "2026-12-16T08:30:00Z"}])"));

  // Undo targets group 22, the group that was connected and is drawing.
  a = bridge(*s.service, "POST", "/local/draw", R"({"action": "undo", "group_id": 22})");
  ASSERT_EQ(a.status, 200) << a.env.dump();
  EXPECT_EQ(a.env["data"]["stage"], "undone");
}

}  // namespace
