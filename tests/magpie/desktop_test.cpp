// The desktop applications of Codex and Claude Desktop: their state and
// restart on Windows (PowerShell scripts) and macOS (pgrep, osascript, pkill,
// open), run as logic through a runner double that records every command and
// script; Linux has neither application.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "magpie/app.h"
#include "support/test_support.h"

namespace magpie {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WriteFile;

// Builds a minimal Info.plist that has a CFBundleName string before the identifier and pads the
// identifier with spaces. Because the Mac test later expects the osascript line to hold the bare
// identifier, the lookup must pick the CFBundleIdentifier key and trim its value.
std::string plist(const std::string& id) {
  return "<?xml version=\"1.0\"?>\n<plist><dict>\n  <key>CFBundleName</key><string>X</string>\n"
         "  <key>CFBundleIdentifier</key>\n  <string> " +
         id + " </string>\n</dict></plist>\n";
}

// A driver whose three runners are doubles.
struct Desk {
  TempDir dir;
  // The app reads time from this clock, so the thirty-second state cache is tested by Advance
  // calls instead of real waiting.
  base::FakeClock clock;
  std::unique_ptr<App> app;
  // Each call to the system runner is recorded as the command word and its arguments joined by
  // single spaces, which lets tests compare whole command lines.
  std::vector<std::string> commands;  // "cmd arg arg"
  std::vector<std::string> scripts;
  std::vector<std::string> launched;
  // Answers of the doubles, per command word and for scripts, consumed in order.
  std::map<std::string, std::vector<bool>> succeeds;  // command -> results (missing: success)
  // Every script run returns this text as its output until a test changes it.
  std::string scriptOutput;
  // Every script run returns this error; an empty Error means the script succeeded.
  base::Error scriptError;

