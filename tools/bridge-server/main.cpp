// korvelin-bridge: the program's back end, wired exactly as the desktop
// program wires it, served on loopback HTTP for a real browser (page tests,
// demos without a display). Fixture mode only, so it can never expose a real
// session. Usage: korvelin-bridge [listen address, default 127.0.0.1:0]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <pthread.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "serve.h"
#include "startup/runtime.h"
#include "startup/wiring.h"

namespace {

base::Error openInBrowser(const std::string& url) {
  std::string opener = base::proc::LookPath("xdg-open");
  if (opener.empty()) return base::Error::New("没有可以打开链接的浏览器：" + url);
  base::proc::Command command;
  command.path = opener;
  command.args = {url};
  return base::proc::StartDetached(command);
}

int fail(const std::string& message) {
  std::cerr << "korvelin-bridge: " << message << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) return fail("usage: korvelin-bridge [listen address, default 127.0.0.1:0]");
  std::string listen = argc == 2 ? argv[1] : "127.0.0.1:0";

  // Signals are taken by sigwait below; every thread started later inherits
  // the mask. SIGUSR1 is the program's own request to end (see quit).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  startup::Lookup env = startup::ProcessEnvironment();
  if (env("KORVEL_FIXTURE") != "1")
    return fail("runs only in fixture mode (KORVEL_FIXTURE=1, KORVEL_API_URL, KORVEL_DATA_DIR)");

  startup::Runtime rt;
  if (auto e = startup::readRuntime(env, base::fs::ConfigDir(), base::fs::HomeDir(), rt)) return fail(e.Message());
  std::unique_ptr<startup::Program> program;
  bool inUse = false;
  // The end is asked of the main loop below, which waits out the delay itself.
  static std::atomic<std::int64_t> quitDelayMs{0};
  auto quit = [](std::chrono::steady_clock::duration delay) {
    quitDelayMs = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    ::kill(::getpid(), SIGUSR1);
  };
  if (auto e = startup::buildProgram(rt, env, openInBrowser, quit, program, inUse)) return fail(e.Message());
  if (inUse) return fail("此数据目录已被另一个Korvelin进程使用");

  app::Handler* handler = program->handler.get();
  std::unique_ptr<bridgeserver::Server> server;
  auto serve = [handler](const base::Context& ctx, const app::BridgeRequest& req) { return handler->Serve(ctx, req); };
  if (auto e = bridgeserver::Server::Start(listen, serve, server)) return fail(e.Message());
  std::cout << server->Address() << std::endl;  // std::endl flushes: the caller reads this line
  program->updater->Start();

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  if (sig == SIGUSR1) {
    // Let the answer that asked for the end reach its page; a stop signal
    // meanwhile ends at once.
    sigset_t stopNow;
    sigemptyset(&stopNow);
    sigaddset(&stopNow, SIGINT);
    sigaddset(&stopNow, SIGTERM);
    std::int64_t ms = std::max<std::int64_t>(quitDelayMs.load(), 0);
    timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (sigtimedwait(&stopNow, nullptr, &wait) < 0 && errno == EINTR) {
    }
  }
  // Closing the Service first ends the calls in flight, so the server stops promptly.
  // Shutting down: a failure to release the data folder has nobody to go to.
  (void)program->Close();
  server->Stop();
  program.reset();
  return 0;
}
