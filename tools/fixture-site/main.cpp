// fixture-site [--listen ADDR] [--scenario FILE]
// Serves the site's API on the loopback interface from a scenario file and
// prints its base URL as the first line of standard output; runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "fixture_site.h"

namespace {

void Usage() { std::cerr << "usage: fixture-site [--listen HOST:PORT] [--scenario FILE]\n"; }

// "127.0.0.1:8080", "127.0.0.1", ":0", "[::1]:0".
bool SplitListen(const std::string& addr, std::string& host, int& port) {
  host = "127.0.0.1";
  port = 0;
  std::string rest = addr;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (rest.empty()) return true;
    if (rest[0] != ':') return false;
    rest = rest.substr(1);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string::npos) {
      host = rest;
      return !host.empty();
    }
    if (colon > 0) host = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
  }
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(rest);
  return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string scenario;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (arg == "--listen") {
      if (!value(listen)) return Usage(), 2;
    } else if (arg.rfind("--listen=", 0) == 0) {
      listen = arg.substr(9);
    } else if (arg == "--scenario") {
      if (!value(scenario)) return Usage(), 2;
    } else if (arg.rfind("--scenario=", 0) == 0) {
      scenario = arg.substr(11);
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else {
      std::cerr << "fixture-site: unknown argument " << arg << "\n";
      Usage();
      return 2;
    }
  }
  std::string host;
  int port = 0;
  if (!SplitListen(listen, host, port)) {
    std::cerr << "fixture-site: bad --listen address " << listen << "\n";
    return 2;
  }
  // The scenario's accounts and the request log are for this computer only.
  if (host != "localhost" && host != "::1" && host.rfind("127.", 0) != 0) {
    std::cerr << "fixture-site: --listen must be a loopback address (127.x.x.x, ::1 or localhost)\n";
    return 2;
  }

  // Signals are taken by sigwait below, never by the server's threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fixturesite::Site site;
  if (!scenario.empty()) {
    if (auto err = site.LoadScenario(scenario)) {
      std::cerr << "fixture-site: " << err.Message() << "\n";
      return 1;
    }
  }
  if (auto err = site.Start(host, port)) {
    std::cerr << "fixture-site: " << err.Message() << "\n";
    return 1;
  }
  std::cout << site.BaseURL() << std::endl;  // flushed: the caller reads this line to find us

  int sig = 0;
  sigwait(&stopSignals, &sig);
  site.Stop();
  return 0;
}
