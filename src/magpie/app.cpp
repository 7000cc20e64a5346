// Construction, the executable, the settings folder and port, who answers on
// the gateway, the installed version and Status.
#include "magpie/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/ascii.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/os.h"
#include "base/process.h"
#include "base/text.h"
#include "magpie/paths.h"
#include "magpie/search.h"

namespace magpie {
namespace {

using Json = base::json::Value;

// Shared byte cap: port reads settings.json with it, the HTTP client allows one byte beyond it,
// and gateway passes it to Parse.
constexpr std::size_t kGatewayCap = 8 << 20;  // answers larger than 8 MiB are refused

// A path counts as usable only when it is non-empty, exists and is not a folder; execute
// permission is not checked.
bool executable(const std::string& path) { return !path.empty() && base::fs::Exists(path) && !base::fs::IsDir(path); }

}  // namespace

// On Windows either a drive form such as "C:\x" or "C:/x", or anything starting with a slash or
// backslash, is absolute; every other system needs a leading '/'. Empty text is never absolute.
bool absoluteFor(const std::string& goos, const std::string& p) {
  if (p.empty()) return false;
  if (goos == "windows")
    return (p.size() >= 3 && base::IsAsciiAlpha(p[0]) && p[1] == ':' &&
            (p[2] == '\\' || p[2] == '/')) ||
           p[0] == '\\' || p[0] == '/';
  return p[0] == '/';
}

std::string joinFor(const std::string& goos, std::string dir, std::string_view name) {
  char sep = '/';
  if (goos == "windows") sep = dir.find('\\') != std::string::npos || dir.find('/') == std::string::npos ? '\\' : '/';
  // No separator is added to an empty folder or to one already ending in the separator or '/'. For
  // example, joinFor("linux", "/home/u", "x") gives "/home/u/x".
  if (!dir.empty() && dir.back() != sep && dir.back() != '/') dir += sep;
  return dir + std::string(name);
}

namespace {

// A port the system considers free right now on the loopback interface.
base::Error freePort(int& out) {
  base::os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return base::Error::New("socket: " + base::os::ErrnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free loopback port, and getsockname then reports which one.
  // It is only free at this moment; another process may take it before the gateway binds it.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.Get(), 1) != 0 ||
      ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::Error::New("listen 127.0.0.1:0: " + base::os::ErrnoText(errno));
  // sin_port is in network byte order, so ntohs is needed to get the plain number.
  out = ntohs(addr.sin_port);
  return {};
}

}  // namespace

// The error is built once on first call and returned by reference, so every caller sees the same
// object.
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::New("没有找到 Magpie；安装后回到Korvelin重新检测");
  return e;
}

const base::Error& ErrNotRunning() {
  static const base::Error e = base::Error::New("Magpie 没有运行");
  return e;
}

const base::Error& ErrSettings() {
  static const base::Error e = base::Error::New("读不懂 Magpie 的设置文件 settings.json，没有改它");
  return e;
}

// ---- versions -------------------------------------------------------------

std::optional<std::vector<unsigned long long>> versionNumbers(std::string_view version) {
  // Normalising trims spaces, drops one leading 'v' and cuts at the first '-', '+' or space. So "
  // v2.10+build" becomes "2.10" and yields {2, 10}.
  std::string v = base::TrimSpace(version);
  if (!v.empty() && v[0] == 'v') v.erase(0, 1);
  auto cut = v.find_first_of("-+ ");
  if (cut != std::string::npos) v.resize(cut);
  std::vector<unsigned long long> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = v.find('.', start);
    std::string part = v.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Each dot-separated part must be 1 to 18 digits, so empty text, "1..2", "1." or a letter give
    // nullopt. Eighteen digits always fit in unsigned long long, so stoull cannot overflow.
    if (part.empty() || part.size() > 18) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    out.push_back(std::stoull(part));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

bool older(std::string_view a, std::string_view b) {
  auto na = versionNumbers(a);
  auto nb = versionNumbers(b);
  // An unreadable a is older only than a readable b. Two unreadable versions count as equal, so
  // the result is false.
  if (!na) return nb.has_value();
  if (!nb) return false;
  // Missing trailing parts count as zero, so "1.2" and "1.2.0" are equal. "1.2" is older than
  // "1.10" because 2 < 10.
  std::size_t n = std::max(na->size(), nb->size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned long long x = i < na->size() ? (*na)[i] : 0;
    unsigned long long y = i < nb->size() ? (*nb)[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

// ---- construction ---------------------------------------------------------

App::App(std::string binary, std::vector<std::string> environment, std::string mirror, std::string site,
         std::string apps, std::map<std::string, std::string> standIns)
    : binary_(std::move(binary)),
      environment_(std::move(environment)),
      site_(std::move(site)),
      mirror_(std::move(mirror)),
      apps_(std::move(apps)) {
  base::http::Options opts;
  opts.timeout = std::chrono::seconds(5);
  opts.redirects = base::http::Redirects::Refuse;
  opts.maxBody = kGatewayCap + 1;
  // The gateway is on the loopback interface; a proxy must never see these requests.
  opts.proxyFromEnvironment = false;
  client_ = std::make_unique<base::http::Client>(opts);
  locate = [] { return locateInstalled(); };
  processEnv = [] { return base::proc::Environ(); };
  webKit = [] { return hasWebKit(); };
  // The agent rows show whether an agent's desktop application runs.
  appState = [this](const base::Context& ctx, const std::string& agent) { return desktopState(ctx, agent); };
  // The command's captured output is discarded; only the run's error is returned.
  open = [this](const base::Context& ctx, const std::vector<std::string>& args) {
    base::proc::Command command;
    command.path = "open";
    command.args = args;
    command.env = env();
    command.capture = base::proc::Capture::Combined;
    command.timeout = std::chrono::seconds(10);
    base::proc::Result r;
    return base::proc::Run(ctx, command, r);
  };
  goos = base::os::RunningOS();
  arch = base::os::RunningArch();
  if (!environment_.empty()) standIns_ = std::move(standIns);
  // home is read through lookup, that is, from env() rather than from the raw process variables.
  home = lookup(goos == "windows" ? "USERPROFILE" : "HOME");
  // In isolated mode on macOS without a fixture applications folder, nothing
  // may be installed into the real user's folders.
  if (isolated() && goos == "darwin" && apps_.empty()) home.clear();
}

// The constructor is private, so New is the only way to build an App, and the App always ends up
// owned by a unique_ptr.
std::unique_ptr<App> App::New(std::string binary, std::vector<std::string> environment, std::string mirror,
                              std::string site, std::string apps, std::map<std::string, std::string> standIns) {
  return std::unique_ptr<App>(new App(std::move(binary), std::move(environment), std::move(mirror),
                                      std::move(site), std::move(apps), std::move(standIns)));
}

App::~App() { stopServe(); }

// ---- the executable -------------------------------------------------------

std::string App::binaryPath() {
  // A fixed binary is never searched for: it is returned only while it exists as a non-folder,
  // else "" is returned.
  if (!binary_.empty()) return executable(binary_) ? binary_ : "";
  // A cached hit is reused while it stays usable. If it has disappeared, found_ is still
  // non-empty, so the missed-search guard is skipped and a new search runs.
  if (!found_.empty() && executable(found_)) return found_;
  // A failed search is not repeated until Rescan: Status is polled often.
  if (found_.empty() && missedAt_) return "";
  std::string hit = locate ? locate() : "";
  if (!executable(hit)) hit.clear();
  found_ = hit;
  // An empty result records the time in missedAt_. Later calls then return "" without searching
  // until Rescan clears it.
  if (hit.empty()) missedAt_ = clock->Now();
  return hit;
}

void App::Rescan() {
  // Takes mu_ because binaryPath reads and writes missedAt_ while its callers hold this same lock.
  std::lock_guard<std::mutex> lock(mu_);
  missedAt_.reset();
}

// ---- environment look-up and folders --------------------------------------

std::string App::lookup(const std::string& name) const {
  std::string value;
  for (const auto& entry : env()) {
    std::string key = envKey(entry);
    if (key != name) continue;
    // Each matching entry overwrites value, so the last occurrence wins, and an entry with nothing
    // after the key yields "". Keys come upper-cased from envKey, so name must be upper-case to
    // match.
    value = entry.size() > key.size() ? entry.substr(key.size() + 1) : "";
  }
  return value;
}

std::string App::configDir() const {
  std::string xdg = lookup("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is used only when it is absolute by goos's rules. Otherwise the folder goes
  // under home's ".config"; for example, HOME=/home/u gives "/home/u/.config/magpie".
  if (absoluteFor(goos, xdg)) return joinFor(goos, xdg, "magpie");
  std::string h = lookup(goos == "windows" ? "USERPROFILE" : "HOME");
  return joinFor(goos, joinFor(goos, h, ".config"), "magpie");
}

base::Error App::port(int& out) {
  std::string file = joinFor(goos, configDir(), "settings.json");
  std::string text;
  Json settings = Json::object();
  bool damaged = false;
  // A missing, unreadable or blank file leaves settings as an empty object and is not marked
  // damaged. Only text that fails to parse, or is not a JSON object, marks it damaged.
  if (!base::fs::ReadFile(file, text, kGatewayCap) && !base::TrimSpace(text).empty()) {
    Json v;
    if (!base::json::Parse(text, v) && v.is_object()) settings = std::move(v);
    else damaged = true;
  }
  auto it = settings.find("port");
  if (it != settings.end() && it->is_number()) {
    double p = it->get<double>();
    // A numeric port between 1 and 65535 is accepted and truncated, so 8080.7 becomes 8080. Zero,
    // negatives, 65536 and strings fall through.
    if (p > 0 && p < 65536) {
      out = static_cast<int>(std::trunc(p));
      return {};
    }
  }
  // Outside isolated mode, a missing, invalid or damaged port silently falls back to the fixed
  // default and returns no error.
  if (!isolated()) {
    out = 3425;
    return {};
  }
  // Isolated mode never uses the user's real port: pick a free one and keep
  // it in the fixture's settings so Magpie and later calls agree on it. A
  // settings file we cannot read is Magpie's, not ours: leave it alone.
  if (damaged) return ErrSettings();
  int p = 0;
  if (auto err = freePort(p)) return err;
  // All other keys in settings are kept; only "port" changes before the whole object is written
  // back, with the folder at 0700 and the file at 0600.
  settings["port"] = p;
  if (auto err = base::fs::MakeDirs(base::fs::Dir(file), 0700)) return err;
  if (auto err = base::fs::WriteAtomic(file, base::json::Encode(settings, false), {.mode = 0600u})) return err;
  out = p;
  return {};
}

// ---- the gateway ----------------------------------------------------------

base::Error App::gateway(const base::Context& ctx, const std::string& path, Json& dest) {
  int p = 0;
  if (auto err = port(p)) return err;
  base::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(p) + path;
  base::http::Response resp;
  if (auto err = client_->Do(ctx, req, resp)) {
    // Redirects are not followed: the redirect itself is the answer.
    if (const auto* f = err.As<base::http::Failure>(); f && f->redirect)
      return base::Error::New("Magpie 网关返回 HTTP " + std::to_string(f->status));
    // Any other client failure, such as a refused connection, a timeout or a cancellation, is
    // reported as the gateway not running.
    return ErrNotRunning();
  }
  // A non-200 status becomes an error carrying the code, while body parse errors are returned as
  // they are.
  if (resp.status != 200) return base::Error::New("Magpie 网关返回 HTTP " + std::to_string(resp.status));
  return base::json::Parse(resp.body, dest, kGatewayCap);
}

base::Error App::hello(const base::Context& ctx, std::string& version) {
  // The probe gets at most 1.5 s within the caller's own deadline. Cancel ends the derived context
  // once the request is done.
  base::Context limited = ctx.WithTimeout(std::chrono::milliseconds(1500));
  Json answer;
  base::Error err = gateway(limited, "/api/hello", answer);
  limited.Cancel();
  if (err.Is(ErrNotRunning())) return err;
  // A caller who gave up hears that, not a guess about who holds the port.
  if (err && ctx.Err()) return ctx.Err();
  // Our own settings problems are reported as they are, not as a foreign program.
  if (err.Is(ErrSettings())) return err;
  auto text = [&](const char* key) {
    auto it = answer.is_object() ? answer.find(key) : answer.end();
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Everything left is taken to mean another program holds the port: an HTTP error status, an
  // unparsable body, a non-object answer, or a name other than "magpie".
  if (err || !answer.is_object() || text("name") != "magpie")
    return base::Error::New("Magpie 的网关端口被其他程序占用");
  // version is empty when the answer has no string "version".
  version = text("version");
  return {};
}

base::Error App::installedVersion(const base::Context& ctx, const std::string& path, std::string& version) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    // ENOENT carries base::NotFound() as its cause, so callers can tell a missing file from other
    // stat failures.
    base::Error cause = e == ENOENT ? base::NotFound() : base::Error();
    return base::Error::WithCause(path + ": " + base::os::ErrnoText(e), cause);
  }
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  // The cache key joins path, size and modification time in nanoseconds; for example, 1024 bytes
  // modified at 5 s gives "…|1024|5000000000". Replacing the executable changes the key and forces
  // a new query.
  std::string key = path + "|" + std::to_string(st.st_size) + "|" + std::to_string(ns);
  if (auto it = versions_.find(key); it != versions_.end()) {
    version = it->second;
    return {};
  }
  base::proc::Command command;
  command.path = path;
  command.args = {"version"};
  command.env = env();
  command.capture = base::proc::Capture::Separate;
  command.timeout = std::chrono::seconds(10);
  base::proc::Result r;
  base::Error err = base::proc::Run(ctx, command, r);
  std::vector<std::string> fields;
  std::string field;
  // Standard output is split on ASCII whitespace, and the appended space flushes the last field.
  // So "magpie 0.1.1246\n" gives {"magpie", "0.1.1246"}.
  for (char c : r.out + " ") {
    if (base::IsAsciiSpace(c)) {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Failures are not cached and are retried on the next call; only output whose first word is
  // exactly "magpie" is stored.
  if (err || fields.size() < 2 || fields[0] != "magpie") return base::Error::New("读不到 Magpie 的版本");
  versions_[key] = fields[1];
  version = fields[1];
  return {};
}

base::Error App::ready(const base::Context& ctx, const std::string& lowest) {
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  engine::Outdated outdated;
  outdated.Need = lowest;
  std::string installed;
  // An unreadable installed version yields the Outdated error with Have left empty.
  if (installedVersion(ctx, path, installed)) return outdated.AsError();
  std::string have = installed;
  // A gateway started from an older copy is what answers; judge by it.
  std::string running;
  // A failed hello is ignored here. A running gateway replaces have only when it reports an older
  // version than the installed copy.
  if (!hello(ctx, running) && older(running, installed)) have = running;
  outdated.Have = have;
  // The result is ready when have is not older than lowest. An unreadable have counts as older
  // than any readable lowest.
  if (!older(have, lowest)) return {};
  return outdated.AsError();
}

engine::Status App::Status(const base::Context& ctx) {
  // mu_ is held for the whole read, including the gateway probe and the version run.
  std::lock_guard<std::mutex> lock(mu_);
  engine::Status s;
  std::string path = binaryPath();
  if (path.empty()) {
    s.Error = ErrNotFound().Message();
    return s;
  }
  s.Installed = true;
  s.Path = path;
  std::string version;
  // A gateway that is not running is not an error here. Other hello failures, such as a foreign
  // program, bad settings or a cancelled caller, become s.Error.
  if (auto err = hello(ctx, version); !err) {
    s.Running = true;
    s.Version = version;
  } else if (!err.Is(ErrNotRunning())) {
    s.Error = err.Message();
  }
  // The installed version is read when the gateway did not answer or answered without a version.
  // Its error is recorded only if no error is set yet.
  if (s.Version.empty()) {
    if (auto err = installedVersion(ctx, path, version); !err) s.Version = version;
    else if (s.Error.empty()) s.Error = err.Message();
  }
  // Ready also requires the driver not to be closed; a gateway that is simply not running does not
  // make the status unready.
  s.Ready = s.Error.empty() && !closed_;
  return s;
}

}  // namespace magpie
