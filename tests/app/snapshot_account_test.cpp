// The account snapshot, the channel monitor and the models panel against the
// real fixture site, with a small engine double where only the gateway's
// status, catalogue and tool list matter.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/caches.h"
#include "app/routes.h"
#include "app/service.h"
#include "app/snapshot.h"
#include "app/stand.h"
#include "app/targets.h"
#include "base/json.h"
#include "fixture_site.h"
#include "localstate/store_impl.h"
#include "platform/client.h"
#include "support/test_support.h"

namespace {

using Json = base::json::Value;
using namespace std::chrono_literals;

// An installed gateway that lists one imported provider and one tool.
class GatewayDouble : public apptest::RecordingEngine, public engine::Cataloger, public engine::Lister {
 public:
  // Reports an installed, running and ready gateway and counts each call, so tests can tell
  // whether a snapshot read the local part at all.
  engine::Status Status(const base::Context&) override {
    ++statuses;
    engine::Status s;
    s.Installed = true;
    s.Running = true;
    s.Ready = true;
    s.Version = "0.1.1300";
    return s;
  }
  // Hands back whatever the test put in catalog; the service matches these entries against groups
  // to decide which ones count as imported.
  base::Error Catalog(const base::Context&, engine::Catalog& out) override {
    out.Models = catalog;
    return {};
  }
  // Counts reads and records the prefix asked for, so tests can check the tools cache timing and
  // that the prefix is scoped to the signed-in user. It always yields the same single configured
  // tool.
  base::Error Tools(const base::Context&, const std::string& prefix, std::vector<engine::Result>& out) override {
    ++toolReads;
    lastPrefix = prefix;
    out = {engine::Result{"codex", "Codex", "configured", "", "", "", "", "gpt", ""}};
    return {};
  }

  // Filled by the Stand after the service is built and before any snapshot runs.
  std::vector<std::string> catalog;
  // Atomic because Account and Snapshot are also called from async tasks that may reach the double
  // on other threads.
  std::atomic<int> statuses{0};
  std::atomic<int> toolReads{0};
  std::string lastPrefix;
};

// 45 monitor cells, the 40th of them null.
Json cells45() {
  // Builds the series oldest first. Cell i starts at hour i/12 and minute (i%12)*5, so cell 15
  // starts at 01:15 and cell 44 at 03:40. Odd indices are operational and even ones degraded.
  Json cells = Json::array();
  for (int i = 0; i < 45; ++i) {
    // Index 39 is null so that, once the snapshot keeps only the last 30 cells (indices 15 to 44),
    // the null lands at position 24.
    if (i == 39) {
      cells.push_back(nullptr);
      continue;
    }
    char start[32];
    std::snprintf(start, sizeof start, "2026-12-15T%02d:%02d:00Z", i / 12, (i % 12) * 5);
    cells.push_back({{"start", start}, {"status", i % 2 ? "operational" : "degraded"}, {"success_rate", 0.99}});
  }
  return cells;
}

// Builds the fixture site's data. There is one user and four groups, one of them with a zero
// multiplier. The four keys cover one group, two groups, a short key and a disabled key. Plaza
// prices exist for group 1 only and gateway models for group 2 only. The monitor has a repeated
// component and a foreign one.
Json scenario() {
  Json s = Json::object();
  // These are the credentials signIn uses below.
  s["users"] = Json::array({{{"id", 1}, {"email", "a@korvel.test"}, {"password", "pw-123456"}, {"username", "a"}}});
  s["groups"] = Json::array({
      {{"id", 1}, {"name", "Claude"}, {"platform", "anthropic"}, {"rate_multiplier", 0.5}, {"status", "active"}},
      {{"id", 2},
       {"name", "OpenAI"},
       {"platform", "openai"},
       {"rate_multiplier", 1.2},
       {"status", "active"},
       {"allow_image_generation", true}},
      {{"id", 3}, {"name", "Grok"}, {"platform", "grok"}, {"rate_multiplier", 0}, {"status", "active"},
       {"allow_image_generation", true}},
      {{"id", 4}, {"name", "Deep"}, {"platform", "deepseek"}, {"rate_multiplier", 1}, {"status", "active"}},
  });
  // Makes a key of user 1 with no expiry and no last use; its status defaults to active.
  auto key = [](int id, const char* name, const char* text, Json groups, const char* status = "active") {
    return Json{{"id", id},           {"user_id", 1},         {"name", name},
                {"key", text},        {"group_ids", groups},  {"status", status},
                {"expires_at", nullptr}, {"last_used_at", nullptr}};
  };
  s["keys"] = Json::array({
      key(101, "mine", "sk-abcXdefg", Json::array({1})),
      key(102, "two groups", "sk-twogroups-0102", Json::array({1, 2})),
      key(103, "program", "0123456789", Json::array({2})),
      key(104, "off", "sk-disabled-key-0104", Json::array({3}), "disabled"),
  });
  // Key 102 also gets a single group_id although it lists two groups. The first test expects that
  // id to pass through while the key's group name stays empty.
  s["keys"][1]["group_id"] = 1;
  // Only group 1 has plaza prices: 0.000003 per input token and 0.000015 per output token, that is
  // 3 and 15 per million. They equal the official prices.
  s["plaza"] = {{"groups",
                 Json::array({{{"id", 1},
                               {"rate_multiplier", 0.5},
                               {"models",
                                Json::array({{{"name", "claude-sonnet-4-5"},
                                              {"pricing", {{"billing_mode", "token"}, {"input_price", 0.000003}, {"output_price", 0.000015}}},
                                              {"official_pricing", {{"billing_mode", "token"}, {"input_price", 0.000003}, {"output_price", 0.000015}}}}})}}})}};
  // Multiplier 2 shows up as top_up in the snapshot's price note, and site prices in the models
  // panel are divided by it.
  s["checkout"] = {{"methods", Json::object()}, {"balance_disabled", false}, {"balance_recharge_multiplier", 2}};
  // The gateway lists models for group 2 only. gpt-image-1 is among them, which gives the group
  // image ability.
  s["gateway"] = {{"models", {{"2", Json::array({"gpt-5", "gpt-image-1", "sora-2"})}}}};
  // Component 11 repeats the featured channel and must be dropped. Component 12 names group 99,
  // which the account lacks, so its group must not be shown.
  s["monitor"] = {{"generated_at", "2026-12-15T03:26:00Z"},
                  {"interval_minutes", 5},
                  {"availability_range", "24h"},
                  {"open_incidents", 1},
                  {"featured",
                   {{"id", 11}, {"group_id", 1}, {"name", "Claude"}, {"status", "operational"}, {"availability", 99.5},
                    {"cells", cells45()}}},
                  {"categories",
                   Json::array({{{"name", "all"},
                                 {"components",
                                  Json::array({{{"id", 11}, {"name", "repeat"}, {"status", "x"}, {"cells", Json::array()}},
                                               {{"id", 12}, {"group_id", 99}, {"name", "Foreign"}, {"model", "m"},
                                                {"status", "down"}, {"availability", nullptr}, {"cells", Json::array()}}})}}})}};
  return s;
}

// Per-test harness: a temp data directory, the fixture site loaded with a scenario, a client aimed
// at it, the gateway double, and a fake clock the service reads for every cache age.
struct Stand {
  testsupport::TempDir tmp;
  fixturesite::Site site;
  std::unique_ptr<platform::Client> client;
  GatewayDouble engine;
  base::FakeClock clock;
  std::unique_ptr<app::Service> service;
  base::Context ctx = base::Context::Background().WithTimeout(60s);

