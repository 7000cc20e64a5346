// Connecting a group against the real fixture site and the real Magpie
// stand-in: the one key per group and purpose with its journal (never a
// second key for one idempotency id), the stages and the partial answer of
// Connect, and the hand-off of an image group to the chat application.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "app/handler.h"
#include "app/service.h"
#include "app/stand.h"
#include "app/targets.h"
#include "base/json.h"
#include "fixture_site.h"
#include "localstate/store_impl.h"
#include "magpie/app.h"
#include "magpie/test_paths.h"
#include "platform/api_error.h"
#include "platform/client.h"
#include "support/test_support.h"

namespace {

using Json = base::json::Value;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;

// Path of the site's key endpoint; creations() and idempotency() read the POSTs to it, and the
// unsupported-platform test checks that no GET listing it was ever sent.
constexpr const char* kKeys = "/api/v1/keys";
// A 64-character session value; the route test hands it to the Handler and sends the same value in
// the X-Korvel-Session header of each request.
const std::string kToken(64, '7');
// An empty embedded tree: the route test gives the Handler no files and exercises only the /local
// routes.
const base::EmbeddedTree kNoAssets{std::span<const base::EmbeddedFile>()};

// User 7 is the account that every journal name and provider id below is derived from. Group 12 is
// an active anthropic group, 13 an openai group that allows images, 14 a deepseek group, 15 has an
// empty status and 16 spells its status with a capital. Key 201 is bound to two groups, 202 is
// disabled and 203 has no secret available. The gateway model lists are keyed by group id, and
// groups 14 and 16 have none.
const char* kScenario = R"({
  "users": [{"id": 7, "email": "ada@korvel.test", "password": "pw-123456", "username": "ada"}],
  "groups": [
    {"id": 12, "name": "Claude 专线", "platform": "anthropic", "status": "active", "allow_image_generation": false},
    {"id": 13, "name": "OpenAI", "platform": "openai", "status": "active", "allow_image_generation": true},
    {"id": 14, "name": "DeepSeek", "platform": "deepseek", "status": "active"},
    {"id": 15, "name": "Gemini", "platform": "gemini", "status": ""},
    {"id": 16, "name": "Caps", "platform": "anthropic", "status": "Active"}
  ],
  "keys": [
    {"id": 201, "user_id": 7, "name": "two groups", "key": "sk-fixture-two-groups-201", "group_ids": [12, 15],
     "status": "active", "expires_at": null},
    {"id": 202, "user_id": 7, "name": "switched off", "key": "sk-fixture-disabled-202", "group_ids": [12],
     "status": "disabled", "expires_at": null},
    {"id": 203, "user_id": 7, "name": "old", "key": "sk-abc1...wxyz", "secret_available": false,
     "group_ids": [12], "status": "active", "expires_at": null}
  ],
  "gateway": {"models": {"12": ["claude-sonnet-4-5", "claude-opus-4-1"], "13": ["gpt-5", "gpt-image-1"],
                         "15": ["gemini-2.5-pro"]}}
})";

// An engine double for outcomes the stand-in does not produce on its own.
class ScriptedEngine : public apptest::RecordingEngine {
 public:
  // Counts the call and records whether wiring was asked for. It reports a successful import whose
  // model readiness and tool rows come from the fields the test sets, and StagesAfterTheKey
  // derives Connect's stage from them.
  base::Error Apply(const base::Context&, const engine::Provider& p, bool wire, engine::Applied& out) override {
    ++applies;
    wired = wire;
    out.ProviderID = p.ID;
    out.Imported = true;
    out.ModelsReady = modelsReady;
    out.Results = rows;
    return {};
  }
  // Only counted; the Import test expects 0 to show that handing a group to the chat application
  // never prepares the gateway.
  base::Error Prepare(const base::Context&) override {
    ++prepares;
    return {};
  }
  // Drives the engine_unverified case: false makes Connect stop at "applying" even though the
  // import is reported.
  bool modelsReady = true;
  // Tool rows returned by Apply; empty by default, which makes a connection that asked for wiring
  // come back "partial".
  std::vector<engine::Result> rows;
  // Kept at 0 in the refusal tests to prove that a refusal never reached the engine.
  std::atomic<int> applies{0}, prepares{0};
  bool wired = false;
};

