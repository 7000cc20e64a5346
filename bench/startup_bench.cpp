// Start-up time and memory of the desktop window beside Chromium in app mode
// showing the same pages (served by korvelin-bridge), in the same run.
//
// Start: from the moment this bench spawns the program to the moment the
// answer of the page's first bridge call ("/local/...") was handed to the
// browser engine. Every start is a cold process start in a fresh child with
// fresh data, cache and profile folders. Both sides are timed on the same
// clock (epoch milliseconds) at the same point: where the bridge's answer
// leaves for the page.
//   - Korvelin: the bench re-executes itself with --korvelin-child; the child
//     runs the desktop program and notes when the window gave WebKit the
//     first "/local/" answer.
//   - Chromium: a loopback relay in front of korvelin-bridge forwards every
//     request unchanged (Host and Origin included, so the bridge sees one
//     consistent origin: the relay's) and notes when it handed over the
//     answer of the first "/local/" request.
// Memory: proportional set size summed over the whole process tree once the
// page has settled (a short pause after the first bridge call).
// Needs a display (run under Xvfb); prints figures only.
//   usage: startup_bench [build dir] [source dir] [--runs N]
#include <dirent.h>
#include <dlfcn.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bench_children.h"
#include "proc_tree.h"
#include "desktop/app.h"
#include "startup/run_desktop.h"

