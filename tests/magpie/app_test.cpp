// The driver against the real stand-in (a child process) and small loopback
// servers: the executable, the port, who answers, versions, Status, starting
// and stopping the gateway, commands and their error texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/process.h"
#include "magpie/app.h"
#include "magpie/keys.h"
#include "magpie/test_paths.h"
#include "support/test_support.h"

namespace magpie {
namespace {

using namespace std::chrono_literals;
using testpaths::standin;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;
using testsupport::WriteFile;
using Json = base::json::Value;

// kill with signal 0 only checks the process; ESRCH means it no longer exists, so any other
// failure, such as EPERM, counts as still there.
bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// An isolated driver on the stand-in, with its fixture home in a temp folder.
struct Fixture {
  TempDir dir;
  std::string home = dir / "home";
  std::string config = home + "/.config/magpie";
  std::unique_ptr<App> app;

  explicit Fixture(const std::string& control = "{\"agents\": {\"claude\": \"\\u2014\"}}") {
    WriteFile(config + "/standin.json", control);
    // A non-empty environment list makes the driver isolated, as Construction checks; HOME and
    // XDG_CONFIG_HOME point every child at the temp home.
    app = App::New(standin(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, "", "", "", {});
    // processEnv replaces the real environment so nothing of the user running the tests leaks in;
    // the MAGPIE_NO_ACCOUNTS=0 here must be overridden for children.
    app->processEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "MAGPIE_NO_ACCOUNTS=0"}; };
  }
  // Close stops any gateway the test started, so even a failing test leaves no child behind.
  ~Fixture() { app->Close(); }
  Json settings() {
    Json v;
    // Fails the test and leaves v null when the settings file is missing or is not JSON.
    EXPECT_FALSE(base::json::Parse(ReadFileOrDie(config + "/settings.json"), v));
    return v;
  }
};

// A driver outside isolated mode whose environment points at a temp home.
struct Plain {
  TempDir dir;
  std::string home = dir / "home";
  std::string config = home + "/.config/magpie";
  std::unique_ptr<App> app;

