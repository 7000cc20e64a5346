/*
 * Drives the chat application: detection, import and one-click install. Detection uses the
 * registry's link command or uninstall entry, or on Linux the desktop's handler for the link
 * scheme and its menu entry. status() caches the result under mu_, and Import opens a link
 * carrying a Base64 JSON provider. Install reads latest.yml from the feed, picks the installer
 * matching the processor, downloads it with a SHA-512 check, runs it silently, finds it again
 * through the uninstall entry and starts it once. A successful Install clears the cache so the
 * next status() detects afresh.
 */
#include "cherry/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "install/get.h"

namespace cherry {

namespace {

constexpr const char* kOfficialFeed = "https://releases.cherry-ai.com";
// The same 1 MiB cap bounds both the download in manifest() and parseManifest.
constexpr std::size_t kManifestCap = 1 << 20;
constexpr std::size_t kLineCap = 1 << 16;
constexpr auto kManifestLimit = std::chrono::seconds(30);
// A result that is missing or has a problem is reused for this long before status() detects again.
constexpr auto kDetectFresh = std::chrono::seconds(3);

constexpr const char* kLinkKey = "Software\\Classes\\cherrystudio\\shell\\open\\command";
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

constexpr const char* kNotInstallable = "这台电脑不能一键安装 Cherry Studio，请从官网下载";
constexpr const char* kNoManifest = "读不到 Cherry Studio 的最新版本";
constexpr const char* kBadManifest = "清单格式不对";
constexpr const char* kNoSetup = "Cherry Studio 没有给出这台电脑能用的版本或校验值，没有安装";
constexpr const char* kSetupUnfinished = "Cherry Studio 安装程序没有完成";
constexpr const char* kSetupNotFound = "Cherry Studio 安装程序结束了，但没有找到装好的程序";
constexpr const char* kNotDetected = "没有检测到 Cherry Studio";
constexpr const char* kOpenOnce = "先打开一次 Cherry Studio，它会登记导入链接，然后点重新检测";
constexpr const char* kCannotOpen = "当前环境不能打开其他应用";

class noRegistry : public Registry {
 public:
  bool Read(Hive, const std::string&, const std::string&, std::string&) const override { return false; }
  std::vector<std::string> Subkeys(Hive, const std::string&) const override { return {}; }
};

// White space, then single and double quotes, off both ends.
std::string unquote(std::string_view s) {
  std::string t = base::TrimSpace(s);
  // Strips every leading and trailing quote, not matched pairs: "  'x'  " and "\"'x\"" both give
  // "x", and text made only of quotes gives "".
  std::size_t a = t.find_first_not_of("'\"");
  if (a == std::string::npos) return "";
  std::size_t b = t.find_last_not_of("'\"");
  return t.substr(a, b - a + 1);
}

bool blankStart(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The Exec program of a menu entry's [Desktop Entry] section.
std::string entryProgram(std::string_view entry) {
  bool inEntry = false;
  std::size_t start = 0;
  // The last line may lack "\n". start is then set to size+1, so that line is still read and the
  // loop ends after it.
  while (start <= entry.size()) {
    std::size_t end = entry.find('\n', start);
    std::string line = base::TrimSpace(entry.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                                          : end - start));
    start = end == std::string_view::npos ? entry.size() + 1 : end + 1;
    if (line.starts_with("[")) {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || !line.starts_with("Exec=")) continue;
    std::string exec = base::TrimSpace(line.substr(5));
    // The first Exec line inside [Desktop Entry] decides. A quoted program is taken up to the
    // closing quote (none gives ""); otherwise it is taken up to the first blank, so
    // "Exec=/opt/a/a %U" gives "/opt/a/a".
    if (exec.starts_with("\"")) {
      auto close = exec.find('"', 1);
      return close == std::string::npos ? "" : exec.substr(1, close - 1);
    }
    return exec.substr(0, exec.find(' '));
  }
  return "";
}

}  // namespace

const Registry& NoRegistry() {
  static const noRegistry none;
  return none;
}

// ---- texts ----------------------------------------------------------------

std::string program(std::string_view command) {
  std::string t = base::TrimSpace(command);
  // A quoted command yields its quoted text, or the rest when the quote is unclosed. Otherwise the
  // path runs up to and including the first ".exe" in any case, so "C:\\A\\a.EXE,0" gives
  // "C:\\A\\a.EXE". AsciiLower keeps byte positions, so the index found in the lowered copy is
  // valid in t.
  if (t.starts_with("\"")) {
    auto close = t.find('"', 1);
    return close == std::string::npos ? t.substr(1) : t.substr(1, close - 1);
  }
  auto at = base::AsciiLower(t).find(".exe");
  return at == std::string::npos ? "" : t.substr(0, at + 4);
}

std::string setupSuffix(const std::string& arch) { return std::string("-win-") + (arch == "arm64" ? "arm64" : "x64") + "-setup.exe"; }

base::Error parseManifest(std::string_view text, manifestData& out) {
  out = manifestData{};
  if (text.size() > kManifestCap) return base::Error::New("清单超过 1048576 字节");
  bool inFiles = false;
  bool haveVersion = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.size() > kLineCap) return base::Error::New("清单的一行超过 65536 字节");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Unindented lines are top-level keys: each one turns the files section on or off and may set
    // the version. Only indented lines inside "files:" reach the item parsing below.
    if (!blankStart(line)) {
      inFiles = line.starts_with("files:");
      if (line.starts_with("version:")) {
        out.Version = unquote(line.substr(8));
        haveVersion = true;
      }
      continue;
    }
    if (!inFiles) continue;
    std::string item = base::TrimSpace(line);
    // "- " opens a new entry. Keys seen before any entry are ignored, and a repeated key
    // overwrites the earlier value in the same entry.
    if (item.starts_with("- ")) {
      out.Files.emplace_back();
      item = base::TrimSpace(item.substr(2));
    }
    if (out.Files.empty()) continue;
    auto colon = item.find(':');
    if (colon == std::string::npos) continue;
    std::string key = base::TrimSpace(item.substr(0, colon));
    std::string value = unquote(item.substr(colon + 1));
    manifestFile& f = out.Files.back();
    if (key == "url") {
      f.URL = value;
    } else if (key == "sha512") {
      f.Sum = value;
    } else if (key == "size") {
      std::int64_t n = 0;
      // At most 18 digits keeps std::stoll below the int64 limit. Anything else, such as "-1" or
      // "12MB", gives size 0.
      bool digits = !value.empty() && value.size() <= 18;
      for (char c : value) digits = digits && base::IsAsciiDigit(c);
      if (digits) n = std::stoll(value);
      f.Size = n;
    }
  }
  if (!haveVersion || out.Version.empty() || out.Files.empty()) return base::Error::New(kBadManifest);
  return {};
}

