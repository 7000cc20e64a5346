// Connecting a billing group: the answers of POST /local/connect (the group
// handed to the gateway as a provider) and POST /local/import (an image
// group handed to the chat application), and the key one connection uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/engine.h"
#include "platform/catalog.h"
#include "platform/tokens.h"

namespace app {

// How far a connection got. Sent also with a failure, so the page can say
// that a key was made even when a later step failed.
struct Connection {
  std::int64_t KeyID = 0;               // "key_id"
  std::string ProviderID;               // "provider_id"
  bool KeyCreated = false;              // "key_created"
  bool Imported = false;                // "imported"
  bool ModelsReady = false;             // "models_ready"
  std::string Stage;                    // "stage": checking, creating_key, loading_models, applying, complete, partial
  std::vector<engine::Result> Results;  // "results", [] when none
  std::string Error;                    // "error", omitted when empty
};
nlohmann::ordered_json toJson(const Connection& c);

// How far a hand-off to the chat application got.
struct Handoff {
  std::int64_t KeyID = 0;   // "key_id"
  bool KeyCreated = false;  // "key_created"
  bool Opened = false;      // "opened": the application's import window was opened
  std::string Stage;        // "stage": checking, creating_key, opening, opened
  std::string Error;        // "error", omitted when empty
};
nlohmann::ordered_json toJson(const Handoff& h);

// The key a connection uses, with the account and group it was checked
// against; filled as far as the search got, also on failure.
struct KeyPick {
  platform::User User;
  platform::Group Group;
  platform::Key Key;
  bool Created = false;  // made on the site during this call
};

// A caller's check of the user and group, run before any key is looked at.
using KeyPrepare = std::function<base::Error(const platform::User&, const platform::Group&)>;

}  // namespace app
