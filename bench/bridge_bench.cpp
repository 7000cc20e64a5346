// Throughput and latency of the bridge through korvelin-bridge, beside a bare
// cpp-httplib server answering the same bytes in the same run: 8 concurrent
// keep-alive clients, GET /bootstrap.js and GET /local/update, the two servers
// taking turns over five rounds. Prints figures; never fails on them.
//   usage: bridge_bench [build dir] [source dir] [requests per client]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "bench_children.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Child;
using bench::start;
using bench::stop;

// One server's figures for one path: requests per second over the whole run, median and
// 99th-percentile latency in microseconds, and the count of answers that were missing or not 200.
struct Figures {
  double rps = 0;
  double p50us = 0;
  double p99us = 0;
  int failures = 0;
};

// Each client thread opens its own keep-alive connection and warms it with 50 untimed requests,
// then times perClient requests. Each thread writes only its own slot of latencies and failures,
// so no lock is needed. The slots are merged and sorted only after every thread has joined.
Figures measure(const std::string& host, int port, const std::string& path, const httplib::Headers& headers,
                int clients, int perClient) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<int> failures(clients, 0);
  std::vector<std::thread> threads;
  auto begin = Clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client(host, port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = 0; i < 50; ++i) client.Get(path.c_str(), headers);  // warm the connection
      latencies[t].reserve(perClient);
      for (int i = 0; i < perClient; ++i) {
        auto s = Clock::now();
        auto res = client.Get(path.c_str(), headers);
        auto d = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
        // A failed request is still timed and kept, so it counts toward rps and the percentiles as
        // well as toward failures.
        if (!res || res->status != 200) ++failures[t];
        latencies[t].push_back(d);
      }
    });
  }
  for (auto& th : threads) th.join();
  // begin was taken before the threads started, so wall also spans connecting and the warm-up
  // requests, while rps counts only the timed requests.
  double wall = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  Figures f;
  for (int t = 0; t < clients; ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    f.failures += failures[t];
  }
  std::sort(all.begin(), all.end());
  f.rps = all.size() / wall;
  // With 8 clients of 2000 requests, all holds 16000 values: p50 is all[8000], and p99 is
  // all[min(15999, 15840)], which is all[15840].
  f.p50us = all[all.size() / 2];
  f.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string build = argc > 1 ? argv[1] : KORVEL_BENCH_BUILD_DIR;
  std::string source = argc > 2 ? argv[2] : KORVEL_BENCH_SOURCE_DIR;
  int perClient = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int clients = 8;

  std::string work;
  if (auto e = base::fs::MakeTempDir("korvelin-bench", work)) {
    std::cerr << e.Message() << "\n";
    return 1;
  }
  Child site, bridge;
  // start returns once the site has printed its first line, its address. That address then becomes
  // the bridge's KORVEL_API_URL.
  if (!start(build + "/tools/fixture-site/fixture-site",
             {"--listen", "127.0.0.1:0", "--scenario", source + "/tools/fixture-site/scenarios/demo.json"},
             base::proc::Environ(), work + "/site.out", site))
    return 1;
  std::vector<std::string> env = base::proc::Environ();
  env.push_back("KORVEL_FIXTURE=1");
  env.push_back("KORVEL_API_URL=" + site.out);
  env.push_back("KORVEL_DATA_DIR=" + work + "/data");
  if (!start(build + "/tools/bridge-server/korvelin-bridge", {}, env, work + "/bridge.out", bridge)) {
    stop(site);
    return 1;
  }
  std::smatch m;
  // The bridge's first printed line must be exactly its loopback address with a port. Any other
  // line ends the run here.
  if (!std::regex_match(bridge.out, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)"))) return 1;
  int bridgePort = std::stoi(m[1]);

  // The same bytes from the real bridge, for the bare server.
  httplib::Client probe("127.0.0.1", bridgePort);
  auto boot = probe.Get("/bootstrap.js");
  if (!boot || boot->status != 200) return 1;
  std::smatch t;
  std::string bootBody = boot->body;
  // The session token is taken from the bootstrap script's 64-hex "session" field. It is sent as
  // X-Korvel-Session to both servers, so each one sees the same requests; the bare server ignores
  // the header.
  if (!std::regex_search(bootBody, t, std::regex(R"re("session":"([0-9a-f]{64})")re"))) return 1;
  httplib::Headers auth{{"X-Korvel-Session", t[1]}};
  auto update = probe.Get("/local/update", auth);
  if (!update || update->status != 200) return 1;
  // Both bodies are fetched once from the real bridge. The bare server then answers with those
  // bytes unchanged, so only the serving differs.
  std::string updateBody = update->body;

  httplib::Server bare;
  bare.Get("/bootstrap.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bootBody, "text/javascript; charset=utf-8");
  });
  bare.Get("/local/update", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(updateBody, "application/json; charset=utf-8");
  });
  bare.set_tcp_nodelay(true);
  bare.set_keep_alive_max_count(1000);
  // Sixty-four workers, so each of the 8 keep-alive connections can hold a worker of its own.
  bare.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Binding first gives the port before the listening thread starts.
  int barePort = bare.bind_to_any_port("127.0.0.1");
  std::thread bareThread([&] { bare.listen_after_bind(); });

  // This machine's speed drifts from second to second, so the two servers
  // take turns: kRounds rounds of one run each, the ratio taken within each
  // round, the medians printed.
  constexpr int kRounds = 5;
  // median takes its argument by copy, so the stored round figures stay in order. With kRounds of
  // 5 it returns the third smallest value.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("bridge throughput, %d keep-alive clients x %d requests each, medians of %d alternating rounds\n",
              clients, perClient, kRounds);
  std::printf("%-16s %-15s %12s %10s %10s %9s\n", "path", "server", "req/s", "p50 us", "p99 us", "failures");
  // Within each round the bridge runs first, then the bare server. Failures are summed over all
  // rounds, while the other figures are medians.
  for (const std::string path : {"/bootstrap.js", "/local/update"}) {
    std::vector<double> bRps, bP50, bP99, hRps, hP50, hP99, ratios;
    int bFail = 0, hFail = 0;
    for (int round = 0; round < kRounds; ++round) {
      Figures b = measure("127.0.0.1", bridgePort, path, auth, clients, perClient);
      Figures h = measure("127.0.0.1", barePort, path, auth, clients, perClient);
      bRps.push_back(b.rps);
      bP50.push_back(b.p50us);
      bP99.push_back(b.p99us);
      hRps.push_back(h.rps);
      hP50.push_back(h.p50us);
      hP99.push_back(h.p99us);
      bFail += b.failures;
      hFail += h.failures;
      ratios.push_back(b.rps / h.rps);
    }
    std::printf("%-16s %-15s %12.0f %10.0f %10.0f %9d\n", path.c_str(), "korvelin-bridge", median(bRps), median(bP50),
                median(bP99), bFail);
    std::printf("%-16s %-15s %12.0f %10.0f %10.0f %9d\n", path.c_str(), "bare httplib", median(hRps), median(hP50),
                median(hP99), hFail);
    // For example, round ratios 0.8, 0.9, 0.85, 0.95 and 0.7 print 0.85 with rounds 0.70-0.95. A
    // ratio below 1 means the bridge served fewer requests per second than the bare server.
    std::printf("%-16s %-15s %12.2f   (rounds %.2f-%.2f)\n", path.c_str(), "ratio", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  }
  // The bare server is stopped before its thread is joined. The bridge is stopped before the site
  // it was reading from.
  bare.stop();
  bareThread.join();
  stop(bridge);
  stop(site);
  (void)base::fs::RemoveAll(work);  // a temporary folder; what is left is only clutter
  return 0;
}