// The chat application as this machine cannot run it: its status is
// scripted and the providers handed to it are kept.
class ChatAppDouble : public imageapp::App {
 public:
  // Keeps every provider it is given, under the mutex, and then returns importErr, so a scripted
  // opening failure still leaves the provider on record.
  base::Error Import(const base::Context&, const imageapp::Provider& p) override {
    std::lock_guard<std::mutex> g(mu);
    imported.push_back(p);
    return importErr;
  }
  // Returns the scripted status unchanged; RefusalsBeforeAnyKey swaps it for each case.
  imageapp::Status Status(const base::Context&) override { return status; }

  std::mutex mu;
  std::vector<imageapp::Provider> imported;
  // Same shape as `ready` in RefusalsBeforeAnyKey. A default-constructed Status yields
  // client_missing instead, and a non-empty last string yields client_not_ready with that string
  // as the message.
  imageapp::Status status{true, false, "/opt/cherry", "1.5.0", ""};
  // Empty by default, so Import succeeds until a test assigns an error.
  base::Error importErr;
};

// A Service on the fixture site, signed in as user 7, with the Magpie
// stand-in in isolated mode (or a scripted engine).
struct Stand {
  // Holds both the engine home and the Service's data directory, so journals live under tmp/data
  // and vanish with the Stand.
  TempDir tmp;
  base::Context ctx = base::Context::Background();
  fixturesite::Site site;
  std::unique_ptr<platform::Client> client;
  std::unique_ptr<magpie::App> magpie;
  ScriptedEngine scripted;
  ChatAppDouble chat;
  std::unique_ptr<app::Service> service;

