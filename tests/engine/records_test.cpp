// The gateway and chat-application records as the page and the receipts see them.
#include <gtest/gtest.h>

#include "base/json.h"
#include "engine/engine.h"
#include "imageapp/imageapp.h"

namespace {

// Compact encoding, so whole records are compared as strings, key order included.
std::string enc(const base::json::Value& v) { return base::json::Encode(v); }

TEST(Outdated, TextAndJSON) {
  // With no installed version the text puts a fixed phrase where the version goes, and the JSON
  // leaves out "have".
  engine::Outdated none{"", "0.1.1184"};
  EXPECT_EQ(none.Text(), "Magpie （读不到版本） 太旧，要 0.1.1184 或更新的版本");
  EXPECT_EQ(enc(toJson(none)), R"({"need":"0.1.1184"})");

  engine::Outdated some{"0.1.1000", "0.1.1246"};
  EXPECT_EQ(some.Text(), "Magpie 0.1.1000 太旧，要 0.1.1246 或更新的版本");
  EXPECT_EQ(enc(toJson(some)), R"({"have":"0.1.1000","need":"0.1.1246"})");

  // Recognised by type through wrapping.
  base::Error err = base::Error::Wrap("画图没有准备好", some.AsError());
  // Wrap lays a message over the Outdated error, and AsOutdated still finds the record through it.
  // Any other error gives nullptr.
  const engine::Outdated* found = engine::AsOutdated(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Have, "0.1.1000");
  EXPECT_EQ(some.AsError().Message(), some.Text());
  EXPECT_EQ(engine::AsOutdated(base::Error::New("其他错误")), nullptr);
}

TEST(Records, OptionalKeysAreLeftOutWhenEmpty) {
  // An empty Drawing keeps tool and tools but drops model, readers and advised.
  EXPECT_EQ(enc(toJson(engine::Drawing{})), R"({"tool":false,"tools":[]})");
  engine::Drawing full{"korvel-u1-g2-k3/gpt-image-1", true, {"codex"}, {"claude"}, true};
  EXPECT_EQ(enc(toJson(full)),
            R"({"model":"korvel-u1-g2-k3/gpt-image-1","tool":true,"tools":["codex"],"readers":["claude"],"advised":true})");

  // detail is written even when empty; the later optional fields are left out.
  EXPECT_EQ(enc(toJson(engine::Result{"codex", "Codex", "skipped", ""})),
            R"({"id":"codex","name":"Codex","status":"skipped","detail":""})");
  engine::Result row{"qoder", "Qoder", "configured", "已切换", "m1", "qodercli", "running", "claude", "m2"};
  EXPECT_EQ(enc(toJson(row)),
            R"({"id":"qoder","name":"Qoder","status":"configured","detail":"已切换","model":"m1","command":"qodercli","app":"running","family":"claude","offer":"m2"})");

  // installed, running, ready and version are always written; installable, path and error only
  // when set.
  EXPECT_EQ(enc(toJson(engine::Status{})), R"({"installed":false,"running":false,"ready":false,"version":""})");
  engine::Status st{true, true, "/opt/magpie", true, true, "0.1.1300", "坏了"};
  EXPECT_EQ(enc(toJson(st)),
            R"({"installed":true,"installable":true,"path":"/opt/magpie","running":true,"ready":true,"version":"0.1.1300","error":"坏了"})");

  EXPECT_EQ(enc(toJson(engine::Catalog{})), R"({"models":[],"subscriptions":{}})");
  EXPECT_EQ(enc(toJson(engine::Chain{"c1", "Chain", {"a/b", "c/d"}})),
            R"({"id":"c1","name":"Chain","members":["a/b","c/d"]})");

  EXPECT_EQ(enc(toJson(imageapp::Status{})), R"({"installed":false})");
  EXPECT_EQ(enc(toJson(imageapp::Status{true, true, "/x", "1.0", "e"})),
            R"({"installed":true,"installable":true,"path":"/x","version":"1.0","error":"e"})");
}

TEST(Records, StoredDrawingReadsBack) {
  engine::Drawing d{"p/m", true, {"codex", "claude"}, {}, false};
  engine::Drawing back;
  // The stored form reads back through lenient decoding, and an empty Readers stays empty.
  ASSERT_FALSE(base::json::DecodeText(enc(toJson(d)), back, base::json::Mode::Lenient));
  EXPECT_EQ(back.Model, "p/m");
  EXPECT_TRUE(back.Tool);
  EXPECT_EQ(back.Tools, d.Tools);
  EXPECT_TRUE(back.Readers.empty());
}

TEST(Provider, IdentifierRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  // These cases pass: lowercase letters, digits and hyphens, a leading digit, and up to 101
  // characters. These fail: empty, a leading hyphen, uppercase, '_', '/', and 102 characters.
  std::vector<Case> cases = {
      {"korvel-u1-g2-k3", true},  {"a", true},         {"0-", true},
      {"", false},                {"-a", false},       {"Korvel", false},
      {"korvel_u1", false},       {"korvel/u1", false}, {std::string(101, 'a'), true},
      {std::string(102, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::ValidProviderID(c.id), c.ok) << c.id;
}

// An engine with only the mandatory operations, and one with two capabilities.
class Plain : public engine::Engine {
 public:
  // Every operation succeeds and does nothing; Plain inherits no capability interface.
  base::Error Apply(const base::Context&, const engine::Provider&, bool, engine::Applied&) override { return {}; }
  void Close() override {}
  base::Error Prepare(const base::Context&) override { return {}; }
  base::Error RestartApp(const base::Context&, const std::string&) override { return {}; }
  base::Error Restore(const base::Context&, const std::string&) override { return {}; }
  base::Error Show(const base::Context&, const engine::View&) override { return {}; }
  engine::Status Status(const base::Context&) override { return {}; }
};

// Adds two capability interfaces by inheritance. Capability finds them from a plain Engine
// pointer.
class Rich : public Plain, public engine::Rescanner, public engine::Cataloger {
 public:
  void Rescan() override { ++rescans; }
  base::Error Catalog(const base::Context&, engine::Catalog& out) override {
    out.Models = {"x/y"};
    return {};
  }
  // Counts Rescan calls, so the test sees that the call reached this object.
  int rescans = 0;
};

TEST(Capabilities, AskedAtUseAndAbsentWhenNotOffered) {
  Plain plain;
  // nullptr for each interface the engine does not inherit, and for a null engine.
  EXPECT_EQ(engine::Capability<engine::Drawer>(&plain), nullptr);
  EXPECT_EQ(engine::Capability<engine::Chainer>(&plain), nullptr);
  EXPECT_EQ(engine::Capability<engine::Lister>(&plain), nullptr);
  EXPECT_EQ(engine::Capability<engine::Cataloger>(&plain), nullptr);
  EXPECT_EQ(engine::Capability<engine::Rescanner>(&plain), nullptr);
  EXPECT_EQ(engine::Capability<engine::Rescanner>(nullptr), nullptr);

  Rich rich;
  engine::Engine* e = &rich;
  auto* r = engine::Capability<engine::Rescanner>(e);
  ASSERT_NE(r, nullptr);
  r->Rescan();
  EXPECT_EQ(rich.rescans, 1);
  engine::Catalog cat;
  ASSERT_NE(engine::Capability<engine::Cataloger>(e), nullptr);
  EXPECT_FALSE(engine::Capability<engine::Cataloger>(e)->Catalog(base::Context::Background(), cat));
  EXPECT_EQ(cat.Models, std::vector<std::string>{"x/y"});
  EXPECT_EQ(engine::Capability<engine::Drawer>(e), nullptr);
}

}  // namespace
