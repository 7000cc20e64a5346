// The transport-free shape of one bridge exchange. The window's custom-scheme
// adapter and the loopback development server both turn their requests into
// a BridgeRequest, call the handler, and send back the BridgeResponse.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace app {

// Request bodies longer than this are refused as malformed; adapters need
// pass no more than this plus one byte.
inline constexpr std::size_t kMaxBridgeBody = 32768;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct BridgeRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // path with its query, as requested ("/local/state?rescan=1")
  std::string host;     // the Host header, or the URI's host for the custom scheme
  HeaderList headers;   // request headers (names as sent)
  std::string body;     // adapters pass at most the bridge's body limit + 1 bytes
};

struct BridgeResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

}  // namespace app
