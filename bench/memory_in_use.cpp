// Memory of the desktop program in use, not only at rest: the whole program
// in fixture mode (the fixture site's demo account, the Magpie stand-in as the
// program's Magpie when it is built) signs in through its own sign-in page,
// opens every screen there is (connect page with each group's models panel and
// its guides, account menu, updates panel, wallet with each way of paying,
// usage), then refreshes the account snapshot through the page's own refresh
// 100 times, moving between the screens as it goes. Printed at each stage: the
// proportional set size of the whole process tree (with its processes), the
// main process's resident size (the back end lives there, beside GTK and
// WebKit's UI side) and the main process's heap in use. The growth from the
// first stage after every screen was opened to the last is what matters:
// flat means no leak and no cache that grows without bound.
// Needs a display (run under Xvfb); prints figures only.
//   usage: memory_in_use [build dir] [source dir] [--refreshes N]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "base/json.h"
#include "bench_children.h"
#include "desktop/app.h"
#include "proc_tree.h"
#include "startup/run_desktop.h"

namespace {

// Helpers every step's script starts with. Bridge calls are counted as they
// leave and come back, so a step can wait until the page has nothing in flight.
const std::string kHelpers = R"(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (fn, ms = 30000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await sleep(50);
  }
};
if (window.__benchInFlight === undefined) {
  window.__benchInFlight = 0;
  const original = window.fetch.bind(window);
  window.fetch = (...args) => {
    window.__benchInFlight++;
    return original(...args).finally(() => { window.__benchInFlight--; });
  };
}
const idle = async () => {
  await sleep(100);
  await until(() => window.__benchInFlight === 0, 60000);
  await sleep(50);
};
const $ = (sel) => document.querySelector(sel);
const press = async (sel) => {
  const el = $(sel);
  if (!el || el.disabled) return false;
  el.click();
  await idle();
  return true;
};
const base = await import('/base.js');
const app = await import('/app.js');
)";

// Signs in on the page's own sign-in card with the fixture's demo account and
// waits for the signed-in shell with the whole snapshot.
const std::string kSignIn = kHelpers + R"(
await until(() => $('#login-form'), 60000);
const put = (id, value) => {
  const el = document.getElementById(id);
  el.focus();
  el.value = value;
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
put('login-email', 'demo@korvel.test');
put('login-password', 'korvel-demo-2026');
$('#login-submit').click();
const inside = await until(() => $('.app-header:not(.login)') || $('#login-error'), 60000);
if (!inside || inside.id === 'login-error') return {error: inside ? inside.innerText : 'sign-in never ended'};
await until(() => $('.connect[data-whole="yes"]'), 60000);
await idle();
return {groups: (base.state.snap.groups || []).length};
)";

// Opens every screen and panel once and comes back to the connect page;
// answers what it opened.
const std::string kOpenAll = kHelpers + R"(
const opened = [];
const closeDialog = async () => { app.closeDialog(); await idle(); };
// Each group's models panel, opened until its list is in, then closed.
const groups = [...document.querySelectorAll('[data-action="models-toggle"]')].map((b) => b.dataset.group);
for (const gid of groups) {
  const sel = `[data-action="models-toggle"][data-group="${gid}"]`;
  await press(sel);
  await until(() => base.state.models[gid] && !base.state.models[gid].loading);
  opened.push('models-' + gid);
  await press(sel);
}
for (const guide of ['pricing-guide', 'cherry-guide']) {
  if (!(await press(`[data-action="${guide}"]`))) continue;
  while (await press('#dialog[open] [data-action="guide-next"]')) {}
  opened.push(guide);
  await closeDialog();
}
if (await press('[data-action="account-menu"]')) {
  opened.push('account-menu');
  app.closeMenus();
}
if (await press('#update-pill')) {
  opened.push('updates');
  await closeDialog();
}
if (await press('[data-nav="wallet"]')) {
  await until(() => base.state.wallet && !base.state.loadingWallet);
  opened.push('wallet');
  for (const kind of [...document.querySelectorAll('[data-action="wallet-method"]')].map((b) => b.dataset.kind)) {
    await press(`[data-action="wallet-method"][data-kind="${kind}"]`);
    opened.push('wallet-' + kind);
  }
}
if (await press('[data-nav="usage"]')) opened.push('usage');
await press('[data-nav="connect"]');
await until(() => $('.connect[data-whole="yes"]'));
return {opened};
)";

// Refreshes the snapshot n times through the page's own refresh (the one the
// header's button runs), moving to the next screen before each.
std::string refreshes(int n) {
  return kHelpers + "const n = " + std::to_string(n) + R"(;
const screens = ['connect', 'usage', 'wallet'];
let failed = 0;
for (let i = 0; i < n; i++) {
  await press(`[data-nav="${screens[i % screens.length]}"]`);
  await app.refresh({rescan: true});
  app.render(false, true);
  if (base.state.problem) failed++;
  await idle();
}
await press('[data-nav="connect"]');
return {failed};
)";
}

struct Figures {
  std::string stage;
  long treePssKiB = 0;
  long mainRssKiB = 0;
  long heapKiB = 0;
  std::map<std::string, std::pair<int, long>> byName;  // process name -> count, PSS KiB
};