base::Error importLink(const imageapp::Provider& p, std::string& out) {
  base::json::Value data = base::json::Value::object();
  data["id"] = p.ID;
  data["baseUrl"] = p.BaseURL;
  data["apiKey"] = p.APIKey;
  data["name"] = p.Name;
  data["type"] = p.Type;
  std::string text;
  try {
    text = data.dump();
  } catch (const std::exception&) {
    return base::Error::New("导入链接的内容不是有效的 UTF-8");
  }
  // std::map orders the keys, so "data" precedes "v". QueryEscape percent-encodes the "+", "/" and
  // "=" that Base64 can produce.
  out = "cherrystudio://providers/api-keys?" + base::url::FormEncode(std::map<std::string, std::string>{
                                                    {"data", base::Base64Encode(text)}, {"v", "1"}});
  return {};
}

// ---- construction ---------------------------------------------------------

App::App(OpenURL open, std::string path, std::string feed, std::string apps, bool noInstall)
    : open_(std::move(open)),
      path_(std::move(path)),
      feed_(std::move(feed)),
      apps_(std::move(apps)),
      noInstall_(noInstall) {
  goos = base::os::RunningOS();
  arch = base::os::RunningArch();
  env = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
  };
  linkHandler = [] {
    base::proc::Command c;
    c.path = "xdg-mime";
    c.args = {"query", "default", "x-scheme-handler/cherrystudio"};
    c.capture = base::proc::Capture::Separate;
    c.timeout = std::chrono::seconds(10);
    base::proc::Result r;
    if (base::proc::Run(base::Context::Background(), c, r)) return std::string();
    return base::TrimSpace(r.out);
  };
  // Follows the XDG layout: an absolute XDG_DATA_HOME or else $HOME/.local/share comes first, then
  // each absolute XDG_DATA_DIRS entry. The lambda calls env at call time, so a replaced env is
  // honoured.
  dataDirs = [this] {
    std::vector<std::string> out;
    std::string home = env("HOME");
    std::string data = env("XDG_DATA_HOME");
    if (base::fs::IsAbs(data)) out.push_back(data);
    else if (!home.empty()) out.push_back(base::fs::Join(home, ".local/share"));
    std::string dirs = env("XDG_DATA_DIRS");
    if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t colon = dirs.find(':', start);
      std::string d = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (base::fs::IsAbs(d)) out.push_back(d);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    return out;
  };
}