  // Order matters here. The site is loaded and started before the client takes its URL, and the
  // service must exist before its store can take the journal.
  explicit Stand(const Json& sc = scenario()) {
    EXPECT_FALSE(site.LoadScenarioText(base::json::Encode(sc)));
    EXPECT_FALSE(site.Start());
    client = platform::Client::New(site.BaseURL());
    app::ServiceOptions o;
    o.platform = client.get();
    o.engine = &engine;
    o.dataDir = tmp / "data";
    // A fixed rate of 7.2 with a named source; the snapshot's pricing note echoes both values.
    o.rates = fx::Fixed(7.2, "测试汇率");
    // The fake clock lets tests age caches exactly, for example 59 s against 60 s for the monitor.
    o.clock = &clock;
    auto e = app::Service::New(o, service);
    EXPECT_FALSE(e) << e.Message();
    // The first entry carries the user-1 prefix with group 2 and key 103, which is what the first
    // test expects to mark group 2 imported.
    engine.catalog = {"korvel-u1-g2-k103/gpt-5", "claude/claude-sonnet-4-5"};
    // The program's own key of group 2, as a connect left it.
    app::ConnectionJournal j{"0123456789abcdef0123456789abcdef", true, 103, false};
    // The journal names key 103 as the program's own key of group 2, so that group's listing is
    // fetched with key 103.
    EXPECT_FALSE(service->store().Write(app::journalName("connection", 1, 2), j));
  }
  // The result of Close is checked, so a failure to shut the service down fails the test.
  ~Stand() { EXPECT_FALSE(service->Close()); }

