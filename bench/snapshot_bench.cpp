// The whole account snapshot on a large account: 2,500 keys (25 pages),
// 2,000 plaza models and 20 or 200 groups, served by the fixture site as a
// child process. Prints the back end's CPU time and wall time for a whole
// snapshot (the median of eleven, each on a fresh service) beside the
// site's own time for the same reads made one after the other (the snapshot
// reads in parallel, so its wall time should sit near the longest chain of
// requests, not their sum).
//   usage: snapshot_bench [--dump <prefix>]
// --dump also writes each snapshot as the page receives it to
// <prefix>-<groups>.json, so two builds can be compared byte for byte.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "app/service.h"
#include "app/snapshot.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "bench_children.h"
#include "platform/client.h"

namespace {

using Json = base::json::Value;
using Clock = std::chrono::steady_clock;

class QuietEngine : public engine::Engine {
 public:
  base::Error Apply(const base::Context&, const engine::Provider&, bool, engine::Applied&) override { return {}; }
  void Close() override {}
  base::Error Prepare(const base::Context&) override { return {}; }
  base::Error RestartApp(const base::Context&, const std::string&) override { return {}; }
  base::Error Restore(const base::Context&, const std::string&) override { return {}; }
  base::Error Show(const base::Context&, const engine::View&) override { return {}; }
  engine::Status Status(const base::Context&) override { return {}; }
};

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

Json scenario(int groups) {
  const char* platforms[] = {"anthropic", "openai", "gemini", "grok", "antigravity", "composite"};
  Json s = Json::object();
  s["users"] = Json::array({{{"id", 1}, {"email", "b@korvel.test"}, {"password", "bench-pass-1"}}});
  Json gs = Json::array(), plaza = Json::array(), keys = Json::array();
  for (int g = 1; g <= groups; ++g)
    gs.push_back({{"id", g}, {"name", "G" + std::to_string(g)}, {"platform", platforms[g % 6]},
                  {"rate_multiplier", 0.5 + g % 3}, {"status", "active"}, {"allow_image_generation", g % 2 == 0}});
  const int perGroup = 2000 / groups;
  for (int g = 1; g <= groups; ++g) {
    Json models = Json::array();
    for (int m = 0; m < perGroup; ++m)
      models.push_back({{"name", "model-" + std::to_string(g) + "-" + std::to_string(m)},
                        {"pricing", {{"billing_mode", "token"}, {"input_price", 0.000003}, {"output_price", 0.000015}}},
                        {"official_pricing", {{"billing_mode", "token"}, {"input_price", 0.000003}, {"output_price", 0.000015}}}});
    plaza.push_back({{"id", g}, {"rate_multiplier", 0.5}, {"models", models}});
  }
  for (int k = 1; k <= 2500; ++k)
    keys.push_back({{"id", k}, {"user_id", 1}, {"name", "key " + std::to_string(k)},
                    {"key", "sk-bench-" + std::to_string(100000 + k)}, {"group_ids", Json::array({1 + k % groups})},
                    {"status", "active"}, {"expires_at", nullptr}});
  s["groups"] = gs;
  s["keys"] = keys;
  s["plaza"] = {{"groups", plaza}};
  s["checkout"] = {{"methods", Json::object()}, {"balance_disabled", false}, {"balance_recharge_multiplier", 1}};
  s["monitor"] = {{"interval_minutes", 5}, {"categories", Json::array()}};
  return s;
}

void run(const std::string& build, int groups, const std::string& dump) {
  std::string dir;
  if (base::fs::MakeTempDir("korvel-snapbench-", dir)) return;
  const std::string file = dir + "/scenario.json";
  if (auto e = base::fs::WriteAtomic(file, base::json::Encode(scenario(groups)))) {
    std::cerr << "scenario: " << e.Message() << "\n";
    return;
  }
  bench::Child site;
  if (!bench::start(build + "/tools/fixture-site/fixture-site", {"--listen", "127.0.0.1:0", "--scenario", file}, {},
                    dir + "/site.out", site))
    return;
  auto client = platform::Client::New(site.out);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(5));
  platform::User user;
  if (auto e = client->Login(ctx, "b@korvel.test", "bench-pass-1", false, user)) {
    std::cerr << "sign-in: " << e.Message() << "\n";
    bench::stop(site);
    return;
  }
  QuietEngine engine;
  app::ServiceOptions o;
  o.platform = client.get();
  o.engine = &engine;
  o.dataDir = dir + "/data";
  o.rates = fx::Fixed(7.2, "bench");
  // The site's own time for the same reads, one after the other.
  auto t0 = Clock::now();
  std::vector<platform::Group> gs;
  std::vector<platform::Key> ks;
  std::vector<platform::PlazaGroup> pz;
  platform::Checkout co;
  platform::MonitorStatus ms;
  // A failed read would make its time meaningless: the first failure is shown.
  base::Error readErr;
  auto keep = [&readErr](base::Error e) {
    if (!readErr) readErr = std::move(e);
  };
  keep(client->Me(ctx, user));
  auto tMe = Clock::now();
  keep(client->Groups(ctx, gs));
  auto tGroups = Clock::now();
  keep(client->Keys(ctx, ks));
  auto tKeys = Clock::now();
  keep(client->ModelPlaza(ctx, pz));
  auto tPlaza = Clock::now();
  keep(client->Checkout(ctx, co));
  keep(client->ChannelStatus(ctx, ms));
  auto tEnd = Clock::now();
  if (readErr) std::cerr << "site read: " << readErr.Message() << "\n";
  auto ms_ = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const double sum = ms_(tEnd - t0);
  const double longest = ms_(tMe - t0) + std::max({ms_(tGroups - tMe), ms_(tKeys - tGroups), ms_(tPlaza - tKeys)});