std::unique_ptr<App> App::New(OpenURL open, std::string path, std::string feed, std::string apps, bool noInstall) {
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<App>(new App(std::move(open), std::move(path), std::move(feed), std::move(apps), noInstall));
}

// ---- detection ------------------------------------------------------------

std::string App::registered() {
  for (auto hive : {Registry::Hive::CurrentUser, Registry::Hive::LocalMachine}) {
    std::string command;
    if (!registry->Read(hive, kLinkKey, "", command)) continue;
    std::string p = program(command);
    if (!p.empty()) return p;
  }
  return "";
}

void App::uninstall(std::string& path, std::string& version) {
  path.clear();
  version.clear();
  for (auto hive : {Registry::Hive::CurrentUser, Registry::Hive::LocalMachine}) {
    for (const auto& sub : registry->Subkeys(hive, kUninstallKey)) {
      std::string key = std::string(kUninstallKey) + "\\" + sub;
      std::string name, displayVersion, icon, location;
      registry->Read(hive, key, "DisplayName", name);
      // The first uninstall subkey whose DisplayName starts with the application's name ends the
      // search, even when it yields no path. Failed reads leave values empty.
      if (!name.starts_with("Cherry Studio")) continue;
      registry->Read(hive, key, "DisplayVersion", displayVersion);
      registry->Read(hive, key, "DisplayIcon", icon);
      registry->Read(hive, key, "InstallLocation", location);
      path = program(icon);
      if (path.empty() && !location.empty()) {
        std::string folder = base::TrimSpace(location);
        // An InstallLocation like "\"C:\\Apps\\X\\\"" loses its quotes and trailing backslashes
        // before the program name is appended.
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
        while (!folder.empty() && folder.back() == '\\') folder.pop_back();
        path = folder + "\\Cherry Studio.exe";
      }
      version = displayVersion;
      return;
    }
  }
}

std::string App::linkProgram() {
  std::string handler = linkHandler ? linkHandler() : "";
  // A file name only: the desktop's answer never points outside the menu folders.
  if (handler.empty() || handler.find('/') != std::string::npos || !handler.ends_with(".desktop")) return "";
  // The first folder where the entry can be read decides. An entry there without a usable Exec
  // gives "" instead of looking in later folders, and a bare program name is searched on PATH.
  for (const auto& dir : dataDirs ? dataDirs() : std::vector<std::string>{}) {
    std::string text;
    if (base::fs::ReadFile(base::fs::Join(base::fs::Join(dir, "applications"), handler), text, 1 << 20)) continue;
    std::string exec = entryProgram(text);
    if (exec.empty()) return "";
    if (base::fs::IsAbs(exec)) return exec;
    return base::proc::LookPath(exec);
  }
  return "";
}

void App::locate(std::string& path, std::string& problem) {
  problem.clear();
  // On Linux the problem stays empty. Elsewhere a path found only through the uninstall entry
  // means the link command is not registered yet, so the path comes with the open-once advice.
  if (goos == "linux") {
    path = linkProgram();
    return;
  }
  path = registered();
  if (!path.empty()) return;
  std::string version;
  uninstall(path, version);
  if (!path.empty()) problem = kOpenOnce;
}

imageapp::Status App::status() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = clock->Now();
  bool fresh = checked_ && now - *checked_ < kDetectFresh;
  // A found program with no problem is kept until Install clears it. Otherwise detection reruns at
  // most once per kDetectFresh. Detection runs while mu_ is held, so concurrent callers wait for
  // it.
  if (!(!found_.empty() && problem_.empty()) && !fresh) {
    checked_ = now;
    std::string path = path_;
    std::string problem;
    // Order of sources: the fixed path from construction, then the environment variable, then
    // locate().
    if (path.empty()) path = env ? env("KORVEL_CHERRY_APP") : "";
    if (path.empty()) locate(path, problem);
    found_.clear();
    version_.clear();
    problem_.clear();
    // A path is kept only if it exists on disk. The version always comes from the uninstall entry,
    // whatever source gave the path.
    if (!path.empty() && base::fs::Exists(path)) {
      found_ = path;
      std::string ignored;
      uninstall(ignored, version_);
      problem_ = problem;
    }
  }
  imageapp::Status s;
  s.Installed = !found_.empty();
  s.Path = found_;
  s.Version = version_;
  s.Error = problem_;
  return s;
}

