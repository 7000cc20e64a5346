/*
 * Runs the loopback release host. A single httplib server on its own thread answers the manifest,
 * feed, download and mode-control routes from the bytes held in Options. One mutex guards the
 * mode, the download and stall counters and the stopping flag. The condition variable is signalled
 * when the mode changes, when a download stalls and when the host is torn down. Manifests read the
 * mode as they are built; each download samples it once at its start and, when stalled, keeps
 * re-checking it while the connection stays open.
 */
#include "release_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace releasehost {

namespace {

// The only asset names the manifest announces and the download routes accept; all of them serve
// the same bytes, options.magpie.
const char* kMagpieAssets[] = {
    "magpie-darwin-amd64.zip", "magpie-darwin-arm64.zip",  "magpie-windows-amd64.exe", "magpie-windows-arm64.exe",
    "magpie-linux-amd64",      "magpie-linux-arm64",       "magpie-cli-linux-amd64",   "magpie-cli-linux-arm64",
};

}  // namespace

const char* ModeName(Mode m) {
  switch (m) {
    case Mode::Normal: return "normal";
    case Mode::Stall: return "stall";
    case Mode::WrongSum: return "wrong-sum";
    case Mode::WrongSize: return "wrong-size";
    case Mode::Drop: return "drop";
  }
  // Reached only for a value outside the enumerators.
  return "normal";
}

bool ParseMode(const std::string& name, Mode& out) {
  // Matching against ModeName keeps the two functions in agreement; the comparison is exact and
  // case-sensitive, and out is untouched when no name matches.
  for (Mode m : {Mode::Normal, Mode::Stall, Mode::WrongSum, Mode::WrongSize, Mode::Drop}) {
    if (name == ModeName(m)) {
      out = m;
      return true;
    }
  }
  return false;
}

struct Host::Impl {
  Options options;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::Normal;
  // Set only by the destructor, so stalled downloads give up and the server can stop.
  bool stopping = false;
  // Counts file requests of every mode, including dropped and stalled ones.
  int downloads = 0;
  // Number of downloads currently parked in their stall loop; WaitStalled waits for this to become
  // positive.
  int stalled = 0;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Copies the mode under the lock, since request threads and the controlling thread read and
  // write it concurrently.
  Mode current() const {
    std::lock_guard<std::mutex> lock(mu);
    return mode;
  }

  // What the manifests announce for a file: its checksum, or in WrongSum
  // mode the checksum of other bytes.
  std::string announced(const std::string& bytes, bool sha512) const {
    // Extra bytes are appended before hashing, so the announced sum disagrees with what file()
    // sends while the announced size stays right.
    std::string of = current() == Mode::WrongSum ? bytes + "\ntampered" : bytes;
    // Cherry's feed carries Base64 SHA-512 and Magpie's manifest hex SHA-256.
    return sha512 ? base::Base64Encode(base::Sha512(of)) : base::HexEncode(base::Sha256(of));
  }

  std::string cherrySetup(const std::string& processor) const {
    return "Cherry-Studio-" + options.cherryVersion + "-win-" + processor + "-setup.exe";
  }

  void magpieManifest(httplib::Response& res) const {
    base::json::Value assets = base::json::Value::object();
    for (const char* name : kMagpieAssets) {
      assets[name] = {{"url", url() + "/magpie/download/v" + options.magpieVersion + "/" + name},
                      {"size", options.magpie.size()},
                      {"sha256", announced(options.magpie, false)}};
    }
    base::json::Value manifest{{"version", options.magpieVersion}, {"assets", assets}};
    res.set_content(manifest.dump(), "application/json");
  }

  void cherryFeed(httplib::Response& res) const {
    std::string sum = announced(options.cherry, true);
    std::string size = std::to_string(options.cherry.size());
    std::string yml = "version: '" + options.cherryVersion + "'\nfiles:\n";
    // All three entries share one checksum and size because every installer is the same bytes.
    for (const std::string& name : {cherrySetup("x64"), cherrySetup("arm64"),
                                    "Cherry-Studio-" + options.cherryVersion + "-x64-portable.exe"}) {
      yml += "  - url: " + name + "\n    sha512: " + sum + "\n    size: " + size + "\n";
    }
    yml += "path: " + cherrySetup("x64") + "\nsha512: " + sum + "\nreleaseDate: '2026-12-01T08:00:00.000Z'\n";
    res.set_content(yml, "text/yaml");
  }

