// Installing and upgrading Magpie against the loopback release host, with the
// real stand-in as the old and the new executable: the asset choice, the
// official-prefix and checksum rules, the mirror, replacing a running
// gateway, a gateway that will not quit, and failed or cancelled downloads
// that leave the installed Magpie as it was.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "magpie/app.h"
#include "magpie/test_paths.h"
#include "release_host.h"
#include "support/test_support.h"

namespace magpie {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;

using testpaths::standin;

// Drives App install and upgrade against a loopback releasehost::Host. It covers asset naming,
// path containment, the menu entry, replacing a running gateway, a gateway that refuses to quit,
// failed, mirrored and cancelled downloads, and isolated mode. The Upgrade fixture writes a
// slightly altered copy of the standin() bytes to a custom path and points settings.json at a free
// port. It then starts the host serving the unaltered bytes as 0.1.1400 and builds an App aimed at
// the host's site and downloads URLs. Tests usually call Prepare to start the old gateway, then
// Install, then check the file, its .old backup, the Desktop listing, Progress and the host's
// download count.
std::string standinBytes() {
  static const std::string bytes = ReadFileOrDie(standin());
  return bytes;
}

// A port that is free on the loopback interface right now.
int freePort() {
  // Binding with sin_port left at zero makes the kernel assign an unused port, which getsockname
  // then reads back into addr.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // sin_port is in network byte order, so ntohs converts it before it is returned as a plain int.
  return ntohs(addr.sin_port);
}

// Only bare file names are collected, and they are sorted, so tests can compare against a fixed
// vector whatever order the directory iterator yields.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A pid counts as exited when kill reports ESRCH, or when ps shows it as a zombie, because an
// unreaped child still answers kill with signal 0.
bool exited(int pid) {
  // Signal 0 only probes for existence; a failure with any errno other than ESRCH, such as EPERM,
  // returns false.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  base::proc::Command c;
  c.path = "ps";
  c.args = {"-o", "stat=", "-p", std::to_string(pid)};
  c.capture = base::proc::Capture::Separate;
  base::proc::Result r;
  // An error from Run, as when ps finds no such pid and exits non-zero, is taken as exited.
  if (base::proc::Run(base::Context::Background(), c, r)) return true;
  // stat= prints the state column with no header; a leading Z marks a zombie.
  return base::TrimSpace(r.out).starts_with("Z");
}

// A driver outside isolated mode with a temp home, an installed old
// stand-in at a custom path, and the release host serving the real one.
struct Upgrade {
  TempDir dir;
  std::string home = dir / "home";
  std::string config = home + "/.config/magpie";
  std::string installed = home + "/Desktop/magpie-nightly";  // a custom path keeps its name
  // The appended comment line makes the old copy differ from what the host serves, so old and new
  // can be told apart by content alone.
  std::string oldBytes = standinBytes() + "\n# the release before\n";
  // Written into settings.json below, so the launched gateway listens here and listeners() finds
  // it on this port.
  int port = freePort();
  std::unique_ptr<releasehost::Host> host;
  std::unique_ptr<App> app;

