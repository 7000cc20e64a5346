// A loopback release host for tests and the demo. It serves Magpie's release
// manifest ("/magpie/api/latest") with real assets and Cherry Studio's feed
// ("/cherry/latest.yml") with installer files, and can be told to misbehave
// on the downloads: stall half-way, announce a wrong checksum, send one byte
// too many, or drop the connection half-way.
//
//   /magpie                   Magpie's website (its "site")
//   /magpie/download/         the official download location of its assets
//   /mirror/                  a download mirror: "/mirror/" + an asset's whole official URL
//   /cherry                   Cherry Studio's release feed
//   /__release/mode           GET: the current mode; POST with a mode name as the body: switch
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace releasehost {

enum class Mode {
  Normal,
  Stall,      // the first half of a file, then silence until the mode changes or the client goes
  WrongSum,   // manifests announce the checksum of other bytes
  WrongSize,  // files come with one byte more than announced
  Drop,       // the first half of a file, then the connection is closed
};
// "normal", "stall", "wrong-sum", "wrong-size", "drop".
const char* ModeName(Mode m);
bool ParseMode(const std::string& name, Mode& out);

struct Options {
  std::string magpie;                  // bytes of every Magpie asset (the stand-in executable)
  std::string magpieVersion = "0.1.1400";
  std::string cherry;                  // bytes of every Cherry Studio installer
  std::string cherryVersion = "1.6.0";
};

class Host {
 public:
  // Listens on host:port (0 = a free port) of the loopback interface.
  static base::Error Start(Options options, const std::string& host, int port, std::unique_ptr<Host>& out);
  ~Host();  // releases stalled downloads and stops
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  std::string Url() const;  // "http://127.0.0.1:PORT"
  std::string MagpieSite() const { return Url() + "/magpie"; }
  std::string MagpieDownloads() const { return Url() + "/magpie/download/"; }
  std::string Mirror() const { return Url() + "/mirror/"; }
  std::string CherryFeed() const { return Url() + "/cherry"; }
  // The file name of Cherry Studio's setup for a processor ("x64", "arm64").
  std::string CherrySetup(const std::string& processor) const;

  void SetMode(Mode m);
  Mode mode() const;
  // File downloads begun so far (manifests not counted).
  int Downloads() const;
  // Blocks until a download is stalled (true) or timeoutMs passed (false).
  bool WaitStalled(int timeoutMs) const;

 private:
  struct Impl;
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace releasehost
