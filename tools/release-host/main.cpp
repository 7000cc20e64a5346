// release-host --magpie FILE [--magpie-version V] [--cherry FILE] [--cherry-version V] [--port N]
// Serves Magpie's release manifest and assets (every asset is FILE, usually
// the Magpie stand-in) and Cherry Studio's feed on 127.0.0.1, prints its base
// URL as the first line of standard output, and runs until SIGINT or SIGTERM.
// POST a mode name to /__release/mode to make downloads misbehave.
#include <signal.h>

#include <iostream>
#include <string>

#include "base/files.h"
#include "release_host.h"

namespace {

void Usage() {
  std::cerr << "usage: release-host --magpie FILE [--magpie-version V] [--cherry FILE] [--cherry-version V] "
               "[--port N]\n";
}

}  // namespace

int main(int argc, char** argv) {
  releasehost::Options options;
  std::string magpie, cherry;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--magpie") magpie = v;
    else if (a == "--magpie-version") options.magpieVersion = v;
    else if (a == "--cherry") cherry = v;
    else if (a == "--cherry-version") options.cherryVersion = v;
    else if (a == "--port" && v.find_first_not_of("0123456789") == std::string::npos && v.size() <= 5)
      port = std::stoi(v);
    else {
      Usage();
      return 2;
    }
  }
  if (magpie.empty()) {
    Usage();
    return 2;
  }
  if (auto e = base::fs::ReadFile(magpie, options.magpie)) {
    std::cerr << "release-host: " << e.Message() << "\n";
    return 1;
  }
  // Without an installer of its own, the feed serves a silent installer that does nothing.
  options.cherry = "#!/bin/sh\nexit 0\n";
  if (!cherry.empty()) {
    if (auto e = base::fs::ReadFile(cherry, options.cherry)) {
      std::cerr << "release-host: " << e.Message() << "\n";
      return 1;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<releasehost::Host> host;
  if (auto e = releasehost::Host::Start(std::move(options), "127.0.0.1", port, host)) {
    std::cerr << e.Message() << "\n";
    return 1;
  }
  std::cout << host->Url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
