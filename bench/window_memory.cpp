// Resident memory of the desktop program once its window has loaded the page
// and the page has called the bridge: the main process alone, and the
// proportional set size of the whole tree (main, web and network processes).
// Needs a display (run under Xvfb); prints figures only.
//   usage: window_memory [build dir] [source dir]
#include <unistd.h>

#include <cstdio>
#include <map>

#include "bench_children.h"
#include "proc_tree.h"
#include "desktop/app.h"
#include "startup/run_desktop.h"

namespace {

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
      mainRss = bench::procField("/proc/self/status", "VmRSS");
      for (int pid : bench::tree(getpid())) {
        if (pid == site.proc.Pid()) continue;  // the fixture site is this process's child, not the program's
        std::string p = "/proc/" + std::to_string(pid);
        treePss += bench::procField(p + "/smaps_rollup", "Pss");
        treeRss += bench::procField(p + "/status", "VmRSS");
        ++processes;
      }
      quit();
    });
  });
  bench::stop(site);
  (void)base::fs::RemoveAll(work);  // a temporary folder; what is left is only clutter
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