  // control becomes standin.json, which tests use to pass options such as holdOnQuit; mirror makes
  // the App download through host->Mirror() instead of directly.
  explicit Upgrade(const std::string& control = "{}", bool mirror = false) {
    WriteFile(installed, oldBytes, 0755);
    WriteFile(config + "/standin.json", control);
    WriteFile(config + "/settings.json", "{\"port\": " + std::to_string(port) + "}");
    releasehost::Options o;
    o.magpie = standinBytes();
    o.magpieVersion = "0.1.1400";
    // Start returns an error value, so EXPECT_FALSE asserts success; port 0 lets the host pick its
    // own port.
    EXPECT_FALSE(releasehost::Host::Start(o, "127.0.0.1", 0, host));
    app = App::New(installed, {}, mirror ? host->Mirror() : "", host->MagpieSite() + "/", "", {});
    std::string h = home;
    // The lambda captures a copy of home, not the fixture, and gives child processes only this
    // HOME and a minimal PATH.
    app->processEnv = [h] { return std::vector<std::string>{"HOME=" + h, "PATH=/usr/bin:/bin"}; };
    app->home = home;
    // With linux, amd64 and webKit true, the asset table below names magpie-linux-amd64, the
    // desktop build that gets a menu entry.
    app->goos = "linux";
    app->arch = "amd64";
    app->webKit = [] { return true; };
    app->downloads = host->MagpieDownloads();
  }
  ~Upgrade() {
    // Whatever still listens on the port was started here.
    for (int pid : app->listeners(base::Context::Background(), port)) ::kill(pid, SIGKILL);
  }
  // Pids listening on the fixture's port; after Prepare the upgrade tests expect exactly one.
  std::vector<int> gateways() { return app->listeners(base::Context::Background(), port); }
};

TEST(Install, TheAssetDependsOnSystemProcessorAndWebView) {
  struct Case {
    std::string goos, arch;
    bool webKit;
    std::string want;
  } cases[] = {
      {"darwin", "arm64", false, "magpie-darwin-arm64.zip"},
      {"darwin", "amd64", true, "magpie-darwin-amd64.zip"},
      {"windows", "amd64", false, "magpie-windows-amd64.exe"},
      {"windows", "arm64", true, "magpie-windows-arm64.exe"},
      {"linux", "amd64", true, "magpie-linux-amd64"},
      {"linux", "arm64", true, "magpie-linux-arm64"},
      {"linux", "amd64", false, "magpie-cli-linux-amd64"},
      {"linux", "arm64", false, "magpie-cli-linux-arm64"},
      {"freebsd", "amd64", true, ""},
  };
  // From the table: darwin and windows ignore webKit, linux inserts -cli- when webKit is false,
  // and an unsupported system gives an empty name.
  for (const auto& c : cases) EXPECT_EQ(asset(c.goos, c.arch, c.webKit), c.want) << c.goos << " " << c.arch;
}

TEST(Install, InsideTakesTheFolderItselfAndNeverClimbsOut) {
  struct Case {
    std::string goos, path, folder;
    bool want;
  } cases[] = {
      {"linux", "/home/u/.local/bin/magpie", "/home/u", true},
      {"linux", "/home/u", "/home/u", true},
      {"linux", "/home/u/", "/home/u", true},
      {"linux", "/home/u2/magpie", "/home/u", false},
      {"linux", "/home/u/../v/magpie", "/home/u", false},
      {"linux", "/home/u/./x/../magpie", "/home/u", true},
      {"linux", "/home/u/..magpie", "/home/u", true},  // a name that starts with two dots is no climb
      {"linux", "/usr/bin/magpie", "", false},
      {"linux", "relative/magpie", "/home/u", false},
      {"windows", "C:\\Users\\Me\\Desktop\\magpie.exe", "c:\\users\\me", true},
      {"windows", "C:/Users/Me/magpie.exe", "C:\\Users\\Me", true},
      {"windows", "D:\\Users\\Me\\magpie.exe", "C:\\Users\\Me", false},
      {"windows", "C:\\Users\\Other\\magpie.exe", "C:\\Users\\Me", false},
  };
  // The cases require lexical normalisation of . and .. before comparing. The folder itself
  // matches with or without a trailing slash, /home/u2 is not inside /home/u, and relative paths
  // and an empty folder fail. On windows, case and separator are ignored but the drive letter
  // counts.
  for (const auto& c : cases) EXPECT_EQ(inside(c.goos, c.path, c.folder), c.want) << c.path << " in " << c.folder;
}

TEST(Install, MenuEntryAndProcessIDs) {
  EXPECT_EQ(menuEntryText("/home/u/.local/bin/magpie"),
            "[Desktop Entry]\nType=Application\nName=magpie\nComment=Every agent's model. One place.\n"
            "Exec=/home/u/.local/bin/magpie %u\nIcon=magpie\nCategories=Development;Utility;\n"
            "MimeType=x-scheme-handler/magpie;\nTerminal=false\n");
  // processIDs splits on any whitespace and keeps positive whole numbers once each, in first-seen
  // order. For example, 812, 812, 77, 0, -3, abc, 9x, 4 yields 812, 77, 4.
  EXPECT_EQ(processIDs("812\n812 77\r\n\t0 -3 abc 9x 4\n"), (std::vector<int>{812, 77, 4}));
  EXPECT_TRUE(processIDs("").empty());
}

TEST(Install, NotInstallableWithoutAHomeOrOnAnotherSystem) {
  // Empty executable, environment and URLs are enough here, since Installable is decided by home
  // and goos alone.
  auto app = App::New("", {}, "", "", "", {});
  app->home = "/home/u";
  for (std::string goos : {"linux", "windows", "darwin"}) {
    app->goos = goos;
    EXPECT_TRUE(app->Installable()) << goos;
  }
  // A system outside linux, windows and darwin is not installable, and Install returns the hint
  // error without starting anything.
  app->goos = "plan9";
  EXPECT_FALSE(app->Installable());
  EXPECT_EQ(app->Install(base::Context::Background()).Message(), "这台电脑不能一键安装 Magpie，请从官网下载");
  app->goos = "linux";
  app->home.clear();
  EXPECT_FALSE(app->Installable());
  // Neither refusal touched Progress, so its State is still the empty initial value.
  EXPECT_EQ(app->Progress().State, "");  // nothing began
}

TEST(Install, AnUpgradeReplacesTheRunningGatewayAndStartsTheNewOne) {
  Upgrade u;
  auto ctx = base::Context::Background();
  ASSERT_FALSE(u.app->Prepare(ctx));  // the old release's gateway, started detached
  std::vector<int> old = u.gateways();
  ASSERT_EQ(old.size(), 1u);

  // Install reports failure through its return value; Progress().Error carries the same reason and
  // is streamed only when the assertion fails.
  ASSERT_FALSE(u.app->Install(ctx)) << u.app->Progress().Error;
  install::Progress p = u.app->Progress();
  EXPECT_EQ(p.State, "done");
  EXPECT_EQ(p.Version, "0.1.1400");
  // Done counts bytes received, so a finished install equals the size of the served file.
  EXPECT_EQ(p.Done, static_cast<std::int64_t>(standinBytes().size()));

  // The new file took the old one's place and name; the old one is the backup.
  EXPECT_EQ(ReadFileOrDie(u.installed), standinBytes());
  // The replaced file is kept beside the new one with .old appended to the custom name, not under
  // a default name.
  EXPECT_EQ(ReadFileOrDie(u.installed + ".old"), u.oldBytes);
  struct stat st {};
  ASSERT_EQ(::stat(u.installed.c_str(), &st), 0);
  // Only the permission bits are compared, to show the new file is executable with the old file's
  // 0755 mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(listing(u.home + "/Desktop"), (std::vector<std::string>{"magpie-nightly", "magpie-nightly.old"}));

  // The old gateway was asked to quit and went; the new one answers.
  for (int i = 0; i < 100 && !exited(old[0]); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(exited(old[0]));
  std::string version;
  // hello returning no error means a gateway answers on the configured port.
  EXPECT_FALSE(u.app->hello(ctx, version));
  std::vector<int> now = u.gateways();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], old[0]);
  // On Linux, /proc/<pid>/exe links to the running executable, which proves the new gateway runs
  // from the installed path.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(now[0]) + "/exe").string(), u.installed);
  engine::Status s = u.app->Status(ctx);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Path, u.installed);

  // The desktop build gets its menu entry.
  EXPECT_EQ(ReadFileOrDie(u.home + "/.local/share/applications/magpie.desktop"), menuEntryText(u.installed));

  // A second upgrade replaces the backup of the first.
  ASSERT_FALSE(u.app->Install(ctx)) << u.app->Progress().Error;
  // The second install overwrites .old with the first upgrade's bytes, so the original old copy is
  // no longer kept.
  EXPECT_EQ(ReadFileOrDie(u.installed + ".old"), standinBytes());
}

