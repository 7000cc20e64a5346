// The bridge's route table: method and path matched exactly, each mapped to
// one Service operation, and the JSON envelope every answer travels in.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge_types.h"
#include "base/context.h"
#include "base/error.h"

namespace app {

class Service;

// Query parameters, first value of each name.
using Query = std::map<std::string, std::string>;

// Parses "a=1&b=x+y"; pairs with a broken %-escape or a ";" are dropped.
Query ParseQuery(std::string_view raw);

// One call as an operation sees it.
struct Call {
  Service& service;
  const base::Context& ctx;  // ends at the deadline, when the page goes away, or when the Service closes
  const Query& query;
  const std::string& body;
};

// What an operation answers: its record (absent when it produced none) and
// its failure.
struct Reply {
  std::optional<nlohmann::ordered_json> data;
  base::Error err;
};

struct Route {
  std::string method;
  std::string path;
  std::function<Reply(Call&)> op;
};
using RouteTable = std::vector<Route>;

// Every route of the bridge.
const RouteTable& DefaultRoutes();

// Decodes body strictly into T. On failure fills fail with the
// "invalid_request" refusal and returns false.
template <class T>
bool DecodeBody(const std::string& body, T& out, Reply& fail);

// Runs route's operation for req under reqCtx (which carries the deadline),
// tied to the Service's lifetime, and builds the envelope answer.
BridgeResponse RunRoute(Service& service, const base::Context& reqCtx, const Route& route, const Query& query,
                        const std::string& body);

// The envelope answer of a reply (status, Content-Type, body). The code
// follows the error's chain alone: a failure is "interrupted" only when the
// chain holds the cancellation or the expired deadline, whenever it arrived.
BridgeResponse Answer(const Reply& reply);

}  // namespace app

#include "app/routes_impl.h"
