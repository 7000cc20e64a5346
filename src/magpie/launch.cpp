// Running Magpie: its gateway (started and awaited, or owned as a child in
// isolated mode), its window, its commands, and the environment they get.
#include <glob.h>

#include <condition_variable>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "base/url.h"
#include "magpie/app.h"

namespace magpie {
namespace {

// Variables that point agents and tools at their configuration. With a
// fixture home they must not reach Magpie, or it would edit the real user's
// setup. One text, split once.
constexpr const char* kDropped =
    "CLAUDE_CONFIG_DIR CODEX_HOME COPILOT_HOME CLAUDE_CODE_TMPDIR CODEX_SQLITE_HOME GEMINI_CLI_HOME CLINE_DIR "
    "CLINE_DATA_DIR CLINE_SESSION_DATA_DIR CLINE_MCP_SETTINGS_PATH PI_CODING_AGENT_DIR PI_CODING_AGENT_SESSION_DIR "
    "PI_CONFIG_DIR PI_PROFILE OMO_CODING_AGENT_DIR SENPI_CODING_AGENT_DIR PRIME_AGENT_CODING_AGENT_DIR "
    "STEP_CODING_AGENT_DIR STEPCODE_CONFIG_DIR OMP_PROFILE QODER_CONFIG_DIR QODERCN_CONFIG_DIR GROK_HOME "
    "GROK_BIN_DIR GROK_APP_HOME KIMI_CODE_HOME KIMI_SHARE_DIR QWEN_HOME ANTE_HOME ASTRBOT_ROOT JCODE_HOME "
    "MIMOCODE_HOME MINIMAX_DATA_DIR HANA_HOME HERMES_HOME DSH_HOME WORKBUDDY_CONFIG_DIR CODEBUDDY_CONFIG_DIR "
    "DEVECO_CONFIG_DIR ALMA_DATA_DIR REASONIX_HOME REASONIX_STATE_HOME PI_DESKTOP_DATA_DIR MISTER_MORPH_CONFIG "
    "T3CODE_HOME ATOMCODE_HOME SNOW_CONFIG_DIR CURSOR_CONFIG_DIR CURSOR_DATA_DIR OPENCODE_CONFIG OPENCODE_CONFIG_DIR "
    "OPENCODE_DB OPENCHAMBER_DATA_DIR FACTORY_HOME_OVERRIDE WINDSURF_API_SERVER_URL ZCODE_CREDENTIAL_SECRET NVM_DIR "
    "FNM_DIR MISE_DATA_DIR ASDF_DIR GOOGLE_APPLICATION_CREDENTIALS CLOUDSDK_CONFIG CLAUDE_CODE_USE_BEDROCK "
    "CLAUDE_CODE_USE_VERTEX CLAUDE_CODE_USE_FOUNDRY CLAUDE_CODE_USE_MANTLE CLAUDE_CODE_USE_ANTHROPIC_AWS "
    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD APPDATA LOCALAPPDATA ZDOTDIR BASH_ENV ENV";

// Built on the first call from kDropped's space-separated names; the static local is initialised
// once, even with concurrent callers.
const std::unordered_set<std::string>& dropped() {
  static const std::unordered_set<std::string> keys = [] {
    std::unordered_set<std::string> out;
    std::istringstream in(kDropped);
    for (std::string k; in >> k;) out.insert(k);
    return out;
  }();
  return keys;
}

// Case-sensitive, but the keys passed in are already upper-cased by envKey, so "magpie_x" is
// matched by "MAGPIE_" too.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Adds an entry: a known key is replaced where it first appeared.
void add(std::vector<std::string>& out, std::map<std::string, std::size_t>& index, const std::string& entry) {
  // Keys compare case-insensitively, so PATH=/a followed by Path=/b leaves one entry, Path=/b, in
  // the slot where PATH=/a was.
  std::string key = envKey(entry);
  auto it = index.find(key);
  if (it != index.end()) {
    out[it->second] = entry;
    return;
  }
  index[key] = out.size();
  out.push_back(entry);
}

}  // namespace

// A gateway child owned by the driver in isolated mode. The waiter thread
// owns the process handle; cancelling `stop` makes it interrupt the child and
// kill it after the grace period.
struct App::serveChild {
  // Handle used only by the waiter thread; pid is copied out beside it for servePid.
  base::proc::Child child;
  int pid = 0;
  // Cancelling stop makes the waiter's Wait end the child.
  base::Context stop = base::Context::Background().WithCancel();
  std::mutex m;
  std::condition_variable cv;
  // Set by the waiter under m once Wait returns, and read through done().
  bool exited = false;
  std::thread waiter;