TEST(Install, AGatewayThatWillNotQuitEndsWithTheHintAndTheNewFileInPlace) {
  // holdOnQuit in standin.json keeps the launched gateway listening after it is asked to quit.
  Upgrade u("{\"holdOnQuit\": true}");
  // quitWait bounds how long Install waits for the old gateway; 1.5 s keeps the test short.
  u.app->quitWait = 1500ms;
  auto ctx = base::Context::Background();
  ASSERT_FALSE(u.app->Prepare(ctx));
  std::vector<int> old = u.gateways();
  ASSERT_EQ(old.size(), 1u);
  const std::string want =
      "新版本已装好，但正在运行的 Magpie 没有退出（可能有进行中的请求）；请从托盘图标退出 Magpie，或关掉运行它的终端，"
      "再回Korvelin点“重新检测”";
  // Install fails with the hint even though the file was replaced: Progress is failed, the new
  // bytes are in place, and the old pid still holds the port.
  EXPECT_EQ(u.app->Install(ctx).Message(), want);
  EXPECT_EQ(u.app->Progress().State, "failed");
  EXPECT_EQ(u.app->Progress().Error, want);
  EXPECT_EQ(ReadFileOrDie(u.installed), standinBytes());
  EXPECT_EQ(u.gateways(), old);  // still the old one
}