  // No environment list means not isolated, so settings are only read; the home still comes
  // through processEnv, which puts the config folder in the temp dir.
  explicit Plain(std::string binary = standin()) {
    app = App::New(binary, {}, "", "", "", {});
    std::string h = home;
    app->processEnv = [h] { return std::vector<std::string>{"HOME=" + h, "PATH=/usr/bin:/bin"}; };
  }
};

// A loopback server standing in for whatever holds the port.
struct Server {
  httplib::Server svr;
  int port = 0;
  std::thread thread;
  explicit Server(std::function<void(httplib::Server&)> routes) {
    routes(svr);
    // The port is known once the constructor returns, so tests can write it into settings.json
    // before sending any request.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    // The socket already listens after binding; connections wait for accept.
  }
  // stop makes listen_after_bind return so join does not hang; the thread captures this, so the
  // Server must outlive it.
  ~Server() {
    svr.stop();
    thread.join();
  }
};

TEST(Port, InvalidValuesAreIgnored) {
  Plain p;
  // Zero, negative, above 65535, string, null and array values all fall back to the default 3425,
  // and a bad port does not spoil the other keys.
  for (std::string value : {"0", "-1", "65536", "\"8080\"", "null", "[1]"}) {
    WriteFile(p.config + "/settings.json", "{\"port\": " + value + ", \"imageGen\": \"a/b\"}");
    int port = -1;
    ASSERT_FALSE(p.app->port(port)) << value;
    EXPECT_EQ(port, 3425) << value;
  }
  // A fractional number is truncated: 8080.9 reads as 8080.
  WriteFile(p.config + "/settings.json", "{\"port\": 8080.9}");
  int port = 0;
  ASSERT_FALSE(p.app->port(port));
  EXPECT_EQ(port, 8080);
  WriteFile(p.config + "/settings.json", "not json");
  ASSERT_FALSE(p.app->port(port));
  EXPECT_EQ(port, 3425);
  EXPECT_EQ(ReadFileOrDie(p.config + "/settings.json"), "not json");  // outside isolated mode nothing is written
}

TEST(Port, IsolatedModeWritesOneFreePortKeepingOtherKeys) {
  Fixture f;
  WriteFile(f.config + "/settings.json", "{\"imageGen\": \"p/img\", \"port\": 0, \"theme\": {\"dark\": true}}");
  int first = 0;
  ASSERT_FALSE(f.app->port(first));
  // In isolated mode a zero port is replaced by a free one, written back with owner-only
  // permissions, and other keys survive, including nested objects.
  EXPECT_GT(first, 0);
  Json s = f.settings();
  EXPECT_EQ(s["port"], first);
  EXPECT_EQ(s["imageGen"], "p/img");
  EXPECT_EQ(s["theme"]["dark"], true);
  struct stat st {};
  ASSERT_EQ(::stat((f.config + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int again = 0;
  // The second call reads back the stored port instead of choosing a new one.
  ASSERT_FALSE(f.app->port(again));
  EXPECT_EQ(again, first);

  // A settings file that is not JSON is Magpie's and is left as it is.
  WriteFile(f.config + "/settings.json", "{broken");
  int port = 0;
  // In isolated mode unparsable settings give an ErrSettings error, while outside it they fall
  // back to the default port.
  EXPECT_TRUE(f.app->port(port).Is(ErrSettings()));
  EXPECT_EQ(ReadFileOrDie(f.config + "/settings.json"), "{broken");
}

TEST(Port, ConfigFolderFollowsTheLaunchEnvironment) {
  Plain p;
  EXPECT_EQ(p.app->configDir(), p.home + "/.config/magpie");
  // A relative XDG_CONFIG_HOME is ignored, and HOME/.config is used instead.
  p.app->processEnv = [] { return std::vector<std::string>{"HOME=/h", "XDG_CONFIG_HOME=relative"}; };
  EXPECT_EQ(p.app->configDir(), "/h/.config/magpie");
  p.app->processEnv = [] { return std::vector<std::string>{"HOME=/h", "xdg_config_home=/x", "XDG_CONFIG_HOME=/y"}; };
  EXPECT_EQ(p.app->configDir(), "/y/magpie");  // the last matching entry wins
  // With goos set to windows, the folder comes from USERPROFILE and is joined with backslashes.
  p.app->goos = "windows";
  p.app->processEnv = [] { return std::vector<std::string>{"HOME=/h", "USERPROFILE=C:\\Users\\me"}; };
  EXPECT_EQ(p.app->configDir(), "C:\\Users\\me\\.config\\magpie");
}

TEST(Binary, AFailedSearchIsNotRepeatedUntilRescan) {
  TempDir t;
  // An empty binary path makes the driver search through locate, whose calls the test counts.
  auto app = App::New("", {}, "", "", "", {});
  int searches = 0;
  std::string result;
  app->locate = [&] {
    ++searches;
    return result;
  };
  EXPECT_EQ(app->binaryPath(), "");
  // Status reports the program as not installed, with the not-found message; binaryPath and Status
  // together ran the search once.
  engine::Status s = app->Status(base::Context::Background());
  EXPECT_FALSE(s.Installed);
  EXPECT_EQ(s.Error, ErrNotFound().Message());
  EXPECT_FALSE(s.Ready);
  EXPECT_EQ(searches, 1);

  WriteFile(t / "magpie", "#!/bin/sh\n", 0755);
  result = t / "magpie";
  // A failed search is remembered, so a file that appears later is not seen until Rescan clears
  // that memory.
  EXPECT_EQ(app->binaryPath(), "");  // still remembered as missing
  app->Rescan();
  EXPECT_EQ(app->binaryPath(), t / "magpie");
  EXPECT_EQ(app->binaryPath(), t / "magpie");
  // Two calls after Rescan add only one search: a path that was found is checked again rather than
  // searched for.
  EXPECT_EQ(searches, 2);  // a found path is only confirmed

  std::filesystem::remove(t / "magpie");
  result = t / "dir";
  std::filesystem::create_directories(t / "dir");
  // Once the remembered file is gone, the next call searches again; that search yields a folder,
  // which is rejected, so the path is empty.
  EXPECT_EQ(app->binaryPath(), "");  // gone: searched again; a folder is no executable
  EXPECT_EQ(searches, 3);
}

TEST(Hello, AnImpostorOnThePortIsReported) {
  Plain p;
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"name":"magpie2","version":"1.0"})", 200, "Magpie 的网关端口被其他程序占用"},
      {R"(<html>hello</html>)", 200, "Magpie 的网关端口被其他程序占用"},
      {R"({"name":"magpie"})", 503, "Magpie 的网关端口被其他程序占用"},
      {R"({"name":"magpie","version":"0.1.1300"})", 200, ""},
  };
  // Each case starts its own server on a fresh port and points settings at it; a different name,
  // an HTML body or a non-200 status all count as another program holding the port.
  for (const auto& c : cases) {
    Server s([&](httplib::Server& svr) {
      svr.Get("/api/hello", [&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "application/json");
      });
    });
    WriteFile(p.config + "/settings.json", "{\"port\": " + std::to_string(s.port) + "}");
    std::string version;
    base::Error err = p.app->hello(base::Context::Background(), version);
    EXPECT_EQ(err.ok() ? "" : err.Message(), c.want) << c.body;
    // On success hello also hands back the gateway's version.
    if (c.want.empty()) {
      EXPECT_EQ(version, "0.1.1300");
    }
    // Status carries the same error text and reports Running only when the hello check passed.
    engine::Status st = p.app->Status(base::Context::Background());
    EXPECT_EQ(st.Error, c.want);
    EXPECT_EQ(st.Running, c.want.empty());
  }
}