  void signIn() {
    platform::User u;
    // Signs in through the same client the service holds, so the service sees the session.
    auto e = client->Login(ctx, "a@korvel.test", "pw-123456", false, u);
    ASSERT_FALSE(e) << e.Message();
  }
  // When err is given the caller inspects the failure; otherwise any error fails the test. Either
  // way the possibly partial snapshot is converted and returned.
  Json snapshot(base::Error* err = nullptr) {
    app::Snapshot s;
    auto e = service->Snapshot(ctx, s);
    if (err) *err = e;
    else EXPECT_FALSE(e) << e.Message();
    return app::toJson(s);
  }
};

// Finds a group by id in a snapshot. A missing group records a failure and returns a shared null
// value, so the caller's checks fail instead of crashing.
const Json& groupOf(const Json& snap, int id) {
  for (const auto& g : snap["groups"])
    if (g["id"] == id) return g;
  static const Json none;
  ADD_FAILURE() << "no group " << id;
  return none;
}

TEST(Snapshot, WholeAccountWithKeysTargetsSavingsAndMonitor) {
  Stand s;
  s.signIn();
  Json snap = s.snapshot();
  EXPECT_EQ(snap["signed_in"], true);
  EXPECT_EQ(snap["user"]["id"], 1);
  EXPECT_FALSE(snap.contains("partial"));
  EXPECT_EQ(snap["fixture"], false);

  // Price note from the checkout's multiplier and the rate source.
  EXPECT_EQ(snap["pricing"], Json({{"top_up", 2}, {"usd_cny", 7.2}, {"fx_source", "测试汇率"}, {"plaza", true}}));

  ASSERT_EQ(snap["groups"].size(), 4u);
  const Json& claude = groupOf(snap, 1);
  EXPECT_EQ(claude["name"], "Claude");
  EXPECT_EQ(claude["platform"], "anthropic") << "the site's group members stay at top level";
  EXPECT_EQ(claude["abilities"], Json({{"chat", true}, {"image", false}, {"known", true}}));
  EXPECT_EQ(claude["import_targets"], Json::array({"work"}));
  // The expected 4.5/(18×7.2) equals 0.5/(2×7.2): the group multiplier over top-up times rate,
  // about 96.5 % saved. There is no estimated flag because plaza prices exist.
  EXPECT_NEAR(claude["saving"]["low"].get<double>(), 1 - 4.5 / (18 * 7.2), 1e-9);
  EXPECT_FALSE(claude["saving"].contains("estimated"));
  EXPECT_FALSE(claude.contains("imported"));

  // Models from the gateway through the program's own key; imported per the catalogue.
  const Json& openai = groupOf(snap, 2);
  EXPECT_EQ(openai["abilities"],
            Json({{"chat", true}, {"image", true}, {"known", true}, {"image_models", Json::array({"gpt-image-1"})}}));
  // Groups with image ability get three targets, while chat-only group 1 gets only work.
  EXPECT_EQ(openai["import_targets"], Json::array({"work", "image", "draw"}));
  EXPECT_EQ(openai["saving"]["estimated"], true);
  // 1.2/(2×7.2) is 1/12, so about 91.7 % is saved. It is marked estimated because group 2 has no
  // plaza prices.
  EXPECT_NEAR(openai["saving"]["low"].get<double>(), 1 - 1.2 / (2 * 7.2), 1e-9);
  EXPECT_EQ(openai["imported"], true);

  // No list known: chat assumed, image from the group's flag; no multiplier, no saving.
  const Json& grok = groupOf(snap, 3);
  // Group 3 has no listing, so image comes from allow_image_generation. Its multiplier of 0 leaves
  // no saving member at all.
  EXPECT_EQ(grok["abilities"], Json({{"chat", true}, {"image", true}, {"known", false}}));
  EXPECT_EQ(grok["import_targets"], Json::array({"work", "image", "draw"}));
  EXPECT_FALSE(grok.contains("saving"));
  // Group 4 has no listing and no image flag, and it gets no import targets.
  EXPECT_EQ(groupOf(snap, 4)["import_targets"], Json::array());

  ASSERT_EQ(snap["keys"].size(), 4u);
  // The mask keeps the first six and last four characters of key 101. The key's one group supplies
  // the name, while group_id stays null because the site gave none.
  EXPECT_EQ(snap["keys"][0], Json({{"id", 101}, {"name", "mine"}, {"masked", "sk-abc••••defg"}, {"group_id", nullptr},
                                   {"group_name", "Claude"}, {"active", true}}));
  EXPECT_EQ(snap["keys"][1]["group_name"], "") << "a key of two groups belongs to none";
  EXPECT_EQ(snap["keys"][1]["group_id"], 1);
  // A ten-character key is masked entirely. Key 103 is marked for tools because the connection
  // journal names it.
  EXPECT_EQ(snap["keys"][2]["masked"], "••••••••");
  EXPECT_EQ(snap["keys"][2]["use"], "tools");
  EXPECT_EQ(snap["keys"][3]["active"], false);
  EXPECT_EQ(snap["keys"][3]["group_name"], "Grok");
  // Besides checking each key's members, the whole encoded snapshot is searched for one secret,
  // which catches a leak anywhere in it.
  for (const auto& k : snap["keys"]) EXPECT_FALSE(k.contains("key")) << "the key text never reaches the page";
  EXPECT_EQ(base::json::Encode(snap).find("sk-twogroups-0102"), std::string::npos);

  EXPECT_EQ(snap["engine"]["installed"], true);
  EXPECT_EQ(snap["tools"].size(), 1u);
  // The tool prefix is scoped to user 1.
  EXPECT_EQ(s.engine.lastPrefix, "korvel-u1-");

  const Json& m = snap["monitor"];
  EXPECT_EQ(m["available"], true);
  EXPECT_EQ(m["range"], "24h");
  EXPECT_EQ(m["interval_minutes"], 5);
  EXPECT_EQ(m["open_incidents"], 1);
  EXPECT_EQ(m["generated_at"], "2026-12-15T03:26:00Z");
  // Component 11 duplicates the featured channel, so only the featured channel and component 12
  // remain.
  ASSERT_EQ(m["channels"].size(), 2u) << "a repeated component id is shown once";
  const Json& featured = m["channels"][0];
  EXPECT_EQ(featured["group_id"], 1);
  ASSERT_EQ(featured["cells"].size(), 30u);
  // Of 45 cells, only indices 15 to 44 are kept; cell 15 starts at 01:15.
  EXPECT_EQ(featured["cells"][0]["start"], "2026-12-15T01:15:00Z") << "the last 30 of 45, in order";
  // Cell 39 is null. It sits at position 39 − 15 = 24 and comes out as an empty status only.
  EXPECT_EQ(featured["cells"][24], Json({{"status", ""}})) << "a null cell has no start";
  EXPECT_FALSE(m["channels"][1].contains("group_id")) << "another account's group is not named";
  EXPECT_EQ(m["channels"][1]["availability"], nullptr);
}

TEST(Snapshot, MonitorIsCachedForAMinuteWithItsFailures) {
  Json sc = scenario();
  // Without a monitor section the site reports the monitor disabled, and that answer is cached
  // just like a success.
  sc.erase("monitor");  // the site answers CHANNEL_MONITOR_DISABLED
  Stand s(sc);
  s.signIn();
  const std::string path = "/api/v1/channel-monitor-v3/status";
  Json snap = s.snapshot();
  EXPECT_EQ(snap["monitor"], Json({{"available", false}, {"error", "站点没有开启渠道监控 V3"}, {"open_incidents", 0},
                                   {"channels", Json::array()}}));
  // At 59 s the cached answer is still served, so the injected 500 is never requested.
  s.clock.Advance(59s);
  s.site.SetFault("GET", path, fixturesite::Fault::Status(500, 500, "boom"));
  snap = s.snapshot();
  EXPECT_EQ(snap["monitor"]["error"], "站点没有开启渠道监控 V3");
  EXPECT_EQ(s.site.Requests("GET", path).size(), 1u) << "not asked again within the minute";

  // At 60 s the cache expires. The fresh request meets the fault, and the error switches to the
  // temporary-failure message prefix.
  s.clock.Advance(1s);
  snap = s.snapshot();
  EXPECT_EQ(s.site.Requests("GET", path).size(), 2u);
  const std::string err = snap["monitor"]["error"];
  EXPECT_EQ(err.rfind("渠道监控暂时读不到：", 0), 0u) << err;
  EXPECT_EQ(snap["monitor"]["available"], false);
}

TEST(Snapshot, AccountAnswersWhileTheGateIsHeld) {
  Stand s;
  s.signIn();
  // A long connect holds the gate.
  auto held = std::make_unique<app::Service::Gated>(*s.service, s.ctx);
  ASSERT_FALSE(held->Err());
  app::Snapshot part;
  auto fut = std::async(std::launch::async, [&] { return s.service->Account(s.ctx, part); });
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << "Account must not wait for the gate";
  EXPECT_FALSE(fut.get());
  Json j = app::toJson(part);
  EXPECT_EQ(j["partial"], true);
  EXPECT_EQ(j["groups"].size(), 4u);
  // Account skips the local part entirely, so the engine's status is never asked for.
  EXPECT_EQ(j["engine"]["installed"], false) << "no local part";
  EXPECT_EQ(s.engine.statuses.load(), 0);
  EXPECT_EQ(groupOf(j, 2)["abilities"]["known"], false) << "no listing cached yet and none fetched";

  // The whole snapshot waits for the gate and gives up with its caller.
  auto shortCtx = base::Context::Background().WithTimeout(200ms);
  app::Snapshot whole;
  // The 200 ms deadline passes while the gate is still held, so Snapshot returns DeadlineExceeded
  // instead of blocking.
  EXPECT_TRUE(s.service->Snapshot(shortCtx, whole).Is(base::DeadlineExceeded()));
  // Releases the gate, since the next whole snapshot would otherwise wait.
  held.reset();

  // After a whole snapshot, the quick read uses the cached listing and the journal's imported note.
  s.snapshot();
  // Records group 2 of user 1 as imported in its journal. Account then reports imported from the
  // journal and known from the listing the whole snapshot cached.
  ASSERT_FALSE(s.service->noteImported(1, 2));
  ASSERT_FALSE(s.service->Account(s.ctx, part));
  j = app::toJson(part);
  EXPECT_EQ(groupOf(j, 2)["abilities"]["known"], true);
  EXPECT_EQ(groupOf(j, 2)["imported"], true);
  EXPECT_FALSE(groupOf(j, 1).contains("imported"));
}

TEST(Snapshot, AnImportNoteThatCannotBeWrittenIsReportedAndChangesNothing) {
  Stand s;
  s.signIn();
  const std::string name = app::journalName("connection", 1, 2);
  base::json::Value before;
  ASSERT_FALSE(s.service->store().ReadJSON(name, before));
  {
    // Every file write of this process fails (EFBIG) while the guard lives.
    struct NoFileWrites {
      // The previous limits, restored by the destructor.
      rlimit old{};
      void (*handler)(int);
      NoFileWrites() {
        // A zero soft file-size limit makes any write that would grow a file fail with EFBIG.
        // SIGXFSZ is ignored first because its default action ends the process.
        getrlimit(RLIMIT_FSIZE, &old);
        handler = signal(SIGXFSZ, SIG_IGN);
        rlimit none{0, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &none);
      }
      ~NoFileWrites() {
        // Restores the limit before the handler, so no write can raise SIGXFSZ while it is still
        // ignored.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, handler);
      }
    } guard;
    // Fails because the journal cannot be written; the message must begin with the
    // import-done-but-not-recorded prefix.
    base::Error err = s.service->noteImported(1, 2);
    ASSERT_TRUE(err) << "a failed write must not pass as noted";
    EXPECT_EQ(err.Message().rfind("导入已完成，但没能记下导入状态：", 0), 0u) << err.Message();
  }
  base::json::Value after;
  ASSERT_FALSE(s.service->store().ReadJSON(name, after));
  // The failed note left the journal exactly as it was read before, and importedNoted still
  // reports false.
  EXPECT_EQ(after, before) << "the journal keeps its last good version";
  EXPECT_FALSE(s.service->importedNoted(1, 2));

  // With writes allowed again the note succeeds, and a second call on an already noted group
  // returns no error.
  ASSERT_FALSE(s.service->noteImported(1, 2));
  EXPECT_TRUE(s.service->importedNoted(1, 2));
  ASSERT_FALSE(s.service->noteImported(1, 2)) << "noting twice writes nothing and is fine";
}

TEST(Snapshot, SignedOutAndSiteFailures) {
  Stand s;
  // Signed out, the snapshot has no groups and the engine is never queried.
  Json snap = s.snapshot();
  EXPECT_EQ(snap["signed_in"], false);
  EXPECT_EQ(snap["groups"], Json::array());
  EXPECT_EQ(s.engine.statuses.load(), 0) << "no local part when signed out";

  s.signIn();
  // A first signed-in snapshot caches the groups, so they survive the keys failure below.
  s.snapshot();  // remembers the groups
  s.site.SetFault("GET", "/api/v1/keys", fixturesite::Fault::Status(500, 500, "keys down"));
  base::Error err;
  // The keys failure is returned as the error. Groups stay, keys are empty, listings are unknown,
  // and the local engine part is still filled.
  snap = s.snapshot(&err);
  ASSERT_TRUE(err);
  EXPECT_EQ(snap["groups"].size(), 4u) << "group views stay when keys fail";
  EXPECT_EQ(groupOf(snap, 2)["abilities"]["known"], false);
  EXPECT_EQ(snap["keys"], Json::array());
  EXPECT_EQ(snap["engine"]["installed"], true) << "the local part is still filled";

  // With the profile failing as well, the user is empty with id 0 and the groups are gone, while
  // signed_in stays true.
  s.site.SetFault("GET", "/api/v1/user/profile", fixturesite::Fault::Status(500, 500, "down"));
  snap = s.snapshot(&err);
  ASSERT_TRUE(err);
  EXPECT_EQ(snap["signed_in"], true);
  EXPECT_EQ(snap["user"]["id"], 0);
  EXPECT_EQ(snap["groups"], Json::array());
}

TEST(Snapshot, RescanQueryMarksToolsStale) {
  Stand s;
  s.signIn();
  s.snapshot();
  s.snapshot();
  // Two snapshots in a row read tools once. At 14.9 s the result is still cached, and at 15 s it
  // is read again.
  EXPECT_EQ(s.engine.toolReads.load(), 1) << "tools are cached for 15 seconds";
  s.clock.Advance(14900ms);
  s.snapshot();
  EXPECT_EQ(s.engine.toolReads.load(), 1);
  s.clock.Advance(100ms);
  s.snapshot();
  EXPECT_EQ(s.engine.toolReads.load(), 2);

  // Finds GET /local/state among the default routes so it can be called the way the bridge would
  // call it.
  const app::Route* state = nullptr;
  for (const auto& r : app::DefaultRoutes())
    if (r.method == "GET" && r.path == "/local/state") state = &r;
  ASSERT_TRUE(state);
  // rescan=1 forces a tool read despite the fresh cache, which brings the count to 3.
  auto resp = app::RunRoute(*s.service, s.ctx, *state, app::ParseQuery("rescan=1"), "");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(s.engine.toolReads.load(), 3);
  Json body;
  ASSERT_FALSE(base::json::Parse(resp.body, body));
  EXPECT_EQ(body["data"]["groups"].size(), 4u);
  // part=account answers with the quick read, so the data is marked partial.
  resp = app::RunRoute(*s.service, s.ctx, *state, app::ParseQuery("part=account"), "");
  ASSERT_FALSE(base::json::Parse(resp.body, body));
  EXPECT_EQ(body["data"]["partial"], true);
}

TEST(Snapshot, TopLevelMembersComeInTheirOrder) {
  // This is the order in which toJson must emit the top-level members.
  const std::vector<std::string> order = {"signed_in", "user",  "groups", "keys",  "image_links", "pricing",
                                          "engine",    "cherry", "magpie_image", "tools", "tools_error", "prefer",
                                          "signins",   "monitor", "partial", "fixture"};
  auto names = [](const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  // Every member there.
  app::Snapshot all;
  // Sets each optional member so that none is omitted and the full order can be compared.
  all.SignedIn = true;
  all.Pricing = app::PriceNote{};
  all.MagpieImage = app::MagpieImage{};
  all.Tools.push_back(engine::Result{});
  all.ToolsError = "tools unreadable";
  all.Prefer.push_back(app::PreferView{});
  all.Signins = {{"codex", "site"}};
  all.Partial = true;
  all.Fixture = true;
  EXPECT_EQ(names(app::toJson(all)), order);

  // A real snapshot keeps that order with the omitted members left out, and
  // always carries the members that are never omitted.
  Stand s;
  s.signIn();
  const Json snap = s.snapshot();
  std::vector<std::string> want;
  // Narrows the expected order to the members this real snapshot actually carries.
  for (const auto& k : order)
    if (snap.contains(k)) want.push_back(k);
  EXPECT_EQ(names(snap), want);
  // These nine members must appear even when they are empty.
  for (const char* always : {"signed_in", "user", "groups", "keys", "image_links", "engine", "cherry", "monitor", "fixture"})
    EXPECT_TRUE(snap.contains(always)) << always;
}

TEST(Listings, AStaleListingIsAskedAgainAndNeverShownWhenThatFails) {
  Stand s;
  s.signIn();
  const std::string gateway = "/v1/models";
  Json snap = s.snapshot();
  // The first snapshot fetches group 2's listing from the gateway exactly once.
  EXPECT_EQ(groupOf(snap, 2)["abilities"]["known"], true);
  ASSERT_EQ(s.site.Requests("GET", gateway).size(), 1u);

  // Younger than ten minutes: kept.
  s.clock.Advance(599s);
  // At 599 s the listing is younger than ten minutes and is not fetched again.
  snap = s.snapshot();
  EXPECT_EQ(s.site.Requests("GET", gateway).size(), 1u);
  EXPECT_EQ(groupOf(snap, 2)["abilities"]["known"], true);

  // Ten minutes old: asked again; a failed answer leaves the group without a
  // known list rather than showing the old one as current.
  s.clock.Advance(1s);
  // At 600 s a refetch is due. The 502 leaves the group with abilities guessed from its image flag
  // and known set to false.
  s.site.SetFault("GET", gateway, fixturesite::Fault::Raw(502, R"({"error":{"message":"upstream down"}})"));
  snap = s.snapshot();
  EXPECT_EQ(s.site.Requests("GET", gateway).size(), 2u);
  EXPECT_EQ(groupOf(snap, 2)["abilities"], Json({{"chat", true}, {"image", true}, {"known", false}}));

  // The failure did not replace the entry: the quick read, which never asks
  // the gateway, still uses it however old.
  app::Snapshot part;
  // Account never asks the gateway and still uses the old listing, which shows the failed fetch
  // did not overwrite it.
  ASSERT_FALSE(s.service->Account(s.ctx, part));
  EXPECT_EQ(groupOf(app::toJson(part), 2)["abilities"]["known"], true);
  EXPECT_EQ(s.site.Requests("GET", gateway).size(), 2u);

  // A successful refetch replaces it.
  s.site.ClearFaults();
  // With the faults cleared, the next whole snapshot refetches and the listing is known again.
  snap = s.snapshot();
  EXPECT_EQ(s.site.Requests("GET", gateway).size(), 3u);
  EXPECT_EQ(groupOf(snap, 2)["abilities"]["known"], true);
}

TEST(Listings, TheCherryKeyListsWhenTheConnectionKeyIsUnusable) {
  Json sc = scenario();
  ASSERT_EQ(sc["keys"][2]["id"], 103);
  // Disabling key 103 makes the connection journal's key unusable, so listing must fall back to
  // key 105 from the cherry journal.
  sc["keys"][2]["status"] = "disabled";  // the program's connection key of group 2
  sc["keys"].push_back(Json{{"id", 105},
                            {"user_id", 1},
                            {"name", "for cherry"},
                            {"key", "sk-cherry-key-0105"},
                            {"group_ids", Json::array({2})},
                            {"status", "active"},
                            {"expires_at", nullptr},
                            {"last_used_at", nullptr}});
  Stand s(sc);
  app::ConnectionJournal cherry{"fedcba9876543210fedcba9876543210", true, 105, false};
  // Written before sign-in, so the first snapshot already finds the cherry journal.
  ASSERT_FALSE(s.service->store().Write(app::journalName("cherry", 1, 2), cherry));
  s.signIn();
  Json snap = s.snapshot();
  EXPECT_EQ(groupOf(snap, 2)["abilities"]["known"], true);
  EXPECT_EQ(groupOf(snap, 2)["abilities"]["image_models"], Json::array({"gpt-image-1"}));
  auto asked = s.site.Requests("GET", "/v1/models");
  ASSERT_EQ(asked.size(), 1u) << "the unusable connection key is never tried";
  // The single gateway request carried key 105's secret as its bearer token.
  EXPECT_EQ(base::http::HeaderValue(asked[0].headers, "Authorization"), "Bearer sk-cherry-key-0105");
  for (const auto& k : snap["keys"]) {
    if (k["id"] == 105) {
      // Key 105 is marked for cherry because the cherry journal names it.
      EXPECT_EQ(k["use"], "cherry");
    }
  }
}

TEST(PriceBook, OneFetchForConcurrentCallersAndTenMinutes) {
  Stand s;
  s.signIn();
  const std::string path = "/api/v1/model-plaza";
  // Delaying the plaza by 300 ms keeps the three calls overlapping, so one fetch must serve all of
  // them.
  s.site.SetFault("GET", path, fixturesite::Fault::Slow(300ms));
  std::vector<std::future<app::PriceFacts>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return s.service->prices(s.ctx, 1); }));
  for (auto& c : calls) {
    auto f = testsupport::Await(c, "a price book caller");
    // Every caller gets an open book with top-up 2 and rate 7.2.
    EXPECT_TRUE(f.open);
    EXPECT_EQ(f.topUp, 2);
    EXPECT_EQ(f.fx.USDCNY, 7.2);
  }
  EXPECT_EQ(s.site.Requests("GET", path).size(), 1u);
  // At 599 s account 1's book is still cached. Account 2 has its own entry, so it fetches.
  s.clock.Advance(599s);
  s.service->prices(s.ctx, 1);
  EXPECT_EQ(s.site.Requests("GET", path).size(), 1u);
  s.service->prices(s.ctx, 2);
  EXPECT_EQ(s.site.Requests("GET", path).size(), 2u) << "another account refetches";
  // After another 600 s account 2's entry has expired and the refetch fails. The plaza is closed
  // and empty, but the top-up multiplier is still read.
  s.site.SetFault("GET", path, fixturesite::Fault::Status(500, 500, "down"));
  s.clock.Advance(600s);
  auto f = s.service->prices(s.ctx, 2);
  EXPECT_FALSE(f.open);
  EXPECT_TRUE(f.plaza.empty());
  EXPECT_EQ(f.topUp, 2) << "the other pieces are still read";
}

