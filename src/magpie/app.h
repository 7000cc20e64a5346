// The Magpie driver: the program's one engine::Engine. It finds Magpie,
// reads its status, starts its gateway when needed and runs its commands.
//
// Construction (start-up wiring):
//   normal mode:   auto magpie = magpie::App::New("", {}, mirrorPrefix, "", "", {});
//                  it searches the computer for Magpie and uses the user's own
//                  Magpie gateway (started detached, never stopped by us).
//   fixture mode:  auto magpie = magpie::App::New("", engineEnvironment, mirrorPrefix, "", "", {});
//                  a non-empty environment (HOME=<engine home>, XDG_CONFIG_HOME=...)
//                  is isolated mode: Magpie runs as our own "serve" child on a
//                  free port written into the engine home's settings.json, and
//                  is stopped by Close(). Set KORVEL_MAGPIE_BINARY to the
//                  magpie-standin executable so the search finds the stand-in.
// Close() must be called before the App is destroyed when a gateway child may
// run (the destructor stops it too, as a last resort).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "install/fetch.h"
#include "install/installer.h"
#include "install/progress.h"

namespace base::http {
class Client;
}

namespace magpie {

// "没有找到 Magpie；安装后回到Korvelin重新检测" — compare with Is().
const base::Error& ErrNotFound();
// "Magpie 没有运行" — compare with Is().
const base::Error& ErrNotRunning();
// "读不懂 Magpie 的设置文件 settings.json，没有改它" — compare with Is().
const base::Error& ErrSettings();

// The numbers of a version text ("v0.1.1246-beta" -> 0, 1, 1246); nullopt when unparseable.
std::optional<std::vector<unsigned long long>> versionNumbers(std::string_view version);
// True when a is older than b; an unreadable version is older than any readable one.
bool older(std::string_view a, std::string_view b);

// The key of an environment entry, upper-cased ("=C:=C:\x" keeps its leading "=").
std::string envKey(std::string_view entry);
// The environment of every Magpie child: the process environment (minus
// MAGPIE_* and, when the isolated environment sets HOME or USERPROFILE, every
// XDG_* and the agents' own configuration variables), then the isolated
// environment (minus MAGPIE_*), then the extra entries. A repeated key keeps
// its first position and takes the last value.
std::vector<std::string> launchEnv(const std::vector<std::string>& process, const std::vector<std::string>& isolated,
                                   const std::vector<std::string>& extra);
// The last line of a command's output for an error text: ANSI escapes
// removed, the secret masked as "••••", at most 200 characters plus "…".
std::string lastLine(std::string_view output, std::string_view secret);
// Removes ANSI escape sequences (ESC [ digits/semicolons letter).
std::string stripANSI(std::string_view text);
// Does this Linux have the desktop web-view library Magpie's window needs?
bool hasWebKit();
// Paths as the given system ("windows", "darwin", "linux") reads them.
bool absoluteFor(const std::string& goos, const std::string& p);
std::string joinFor(const std::string& goos, std::string dir, std::string_view name);

// The site's public website address, carried in import links.
inline constexpr const char* kWebsite = "https://korvel.app";

struct desktopModelRow;
struct desktopReceipt;

// Magpie's website (its release manifest is "/api/latest" there) and the
// official download location every release asset must come from.
inline constexpr const char* kOfficialSite = "https://magpie.sh";
inline constexpr const char* kOfficialDownloads = "https://magpie.sh/download/";

// The release asset for an OS and processor; webKit tells a Linux desktop
// build ("magpie-linux-") from the command-line build ("magpie-cli-linux-").
// Empty for an OS without one.
std::string asset(const std::string& goos, const std::string& arch, bool webKit);
// True when path lies in folder (or is the folder), by the rules of goos.
bool inside(const std::string& goos, const std::string& path, const std::string& folder);
// The nine lines of Magpie's Linux menu entry for the executable at path.
std::string menuEntryText(const std::string& path);
// The process ids in a listing tool's output: whitespace-separated positive
// whole numbers, duplicates dropped, first-seen order kept.
std::vector<int> processIDs(std::string_view output);

// The exit status of a script that ran but failed, found with As<ExitCode>().
struct ExitCode {
  int code = 0;
};
// "exit status N" carrying ExitCode{N}: what a PowerShell runner returns for
// a script that ended with a non-zero status.
base::Error exitStatus(int code);

// An agent that also has a desktop application.
struct desktopApp {
  std::string bundleID;            // macOS bundle identifier
  std::vector<std::string> names;  // bundle folder names, in the order looked for
  std::string store;               // Windows Store package name
};
// The agents with a desktop application, by agent id; nullptr for others.
const desktopApp* desktopFor(const std::string& agent);
// The PowerShell script acting on a Store application: "state" prints
// "running", "installed" or nothing; "restart" quits it gently and opens it again.
std::string storeScript(const std::string& package, const std::string& action);
// storeScript, or for Claude Desktop the script that also knows its plain install.
std::string desktopScript(const std::string& agent, const std::string& package, const std::string& action);

class App : public engine::Engine,
            public engine::Drawer,
            public engine::Chainer,
            public engine::Cataloger,
            public engine::Lister,
            public engine::Rescanner,
            public install::Installer {
 public:
  // binary: a fixed executable (no search when set); environment: the
  // isolated-mode environment (non-empty = isolated mode); mirror, site,
  // apps, standIns: install and isolated-mode settings.
  static std::unique_ptr<App> New(std::string binary, std::vector<std::string> environment, std::string mirror,
                                  std::string site, std::string apps, std::map<std::string, std::string> standIns);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- engine::Engine ----
  base::Error Apply(const base::Context& ctx, const engine::Provider& p, bool wire, engine::Applied& out) override;
  void Close() override;
  base::Error Prepare(const base::Context& ctx) override;
  base::Error RestartApp(const base::Context& ctx, const std::string& agent) override;
  base::Error Restore(const base::Context& ctx, const std::string& agent) override;
  base::Error Show(const base::Context& ctx, const engine::View& view) override;
  engine::Status Status(const base::Context& ctx) override;

  // ---- engine::Drawer (the image tool for coding agents) ----
  base::Error Draw(const base::Context& ctx, const std::string& imageModel, const std::string& note,
                   engine::Drawing& before, std::vector<engine::Result>& rows) override;
  base::Error DrawReady(const base::Context& ctx) override;
  base::Error GetDrawing(const base::Context& ctx, engine::Drawing& out) override;
  std::string ImageModel(const base::Context& ctx) override;
  // Holds the driver's lock only while making sure the gateway runs.
  base::Error Sketch(const base::Context& ctx, const std::string& prompt, engine::Picture& out) override;
  base::Error Undraw(const base::Context& ctx, const std::string& imageModel, const engine::Drawing& before) override;

  // ---- engine::Chainer and engine::Cataloger (one Catalog serves both) ----
  base::Error Catalog(const base::Context& ctx, engine::Catalog& out) override;
  base::Error GetChain(const base::Context& ctx, const std::string& id, engine::Chain& out, bool& found) override;
  base::Error ChainReady(const base::Context& ctx) override;
  base::Error RemoveChain(const base::Context& ctx, const std::string& id) override;
  base::Error SaveChain(const base::Context& ctx, const engine::Chain& chain) override;
  base::Error SetTool(const base::Context& ctx, const std::string& agent, const std::string& model) override;

  // ---- engine::Lister ----
  base::Error Tools(const base::Context& ctx, const std::string& prefix, std::vector<engine::Result>& out) override;

  // ---- engine::Rescanner ----
  void Rescan() override;

  // ---- install::Installer ----
  // Installs Magpie, or upgrades the installed one, from Magpie's release
  // manifest; stops an older running gateway and starts the new one.
  base::Error Install(const base::Context& ctx) override;
  bool Installable() override;
  install::Progress Progress() override;

  // ---- settings fixed at construction; tests may replace them before first use ----
  std::string goos;  // "windows", "darwin", "linux"
  std::string arch;  // "amd64", "arm64"
  std::string home;  // the user's home folder as Magpie sees it
  std::function<std::string()> locate;                      // the search; locateInstalled by default
  std::function<std::vector<std::string>()> processEnv;     // our own environment
  std::function<bool()> webKit;                             // hasWebKit by default
  // Runs the macOS "open" command with these arguments (10-second limit).
  std::function<base::Error(const base::Context&, const std::vector<std::string>&)> open;
  // Replacements for the quiet command runner, the application launcher and
  // the PowerShell runner of the desktop-application code; empty = built in.
  std::function<base::Error(const base::Context&, const std::string&, const std::vector<std::string>&)> system;
  std::function<base::Error(const std::string&)> launches;
  std::function<base::Error(const base::Context&, const std::string&, std::string&)> scripts;
  const base::Clock* clock = &base::Clock::Real();
  std::chrono::milliseconds startWait{std::chrono::seconds(20)};   // wait for a started gateway
  std::chrono::milliseconds modelsWait{std::chrono::seconds(15)};  // wait for imported models
  std::chrono::milliseconds pollEvery{200};                        // between gateway checks while starting
  std::chrono::milliseconds modelsPoll{300};                       // between model-list checks after an import
  std::string website = kWebsite;                                  // "website" of the import link
  // The desktop application's state of an agent ("installed", "running" or
  // empty) for the agent rows; unset reads as empty.
  std::function<std::string(const base::Context&, const std::string&)> appState;
  // Called after Claude Desktop's receipt is written and before any profile
  // is (tests stop the process there).
  std::function<void()> afterDesktopReceipt;
  std::chrono::milliseconds quitWait{std::chrono::seconds(15)};    // for an old gateway or a desktop app to go
  // The official download location every asset URL must begin with.
  std::string downloads = kOfficialDownloads;
  // The download of one file (install::Fetch by default; tests pass options).
  install::FetchOptions fetchOptions;

  // ---- the driver's inner operations; the caller holds the driver's lock ----
  // (public so the driver's other files and the tests can reach them)
  bool isolated() const { return !environment_.empty(); }
  std::string binaryPath();
  std::string lookup(const std::string& name) const;
  std::string configDir() const;
  base::Error port(int& out);
  // GET path on the gateway, decoding a 200 answer into dest.
  base::Error gateway(const base::Context& ctx, const std::string& path, nlohmann::ordered_json& dest);
  base::Error hello(const base::Context& ctx, std::string& version);
  base::Error installedVersion(const base::Context& ctx, const std::string& path, std::string& version);
  base::Error ready(const base::Context& ctx, const std::string& lowest);
  base::Error prepare(const base::Context& ctx, std::string& path);
  base::Error start(const base::Context& ctx, const std::string& path);
  base::Error detach(const std::string& path, const std::vector<std::string>& args);
  void stopServe();
  std::vector<std::string> env() const;
  base::Error run(const base::Context& ctx, std::chrono::milliseconds timeout, const std::string& secret,
                  const std::string& path, const std::vector<std::string>& args);
  base::Error output(const base::Context& ctx, std::chrono::milliseconds timeout, const std::string& path,
                     const std::vector<std::string>& args, std::string& text);
  // Importing a provider and wiring the agents (provider.cpp).
  // A new temporary icon file holding the bytes; "" (no error) when there are none.
  base::Error iconFile(std::string_view icon, std::string& path);
  // Waits up to modelsWait for the gateway to list models of the provider.
  base::Error waitModels(const base::Context& ctx, const std::string& id, bool& ready);
  // The agents Magpie detects: the name it prints -> the model text.
  base::Error detected(const base::Context& ctx, const std::string& path, std::map<std::string, std::string>& out);
  // The gateway's model ids that begin with prefix and name a provider, in its order.
  base::Error served(const base::Context& ctx, const std::string& prefix, std::vector<std::string>& out);
  // Points every detected agent at the most suitable site model; one row each.
  std::vector<engine::Result> wire(const base::Context& ctx, const std::string& path, const std::string& prefix);

  // The image tool (draw.cpp). Magpie's settings file; its "imageGen" (empty
  // when the file is missing or blank); setting it (empty removes it) with a
  // backup of the previous bytes beside the file.
  std::string settingsFile() const;
  base::Error imageGen(std::string& out);
  base::Error setImageGen(const std::string& model);
  // The "magpie-image" server and its agents, and the readers of the shared
  // instructions, from the "library" listing.
  base::Error imageTool(const base::Context& ctx, const std::string& path, bool& exists,
                        std::vector<std::string>& agents);
  base::Error readers(const base::Context& ctx, const std::string& path, std::vector<std::string>& agents);
  // Writes the note into the shared instructions (an empty note removes the
  // program's block) and, with a note, adds the agents to its readers; before
  // receives the readers as they were, missing the agents that refused.
  base::Error advise(const base::Context& ctx, const std::string& path, const std::string& note,
                     const std::vector<std::string>& agents, std::vector<std::string>& before,
                     std::vector<std::string>& missing);
  // Attaches the image tool to every detected agent that can draw; one row each.
  std::vector<engine::Result> giveImageTool(const base::Context& ctx, const std::string& path,
                                            const std::string& model, const engine::Drawing& before);

  // Reads one chain with "group <id>"; found is false when Magpie has none (chains.cpp).
  base::Error chain(const base::Context& ctx, const std::string& path, const std::string& id, engine::Chain& out,
                    bool& found);

  // Claude Desktop's gateway profiles (claude_desktop.cpp).
  base::Error configureClaudeDesktop(const base::Context& ctx, const std::string& path, const std::string& model);
  base::Error restoreClaudeDesktop(const base::Context& ctx, const std::string& path);
  // The Claude model we wrote into Claude Desktop's menus while they still hold it, else "".
  std::string claudeDesktopModel();
  base::Error claudeDesktopWired(bool& out);
  base::Error desktopProfiles(std::vector<std::string>& out);
  base::Error desktopModelRows(const base::Context& ctx, const std::string& provider, const std::string& name,
                               std::vector<desktopModelRow>& out);
  base::Error loadDesktopReceipt(desktopReceipt& out);
  std::string desktopReceiptPath() const;
  std::vector<std::string> claudeLibraries() const;

  // Installing (the download runs without the driver's lock).
  std::string upgradeTarget();
  base::Error fetchMagpie(const base::Context& ctx, const std::string& target, std::string& path);
  base::Error place(const base::Context& ctx, const std::string& url, const std::string& dir,
                    const std::string& file, install::Tracker& tracker, const std::string& official,
                    std::int64_t size, const std::string& algorithm, const std::string& sum, std::string& path);
  base::Error menuEntry(const std::string& path);
  base::Error getJSON(const base::Context& ctx, const std::string& url, nlohmann::ordered_json& dest);
  base::Error quitRunning(const base::Context& ctx);
  std::vector<int> listeners(const base::Context& ctx, int port);
  void askQuit(const base::Context& ctx, int pid);
  bool alive(const base::Context& ctx, int pid);
  // Polls check ("still running") every 300 ms for quitWait; true once it says no.
  bool waitGone(const base::Context& ctx, const std::function<bool()>& check);
  // Desktop applications of the agents.
  std::string desktopState(const base::Context& ctx, const std::string& agent);
  std::string macDesktop(const std::string& bundleID, const std::vector<std::string>& names);
  std::string bundleIDOf(const std::string& bundle);
  base::Error launch(const std::string& path);
  base::Error runQuiet(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args);
  base::Error powershell(const base::Context& ctx, const std::string& script, std::string& output);
  // The pid of the gateway child started in isolated mode, 0 when none.
  int servePid() const;
  // True while that child runs.
  bool serving() const;
  const std::string& site() const { return site_; }
  const std::string& mirror() const { return mirror_; }
  const std::string& apps() const { return apps_; }
  const std::map<std::string, std::string>& standIns() const { return standIns_; }

 private:
  App(std::string binary, std::vector<std::string> environment, std::string mirror, std::string site,
      std::string apps, std::map<std::string, std::string> standIns);

  struct serveChild;

  std::mutex mu_;
  std::string binary_;
  std::vector<std::string> environment_;
  bool closed_ = false;
  std::shared_ptr<serveChild> serve_;
  std::unique_ptr<base::http::Client> client_;
  std::map<std::string, std::string> versions_;
  std::string found_;
  std::optional<base::Clock::TimePoint> missedAt_;
  std::string site_;
  std::string mirror_;
  std::string apps_;
  std::map<std::string, std::string> standIns_;
  install::Tracker install_;

  struct seenApp {
    std::string state;  // "running", "installed" or empty
    base::Clock::TimePoint at;
  };
  std::mutex desktopMu_;
  std::map<std::string, seenApp> desktopSeen_;
};

}  // namespace magpie