TEST(Gateway, StatusOtherThan200AndRedirectsAreNotFollowed) {
  Plain p;
  Server s([](httplib::Server& svr) {
    svr.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{}", "application/json");
    });
    svr.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/v1/models"); });
  });
  WriteFile(p.config + "/settings.json", "{\"port\": " + std::to_string(s.port) + "}");
  Json out;
  // Any status other than 200, 302 included, becomes an HTTP error carrying the code; the redirect
  // is not followed to the 500 route.
  EXPECT_EQ(p.app->gateway(base::Context::Background(), "/v1/models", out).Message(), "Magpie 网关返回 HTTP 500");
  EXPECT_EQ(p.app->gateway(base::Context::Background(), "/moved", out).Message(), "Magpie 网关返回 HTTP 302");
  // Nothing is expected to listen on port 1, so the failed connection maps to ErrNotRunning.
  WriteFile(p.config + "/settings.json", "{\"port\": 1}");
  EXPECT_TRUE(p.app->gateway(base::Context::Background(), "/api/hello", out).Is(ErrNotRunning()));
}

TEST(Version, InstalledVersionIsCachedByPathSizeAndTime) {
  TempDir t;
  std::string exe = t / "magpie";
  std::string log = t / "runs";
  // The script appends a line to the runs log each time it executes, so the log counts real runs.
  WriteFile(exe, "#!/bin/sh\necho run >> '" + log + "'\necho 'magpie 0.1.1200'\n", 0755);
  Plain p(exe);
  std::string v;
  ASSERT_FALSE(p.app->installedVersion(base::Context::Background(), exe, v));
  EXPECT_EQ(v, "0.1.1200");
  ASSERT_FALSE(p.app->installedVersion(base::Context::Background(), exe, v));
  // A single line in the log shows that the second call did not execute the script.
  EXPECT_EQ(ReadFileOrDie(log), "run\n");  // the second answer came from the cache

  // The replacement has a different length, so the size part of the cache key changes even when
  // the timestamp does not.
  WriteFile(exe, "#!/bin/sh\necho 'magpie  0.1.1300 (linux)'\n", 0755);  // replaced: new size
  ASSERT_FALSE(p.app->installedVersion(base::Context::Background(), exe, v));
  EXPECT_EQ(v, "0.1.1300");

  for (std::string script : {"echo 'magpie'", "echo 'Magpie 1.0'", "echo 'magpie 1.0'; exit 3"}) {
    // The trailing comment gives each script a different file size so the cache cannot answer; a
    // bare name, a capitalised name and a nonzero exit all fail to yield a version.
    WriteFile(exe, "#!/bin/sh\n" + script + "\n# " + std::to_string(script.size()) + "\n", 0755);
    EXPECT_EQ(p.app->installedVersion(base::Context::Background(), exe, v).Message(), "读不到 Magpie 的版本") << script;
  }
  // A missing executable is an error as well.
  EXPECT_TRUE(p.app->installedVersion(base::Context::Background(), t / "missing", v));
}

