// Installing and upgrading Magpie: the release manifest on Magpie's website,
// the asset for this computer, the verified download, putting the new
// executable in place (with a ".old" backup and a roll-back), the Linux menu
// entry, and making an older running gateway quit so the new one can start.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <set>
#include <thread>

#include "base/ascii.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os.h"
#include "base/process.h"
#include "base/text.h"
#include "install/get.h"
#include "install/macapp.h"
#include "magpie/app.h"
#include "magpie/paths.h"

namespace magpie {

namespace {

using Json = nlohmann::ordered_json;

// Upper bound in bytes (1 MiB) on the release manifest, applied both to the download in getJSON
// and to the JSON parser.
constexpr std::size_t kManifestCap = 1 << 20;
constexpr auto kManifestLimit = std::chrono::seconds(20);
// Interval between checks while waitGone waits for an old gateway to disappear.
constexpr auto kPollGone = std::chrono::milliseconds(300);

constexpr const char* kNotInstallable = "这台电脑不能一键安装 Magpie，请从官网下载";
constexpr const char* kNoManifest = "读不到 Magpie 的最新版本";
constexpr const char* kNoAsset = "Magpie 官网没有给出这台电脑能用的版本或校验值，没有安装";
constexpr const char* kCannotMoveOld = "没能换下旧的 Magpie";
constexpr const char* kCannotPlace = "没能放进安装目录";
constexpr const char* kNotStarted = "Magpie 已装好，但没能启动";

// Accepts only a 64-character lower-case hex digest; an upper-case or shorter value makes
// fetchMagpie refuse the asset.
bool sha256Text(const std::string& s) {
  static const std::regex pattern("^[0-9a-f]{64}$");
  return std::regex_match(s, pattern);
}

// The hint of the quit message: where the user quits Magpie by hand.
std::string quitHint(const std::string& goos) {
  if (goos == "darwin") return "点屏幕顶部菜单栏里的 Magpie 图标，退出 Magpie";
  if (goos == "windows") return "右键任务栏右下角的 Magpie 图标，退出 Magpie";
  return "从托盘图标退出 Magpie，或关掉运行它的终端";
}

// Removes a downloaded file on every way out; after a successful rename it
// no longer exists under that name and nothing happens.
struct Leftover {
  // Path of the downloaded file to remove; clearing it cancels the removal.
  std::string path;
  ~Leftover() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// ---- tables and texts -----------------------------------------------------

std::string asset(const std::string& goos, const std::string& arch, bool webKit) {
  // For example, linux with arch "amd64" gives "magpie-linux-amd64" when the web-view library
  // exists and "magpie-cli-linux-amd64" otherwise; an unknown platform gives "", which fetchMagpie
  // rejects.
  if (goos == "darwin") return "magpie-darwin-" + arch + ".zip";
  if (goos == "windows") return "magpie-windows-" + arch + ".exe";
  if (goos == "linux") return (webKit ? "magpie-linux-" : "magpie-cli-linux-") + arch;
  return "";
}

std::string menuEntryText(const std::string& path) {
  // "%u" lets the desktop pass a clicked "magpie:" link as the argument, matching the scheme
  // handler declared under MimeType.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=magpie\n"
         "Comment=Every agent's model. One place.\n"
         "Exec=" +
         path +
         " %u\n"
         "Icon=magpie\n"
         "Categories=Development;Utility;\n"
         "MimeType=x-scheme-handler/magpie;\n"
         "Terminal=false\n";
}

// Splits on ASCII whitespace and keeps each field that is all digits, deduplicated in first-seen
// order; e.g. "412\n88 412\nabc" gives {412, 88}.
std::vector<int> processIDs(std::string_view output) {
  std::vector<int> out;
  std::set<int> seen;
  std::string field;
  auto take = [&] {
    // Nine digits at most keeps std::stoi within int range (999999999 < 2^31), so it cannot throw;
    // empty fields from repeated whitespace are skipped here.
    bool digits = !field.empty() && field.size() <= 9;
    for (char c : field) digits = digits && base::IsAsciiDigit(c);
    if (digits) {
      int id = std::stoi(field);
      if (id > 0 && seen.insert(id).second) out.push_back(id);
    }
    field.clear();
  };
  for (char c : output) {
    if (base::IsAsciiSpace(c)) take();
    else field += c;
  }
  // Flushes the last field when the output does not end in whitespace.
  take();
  return out;
}

// ---- the capability -------------------------------------------------------

bool App::Installable() { return (goos == "linux" || goos == "windows" || goos == "darwin") && !home.empty(); }

install::Progress App::Progress() { return install_.Get(); }

// Runs in stages: pick the target under the lock, download and place without holding it, then,
// under the lock again, record the new path, quit an older gateway and start the new one.
base::Error App::Install(const base::Context& ctx) {
  if (!Installable()) return base::Error::New(kNotInstallable);
  // When the tracker's Begin gives false, nothing is fetched and no error is returned.
  if (!install_.Begin()) return {};
  std::string target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // mu_ is released before the download, so other calls are not blocked for its whole duration.
    target = upgradeTarget();
  }
  std::string path;
  base::Error err = fetchMagpie(ctx, target, path);
  if (!err) {
    std::lock_guard<std::mutex> lock(mu_);
    found_ = path;
    missedAt_.reset();
    // The old gateway has to be gone first: prepare returns at once when hello gets an answer, so
    // the new executable would otherwise never start.
    err = quitRunning(ctx);
    if (!err) {
      std::string started;
      // An executable that is in place but will not start is reported wrapped in kNotStarted,
      // distinct from a download failure.
      if (auto e = prepare(ctx, started)) err = base::Error::Wrap(kNotStarted, e);
    }
  }
  // Finish gets the same error that is returned, so progress readers and the caller agree.
  install_.Finish(err);
  return err;
}

// ---- where the new executable goes ----------------------------------------

std::string App::upgradeTarget() {
  // An empty result means no existing executable is replaced, and fetchMagpie installs into a
  // default folder.
  std::string path = binaryPath();
  if (path.empty()) return "";
  // A fixture never replaces a Magpie of the real user: outside its own home
  // and applications folder a fresh copy is installed instead.
  if (isolated() && !inside(goos, path, home) && !inside(goos, path, apps_)) return "";
  return path;
}

base::Error App::fetchMagpie(const base::Context& ctx, const std::string& target, std::string& path) {
  path.clear();
  std::string base = site_.empty() ? kOfficialSite : site_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Json manifest;
  if (auto e = getJSON(ctx, base + "/api/latest", manifest)) return base::Error::Wrap(kNoManifest, e);

  // The web-view check runs only on Linux; webKit, when set, replaces the probe.
  std::string name = asset(goos, arch, goos == "linux" && (webKit ? webKit() : hasWebKit()));
  const Json* entry = nullptr;
  if (manifest.is_object()) {
    auto assets = manifest.find("assets");
    if (assets != manifest.end() && assets->is_object()) {
      auto it = assets->find(name);
      // A missing "assets" object or a non-object entry both leave entry null and end in kNoAsset.
      if (it != assets->end() && it->is_object()) entry = &*it;
    }
  }
  auto text = [](const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!entry) return base::Error::New(kNoAsset);
  std::string official = text(*entry, "url");
  std::string sum = text(*entry, "sha256");
  std::int64_t size = 0;
  // "size" is optional and stays 0 when absent, but a present non-integer value rejects the whole
  // asset.
  if (auto it = entry->find("size"); it != entry->end()) {
    if (!it->is_number_integer()) return base::Error::New(kNoAsset);
    size = it->get<std::int64_t>();
  }
  // The asset URL must begin with the downloads prefix and carry a well-formed digest; otherwise
  // nothing is downloaded.
  if (name.empty() || downloads.empty() || !official.starts_with(downloads) || !sha256Text(sum))
    return base::Error::New(kNoAsset);

  std::string version = manifest.is_object() ? text(manifest, "version") : "";
  // The version is recorded for progress even when the manifest gives none, in which case it is
  // empty.
  install_.Set([&version](install::Progress& p) { p.Version = version; });
  // A mirror is a prefix put in front of the full official URL; the official URL is still passed
  // to Fetch alongside it.
  std::string url = mirror_.empty() ? official : mirror_ + official;

  if (goos == "darwin") {
    std::string folder = apps_.empty() ? install::Applications() : apps_;
    std::string archive;
    if (auto e = install::Fetch(ctx, url, folder, install_, official, size, "sha256", sum, archive, fetchOptions))
      return e;
    // The zip is removed once the bundle is unpacked, or on any failure.
    Leftover zip{archive};
    std::string bundle;
    if (auto e = install::MacApp(ctx, archive, "magpie.app", folder, bundle)) return e;
    // On macOS the executable is the one inside the unpacked bundle; place is not used, so no
    // ".old" backup is made here.
    path = bundle + "/Contents/MacOS/magpie";
    return {};
  }

  std::string dir, file;
  if (!target.empty()) {
    dir = dirFor(goos, target);
    file = baseFor(goos, target);
  } else if (goos == "windows") {
    // Without LOCALAPPDATA the default folder is home\AppData\Local\Programs\magpie.
    std::string local = lookup("LOCALAPPDATA");
    if (local.empty()) local = joinFor(goos, joinFor(goos, home, "AppData"), "Local");
    dir = joinFor(goos, joinFor(goos, local, "Programs"), "magpie");
    file = "magpie.exe";
  } else {
    // Elsewhere a fresh install goes to ~/.local/bin/magpie.
    dir = joinFor(goos, joinFor(goos, home, ".local"), "bin");
    file = "magpie";
  }
  if (auto e = place(ctx, url, dir, file, install_, official, size, "sha256", sum, path)) return e;
  // Only the web-view build (name "magpie-linux-…") gets a menu entry; the CLI build's name starts
  // with "magpie-cli-".
  if (goos == "linux" && name.starts_with("magpie-linux-")) return menuEntry(path);
  return {};
}

base::Error App::place(const base::Context& ctx, const std::string& url, const std::string& dir,
                       const std::string& file, install::Tracker& tracker, const std::string& official,
                       std::int64_t size, const std::string& algorithm, const std::string& sum, std::string& path) {
  path.clear();
  std::string fetched;
  if (auto e = install::Fetch(ctx, url, dir, tracker, official, size, algorithm, sum, fetched, fetchOptions))
    return e;
  // Until the rename below succeeds, every return removes the downloaded file.
  Leftover leftover{fetched};
  // The executable bit is set before swapping, so dest never holds a non-executable file.
  if (::chmod(fetched.c_str(), 0755) != 0) return base::os::PathError("chmod", fetched, errno);

  std::string dest = joinFor(goos, dir, file);
  std::string backup = dest + ".old";
  ::unlink(backup.c_str());  // a backup of an earlier install; its absence is fine
  // ENOENT means there was no previous executable, which is a first install and not an error.
  if (::rename(dest.c_str(), backup.c_str()) != 0 && errno != ENOENT)
    return base::Error::Wrap(kCannotMoveOld, base::os::RenameError(dest, backup, errno));
  // Order matters: the old file becomes dest.old first, then the download becomes dest; if this
  // second rename fails, the first is undone.
  if (::rename(fetched.c_str(), dest.c_str()) != 0) {
    base::Error err = base::os::RenameError(fetched, dest, errno);
    // Put the old executable back; if even that fails the backup keeps it.
    (void)::rename(backup.c_str(), dest.c_str());
    return base::Error::Wrap(kCannotPlace, err);
  }
  // Disarms the cleanup so the placed executable is kept.
  leftover.path.clear();
  path = dest;
  return {};
}

base::Error App::menuEntry(const std::string& path) {
  // XDG_DATA_HOME wins; without it the entry goes under ~/.local/share/applications.
  std::string data = lookup("XDG_DATA_HOME");
  if (data.empty()) data = joinFor(goos, joinFor(goos, home, ".local"), "share");
  std::string folder = joinFor(goos, data, "applications");
  if (auto e = base::fs::MakeDirs(folder, 0755)) return e;
  // Written atomically with mode 0644, so a reader never sees a partly written entry.
  if (auto e = base::fs::WriteAtomic(joinFor(goos, folder, "magpie.desktop"), menuEntryText(path), {.mode = 0644u}))
    return e;
  // The menu and "magpie:" links work without these two; their failure
  // (say, no desktop tools installed) does not fail the install.
  (void)runQuiet(base::Context::Background(), "update-desktop-database", {folder});
  (void)runQuiet(base::Context::Background(), "xdg-mime", {"default", "magpie.desktop", "x-scheme-handler/magpie"});
  return {};
}

base::Error App::getJSON(const base::Context& ctx, const std::string& url, Json& dest) {
  std::string body;
  // The body is limited to 20 seconds and 1 MiB before it is parsed.
  if (auto e = install::GetCapped(ctx, url, kManifestLimit, kManifestCap, body)) return e;
  return base::json::Parse(body, dest, kManifestCap);
}

// ---- the old gateway ------------------------------------------------------

base::Error App::quitRunning(const base::Context& ctx) {
  // In isolated mode the only gateway to quit is the driver's own child.
  if (isolated()) {
    if (serving()) {
      install_.Set([](install::Progress& p) { p.State = "restarting"; });
      stopServe();
    }
    return {};
  }
  std::string version;
  // An error from hello means no gateway answers, so there is nothing to quit.
  if (hello(ctx, version)) return {};
  install_.Set([](install::Progress& p) { p.State = "restarting"; });
  int p = 0;
  // The port the gateway listens on determines which processes are asked to quit.
  if (auto e = port(p)) return e;
  std::vector<int> ids = listeners(ctx, p);
  for (int id : ids) askQuit(ctx, id);
  // With no listener found, gone is false and the user is told to quit by hand; otherwise the wait
  // ends once hello fails and no listed process is alive.
  bool gone = !ids.empty() && waitGone(ctx, [&] {
                std::string v;
                if (!hello(ctx, v)) return true;
                for (int id : ids)
                  if (alive(ctx, id)) return true;
                return false;
              });
  if (gone) return {};
  // The message names the platform's way to quit by hand, taken from quitHint.
  return base::Error::New("新版本已装好，但正在运行的 Magpie 没有退出（可能有进行中的请求）；请" + quitHint(goos) +
                          "，再回Korvelin点“重新检测”");
}

std::vector<int> App::listeners(const base::Context& ctx, int port) {
  std::string out;
  if (goos == "windows") {
    // PowerShell prints the owning process id of each listening socket on the port, which
    // processIDs then parses.
    if (powershell(ctx, "(Get-NetTCPConnection -State Listen -LocalPort " + std::to_string(port) + ").OwningProcess",
                   out))
      return {};
    return processIDs(out);
  }
  base::proc::Command command;
  command.path = "lsof";
  // -t prints only process ids; -nP skips host and port name look-ups.
  command.args = {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"};
  command.capture = base::proc::Capture::Separate;
  command.timeout = std::chrono::seconds(20);
  base::proc::Result r;
  // If lsof is missing or fails, no ids are returned and quitRunning reports that the gateway did
  // not quit.
  if (base::proc::Run(ctx, command, r)) return {};
  return processIDs(r.out);
}

void App::askQuit(const base::Context& ctx, int pid) {
  if (goos == "windows") {
    // Without /F: Magpie is asked to close and may finish its requests.
    (void)runQuiet(ctx, "taskkill", {"/PID", std::to_string(pid)});
    return;
  }
  (void)::kill(pid, SIGTERM);  // a process that is already gone is what we want
}

bool App::alive(const base::Context& ctx, int pid) {
  // Windows has no cheap process look-up here; the gateway's answer decides there.
  if (goos == "windows") return false;
  base::proc::Command command;
  command.path = "ps";
  // "stat=" prints the state letters with no header; if ps fails, the process counts as gone.
  command.args = {"-o", "stat=", "-p", std::to_string(pid)};
  command.capture = base::proc::Capture::Separate;
  command.timeout = std::chrono::seconds(20);
  base::proc::Result r;
  if (base::proc::Run(ctx, command, r)) return false;
  std::string stat = base::TrimSpace(r.out);
  // "Z": finished, waiting to be reaped by its parent.
  return !stat.empty() && stat[0] != 'Z';
}

bool App::waitGone(const base::Context& ctx, const std::function<bool()>& check) {
  // Polls check every kPollGone until quitWait has passed; a cancelled ctx gives false at once,
  // and one last check decides after the deadline.
  auto until = std::chrono::steady_clock::now() + quitWait;
  while (std::chrono::steady_clock::now() < until) {
    // check returning false means the process is gone.
    if (!check()) return true;
    if (ctx.WaitFor(kPollGone)) return false;
  }
  return !check();
}

}  // namespace magpie
