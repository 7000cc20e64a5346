// Preferred routing of coding tools: "subscription first" (a gateway chain
// whose first member is the tool's vendor subscription and whose second is
// the same model through the site) and "use the site", each recorded in the
// receipt file "prefer.json" before the change so it can be undone exactly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/engine.h"
#include "platform/catalog.h"

namespace base::json {
class Reader;
}
namespace localstate {
class Store;
}

namespace app {

// The record of receipts, tool id -> receipt.
inline constexpr const char* kPreferRecord = "prefer.json";

// A tool that can run on its vendor subscription first.
struct preferable {
  std::string_view tool;          // the gateway's agent id
  std::string_view subscription;  // key of the catalogue's subscriptions
  std::string_view platform;      // the site platform of the groups that may serve it
  std::string_view chain;         // chain id in the gateway
  std::string_view name;          // chain name in the gateway
};
inline constexpr std::array<preferable, 2> kPreferable{{
    {"claude", "claude", "anthropic", "korvel-claude-first", "订阅优先 · Korvelin（Claude）"},
    {"codex", "codex", "openai", "korvel-gpt-first", "订阅优先 · Korvelin（ChatGPT）"},
}};
const preferable* preferableOf(std::string_view tool);

// What the program changed for one tool, written before the change.
struct preferReceipt {
  std::int64_t UserID = 0;           // "user_id"
  std::string Mode;                  // "mode", omitted when empty: "" subscription first, "use" the site
  std::string Chain;                 // "chain", omitted when empty
  std::int64_t GroupID = 0;          // "group_id" (0 in "use" mode)
  std::string Model;                 // "model": model name (subscription first) or the site model ("use")
  std::vector<std::string> Members;  // "members": subscription model, then site model
  std::string Before;                // "before": the tool's model before our first change; "" = its default

  // The tool's current model still shows this receipt's change.
  bool holds(std::string_view model) const;
};
nlohmann::ordered_json toJson(const preferReceipt& r);
base::Error fromJson(base::json::Reader& r, preferReceipt& out);
using preferRecords = std::map<std::string, preferReceipt>;

// The model runs on the receipt's chain ("group/<chain>", any "[...]" suffix ignored).
bool onChain(const preferReceipt& r, std::string_view model);

// Lower is better: how well a model name suits the subscription's tool.
int preferRank(std::string_view subscription, std::string_view model);
// a carries the higher version numbers (its runs of digits compared in turn).
bool newer(std::string_view a, std::string_view b);

// The gateway provider id of a site group in the catalogue: the journaled
// key's provider when the catalogue has it, else the first of the group's; "".
std::string providerOf(const std::vector<std::string>& models, std::int64_t user, std::int64_t group,
                       const localstate::Store& store);

// A subscription model paired with the same model through a site group.
struct pairing {
  platform::Group group;
  std::string model;                 // the model name
  std::vector<std::string> members;  // subscription entry, provider + "/" + model
  std::string provider;
};
// The best pairing for a tool now on current, or none. Groups of another
// platform, and "kiro" groups, never serve.
std::optional<pairing> pair(const engine::Catalog& catalog, const std::vector<platform::Group>& groups,
                            std::int64_t user, std::string_view subscription, std::string_view platform,
                            std::string_view current, const localstate::Store& store);

}  // namespace app
