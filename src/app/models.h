// The models of a billing group: where the list comes from (the plaza, or
// the site's model gateway with one of the program's own keys, cached per
// key), what the models can do, which ones the user switched off, and the
// records of the models panel.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/prices.h"
#include "app/requests.h"
#include "base/context.h"
#include "platform/catalog.h"

namespace base::json {
class Reader;
}
namespace localstate {
class Store;
}

namespace app {

class Service;

// What a group's models can do.
struct Abilities {
  bool Chat = false;                // "chat"
  bool Image = false;               // "image"
  bool Known = false;               // "known": the model list was known
  std::vector<std::string> Images;  // "image_models", omitted when empty
};
nlohmann::ordered_json toJson(const Abilities& a);

struct ModelState {
  std::string ID;                   // "id"
  bool On = false;                  // "on"
  std::optional<ModelPrice> Price;  // "price", omitted when null
};

struct GroupModels {
  std::int64_t GroupID = 0;  // "group_id"
  bool Plaza = false;        // "plaza", omitted when false
  bool NeedsKey = false;     // "needs_key", omitted when false
  std::vector<ModelState> Models;
};
nlohmann::ordered_json toJson(const GroupModels& g);

// One listed model: its id and the plaza's billing mode (empty for models
// read from the gateway).
struct ListedModel {
  std::string ID;
  std::string BillingMode;
};

// Model lists read from the site's gateway, per key id. Entries are replaced
// only by a successful refetch; the lock is never held across a fetch.
class ListingCache {
 public:
  static constexpr std::chrono::seconds kFresh{600};
  struct Entry {
    base::Clock::TimePoint at{};
    std::vector<platform::Model> models;
  };
  std::optional<Entry> Get(std::int64_t key);
  void Put(std::int64_t key, Entry e);

 private:
  std::mutex mu_;
  std::map<std::int64_t, Entry> entries_;
};

// The stored choice of one user and group ("models-u%d-g%d.json").
std::string choiceName(std::int64_t user, std::int64_t group);
nlohmann::ordered_json toJson(const ModelChoice& c);
base::Error readChoice(const localstate::Store& store, std::int64_t user, std::int64_t group, ModelChoice& out);

// Abilities from a list (known) or from the group's flag alone (not known).
Abilities abilitiesOf(const std::vector<ListedModel>& models, bool known, const platform::Group& group);

// The models a listing shows for a group: the plaza's when it lists any,
// else a listing of one of the program's own usable keys (fetched again in
// a whole snapshot when missing or ten minutes old; cached ones only
// otherwise). known is false when no list was found.
std::vector<ListedModel> groupModels(Service& s, const base::Context& ctx, std::int64_t user,
                                     const std::vector<platform::Key>& keys, bool full, const platform::Group& group,
                                     const PriceFacts& facts, bool& known);

// The given models without those the user switched off, in order.
std::vector<platform::Model> chosen(const localstate::Store& store, std::int64_t user, std::int64_t group,
                                    const std::vector<platform::Model>& models);

}  // namespace app
