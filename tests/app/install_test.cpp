// One-click installs through the bridge: GET and POST /local/install with the
// real Magpie driver installing the stand-in from the loopback release host,
// cancelling while the host stalls, the "not_cancellable" rule, and closing
// the program in the middle of a download.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/handler.h"
#include "app/stand.h"
#include "base/files.h"
#include "base/json.h"
#include "magpie/app.h"
#include "magpie/test_paths.h"
#include "release_host.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ReadFileOrDie;
using testsupport::TempDir;

// send puts this token in the X-Korvel-Session header, and every Handler here is built with the
// same value.
const std::string kToken(64, '5');
const base::EmbeddedTree kEmpty{std::span<const base::EmbeddedFile>()};

using magpie::testpaths::standin;

struct Answer {
  int status = 0;
  base::json::Value env;
};

// Calls Serve directly on /local/install and parses the body as JSON; a body that does not parse
// fails the test, and env then holds whatever Parse left in it.
Answer send(const app::Handler& h, const std::string& method, const std::string& body = "") {
  app::BridgeRequest r;
  r.method = method;
  r.target = "/local/install";
  r.host = "127.0.0.1:5000";
  r.headers.emplace_back("X-Korvel-Session", kToken);
  r.body = body;
  auto resp = h.Serve(base::Context::Background(), r);
  Answer a;
  a.status = resp.status;
  EXPECT_FALSE(base::json::Parse(resp.body, a.env)) << resp.body;
  return a;
}

// The error code, or the empty string when the answer has no error member, which is how a success
// shows.
std::string code(const Answer& a) { return a.env.contains("error") ? a.env["error"]["code"].get<std::string>() : ""; }

// An engine whose installer capability is scripted: its progress is set by
// the test, and its Install waits until its context ends.
class ScriptedInstaller : public apptest::RecordingEngine, public install::Installer {
 public:
  // runs is counted before blocking so the test can see the run start; cancelled is set only once
  // the context ends, making it the test's proof that a cancel reached the run.
  base::Error Install(const base::Context& ctx) override {
    ++runs;
    ctx.Wait();
    cancelled = true;
    return {};
  }
  bool Installable() override { return installable; }
  // Guarded by mu, as the handler reads progress while the test changes its state through set.
  install::Progress Progress() override {
    std::lock_guard<std::mutex> g(mu);
    return progress;
  }
  void set(const std::string& state) {
    std::lock_guard<std::mutex> g(mu);
    progress.State = state;
  }

  std::mutex mu;
  install::Progress progress;
  bool installable = true;
  // Atomic because Install runs on another thread while the test polls these.
  std::atomic<int> runs{0};
  std::atomic<bool> cancelled{false};
};

// A Service whose engine is the real Magpie driver in isolated mode, with
// nothing installed yet, and the release host serving the stand-in.
struct Installing {
  TempDir tmp;
  std::string home = tmp / "engine-home";
  std::unique_ptr<releasehost::Host> host;
  std::unique_ptr<magpie::App> magpie;
  std::unique_ptr<platform::Client> client = platform::Client::New("http://127.0.0.1:9");
  std::unique_ptr<app::Service> service;
  std::unique_ptr<app::Handler> handler;