  bool done() {
    std::lock_guard<std::mutex> lock(m);
    return exited;
  }
};

// ---- environment ----------------------------------------------------------

std::string envKey(std::string_view entry) {
  // A leading '=' (Windows keeps entries like "=C:=C:\dir") belongs to the key, so the separator
  // search starts after it: "=C:=C:\dir" gives "=C:". An entry without '=' is all key.
  std::size_t from = !entry.empty() && entry[0] == '=' ? 1 : 0;
  std::size_t eq = entry.find('=', from);
  return base::AsciiUpper(entry.substr(0, eq));
}

std::vector<std::string> launchEnv(const std::vector<std::string>& process, const std::vector<std::string>& isolated,
                                   const std::vector<std::string>& extra) {
  // A fixture home is recognised by HOME or USERPROFILE among the isolated entries.
  bool isolatingHome = false;
  for (const auto& e : isolated) {
    std::string k = envKey(e);
    if (k == "HOME" || k == "USERPROFILE") isolatingHome = true;
  }
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  // Sources are applied in order: process, isolated, extra; through add, a later source replaces
  // an earlier value in place.
  for (const auto& e : process) {
    std::string k = envKey(e);
    // Our own Magpie settings are never passed on.
    if (startsWith(k, "MAGPIE_")) continue;
    // With a fixture home, every XDG_ variable and each name in kDropped from the real process is
    // left out.
    if (isolatingHome && (startsWith(k, "XDG_") || dropped().count(k))) continue;
    add(out, index, e);
  }
  for (const auto& e : isolated) {
    if (startsWith(envKey(e), "MAGPIE_")) continue;
    add(out, index, e);
  }
  // extra is not filtered, which is how MAGPIE_NO_ACCOUNTS gets through while other MAGPIE_
  // entries are removed.
  for (const auto& e : extra) add(out, index, e);
  return out;
}

std::vector<std::string> App::env() const {
  std::vector<std::string> extra;
  if (isolated()) extra.push_back("MAGPIE_NO_ACCOUNTS=1");
  // Without processEnv the child sees only the isolated and extra entries.
  return launchEnv(processEnv ? processEnv() : std::vector<std::string>{}, environment_, extra);
}

// ---- output texts ---------------------------------------------------------

std::string stripANSI(std::string_view text) {
  // Removes CSI escapes such as "\x1b[1;31m".
  static const std::regex pattern("\x1b\\[[0-9;]*[A-Za-z]");
  return std::regex_replace(std::string(text), pattern, "");
}

std::string lastLine(std::string_view output, std::string_view secret) {
  std::string text = stripANSI(output);
  if (!secret.empty()) {
    // The key may also come back form-encoded (it travels inside the import link).
    for (const std::string& s : {std::string(secret), base::url::QueryEscape(secret)}) {
      for (std::size_t at = 0; (at = text.find(s, at)) != std::string::npos;) {
        text.replace(at, s.size(), "\u2022\u2022\u2022\u2022");
        // The mask is four U+2022 bullets of three UTF-8 bytes each, so skipping 12 bytes resumes
        // the search after it.
        at += 12;
      }
    }
  }
  text = base::TrimSpace(text);
  auto nl = text.rfind('\n');
  // Only the last non-empty line is kept, because the text is trimmed first.
  std::string line = base::TrimSpace(nl == std::string::npos ? text : text.substr(nl + 1));
  // Capped at 200 code points plus an ellipsis, cut on UTF-8 boundaries.
  if (base::Utf8Length(line) > 200) line = base::Utf8Truncate(line, 200) + "\u2026";
  return line;
}

// ---- the web-view library -------------------------------------------------

bool hasWebKit() {
  const std::string lib = "libwebkit2gtk-4.1.so.0";
  // The first ldconfig that runs decides; the library folders are searched only if none of them
  // runs.
  for (const char* tool : {"ldconfig", "/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
    base::proc::Command command;
    command.path = tool;
    command.args = {"-p"};
    command.capture = base::proc::Capture::Separate;
    command.timeout = std::chrono::seconds(10);
    base::proc::Result r;
    if (base::proc::Run(base::Context::Background(), command, r)) continue;
    return r.out.find(lib) != std::string::npos;
  }
  for (const char* pattern : {"/usr/lib/*/libwebkit2gtk-4.1.so.0", "/usr/lib64/libwebkit2gtk-4.1.so.0",
                              "/usr/lib/libwebkit2gtk-4.1.so.0"}) {
    glob_t g{};
    // A hit needs glob to succeed with at least one match; globfree runs in both cases.
    bool hit = ::glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    if (hit) return true;
  }
  return false;
}

// ---- commands -------------------------------------------------------------

namespace {

bool ranOutOfTime(const base::Context& ctx, const base::Error& err, const base::proc::Result& r) {
  // Any of these makes a failure count as a timeout or a cancellation rather than a failed
  // command.
  return r.timedOut || r.canceled || ctx.Done() || base::IsContextError(err);
}

}  // namespace

base::Error App::run(const base::Context& ctx, std::chrono::milliseconds timeout, const std::string& secret,
                     const std::string& path, const std::vector<std::string>& args) {
  base::proc::Command command;
  command.path = path;
  command.args = args;
  command.env = env();
  // Combined capture lets the last line of either stream become the error message.
  command.capture = base::proc::Capture::Combined;
  command.timeout = timeout;
  base::proc::Result r;
  base::Error err = base::proc::Run(ctx, command, r);
  if (!err) return {};
  std::string sub = args.empty() ? "" : args[0];
  // For example, args {"ls"} failing with output "bad key\n" gives "Magpie ls 失败：bad key", while a
  // timeout gives the "没有及时完成" text with no output.
  if (ranOutOfTime(ctx, err, r)) return base::Error::New("Magpie " + sub + " 没有及时完成");
  std::string line = lastLine(r.out, secret);
  if (line.empty()) return base::Error::New("Magpie " + sub + " 失败");
  return base::Error::New("Magpie " + sub + " 失败：" + line);
}

base::Error App::output(const base::Context& ctx, std::chrono::milliseconds timeout, const std::string& path,
                        const std::vector<std::string>& args, std::string& text) {
  base::proc::Command command;
  command.path = path;
  command.args = args;
  // NO_COLOR=1 replaces an inherited value in place (a second entry would be ignored).
  std::vector<std::string> vars = env();
  std::map<std::string, std::size_t> index;
  // The index is built from the final environment so that NO_COLOR replaces an existing entry.
  for (std::size_t i = 0; i < vars.size(); ++i) index.emplace(envKey(vars[i]), i);
  add(vars, index, "NO_COLOR=1");
  command.env = std::move(vars);
  command.capture = base::proc::Capture::Combined;
  command.timeout = timeout;
  base::proc::Result r;
  base::Error err = base::proc::Run(ctx, command, r);
  // text is filled even on failure, so callers can read what the command printed.
  text = stripANSI(r.out);
  if (err && ranOutOfTime(ctx, err, r)) {
    std::string sub = args.empty() ? "" : args[0];
    return base::Error::WithCause("Magpie " + sub + " 没有及时完成", err);
  }
  return err;
}

// ---- the gateway ----------------------------------------------------------

base::Error App::detach(const std::string& path, const std::vector<std::string>& args) {
  base::proc::Command command;
  command.path = path;
  command.args = args;
  command.env = env();
  // Output of the detached process is not read.
  command.capture = base::proc::Capture::None;
  if (auto err = base::proc::StartDetached(command)) return base::Error::WithCause("无法打开 Magpie", err);
  return {};
}

base::Error App::start(const base::Context&, const std::string& path) {
  if (!isolated()) {
    // Magpie's tray application runs the gateway; without the web-view
    // library it cannot show, so run the bare gateway instead.
    bool bare = goos == "linux" && !(webKit ? webKit() : hasWebKit());
    return detach(path, {bare ? "serve" : "tray"});
  }
  // A child that is still running is reused; one that has exited is reaped with stopServe before a
  // new start.
  if (serve_ && !serve_->done()) return {};
  if (serve_) stopServe();  // reap the finished one before starting again
  auto s = std::make_shared<serveChild>();
  base::proc::Command command;
  command.path = path;
  command.args = {"serve"};
  command.env = env();
  command.capture = base::proc::Capture::None;
  // Time between interrupting and killing the child once stop is cancelled.
  command.grace = std::chrono::seconds(2);
  if (auto err = base::proc::Child::Start(command, s->child)) return base::Error::WithCause("无法启动 Magpie", err);
  s->pid = s->child.Pid();
  // The thread holds its own shared_ptr, so the serveChild lives until Wait returns even after
  // serve_ is reset.
  s->waiter = std::thread([s] {
    base::proc::Result r;
    // Only the exit matters here; how it ended is of no use to anyone.
    (void)s->child.Wait(s->stop, r);
    {
      std::lock_guard<std::mutex> lock(s->m);
      s->exited = true;
    }
    s->cv.notify_all();
  });
  serve_ = s;
  return {};
}

void App::stopServe() {
  if (!serve_) return;
  // serve_ is emptied first, so servePid and serving report no child while the join waits.
  auto s = std::move(serve_);
  serve_.reset();
  // Interrupt, give it the grace period, then kill: the waiter does all three.
  s->stop.Cancel();
  // The join blocks until the child is gone, which can take up to the 2-second grace period before
  // the kill.
  if (s->waiter.joinable()) s->waiter.join();
}

int App::servePid() const { return serve_ ? serve_->pid : 0; }

bool App::serving() const { return serve_ && !serve_->done(); }

base::Error App::prepare(const base::Context& ctx, std::string& path) {
  // After Close, prepare refuses to start a gateway again.
  if (closed_) return base::Error::New("模型引擎已关闭，未自动重新启动");
  path = binaryPath();
  if (path.empty()) return ErrNotFound();
  std::string version;
  base::Error err = hello(ctx, version);
  if (!err) return {};
  // Only ErrNotRunning leads to a start; any other hello error is returned unchanged.
  if (!err.Is(ErrNotRunning())) return err;
  if (auto serr = start(ctx, path)) return serr;

  base::Context wait = ctx.WithTimeout(startWait);
  while (!wait.Done()) {
    // An isolated child that exits before answering ends the wait at once instead of at startWait.
    if (serve_ && serve_->done()) {
      stopServe();
      // Cancelling releases the derived timeout context on each early return.
      wait.Cancel();
      return base::Error::New("Magpie 启动后提前退出");
    }
    err = hello(wait, version);
    if (!err) {
      wait.Cancel();
      return {};
    }
    if (!err.Is(ErrNotRunning())) {
      wait.Cancel();
      return err;
    }
    (void)base::SleepFor(wait, pollEvery);  // the loop's condition reads why it ended
  }
  // A caller who gave up is told so, not that Magpie was too slow.
  if (ctx.Done()) return ctx.Err();
  // For example, a startWait of 30 s puts "30" in the message.
  long secs = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(startWait).count());
  return base::Error::New("Magpie 没有在 " + std::to_string(secs) + " 秒内启动；手动打开 Magpie 后重试");
}

base::Error App::Prepare(const base::Context& ctx) {
  // mu_ serialises this with Install's locked stage and with Close.
  std::lock_guard<std::mutex> lock(mu_);
  std::string path;
  return prepare(ctx, path);
}

void App::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set before the child is stopped, so a later prepare does not start another.
  closed_ = true;
  stopServe();
}

base::Error App::Show(const base::Context&, const engine::View& view) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string page;
  // Only the harnesses and usage views map to a Magpie page; any other view is an error.
  if (view == engine::ViewHarnesses) page = "agents";
  else if (view == engine::ViewUsage) page = "usage";
  else return base::Error::New("不支持的引擎页面");
  // No window is opened in isolated mode.
  if (isolated()) return base::Error::New("隔离测试环境不打开 Magpie 窗口");
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  return detach(path, {"gui", page});
}

}  // namespace magpie
