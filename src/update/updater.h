// The self-updater: asks the release sources for the signed manifest in the
// background, downloads and verifies a newer installer into a private folder,
// and on the user's word runs it (or, where this copy cannot replace itself,
// opens the download page).
#pragma once

#include <chrono>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "install/fetch.h"
#include "install/progress.h"
#include "update/app_updater.h"
#include "update/manifest.h"
#include "update/state.h"

namespace update {

struct Options {
  std::string Current;    // the running version
  std::string Repo;       // "owner/name" of the release repository; empty disables updating
  std::string Mirror;     // the site's update mirror, optional
  std::string PublicKey;  // 32 raw bytes of the makers' Ed25519 key
  std::string Dir;        // the download folder (data directory + "update")
  // Runs a verified installer; absent when this installation cannot replace itself.
  std::function<base::Error(const std::string& installer)> Install;
  // Ends the program after the given delay. It only schedules the end on the
  // program's own loop and returns at once; the updater keeps no thread for it.
  std::function<void(std::chrono::steady_clock::duration delay)> Quit;
  std::function<base::Error(const std::string& url)> OpenURL;  // opens a page in the browser
  std::string GOOS;    // "windows", "darwin", "linux"; empty means windows/amd64
  std::string GOARCH;  // "amd64", "arm64"

  // Configuration beyond the release settings, and the seams tests use.
  std::string GitHub = "https://github.com/";  // the code-hosting service's web address
  const base::Clock* Clock = nullptr;          // checked_at and the daily code-hosting look; nullptr = real
  std::chrono::steady_clock::duration FirstCheck = std::chrono::seconds(1);
  std::chrono::steady_clock::duration Interval = std::chrono::hours(6);
  std::chrono::steady_clock::duration CheckLimit = std::chrono::minutes(30);
  std::chrono::steady_clock::duration QuitDelay = std::chrono::milliseconds(300);
  const base::http::Client* Client = nullptr;  // manifest reads; nullptr = 20 s per request, proxy from env
  install::FetchOptions Fetch;                 // installer downloads
};

class Updater final : public AppUpdater {
 public:
  // Checks the options; with no Repo the updater exists but never checks.
  static base::Error New(Options options, std::unique_ptr<Updater>& out);
  ~Updater() override;  // closes and waits for its background tasks

  // Background checks: the first after FirstCheck, then every Interval,
  // skipped while an update is ready or offered for manual install.
  void Start() override;
  // Stops the background work and cancels a check in progress; idempotent.
  void Close() override;
  // The state record; while downloading, with live progress.
  State Get() override;
  // "ready": runs the installer and ends the program shortly after;
  // "manual": opens the download page; otherwise an error.
  base::Error Install() override;
  // One check in the background; fails only when updating is disabled.
  base::Error Refresh() override;
  // One check now. Returns at once, without an error, when updating is
  // disabled or another check is running.
  base::Error Check(const base::Context& ctx);

 private:
  explicit Updater(Options options);

  struct Found {
    Release release;
    std::string base;  // the release source it came from
  };

  base::Error check(const base::Context& ctx);
  base::Error latest(const base::Context& ctx, Found& out);
  base::Error fetchManifest(const base::Context& ctx, const std::string& base, Release& out);
  base::Error download(const base::Context& ctx, const std::string& base, const std::string& version,
                       const Asset& asset, std::string& path);
  bool dueGitHub();
  std::vector<std::string> sources() const;
  std::string assetURL(const std::string& base, const std::string& version, const std::string& name) const;
  std::chrono::system_clock::time_point now() const;
  // Runs fn on a background thread that Close waits for.
  void spawn(std::function<void()> fn);

  Options o_;
  std::vector<std::string> bases_;  // the mirror's base, when configured
  std::string github_;              // the code-hosting release base for the repository
  std::unique_ptr<base::http::Client> ownClient_;
  const base::http::Client* client_ = nullptr;

  std::mutex running_;  // held while a check runs

  std::mutex mu_;  // guards the next four
  State st_;
  std::string file_;   // the verified installer
  std::string asset_;  // the download page for manual installs
  std::optional<std::chrono::system_clock::time_point> askedGitHub_;

  install::Tracker tracker_;

  base::Context stop_;
  std::once_flag once_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;  // guards the next two
  std::vector<Task> tasks_;
  bool started_ = false;
};

}  // namespace update