  Installing() {
    releasehost::Options o;
    o.magpie = ReadFileOrDie(standin());
    EXPECT_FALSE(releasehost::Host::Start(o, "127.0.0.1", 0, host));
    // The app gets only this environment: HOME and both XDG directories lie inside the temporary
    // directory, and installed() expects the binary under home/.local/bin.
    magpie = magpie::App::New("", {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                   "XDG_DATA_HOME=" + home + "/.local/share"},
                              "", host->MagpieSite(), "", {});
    // processEnv, locate, goos and arch get fixed values, so the run is the same on any machine: a
    // fixed PATH, an empty located path, linux on amd64, and the release host's downloads.
    magpie->processEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    magpie->locate = [] { return std::string(); };
    magpie->goos = "linux";
    magpie->arch = "amd64";
    magpie->downloads = host->MagpieDownloads();
    app::ServiceOptions so;
    so.platform = client.get();
    so.engine = magpie.get();
    so.dataDir = tmp / "data";
    EXPECT_FALSE(app::Service::New(so, service));
    handler = std::make_unique<app::Handler>(*service, kEmpty, kToken, false);
  }
  // Closes the service before the app it drives, while both still exist; members are destroyed
  // afterwards in reverse order. When a test has already closed the service this is a second
  // Close, which must also return no error.
  ~Installing() {
    EXPECT_FALSE(service->Close());
    magpie->Close();
  }
  Answer get() { return send(*handler, "GET"); }
  Answer post(const std::string& body) { return send(*handler, "POST", body); }
  // Polls GET /local/install until magpie's state is `state` (bounded).
  base::json::Value waitFor(const std::string& state) {
    base::json::Value last;
    // At most 400 polls 50 ms apart, about 20 seconds. On timeout the failure is recorded and the
    // last state seen is still returned, so the caller's own checks run too.
    for (int i = 0; i < 400; ++i) {
      last = get().env["data"]["magpie"];
      if (last.value("state", "") == state) return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "never reached " << state << ": " << last.dump();
    return last;
  }
  std::string installed() const { return home + "/.local/bin/magpie"; }
};

TEST(Installs, UnknownAndImpossibleAppsAreRefused) {
  apptest::Stand stand;  // its engine cannot install, and there is no chat application
  app::Handler h(*stand.service, kEmpty, kToken, false);
  EXPECT_EQ(base::json::Encode(send(h, "GET").env["data"]), "{}");
  // An unknown app is invalid_request; known apps, and a cancel for one, are unavailable with one
  // shared message, since this engine cannot install.
  Answer unknown = send(h, "POST", R"({"app":"vscode"})");
  EXPECT_EQ(code(unknown), "invalid_request");
  EXPECT_EQ(unknown.env["error"]["message"], "不支持安装这个应用");
  for (const char* body : {R"({"app":"magpie"})", R"({"app":"cherry"})", R"({"app":"magpie","action":"cancel"})"}) {
    Answer a = send(h, "POST", body);
    EXPECT_EQ(code(a), "unavailable") << body;
    EXPECT_EQ(a.env["error"]["message"], "这台电脑不能一键安装，请从官网下载") << body;
  }
}

TEST(Installs, OnlyACheckingOrDownloadingRunCanBeCancelled) {
  ScriptedInstaller engine;  // outlives the Service built on it
  apptest::Stand stand(false);
  auto o = stand.options();
  o.engine = &engine;
  // Replaces the Stand's own service with one built on the scripted engine.
  ASSERT_FALSE(app::Service::New(o, stand.service));
  app::Handler h(*stand.service, kEmpty, kToken, false);

  ASSERT_EQ(base::json::Encode(send(h, "POST", R"({"app":"magpie"})").env["data"]), R"({"started":true})");
  // Install runs on another thread; runs is polled for up to about 2 s (200 × 10 ms).
  for (int i = 0; i < 200 && engine.runs == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(engine.runs, 1);
  // Cancel is refused in every state but downloading, the empty state included; the refusal still
  // carries cancelled false, and the blocked run is left alone.
  for (std::string state : {"", "verifying", "installing", "restarting", "done", "failed"}) {
    engine.set(state);
    Answer a = send(h, "POST", R"({"app":"magpie","action":"cancel"})");
    EXPECT_EQ(code(a), "not_cancellable") << state;
    EXPECT_EQ(a.env["error"]["message"], "现在不能取消：没有在下载，或者已经在安装了");
    EXPECT_EQ(base::json::Encode(a.env["data"]), R"({"cancelled":false})");
  }
  EXPECT_FALSE(engine.cancelled);
  engine.set("downloading");
  // A running run is not started twice.
  EXPECT_EQ(base::json::Encode(send(h, "POST", R"({"app":"magpie"})").env["data"]), R"({"started":true})");
  EXPECT_EQ(base::json::Encode(send(h, "POST", R"({"app":"magpie","action":"cancel"})").env["data"]),
            R"({"cancelled":true})");
  for (int i = 0; i < 200 && !engine.cancelled; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(engine.cancelled);
  // Still one run: the repeat POST during downloading answered started without calling Install
  // again.
  EXPECT_EQ(engine.runs, 1);

  engine.installable = false;  // not installable here: absent from the map
  EXPECT_EQ(base::json::Encode(send(h, "GET").env["data"]), "{}");
}

TEST(Installs, InstallCancelAndInstallAgainThroughTheBridge) {
  Installing s;
  // Stall mode holds the download open, so the run stays in downloading long enough to be read and
  // cancelled.
  s.host->SetMode(releasehost::Mode::Stall);
  ASSERT_EQ(base::json::Encode(s.post(R"({"app":"magpie"})").env["data"]), R"({"started":true})");
  ASSERT_TRUE(s.host->WaitStalled(20000));
  base::json::Value during = s.waitFor("downloading");
  EXPECT_EQ(during["version"], "0.1.1400");
  EXPECT_GT(during["total"].get<long long>(), 0);
  // Asking again while it downloads starts nothing new.
  EXPECT_EQ(base::json::Encode(s.post(R"({"app":"magpie"})").env["data"]), R"({"started":true})");

  Answer cancel = s.post(R"({"app":"magpie","action":"cancel"})");
  EXPECT_EQ(base::json::Encode(cancel.env["data"]), R"({"cancelled":true})");
  base::json::Value failed = s.waitFor("failed");
  EXPECT_EQ(failed["error"], "已取消下载");
  // The host saw one download, nothing reached the install path, and the bin directory exists with
  // no file in it.
  EXPECT_EQ(s.host->Downloads(), 1);
  EXPECT_FALSE(base::fs::Exists(s.installed()));
  EXPECT_TRUE(std::filesystem::is_empty(s.home + "/.local/bin"));
  // A finished run cannot be cancelled.
  EXPECT_EQ(code(s.post(R"({"app":"magpie","action":"cancel"})")), "not_cancellable");

  // In Normal mode the second run finishes: the installed file matches the file at standin() byte
  // for byte, and the engine reports running from that path.
  s.host->SetMode(releasehost::Mode::Normal);
  ASSERT_EQ(base::json::Encode(s.post(R"({"app":"magpie"})").env["data"]), R"({"started":true})");
  base::json::Value done = s.waitFor("done");
  EXPECT_EQ(done["version"], "0.1.1400");
  EXPECT_FALSE(done.contains("error"));
  EXPECT_EQ(ReadFileOrDie(s.installed()), ReadFileOrDie(standin()));
  engine::Status st = s.magpie->Status(base::Context::Background());
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Path, s.installed());
}

TEST(Installs, ClosingTheProgramStopsADownload) {
  Installing s;
  s.host->SetMode(releasehost::Mode::Stall);
  ASSERT_EQ(base::json::Encode(s.post(R"({"app":"magpie"})").env["data"]), R"({"started":true})");
  ASSERT_TRUE(s.host->WaitStalled(20000));
  // Close must end the stalled download rather than wait for it: within 20 seconds, leaving the
  // run failed with the same error text a cancel produces.
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.service->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  install::Progress p = s.magpie->Progress();
  EXPECT_EQ(p.State, "failed");
  EXPECT_EQ(p.Error, "已取消下载");
  EXPECT_FALSE(base::fs::Exists(s.installed()));
  // Once closed, the service refuses a new install with the code closed.
  EXPECT_EQ(code(s.post(R"({"app":"magpie"})")), "closed");
}

}  // namespace
