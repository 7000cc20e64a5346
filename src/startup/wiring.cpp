/*
 * Assembles the back end from the runtime settings. buildProgram creates the site client, picks an
 * exchange-rate source, and builds the Magpie and Cherry Studio drivers, the icon tree and the
 * updater. It then builds the Service, which borrows raw pointers to all of these, and finally the
 * bridge handler. Program owns every piece, so those pointers stay valid while the Program lives.
 * Fixture mode changes three choices: there is no credential store, the rate is fixed unless one
 * is set, and the preview updater is used.
 */
#include "startup/wiring.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include "assets/frontend.h"
#include "base/files.h"
#include "cherry/app.h"
#include "fx/official.h"
#include "localstate/store.h"
#include "magpie/app.h"
#include "platform/client.h"
#include "session/keychain.h"
#include "startup/apps.h"
#include "startup/releases.h"
#include "update/preview.h"
#include "update/updater.h"
#include "update/windows_install.h"

namespace startup {

// An empty scenario is accepted and gives a preview that reports the latest version; any other
// value outside the three names is refused.
base::Error previewUpdater(const Lookup& env, std::unique_ptr<update::AppUpdater>& out) {
  std::string scenario = env("KORVEL_PREVIEW_UPDATE");
  if (!scenario.empty() && scenario != "ready" && scenario != "required" && scenario != "failed")
    return base::Error::New(std::string(kBadPreviewScenario));
  out = std::make_unique<update::Preview>(programVersion(), scenario);
  return {};
}

base::Error newUpdater(const Lookup& env, const std::string& apiBase, const std::string& dataDir, bool fixture,
                       const std::vector<std::string>& engineEnv, OpenURL openURL, Quit quit,
                       std::unique_ptr<update::AppUpdater>& out) {
  (void)apiBase;
  (void)engineEnv;
  // Fixture mode never reads the built-in release settings.
  if (fixture) return previewUpdater(env, out);
  Releases releases;
  if (auto e = readReleases(releases)) return e;
  update::Options o;
  o.Current = programVersion();
  o.Repo = releases.repo;
  o.Mirror = releases.mirror;
  o.PublicKey = releases.publicKey;
  // Update downloads go to the "update" folder in the data directory.
  o.Dir = base::fs::Join(dataDir, "update");
  o.Install = update::PlatformInstall();
  o.Quit = std::move(quit);
  o.OpenURL = std::move(openURL);
  std::unique_ptr<update::Updater> real;
  if (auto e = update::Updater::New(std::move(o), real)) return e;
  out = std::move(real);
  return {};
}

base::Error rateSource(const Runtime& runtime, const Lookup& env, std::unique_ptr<fx::Official>& official,
                       fx::Source& out) {
  double rate = 0;
  if (auto e = referenceRate(env, rate)) return e;
  // KORVEL_USD_CNY wins in every mode; referenceRate gives 0 when it is unset, which falls through
  // to the next choice.
  if (rate > 0) {
    out = fx::Fixed(rate, std::string(kSiteRateLabel));
    return {};
  }
  if (runtime.fixture) {
    out = fx::Fixed(kFixtureRate, std::string(kFixtureRateLabel));
    return {};
  }
  official = std::make_unique<fx::Official>();
  official->File = base::fs::Join(runtime.dataDir, "fx-usdcny.json");
  fx::Official* source = official.get();
  // The source captures a raw pointer to official, so official must outlive out. buildProgram
  // ensures this by keeping it in Program::officialRate.
  out = [source](const base::Context& ctx, fx::Rate& r) { return source->Rate(ctx, r); };
  return {};
}

Program::~Program() {
  // A destructor has nobody to report to; Close is safe to repeat.
  (void)Close();
}

base::Error Program::Close() {
  base::Error err;
  // Closes the Service before the updater; only the Service's error is returned.
  if (service) err = service->Close();
  if (updater) updater->Close();
  return err;
}

namespace {

// The page files' "icons" folder as a tree of its own (provider icons).
void iconTree(Program& p) {
  constexpr std::string_view prefix = "icons/";
  for (const auto& f : frontendTree().Files())
    if (f.name.starts_with(prefix)) p.iconFiles.push_back({f.name.substr(prefix.size()), f.bytes});
  // The tree views iconFiles through a span, so iconFiles must not grow after this. A file named
  // "icons/a.svg" is stored as "a.svg".
  p.icons = std::make_unique<base::EmbeddedTree>(std::span<const base::EmbeddedFile>(p.iconFiles));
}

}  // namespace

base::Error buildProgram(const Runtime& runtime, const Lookup& env, OpenURL openURL, Quit quit,
                         std::unique_ptr<Program>& out, bool& inUse) {
  inUse = false;
  auto p = std::make_unique<Program>();
  p->runtime = runtime;

  // The session is remembered in the credential store, never in fixture mode:
  // a fixture session lives in memory only.
  std::shared_ptr<platform::TokenStore> store;
  if (!runtime.fixture) store = std::make_shared<session::Keychain>(session::kService);
  p->client = platform::Client::New(runtime.apiBase, store);
  p->client->SetVersion(programVersion());
  // A failed restore is only reported, and start-up goes on signed out.
  if (p->client->Restore()) std::cerr << kRestoreFailed << std::endl;

  fx::Source rates;
  if (auto e = rateSource(runtime, env, p->officialRate, rates)) return e;

  std::string mirror;
  if (auto e = mirrorPrefix(env, mirror)) return e;
  AppSources sources;
  if (auto e = appSources(env, runtime.fixture, sources)) return e;
  p->magpie = magpie::App::New("", runtime.engineEnv, mirror, sources.magpieSite, "", {});
  p->magpie->downloads = sources.magpieDownloads;

  iconTree(*p);

  // Cherry Studio takes image groups through its import link, opened by the
  // system; a fixture never installs it.
  p->cherry = cherry::App::New(openURL, "", sources.cherryFeed, "", runtime.fixture);

  // openURL is copied here and into the Cherry driver, and moved into the Service options only
  // afterwards, so that move must stay last.
  if (auto e = newUpdater(env, runtime.apiBase, runtime.dataDir, runtime.fixture, runtime.engineEnv, openURL,
                          std::move(quit), p->updater))
    return e;

  app::ServiceOptions so;
  so.platform = p->client.get();
  so.engine = p->magpie.get();
  so.images = p->cherry.get();
  so.dataDir = runtime.dataDir;
  so.openURL = std::move(openURL);
  so.fixture = runtime.fixture;
  so.icons = p->icons.get();
  so.vendorFirst = false;
  so.rates = std::move(rates);
  so.updater = p->updater.get();
  if (auto e = app::Service::New(std::move(so), p->service)) {
    // Another running copy holds the data directory. The updater is stopped, and the half-built
    // Program is then dropped; its destructor closes the updater again, which the idempotent Close
    // allows.
    if (e.Is(localstate::ErrInUse())) {
      inUse = true;
      p->updater->Close();
      return {};
    }
    return e;
  }
  p->handler = std::make_unique<app::Handler>(p->service->Handler(frontendTree()));
  out = std::move(p);
  return {};
}

void logError(const base::Error& err) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::cerr << stamp << " " << err.Message() << std::endl;
}

}  // namespace startup
