#include "startup/run_desktop.h"

#include <mutex>

#include "base/files.h"
#include "desktop/app.h"
#include "startup/wiring.h"

namespace startup {
namespace {

constexpr char kAppID[] = "app.korvel.desktop";
constexpr char kDisplayName[] = "Korvelin";
constexpr char kDescription[] = "登录、接入模型、余额充值。";

}  // namespace

base::Error runDesktop(const Lookup& env, PageHook loaded) {
  std::string configDir = base::fs::ConfigDir();
  if (configDir.empty()) return base::Error::New("cannot find the user's configuration folder");
  std::string home = base::fs::HomeDir();
  if (home.empty()) return base::Error::New("cannot find the user's home folder");

  Runtime rt;
  if (auto e = readRuntime(env, configDir, home, rt)) return e;
  return runDesktop(rt, env, std::move(loaded));
}

base::Error runDesktop(const Runtime& rt, const Lookup& env, PageHook loaded) {
  // Late-bound: the window's shutdown hook may run before or after the
  // Service exists.
  std::mutex slotMu;
  app::Service* serviceSlot = nullptr;

  desktop::Options opts;
  opts.appId = kAppID;
  opts.name = kDisplayName;
  opts.description = kDescription;
  opts.webDataDir = base::fs::Join(rt.dataDir, "webview");
  if (auto e = base::fs::MakeDirs(opts.webDataDir, 0700)) return e;
  opts.openURL = desktop::OpenURL;
  opts.shutdown = [&] {
    std::lock_guard<std::mutex> lock(slotMu);
    // The window is going away and nobody is left to tell; the data folder's
    // lock ends with the process anyway.
    if (serviceSlot != nullptr) (void)serviceSlot->Close();
  };
  std::unique_ptr<desktop::App> window;
  if (loaded) {
    opts.loaded = [&window, loaded](desktop::Page& page) {
      desktop::App* ui = window.get();
      loaded(page, [ui] { ui->Quit(); });
    };
  }
  if (auto e = desktop::App::Create(std::move(opts), window)) return e;
  if (window->Remote()) return {};  // the running copy shows its window
  // Until the Service is built, nothing is served.
  window->SetHandler([](const base::Context&, const app::BridgeRequest&) {
    return app::BridgeResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
  });

  desktop::App* ui = window.get();
  std::unique_ptr<Program> program;
  bool inUse = false;
  auto quitLater = [ui](std::chrono::steady_clock::duration delay) { ui->QuitAfter(delay); };
  if (auto e = buildProgram(rt, env, desktop::OpenURL, quitLater, program, inUse)) return e;
  if (inUse) return {};
  {
    std::lock_guard<std::mutex> lock(slotMu);
    serviceSlot = program->service.get();
  }

  app::Handler* handler = program->handler.get();
  window->SetHandler([handler](const base::Context& ctx, const app::BridgeRequest& req) {
    return handler->Serve(ctx, req);
  });
  window->SetWindow({kDisplayName, 660, 600, 560, 420, {244, 244, 246, 255}, "/"});
  program->updater->Start();
  base::Error err = window->Run();
  // The shutdown hook closed the Service already; this second close only
  // makes sure, and has nothing new to report.
  (void)program->Close();
  return err;
}

base::Error runDesktop() { return runDesktop(ProcessEnvironment()); }

void reportDesktopError(const base::Error& err) {
  logError(err);
  std::string text = err.Message();
  for (char& c : text)
    if (c == '\0') c = ' ';
  desktop::ShowError("korvel", text);
}

}  // namespace startup