TEST(Ready, PrefersAnOlderRunningGatewayOverTheInstalledCopy) {
  Plain p;  // the stand-in reports 0.1.1300 as installed
  WriteFile(p.config + "/standin.json", "{\"version\": \"0.1.1300\"}");
  auto ctx = base::Context::Background();
  // With no gateway on the configured port, the installed 0.1.1300 meets the 0.1.1246 requirement.
  EXPECT_FALSE(p.app->ready(ctx, "0.1.1246"));  // nothing runs: the installed copy counts
  {
    Server s([](httplib::Server& svr) {
      svr.Get("/api/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"name":"magpie","version":"0.1.1200"})", "application/json");
      });
    });
    WriteFile(p.config + "/settings.json", "{\"port\": " + std::to_string(s.port) + "}");
    // A running 0.1.1200 falls short, so ready fails with an Outdated error naming the running
    // version, even though the installed copy is newer.
    base::Error err = p.app->ready(ctx, "0.1.1246");
    ASSERT_TRUE(err);
    const auto* o = engine::AsOutdated(err);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Have, "0.1.1200");
    EXPECT_EQ(o->Need, "0.1.1246");
    // The same gateway passes a lower requirement.
    EXPECT_FALSE(p.app->ready(ctx, "0.1.1184"));
  }
  {
    Server s([](httplib::Server& svr) {
      svr.Get("/api/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"name":"magpie","version":"0.2.0"})", "application/json");
      });
    });
    WriteFile(p.config + "/settings.json", "{\"port\": " + std::to_string(s.port) + "}");
    // Here only the installed 0.1.1300 falls short of 0.1.1400, so that is the version reported.
    base::Error err = p.app->ready(ctx, "0.1.1400");
    const auto* o = engine::AsOutdated(err);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Have, "0.1.1300");  // a newer gateway does not hide an old installed copy
  }
  TempDir t;
  WriteFile(t / "magpie", "#!/bin/sh\necho nonsense\n", 0755);
  Plain unreadable(t / "magpie");
  // A version that cannot be read counts as outdated with an empty Have, and the text shows a note
  // in place of a number.
  base::Error err = unreadable.app->ready(ctx, "0.1.1184");
  const auto* o = engine::AsOutdated(err);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Have, "");
  EXPECT_EQ(o->Text(), "Magpie （读不到版本） 太旧，要 0.1.1184 或更新的版本");
  auto missing = App::New("", {}, "", "", "", {});
  // No executable at all gives ErrNotFound rather than an Outdated error.
  missing->locate = [] { return std::string(); };
  EXPECT_TRUE(missing->ready(ctx, "0.1").Is(ErrNotFound()));
}

TEST(Gateway, IsolatedStartStatusAndCloseLeaveNothingBehind) {
  Fixture f;
  WriteFile(f.config + "/settings.json", "{\"imageGen\": \"p/img\"}");
  auto ctx = base::Context::Background();
  // Before Prepare the version comes from running the executable; Ready is already true here,
  // unlike after Close.
  engine::Status before = f.app->Status(ctx);
  EXPECT_TRUE(before.Installed);
  EXPECT_EQ(before.Path, standin());
  EXPECT_FALSE(before.Running);
  EXPECT_EQ(before.Version, "0.1.1300");  // from the executable
  EXPECT_TRUE(before.Ready);

  ASSERT_FALSE(f.app->Prepare(ctx));
  int pid = f.app->servePid();
  ASSERT_GT(pid, 0);
  engine::Status running = f.app->Status(ctx);
  EXPECT_TRUE(running.Running);
  EXPECT_EQ(running.Version, "0.1.1300");
  EXPECT_TRUE(running.Ready);
  EXPECT_EQ(running.Error, "");
  // Starting in isolated mode writes a port into settings but keeps the other keys.
  EXPECT_EQ(f.settings()["imageGen"], "p/img");
  ASSERT_FALSE(f.app->Prepare(ctx));  // already answering: nothing new starts
  EXPECT_EQ(f.app->servePid(), pid);

  // Magpie got the fixture's environment: no accounts of the real user.
  Json hello;
  ASSERT_FALSE(f.app->gateway(ctx, "/api/hello", hello));
  EXPECT_EQ(hello["accounts"], false);

  // Close kills the child it started and clears the pid.
  f.app->Close();
  EXPECT_TRUE(gone(pid));
  EXPECT_EQ(f.app->servePid(), 0);
  engine::Status after = f.app->Status(ctx);
  EXPECT_FALSE(after.Running);
  EXPECT_FALSE(after.Ready);
  // A closed driver never starts Magpie again.
  EXPECT_EQ(f.app->Prepare(ctx).Message(), "模型引擎已关闭，未自动重新启动");
  EXPECT_EQ(f.app->servePid(), 0);
}

