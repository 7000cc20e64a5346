// Building the program's components from the runtime settings, in their
// fixed order: site client, exchange rate, Magpie driver, Cherry Studio driver, updater, Service,
// bridge handler. The window and the loopback development server both start
// from here, so they run exactly the same back end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/handler.h"
#include "app/service.h"
#include "base/embedded.h"
#include "base/error.h"
#include "fx/official.h"
#include "startup/runtime.h"
#include "update/app_updater.h"

namespace platform {
class Client;
}
namespace magpie {
class App;
}
namespace cherry {
class App;
}

namespace startup {

using OpenURL = std::function<base::Error(const std::string& url)>;
// Ends the program after the delay, on the program's own loop.
using Quit = std::function<void(std::chrono::steady_clock::duration delay)>;

// The line a failed session restore writes before going on signed out.
inline constexpr std::string_view kRestoreFailed = "Secure session unavailable; sign in again.";
// The source labels of the fixed exchange rates.
inline constexpr std::string_view kFixtureRateLabel = "预览用的固定汇率";
inline constexpr std::string_view kSiteRateLabel = "站点设定的汇率";
inline constexpr double kFixtureRate = 6.72;

// The exchange-rate source start-up hands the Service: the rate of
// KORVEL_USD_CNY when set (in any mode), else in fixture mode the fixed
// preview rate, else the official source, made into official, keeping its
// file "fx-usdcny.json" in the data directory.
base::Error rateSource(const Runtime& runtime, const Lookup& env, std::unique_ptr<fx::Official>& official,
                       fx::Source& out);

// The fixture-mode updater: KORVEL_PREVIEW_UPDATE must be "", "ready", "required" or "failed".
base::Error previewUpdater(const Lookup& env, std::unique_ptr<update::AppUpdater>& out);

// The preview updater in fixture mode, else the real one from the built-in
// release settings.
base::Error newUpdater(const Lookup& env, const std::string& apiBase, const std::string& dataDir, bool fixture,
                       const std::vector<std::string>& engineEnv, OpenURL openURL, Quit quit,
                       std::unique_ptr<update::AppUpdater>& out);

// Everything start-up owns for the life of the process. Close() (also run by
// the destructor) closes the Service first, then the updater.
struct Program {
  Runtime runtime;
  std::unique_ptr<platform::Client> client;
  std::unique_ptr<fx::Official> officialRate;
  std::unique_ptr<magpie::App> magpie;
  std::unique_ptr<cherry::App> cherry;
  std::vector<base::EmbeddedFile> iconFiles;
  std::unique_ptr<base::EmbeddedTree> icons;
  std::unique_ptr<update::AppUpdater> updater;
  std::unique_ptr<app::Service> service;
  std::unique_ptr<app::Handler> handler;

  Program() = default;
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  base::Error Close();
};

// Builds the components after the runtime settings were read. When the data
// directory belongs to another running copy, returns no error and leaves out
// empty with inUse set: the caller ends quietly.
base::Error buildProgram(const Runtime& runtime, const Lookup& env, OpenURL openURL, Quit quit,
                         std::unique_ptr<Program>& out, bool& inUse);

// Writes a start-up failure to standard error with a date and time prefix.
void logError(const base::Error& err);

}  // namespace startup