  // Each snapshot on a service of its own, so none is served from what an
  // earlier one kept; the median of kRuns stands for the figure.
  constexpr int kRuns = 11;
  std::vector<double> walls, cpus;
  app::Snapshot snap;
  for (int i = 0; i < kRuns; ++i) {
    std::unique_ptr<app::Service> svc;
    if (auto e = app::Service::New(o, svc)) {
      std::cerr << e.Message() << "\n";
      break;
    }
    snap = app::Snapshot();
    const double c0 = cpuSeconds();
    auto w0 = Clock::now();
    base::Error err = svc->Snapshot(ctx, snap);
    walls.push_back(ms_(Clock::now() - w0));
    cpus.push_back((cpuSeconds() - c0) * 1000);
    if (err) std::cerr << "snapshot: " << err.Message() << "\n";
    if (i == 0 && !dump.empty()) {
      const std::string to = dump + "-" + std::to_string(groups) + ".json";
      if (auto e = base::fs::WriteAtomic(to, base::json::Encode(app::toJson(snap)) + "\n"))
        std::cerr << "dump: " << e.Message() << "\n";
    }
    if (auto e = svc->Close()) std::cerr << "close: " << e.Message() << "\n";
  }
  if (cpus.empty()) {
    bench::stop(site);
    return;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("%4d groups, %zu keys, %zu plaza groups: snapshot wall %.1f ms, back-end CPU %.1f ms "
              "(median of %zu, CPU %.1f-%.1f); site reads one after the other %.1f ms, longest chain %.1f ms\n",
              groups, snap.Keys.size(), pz.size(), median(walls), median(cpus), cpus.size(),
              *std::min_element(cpus.begin(), cpus.end()), *std::max_element(cpus.begin(), cpus.end()), sum,
              longest);
  bench::stop(site);
  (void)base::fs::RemoveAll(dir);  // a temporary folder; what is left is only clutter
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = KORVEL_BENCH_BUILD_DIR;
  std::string dump;
  if (argc == 3 && std::string(argv[1]) == "--dump") {
    dump = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: snapshot_bench [--dump <prefix>]\n";
    return 2;
  }
  for (int groups : {20, 200}) run(build, groups, dump);
  return 0;
}
