/*
 * Exercises Updater end to end against two loopback ReleaseHost servers, one playing the mirror
 * and one the code host, with a FakeClock controlling check timing. Each fixture test signs
 * manifests with its own throwaway Signer and serves installer bytes. It then drives Check,
 * Refresh, Install, Start and Close and inspects State, the download folder and the per-host hit
 * counts. Install and OpenURL callbacks record what they receive. Hold/Release gates freeze a
 * manifest answer or a download midway so in-progress state and cancellation can be observed.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "install/loopback.h"
#include "support/test_support.h"
#include "update/signer.h"
#include "update/updater.h"

namespace update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReleaseJson;
using testsupport::Signer;

// A release source on loopback: the manifest at latest/download/latest.json
// under its base and installers at download/v<version>/<name>; it counts what
// it was asked for.
class ReleaseHost {
 public:
  // Every GET is routed to Serve, and the server is running before the constructor returns, so
  // Base and Root are usable at once.
  explicit ReleaseHost(std::string prefix) : prefix_(std::move(prefix)) {
    srv_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    srv_.Start();
  }
  // Releasing here unblocks any handler still waiting on the gate so the server can shut down.
  ~ReleaseHost() { Release(); }

  // The base URL of the source (ends in "/").
  std::string Base() const { return srv_.Url(prefix_); }
  // The address to give as the code-hosting web address when this host plays it.
  std::string Root() const { return srv_.Url("/"); }

  void SetManifest(std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    manifest_ = std::move(body);
    status_ = status;
  }
  void SetFile(const std::string& version, const std::string& name, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    // Files are keyed by full request path, so Serve finds one with a plain lookup on req.path.
    files_[prefix_ + "download/v" + version + "/" + name] = std::move(body);
  }
  // Holds the next manifest answers until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    // Each Hold makes a new promise; handlers copy the shared future under the lock, so they wait
    // on whichever gate was current when their request arrived.
    gate_ = std::make_shared<std::promise<void>>();
    held_ = gate_->get_future().share();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    // set_value frees every copy of the shared future, and dropping gate_ makes a second Release
    // do nothing. held_ keeps the now-ready future, so later requests pass straight through.
    if (gate_) gate_->set_value();
    gate_.reset();
  }
  // Sends the first half of an installer, then waits for Release.
  void HoldFilesHalfway() {
    Hold();
    // With halfway_ set, manifest answers are not held; only installer bodies pause after their
    // first half.
    halfway_ = true;
  }

  int manifestHits() const { return manifestHits_.load(); }
  int fileHits() const { return fileHits_.load(); }

 private:
  // Shared state is copied under the lock and served without it, so a handler blocked on the gate
  // never keeps SetManifest or Release from running.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::shared_future<void> held;
    std::string manifest, file;
    int status = 0;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      held = held_;
      manifest = manifest_;
      status = status_;
      auto it = files_.find(req.path);
      if (it != files_.end()) {
        found = true;
        file = it->second;
      }
    }
    // The manifest path is checked before the file table, and a request is counted before any
    // wait, so a held check already shows in manifestHits.
    if (req.path == prefix_ + "latest/download/latest.json") {
      ++manifestHits_;
      // Bounded, so a test that fails before Release still lets the server stop.
      if (held.valid() && !halfway_) held.wait_for(testsupport::kWaitBound);
      res.status = status;
      res.set_content(manifest, "application/json");
      return;
    }
    if (!found) {
      res.status = 404;
      return;
    }
    ++fileHits_;
    // The first provider call (offset 0) writes half the body and the next blocks on the gate
    // before writing the rest. For the 204800-byte test installer that is 102400 bytes, then the
    // remaining 102400.
    if (halfway_ && held.valid()) {
      res.set_content_provider(file.size(), "application/octet-stream",
                               [file, held](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 std::size_t half = file.size() / 2;
                                 if (offset == 0) {
                                   sink.write(file.data(), half);
                                 } else {
                                   held.wait_for(testsupport::kWaitBound);
                                   sink.write(file.data() + offset, file.size() - offset);
                                 }
                                 return true;
                               });
      return;
    }
    res.set_content(file, "application/octet-stream");
  }

  testsupport::HttpServer srv_;
  const std::string prefix_;
  std::mutex mu_;
  std::string manifest_;
  // Until SetManifest is called, the manifest path answers 404.
  int status_ = 404;
  std::map<std::string, std::string> files_;
  std::shared_ptr<std::promise<void>> gate_;
  std::shared_future<void> held_;
  // Read by server threads without the lock, hence atomic.
  std::atomic<bool> halfway_{false};
  std::atomic<int> manifestHits_{0}, fileHits_{0};
};

const char kRepo[] = "korvel-app/korvel";
const char kSetup[] = "korvel-setup.exe";

class UpdaterTest : public ::testing::Test {
 protected:
  // The code host serves under /<repo>/releases/ so that URLs the updater builds from Repo and
  // GitHub land on it; the mirror has its own prefix.
  UpdaterTest() : mirror_("/mirror/"), github_("/" + std::string(kRepo) + "/releases/") {
    installer_ = std::string(200 * 1024, 'M');
    // Filling with i*7, wrapped to char, gives a patterned body of 204800 bytes in which flipping
    // any single bit changes the SHA-256 but not the size.
    for (std::size_t i = 0; i < installer_.size(); ++i) installer_[i] = static_cast<char>(i * 7);
  }

  Options Opts(bool withMirror = true) {
    Options o;
    o.Current = "1.0.0";
    o.Repo = kRepo;
    // Base ends in "/" and the mirror is given without it, so a base ending "/mirror/" becomes one
    // ending "/mirror".
    if (withMirror) o.Mirror = mirror_.Base().substr(0, mirror_.Base().size() - 1);  // without the final "/"
    o.PublicKey = signer_.PublicKey();
    o.Dir = tmp_ / "update";
    // The callbacks record under mu_ because the updater may call them off the test thread;
    // Install also reads the file at once to capture exactly the bytes handed over.
    o.Install = [this](const std::string& path) {
      std::lock_guard<std::mutex> lock(mu_);
      installed_.push_back(path);
      installedBytes_ = testsupport::ReadFileOrDie(path);
      return base::Error();
    };
    o.OpenURL = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mu_);
      opened_.push_back(url);
      return base::Error();
    };
    // The code-host address is this loopback server's root, so release URLs the updater builds
    // from Repo resolve here.
    o.GitHub = github_.Root();
    o.Clock = &clock_;
    return o;
  }

  // A failing New is reported through EXPECT, but the test goes on with the returned pointer,
  // which may then be null.
  std::unique_ptr<Updater> Make(const Options& o) {
    std::unique_ptr<Updater> u;
    base::Error err = Updater::New(o, u);
    EXPECT_FALSE(err) << err.Message();
    return u;
  }

  // The tests treat windows-amd64 as the platform this updater looks for; a release built for
  // another platform carries no installer it can use.
  std::string Manifest(const std::string& version, const std::string& platform = "windows-amd64",
                       const std::string& minVersion = "") {
    return signer_.Manifest(ReleaseJson(version, platform, kSetup, installer_, "新版本说明", minVersion));
  }

  Signer signer_;
  ReleaseHost mirror_;
  ReleaseHost github_;  // the code host: releases under owner/name/releases/
  testsupport::TempDir tmp_;
  base::FakeClock clock_;
  std::string installer_;
  std::mutex mu_;
  std::vector<std::string> installed_, opened_;
  std::string installedBytes_;
};

// Each case breaks one setting; New must return the exact message and leave the output pointer
// null. The "before" cases break two settings to pin the order they are checked in: version, then
// repository, then key.
TEST(UpdaterNew, RefusesBadSettings) {
  Signer signer;
  auto base = [&] {
    Options o;
    o.Current = "1.0.0";
    o.Repo = "owner/name";
    o.PublicKey = signer.PublicKey();
    o.Dir = "/tmp/korvel-update-test";
    return o;
  };
  const std::string mirrorMsg = "更新镜像必须是 https 地址，例如 https://mirror.example.com/korvel/";
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string want;
  } cases[] = {
      {"version", [](Options& o) { o.Current = "1.0"; }, R"(版本号 "1.0" 不是 1.2.3 的样子)"},
      {"version before repo", [](Options& o) { o.Current = "x"; o.Repo = ""; }, R"(版本号 "x" 不是 1.2.3 的样子)"},
      {"repo with space", [](Options& o) { o.Repo = "bad repo"; }, R"(发布仓库 "bad repo" 应该写成 owner/name)"},
      {"repo without name", [](Options& o) { o.Repo = "owner/"; }, R"(发布仓库 "owner/" 应该写成 owner/name)"},
      {"repo owner dash", [](Options& o) { o.Repo = "-owner/name"; }, R"(发布仓库 "-owner/name" 应该写成 owner/name)"},
      {"repo three parts", [](Options& o) { o.Repo = "a/b/c"; }, R"(发布仓库 "a/b/c" 应该写成 owner/name)"},
      {"repo before key", [](Options& o) { o.Repo = "x"; o.PublicKey = ""; }, R"(发布仓库 "x" 应该写成 owner/name)"},
      {"short key", [](Options& o) { o.PublicKey.pop_back(); }, "设置了发布仓库，却没有发布者公钥"},
      {"no dir", [](Options& o) { o.Dir = ""; }, "没有放下载的地方"},
      {"http mirror", [](Options& o) { o.Mirror = "http://mirror.example.com/"; }, mirrorMsg},
      {"mirror with user", [](Options& o) { o.Mirror = "https://u:p@mirror.example.com/"; }, mirrorMsg},
      {"ftp mirror", [](Options& o) { o.Mirror = "ftp://mirror.example.com/"; }, mirrorMsg},
      {"mirror without host", [](Options& o) { o.Mirror = "https:///x/"; }, mirrorMsg},
      {"relative mirror", [](Options& o) { o.Mirror = "mirror/"; }, mirrorMsg},
  };
  for (const auto& c : cases) {
    Options o = base();
    c.change(o);
    std::unique_ptr<Updater> u;
    EXPECT_EQ(Updater::New(o, u).Message(), c.want) << c.name;
    EXPECT_EQ(u, nullptr) << c.name;
  }
  for (std::string mirror : {"https://mirror.example.com/korvel", "http://127.0.0.1:8080/m/", "http://localhost/"}) {
    Options o = base();
    o.Mirror = mirror;
    o.Repo = "Owner-1/na.me_x-y";
    std::unique_ptr<Updater> u;
    EXPECT_FALSE(Updater::New(o, u)) << mirror;
  }
}

// With no Repo the updater is disabled. Check changes nothing, Refresh and Install return errors,
// and Start and a repeated Close are harmless.
TEST(UpdaterNew, WithoutARepositoryItNeverChecks) {
  Options o;
  o.Current = "0.1.9";
  std::unique_ptr<Updater> u;
  ASSERT_FALSE(Updater::New(o, u));
  State s = u->Get();
  EXPECT_EQ(s.Current, "0.1.9");
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.State, "");
  EXPECT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Get().State, "");
  EXPECT_EQ(u->Refresh().Message(), "这个版本没有设置发布地址，不能检查更新");
  EXPECT_EQ(u->Install().Message(), "新版本还没有下载好");
  u->Start();
  u->Close();
  u->Close();
}

// The mirror's release has min_version 1.1.0, above the running 1.0.0, which is why the update
// comes out Required.
TEST_F(UpdaterTest, FullCycleCheckDownloadReadyInstall) {
  mirror_.SetManifest(Manifest("1.2.0", "windows-amd64", "1.1.0"));
  mirror_.SetFile("1.2.0", kSetup, installer_);
  Options o = Opts();
  // The end of the program is handed to the program's own loop, with the
  // delay, while Install runs; nothing of the updater waits for it.
  std::vector<std::chrono::steady_clock::duration> quits;
  // Captured on the test thread, which is the thread that calls Install below.
  const auto installer = std::this_thread::get_id();
  bool quitOnInstallThread = false;
  o.Quit = [&](std::chrono::steady_clock::duration delay) {
    quits.push_back(delay);
    quitOnInstallThread = std::this_thread::get_id() == installer;
  };
  o.QuitDelay = 10ms;
  auto u = Make(o);

  EXPECT_EQ(u->Install().Message(), "新版本还没有下载好");
  ASSERT_FALSE(u->Check(base::Context::Background()));
  State s = u->Get();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Version, "1.2.0");
  EXPECT_EQ(s.Notes, "新版本说明");
  EXPECT_TRUE(s.Required);
  EXPECT_EQ(s.Error, "");
  ASSERT_TRUE(s.CheckedAt);
  // CheckedAt comes from the injected clock, not from wall time.
  EXPECT_EQ(*s.CheckedAt, clock_.Now());
  EXPECT_EQ(github_.manifestHits(), 0) << "the mirror was current enough";
  EXPECT_EQ(mirror_.fileHits(), 1);

  const std::string target = tmp_ / "update/korvel-setup.exe";
  EXPECT_EQ(testsupport::ReadFileOrDie(target), installer_);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_ / "update")) names.push_back(e.path().filename().string());
  // Only the finished installer remains; no partial or temporary files are left beside it.
  EXPECT_EQ(names, std::vector<std::string>{"korvel-setup.exe"});

  ASSERT_FALSE(u->Install());
  EXPECT_EQ(installed_, std::vector<std::string>{target});
  EXPECT_EQ(installedBytes_, installer_);
  // Quit was called exactly once, with the configured delay, from inside Install.
  EXPECT_EQ(quits, std::vector<std::chrono::steady_clock::duration>{10ms});
  EXPECT_TRUE(quitOnInstallThread);

  // Once the running version is current, the download folder is emptied.
  mirror_.SetManifest(Manifest("1.0.0"));
  clock_.Advance(1h);
  EXPECT_FALSE(u->Check(base::Context::Background()));
  s = u->Get();
  EXPECT_EQ(s.State, "latest");
  EXPECT_EQ(s.Version, "");
  EXPECT_FALSE(s.Required);
  // The check expects the update directory itself gone, not merely empty.
  EXPECT_FALSE(fs::exists(tmp_ / "update"));
  EXPECT_EQ(u->Install().Message(), "新版本还没有下载好");
}

// An error from the Install callback becomes the failed state with that message, and Quit is not
// called.
TEST_F(UpdaterTest, AFailedInstallIsShownAsFailed) {
  mirror_.SetManifest(Manifest("1.2.0"));
  mirror_.SetFile("1.2.0", kSetup, installer_);
  Options o = Opts();
  o.Install = [](const std::string&) { return base::Error::New("安装程序没能启动"); };
  bool quit = false;
  o.Quit = [&quit](std::chrono::steady_clock::duration) { quit = true; };
  auto u = Make(o);
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Install().Message(), "安装程序没能启动");
  EXPECT_EQ(u->Get().State, "failed");
  EXPECT_EQ(u->Get().Error, "安装程序没能启动");
  EXPECT_FALSE(quit);
}

// One flipped bit keeps the mirror copy's size but breaks its hash. The updater then fetches the
// same version from the code host, and each host serves the file once.
TEST_F(UpdaterTest, CorruptMirrorFileFallsBackToTheOfficialSource) {
  mirror_.SetManifest(Manifest("1.2.0"));
  std::string bad = installer_;
  bad[100] ^= 1;
  mirror_.SetFile("1.2.0", kSetup, bad);
  github_.SetFile("1.2.0", kSetup, installer_);
  auto u = Make(Opts());
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Get().State, "ready");
  EXPECT_EQ(testsupport::ReadFileOrDie(tmp_ / "update/korvel-setup.exe"), installer_);
  EXPECT_EQ(mirror_.fileHits(), 1);
  EXPECT_EQ(github_.fileHits(), 1);
}

// Both copies are corrupt; the error names the version and the last download cause, and the state
// keeps the offered version next to the error.
TEST_F(UpdaterTest, DownloadFailingEverywhereNamesTheVersionAndTheLastCause) {
  mirror_.SetManifest(Manifest("1.2.0"));
  std::string bad = installer_;
  bad[0] ^= 1;
  mirror_.SetFile("1.2.0", kSetup, bad);
  github_.SetFile("1.2.0", kSetup, bad);
  auto u = Make(Opts());
  base::Error err = u->Check(base::Context::Background());
  EXPECT_EQ(err.Message(), "新版本 1.2.0 没有下载下来：下载的文件与官方校验值不符，没有安装");
  State s = u->Get();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, err.Message());
  EXPECT_EQ(s.Version, "1.2.0");
  EXPECT_TRUE(s.CheckedAt);
}

// A file already in the folder with the right hash is used without a download. A same-size file
// with a wrong sum is replaced, and unrelated files are removed before the fresh download.
TEST_F(UpdaterTest, AVerifiedInstallerIsReusedAndAWrongOneReplaced) {
  mirror_.SetManifest(Manifest("1.2.0"));
  mirror_.SetFile("1.2.0", kSetup, installer_);
  testsupport::WriteFile(tmp_ / "update/korvel-setup.exe", installer_);
  {
    auto u = Make(Opts());
    ASSERT_FALSE(u->Check(base::Context::Background()));
    EXPECT_EQ(u->Get().State, "ready");
    EXPECT_EQ(mirror_.fileHits(), 0) << "no download for a file that already matches";
  }
  // Same size, so only the hash tells the two apart.
  std::string sameSizeWrongSum = installer_;
  sameSizeWrongSum[5] ^= 1;
  testsupport::WriteFile(tmp_ / "update/korvel-setup.exe", sameSizeWrongSum);
  testsupport::WriteFile(tmp_ / "update/leftover.exe", "old");
  {
    auto u = Make(Opts());
    ASSERT_FALSE(u->Check(base::Context::Background()));
    EXPECT_EQ(u->Get().State, "ready");
    EXPECT_EQ(mirror_.fileHits(), 1);
    EXPECT_EQ(testsupport::ReadFileOrDie(tmp_ / "update/korvel-setup.exe"), installer_);
    EXPECT_FALSE(fs::exists(tmp_ / "update/leftover.exe")) << "a new download starts from an empty folder";
  }
}

// The mirror lags at 1.0.0 while the code host offers 1.3.0. Timeline: at 0h both are asked; at
// 23h only the mirror, so its "latest" stands; at 24h both; at 49h both again.
TEST_F(UpdaterTest, LaggingMirrorIsCorrectedFromTheCodeHostAtMostOnceADay) {
  mirror_.SetManifest(Manifest("1.0.0"));
  github_.SetManifest(Manifest("1.3.0"));
  Options o = Opts();
  // With no Install routine the state is manual, and Install opens the installer's download URL
  // instead.
  o.Install = nullptr;  // not the standard location: offered as a manual download
  auto u = Make(o);

  ASSERT_FALSE(u->Check(base::Context::Background()));
  State s = u->Get();
  EXPECT_EQ(s.State, "manual");
  EXPECT_EQ(s.Version, "1.3.0");
  EXPECT_EQ(mirror_.manifestHits(), 1);
  EXPECT_EQ(github_.manifestHits(), 1);
  ASSERT_FALSE(u->Install());
  EXPECT_EQ(opened_, std::vector<std::string>{github_.Base() + "download/v1.3.0/korvel-setup.exe"});

  clock_.Advance(23h);
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Get().State, "latest") << "within a day the mirror's answer stands";
  EXPECT_EQ(mirror_.manifestHits(), 2);
  EXPECT_EQ(github_.manifestHits(), 1);

  clock_.Advance(1h);
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Get().State, "manual");
  EXPECT_EQ(github_.manifestHits(), 2);

  // A code host that is no newer than the mirror leaves the mirror's release in use.
  github_.SetManifest(Manifest("1.0.0"));
  // More than a day after the last code-host ask, it is asked again; its 1.0.0 is no newer, so the
  // result is latest.
  clock_.Advance(25h);
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Get().State, "latest");
  EXPECT_EQ(github_.manifestHits(), 3);
}

// With no mirror there is no daily limit; each Check asks the code host.
TEST_F(UpdaterTest, WithoutAMirrorTheCodeHostIsAskedEveryTime) {
  github_.SetManifest(Manifest("1.0.0"));
  auto u = Make(Opts(false));
  ASSERT_FALSE(u->Check(base::Context::Background()));
  ASSERT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Get().State, "latest");
  EXPECT_EQ(github_.manifestHits(), 2);
}

// The code host offers 1.1.0 only for linux-amd64, so the result is manual and Install opens the
// releases "latest" page. Each kind of mirror failure makes the check fall through to the code
// host: an HTTP error, a missing manifest, a signature from another key, and a body that is not
// JSON.
TEST_F(UpdaterTest, AMirrorThatFailsPassesToTheNextSource) {
  github_.SetManifest(Manifest("1.1.0", "linux-amd64"));
  auto u = Make(Opts());

  struct Case {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      {"server error", "oops", 503},
      {"not found", "", 404},
      {"bad signature", Signer().Manifest(ReleaseJson("9.0.0", "windows-amd64", kSetup, installer_)), 200},
      {"not a manifest", "<html>", 200},
  };
  int before = github_.manifestHits();
  for (const auto& c : cases) {
    mirror_.SetManifest(c.body, c.status);
    // Only an hour passes between cases, yet the code host is asked each time, so a failing mirror
    // does not wait for the daily limit.
    clock_.Advance(1h);
    ASSERT_FALSE(u->Check(base::Context::Background())) << c.name;
    State s = u->Get();
    EXPECT_EQ(s.State, "manual") << c.name << ": no installer for this platform";
    EXPECT_EQ(s.Version, "1.1.0") << c.name;
    EXPECT_EQ(github_.manifestHits(), ++before) << c.name;
  }
  ASSERT_FALSE(u->Install());
  EXPECT_EQ(opened_.back(), github_.Base() + "latest");

  // Every source failing reports the last failure.
  github_.SetManifest("gone", 500);
  // The reported error is the code host's HTTP 500 rather than the mirror's 503, showing that the
  // code host is the last source tried.
  mirror_.SetManifest("", 503);
  base::Error err = u->Check(base::Context::Background());
  EXPECT_EQ(err.Message(), "没能检查更新：发布地址返回 HTTP 500");
  EXPECT_EQ(u->Get().State, "failed");
  EXPECT_EQ(u->Get().Error, err.Message());
}

// A refused connection and a body cut short each get their own message.
TEST_F(UpdaterTest, ManifestReadProblemsHaveTheirOwnWords) {
  std::string closed;
  {
    // The server is created and destroyed at once, so nothing is expected to listen at its URL.
    testsupport::RawServer gone([](testsupport::RawServer::Conn&) {});
    closed = gone.Url("/");
  }
  testsupport::RawServer cut([](testsupport::RawServer::Conn& c) {
    c.ReadRequest();
    // Promises 5000 bytes, sends only a fragment, then the handler returns, so the manifest read
    // ends early.
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n{\"release\":");
  });
  struct Case {
    std::string github, want;
  } cases[] = {
      {closed, "没能检查更新：连不上发布地址"},
      {cut.Url("/"), "没能检查更新：读更新信息时断开了"},
  };
  for (const auto& c : cases) {
    Options o = Opts(false);
    o.GitHub = c.github;
    auto u = Make(o);
    EXPECT_EQ(u->Check(base::Context::Background()).Message(), c.want);
  }
}

// A second Check while the first is held inside its manifest request returns no error at once and
// leaves the state alone; only one manifest request is made.
TEST_F(UpdaterTest, ACheckWhileOneRunsReturnsAtOnce) {
  mirror_.SetManifest(Manifest("1.0.0"));
  mirror_.Hold();
  auto u = Make(Opts());
  auto first = std::async(std::launch::async, [&] { return u->Check(base::Context::Background()); });
  // Waits until the first check is inside the request, so the second one surely overlaps it.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return mirror_.manifestHits() > 0; })) << "the check never asked";
  EXPECT_EQ(u->Get().State, "checking");
  EXPECT_FALSE(u->Check(base::Context::Background()));
  EXPECT_EQ(u->Get().State, "checking");
  EXPECT_FALSE(u->Get().CheckedAt) << "the second call changed nothing";
  mirror_.Release();
  EXPECT_FALSE(testsupport::Await(first, "the released check"));
  EXPECT_EQ(u->Get().State, "latest");
  EXPECT_EQ(mirror_.manifestHits(), 1);
}

TEST_F(UpdaterTest, GetShowsLiveDownloadProgress) {
  mirror_.SetManifest(Manifest("1.2.0"));
  mirror_.SetFile("1.2.0", kSetup, installer_);
  mirror_.HoldFilesHalfway();
  auto u = Make(Opts());
  // Refresh returns while the check continues in the background, which is why Get is polled, for
  // at most 3000 * 5ms = 15s.
  ASSERT_FALSE(u->Refresh());
  State s;
  for (int i = 0; i < 3000; ++i) {
    s = u->Get();
    if (s.State == "downloading" && s.Done > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s.State, "downloading");
  EXPECT_EQ(s.Version, "1.2.0");
  EXPECT_GT(s.Done, 0);
  // Only the first half has been sent, so Done is at most 102400 of the 204800 bytes.
  EXPECT_LE(s.Done, static_cast<std::int64_t>(installer_.size() / 2));
  EXPECT_EQ(s.Total, static_cast<std::int64_t>(installer_.size()));
  mirror_.Release();
  for (int i = 0; i < 3000 && u->Get().State == "downloading"; ++i) std::this_thread::sleep_for(5ms);
  s = u->Get();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Done, 0) << "progress is shown only while downloading";
  u->Close();
}

// Close during a download cancels it: the state becomes failed with the cancel message, Refresh
// afterwards does nothing, and the folder is left empty.
TEST_F(UpdaterTest, CloseCancelsACheckInProgress) {
  mirror_.SetManifest(Manifest("1.2.0"));
  mirror_.SetFile("1.2.0", kSetup, installer_);
  mirror_.HoldFilesHalfway();
  auto u = Make(Opts());
  ASSERT_FALSE(u->Refresh());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return u->Get().Done > 0; })) << "the download never began";
  u->Close();  // returns only once the background check has ended
  State s = u->Get();
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, "新版本 1.2.0 没有下载下来：已取消下载");
  EXPECT_FALSE(u->Refresh()) << "after Close a refresh does nothing";
  // Releases the held handler so the server can finish its half-sent response.
  mirror_.Release();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_ / "update")) names.push_back(e.path().filename().string());
  EXPECT_TRUE(names.empty());
}

// FirstCheck of 1ms and Interval of 5ms make the loop run quickly. It keeps asking while the
// answer is latest and stops asking once an update is ready.
TEST_F(UpdaterTest, BackgroundChecksRepeatUntilAnUpdateIsOffered) {
  mirror_.SetManifest(Manifest("1.0.0"));
  Options o = Opts();
  o.FirstCheck = 1ms;
  o.Interval = 5ms;
  auto u = Make(o);
  u->Start();
  u->Start();  // a second start adds no second loop
  for (int i = 0; i < 6000 && mirror_.manifestHits() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(mirror_.manifestHits(), 3);

  // Once an update is ready, background checks leave it alone.
  mirror_.SetManifest(Manifest("1.2.0"));
  mirror_.SetFile("1.2.0", kSetup, installer_);
  for (int i = 0; i < 6000 && u->Get().State != "ready"; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(u->Get().State, "ready");
  int hits = mirror_.manifestHits();
  // 100ms spans twenty intervals, so any further background check would show up as a manifest hit.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(mirror_.manifestHits(), hits);
  u->Close();
}

}  // namespace
}  // namespace update
