// The pieces a Service needs in these tests: the real site client, a
// recording engine (the gateway driver is not needed here) and a scripted
// updater.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/service.h"
#include "platform/client.h"
#include "support/test_support.h"

namespace apptest {

// The one engine double of these tests: does nothing, succeeds, and counts
// closes and rescans. Tests that need more derive from it.
class RecordingEngine : public engine::Engine, public engine::Rescanner {
 public:
  base::Error Apply(const base::Context&, const engine::Provider&, bool, engine::Applied&) override { return {}; }
  void Close() override { ++closes; }
  base::Error Prepare(const base::Context&) override { return {}; }
  base::Error RestartApp(const base::Context&, const std::string&) override { return {}; }
  base::Error Restore(const base::Context&, const std::string&) override { return {}; }
  base::Error Show(const base::Context&, const engine::View&) override { return {}; }
  engine::Status Status(const base::Context&) override { return {}; }
  void Rescan() override { ++rescans; }

  std::atomic<int> closes{0};
  std::atomic<int> rescans{0};
};

class ScriptedUpdater : public update::Control {
 public:
  update::State Get() override {
    std::lock_guard<std::mutex> g(mu);
    return state;
  }
  base::Error Install() override {
    ++installs;
    return installErr;
  }
  base::Error Refresh() override {
    ++refreshes;
    std::lock_guard<std::mutex> g(mu);
    state.State = "checking";
    return {};
  }

  std::mutex mu;
  update::State state;
  base::Error installErr;
  std::atomic<int> installs{0};
  std::atomic<int> refreshes{0};
};

// A Service over a fresh data directory.
struct Stand {
  testsupport::TempDir tmp;
  std::unique_ptr<platform::Client> client = platform::Client::New("http://127.0.0.1:9");
  RecordingEngine engine;
  std::unique_ptr<app::Service> service;

  std::string dataDir() const { return tmp / "data"; }

  app::ServiceOptions options(update::Control* updater = nullptr) {
    app::ServiceOptions o;
    o.platform = client.get();
    o.engine = &engine;
    o.dataDir = dataDir();
    o.updater = updater;
    return o;
  }

  explicit Stand(bool open = true, update::Control* updater = nullptr) {
    if (!open) return;
    auto e = app::Service::New(options(updater), service);
    EXPECT_FALSE(e) << e.Message();
  }
};

}  // namespace apptest
