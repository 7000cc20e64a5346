// The local bridge: the one entry point of the window's web view. It sets the
// security headers, keeps out foreign hosts, origins and pages without the
// per-run session token, serves the embedded page files and the bootstrap
// script, and hands "/local/" calls to the route table with a deadline.
// Transport-free: adapters turn their requests into a BridgeRequest.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge_types.h"
#include "base/context.h"
#include "base/embedded.h"

namespace app {

class Service;
struct Route;
using RouteTable = std::vector<Route>;  // app/routes.h

struct BridgeLimits {
  // Deadline of "/local/sketch" (drawing a picture takes long) and of every other call.
  std::chrono::steady_clock::duration sketch = std::chrono::seconds(300);
  std::chrono::steady_clock::duration call = std::chrono::seconds(120);
};

// 32 bytes from the OS random source as 64 lower-case hex characters. Ends
// the process when the random source fails: nothing sensible can be served.
std::string NewSessionToken();

class Handler {
 public:
  // token: the per-run session token (NewSessionToken() in the program; tests
  // pass their own). fixture: announced to the page by "/bootstrap.js".
  Handler(Service& backend, const base::EmbeddedTree& assets, std::string token, bool fixture,
          BridgeLimits limits = {});
  // With another route table (tests add routes of their own).
  Handler(Service& backend, const base::EmbeddedTree& assets, std::string token, bool fixture,
          BridgeLimits limits, std::shared_ptr<const RouteTable> routes);

  // Answers one request. ctx is the request's own context (the adapter ends
  // it when the page goes away). Safe to call from many threads at once.
  BridgeResponse Serve(const base::Context& ctx, const BridgeRequest& req) const;

  const std::string& Token() const { return token_; }

 private:
  Service& backend_;
  const base::EmbeddedTree& assets_;
  std::string token_;
  bool fixture_;
  BridgeLimits limits_;
  std::shared_ptr<const RouteTable> routes_;
};

}  // namespace app