imageapp::Status App::Status(const base::Context&) { return status(); }

base::Error App::Import(const base::Context&, const imageapp::Provider& p) {
  imageapp::Status s = status();
  if (!s.Installed) return base::Error::New(kNotDetected);
  // A detection problem blocks the import, since the link would not reach the program.
  if (!s.Error.empty()) return base::Error::New(s.Error);
  if (!open_) return base::Error::New(kCannotOpen);
  std::string link;
  if (auto e = importLink(p, link)) return e;
  return open_(link);
}

// ---- install --------------------------------------------------------------

// The feed serves Windows installers only.
bool App::Installable() { return !noInstall_ && goos == "windows"; }

install::Progress App::Progress() { return install_.Get(); }

base::Error App::Install(const base::Context& ctx) {
  if (!Installable()) return base::Error::New(kNotInstallable);
  // When Begin refuses, this returns no error and nothing is fetched.
  if (!install_.Begin()) return {};
  std::string path;
  base::Error err = fetchCherry(ctx, path);
  if (!err) {
    std::lock_guard<std::mutex> lock(mu_);
    found_.clear();
    problem_.clear();
    // Resetting checked_ together with found_ makes the next status() detect at once.
    checked_.reset();
  }
  install_.Finish(err);
  return err;
}

base::Error App::manifest(const base::Context& ctx, const std::string& url, manifestData& out) {
  std::string body;
  if (auto e = install::GetCapped(ctx, url, kManifestLimit, kManifestCap, body)) return e;
  return parseManifest(body, out);
}

base::Error App::fetchCherry(const base::Context& ctx, std::string& path) {
  path.clear();
  std::string feed = feed_.empty() ? kOfficialFeed : feed_;
  while (!feed.empty() && feed.back() == '/') feed.pop_back();
  std::string suffix = setupSuffix(arch);
  manifestData m;
  if (auto e = manifest(ctx, feed + "/latest.yml", m)) return base::Error::Wrap(kNoManifest, e);
  const manifestFile* chosen = nullptr;
  for (const auto& f : m.Files)
    if (f.URL.ends_with(suffix) && f.URL.find('/') == std::string::npos) chosen = &f;
  if (!chosen || chosen->Sum.empty()) return base::Error::New(kNoSetup);
  std::string version = m.Version;
  install_.Set([&version](install::Progress& p) { p.Version = version; });
  std::string url = feed + "/" + chosen->URL;
  std::string dir = base::fs::Join(tempDir.empty() ? std::filesystem::temp_directory_path().string() : tempDir,
                                   "korvel-cherry");
  std::string installer;
  if (auto e = install::Fetch(ctx, url, dir, install_, url, chosen->Size, "sha512", chosen->Sum, installer,
                              fetchOptions))
    return e;
  base::Error err = runSetup(ctx, installer, path);
  ::unlink(installer.c_str());  // the installer is not kept, whatever the outcome
  return err;
}

base::Error App::runSetup(const base::Context& ctx, const std::string& installer, std::string& path) {
  path.clear();
  // The download is verified against the feed's checksum; the installer may run.
  ::chmod(installer.c_str(), 0700);
  base::proc::Command c;
  c.path = installer;
  c.args = {"/S"};
  c.capture = base::proc::Capture::Combined;
  c.timeout = setupLimit;
  base::proc::Result r;
  // Combined output and the run error form one message. The outer TrimSpace drops the joining
  // blank when the output is empty: "" and "timeout" give "timeout".
  if (auto e = base::proc::Run(ctx, c, r))
    return base::Error::New(std::string(kSetupUnfinished) + "：" +
                            base::TrimSpace(base::TrimSpace(r.out) + " " + e.Message()));
  std::string version;
  // The installer reports no path, so the freshly written uninstall entry is read to find one.
  uninstall(path, version);
  if (path.empty()) return base::Error::New(kSetupNotFound);
  startOnce(path);
  return {};
}

void App::startOnce(const std::string& path) {
  base::proc::Command c;
  c.path = path;
  c.capture = base::proc::Capture::None;
  // Only so that it registers its link scheme; a failed start changes nothing.
  (void)base::proc::StartDetached(c);
}

}  // namespace cherry