TEST(Install, OnWindowsTheOldGatewayIsAskedThroughTaskkillAndTheHintIsWindows) {
  Upgrade u("{\"holdOnQuit\": true}");
  auto ctx = base::Context::Background();
  ASSERT_FALSE(u.app->Prepare(ctx));
  // Prepare runs while goos is still linux, so a real gateway starts before the App is switched to
  // windows.
  int running = u.gateways().at(0);
  u.app->quitWait = 1s;
  u.app->goos = "windows";
  std::string h = u.home;
  u.app->processEnv = [h] { return std::vector<std::string>{"HOME=" + h, "USERPROFILE=" + h, "PATH=/usr/bin:/bin"}; };
  std::vector<std::string> scripts, commands;
  // The scripts double always answers the port lookup with the pid twice, CRLF-separated, yet
  // exactly one taskkill must follow.
  u.app->scripts = [&](const base::Context&, const std::string& script, std::string& out) {
    scripts.push_back(script);
    out = std::to_string(running) + "\r\n" + std::to_string(running) + "\r\n";
    return base::Error();
  };
  // The system double only records each command line, so taskkill never reaches the real process.
  u.app->system = [&](const base::Context&, const std::string& cmd, const std::vector<std::string>& args) {
    std::string line = cmd;
    for (const auto& a : args) line += " " + a;
    commands.push_back(line);
    return base::Error();
  };
  // Because the scripts double keeps reporting the pid, the gateway never appears gone, and
  // quitRunning returns the windows hint after quitWait.
  base::Error err = u.app->quitRunning(ctx);
  EXPECT_EQ(err.Message(),
            "新版本已装好，但正在运行的 Magpie 没有退出（可能有进行中的请求）；请右键任务栏右下角的 Magpie 图标，退出 "
            "Magpie，再回Korvelin点“重新检测”");
  // The only script run is the listener lookup for the fixture's port, which shows the windows
  // path finds the gateway through it.
  EXPECT_EQ(scripts, (std::vector<std::string>{"(Get-NetTCPConnection -State Listen -LocalPort " +
                                               std::to_string(u.port) + ").OwningProcess"}));
  EXPECT_EQ(commands, (std::vector<std::string>{"taskkill /PID " + std::to_string(running)}));
  // With goos darwin the same call returns the menu-bar variant of the hint, checked by substring.
  u.app->goos = "darwin";
  EXPECT_NE(u.app->quitRunning(ctx).Message().find("点屏幕顶部菜单栏里的 Magpie 图标，退出 Magpie"), std::string::npos);
}

