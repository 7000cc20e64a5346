// Version parsing and ordering, the launch environment and error lines.
#include <gtest/gtest.h>

#include "base/text.h"
#include "magpie/app.h"
#include "magpie/harness.h"
#include "magpie/keys.h"

namespace magpie {
namespace {

using Numbers = std::vector<unsigned long long>;

// One leading "v" and the surrounding whitespace are allowed. Dotted non-negative numbers are read
// until a suffix such as "-beta", "+build.7" or " (linux)" begins. A second v, a non-digit part,
// an empty part, an empty input, a lone "v" or any minus sign gives nullopt.
TEST(Versions, Numbers) {
  struct Case {
    std::string in;
    std::optional<Numbers> want;
  } cases[] = {
      {"v0.1.1246-beta", Numbers{0, 1, 1246}},
      {" 0.1.1184 ", Numbers{0, 1, 1184}},
      {"1.2+build.7", Numbers{1, 2}},
      {"2 (linux)", Numbers{2}},
      {"vv1.0", std::nullopt},
      {"0.1.x", std::nullopt},
      {"0..1", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"-1.0", std::nullopt},
      {"1.-2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(versionNumbers(c.in), c.want) << "\"" << c.in << "\"";
}

// Parts are compared as numbers, so 0.1.999 < 0.1.1000 and 0.9 < 0.10; v0.2.0-rc1 is older than
// 0.10.0 because 2 < 10 and the suffix is ignored. 0.1 and 0.1.0 are not older either way. An
// unparsable a counts as older than a valid b, never the other way round.
TEST(Versions, Older) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"0.1", "0.1.0", false},       {"0.1.0", "0.1", false},          {"", "0.1.1184", true},
      {"0.1.1184", "", false},       {"junk", "other junk", false},    {"0.1.1183", "0.1.1184", true},
      {"0.1.1246", "0.1.1184", false}, {"0.1.999", "0.1.1000", true}, {"v0.2.0-rc1", "0.10.0", true},
      {"1.0.0", "1.0.0", false},     {"0.9", "0.10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(older(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The key is the text before the first "=", upper-cased; an entry that starts with "=" keeps that
// "=" in its key, and an entry with no "=" is all key.
TEST(LaunchEnv, Keys) {
  EXPECT_EQ(envKey("path=/x"), "PATH");
  EXPECT_EQ(envKey("=C:=C:\\work"), "=C:");
  EXPECT_EQ(envKey("NOVALUE"), "NOVALUE");
  EXPECT_EQ(envKey("A=b=c"), "A");
}

// With a fixture home, each pointer is dropped whatever its case, the near misses stay in their
// order, and the fixture entries follow them. Without one, these entries pass through unchanged
// because none of them is a Magpie variable.
TEST(LaunchEnv, AFixtureHomeDropsEveryConfigurationPointerAndNothingElse) {
  // Chosen from each kind the rule covers: agents' homes, credentials,
  // version managers, Windows profile folders, shell start-up files; in any
  // spelling of the name. Near misses are ordinary variables and stay.
  const std::vector<std::string> pointers = {
      "CODEX_HOME=/real/.codex", "claude_config_dir=/real/.claude", "GOOGLE_APPLICATION_CREDENTIALS=/real/key.json",
      "NVM_DIR=/real/.nvm",      "APPDATA=C:\\real",                "BASH_ENV=/real/.bashrc",
      "ENV=/real/.shrc",         "XDG_DATA_HOME=/real/.local/share", "Cursor_Config_Dir=/real/.cursor"};
  const std::vector<std::string> ordinary = {"PATH=/usr/bin",         "LANG=C",       "CODEX_HOMES=/x",
                                             "MY_CODEX_HOME=/x",      "ENVIRONMENT=prod", "XDG=/x",
                                             "NVM_DIR_EXTRA=/x",      "TERM=xterm"};
  std::vector<std::string> process = pointers;
  process.insert(process.end(), ordinary.begin(), ordinary.end());
  EXPECT_EQ(launchEnv(process, {"HOME=/fx"}, {}), [&] {
    std::vector<std::string> want = ordinary;
    want.push_back("HOME=/fx");
    return want;
  }());
  // Without a fixture home the user's own setup is what Magpie should see.
  EXPECT_EQ(launchEnv(process, {}, {}), process);
}

// Without a fixture only MAGPIE_* is dropped, in any case. With one, the agent, XDG and ZDOTDIR
// variables go too, and MAGPIE_DEBUG is dropped even from the fixture list, while the third
// argument's MAGPIE_NO_ACCOUNTS=1 is kept. The fixture's path replaces PATH in PATH's place, in
// the fixture's spelling.
TEST(LaunchEnv, FixtureHomeKeepsAgentsAwayFromTheRealUser) {
  std::vector<std::string> process{"PATH=/usr/bin", "CODEX_HOME=/real/.codex", "XDG_CONFIG_HOME=/real/.config",
                                   "MAGPIE_NO_ACCOUNTS=0", "magpie_port=1", "LANG=C", "ZDOTDIR=/real",
                                   "=C:=C:\\work"};
  // Without a fixture home only Magpie's own variables are dropped.
  EXPECT_EQ(launchEnv(process, {}, {}),
            (std::vector<std::string>{"PATH=/usr/bin", "CODEX_HOME=/real/.codex", "XDG_CONFIG_HOME=/real/.config",
                                      "LANG=C", "ZDOTDIR=/real", "=C:=C:\\work"}));
  // With one, the agents' and XDG variables go too; the fixture's own win.
  std::vector<std::string> isolated{"HOME=/fx", "XDG_CONFIG_HOME=/fx/.config", "MAGPIE_DEBUG=1", "path=/fx/bin"};
  EXPECT_EQ(launchEnv(process, isolated, {"MAGPIE_NO_ACCOUNTS=1"}),
            (std::vector<std::string>{"path=/fx/bin", "LANG=C", "=C:=C:\\work", "HOME=/fx",
                                      "XDG_CONFIG_HOME=/fx/.config", "MAGPIE_NO_ACCOUNTS=1"}));
  // USERPROFILE isolates the home as HOME does; a repeated key keeps its first place.
  EXPECT_EQ(launchEnv({"A=1", "appdata=x", "B=2", "A=3"}, {"USERPROFILE=/fx"}, {"B=4"}),
            (std::vector<std::string>{"A=3", "B=4", "USERPROFILE=/fx"}));
}

// Takes the last non-blank line, strips ANSI codes, and replaces the secret with four bullets
// wherever it appears, also in its URL-encoded form. An empty secret masks nothing.
TEST(LastLine, MasksTheSecretAndShortensLongLines) {
  EXPECT_EQ(lastLine("step 1\n\x1b[31mError:\x1b[0m bad key sk-live-123 for sk-live-123\n\n", "sk-live-123"),
            "Error: bad key \u2022\u2022\u2022\u2022 for \u2022\u2022\u2022\u2022");
  EXPECT_EQ(lastLine("link magpie://import?key=a%2Bb%2Fc&x=1", "a+b/c"), "link magpie://import?key=\u2022\u2022\u2022\u2022&x=1");
  EXPECT_EQ(lastLine("  \n  \n", "s"), "");
  EXPECT_EQ(lastLine("only line", ""), "only line");
  std::string longLine(150, 'a');
  longLine += std::string(150, 'b');
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += "\u4e2d";
  // Lines longer than 200 code points keep their first 200 and gain an ellipsis: 150 a's plus 50
  // b's. 201 wide characters come out as 200 plus the ellipsis, which is still 201 code points,
  // and exactly 200 stay as they are.
  EXPECT_EQ(lastLine("first\n" + longLine, ""), std::string(150, 'a') + std::string(50, 'b') + "\u2026");
  EXPECT_EQ(base::Utf8Length(lastLine(wide, "")), 201u);
  EXPECT_EQ(lastLine(std::string(200, 'x'), ""), std::string(200, 'x'));
  // Colour codes, erase-line and cursor-up sequences are all removed.
  EXPECT_EQ(stripANSI("\x1b[1;32mok\x1b[0m \x1b[2K\x1b[Adone"), "ok done");
}

// harnesses lists the ids in a fixed order. harnessOf gives nullptr for an unknown id, and
// desktopOf gives nullptr for a harness with no desktop app.
TEST(Tables, HarnessOrderAndDesktopApps) {
  std::vector<std::string> ids;
  for (const auto& h : harnesses) ids.emplace_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "claude-desktop", "codex", "opencode", "gemini", "qwen", "kimi",
                                           "crush", "droid", "codebuddy", "qoder", "grok"}));
  EXPECT_EQ(harnessOf("claude-desktop")->name, "Claude Desktop \u00b7 Code");
  EXPECT_EQ(harnessOf("qoder")->command, "qodercli");
  EXPECT_FALSE(harnessOf("qwen")->draws);
  EXPECT_EQ(harnessOf("nope"), nullptr);
  ASSERT_NE(desktopOf("codex"), nullptr);
  EXPECT_EQ(desktopOf("codex")->names[1], "Codex.app");
  EXPECT_EQ(desktopOf("claude-desktop")->store, "Claude");
  EXPECT_EQ(desktopOf("claude"), nullptr);
}

// Is() compares identity: an error built from the same message does not match, while one wrapped
// with Wrap still does.
TEST(Errors, AreRecognisedByIdentityNotText) {
  base::Error copy = base::Error::New(ErrNotRunning().Message());
  EXPECT_FALSE(copy.Is(ErrNotRunning()));
  EXPECT_TRUE(base::Error::Wrap("外层", ErrNotFound()).Is(ErrNotFound()));
  EXPECT_EQ(ErrNotFound().Message(), "没有找到 Magpie；安装后回到Korvelin重新检测");
  EXPECT_EQ(ErrNotRunning().Message(), "Magpie 没有运行");
}

}  // namespace
}  // namespace magpie