namespace {

using Clock = std::chrono::system_clock;

// Epoch milliseconds: the clock the page's Performance API reports in.
double epochMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// How long the page is left to settle after its first bridge call before
// the memory is read, on both sides.
constexpr int kSettleMs = 2000;

struct TreeMemory {
  long pssKiB = 0;
  std::size_t processes = 0;
};

// The tree below root, plus the processes in extra that are not in it.
TreeMemory treeMemory(int root, const std::vector<int>& extra = {}) {
  std::vector<int> pids = bench::tree(root);
  for (int pid : extra)
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  TreeMemory m;
  for (int pid : pids) {
    m.pssKiB += bench::procField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
    ++m.processes;
  }
  return m;
}

// Processes whose command line mentions marker (a run's own temporary
// folder): whatever a browser started outside its process group.
std::vector<int> pidsMentioning(const std::string& marker) {
  std::vector<int> out;
  for (int pid : bench::allPids()) {
    if (pid == getpid()) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(marker) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The environment of one cold start: ours, with home, settings, caches and
// data in the run's own temporary folder.
std::vector<std::string> coldEnv(const std::string& dir, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> vars = {{"HOME", dir + "/home"},
                                             {"XDG_CONFIG_HOME", dir + "/config"},
                                             {"XDG_CACHE_HOME", dir + "/cache"},
                                             {"XDG_DATA_HOME", dir + "/share"}};
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& kv : base::proc::Environ()) {
    auto eq = kv.find('=');
    if (eq != std::string::npos && vars.count(kv.substr(0, eq))) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

struct Sample {
  double startMs = 0;
  TreeMemory memory;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ---- Korvelin child ------------------------------------------------------

// WebKit keeps no resource timing for pages of a custom scheme, so the page
// cannot tell when its first bridge call was answered. The child notes it
// where the window hands each answer to WebKit: this executable's own
// definition of WebKit's finishing call takes the window's calls and passes
// them on to the library.
std::atomic<double> firstLocalAnswer{0};

}  // namespace

extern "C" void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
  using Finish = void (*)(void*, void*);
  using GetPath = const char* (*)(void*);
  static auto real = reinterpret_cast<Finish>(dlsym(RTLD_NEXT, "webkit_uri_scheme_request_finish_with_response"));
  static auto path = reinterpret_cast<GetPath>(dlsym(RTLD_DEFAULT, "webkit_uri_scheme_request_get_path"));
  if (real == nullptr) std::abort();  // cannot happen while the window links WebKit
  bool local = path != nullptr && std::string_view(path(request)).substr(0, 7) == "/local/";
  real(request, response);
  if (local) {
    double expected = 0;
    firstLocalAnswer.compare_exchange_strong(expected, epochMs());
  }
}

namespace {

// Runs the desktop window once and prints "<first answer epoch ms> <tree PSS
// KiB> <processes>" on its standard output.
int korvelinChild(const std::string& site, const std::string& dataDir) {
  if (!desktop::DisplayAvailable()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::map<std::string, std::string> vars = {
      {"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", site}, {"KORVEL_DATA_DIR", dataDir}};
  startup::Lookup env = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  TreeMemory memory;
  std::string failure;
  bool asked = false;
  // Waits in the page (so the window keeps serving it) until the first
  // answer went out, then lets the page settle before reading the memory.
  std::function<void(desktop::Page&, std::function<void()>, int)> wait;
  wait = [&](desktop::Page& page, std::function<void()> quit, int left) {
    bool answered = firstLocalAnswer.load() > 0;
    int ms = answered ? kSettleMs : 20;
    page.Evaluate("await new Promise(r => setTimeout(r, " + std::to_string(ms) + ")); return 0;",
                  [&, answered, left, quit, &page = page](base::Error e, std::string) {
                    if (e) failure = e.Message();
                    else if (!answered && left > 0) return wait(page, quit, left - 1);
                    else if (answered) memory = treeMemory(getpid());
                    quit();
                  });
  };
  auto err = startup::runDesktop(env, [&](desktop::Page& page, const std::function<void()>& quit) {
    if (asked) return;
    asked = true;
    wait(page, quit, 3000);
  });
  double first = firstLocalAnswer.load();
  if (err) failure = err.Message();
  if (failure.empty() && first <= 0) failure = "the page made no bridge call";
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  std::printf("%.3f %ld %zu\n", first, memory.pssKiB, memory.processes);
  return 0;
}

bool korvelinRun(const std::string& self, const std::string& site, const std::string& dir, Sample& out) {
  base::proc::Command command;
  command.path = self;
  command.args = {"--korvelin-child", site, dir + "/data"};
  command.env = coldEnv(dir, {});
  command.capture = base::proc::Capture::Separate;
  command.timeout = std::chrono::seconds(180);
  base::proc::Result result;
  double spawned = epochMs();
  if (auto e = base::proc::Run(base::Context::Background(), command, result)) {
    std::fprintf(stderr, "korvelin run: %s\n%s", e.Message().c_str(), result.err.c_str());
    return false;
  }
  double first = 0;
  std::istringstream in(result.out);
  if (!(in >> first >> out.memory.pssKiB >> out.memory.processes)) {
    std::fprintf(stderr, "korvelin run printed: %s\n", result.out.c_str());
    return false;
  }
  out.startMs = first - spawned;
  return true;
}

// ---- Chromium side -------------------------------------------------------

bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Forwards every request to the bridge unchanged and notes when the first
// "/local/" answer was handed over after Arm().
class Relay {
 public:
  explicit Relay(int upstreamPort) : upstream_(upstreamPort) {
    auto forward = [this](const httplib::Request& req, httplib::Response& res) { Forward(req, res); };
    server_.Get(".*", forward);
    server_.Post(".*", forward);
    server_.Put(".*", forward);
    server_.Delete(".*", forward);
    server_.Options(".*", forward);
  }
  ~Relay() { Stop(); }

  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port_;
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void Arm() { first_.store(0); }
  double First() const { return first_.load(); }

 private:
  void Forward(const httplib::Request& req, httplib::Response& res) {
    httplib::Client client("127.0.0.1", upstream_);
    client.set_decompress(false);
    client.set_read_timeout(120, 0);
    httplib::Request up;
    up.method = req.method;
    up.path = req.target;
    up.body = req.body;
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      if (same(k, "Content-Length") ||
          same(k, "Transfer-Encoding") ||
          same(k, "Connection") ||
          same(k, "Accept-Encoding"))
        continue;
      up.headers.emplace(k, v);
    }
    auto answer = client.send(up);
    if (!answer) {
      res.status = 502;
      res.set_content("relay: bridge unreachable", "text/plain");
      return;
    }
    res.status = answer->status;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : answer->headers) {
      if (same(k, "Content-Type")) {
        type = v;
        continue;
      }
      if (same(k, "Content-Length") ||
          same(k, "Transfer-Encoding") ||
          same(k, "Connection") ||
          same(k, "Keep-Alive"))
        continue;
      res.headers.emplace(k, v);
    }
    res.set_content(answer->body, type);
    if (req.path.rfind("/local/", 0) == 0) {
      double expected = 0;
      first_.compare_exchange_strong(expected, epochMs());
    }
  }

  int upstream_;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<double> first_{-1};  // -1 until armed, 0 while waiting
};

// "http://host:port/rest" -> its port, and the same address at another port.
int portOf(const std::string& url) {
  auto scheme = url.find("//");
  auto slash = url.find('/', scheme + 2);
  auto colon = url.rfind(':', slash);
  return colon == std::string::npos || colon < scheme ? 0 : std::atoi(url.substr(colon + 1).c_str());
}
std::string atPort(const std::string& url, int port) {
  auto scheme = url.find("//");
  auto slash = url.find('/', scheme + 2);
  auto colon = url.rfind(':', slash);
  return url.substr(0, colon + 1) + std::to_string(port) + (slash == std::string::npos ? "/" : url.substr(slash));
}

void killLeftovers(const std::string& marker) {
  for (int pid : pidsMentioning(marker)) ::kill(pid, SIGKILL);
}

bool chromiumRun(const std::string& chromium, const std::string& page, Relay& relay, const std::string& dir,
                 Sample& out) {
  base::proc::Command command;
  command.path = chromium;
  command.args = {"--app=" + page, "--user-data-dir=" + dir + "/profile", "--no-first-run",
                  "--no-default-browser-check", "--disable-gpu", "--password-store=basic"};
  // Chromium refuses to start as root inside its sandbox.
  if (geteuid() == 0) command.args.push_back("--no-sandbox");
  command.env = coldEnv(dir, {});
  command.capture = base::proc::Capture::None;
  relay.Arm();
  base::proc::Child child;
  double spawned = epochMs();
  if (auto e = base::proc::Child::Start(command, child)) {
    std::fprintf(stderr, "chromium: %s\n", e.Message().c_str());
    return false;
  }
  bool ok = false;
  for (int i = 0; i < 6000 && child.Running(); ++i) {
    if (relay.First() > 0) {
      ok = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ok) {
    out.startMs = relay.First() - spawned;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    // Chromium's crash handlers leave the tree (they are started detached);
    // they still belong to this browser and name the run's folders.
    out.memory = treeMemory(child.Pid(), pidsMentioning(dir + "/"));
  } else {
    std::fprintf(stderr, "chromium: the page made no bridge call\n");
  }
  child.Interrupt();
  base::proc::Result r;
  // Interrupted on purpose: how it ended is of no interest.
  (void)child.Wait(base::Context::Background().WithTimeout(std::chrono::seconds(20)), r);
  killLeftovers(dir + "/");
  return ok;
}

void printRow(const char* what, const std::vector<double>& v) {
  if (v.empty()) {
    std::printf("%-34s %10s\n", what, "failed");
    return;
  }
  std::printf("%-34s %9.0f ms %9.0f ms\n", what, median(v), *std::min_element(v.begin(), v.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--korvelin-child") == 0) return korvelinChild(argv[2], argv[3]);

  std::vector<std::string> positional;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else positional.push_back(argv[i]);
  }
  if (!desktop::DisplayAvailable()) {
    std::printf("startup bench: no display here (run under Xvfb)\n");
    return 0;
  }
  std::string build = positional.size() > 0 ? positional[0] : KORVEL_BENCH_BUILD_DIR;
  std::string source = positional.size() > 1 ? positional[1] : KORVEL_BENCH_SOURCE_DIR;
  std::string self;
  if (auto e = base::fs::CanonicalPath("/proc/self/exe", self)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  std::string chromium = base::proc::LookPath("chromium");

  std::string work;
  if (auto e = base::fs::MakeTempDir("korvelin-startup", work)) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  bench::Child site;
  if (!bench::start(build + "/tools/fixture-site/fixture-site",
                    {"--listen", "127.0.0.1:0", "--scenario", source + "/tools/fixture-site/scenarios/demo.json"},
                    base::proc::Environ(), work + "/site.out", site)) {
    if (site.proc.Running()) bench::stop(site);
    (void)base::fs::RemoveAll(work);  // a temporary folder; what is left is only clutter
    return 1;
  }

  std::vector<double> korvelinStart, chromiumStart, korvelinPss, chromiumPss;
  std::size_t korvelinProcs = 0, chromiumProcs = 0;
  for (int i = 0; i < runs; ++i) {
    std::string dir = work + "/korvelin-" + std::to_string(i);
    Sample s;
    if (korvelinRun(self, site.out, dir, s)) {
      korvelinStart.push_back(s.startMs);
      korvelinPss.push_back(s.memory.pssKiB / 1024.0);
      korvelinProcs = s.memory.processes;
    }
    (void)base::fs::RemoveAll(dir);  // a temporary folder; what is left is only clutter
  }

  if (chromium.empty()) {
    std::printf("chromium not installed: no comparison\n");
  } else {
    std::string dir = work + "/bridge";
    bench::Child bridge;
    bool up = bench::start(build + "/tools/bridge-server/korvelin-bridge", {"127.0.0.1:0"},
                           coldEnv(dir, {{"KORVEL_FIXTURE", "1"},
                                         {"KORVEL_API_URL", site.out},
                                         {"KORVEL_DATA_DIR", dir + "/data"}}),
                           work + "/bridge.out", bridge);
    if (up) {
      Relay relay(portOf(bridge.out));
      int port = relay.Start();
      if (port <= 0) {
        std::fprintf(stderr, "relay: no port\n");
      } else {
        std::string page = atPort(bridge.out, port);
        for (int i = 0; i < runs; ++i) {
          std::string runDir = work + "/chromium-" + std::to_string(i);
          Sample s;
          if (chromiumRun(chromium, page, relay, runDir, s)) {
            chromiumStart.push_back(s.startMs);
            chromiumPss.push_back(s.memory.pssKiB / 1024.0);
            chromiumProcs = s.memory.processes;
          }
          (void)base::fs::RemoveAll(runDir);  // a temporary folder; what is left is only clutter
        }
      }
      relay.Stop();
    }
    if (bridge.proc.Running()) bench::stop(bridge);
  }
  bench::stop(site);
  (void)base::fs::RemoveAll(work);  // a temporary folder; what is left is only clutter

  std::printf("cold start to the page's first answered bridge call, %d runs each\n", runs);
  std::printf("%-34s %12s %12s\n", "", "median", "min");
  printRow("Korvelin window", korvelinStart);
  printRow("Chromium --app (same pages)", chromiumStart);
  if (!korvelinStart.empty() && !chromiumStart.empty())
    std::printf("%-34s %9.2f\n", "ratio Korvelin / Chromium (median)", median(korvelinStart) / median(chromiumStart));
  std::printf("process tree PSS, %d ms after the first bridge call (median)\n", kSettleMs);
  if (!korvelinPss.empty())
    std::printf("%-34s %9.1f MiB (%zu processes)\n", "Korvelin window", median(korvelinPss), korvelinProcs);
  if (!chromiumPss.empty())
    std::printf("%-34s %9.1f MiB (%zu processes)\n", "Chromium --app (same pages)", median(chromiumPss),
                chromiumProcs);
  if (!korvelinPss.empty() && !chromiumPss.empty())
    std::printf("%-34s %9.2f\n", "ratio Korvelin / Chromium", median(korvelinPss) / median(chromiumPss));
  return korvelinStart.empty() ? 1 : 0;
}