std::string processName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The fixture site runs as this process's child too; it is not the program's.
Figures measure(const std::string& stage, int sitePid) {
  Figures f;
  f.stage = stage;
  f.mainRssKiB = bench::procField("/proc/self/status", "VmRSS");
  struct mallinfo2 mi = mallinfo2();
  f.heapKiB = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
  for (int pid : bench::tree(getpid())) {
    if (pid == sitePid) continue;
    long pss = bench::procField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss");
    f.treePssKiB += pss;
    auto& slot = f.byName[processName(pid)];
    slot.first++;
    slot.second += pss;
  }
  return f;
}

double mib(long kib) { return kib / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int rounds = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--refreshes") == 0 && i + 1 < argc) rounds = std::max(4, std::atoi(argv[++i]));
    else positional.push_back(argv[i]);
  }
  if (!desktop::DisplayAvailable()) {
    std::printf("memory in use: no display here (run under Xvfb)\n");
    return 0;
  }
  std::string build = positional.size() > 0 ? positional[0] : KORVEL_BENCH_BUILD_DIR;
  std::string source = positional.size() > 1 ? positional[1] : KORVEL_BENCH_SOURCE_DIR;
  std::string work;
  if (auto e = base::fs::MakeTempDir("korvelin-in-use", work)) {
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
  // The stand-in as the program's Magpie, so the connect page shows its tools.
  std::string standin = build + "/tools/magpie-standin/magpie-standin";
  bool withStandin = ::access(standin.c_str(), X_OK) == 0;
  if (withStandin) ::setenv("KORVEL_MAGPIE_BINARY", standin.c_str(), 1);
  std::map<std::string, std::string> vars = {{"KORVEL_FIXTURE", "1"},
                                             {"KORVEL_API_URL", site.out},
                                             {"KORVEL_DATA_DIR", work + "/data"},
                                             {"KORVEL_PREVIEW_UPDATE", "ready"}};
  startup::Lookup env = [&](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };

  // The steps, each a page script followed by a reading of the figures.
  struct Step {
    std::string stage;
    std::string script;
  };
  int quarter = rounds / 4;
  std::vector<Step> steps = {{"signed in", kSignIn}, {"every screen opened", kOpenAll}};
  for (int done = 0; done < rounds;) {
    int n = std::min(quarter, rounds - done);
    done += n;
    steps.push_back({"after " + std::to_string(done) + " refreshes", refreshes(n)});
  }
  std::vector<Figures> figures;
  std::vector<std::string> notes;
  std::string failure;
  bool started = false;
  std::function<void(desktop::Page&, std::function<void()>, std::size_t)> next;
  next = [&](desktop::Page& page, std::function<void()> quit, std::size_t i) {
    if (i == steps.size()) return quit();
    page.Evaluate(steps[i].script, [&, quit, i, &page = page](base::Error e, std::string json) {
      base::json::Value answer;
      if (e) failure = steps[i].stage + ": " + e.Message();
      else if (base::json::Parse(json, answer) || !answer.is_object()) failure = steps[i].stage + ": " + json;
      else if (answer.contains("error")) failure = steps[i].stage + ": " + answer["error"].dump();
      if (!failure.empty()) return quit();
      if (answer.contains("opened")) notes.push_back("opened: " + answer["opened"].dump());
      if (answer.contains("failed") && answer["failed"].get<int>() > 0)
        notes.push_back(steps[i].stage + ": " + answer["failed"].dump() + " refreshes showed a problem");
      figures.push_back(measure(steps[i].stage, site.proc.Pid()));
      next(page, quit, i + 1);
    });
  };
  auto err = startup::runDesktop(env, [&](desktop::Page& page, const std::function<void()>& quit) {
    if (started) return;
    started = true;
    next(page, quit, 0);
  });
  bench::stop(site);
  (void)base::fs::RemoveAll(work);  // a temporary folder; what is left is only clutter
  if (err) failure = err.Message();
  if (!failure.empty()) {
    std::fprintf(stderr, "memory in use: %s\n", failure.c_str());
    return 1;
  }

  std::printf("memory in use: signed in, every screen opened, %d snapshot refreshes%s\n", rounds,
              withStandin ? " (Magpie: the stand-in)" : "");
  for (const auto& n : notes) std::printf("  %s\n", n.c_str());
  std::printf("%-26s %14s %16s %16s\n", "", "tree PSS", "main RSS", "main heap");
  for (const auto& f : figures)
    std::printf("%-26s %10.1f MiB %12.1f MiB %12.1f MiB\n", f.stage.c_str(), mib(f.treePssKiB), mib(f.mainRssKiB),
                mib(f.heapKiB));
  const Figures& from = figures[1];
  const Figures& to = figures.back();
  std::printf("%-26s %+10.1f MiB %+12.1f MiB %+12.1f MiB\n", "growth over the refreshes",
              mib(to.treePssKiB - from.treePssKiB), mib(to.mainRssKiB - from.mainRssKiB),
              mib(to.heapKiB - from.heapKiB));
  std::printf("processes (PSS) %s -> %s\n", from.stage.c_str(), to.stage.c_str());
  for (const auto& [name, slot] : to.byName) {
    auto was = from.byName.find(name);
    long before = was == from.byName.end() ? 0 : was->second.second;
    std::printf("  %-22s x%-2d %8.1f MiB -> %8.1f MiB\n", name.c_str(), slot.first, mib(before), mib(slot.second));
  }
  return 0;
}