// A page that goes away in the middle of a snapshot cuts its reads short;
// the next page must not inherit that as the site's answer.
TEST(Caches, ReadsCutShortAreNotKept) {
  Stand s;
  s.signIn();
  using fixturesite::Fault;
  const std::string plaza = "/api/v1/model-plaza", monitor = "/api/v1/channel-monitor-v3/status";

  // The price book, while its caller leaves.
  s.site.SetFault("GET", plaza, Fault::Silent());
  // A cancellable context for the caller that leaves. The silent fault holds the request at the
  // site until it is released.
  base::Context leaving = s.ctx.WithCancel();
  auto cut = std::async(std::launch::async, [&] { return s.service->prices(leaving, 1); });
  ASSERT_TRUE(s.site.WaitForRequests("GET", plaza, 1, 30s));
  // Cancels only after the site has the request, so the read is cut mid-flight rather than never
  // sent.
  leaving.Cancel();
  EXPECT_FALSE(cut.get().open);
  s.site.ClearFault("GET", plaza);
  s.site.Release("GET", plaza);
  // The cut read was not cached as closed, so this call fetches again at once and the request
  // count becomes two.
  EXPECT_TRUE(s.service->prices(s.ctx, 1).open) << "read again at once, not ten minutes later";
  EXPECT_EQ(s.site.Requests("GET", plaza).size(), 2u);

  // The channel monitor, while its caller leaves.
  s.site.SetFault("GET", monitor, Fault::Silent());
  app::Snapshot snap;
  auto left = std::async(std::launch::async, [&] {
    // The watcher cancels the snapshot's context once the monitor request reaches the site, which
    // cuts the monitor read mid-flight.
    base::Context call = s.ctx.WithCancel();
    auto watcher = std::async(std::launch::async, [&] {
      if (s.site.WaitForRequests("GET", monitor, 1, 30s)) call.Cancel();
    });
    base::Error err = s.service->Snapshot(call, snap);
    call.Cancel();
    // The watcher is joined before the task returns because it refers to call.
    watcher.get();
    return err;
  });
  (void)left.get();  // the snapshot's own outcome does not matter here, only what it leaves behind
  // The cut monitor read shows as unavailable in that snapshot only; the next snapshot asks again
  // and succeeds.
  EXPECT_EQ(app::toJson(snap)["monitor"]["available"], false);
  s.site.ClearFault("GET", monitor);
  s.site.Release("GET", monitor);
  Json next = s.snapshot();
  EXPECT_EQ(next["monitor"]["available"], true) << next["monitor"].dump();
  EXPECT_EQ(s.site.Requests("GET", monitor).size(), 2u);
}

