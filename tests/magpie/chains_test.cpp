// Routing chains, agent models and the settings writer: the minimal edit of
// Magpie's settings file and the chain listing as tables of cases, then the
// driver's chain and agent operations against the real stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "magpie/app.h"
#include "magpie/chains.h"
#include "magpie/settings.h"
#include "magpie/stand.h"
#include "magpie/test_paths.h"

namespace magpie {
namespace {

using testpaths::Stand;
using Json = base::json::Value;

// Checks that setKey rewrites just the one top-level member and keeps every other byte, with an
// empty value meaning remove. The cases cover empty files, layout taken from the neighbours,
// duplicates, nested members of the same name, escaping and the byte-order mark.
TEST(SetKey, ChangesOnlyTheMember) {
  // The UTF-8 byte-order mark must stay in front of the object, even in a file that holds nothing
  // else.
  const std::string bom = "\xEF\xBB\xBF";
  struct example {
    const char* name;
    std::string file, key, value;
    std::string want;  // the whole file afterwards
  };
  // A new file gets two-space indentation and a closing newline. A one-line object gets the member
  // after ", " on the same line. A laid-out object gets a new line that copies the indentation of
  // the last member, which is a tab in the fifth case and not the four spaces of "port". The
  // closing "}" of that member also gets the comma. Removing the only member gives "{}" and keeps
  // whatever followed the brace, such as the final newline.
  std::vector<example> cases{
      {"empty file", "", "imageGen", "v/x", "{\n  \"imageGen\": \"v/x\"\n}\n"},
      {"blank file", " \n", "imageGen", "v/x", "{\n  \"imageGen\": \"v/x\"\n}\n"},
      {"empty object keeps what surrounds it", "  { }  \n", "imageGen", "v/x",
       "  {\n  \"imageGen\": \"v/x\"\n}  \n"},
      {"one line: joins the line", R"({"port": 3425})", "imageGen", "v/x", R"({"port": 3425, "imageGen": "v/x"})"},
      {"indented lines: a line of its own with the last member's indentation",
       "{\n    \"port\": 3425,\n\t\"theme\": {\n      \"dark\": true\n    }\n}\n", "imageGen", "v/x",
       "{\n    \"port\": 3425,\n\t\"theme\": {\n      \"dark\": true\n    },\n\t\"imageGen\": \"v/x\"\n}\n"},
      {"last member after a comma on the same line", "{\n  \"a\": 1, \"b\": 2\n}", "imageGen", "v/x",
       "{\n  \"a\": 1, \"b\": 2, \"imageGen\": \"v/x\"\n}"},
      {"replaced in place, odd spacing kept", R"({"imageGen" :  "old" , "x":1})", "imageGen", "v/x",
       R"({"imageGen" :  "v/x" , "x":1})"},
      {"a value of another type is replaced", R"({"imageGen": {"a": [1, 2]}, "x": null})", "imageGen", "p/m",
       R"({"imageGen": "p/m", "x": null})"},
      {"the last of two copies is the one set", R"({"imageGen": "a", "imageGen": "b"})", "imageGen", "c",
       R"({"imageGen": "a", "imageGen": "c"})"},
      {"a nested member of that name is not ours", R"({"x": {"imageGen": "a"}})", "imageGen", "v/x",
       R"({"x": {"imageGen": "a"}, "imageGen": "v/x"})"},
      {"<, > and & stay as they are; quotes are escaped", "{}", "k", "a<b>&\"c\"", "{\n  \"k\": \"a<b>&\\\"c\\\"\"\n}"},
      {"byte-order mark kept", bom + "{\"port\": 1}\n", "imageGen", "v/x", bom + "{\"port\": 1, \"imageGen\": \"v/x\"}\n"},
      {"byte-order mark on an empty file", bom, "imageGen", "v/x", bom + "{\n  \"imageGen\": \"v/x\"\n}\n"},
      {"remove the only member", R"({"imageGen": "a"})", "imageGen", "", "{}"},
      {"remove the only member of a laid-out file", "{\n  \"imageGen\": \"a\"\n}\n", "imageGen", "", "{}\n"},
      {"remove every copy", R"({"imageGen": "a", "port": 1, "imageGen": "b"})", "imageGen", "", R"({"port": 1})"},
      {"remove the first member", "{\n  \"imageGen\": \"a\",\n  \"port\": 1\n}", "imageGen", "", "{\n  \"port\": 1\n}"},
      {"remove a later member", "{\n  \"port\": 1,\n  \"imageGen\": \"a\",\n  \"z\": 2\n}", "imageGen", "",
       "{\n  \"port\": 1,\n  \"z\": 2\n}"},
      {"remove what is not there", "{ \"port\" : 1 }", "imageGen", "", "{ \"port\" : 1 }"},
      {"remove from an empty file", "", "imageGen", "", ""},
      {"remove keeps the byte-order mark", bom + R"({"a": 1, "imageGen": "x"})", "imageGen", "", bom + R"({"a": 1})"},
  };
  // A case whose call fails stops the whole test with that case's name and error. It does not go
  // on to also report a wrong output.
  for (const auto& c : cases) {
    std::string out;
    base::Error err = setKey(c.file, c.key, c.value, out);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// If the member already holds the requested value, the output equals the input byte for byte: the
// byte-order mark, the odd spacing and the CRLF all stay. So comparing out with file tells whether
// anything changed.
TEST(SetKey, ValueAlreadyThereLeavesEveryByte) {
  const std::string file = "\xEF\xBB\xBF{ \"imageGen\":\"v/x\" ,\"port\":  3425 }\r\n";
  std::string out;
  ASSERT_FALSE(setKey(file, "imageGen", "v/x", out));
  EXPECT_EQ(out, file);
}

// Each input is refused. They are non-objects, missing values or colons, keys that are not
// strings, trailing commas or text, an extra closing brace, unbalanced brackets, bad literals,
// leading zeros, raw control characters in strings, stray or doubled commas and a missing comma.
TEST(SetKey, RefusesWhatIsNotAJSONObject) {
  for (std::string bad : {"[1, 2]", "\"text\"", "not json", "{\"a\": }", "{\"a\" 1}", "{1: 2}", "{\"a\": 1,}",
                          "{\"a\": 1} trailing", "{\"a\": 1}}", "{\"a\": [1, 2}", "{\"a\": tru}", "{\"a\": 01}",
                          "{\"a\": \"\x01\"}", "{,\"a\": 1}", "{\"a\": 1,, \"b\": 2}", "{\"a\":1 \"b\":2}"}) {
    // out is filled first, so the empty check below proves that setKey clears it on failure
    // instead of leaving old text.
    std::string out = "unchanged";
    base::Error err = setKey(bad, "imageGen", "v/x", out);
    EXPECT_TRUE(err.Is(ErrSettings())) << bad;
    EXPECT_EQ(err.Message(), "读不懂 Magpie 的设置文件 settings.json，没有改它") << bad;
    EXPECT_TRUE(out.empty()) << bad;
  }
}

// For each top-level member, members reports where its key starts, where its value starts and
// where the value ends. It also reports where the object's inside begins and ends, and it returns
// the keys unescaped.
TEST(Members, PositionsOfTheTopLevelMembers) {
  const std::string doc = R"( {"a" : 1 ,"b\u0021":[1,{"c":2}],  "a":"x\"y"} )";
  std::vector<member> ms;
  std::size_t open = 0, close = 0;
  ASSERT_FALSE(members(doc, ms, open, close));
  // open is the offset just past "{". The leading space puts the brace at 1, so open is 2. close
  // is the offset of "}", so doc.substr(open, close - open) is the object's inside.
  EXPECT_EQ(open, 2u);
  EXPECT_EQ(close, doc.size() - 2);
  // Both "a" members are listed in document order; duplicates are not merged.
  ASSERT_EQ(ms.size(), 3u);
  std::vector<std::string> keys, raws, spans;
  for (const auto& m : ms) {
    keys.push_back(m.key);
    raws.push_back(doc.substr(m.value, m.end - m.value));
    spans.push_back(doc.substr(m.start, m.end - m.start));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b!", "a"}));
  EXPECT_EQ(raws, (std::vector<std::string>{"1", R"([1,{"c":2}])", R"("x\"y")"}));
  EXPECT_EQ(spans, (std::vector<std::string>{R"("a" : 1)", R"("b\u0021":[1,{"c":2}])", R"("a":"x\"y")"}));

  // ms held three entries, so this shows that members replaces its output and does not append to
  // it. For "{}", open and close are both 1: the inside is empty.
  EXPECT_FALSE(members("{}", ms, open, close));
  EXPECT_TRUE(ms.empty());
  EXPECT_EQ(open, 1u);
  EXPECT_EQ(close, 1u);
}

// A value nested 20000 arrays deep is refused with ErrSettings and not followed, while 500 levels
// parse. The limit lies somewhere between the two.
TEST(Members, DeepNestingIsRefusedNotFollowed) {
  std::string deep = "{\"a\": " + std::string(20000, '[') + std::string(20000, ']') + "}";
  std::vector<member> ms;
  std::size_t open = 0, close = 0;
  EXPECT_TRUE(members(deep, ms, open, close).Is(ErrSettings()));
  std::string fine = "{\"a\": " + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_FALSE(members(fine, ms, open, close));
}

// parseChain reads Magpie's text for one routing group. A name line ends in "group/<id>" for the
// requested id, and the name is the text before it, trimmed. Members come from indented lines that
// hold a number and then a model, optionally after the word "models", and any word after the model
// is dropped. In "lines that are not members", the unindented line, the one with two spaces after
// the number, the non-numeric one and the one without a number are all skipped.
TEST(ChainListing, NameAndMembersInOrder) {
  struct example {
    const char* name;
    std::string listing;
    std::string wantName;
    std::vector<std::string> wantMembers;
  };
  std::vector<example> cases{
      {"name line, then numbered members with and without the word models",
       "My route  group/r1\n  models  1 a/x\n  2 b/y\n", "My route", {"a/x", "b/y"}},
      {"as Magpie lays it out, with a routing line",
       "订阅优先 · Korvelin（Claude）  group/r1\n  routing  order\n  models  1 claude/claude-sonnet-4-5\n"
       "          2 korvel-u1-g2-k3/claude-sonnet-4-5\n",
       "订阅优先 · Korvelin（Claude）",
       {"claude/claude-sonnet-4-5", "korvel-u1-g2-k3/claude-sonnet-4-5"}},
      {"the name line is trimmed and never a member", "  Route 7  group/r1  \n\tmodels\t3 c/z extra\n", "Route 7",
       {"c/z"}},
      {"lines that are not members", "R  group/r1\n1 a/x\n  1  a/x\n  x a/x\n  models a/x\n  2 b/y\n", "R", {"b/y"}},
      {"only the first name line names the chain", "A  group/r1\n  1 a/x\nB  group/r1\n", "A", {"a/x"}},
      {"no name line", "  1 a/x\n", "", {"a/x"}},
      {"another chain's name line is no name", "A  group/r2\n  1 a/x\n", "", {"a/x"}},
      {"nothing", "", "", {}},
  };
  for (const auto& c : cases) {
    // The ID always comes from the argument, so "r1" comes back even when the listing names no
    // chain at all.
    engine::Chain got = parseChain("r1", c.listing);
    EXPECT_EQ(got.ID, "r1") << c.name;
    EXPECT_EQ(got.Name, c.wantName) << c.name;
    EXPECT_EQ(got.Members, c.wantMembers) << c.name;
  }
}

// catalogOf drops chain references under "group/" and ids without a slash, and keeps the rest in
// order. It groups the models of each subscription prefix under that prefix. "codexish/x" shows
// that the prefix must match the whole provider part, not just its start.
TEST(Catalog, LeavesOutChainsAndBareIds) {
  engine::Catalog c = catalogOf({"korvel-u1-g2-k3/claude-sonnet-4-5", "group/korvel-claude-first", "bare",
                                 "claude/claude-sonnet-4-5", "claude/claude-opus-4-1", "codexish/x", "codex/gpt-5"},
                                subscriptionPrefixes());
  EXPECT_EQ(c.Models, (std::vector<std::string>{"korvel-u1-g2-k3/claude-sonnet-4-5", "claude/claude-sonnet-4-5",
                                                 "claude/claude-opus-4-1", "codexish/x", "codex/gpt-5"}));
  // The JSON form uses the keys "models" and "subscriptions", and each subscription list keeps
  // catalogue order.
  EXPECT_EQ(engine::toJson(c).dump(),
            R"({"models":["korvel-u1-g2-k3/claude-sonnet-4-5","claude/claude-sonnet-4-5","claude/claude-opus-4-1",)"
            R"("codexish/x","codex/gpt-5"],"subscriptions":{"claude":["claude/claude-sonnet-4-5",)"
            R"("claude/claude-opus-4-1"],"codex":["codex/gpt-5"]}})");
  EXPECT_TRUE(catalogOf({"p/m"}, subscriptionPrefixes()).Subscriptions.empty());  // no entry without models
}

// A stand with Claude Code and Codex detected, a Claude subscription and one
// imported site key.
struct ChainStand : Stand {
  ChainStand(const std::string& extra = "")
      : Stand(R"({"agents": {"claude": "korvel-u1-g2-k3/claude-opus-4-1", "codex": "\u2014"},
                  "subscriptions": {"claude": ["claude-sonnet-4-5", "claude-opus-4-1"]},
                  "delay": {"models": 0})" + extra + "}") {
    // Applying the provider puts its two models into the catalogue as "korvel-u1-g2-k3/<model>".
    engine::Provider p;
    p.ID = "korvel-u1-g2-k3";
    p.Name = "Korvelin Claude";
    p.APIKey = "sk-test";
    p.Endpoints.Messages = "https://api.korvel.app/anthropic";
    p.Models = {"claude-sonnet-4-5", "claude-opus-4-1"};
    engine::Applied applied;
    base::Error err = app->Apply(ctx, p, false, applied);
    EXPECT_FALSE(err) << err.Message();
  }
  std::string agent(const std::string& id) { return state()["agents"].value(id, std::string("\u2014")); }
};

// Takes one chain through its whole life: catalogue, lookup while absent, save, read back,
// pointing agents at it and away, restore, remove, and remove again.
TEST(Chains, SaveReadBackSetToolRestoreRemove) {
  ChainStand s;
  ASSERT_FALSE(s.app->ChainReady(s.ctx));

  engine::Catalog catalog;
  ASSERT_FALSE(s.app->Catalog(s.ctx, catalog));
  // The imported site models come first, then the subscription models prefixed with "claude/".
  EXPECT_EQ(catalog.Models, (std::vector<std::string>{"korvel-u1-g2-k3/claude-sonnet-4-5",
                                                      "korvel-u1-g2-k3/claude-opus-4-1", "claude/claude-sonnet-4-5",
                                                      "claude/claude-opus-4-1"}));
  EXPECT_EQ(catalog.Subscriptions["claude"],
            (std::vector<std::string>{"claude/claude-sonnet-4-5", "claude/claude-opus-4-1"}));

  // found starts true, so the check below proves that GetChain clears it for an unknown chain.
  engine::Chain got;
  bool found = true;
  ASSERT_FALSE(s.app->GetChain(s.ctx, "korvel-claude-first", got, found));
  EXPECT_FALSE(found);

  engine::Chain chain{"korvel-claude-first", "订阅优先 · Korvelin（Claude）",
                      {"claude/claude-sonnet-4-5", "korvel-u1-g2-k3/claude-sonnet-4-5"}};
  ASSERT_FALSE(s.app->SaveChain(s.ctx, chain));
  ASSERT_FALSE(s.app->GetChain(s.ctx, chain.ID, got, found));
  EXPECT_TRUE(found);
  // Comparing the JSON forms checks ID, name and member order in one step.
  EXPECT_EQ(engine::toJson(got), engine::toJson(chain));
  // The chain is in the catalogue's source list but not among its models.
  ASSERT_FALSE(s.app->Catalog(s.ctx, catalog));
  EXPECT_EQ(catalog.Models.size(), 4u);

  // An agent points at a chain through its "group/<id>" name, just as it points at a model.
  ASSERT_FALSE(s.app->SetTool(s.ctx, "claude", "group/korvel-claude-first"));
  EXPECT_EQ(s.agent("claude"), "group/korvel-claude-first");
  ASSERT_FALSE(s.app->SetTool(s.ctx, "codex", ""));  // Magpie's default
  EXPECT_EQ(s.agent("codex"), "\u2014");
  ASSERT_FALSE(s.app->SetTool(s.ctx, "claude", "korvel-u1-g2-k3/claude-opus-4-1"));
  EXPECT_EQ(s.agent("claude"), "korvel-u1-g2-k3/claude-opus-4-1");
  // Restore sets Magpie's default mark. It does not set the model that claude held when the stand
  // started, even though that is the same model set just before.
  ASSERT_FALSE(s.app->Restore(s.ctx, "claude"));
  EXPECT_EQ(s.agent("claude"), "\u2014");

  ASSERT_FALSE(s.app->RemoveChain(s.ctx, chain.ID));
  ASSERT_FALSE(s.app->GetChain(s.ctx, chain.ID, got, found));
  EXPECT_FALSE(found);
  EXPECT_FALSE(s.app->RemoveChain(s.ctx, chain.ID));  // a chain Magpie does not know is already gone
}

TEST(Chains, SavingAnExistingChainOnlyUpdatesIt) {
  // Creating fails in this Magpie, so a second save succeeds only if it does not try.
  ChainStand s;
  engine::Chain chain{"r1", "First", {"claude/claude-sonnet-4-5"}};
  ASSERT_FALSE(s.app->SaveChain(s.ctx, chain));
  // Rewriting standin.json makes every later "group add" fail with this output, while the group
  // saved above stays in the stand's state.
  testsupport::WriteFile(s.config + "/standin.json",
                         R"({"agents": {"claude": "\u2014"}, "subscriptions": {"claude": ["claude-sonnet-4-5"]},
                            "delay": {"models": 0}, "fail": {"group add": {"output": "Error: no adding"}}})");
  chain.Name = "Second";
  chain.Members = {"claude/claude-sonnet-4-5", "korvel-u1-g2-k3/claude-sonnet-4-5"};
  ASSERT_FALSE(s.app->SaveChain(s.ctx, chain));
  // One group with the new name and both members shows the save replaced the group and did not add
  // a second.
  Json groups = s.state()["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "Second");
  EXPECT_EQ(groups[0]["members"], Json::parse(R"(["claude/claude-sonnet-4-5", "korvel-u1-g2-k3/claude-sonnet-4-5"])"));
  // An id the stand does not know needs "group add", so here the save fails and the stand's output
  // follows the driver's message.
  EXPECT_EQ(s.app->SaveChain(s.ctx, {"r2", "New", {"claude/claude-sonnet-4-5"}}).Message(),
            "没能在 Magpie 里建路由组：Error: no adding");
}

// Each stand step that fails has its output appended to a message for that step. For codex, the
// stand prints "step 1" first, and only the error line is carried into the message.
TEST(Chains, FailuresNameTheStep) {
  ChainStand s(R"(, "fail": {"group set": {"output": "Error: locked"}, "group rm": {"output": "Error: busy"},
                             "codex": {"output": "step 1\nError: codex config is read-only"}})");
  // Only "group set" is set to fail, so saving a new chain gets past adding and is reported at the
  // set step.
  EXPECT_EQ(s.app->SaveChain(s.ctx, {"r1", "R", {"claude/claude-sonnet-4-5"}}).Message(),
            "没能设置 Magpie 的路由组：Error: locked");
  EXPECT_EQ(s.app->RemoveChain(s.ctx, "r1").Message(), "没能删掉 Magpie 的路由组：Error: busy");
  EXPECT_EQ(s.app->SetTool(s.ctx, "codex", "claude/claude-sonnet-4-5").Message(),
            "没能设置 codex：Error: codex config is read-only");
  // Restore for codex runs the same failing codex command, under a message prefix of its own.
  EXPECT_EQ(s.app->Restore(s.ctx, "codex").Message(), "没能还原：Error: codex config is read-only");
  // Magpie refuses a model it does not serve.
  EXPECT_EQ(s.app->SetTool(s.ctx, "claude", "nobody/x").Message(), "没能设置 claude：Error: unknown model nobody/x");
  EXPECT_EQ(s.app->SaveChain(s.ctx, {"r3", "R", {"nobody/x"}}).Message(),
            "没能在 Magpie 里建路由组：Error: unknown model nobody/x");
}

// With a Magpie path that does not exist, an unknown tool still gets its own message, while every
// other call reports ErrNotFound.
TEST(Chains, UnknownToolAndMissingMagpieFailBeforeAnythingRuns) {
  auto app = App::New("/nonexistent/magpie", {}, "", "", "", {});
  base::Context ctx = base::Context::Background();
  // "vim" fails with the unknown-tool message and not with ErrNotFound, so the tool name is
  // checked before the binary is looked for.
  EXPECT_EQ(app->SetTool(ctx, "vim", "a/b").Message(), "不认识这个工具");
  EXPECT_EQ(app->Restore(ctx, "vim").Message(), "不认识这个工具");
  EXPECT_TRUE(app->SetTool(ctx, "claude", "a/b").Is(ErrNotFound()));
  EXPECT_TRUE(app->Restore(ctx, "claude").Is(ErrNotFound()));
  EXPECT_TRUE(app->SaveChain(ctx, {"r1", "R", {"a/b"}}).Is(ErrNotFound()));
  EXPECT_TRUE(app->RemoveChain(ctx, "r1").Is(ErrNotFound()));
  engine::Chain c;
  bool found = true;
  EXPECT_TRUE(app->GetChain(ctx, "r1", c, found).Is(ErrNotFound()));
  EXPECT_TRUE(app->ChainReady(ctx).Is(ErrNotFound()));
}

TEST(Chains, OldMagpieAndStoppedGateway) {
  // This stand reports an older version and gives agents as a plain list.
  Stand s(R"({"version": "0.1.1245", "agents": ["claude"]})");
  base::Error err = s.app->ChainReady(s.ctx);
  // ChainReady returns an Outdated error that AsOutdated can unpack into the version found and the
  // version required.
  const engine::Outdated* o = engine::AsOutdated(err);
  ASSERT_NE(o, nullptr) << err.Message();
  EXPECT_EQ(o->Have, "0.1.1245");
  EXPECT_EQ(o->Need, "0.1.1246");
  // The catalogue does not start the gateway.
  engine::Catalog c;
  // The result is filled first, so the empty check below shows that Catalog clears it when it
  // fails with ErrNotRunning.
  c.Models = {"left/over"};
  EXPECT_TRUE(s.app->Catalog(s.ctx, c).Is(ErrNotRunning()));
  EXPECT_TRUE(c.Models.empty());
}

}  // namespace
}  // namespace magpie