  // With isolated set, the app's environment holds only HOME pointing at the temp dir. With apps
  // set, the app looks for bundles under dir/Applications; otherwise it gets an empty folder path.
  explicit Desk(const std::string& goos, bool isolated = false, bool apps = false) {
    std::vector<std::string> env;
    if (isolated) env = {"HOME=" + dir.path()};
    app = App::New("", env, "", "", apps ? dir / "Applications" : "", {});
    app->goos = goos;
    app->clock = &clock;
    // quitWait bounds how long a restart keeps polling for the app to go. It is kept short so
    // cases where the app never quits finish quickly.
    app->quitWait = 600ms;
    app->system = [this](const base::Context&, const std::string& cmd, const std::vector<std::string>& args) {
      std::string line = cmd;
      for (const auto& a : args) line += " " + a;
      commands.push_back(line);
      // operator[] creates an empty queue for a command no test has primed, and an empty queue
      // answers success.
      auto& answers = succeeds[cmd];
      bool ok = true;
      if (!answers.empty()) {
        ok = answers.front();
        // Erasing stops at one element, so the last answer stays for all later calls.
        if (answers.size() > 1) answers.erase(answers.begin());
      }
      return ok ? base::Error() : base::Error::New(cmd + " failed");
    };
    app->scripts = [this](const base::Context&, const std::string& script, std::string& out) {
      scripts.push_back(script);
      out = scriptOutput;
      return scriptError;
    };
    // Launches are only recorded and never fail.
    app->launches = [this](const std::string& path) {
      launched.push_back(path);
      return base::Error();
    };
  }
  // Writes the bundle's Info.plist and returns the bundle directory, which tests use to build the
  // expected pgrep, pkill and open lines.
  std::string bundle(const std::string& name, const std::string& id) {
    WriteFile(dir / ("Applications/" + name + "/Contents/Info.plist"), plist(id));
    return dir / ("Applications/" + name);
  }
};

TEST(Desktop, OnlyCodexAndClaudeDesktopHaveOneAndLinuxHasNeither) {
  auto ctx = base::Context::Background();
  Desk w("windows");
  // On Windows "claude" is not a desktop id: its state is empty and restart is refused before any
  // script runs.
  EXPECT_EQ(w.app->desktopState(ctx, "claude"), "");
  EXPECT_EQ(w.app->RestartApp(ctx, "claude").Message(), "这个工具没有桌面版");
  EXPECT_TRUE(w.scripts.empty());
  Desk l("linux");
  EXPECT_EQ(l.app->desktopState(ctx, "codex"), "");
  // Linux refuses both desktop ids with its own message, and neither runner is called.
  EXPECT_EQ(l.app->RestartApp(ctx, "codex").Message(), "这个系统上没有它的桌面版");
  EXPECT_EQ(l.app->RestartApp(ctx, "claude-desktop").Message(), "这个系统上没有它的桌面版");
  EXPECT_TRUE(l.commands.empty());
  EXPECT_TRUE(l.scripts.empty());
}

TEST(Desktop, WindowsStateIsCachedForThirtySeconds) {
  auto ctx = base::Context::Background();
  Desk w("windows");
  // The trailing CR LF is trimmed, so the state reads "installed".
  w.scriptOutput = "installed\r\n";
  EXPECT_EQ(w.app->desktopState(ctx, "codex"), "installed");
  ASSERT_EQ(w.scripts.size(), 1u);
  EXPECT_EQ(w.scripts[0], storeScript("OpenAI.Codex", "state"));
  w.scriptOutput = "running\r\n";
  // At 29 s the cached "installed" is still answered even though the script would now say
  // "running", and no second script runs.
  w.clock.Advance(29s);
  EXPECT_EQ(w.app->desktopState(ctx, "codex"), "installed");
  EXPECT_EQ(w.scripts.size(), 1u);
  // At 31 s in total the cache has expired, so the script runs again and its new output is taken.
  w.clock.Advance(2s);
  EXPECT_EQ(w.app->desktopState(ctx, "codex"), "running");
  EXPECT_EQ(w.scripts.size(), 2u);
  // A failed run answers nothing and is not remembered.
  w.scriptError = base::Error::New("powershell: not found");
  // The failed run is the third script. The next query runs a fourth script instead of reusing an
  // answer, which shows the failure was not cached.
  EXPECT_EQ(w.app->desktopState(ctx, "claude-desktop"), "");
  w.scriptError = base::Error();
  w.scriptOutput = "";
  // Empty output without an error means the app is not installed, which is also shown as an empty
  // state.
  EXPECT_EQ(w.app->desktopState(ctx, "claude-desktop"), "");  // not installed
  EXPECT_EQ(w.scripts.size(), 4u);
  EXPECT_EQ(w.scripts[3], desktopScript("claude-desktop", "Claude", "state"));

  // The isolated app reports no state and refuses restarts without running any script, so tests
  // never touch real applications.
  Desk iso("windows", true);
  EXPECT_EQ(iso.app->desktopState(ctx, "codex"), "");
  EXPECT_EQ(iso.app->RestartApp(ctx, "codex").Message(), "隔离测试环境不重启真实的应用");
  EXPECT_TRUE(iso.scripts.empty());
}

TEST(Desktop, WindowsRestartOutcomes) {
  auto ctx = base::Context::Background();
  Desk w("windows");
  w.scriptOutput = "running";
  EXPECT_EQ(w.app->desktopState(ctx, "codex"), "running");

  w.scriptOutput = "";
  // Empty output with no error counts as a successful restart.
  EXPECT_FALSE(w.app->RestartApp(ctx, "codex"));
  EXPECT_EQ(w.scripts.back(), desktopScript("codex", "OpenAI.Codex", "restart"));
  // The restart forgot the cached state: the next query runs the script again.
  w.scriptOutput = "installed";
  // Three scripts in total: the first state query, the restart, and this query.
  EXPECT_EQ(w.app->desktopState(ctx, "codex"), "installed");
  EXPECT_EQ(w.scripts.size(), 3u);

  // Exit status 2 maps to the did-not-quit message, matching the script's "exit 2" branch checked
  // in the next test.
  w.scriptError = exitStatus(2);
  EXPECT_EQ(w.app->RestartApp(ctx, "codex").Message(), "它没有退出，可能有进行中的任务；请在它里面手动退出后再打开");
  w.scriptError = exitStatus(1);
  w.scriptOutput = "  Start-Process : access denied\r\n";
  // For any other failure, the message carries the script's output with its surrounding blanks
  // trimmed.
  EXPECT_EQ(w.app->RestartApp(ctx, "claude-desktop").Message(), "没能重启：Start-Process : access denied");
  EXPECT_EQ(w.scripts.back(), desktopScript("claude-desktop", "Claude", "restart"));
}

TEST(Desktop, ScriptsCarryOnlyTheFixedNamesAndWaits) {
  std::string codex = storeScript("OpenAI.Codex", "restart");
  EXPECT_NE(codex.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
  EXPECT_NE(codex.find("Get-AppxPackage -Name 'OpenAI.Codex' | Select-Object -First 1"), std::string::npos);
  EXPECT_NE(codex.find("if (-not $pkg) { exit 0 }"), std::string::npos);
  // The action is spliced in as a quoted literal compared with 'state', so one script text serves
  // both the state query and the restart.
  EXPECT_NE(codex.find("if ('restart' -eq 'state')"), std::string::npos);
  EXPECT_NE(codex.find("CloseMainWindow()"), std::string::npos);
  // These pin the text for closing the main window, a 15-second deadline, 300 ms polling and exit
  // code 2.
  EXPECT_NE(codex.find("AddSeconds(15)"), std::string::npos);
  EXPECT_NE(codex.find("Start-Sleep -Milliseconds 300"), std::string::npos);
  EXPECT_NE(codex.find("{ exit 2 }"), std::string::npos);
  EXPECT_NE(codex.find("'shell:AppsFolder\\' + $pkg.PackageFamilyName + '!' + $appId"), std::string::npos);
  EXPECT_EQ(codex.find("Stop-Process"), std::string::npos);  // a gentle quit, never a kill

  std::string claude = desktopScript("claude-desktop", "Claude", "state");
  // The Claude script tries two Store package names, then an executable under LOCALAPPDATA, which
  // it starts with Start-Process.
  EXPECT_NE(claude.find("Get-AppxPackage -Name 'Claude'"), std::string::npos);
  EXPECT_NE(claude.find("Get-AppxPackage -Name 'AnthropicPBC.Claude'"), std::string::npos);
  EXPECT_NE(claude.find("Join-Path $env:LOCALAPPDATA 'AnthropicClaude\\claude.exe'"), std::string::npos);
  EXPECT_NE(claude.find("Get-Process -Name 'Claude'"), std::string::npos);
  EXPECT_NE(claude.find("Start-Process -FilePath $exe"), std::string::npos);
  // For Codex the desktop script is exactly the Store script.
  EXPECT_EQ(desktopScript("codex", "OpenAI.Codex", "state"), storeScript("OpenAI.Codex", "state"));
  // A quote in a value cannot end the PowerShell string it is put in.
  EXPECT_NE(storeScript("a'b", "state").find("-Name 'a''b'"), std::string::npos);
}

TEST(Desktop, MacRestartQuitsPolitelyWaitsAndOpensAgain) {
  auto ctx = base::Context::Background();
  Desk m("darwin", false, true);
  // A decoy bundle with another identifier, which the lookup must skip.
  m.bundle("ChatGPT.app", "com.example.other");  // not Codex: its identifier differs
  std::string codex = m.bundle("Codex.app", "com.openai.codex");
  // pgrep and pkill match on the bundle's Contents/MacOS/ directory, so any executable inside the
  // bundle counts.
  std::string proc = codex + "/Contents/MacOS/";
  // desktopState uses the first true. The restart then sees running, issues the quit, sees it
  // still running, then sees it gone and opens the bundle.
  m.succeeds["pgrep"] = {true, true, true, false};  // running (twice), still running once, then gone
  EXPECT_EQ(m.app->desktopState(ctx, "codex"), "running");
  m.commands.clear();
  EXPECT_FALSE(m.app->RestartApp(ctx, "codex"));
  EXPECT_EQ(m.commands, (std::vector<std::string>{
                            "pgrep -f " + proc,
                            "osascript -e tell application id \"com.openai.codex\" to quit",
                            "pgrep -f " + proc,
                            "pgrep -f " + proc,
                            "open -a " + codex,
                        }));
  // pgrep now keeps answering false, so the bundle exists but is not running.
  EXPECT_EQ(m.app->desktopState(ctx, "codex"), "installed");

  // A refused polite quit falls back to a termination request; one that never goes is reported.
  m.commands.clear();
  // pgrep always succeeds, so the app never goes. The failed osascript quit is followed by pkill
  // -TERM as the third command, and polling ends with a pgrep and no open.
  m.succeeds["pgrep"] = {true};
  m.succeeds["osascript"] = {false};
  EXPECT_EQ(m.app->RestartApp(ctx, "codex").Message(), "它没有退出，可能有进行中的任务；请在它里面手动退出后再打开");
  ASSERT_GE(m.commands.size(), 3u);
  EXPECT_EQ(m.commands[2], "pkill -TERM -f " + proc);
  EXPECT_EQ(m.commands.back(), "pgrep -f " + proc);

  // No Claude.app bundle exists in the folder, so restart reports it missing and its state is
  // empty.
  EXPECT_EQ(m.app->RestartApp(ctx, "claude-desktop").Message(), "没有找到它的桌面版");
  EXPECT_EQ(m.app->desktopState(ctx, "claude-desktop"), "");
}

// When isolated, the polite osascript quit and open are skipped. The restart sends TERM and then
// starts the bundle's executable through the launches runner.
TEST(Desktop, IsolatedMacRestartTerminatesAndLaunchesTheExecutable) {
  auto ctx = base::Context::Background();
  Desk m("darwin", true, true);
  std::string claude = m.bundle("Claude.app", "com.anthropic.claudefordesktop");
  m.succeeds["pgrep"] = {true, false};
  EXPECT_FALSE(m.app->RestartApp(ctx, "claude-desktop"));
  EXPECT_EQ(m.commands, (std::vector<std::string>{"pgrep -f " + claude + "/Contents/MacOS/",
                                                  "pkill -TERM -f " + claude + "/Contents/MacOS/",
                                                  "pgrep -f " + claude + "/Contents/MacOS/"}));
  EXPECT_EQ(m.launched, std::vector<std::string>{claude + "/Contents/MacOS/Claude"});
}

}  // namespace
}  // namespace magpie
