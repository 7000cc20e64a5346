// Reading Magpie's routing chains ("group" command) and its model
// catalogue: the pure parts, kept apart from the commands that feed them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace magpie {

// The lowest Magpie version that has routing chains.
inline constexpr const char* kChainsSince = "0.1.1246";

// A chain as "group <id>" prints it: the name line ("<name>  group/<id>")
// and the member lines ("  models  1 a/x", "          2 b/y"), in order.
engine::Chain parseChain(const std::string& id, std::string_view listing);

// The catalogue from the gateway's model ids: every provider-qualified id
// except chains, and per subscription (name -> id prefix) the ids it serves.
engine::Catalog catalogOf(const std::vector<std::string>& ids, const std::map<std::string, std::string>& prefixes);

// Which gateway models come through a subscription rather than a key.
const std::map<std::string, std::string>& subscriptionPrefixes();

}  // namespace magpie