  // One file, misbehaving as the mode says.
  void file(const std::string& bytes, httplib::Response& res) {
    Mode m;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++downloads;
      // Sampled once per request; a later switch affects this download only through the stall loop
      // below.
      m = mode;
    }
    if (m == Mode::WrongSize) {
      // One byte past the announced size, so the checksum no longer matches either.
      res.set_content(bytes + "!", "application/octet-stream");
      return;
    }
    if (m != Mode::Stall && m != Mode::Drop) {
      res.set_content(bytes, "application/octet-stream");
      return;
    }
    // For a 10-byte file, bytes 0..4 are sent and then the download stops; for a 1-byte file half
    // is 0, so nothing is sent.
    const std::size_t half = bytes.size() / 2;
    res.set_content_provider(
        bytes.size(), "application/octet-stream",
        [this, &bytes, half, m](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < half) return sink.write(bytes.data() + offset, half - offset);
          // Returning false ends the response early, so the client sees a truncated body.
          if (m == Mode::Drop) return false;
          std::unique_lock<std::mutex> lock(mu);
          ++stalled;
          cv.notify_all();
          // Polls every 50 ms as well as waiting for notifications, because a client going away
          // (is_writable turning false) sends no notification.
          while (!stopping && mode == Mode::Stall && sink.is_writable())
            cv.wait_for(lock, std::chrono::milliseconds(50));
          --stalled;
          return false;  // the rest never comes: the connection closes
        });
  }
};

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping is set under the lock before notifying, so a stalled provider sees it on its next
// check; only then is the server stopped and its thread joined.
Host::~Host() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Error Host::Start(Options options, const std::string& host, int port, std::unique_ptr<Host>& out) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // Routes capture the raw Impl pointer; it stays valid because the Impl moves into the Host,
  // whose destructor stops the server before the Impl is freed.
  Impl* h = impl.get();
  auto& svr = h->server;
  svr.Get("/magpie/api/latest", [h](const httplib::Request&, httplib::Response& res) { h->magpieManifest(res); });
  // The version segment is not checked; any name outside kMagpieAssets gets 404.
  svr.Get(R"(/magpie/download/v[^/]+/([^/]+))", [h](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    for (const char* known : kMagpieAssets)
      if (name == known) return h->file(h->options.magpie, res);
    res.status = 404;
  });
  // A mirror: "/mirror/" followed by the whole official address of an asset.
  svr.Get(R"(/mirror/.+/magpie/download/v[^/]+/([^/]+))", [h](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    for (const char* known : kMagpieAssets)
      if (name == known) return h->file(h->options.magpie, res);
    res.status = 404;
  });
  svr.Get("/cherry/latest.yml", [h](const httplib::Request&, httplib::Response& res) { h->cherryFeed(res); });
  svr.Get(R"(/cherry/([^/]+\.exe))", [h](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    // Only the two setup names for the configured version are served; the portable file listed in
    // the feed and any other .exe get 404.
    if (name == h->cherrySetup("x64") || name == h->cherrySetup("arm64")) return h->file(h->options.cherry, res);
    res.status = 404;
  });
  svr.Get("/__release/mode", [h](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(ModeName(h->current())) + "\n", "text/plain");
  });
  svr.Post("/__release/mode", [h](const httplib::Request& req, httplib::Response& res) {
    Mode m;
    // Surrounding whitespace is trimmed, so a body of "stall\n" works.
    if (!ParseMode(base::TrimSpace(req.body), m)) {
      res.status = 400;
      res.set_content("unknown mode; use normal, stall, wrong-sum, wrong-size or drop\n", "text/plain");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(h->mu);
      h->mode = m;
    }
    // Wakes stalled downloads, so switching away from stall releases them at once.
    h->cv.notify_all();
    res.set_content(std::string(ModeName(m)) + "\n", "text/plain");
  });
  // Port 0 asks for any free port; either failed bind leaves h->port at or below zero, which the
  // check below reports.
  if (port == 0) {
    h->port = svr.bind_to_any_port(host);
  } else if (svr.bind_to_port(host, port)) {
    h->port = port;
  }
  if (h->port <= 0) return base::Error::New("release host: cannot listen on " + host + ":" + std::to_string(port));
  // The port is known before this thread starts, so Url() is usable as soon as Start returns.
  h->thread = std::thread([h] { h->server.listen_after_bind(); });
  out.reset(new Host(std::move(impl)));
  return {};
}

std::string Host::Url() const { return impl_->url(); }

std::string Host::CherrySetup(const std::string& processor) const { return impl_->cherrySetup(processor); }

void Host::SetMode(Mode m) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->mode = m;
  }
  impl_->cv.notify_all();
}

Mode Host::mode() const { return impl_->current(); }

int Host::Downloads() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->downloads;
}

bool Host::WaitStalled(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The predicate also catches a stall that began before the wait and guards against spurious
  // wakeups; false means the timeout passed with nothing stalled.
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return impl_->stalled > 0; });
}

}  // namespace releasehost
