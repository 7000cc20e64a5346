// Throughput of a verified download: Fetch of a 200 MiB file from a loopback
// server, beside `curl -o` followed by `sha256sum` of the same file in the
// same run, and the peak resident memory the download adds (the file is
// streamed, so that must not grow with the file). Prints figures; never fails
// on speed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/process.h"
#include "install/fetch.h"

namespace {

using Clock = std::chrono::steady_clock;

long StatusKb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Resets the peak-RSS mark so the next reading covers only what follows.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::int64_t size = mib << 20;

  std::string dir;
  if (auto e = base::fs::MakeTempDir("korvel-fetch-bench-", dir)) {
    std::fprintf(stderr, "temp dir: %s\n", e.Message().c_str());
    return 1;
  }
  const std::string source = dir + "/source.bin";
  {
    // Pseudo-random content so nothing along the way can shortcut it.
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::int64_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&block[i], &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string sum;
  {
    base::Hasher h(base::Hasher::Kind::Sha256);
    std::ifstream in(source, std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      h.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    sum = base::HexEncode(h.Final());
  }

  // The loopback server reads the file in pieces; it never holds it whole.
  httplib::Server srv;
  srv.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    auto fd = std::make_shared<int>(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    res.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          std::string buf(std::min<std::size_t>(length, 256 << 10), '\0');
          ssize_t n = ::pread(*fd, buf.data(), buf.size(), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buf.data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { ::close(*fd); });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread server([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file";

  std::vector<double> fetchTimes, pairTimes;
  long fetchPeakKb = 0;
  const long baseRssKb = StatusKb("VmRSS:");
  for (int r = 0; r < rounds; ++r) {
    // Fetch: download, hash and count in one pass.
    ResetPeak();
    const long before = StatusKb("VmHWM:");
    install::Tracker tracker;
    std::string path;
    auto t0 = Clock::now();
    base::Error err = install::Fetch(base::Context::Background(), url, dir + "/fetch", tracker, url, size, "sha256",
                                     sum, path);
    auto t1 = Clock::now();
    if (err) {
      std::fprintf(stderr, "Fetch failed: %s\n", err.Message().c_str());
      return 1;
    }
    fetchPeakKb = std::max(fetchPeakKb, StatusKb("VmHWM:") - before);
    fetchTimes.push_back(Seconds(t1 - t0));
    ::unlink(path.c_str());

    // The pair: curl -o, then sha256sum of the written file.
    const std::string out = dir + "/curl.bin";
    base::proc::Result res;
    auto t2 = Clock::now();
    base::Error e1 = base::proc::Run(base::Context::Background(),
                                     base::proc::Command{"curl", {"-s", "-f", "-o", out, url}}, res);
    base::Error e2 = base::proc::Run(base::Context::Background(), base::proc::Command{"sha256sum", {out}}, res);
    auto t3 = Clock::now();
    if (e1 || e2 || res.out.substr(0, 64) != sum) {
      std::fprintf(stderr, "curl + sha256sum failed: %s %s\n", e1.Message().c_str(), e2.Message().c_str());
      return 1;
    }
    pairTimes.push_back(Seconds(t3 - t2));
    ::unlink(out.c_str());
  }
  srv.stop();
  server.join();
  (void)base::fs::RemoveAll(dir);  // a temporary folder; what is left is only clutter

  std::sort(fetchTimes.begin(), fetchTimes.end());
  std::sort(pairTimes.begin(), pairTimes.end());
  const double fetchBest = fetchTimes.front(), pairBest = pairTimes.front();
  const double mibs = static_cast<double>(mib);
  std::printf("fetch_bench: %lld MiB from loopback, best of %d rounds\n", static_cast<long long>(mib), rounds);
  std::printf("  Fetch (download + sha256 + progress, one pass): %.3f s  %.0f MiB/s\n", fetchBest, mibs / fetchBest);
  std::printf("  curl -o + sha256sum:                            %.3f s  %.0f MiB/s\n", pairBest, mibs / pairBest);
  std::printf("  ratio (Fetch throughput / pair throughput):     %.2f  (goal >= 0.9)\n", pairBest / fetchBest);
  std::printf("  resident memory before: %ld KiB; peak added during Fetch: %ld KiB\n", baseRssKb, fetchPeakKb);
  return 0;
}