TEST(Gateway, ConcurrentPreparesStartOneGatewayAndADeadOneIsReplaced) {
  Fixture f;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads call Prepare at once; none fails, and afterwards servePid holds one child.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (f.app->Prepare(base::Context::Background())) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  int pid = f.app->servePid();
  ASSERT_GT(pid, 0);
  int port = 0;
  ASSERT_FALSE(f.app->port(port));

  // The child dies behind our back: the next Prepare reaps it and starts another.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits up to 200 × 50 ms = 10 s for Status to notice that the child was killed.
  for (int i = 0; i < 200 && f.app->Status(base::Context::Background()).Running; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(f.app->Status(base::Context::Background()).Running);
  // Prepare replaces the dead child with a new one on the same stored port.
  ASSERT_FALSE(f.app->Prepare(base::Context::Background()));
  int next = f.app->servePid();
  EXPECT_NE(next, pid);
  EXPECT_TRUE(gone(pid));
  int again = 0;
  ASSERT_FALSE(f.app->port(again));
  EXPECT_EQ(again, port);  // the fixture keeps its port
  f.app->Close();
  EXPECT_TRUE(gone(next));
}

TEST(Gateway, AClosedDriverStartsNothing) {
  Fixture f;
  f.app->Close();
  EXPECT_EQ(f.app->Prepare(base::Context::Background()).Message(), "模型引擎已关闭，未自动重新启动");
  EXPECT_EQ(f.app->servePid(), 0);
  // Closing before any Prepare means no port was ever chosen, so settings.json was never written.
  EXPECT_FALSE(base::fs::Exists(f.config + "/settings.json"));  // not even a port was chosen
}

TEST(Gateway, ALateGatewayFailsWithTheStartWaitAndIsStoppedOnClose) {
  Fixture f("{\"delay\": {\"serve\": 60000}}");
  // The default start wait is 20 s; this test cuts it to 1500 ms, and the message shows 1, so
  // whole seconds are printed, rounded down.
  EXPECT_EQ(f.app->startWait, std::chrono::milliseconds(20s));
  f.app->startWait = 1500ms;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(f.app->Prepare(base::Context::Background()).Message(),
            "Magpie 没有在 1 秒内启动；手动打开 Magpie 后重试");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  int pid = f.app->servePid();
  ASSERT_GT(pid, 0);
  // The late gateway keeps running after the failed wait and is still owned by the driver, which
  // is why Close must stop it.
  EXPECT_FALSE(gone(pid));
  f.app->Close();
  EXPECT_TRUE(gone(pid));
}

TEST(Gateway, ACallerWhoGivesUpDuringTheStartWaitGetsTheCancellation) {
  Fixture f("{\"delay\": {\"serve\": 60000}}");
  f.app->startWait = 20s;
  // Runs once with the caller cancelled from another thread after 700 ms and once with a 700 ms
  // deadline; each time Prepare returns that context's error, not the start-wait message, well
  // before 20 s.
  for (bool deadline : {false, true}) {
    base::Context ctx = deadline ? base::Context::Background().WithTimeout(700ms)
                                 : base::Context::Background().WithCancel();
    std::thread canceller;
    if (!deadline)
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(700ms);
        ctx.Cancel();
      });
    auto began = std::chrono::steady_clock::now();
    base::Error err = f.app->Prepare(ctx);
    // Joins before the checks so that the canceller thread never outlives its loop iteration.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(err.Is(deadline ? base::DeadlineExceeded() : base::Canceled())) << err.Message();
    EXPECT_EQ(err.Message().find("秒内启动"), std::string::npos) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s) << "the wait ends with its caller";
  }
  f.app->Close();
}

