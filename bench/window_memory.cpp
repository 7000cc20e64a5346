// Resident memory of the desktop program once its window has loaded the page
// and the page has called the bridge: the main process alone, and the
// proportional set size of the whole tree (main, web and network processes).
// Needs a display (run under Xvfb); prints figures only.
//   usage: window_memory [build dir] [source dir]
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "bench_children.h"
#include "desktop/app.h"
#include "startup/run_desktop.h"

namespace {

// A "Name:   123 kB" line of a /proc file, in KiB.
long procField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

int parentOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  char state = 0;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Every process below root, root included.
std::vector<int> tree(int root) {
  std::map<int, int> parents;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid > 0) parents[pid] = parentOf(pid);
    }
    closedir(d);
  }
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [pid, ppid] : parents)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

const char* kProbe = R"(
for (let i = 0; i < 400 && !(window.KORVEL && document.body && document.body.innerText.trim()); i++)
  await new Promise(r => setTimeout(r, 50));
const r = await fetch('/local/update', {headers: {'X-Korvel-Session': window.KORVEL ? window.KORVEL.session : ''}});
return r.status;
)";

}  // namespace

int main(int argc, char** argv) {
  if (!desktop::DisplayAvailable()) {
    std::printf("window memory: no display here (run under Xvfb)\n");
    return 0;
  }
  std::string build = argc > 1 ? argv[1] : KORVEL_BENCH_BUILD_DIR;
  std::string source = argc > 2 ? argv[2] : KORVEL_BENCH_SOURCE_DIR;
  std::string work;
  if (auto e = base::fs::MakeTempDir("korvelin-memory", work)) return 1;
  bench::Child site;
  if (!bench::start(build + "/tools/fixture-site/fixture-site",
                    {"--listen", "127.0.0.1:0", "--scenario", source + "/tools/fixture-site/scenarios/demo.json"},
                    base::proc::Environ(), work + "/site.out", site))
    return 1;
  std::map<std::string, std::string> vars = {
      {"KORVEL_FIXTURE", "1"}, {"KORVEL_API_URL", site.out}, {"KORVEL_DATA_DIR", work + "/data"}};
  startup::Lookup env = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  long mainRss = 0, treePss = 0, treeRss = 0;
  std::size_t processes = 0;
  bool done = false;
  auto err = startup::runDesktop(env, [&](desktop::Page& page, const std::function<void()>& quit) {
    if (done) return;
    done = true;
    page.Evaluate(kProbe, [&, quit](base::Error, std::string) {
      mainRss = procField("/proc/self/status", "VmRSS");
      for (int pid : tree(getpid())) {
        std::string p = "/proc/" + std::to_string(pid);
        treePss += procField(p + "/smaps_rollup", "Pss");
        treeRss += procField(p + "/status", "VmRSS");
        ++processes;
      }
      quit();
    });
  });
  bench::stop(site);
  base::fs::RemoveAll(work);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("window memory after the page loaded and called the bridge\n");
  std::printf("main process RSS      %8.1f MiB\n", mainRss / 1024.0);
  std::printf("process tree RSS      %8.1f MiB (%zu processes)\n", treeRss / 1024.0, processes);
  std::printf("process tree PSS      %8.1f MiB\n", treePss / 1024.0);
  return 0;
}
