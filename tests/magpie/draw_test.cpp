// The image tool for coding agents: the note block, the tool library listing
// and the gateway's image answer as tables of cases, then Draw, Undraw and
// Sketch against the real stand-in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "magpie/app.h"
#include "magpie/draw.h"
#include "magpie/settings.h"
#include "magpie/stand.h"
#include "magpie/test_paths.h"

namespace magpie {
namespace {

using testpaths::Stand;
using testpaths::standin;
using Json = base::json::Value;
using Ids = std::vector<std::string>;

// String copies of the note markers, so tests can join them with +.
const std::string kBegin(kNoteBegin), kEnd(kNoteEnd);

// Each case gives a document and a note, trimmed of outer blanks, and the exact text withNote must
// return.
TEST(WithNote, ReplacesOnlyTheProgramsBlock) {
  const std::string block = kBegin + "\nUse it.\n" + kEnd;
  struct example {
    const char* name;
    std::string doc, note, want;
  };
  // In the middle-block case the old block is removed and the new one is appended at the end, so
  // replacing a note also moves it. Blank lines around the removed block collapse to one, and text
  // glued to a block gets one blank line of separation.
  std::vector<example> cases{
      {"empty document, no note", "", "", ""},
      {"empty document gets the block", "", "  Use it.\n", block + "\n"},
      {"text gets the block after one blank line", "# Mine\n\n\n", "Use it.", "# Mine\n\n" + block + "\n"},
      {"block in the middle replaced, one blank line each side",
       "Before.\n\n" + kBegin + "\nold\n" + kEnd + "\n\n\nAfter.\n", "Use it.",
       "Before.\n\nAfter.\n\n" + block + "\n"},
      {"empty note removes the block without piling up blank lines",
       "Before.\n\n" + kBegin + "\nold\n" + kEnd + "\n\nAfter.\n", "", "Before.\n\nAfter.\n"},
      {"a block alone leaves nothing", "\n" + block + "\n\n", "", ""},
      {"text glued to the block still gets one blank line", "A" + block + "B", "", "A\n\nB\n"},
      {"an end marker before the begin marker is not a block", kEnd + "\n" + kBegin + "\n", "",
       kEnd + "\n" + kBegin + "\n"},
      {"a begin marker without an end is left", kBegin + "\nhalf\n", "Use it.",
       kBegin + "\nhalf\n\n" + block + "\n"},
      {"only line feeds are outer blanks", "  text  \n\n", "", "  text  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(withNote(c.doc, c.note), c.want) << c.name;
  // Writing the same note twice changes nothing the second time.
  std::string once = withNote("# Mine\n", "Use it.");
  // Writing the same note twice gives the same text, so repeated Draw calls leave the instructions
  // file unchanged.
  EXPECT_EQ(withNote(once, "Use it."), once);
}

// The listing has an "MCP servers" and an "Instructions" section. An entry is an indented line
// whose agents follow an arrow as a comma list, and "no agent" and empty items are dropped.
TEST(ToolLibrary, ImageToolAndReaders) {
  struct example {
    const char* name;
    std::string listing;
    bool exists;
    Ids tools, readers;
  };
  // U+2192, the rightwards arrow that separates an entry from its agents.
  const std::string arrow = "\u2192";
  std::vector<example> cases{
      {"standard listing",
       "MCP servers\n  other  /bin/x  " + arrow + " claude\n  magpie-image  /opt/magpie mcp image  " + arrow +
           " codex, claude\nInstructions\n  4 lines  " + arrow + " codex,kimi\n",
       true, {"codex", "claude"}, {"codex", "kimi"}},
      {"no agent and empty entries dropped",
       "MCP servers:\n\tmagpie-image  m  " + arrow + " no agent\nInstructions:\n  0 lines  " + arrow + " , no agent,\n",
       true, {}, {}},
      {"tool missing, readers present", "MCP servers\n  (none)\nInstructions\n  2 lines  " + arrow + " grok\n", false,
       {}, {"grok"}},
      {"the name must be the first field", "MCP servers\n  my-magpie-image  x  " + arrow + " codex\n", false, {}, {}},
      {"a heading ends the section", "MCP servers\nOther\n  magpie-image  x  " + arrow + " codex\n", false, {}, {}},
      {"entries outside their section do not count",
       "Instructions\n  magpie-image  x  " + arrow + " codex\nMCP servers\n  3 lines  " + arrow + " claude\n", false,
       {}, {}},
      {"the first readers line wins; a line without \" lines\" is not one",
       "Instructions\n  shared  " + arrow + " x\n  1 lines  " + arrow + " codex\n  2 lines  " + arrow + " claude\n",
       false, {}, {"codex"}},
      {"a tool without an arrow exists with no agents", "MCP servers\r\n  magpie-image  x\r\n", true, {}, {}},
      {"empty output", "", false, {}, {}},
  };
  for (const auto& c : cases) {
    // Each output starts at the opposite of the expected value, and the list starts as {"stale"},
    // so every case proves parseImageTool overwrites both outputs.
    bool exists = !c.exists;
    Ids tools{"stale"};
    parseImageTool(c.listing, exists, tools);
    EXPECT_EQ(exists, c.exists) << c.name;
    EXPECT_EQ(tools, c.tools) << c.name;
    EXPECT_EQ(parseReaders(c.listing), c.readers) << c.name;
  }
}

TEST(ImageModelName, Pattern) {
  // The provider part may not start with an uppercase letter or a dash, and the model part may
  // contain uppercase letters, dashes, colons, dots and underscores.
  for (const char* ok : {"korvel-u1-g2-k3/gpt-image-1", "a/B", "p/grok-imagine-image:v1.5_x"})
    EXPECT_TRUE(validImageModel(ok)) << ok;
  // Exactly one slash is allowed, and spaces and line feeds are rejected.
  for (const char* bad : {"", "gpt-image-1", "/m", "P/m", "-p/m", "p/-m", "p/m n", "p/m\n", "p/m/x"})
    EXPECT_FALSE(validImageModel(bad)) << bad;
  // A model part of 129 characters is rejected as too long.
  EXPECT_FALSE(validImageModel("p/" + std::string(129, 'a')));
}

// The PNG signature plus the start of the IHDR chunk. The explicit length of 16 keeps the embedded
// NUL bytes.
std::string pngBytes() { return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16); }

TEST(ImageAnswer, PictureOrTheReason) {
  const std::string png = base::Base64Encode(pngBytes());
  struct example {
    const char* name;
    int status;
    std::string body;
    std::string error, type;
  };
  // A refusal message or raw body is reduced to its last non-empty line, for example "upstream
  // said\nquota" becomes "quota".
  std::vector<example> cases{
      {"refused with a message", 400, R"({"error":{"message":"upstream said\nquota"}})", "没有画出来：quota", ""},
      {"refused without a message: the raw answer", 502, "Bad gateway\nupstream down\n", "没有画出来：upstream down",
       ""},
      {"no data", 200, R"({"model":"p/m","data":[]})", "Magpie 没有把图片交回来", ""},
      {"not JSON", 200, "<html>", "Magpie 没有把图片交回来", ""},
      {"not Base64", 200, R"({"data":[{"b64_json":"@@@"}]})", "Magpie 交回来的图片损坏了", ""},
      {"not an image", 200, R"({"data":[{"b64_json":"aGVsbG8="}]})", "Magpie 交回来的不是图片", ""},
      {"empty type: sniffed", 200, R"({"model":"p/m","data":[{"b64_json":")" + png + R"(","mime_type":""}]})", "",
       "image/png"},
      {"the given type wins", 200, R"({"data":[{"b64_json":")" + png + R"(","mime_type":"image/webp"}]})", "",
       "image/webp"},
      {"a type that is no image: sniffed", 200,
       R"({"data":[{"b64_json":")" + png + R"(","mime_type":"application/octet-stream"}]})", "", "image/png"},
  };
  // Every success case decodes to the same PNG bytes. Its type comes from mime_type when that
  // names an image; otherwise it is found by sniffing the bytes.
  for (const auto& c : cases) {
    engine::Picture p;
    base::Error err = pictureOf(c.status, c.body, p);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(p.Type, c.type) << c.name;
      EXPECT_EQ(p.Data, pngBytes()) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.error) << c.name;
    }
  }
}

// ---- against the stand-in ------------------------------------------------------

// A stand whose Magpie detects Claude Code, Codex, Kimi Code and Qwen Code
// (which cannot draw), with the user's own settings, instructions, readers
// and an image tool of their own.
struct DrawStand : Stand {
  // The stand detects four agents and waits zero for models. extra is inserted before the closing
  // brace, so callers pass a fragment that starts with a comma.
  explicit DrawStand(const std::string& extra = "")
      : Stand(R"({"agents": {"claude": "—", "codex": "—", "kimi": "—", "qwen": "—"}, "delay": {"models": 0})" +
              extra + "}") {
    app->appState = {};
  }
  std::string settings() { return testsupport::ReadFileOrDie(config + "/settings.json"); }
  // Runs the standin program with a 20-second limit, expects success, and returns its output, or
  // the output as the failure message.
  std::string cmd(const std::vector<std::string>& args) {
    std::string out;
    base::Error err = app->output(ctx, std::chrono::seconds(20), standin(), args, out);
    EXPECT_FALSE(err) << out;
    return out;
  }
  // "(no tool)" tells a missing image tool apart from one that exists with no agents.
  Ids tools() {
    bool exists = false;
    Ids ids;
    parseImageTool(cmd({"library"}), exists, ids);
    return exists ? ids : Ids{"(no tool)"};
  }
  Ids readers() { return parseReaders(cmd({"library"})); }
  std::string instructions() { return cmd({"library", "instructions"}); }
  // Renders rows as "id=status(detail) ", with a trailing space after each row.
  static std::string statuses(const std::vector<engine::Result>& rows) {
    std::string out;
    for (const auto& r : rows) out += r.ID + "=" + r.Status + (r.Detail.empty() ? "" : "(" + r.Detail + ")") + " ";
    return out;
  }
};

TEST(Draw, TwoGroupsThenUndoPutsBackExactlyWhatWasThere) {
  DrawStand s;
  // Prepare starts the gateway, which writes its port into settings.json, so the real port is read
  // back below.
  ASSERT_FALSE(s.app->Prepare(s.ctx));  // the gateway writes its port into settings.json
  // The user's own settings layout, instructions, readers and image tool.
  Json port;
  ASSERT_FALSE(base::json::Parse(s.settings(), port));
  // Tab indentation and the odd " :  " spacing test that Draw adds its key without reformatting
  // the user's text.
  const std::string settings = "{\n\t\"port\": " + port["port"].dump() + ",\n\t\"theme\" :  \"dark\"\n}\n";
  testsupport::WriteFile(s.config + "/settings.json", settings, 0640);
  testsupport::WriteFile(s.dir / "mine.md", "# My rules\n\nBe brief.\n");
  s.cmd({"library", "instructions", "set", s.dir / "mine.md"});
  s.cmd({"library", "instructions", "agents", "claude"});
  s.cmd({"library", "mcp", "add", "magpie-image", standin(), "mcp", "image", "agents=codex"});
  // Snapshots of the library and instructions taken before Draw, for comparison after Undraw.
  const std::string library = s.cmd({"library"});
  const std::string instructions = s.instructions();

  engine::Drawing before;
  std::vector<engine::Result> rows;
  ASSERT_FALSE(s.app->Draw(s.ctx, "korvel-u1-g2-k3/gpt-image-1", "Draw with magpie-image.", before, rows));
  // The before state records the user's own tool for codex, the readers, and that a note was asked
  // for.
  EXPECT_EQ(engine::toJson(before).dump(),
            R"({"tool":true,"tools":["codex"],"readers":["claude"],"advised":true})");
  // Codex already had the tool, so it reads "already"; qwen cannot draw and gets no row.
  EXPECT_EQ(DrawStand::statuses(rows), "claude=configured codex=already kimi=configured magpie-note=noted ");
  EXPECT_EQ(rows[0].Model, "korvel-u1-g2-k3/gpt-image-1");
  EXPECT_EQ(rows[0].Command, "claude");
  EXPECT_EQ(s.settings(), "{\n\t\"port\": " + port["port"].dump() +
                              ",\n\t\"theme\" :  \"dark\",\n\t\"imageGen\": \"korvel-u1-g2-k3/gpt-image-1\"\n}\n");
  // The backup holds the exact bytes from before Draw.
  EXPECT_EQ(testsupport::ReadFileOrDie(s.config + "/settings.json.korvel-backup"), settings);
  struct stat st {};
  ASSERT_EQ(::stat((s.config + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file keeps its own permissions
  // The user's codex entry stays first and the newly configured agents follow it.
  EXPECT_EQ(s.tools(), (Ids{"codex", "claude", "kimi"}));
  EXPECT_EQ(s.readers(), (Ids{"claude", "codex", "kimi"}));
  EXPECT_EQ(s.instructions(), "# My rules\n\nBe brief.\n\n" + kBegin + "\nDraw with magpie-image.\n" + kEnd + "\n");
  EXPECT_EQ(s.app->ImageModel(s.ctx), "korvel-u1-g2-k3/gpt-image-1");

  // Group B replaces the model and the note; the set-up before it is A's.
  engine::Drawing beforeB;
  ASSERT_FALSE(s.app->Draw(s.ctx, "korvel-u1-g5-k6/gpt-image-2", "Use B.", beforeB, rows));
  // B's before state is A's set-up, which is why undo uses the before from A.
  EXPECT_EQ(beforeB.Model, "korvel-u1-g2-k3/gpt-image-1");
  EXPECT_EQ(DrawStand::statuses(rows), "claude=already codex=already kimi=already magpie-note=noted ");
  EXPECT_EQ(s.instructions(), "# My rules\n\nBe brief.\n\n" + kBegin + "\nUse B.\n" + kEnd + "\n");

  // Undo with the set-up from before A (what the Service keeps).
  ASSERT_FALSE(s.app->Undraw(s.ctx, "korvel-u1-g5-k6/gpt-image-2", before));
  EXPECT_EQ(s.settings(), settings);
  EXPECT_EQ(s.instructions(), instructions);
  EXPECT_EQ(s.cmd({"library"}), library);
  EXPECT_EQ(s.app->ImageModel(s.ctx), "");
}

TEST(Draw, UndoRemovesAToolItMadeAndLeavesTheUsersOwnModel) {
  DrawStand s;
  engine::Drawing before;
  std::vector<engine::Result> rows;
  ASSERT_FALSE(s.app->Draw(s.ctx, "korvel-u1-g2-k3/gpt-image-1", "", before, rows));
  // Without a note, the before JSON has no readers or advised keys and no note row is produced.
  EXPECT_EQ(engine::toJson(before).dump(), R"({"tool":false,"tools":[]})");
  EXPECT_EQ(DrawStand::statuses(rows), "claude=configured codex=configured kimi=configured ");
  EXPECT_EQ(s.instructions(), "");  // no note asked for, none written

  // The user picks another image model in Magpie meanwhile.
  std::string changed;
  // The user's own model replaces the one Draw set, so Undraw leaves settings.json as the user
  // wrote it.
  ASSERT_FALSE(setKey(s.settings(), "imageGen", "other/dall-e-3", changed));
  testsupport::WriteFile(s.config + "/settings.json", changed);
  ASSERT_FALSE(s.app->Undraw(s.ctx, "korvel-u1-g2-k3/gpt-image-1", before));
  EXPECT_EQ(s.settings(), changed);
  // The tool did not exist before Draw, so undo removes it completely.
  EXPECT_EQ(s.tools(), Ids{"(no tool)"});
}

TEST(Draw, AnAgentThatRefusesIsReportedAndTheOthersGetTheTool) {
  // Kimi Code refuses MCP servers and shared instructions.
  DrawStand s(R"(, "refuse": ["kimi"])");
  engine::Drawing before;
  std::vector<engine::Result> rows;
  ASSERT_FALSE(s.app->Draw(s.ctx, "korvel-u1-g2-k3/gpt-image-1", "Use it.", before, rows));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].ID, "kimi");
  EXPECT_EQ(rows[2].Status, "failed");
  // The failed row's detail is the refusing agent's own output.
  EXPECT_EQ(rows[2].Detail, "Error: kimi does not support MCP servers");
  EXPECT_EQ(DrawStand::statuses({rows[0], rows[1], rows[3]}), "claude=configured codex=configured magpie-note=noted ");
  // Kimi is left out of both the tool and the readers.
  EXPECT_EQ(s.tools(), (Ids{"claude", "codex"}));
  EXPECT_EQ(s.readers(), (Ids{"claude", "codex"}));

  // The same note again: nothing to write, so a Magpie that cannot write it
  // any more is not even asked.
  testsupport::WriteFile(s.config + "/standin.json",
                         R"({"agents": {"claude": "—", "codex": "—", "kimi": "—", "qwen": "—"},
                             "fail": {"library instructions set": {}}})");
  // The note already matches, so no set command runs and the configured failure is never hit.
  ASSERT_FALSE(s.app->Draw(s.ctx, "korvel-u1-g2-k3/gpt-image-1", "Use it.", before, rows));
  EXPECT_EQ(rows.back().Status, "noted");
}

TEST(Draw, RefusalsBeforeAnythingChanges) {
  DrawStand s;
  engine::Drawing before;
  std::vector<engine::Result> rows;
  EXPECT_EQ(s.app->Draw(s.ctx, "gpt-image-1", "", before, rows).Message(), "生图模型的名字无效");

  // The version check refuses before anything is written, so no settings backup appears.
  DrawStand old(R"(, "version": "0.1.1100")");
  base::Error err = old.app->Draw(old.ctx, "p/m", "", before, rows);
  const auto* outdated = engine::AsOutdated(err);
  ASSERT_NE(outdated, nullptr) << err.Message();
  EXPECT_EQ(outdated->Need, "0.1.1184");
  EXPECT_FALSE(base::fs::Exists(old.config + "/settings.json.korvel-backup"));

  DrawStand broken;
  ASSERT_FALSE(broken.app->Prepare(broken.ctx));
  testsupport::WriteFile(broken.config + "/standin.json",
                         R"({"agents": {"codex": "—"}, "fail": {"library": {"output": "Error: library is locked"}}})");
  // A library that cannot be listed stops Draw with its output in the message, and no image model
  // is set.
  EXPECT_EQ(broken.app->Draw(broken.ctx, "p/m", "", before, rows).Message(), "读不到 Magpie 的工具库：Error: library is locked");
  EXPECT_EQ(broken.app->ImageModel(broken.ctx), "");
}

TEST(Draw, NoAgentThatCanDrawIsManual) {
  Stand s(R"({"agents": {"qwen": "—"}})");
  engine::Drawing before;
  std::vector<engine::Result> rows;
  // With no agent that can draw, Draw still succeeds but reports a single manual row.
  ASSERT_FALSE(s.app->Draw(s.ctx, "p/m", "", before, rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "magpie-agents");
  EXPECT_EQ(rows[0].Status, "manual");
}

TEST(ImageSetting, CreatedAloneAndDamagedFilesLeftAlone) {
  Stand s(R"({})");
  testsupport::WriteFile(s.config + "/settings.json", "");
  ASSERT_FALSE(s.app->setImageGen("p/m"));
  // An empty file gets a fresh object indented with two spaces.
  EXPECT_EQ(testsupport::ReadFileOrDie(s.config + "/settings.json"), "{\n  \"imageGen\": \"p/m\"\n}\n");
  std::string model;
  ASSERT_FALSE(s.app->imageGen(model));
  EXPECT_EQ(model, "p/m");

  testsupport::WriteFile(s.config + "/settings.json", "{\"imageGen\": 7}");
  // A non-string imageGen is a settings error, not a value.
  EXPECT_TRUE(s.app->imageGen(model).Is(ErrSettings()));
  testsupport::WriteFile(s.config + "/settings.json", "{broken");
  EXPECT_TRUE(s.app->setImageGen("p/x").Is(ErrSettings()));
  // The damaged file is left exactly as it was.
  EXPECT_EQ(testsupport::ReadFileOrDie(s.config + "/settings.json"), "{broken");

  Stand fresh(R"({})");
  ASSERT_FALSE(fresh.app->setImageGen(""));  // nothing to remove, nothing made
  EXPECT_FALSE(base::fs::Exists(fresh.config + "/settings.json"));
  ASSERT_FALSE(fresh.app->setImageGen("p/m"));
  struct stat st {};
  ASSERT_EQ(::stat((fresh.config + "/settings.json").c_str(), &st), 0);
  // A file created from nothing gets mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Sketch, PictureThroughTheGateway) {
  DrawStand s;
  engine::Drawing before;
  std::vector<engine::Result> rows;
  ASSERT_FALSE(s.app->Draw(s.ctx, "korvel-u1-g2-k3/gpt-image-1", "", before, rows));
  engine::Picture p;
  // Sketch uses the model that Draw stored in Magpie's settings.
  ASSERT_FALSE(s.app->Sketch(s.ctx, "a cat", p));
  EXPECT_EQ(p.Model, "korvel-u1-g2-k3/gpt-image-1");
  EXPECT_EQ(p.Type, "image/png");
  EXPECT_EQ(p.Data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // A picture without a type is known by its bytes; a refusal names its reason.
  Json control = {{"agents", {{"codex", "—"}}}, {"imageMime", ""}};
  testsupport::WriteFile(s.config + "/standin.json", control.dump());
  ASSERT_FALSE(s.app->Sketch(s.ctx, "a cat", p));
  EXPECT_EQ(p.Type, "image/png");
  // A 400 answer with body "quota" becomes the refusal message.
  control = {{"agents", {{"codex", "—"}}}, {"fail", {{"images", {{"status", 400}, {"output", "quota"}}}}}};
  testsupport::WriteFile(s.config + "/standin.json", control.dump());
  EXPECT_EQ(s.app->Sketch(s.ctx, "a cat", p).Message(), "没有画出来：quota");
}

}  // namespace
}  // namespace magpie