TEST(Gateway, AChildThatExitsEarlyIsReported) {
  Fixture f("{\"fail\": {\"serve\": {\"exit\": 3, \"output\": \"cannot start\"}}}");
  EXPECT_EQ(f.app->Prepare(base::Context::Background()).Message(), "Magpie 启动后提前退出");
  EXPECT_EQ(f.app->servePid(), 0);
}

TEST(Gateway, OutsideIsolatedModeTheTrayIsStartedDetached) {
  for (bool webKit : {true, false}) {
    TempDir t;
    std::string log = t / "args";
    // The script writes its arguments to a temp file and renames it, so polling sees either the
    // whole log or none of it, never half a line.
    WriteFile(t / "magpie", "#!/bin/sh\necho \"$@\" > '" + log + ".tmp' && mv '" + log + ".tmp' '" + log + "'\n", 0755);
    Plain p(t / "magpie");
    p.app->goos = "linux";
    // On linux, webKit picks how the program is launched: the tray command when it is true, serve
    // when it is false.
    p.app->webKit = [webKit] { return webKit; };
    p.app->startWait = 1s;
    // Nothing answers on port 1, so the 1 s wait fails even though the script ran; a detached
    // start keeps no pid.
    WriteFile(p.config + "/settings.json", "{\"port\": 1}");
    EXPECT_EQ(p.app->Prepare(base::Context::Background()).Message(),
              "Magpie 没有在 1 秒内启动；手动打开 Magpie 后重试");
    EXPECT_EQ(p.app->servePid(), 0);
    // The detached start outlives the call; give a busy machine time to run it.
    for (int i = 0; i < 200 && !base::fs::Exists(log); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadFileOrDie(log), webKit ? "tray\n" : "serve\n");
  }
}

TEST(Show, OpensTheNamedPageOutsideIsolatedMode) {
  auto ctx = base::Context::Background();
  Fixture f;
  // Unknown page names are refused before the isolated-mode check, and in isolated mode no window
  // is ever opened.
  EXPECT_EQ(f.app->Show(ctx, "settings").Message(), "不支持的引擎页面");
  EXPECT_EQ(f.app->Show(ctx, engine::ViewUsage).Message(), "隔离测试环境不打开 Magpie 窗口");

  TempDir t;
  std::string log = t / "args";
  WriteFile(t / "magpie", "#!/bin/sh\necho \"$@\" > '" + log + ".tmp' && mv '" + log + ".tmp' '" + log + "'\n", 0755);
  Plain p(t / "magpie");
  // The harnesses view launches the program with the gui agents arguments.
  ASSERT_FALSE(p.app->Show(ctx, engine::ViewHarnesses));
  for (int i = 0; i < 200 && !base::fs::Exists(log); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ReadFileOrDie(log), "gui agents\n");

  auto none = App::New("", {}, "", "", "", {});
  none->locate = [] { return std::string(); };
  EXPECT_TRUE(none->Show(ctx, engine::ViewUsage).Is(ErrNotFound()));
}

TEST(Commands, FailuresShowTheLastLineWithTheKeyMasked) {
  Fixture f(R"({"agents": {"claude": "\u2014"},
                "fail": {"import": {"exit": 1, "output": "progress...\nError: rejected {args}"}},
                "delay": {"group": 5000}})");
  auto ctx = base::Context::Background();
  const std::string key = "sk-korvel-secret-0123";
  base::Error err = f.app->run(ctx, 20s, key, standin(), {"import", "-y", "magpie://import?id=p&key=" + key});
  ASSERT_TRUE(err);
  // Only the last output line is kept, after the subcommand name, and the key is shown as four
  // bullets.
  EXPECT_EQ(err.Message(), "Magpie import 失败：Error: rejected import -y magpie://import?id=p&key=\u2022\u2022\u2022\u2022");
  EXPECT_EQ(err.Message().find(key), std::string::npos);

  // The control file delays the group command by 5000 ms, beyond the 300 ms limit, which gives the
  // timeout message.
  EXPECT_EQ(f.app->run(ctx, 300ms, "", standin(), {"group", "r1"}).Message(), "Magpie group 没有及时完成");
  EXPECT_EQ(f.app->run(ctx, 20s, "", standin(), {"nonsense"}).Message(),
            "Magpie nonsense 失败：Error: unknown command \"nonsense\"");
  // This command succeeds because the control file declares that agent.
  EXPECT_FALSE(f.app->run(ctx, 20s, "", standin(), {"claude", "default"}));
}