TEST(Install, FailedDownloadsLeaveTheInstalledMagpieAndNoStrayFile) {
  struct Case {
    releasehost::Mode mode;
    bool mirror;
    std::string want;
  } cases[] = {
      {releasehost::Mode::WrongSum, false, "下载的文件与官方校验值不符，没有安装"},
      {releasehost::Mode::WrongSum, true, "从镜像下载的文件与官方校验值不符，没有安装"},
      {releasehost::Mode::WrongSize, false, ""},
      {releasehost::Mode::Drop, false, "下载中断："},
  };
  // Each case builds a fresh fixture, so host mode, mirror choice and download count start clean.
  for (const auto& c : cases) {
    Upgrade u("{}", c.mirror);
    u.host->SetMode(c.mode);
    base::Error err = u.app->Install(base::Context::Background());
    std::string want = c.want;
    // WrongSize makes the host send one byte more than the manifest states. The message therefore
    // quotes size+1 over size, for example 1001 / 1000 for a 1000-byte file.
    if (c.mode == releasehost::Mode::WrongSize)
      want = "下载的文件大小不对（" + std::to_string(standinBytes().size() + 1) + " / " +
             std::to_string(standinBytes().size()) + " 字节），没有安装";
    // starts_with lets the Drop case match its prefix while ignoring the transport error text that
    // follows.
    EXPECT_TRUE(err.Message().starts_with(want)) << err.Message();
    EXPECT_EQ(u.app->Progress().State, "failed");
    EXPECT_EQ(ReadFileOrDie(u.installed), u.oldBytes);
    // No partial or temporary file is left beside the installed one after a failure.
    EXPECT_EQ(listing(u.home + "/Desktop"), std::vector<std::string>{"magpie-nightly"});
    // One download per case: a failed download is not retried.
    EXPECT_EQ(u.host->Downloads(), 1);
  }
}

TEST(Install, AMirrorGetsTheWholeOfficialAddress) {
  // With the mirror on, the single counted download still arrives at the host and installs the
  // served bytes.
  Upgrade u("{}", true);
  ASSERT_FALSE(u.app->Install(base::Context::Background())) << u.app->Progress().Error;
  EXPECT_EQ(ReadFileOrDie(u.installed), standinBytes());
  EXPECT_EQ(u.host->Downloads(), 1);
}

TEST(Install, ACancelledDownloadLeavesEverythingAsItWasAndASecondInstallWaits) {
  Upgrade u;
  // Stall mode makes the host hold the download open, so Install stays in the downloading state
  // until cancelled.
  u.host->SetMode(releasehost::Mode::Stall);
  // WithCancel gives a context this thread can cancel while Install blocks on the worker thread.
  base::Context ctx = base::Context::Background().WithCancel();
  base::Error err;
  std::thread run([&] { err = u.app->Install(ctx); });
  // Continues only once the host reports a stalled download, so the Progress read below is
  // mid-install.
  ASSERT_TRUE(u.host->WaitStalled(20000));
  install::Progress during = u.app->Progress();
  EXPECT_EQ(during.State, "downloading");
  EXPECT_EQ(during.Version, "0.1.1400");
  // A second run while one is under way returns at once and changes nothing.
  EXPECT_FALSE(u.app->Install(base::Context::Background()));
  EXPECT_EQ(u.app->Progress().State, "downloading");
  // Cancelling ends the stalled download; Install returns the cancellation message and Progress
  // records it as failed.
  ctx.Cancel();
  run.join();
  EXPECT_EQ(err.Message(), "已取消下载");
  EXPECT_EQ(u.app->Progress().State, "failed");
  EXPECT_EQ(u.app->Progress().Error, "已取消下载");
  EXPECT_EQ(ReadFileOrDie(u.installed), u.oldBytes);
  EXPECT_EQ(listing(u.home + "/Desktop"), std::vector<std::string>{"magpie-nightly"});
  // The cancelled attempt is the only download, and neither the old file nor the Desktop listing
  // changed.
  EXPECT_EQ(u.host->Downloads(), 1);
}