  // The site is loaded and started, and the client signs in as user 7 before the Service is built
  // around it. realEngine=false swaps in ScriptedEngine, fixture is passed through to the Service,
  // and withChat=false leaves images null, which Import answers with "unavailable".
  explicit Stand(bool realEngine = true, bool fixture = false, bool withChat = true) {
    EXPECT_FALSE(site.LoadScenarioText(kScenario));
    EXPECT_FALSE(site.Start());
    client = platform::Client::New(site.BaseURL());
    platform::User u;
    EXPECT_FALSE(client->Login(ctx, "ada@korvel.test", "pw-123456", false, u));
    // The engine's home sits inside the temp dir, so its configuration is read from there rather
    // than from the user running the tests.
    const std::string home = tmp / "engine-home";
    if (realEngine) {
      // Declares the two agents claude and codex; the first Connect test expects exactly two
      // routed results from them, with claude first.
      WriteFile(home + "/.config/magpie/standin.json", R"({"agents": {"claude": "\u2014", "codex": "\u2014"}})");
      // HOME and XDG_CONFIG_HOME point into the temp home, so the config written above is the one
      // the engine finds.
      magpie = magpie::App::New(magpie::testpaths::standin(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"},
                                "", "", "", {});
      // The engine's child processes see only this fixed PATH, not the environment of the test
      // runner.
      magpie->processEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    }
    app::ServiceOptions o;
    o.platform = client.get();
    // The cast gives both branches of the conditional the same Engine* type.
    o.engine = realEngine ? static_cast<engine::Engine*>(magpie.get()) : &scripted;
    o.images = withChat ? &chat : nullptr;
    o.dataDir = tmp / "data";
    o.fixture = fixture;
    auto e = app::Service::New(o, service);
    EXPECT_FALSE(e) << e.Message();
  }
  // Closes the Service, which holds a raw pointer to the engine, and expects no error before the
  // engine itself is closed.
  ~Stand() {
    EXPECT_FALSE(service->Close());
    if (magpie) magpie->Close();
  }

  // The key name the Service gives a group on the site, derived from the Service's device;
  // Import's keys carry the "-cherry" suffix.
  std::string keyName(std::int64_t group, const char* suffix = "") const {
    return app::siteKeyName(service->Device(), group, suffix);
  }
  // The journal lives in the data directory under a name built from the purpose, user 7 and the
  // group; "connection" is the gateway's purpose and "cherry" is Import's.
  std::string journalPath(std::int64_t group, const char* purpose = "connection") const {
    return tmp / ("data/" + app::journalName(purpose, 7, group));
  }
  // Parses the journal file and fails the expectation if it is missing or unreadable.
  Json journal(std::int64_t group, const char* purpose = "connection") const {
    Json v;
    EXPECT_FALSE(base::json::Parse(ReadFileOrDie(journalPath(group, purpose)), v));
    return v;
  }
  // Seeds a journal through the Service's own store, so it has the format Connect reads back. The
  // key checks write an id, attempted true, a key id and imported false.
  void writeJournal(std::int64_t group, const app::ConnectionJournal& j) {
    ASSERT_FALSE(service->store().Write(app::journalName("connection", 7, group), j));
  }
  // Counts every POST to the key endpoint since the site started or was last cleared, including
  // keys the test made through the client.
  std::size_t creations() const { return site.Requests("POST", kKeys).size(); }
  // The Idempotency-Key header of the i-th creation request, or empty if there were fewer
  // requests.
  std::string idempotency(std::size_t i) const {
    auto reqs = site.Requests("POST", kKeys);
    return i < reqs.size() ? base::http::HeaderValue(reqs[i].headers, "Idempotency-Key") : "";
  }
  // The account's keys bearing a name, as the site lists them now.
  std::vector<platform::Key> named(const std::string& name) {
    // Lists every key on the account and keeps the exact name matches; tests use it to prove the
    // Service made exactly one key.
    std::vector<platform::Key> keys, out;
    EXPECT_FALSE(client->Keys(ctx, keys));
    for (auto& k : keys)
      if (k.Name == name) out.push_back(k);
    return out;
  }

  // The parameters come in the order key, recreate, all, while ConnectRequest takes group, key,
  // all, recreate. A key of 0 means no explicit key.
  base::Error connect(std::int64_t group, app::Connection& out, std::int64_t key = 0, bool recreate = false,
                      bool all = false) {
    return service->Connect(ctx, app::ConnectRequest{group, key, all, recreate}, out);
  }
};

// Returns empty both for success and for errors that are not Faults, so comparing with a code also
// fails on plain errors.
std::string code(const base::Error& e) {
  const app::Fault* f = app::AsFault(e);
  return f ? f->Code : "";
}

TEST(Connect, FirstConnectJournalsTheAttemptMakesOneKeyAndImportsIt) {
  Stand s;
  // The site holds the creation, so the journal can be read while it is in flight.
  s.site.SetFault("POST", kKeys, fixturesite::Fault::Slow(std::chrono::milliseconds(0)).Held());
  app::Connection c;
  // Connect runs on another thread because the held creation blocks it until Release.
  auto running = std::async(std::launch::async, [&] { return s.connect(12, c); });
  // Waits until the POST has arrived, which means the journal was already written before the
  // request went out.
  ASSERT_TRUE(s.site.WaitForRequests("POST", kKeys, 1, testsupport::kWaitBound));
  Json during = s.journal(12);
  EXPECT_EQ(during["attempted"], true);
  ASSERT_TRUE(during["id"].is_string());
  const std::string id = during["id"];
  // The idempotency id is 32 lowercase hex characters and is sent unchanged as the Idempotency-Key
  // header.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_FALSE(during.contains("key_id"));
  EXPECT_EQ(s.idempotency(0), id);
  s.site.Release("POST", kKeys);
  base::Error err = testsupport::Await(running, "the connection");
  ASSERT_FALSE(err) << err.Message();

  auto made = s.named(s.keyName(12));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(c.KeyID, made[0].ID);
  EXPECT_TRUE(c.KeyCreated);
  EXPECT_EQ(c.Stage, "complete");
  EXPECT_TRUE(c.Imported);
  EXPECT_TRUE(c.ModelsReady);
  // The provider id joins the user, the group and the key id, for example korvel-u7-g12-k<key id>.
  const std::string provider = "korvel-u7-g12-k" + std::to_string(made[0].ID);
  EXPECT_EQ(c.ProviderID, provider);
  // No results, because connect_all was false and so no tools were wired.
  EXPECT_TRUE(c.Results.empty());
  EXPECT_TRUE(c.Error.empty());
  // After success the journal holds exactly id, attempted, key_id and imported true.
  EXPECT_EQ(s.journal(12), Json::parse(R"({"id":")" + id + R"(","attempted":true,"key_id":)" +
                                       std::to_string(made[0].ID) + R"(,"imported":true})"));

  // The stand-in's gateway now lists the provider's models.
  std::vector<std::string> served;
  // Lists what the gateway serves under the provider prefix, in the order of group 12's scenario
  // models.
  ASSERT_FALSE(s.magpie->served(s.ctx, provider + "/", served));
  EXPECT_EQ(served, (std::vector<std::string>{provider + "/claude-sonnet-4-5", provider + "/claude-opus-4-1"}));

  // Connecting again adopts the journaled key; asked to, it routes the detected tools.
  app::Connection again;
  // all=true wires the detected tools, one result per agent declared in standin.json.
  ASSERT_FALSE(s.connect(12, again, 0, false, true));
  EXPECT_EQ(again.KeyID, made[0].ID);
  EXPECT_FALSE(again.KeyCreated);
  EXPECT_EQ(s.creations(), 1u);
  EXPECT_EQ(again.Stage, "complete");
  ASSERT_EQ(again.Results.size(), 2u);
  EXPECT_EQ(again.Results[0].ID, "claude");
  EXPECT_EQ(again.Results[0].Model, provider + "/claude-sonnet-4-5");
}

TEST(Connect, AnUncertainCreationIsAdoptedByNameAndNeverRepeated) {
  struct Case {
    const char* name;
    fixturesite::Fault fault;
  };
  // Both faults act after the site has made the key and fire only once, so the answer is lost but
  // the key exists and the retry gets a normal answer.
  std::vector<Case> cases{
      {"connection dropped after the key was made", fixturesite::Fault::Drop().AfterEffect().Times(1)},
      {"502 after the key was made", fixturesite::Fault::Status(502, 502, "bad gateway").AfterEffect().Times(1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Stand per case, so each case starts with an empty journal and a zero creation count.
    Stand s;
    s.site.SetFault("POST", kKeys, c.fault);
    app::Connection first;
    base::Error err = s.connect(12, first);
    EXPECT_EQ(code(err), "key_creation_uncertain");
    EXPECT_EQ(err.Message(), "密钥创建结果未确认；可重试原接入，后端先查已有 Key，不会自动再次创建");
    EXPECT_EQ(first.Stage, "creating_key");
    EXPECT_EQ(first.KeyID, 0);
    EXPECT_FALSE(first.KeyCreated);
    EXPECT_EQ(first.Error, err.Message());
    Json j = s.journal(12);
    EXPECT_EQ(j["attempted"], true);
    EXPECT_FALSE(j.contains("key_id"));
    ASSERT_EQ(s.named(s.keyName(12)).size(), 1u) << "the site made the key";

    app::Connection retry;
    // The retry finds the key by name instead of posting again and writes its key_id into the
    // journal.
    ASSERT_FALSE(s.connect(12, retry));
    EXPECT_EQ(s.creations(), 1u) << "the retry found the key instead of making one";
    EXPECT_FALSE(retry.KeyCreated);
    EXPECT_EQ(retry.KeyID, s.named(s.keyName(12))[0].ID);
    EXPECT_EQ(retry.Stage, "complete");
    EXPECT_EQ(s.journal(12)["key_id"], retry.KeyID);
  }
}

TEST(Connect, AnAttemptThatMadeNothingWaitsForConsentToRecreate) {
  Stand s(false);
  // The connection breaks before the site acts: nothing was made.
  s.site.SetFault("POST", kKeys, fixturesite::Fault::Drop().Times(1));
  app::Connection c;
  EXPECT_EQ(code(s.connect(12, c)), "key_creation_uncertain");
  const std::string first = s.journal(12)["id"];

  // Without recreate, an attempted journal with no key to find ends at "checking" with key_missing
  // and no new POST.
  base::Error missing = s.connect(12, c);
  EXPECT_EQ(code(missing), "key_missing");
  EXPECT_EQ(missing.Message(),
            "网站上找不到这条专线原来的 Key（可能被删了、停用了，或上次没建成）。要重新创建一把吗？");
  EXPECT_EQ(c.Stage, "checking");
  EXPECT_EQ(s.creations(), 1u);

  // recreate=true gives consent, so a new key is made under a fresh idempotency id, which replaces
  // the id in the journal.
  ASSERT_FALSE(s.connect(12, c, 0, true));
  EXPECT_TRUE(c.KeyCreated);
  EXPECT_EQ(s.creations(), 2u);
  EXPECT_NE(s.idempotency(1), first) << "a replacement is asked for with a new idempotency id";
  EXPECT_EQ(s.journal(12)["id"], s.idempotency(1));
  EXPECT_EQ(s.named(s.keyName(12)).size(), 1u);
}

TEST(Connect, ARefusedCreationClearsTheAttemptAndTheRetryUsesTheSameID) {
  Stand s(false);
  // A definite 403 refusal reaches the caller as an APIError rather than a Fault.
  s.site.SetFault("POST", kKeys, fixturesite::Fault::Status(403, 403, "没有权限创建密钥", "FORBIDDEN").Times(1));
  app::Connection c;
  base::Error err = s.connect(12, c);
  const platform::APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr) << err.Message();
  EXPECT_EQ(api->Status, 403);
  EXPECT_EQ(c.Stage, "creating_key");
  EXPECT_EQ(c.Error, err.Message());
  // Because the site answered for certain, attempted is reset to false, and the retry reuses the
  // same idempotency id as a plain first attempt.
  EXPECT_EQ(s.journal(12)["attempted"], false);
  EXPECT_TRUE(s.named(s.keyName(12)).empty());

  ASSERT_FALSE(s.connect(12, c));
  EXPECT_TRUE(c.KeyCreated);
  EXPECT_EQ(s.creations(), 2u);
  EXPECT_EQ(s.idempotency(1), s.idempotency(0));
  EXPECT_EQ(s.named(s.keyName(12)).size(), 1u);
}

TEST(Connect, TwoKeysBearingTheNameAreNeverGuessedBetween) {
  Stand s(false);
  platform::Key a, b;
  // Two keys carrying the Service's name are made directly through the client; ClearRequests then
  // keeps them out of creations().
  ASSERT_FALSE(s.client->CreateKey(s.ctx, s.keyName(12), 12, "first-made-elsewhere", a));
  ASSERT_FALSE(s.client->CreateKey(s.ctx, s.keyName(12), 12, "second-made-elsewhere", b));
  s.site.ClearRequests();
  app::Connection c;
  base::Error err = s.connect(12, c);
  EXPECT_EQ(code(err), "ambiguous_key");
  EXPECT_EQ(err.Message(), "找到多个目标密钥，未猜测接入对象");
  EXPECT_EQ(s.creations(), 0u);
  // The engine was never called: the ambiguity stops Connect before the import.
  EXPECT_EQ(s.scripted.applies, 0);
}

// Which key a connection may use, by the journal and the request.
TEST(Connect, KeyChecksRefuseWithoutMakingAKey) {
  const char* gone = "原密钥已删除或不属于当前账户；不会自动创建替代 Key";
  const char* unfit = "密钥已过期、停用或归属不符，未继续接入";
  const char* missing = "网站上找不到这条专线原来的 Key（可能被删了、停用了，或上次没建成）。要重新创建一把吗？";
  struct Case {
    const char* name;
    std::int64_t group;
    std::int64_t journaled;  // key id in the journal; 0: no journal
    std::int64_t explicitKey;
    const char* code;
    const char* message;
  };
  // A journaled key that is disabled, gone or without a secret gives key_missing, which offers to
  // recreate it. An explicit key that is unfit gives key_unavailable, and an unknown one gets the
  // "gone" message. A status of "Active" is not treated as active, and zero or negative ids give
  // invalid_request.
  const std::vector<Case> cases{
      {"journaled key switched off on the site", 12, 202, 0, "key_missing", missing},
      {"journaled key deleted on the site", 12, 999, 0, "key_missing", missing},
      {"journaled key without its secret", 12, 203, 0, "key_missing", missing},
      {"explicit key switched off", 12, 0, 202, "key_unavailable", unfit},
      {"explicit key without its secret", 12, 0, 203, "key_unavailable", unfit},
      {"explicit key bound to groups 12 and 15", 12, 0, 201, "key_unavailable", unfit},
      {"explicit key not in the account", 12, 0, 999, "key_unavailable", gone},
      {"group status with a capital", 16, 0, 0, "group_unavailable", "该分组不在当前账户可用列表中"},
      {"group not in the account", 99, 0, 0, "group_unavailable", "该分组不在当前账户可用列表中"},
      {"group id 0", 0, 0, 0, "invalid_request", "分组或密钥编号无效"},
      {"negative key id", 12, 0, -1, "invalid_request", "分组或密钥编号无效"},
  };
  Stand s(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One Stand serves every case, so each removes the group's journal first and a journal from an
    // earlier case cannot leak in.
    std::filesystem::remove(s.journalPath(c.group));
    if (c.journaled) s.writeJournal(c.group, {"00112233445566778899aabbccddeeff", true, c.journaled, false});
    app::Connection out;
    base::Error err = s.connect(c.group, out, c.explicitKey);
    EXPECT_EQ(code(err), c.code) << err.Message();
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(out.Error, c.message);
    EXPECT_EQ(out.Stage, "checking");
    EXPECT_FALSE(out.KeyCreated);
  }
  // All the cases together made no key and reached no engine.
  EXPECT_EQ(s.creations(), 0u);
  EXPECT_EQ(s.scripted.applies, 0);

  // A key that does fit is taken as asked, and only the program's own keys are journaled.
  platform::Key byHand;
  // A key with a name the Service did not give, bound to group 15; this POST is the first one
  // counted by creations().
  ASSERT_FALSE(s.client->CreateKey(s.ctx, "mine by hand", 15, "by-hand", byHand));
  std::filesystem::remove(s.journalPath(15));
  app::Connection out;
  ASSERT_FALSE(s.connect(15, out, byHand.ID));
  EXPECT_EQ(out.KeyID, byHand.ID);
  EXPECT_FALSE(out.KeyCreated);
  // Connect still writes a journal for group 15 but records no key_id, because the key was chosen
  // explicitly.
  EXPECT_FALSE(s.journal(15).contains("key_id"));

  // With consent, a missing journaled key is replaced under a new idempotency id.
  s.writeJournal(12, {"00112233445566778899aabbccddeeff", true, 202, false});
  ASSERT_FALSE(s.connect(12, out, 0, true));
  EXPECT_TRUE(out.KeyCreated);
  // Two creations: the hand-made key and the replacement made with consent.
  EXPECT_EQ(s.creations(), 2u);
  EXPECT_NE(s.idempotency(1), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(s.journal(12)["key_id"], out.KeyID);
}

TEST(Connect, AnUnsupportedPlatformIsRefusedBeforeMagpieOrAKey) {
  Stand s;
  app::Connection c;
  base::Error err = s.connect(14, c);
  EXPECT_EQ(err.Message(), "暂不支持平台协议 deepseek，未猜测连接配置");
  EXPECT_EQ(c.Error, err.Message());
  // The deepseek group is refused before the gateway starts, before any key listing and before a
  // journal is written.
  EXPECT_EQ(s.magpie->servePid(), 0) << "the gateway was never started";
  EXPECT_EQ(s.site.Requests("GET", kKeys).size(), 0u);
  EXPECT_EQ(s.creations(), 0u);
  EXPECT_FALSE(std::filesystem::exists(s.journalPath(14)));
}

TEST(Connect, DamagedJournalStopsTheConnectionAndIsKept) {
  Stand s(false);
  const std::string damaged = R"({"id":"00112233445566778899aabbccddeeff","attempted":)";
  // Truncated JSON; Connect must leave the file byte for byte as it was.
  WriteFile(s.journalPath(12), damaged, 0600);
  app::Connection c;
  base::Error err = s.connect(12, c);
  EXPECT_EQ(code(err), "journal_unavailable");
  EXPECT_EQ(err.Message(), "本地接入记录不可读，未创建新密钥");
  EXPECT_EQ(ReadFileOrDie(s.journalPath(12)), damaged);
  EXPECT_EQ(s.creations(), 0u);
  // A journal without an idempotency id is just as unusable.
  WriteFile(s.journalPath(12), R"({"id":"","attempted":false})", 0600);
  EXPECT_EQ(code(s.connect(12, c)), "journal_unavailable");
  EXPECT_EQ(s.creations(), 0u);
}

TEST(Connect, StagesAfterTheKey) {
  Stand s(false);
  app::Connection c;
  // Every model switched off: the key stays, nothing is imported.
  ASSERT_FALSE(s.service->ChooseModels(s.ctx, app::ModelChoice{12, {"claude-sonnet-4-5", "claude-opus-4-1"}}));
  base::Error err = s.connect(12, c);
  EXPECT_EQ(code(err), "no_models_chosen");
  EXPECT_EQ(err.Message(), "这个分组的模型都取消了，至少选一个再接入");
  // The key is made before the models are loaded, so it stays on the site and KeyCreated is true
  // even though Connect fails.
  EXPECT_EQ(c.Stage, "loading_models");
  EXPECT_TRUE(c.KeyCreated);
  EXPECT_GE(c.KeyID, 1);
  EXPECT_EQ(s.scripted.applies, 0);
  EXPECT_EQ(s.named(s.keyName(12)).size(), 1u);

  // One model back on: only it is imported.
  ASSERT_FALSE(s.service->ChooseModels(s.ctx, app::ModelChoice{12, {"claude-opus-4-1"}}));
  // Wiring asked for, but no tool row came back: partial.
  ASSERT_FALSE(s.connect(12, c, 0, false, true));
  // Wiring was asked for but the scripted engine returned no rows, so the connection is only
  // partial.
  EXPECT_EQ(c.Stage, "partial");
  EXPECT_TRUE(s.scripted.wired);
  // The key from the first call is adopted, so it is not reported as created.
  EXPECT_FALSE(c.KeyCreated);
  // A failed or manual row makes it partial too; other rows are complete.
  struct Rows {
    const char* status;
    const char* stage;
  };
  // Rows marked configured or skipped count as complete; failed or manual rows make the connection
  // partial.
  for (auto [status, stage] : std::vector<Rows>{{"configured", "complete"}, {"failed", "partial"},
                                                {"manual", "partial"}, {"skipped", "complete"}}) {
    s.scripted.rows = {engine::Result{"codex", "Codex", status, "", "", "", "", "", ""}};
    ASSERT_FALSE(s.connect(12, c, 0, false, true));
    EXPECT_EQ(c.Stage, stage) << status;
    ASSERT_EQ(c.Results.size(), 1u);
  }
  // The engine not confirming the model catalogue is not a completed import.
  s.scripted.modelsReady = false;
  // The scripted row is still set, but modelsReady=false stops Connect at "applying" with Imported
  // true.
  err = s.connect(12, c);
  EXPECT_EQ(code(err), "engine_unverified");
  EXPECT_EQ(err.Message(), "引擎未确认导入和模型目录，未标记完成");
  EXPECT_EQ(c.Stage, "applying");
  EXPECT_TRUE(c.Imported);
  EXPECT_FALSE(c.ModelsReady);
}

TEST(Connect, TheRouteSendsHowFarItGotWithTheFailure) {
  Stand s(false);
  app::Handler h(*s.service, kNoAssets, kToken, false);
  // Builds a loopback POST carrying the session header, serves it and parses the body as a JSON
  // envelope, returning the status with it.
  auto post = [&](const std::string& path, const std::string& body) {
    app::BridgeRequest r;
    r.method = "POST";
    r.target = path;
    r.host = "127.0.0.1:5000";
    r.headers.emplace_back("X-Korvel-Session", kToken);
    r.body = body;
    auto resp = h.Serve(s.ctx, r);
    Json env;
    EXPECT_FALSE(base::json::Parse(resp.body, env)) << resp.body;
    return std::make_pair(resp.status, env);
  };
  ASSERT_FALSE(s.service->ChooseModels(s.ctx, app::ModelChoice{12, {"claude-sonnet-4-5", "claude-opus-4-1"}}));
  auto [status, env] = post("/local/connect", R"({"group_id":12,"connect_all":false})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(env["error"]["code"], "no_models_chosen");
  const Json& data = env["data"];
  // On failure the envelope still carries the whole connection under data, error included; the
  // members are compared in the order the object iterates them.
  const std::vector<std::string> members{"key_id", "provider_id", "key_created", "imported", "models_ready",
                                         "stage", "results", "error"};
  std::vector<std::string> got;
  for (auto it = data.begin(); it != data.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, members);
  EXPECT_TRUE(data["key_created"].get<bool>());
  EXPECT_EQ(data["stage"], "loading_models");
  EXPECT_EQ(data["results"], Json::array());

  // An empty list switches every model back on.
  ASSERT_FALSE(s.service->ChooseModels(s.ctx, app::ModelChoice{12, {}}));
  auto [ok, done] = post("/local/connect", R"({"group_id":12,"connect_all":false})");
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(done["data"]["stage"], "complete");
  // On success the data has no error member.
  EXPECT_FALSE(done["data"].contains("error"));

  // connect_all is not accepted by the import route, which answers 400 with invalid_request.
  auto [bad, refused] = post("/local/import", R"({"group_id":13,"connect_all":true})");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(refused["error"]["code"], "invalid_request");
  auto [fine, handed] = post("/local/import", R"({"group_id":13})");
  EXPECT_EQ(fine, 200) << handed.dump();
  // The import route answers with exactly key_id, key_created, opened and stage.
  EXPECT_EQ(handed["data"], Json::parse(R"({"key_id":)" + std::to_string(handed["data"]["key_id"].get<std::int64_t>()) +
                                        R"(,"key_created":true,"opened":true,"stage":"opened"})"));
}

TEST(Import, HandsTheImageGroupsOwnKeyToTheChatApplication) {
  Stand s(false);
  app::Handoff h;
  ASSERT_FALSE(s.service->Import(s.ctx, app::ImportRequest{13, 0, false}, h));
  EXPECT_EQ(h.Stage, "opened");
  EXPECT_TRUE(h.Opened);
  EXPECT_TRUE(h.KeyCreated);
  // Import's key is separate from the gateway's, with its own "-cherry" name and "cherry" journal.
  auto made = s.named(s.keyName(13, "-cherry"));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(h.KeyID, made[0].ID);
  EXPECT_EQ(s.journal(13, "cherry")["key_id"], made[0].ID);
  ASSERT_EQ(s.chat.imported.size(), 1u);
  const imageapp::Provider& p = s.chat.imported[0];
  // The provider id names only the user and the group, and its base URL is the site itself, not
  // the gateway.
  EXPECT_EQ(p.ID, "korvel-u7-g13");
  EXPECT_EQ(p.Name, "korvelin · OpenAI");
  EXPECT_EQ(p.Type, "openai");
  EXPECT_EQ(p.BaseURL, s.site.BaseURL());
  EXPECT_EQ(p.APIKey, made[0].Key);
  EXPECT_EQ(s.scripted.prepares, 0) << "the gateway is not needed";
  EXPECT_FALSE(std::filesystem::exists(s.journalPath(13))) << "the gateway's journal is another one";

  // The key is adopted the next time; an opening failure keeps what is known.
  s.chat.importErr = base::Error::New("xdg-open: no handler");
  base::Error err = s.service->Import(s.ctx, app::ImportRequest{13, 0, false}, h);
  EXPECT_EQ(code(err), "open_failed");
  EXPECT_EQ(err.Message(), "没能打开 Cherry Studio 的导入窗口：xdg-open: no handler");
  // The failure keeps the adopted key id, and no second key is created.
  EXPECT_EQ(h.Stage, "opening");
  EXPECT_EQ(h.KeyID, made[0].ID);
  EXPECT_FALSE(h.KeyCreated);
  EXPECT_FALSE(h.Opened);
  EXPECT_EQ(s.creations(), 1u);
}

TEST(Import, RefusalsBeforeAnyKey) {
  struct Case {
    const char* name;
    std::int64_t group;
    imageapp::Status status;
    const char* code;
    const char* message;
  };
  const imageapp::Status ready{true, false, "/opt/cherry", "1.5.0", ""};
  // Each refusal is decided from the group and the scripted status before any key is made.
  const std::vector<Case> cases{
      {"not an image group", 12, ready, "not_image_channel", "这个分组不是生图渠道，请导入 Magpie"},
      {"not installed", 13, imageapp::Status{}, "client_missing", "没有检测到 Cherry Studio，请先安装"},
      {"installed but broken", 13, imageapp::Status{true, false, "/opt/cherry", "", "Cherry Studio 太旧"},
       "client_not_ready", "Cherry Studio 太旧"},
  };
  Stand s(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.chat.status = c.status;
    app::Handoff h;
    base::Error err = s.service->Import(s.ctx, app::ImportRequest{c.group, 0, false}, h);
    EXPECT_EQ(code(err), c.code);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(h.Error, c.message);
    EXPECT_EQ(h.Stage, "checking");
  }
  EXPECT_EQ(s.creations(), 0u);
  EXPECT_TRUE(s.chat.imported.empty());

  // Built without a chat application, so images is null.
  Stand none(false, false, false);
  app::Handoff h;
  base::Error err = none.service->Import(none.ctx, app::ImportRequest{13, 0, false}, h);
  EXPECT_EQ(code(err), "unavailable");
  EXPECT_EQ(err.Message(), "当前环境不能导入生图软件");
}

TEST(Import, FixtureModeNeverOpensTheApplication) {
  Stand s(false, true);
  app::Handoff h;
  // Fixture mode reports the group as opened while the chat double receives no provider.
  ASSERT_FALSE(s.service->Import(s.ctx, app::ImportRequest{13, 0, false}, h));
  EXPECT_TRUE(h.Opened);
  EXPECT_EQ(h.Stage, "opened");
  EXPECT_TRUE(s.chat.imported.empty());
}

}  // namespace
