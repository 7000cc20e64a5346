// Serving a bridge handler over loopback HTTP (cpp-httplib): the development
// and test transport of the same handler the window calls in process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/bridge_types.h"
#include "base/context.h"
#include "base/error.h"

namespace bridgeserver {

using Serve = std::function<app::BridgeResponse(const base::Context&, const app::BridgeRequest&)>;

class Server {
 public:
  // listen: "host:port", port 0 picks a free one.
  static base::Error Start(const std::string& listen, Serve serve, std::unique_ptr<Server>& out);
  ~Server();  // Stop()
  // "http://host:port/"
  const std::string& Address() const;
  // Stops accepting, cancels the requests in flight and waits for them.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridgeserver
