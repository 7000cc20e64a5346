// The desktop applications of two agents (Codex, Claude Desktop): whether
// they are installed and running, and restarting them so a changed model or
// tool takes effect. Windows goes through PowerShell scripts, macOS through
// its process and scripting tools; Linux has neither application. Also the
// three small process runners the rest of the driver shares.
#include <regex>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "magpie/app.h"
#include "magpie/paths.h"

namespace magpie {

namespace {

// Limits for quiet commands and PowerShell scripts. Desktop state results stay cached for
// kStateFresh.
constexpr auto kQuietLimit = std::chrono::seconds(20);
constexpr auto kScriptLimit = std::chrono::seconds(40);
constexpr auto kStateFresh = std::chrono::seconds(30);
constexpr int kScriptQuitWait = 15;  // seconds a restart script waits for the windows to close

constexpr const char* kNoDesktop = "这个工具没有桌面版";
constexpr const char* kNoDesktopHere = "这个系统上没有它的桌面版";
constexpr const char* kDesktopMissing = "没有找到它的桌面版";
constexpr const char* kDidNotQuit = "它没有退出，可能有进行中的任务；请在它里面手动退出后再打开";
constexpr const char* kIsolatedRestart = "隔离测试环境不重启真实的应用";

// A PowerShell single-quoted string: quotes inside are doubled.
std::string quoted(const std::string& s) {
  // "it's" becomes "'it''s'". Nothing else needs escaping inside PowerShell single quotes.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The part both scripts share once $pkg, $root, the process filter
// Get-Running and the start command are defined.
std::string quitAndStart(const std::string& action, const std::string& start) {
  // The "state" action prints "running" or "installed" and exits 0. Any other action asks each
  // window to close and polls every 300 ms for up to kScriptQuitWait seconds. It exits 2 if a
  // process remains, and otherwise runs start.
  return "if (" + quoted(action) +
         " -eq 'state') {\n"
         "  if (@(Get-Running).Count -gt 0) { 'running' } else { 'installed' }\n"
         "  exit 0\n"
         "}\n"
         "foreach ($p in Get-Running) { [void]$p.CloseMainWindow() }\n"
         "$deadline = (Get-Date).AddSeconds(" +
         std::to_string(kScriptQuitWait) +
         ")\n"
         "while (@(Get-Running).Count -gt 0 -and (Get-Date) -lt $deadline) { Start-Sleep -Milliseconds 300 }\n"
         "if (@(Get-Running).Count -gt 0) { exit 2 }\n" +
         start;
}

// The package's first application is launched through the shell's apps folder, from its family
// name and application id.
const char* kStoreStart =
    "$appId = (Get-AppxPackageManifest -Package $pkg).Package.Applications.Application |\n"
    "  Select-Object -First 1 -ExpandProperty Id\n"
    "Start-Process ('shell:AppsFolder\\' + $pkg.PackageFamilyName + '!' + $appId)\n";

}  // namespace

const desktopApp* desktopFor(const std::string& agent) {
  // Each agent maps to a bundle id, the candidate bundle names, and the package name used on
  // Windows.
  static const std::map<std::string, desktopApp> table{
      {"codex", {"com.openai.codex", {"ChatGPT.app", "Codex.app"}, "OpenAI.Codex"}},
      {"claude-desktop", {"com.anthropic.claudefordesktop", {"Claude.app"}, "Claude"}},
  };
  auto it = table.find(agent);
  return it == table.end() ? nullptr : &it->second;
}

// A missing package exits 0 with no output, so state comes back "". Running processes are those
// whose executable lies under the install location.
std::string storeScript(const std::string& package, const std::string& action) {
  return "$ErrorActionPreference = 'Stop'\n"
         "$pkg = Get-AppxPackage -Name " +
         quoted(package) +
         " | Select-Object -First 1\n"
         "if (-not $pkg) { exit 0 }\n"
         "$root = $pkg.InstallLocation\n"
         "function Get-Running {\n"
         "  @(Get-Process -ErrorAction SilentlyContinue | Where-Object {\n"
         "    $_.Path -and $_.Path.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase) })\n"
         "}\n" +
         quitAndStart(action, kStoreStart);
}

std::string desktopScript(const std::string& agent, const std::string& package, const std::string& action) {
  // The desktop agent's script also falls back to a second package name and then to a per-user
  // executable. Its root gets a trailing backslash so a sibling folder sharing the prefix is not
  // matched, and it starts whichever form it found.
  if (agent != "claude-desktop") return storeScript(package, action);
  return "$ErrorActionPreference = 'Stop'\n"
         "$pkg = Get-AppxPackage -Name " +
         quoted(package) +
         " | Select-Object -First 1\n"
         "if (-not $pkg) { $pkg = Get-AppxPackage -Name 'AnthropicPBC.Claude' | Select-Object -First 1 }\n"
         "$exe = Join-Path $env:LOCALAPPDATA 'AnthropicClaude\\claude.exe'\n"
         "if ($pkg) { $root = $pkg.InstallLocation + '\\' }\n"
         "elseif (Test-Path -LiteralPath $exe) { $root = (Split-Path -Parent $exe) + '\\' }\n"
         "else { exit 0 }\n"
         "function Get-Running {\n"
         "  @(Get-Process -Name 'Claude' -ErrorAction SilentlyContinue | Where-Object {\n"
         "    $_.Path -and $_.Path.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase) })\n"
         "}\n" +
         quitAndStart(action, std::string("if ($pkg) {\n") + kStoreStart + "} else {\n  Start-Process -FilePath $exe\n}\n");
}

// The ExitCode payload carries the numeric code, as the PowerShell runner's errors do.
base::Error exitStatus(int code) { return base::Error::WithPayload("exit status " + std::to_string(code), ExitCode{code}); }

// ---- runners --------------------------------------------------------------

base::Error App::runQuiet(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args) {
  // When set, each injected hook (system, launches, scripts) replaces the real process entirely.
  if (system) return system(ctx, command, args);
  base::proc::Command c;
  c.path = command;
  c.args = args;
  c.env = env();
  c.capture = base::proc::Capture::None;
  c.timeout = kQuietLimit;
  base::proc::Result r;
  return base::proc::Run(ctx, c, r);
}

base::Error App::launch(const std::string& path) {
  if (launches) return launches(path);
  base::proc::Command c;
  c.path = path;
  c.env = env();
  c.capture = base::proc::Capture::None;
  // The started app is detached, and the call does not wait for it.
  return base::proc::StartDetached(c);
}

base::Error App::powershell(const base::Context& ctx, const std::string& script, std::string& output) {
  output.clear();
  if (scripts) return scripts(ctx, script, output);
  base::proc::Command c;
  c.path = "powershell";
  c.args = {"-NoProfile", "-NonInteractive", "-Command", script};
  c.env = env();
  // Output is captured with both streams combined, so a failure message can show what the script
  // printed.
  c.capture = base::proc::Capture::Combined;
  c.timeout = kScriptLimit;
  base::proc::Result r;
  base::Error err = base::proc::Run(ctx, c, r);
  output = r.out;
  // Only a positive exit code is re-wrapped with ExitCode, so RestartApp can read code 2. Timeouts
  // and start failures are returned as they are.
  if (err && err.Is(base::proc::ErrExitStatus()) && r.exitCode > 0)
    return base::Error::WithPayload("exit status " + std::to_string(r.exitCode), ExitCode{r.exitCode}, err);
  return err;
}

// ---- macOS bundles --------------------------------------------------------

std::string App::bundleIDOf(const std::string& bundle) {
  std::string plist = bundle + "/Contents/Info.plist";
  std::string text;
  if (base::fs::ReadFile(plist, text, 1 << 20)) return "";
  // XML property lists are matched here. Anything else, such as a binary list, falls through to
  // plutil.
  static const std::regex key("<key>CFBundleIdentifier</key>\\s*<string>([^<]+)</string>");
  std::smatch m;
  if (std::regex_search(text, m, key)) return base::TrimSpace(m[1].str());
  // A binary property list: the system's own tool reads it.
  base::proc::Command c;
  c.path = "plutil";
  c.args = {"-extract", "CFBundleIdentifier", "raw", "-o", "-", plist};
  c.capture = base::proc::Capture::Separate;
  c.timeout = kQuietLimit;
  base::proc::Result r;
  if (base::proc::Run(base::Context::Background(), c, r)) return "";
  return base::TrimSpace(r.out);
}

std::string App::macDesktop(const std::string& bundleID, const std::vector<std::string>& names) {
  std::vector<std::string> folders;
  // apps_ overrides the search folders. An isolated run without it searches nothing and finds no
  // bundle.
  if (!apps_.empty()) folders = {apps_};
  else if (!isolated()) folders = {"/Applications", joinFor(goos, home, "Applications")};
  // The first bundle whose identifier matches wins, trying /Applications before the home folder
  // and the names in table order.
  for (const auto& folder : folders)
    for (const auto& name : names) {
      std::string bundle = joinFor(goos, folder, name);
      if (bundleIDOf(bundle) == bundleID) return bundle;
    }
  return "";
}

// ---- state and restart ----------------------------------------------------

std::string App::desktopState(const base::Context& ctx, const std::string& agent) {
  const desktopApp* d = desktopFor(agent);
  if (!d) return "";
  if (goos == "darwin") {
    std::string bundle = macDesktop(d->bundleID, d->names);
    if (bundle.empty()) return "";
    // pgrep fails when nothing matches, which reads as "installed". Any other failure of the
    // runner reads the same way.
    return runQuiet(ctx, "pgrep", {"-f", bundle + "/Contents/MacOS/"}) ? "installed" : "running";
  }
  if (goos != "windows" || isolated()) return "";
  {
    std::lock_guard<std::mutex> lock(desktopMu_);
    auto it = desktopSeen_.find(agent);
    // A result younger than kStateFresh is reused without running PowerShell.
    if (it != desktopSeen_.end() && clock->Now() - it->second.at < kStateFresh) return it->second.state;
  }
  std::string out;
  // A failed script gives "" and is not cached. A successful empty answer is cached.
  if (powershell(ctx, desktopScript(agent, d->store, "state"), out)) return "";
  std::string state = base::TrimSpace(out);
  std::lock_guard<std::mutex> lock(desktopMu_);
  desktopSeen_[agent] = seenApp{state, clock->Now()};
  return state;
}

base::Error App::RestartApp(const base::Context& ctx, const std::string& agent) {
  const desktopApp* d = desktopFor(agent);
  if (!d) return base::Error::New(kNoDesktop);
  if (goos == "darwin") {
    std::string bundle = macDesktop(d->bundleID, d->names);
    if (bundle.empty()) return base::Error::New(kDesktopMissing);
    std::string process = bundle + "/Contents/MacOS/";
    auto running = [&] { return !runQuiet(ctx, "pgrep", {"-f", process}); };
    if (running()) {
      bool asked = false;
      if (!isolated())
        asked = !runQuiet(ctx, "osascript", {"-e", "tell application id \"" + d->bundleID + "\" to quit"});
      // A refused or impossible polite quit falls back to a termination request.
      if (!asked) (void)runQuiet(ctx, "pkill", {"-TERM", "-f", process});
      // If a matching process is still running after waitGone, the restart stops here and does not
      // relaunch.
      if (!waitGone(ctx, running)) return base::Error::New(kDidNotQuit);
    }
    if (isolated()) {
      // "Foo.app" launches ".../Foo.app/Contents/MacOS/Foo" directly instead of going through
      // open.
      std::string name = baseFor(goos, bundle);
      if (name.ends_with(".app")) name.resize(name.size() - 4);
      return launch(process + name);
    }
    return runQuiet(ctx, "open", {"-a", bundle});
  }
  if (goos == "windows") {
    if (isolated()) return base::Error::New(kIsolatedRestart);
    std::string out;
    base::Error err = powershell(ctx, desktopScript(agent, d->store, "restart"), out);
    {
      std::lock_guard<std::mutex> lock(desktopMu_);
      // The cached state is dropped whatever the outcome, so the next query runs the script again.
      desktopSeen_.erase(agent);
    }
    if (!err) return {};
    // Exit code 2 comes from the script when windows were still open after the wait.
    if (const ExitCode* code = err.As<ExitCode>(); code && code->code == 2) return base::Error::New(kDidNotQuit);
    // Any other failure shows the script's combined output.
    return base::Error::New("没能重启：" + base::TrimSpace(out));
  }
  return base::Error::New(kNoDesktopHere);
}

}  // namespace magpie