TEST(Install, TheManifestMustNameAnOfficialAssetWithAChecksum) {
  Upgrade u;
  auto ctx = base::Context::Background();
  u.app->downloads = "https://magpie.sh/download/";  // the host's assets are not official then
  EXPECT_EQ(u.app->Install(ctx).Message(), "Magpie 官网没有给出这台电脑能用的版本或校验值，没有安装");
  u.app->downloads = u.host->MagpieDownloads();
  // An architecture the host offers nothing for gets the same refusal as an unofficial downloads
  // prefix.
  u.app->arch = "riscv64";
  EXPECT_EQ(u.app->Install(ctx).Message(), "Magpie 官网没有给出这台电脑能用的版本或校验值，没有安装");
  // Both refusals come from the manifest check, before any download starts.
  EXPECT_EQ(u.host->Downloads(), 0);

  // A site URL with /nowhere appended makes the host answer 404 to the version lookup.
  auto lost = App::New(u.installed, {}, "", u.host->Url() + "/nowhere", "", {});
  lost->home = u.home;
  lost->goos = "linux";
  EXPECT_EQ(lost->Install(ctx).Message(), "读不到 Magpie 的最新版本：HTTP 404");
  // A failed version lookup leaves the installed file as it was.
  EXPECT_EQ(ReadFileOrDie(u.installed), u.oldBytes);
}

TEST(Install, IsolatedModeInstallsAFreshCopyIntoItsHomeAndRestartsItsChild) {
  TempDir t;
  std::string home = t / "home";
  std::string outside = t / "elsewhere/magpie";
  WriteFile(outside, standinBytes(), 0755);
  releasehost::Options o;
  o.magpie = standinBytes();
  std::unique_ptr<releasehost::Host> host;
  ASSERT_FALSE(releasehost::Host::Start(o, "127.0.0.1", 0, host));
  // Passing an environment to App::New gives this App its own HOME and XDG folders under the temp
  // dir.
  auto app = App::New("", {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share"},
                      "", host->MagpieSite(), "", {});
  app->processEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  // locate reports the user's own copy outside the isolated home, which must stay untouched.
  app->locate = [outside] { return outside; };
  app->goos = "linux";
  app->arch = "amd64";
  app->webKit = [] { return false; };  // the command-line build: no menu entry
  app->downloads = host->MagpieDownloads();
  auto ctx = base::Context::Background();
  // Prepare starts a child gateway, and servePid returns its pid.
  ASSERT_FALSE(app->Prepare(ctx));
  int child = app->servePid();
  ASSERT_GT(child, 0);
  EXPECT_EQ(app->upgradeTarget(), "");  // the real user's Magpie is never replaced
  ASSERT_FALSE(app->Install(ctx)) << app->Progress().Error;
  // With no upgrade target, the fresh copy goes to .local/bin under the isolated home.
  std::string installed = home + "/.local/bin/magpie";
  EXPECT_EQ(ReadFileOrDie(installed), standinBytes());
  EXPECT_EQ(ReadFileOrDie(outside), standinBytes());
  EXPECT_FALSE(base::fs::Exists(home + "/.local/share/applications/magpie.desktop"));
  // The child started by Prepare is gone and a different one now serves from the fresh copy.
  EXPECT_TRUE(exited(child));
  EXPECT_GT(app->servePid(), 0);
  EXPECT_NE(app->servePid(), child);
  EXPECT_EQ(app->Status(ctx).Path, installed);
  EXPECT_TRUE(app->Status(ctx).Running);
  app->Close();
}

}  // namespace
}  // namespace magpie
