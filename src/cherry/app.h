// The Cherry Studio driver: the program's chat application for image groups.
// It finds an installed Cherry Studio, installs it in one click from its
// release feed (Windows: a verified download, then the vendor's installer run
// silently), and hands it a site provider by opening an import link. It
// never edits Cherry Studio's files.
//
// Windows finds it in the registry. Linux has no registry and no installer
// in the feed: there the program that handles "cherrystudio:" links (the
// desktop's registered handler and its menu entry's Exec line) is Cherry
// Studio, and one-click install is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "imageapp/imageapp.h"
#include "install/fetch.h"
#include "install/installer.h"
#include "install/progress.h"

namespace cherry {

// Read-only access to the Windows registry. Only Windows has one; NoRegistry()
// finds nothing. Tests use a fake.
class Registry {
 public:
  enum class Hive { CurrentUser, LocalMachine };
  virtual ~Registry() = default;
  // The string value `name` of `key` (empty name: the default value); false when missing.
  virtual bool Read(Hive hive, const std::string& key, const std::string& name, std::string& out) const = 0;
  // The names of the subkeys of `key`, in the registry's order.
  virtual std::vector<std::string> Subkeys(Hive hive, const std::string& key) const = 0;
};
const Registry& NoRegistry();

// One installer of the release feed.
struct manifestFile {
  std::string URL;
  std::string Sum;  // SHA-512 of the file, standard Base64
  std::int64_t Size = 0;
};
struct manifestData {
  std::string Version;
  std::vector<manifestFile> Files;
};
// Reads the three things the driver needs from "latest.yml" (at most 1 MiB,
// lines of at most 64 KiB): "清单格式不对" without a version or an entry.
base::Error parseManifest(std::string_view text, manifestData& out);

// The program path inside a registry command or icon value.
std::string program(std::string_view command);
// "cherrystudio://providers/api-keys?data=<Base64 JSON>&v=1" for a provider.
base::Error importLink(const imageapp::Provider& p, std::string& out);
// The installer's name ends with this for a processor ("amd64" -> "-win-x64-setup.exe").
std::string setupSuffix(const std::string& arch);

class App : public imageapp::App, public install::Installer {
 public:
  using OpenURL = std::function<base::Error(const std::string&)>;
  // open: the system's open-URL routine (may be empty: links cannot be
  // opened); path: a fixed program (empty: detect); feed: the release feed
  // (empty: the official one); apps: an applications folder (unused here);
  // noInstall: one-click install switched off.
  static std::unique_ptr<App> New(OpenURL open, std::string path, std::string feed, std::string apps, bool noInstall);

  // ---- imageapp::App ----
  base::Error Import(const base::Context& ctx, const imageapp::Provider& p) override;
  imageapp::Status Status(const base::Context& ctx) override;

  // ---- install::Installer ----
  base::Error Install(const base::Context& ctx) override;
  bool Installable() override;
  install::Progress Progress() override;

  // ---- settings fixed at construction; tests may replace them before first use ----
  std::string goos;  // "windows", "darwin", "linux"
  std::string arch;  // "amd64", "arm64"
  const Registry* registry = &NoRegistry();
  std::function<std::string(const std::string&)> env;  // environment look-up
  const base::Clock* clock = &base::Clock::Real();
  install::FetchOptions fetchOptions;
  std::string tempDir;  // where installers are downloaded; the system's temporary folder by default
  std::chrono::milliseconds setupLimit{std::chrono::minutes(10)};
  // Linux: asks the desktop for the handler of "cherrystudio:" links (a
  // .desktop file name); xdg-mime by default.
  std::function<std::string()> linkHandler;
  // Linux: the folders whose "applications" subfolder holds menu entries.
  std::function<std::vector<std::string>()> dataDirs;

  // ---- inner operations (public for the tests) ----
  base::Error fetchCherry(const base::Context& ctx, std::string& path);
  base::Error runSetup(const base::Context& ctx, const std::string& installer, std::string& path);
  base::Error manifest(const base::Context& ctx, const std::string& url, manifestData& out);
  void locate(std::string& path, std::string& problem);
  std::string registered();
  void uninstall(std::string& path, std::string& version);
  // Linux: the Exec program of the registered "cherrystudio:" handler's entry.
  std::string linkProgram();
  void startOnce(const std::string& path);

 private:
  App(OpenURL open, std::string path, std::string feed, std::string apps, bool noInstall);
  imageapp::Status status();

  OpenURL open_;
  std::string path_;
  install::Tracker install_;
  std::string feed_;
  std::string apps_;
  bool noInstall_;
  std::mutex mu_;  // guards the four below
  std::string found_;
  std::string version_;
  std::string problem_;
  std::optional<base::Clock::TimePoint> checked_;
};

}  // namespace cherry