TEST(Models, PlazaGatewayOrNeedsKeyAndTheChoice) {
  Stand s;
  s.signIn();
  app::GroupModels gm;
  // Group 1 has plaza prices, so its models carry prices and the plaza flag.
  ASSERT_FALSE(s.service->Models(s.ctx, 1, gm));
  Json j = app::toJson(gm);
  EXPECT_EQ(j["plaza"], true);
  ASSERT_EQ(j["models"].size(), 1u);
  EXPECT_EQ(j["models"][0]["id"], "claude-sonnet-4-5");
  EXPECT_EQ(j["models"][0]["on"], true);
  // 0.75 is the 3-per-million input price times the 0.5 multiplier, divided by top-up 2. The
  // official output price stays at 15 per million.
  EXPECT_NEAR(j["models"][0]["price"]["site_in"].get<double>(), 0.75, 1e-9);
  EXPECT_NEAR(j["models"][0]["price"]["official_out"].get<double>(), 15, 1e-9);

  // Group 2 has no plaza entry. Its three models come from the gateway listing and carry no
  // prices.
  ASSERT_FALSE(s.service->Models(s.ctx, 2, gm));
  j = app::toJson(gm);
  EXPECT_FALSE(j.contains("plaza"));
  EXPECT_EQ(j["models"].size(), 3u);
  EXPECT_FALSE(j["models"][0].contains("price"));

  // Group 3 has no plaza entry, no listing and no usable key, so the panel reports that a key is
  // needed.
  ASSERT_FALSE(s.service->Models(s.ctx, 3, gm));
  EXPECT_EQ(app::toJson(gm), Json({{"group_id", 3}, {"needs_key", true}, {"models", Json::array()}}));

  // Group 77 is not among the account's groups, so the request is refused.
  auto e = s.service->Models(s.ctx, 77, gm);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "该分组不在当前账户可用列表中");

  // Through the bridge: the off list is trimmed and de-duplicated.
  const app::Route* post = nullptr;
  for (const auto& r : app::DefaultRoutes())
    if (r.method == "POST" && r.path == "/local/models") post = &r;
  ASSERT_TRUE(post);
  // Before saving, the off list is trimmed, blanks and repeats are dropped, and first-seen order
  // is kept.
  auto resp = app::RunRoute(*s.service, s.ctx, *post, {}, R"({"group_id":2,"off":[" sora-2 ","sora-2","", "gpt-5"]})");
  EXPECT_EQ(resp.body, "{\"data\":{\"saved\":true}}\n");
  Json rec;
  ASSERT_FALSE(s.service->store().ReadJSON("models-u1-g2.json", rec));
  // The choices are stored per user and group. gpt-5 and sora-2 are off, and gpt-image-1 stays on.
  EXPECT_EQ(rec, Json({{"group_id", 2}, {"off", Json::array({"sora-2", "gpt-5"})}}));
  ASSERT_FALSE(s.service->Models(s.ctx, 2, gm));
  j = app::toJson(gm);
  EXPECT_EQ(j["models"][0]["on"], false);
  EXPECT_EQ(j["models"][1]["on"], true);
  EXPECT_EQ(j["models"][2]["on"], false);

  // Saving for a group outside the account answers 400, with saved false and a group_unavailable
  // code.
  resp = app::RunRoute(*s.service, s.ctx, *post, {}, R"({"group_id":77,"off":[]})");
  EXPECT_EQ(resp.status, 400);
  EXPECT_NE(resp.body.find("\"saved\":false"), std::string::npos);
  EXPECT_NE(resp.body.find("group_unavailable"), std::string::npos);
}

}  // namespace