TEST(Commands, OutputIsPlainTextEvenWhenColourIsInherited) {
  Fixture f;
  // NO_COLOR is present but empty here, and the output must still carry no escape bytes.
  f.app->processEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "NO_COLOR="}; };
  std::string text;
  ASSERT_FALSE(f.app->output(base::Context::Background(), 20s, standin(), {"ls"}, text));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("Claude Code "), std::string::npos);
  EXPECT_NE(text.find("not detected"), std::string::npos);

  // The stand-in does colour its output when allowed: output() removes what slips through.
  base::proc::Command command;
  command.path = standin();
  command.args = {"ls"};
  command.env = std::vector<std::string>{"HOME=" + f.home, "XDG_CONFIG_HOME=" + f.home + "/.config"};
  base::proc::Result r;
  ASSERT_FALSE(base::proc::Run(base::Context::Background(), command, r));
  EXPECT_NE(r.out.find("\x1b[1m"), std::string::npos);
  EXPECT_EQ(stripANSI(r.out), text);

  // A failing command still hands back its text for the caller to judge.
  WriteFile(f.config + "/standin.json", "{}");
  // An empty control file lists no agents and the command fails, but text is still filled in.
  base::Error err = f.app->output(base::Context::Background(), 20s, standin(), {"ls"}, text);
  EXPECT_TRUE(err);
  EXPECT_NE(text.find("no supported agents"), std::string::npos);
}

TEST(Commands, EveryChildGetsTheLaunchEnvironment) {
  TempDir t;
  WriteFile(t / "magpie", "#!/bin/sh\nenv\n", 0755);
  auto app = App::New(t / "magpie", {"HOME=" + t / "fx", "path=/fx/bin"}, "", "", "", {});
  app->processEnv = [] {
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "NO_COLOR=0", "CODEX_HOME=/real/.codex",
                                    "XDG_CONFIG_HOME=/real/.config", "MAGPIE_NO_ACCOUNTS=0", "LANG=C"};
  };
  std::string text;
  ASSERT_FALSE(app->output(base::Context::Background(), 20s, t / "magpie", {"ls"}, text));
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  // Each child gets the fixture's entries, including its lowercase path, plus MAGPIE_NO_ACCOUNTS=1
  // and NO_COLOR=1 forced on, while LANG passes through from outside.
  for (std::string want : std::vector<std::string>{"path=/fx/bin", "HOME=" + t / "fx", "MAGPIE_NO_ACCOUNTS=1", "NO_COLOR=1", "LANG=C"})
    EXPECT_TRUE(lines.count(want)) << want << "\n" << text;
  // The real PATH, CODEX_HOME, XDG_CONFIG_HOME and the outer values of the forced keys are all
  // dropped.
  for (std::string unwanted : {"NO_COLOR=0", "CODEX_HOME=/real/.codex", "XDG_CONFIG_HOME=/real/.config",
                               "MAGPIE_NO_ACCOUNTS=0", "PATH=/usr/bin:/bin"})
    EXPECT_FALSE(lines.count(unwanted)) << unwanted;
  // lookup finds the fixture's lowercase path entry under PATH and returns nothing for variables
  // that only the real environment has.
  EXPECT_EQ(app->lookup("PATH"), "/fx/bin");
  EXPECT_EQ(app->lookup("CODEX_HOME"), "");
}

TEST(Construction, HomeAndIsolatedSettings) {
  auto app = App::New("", {"HOME=/fx", "USERPROFILE=C:\\fx"}, "https://mirror.example/", "", "", {{"claude", "sub-claude"}});
  EXPECT_EQ(app->home, "/fx");
  EXPECT_EQ(app->mirror(), "https://mirror.example/");
  EXPECT_EQ(app->standIns().at("claude"), "sub-claude");
  // The default wait for models is 15 s.
  EXPECT_EQ(app->modelsWait, std::chrono::milliseconds(15s));
  EXPECT_TRUE(app->isolated());
  auto plain = App::New("", {}, "", "", "", {{"claude", "sub-claude"}});
  EXPECT_TRUE(plain->standIns().empty());  // stand-ins only count in isolated mode
  EXPECT_FALSE(plain->isolated());
}

}  // namespace
}  // namespace magpie
