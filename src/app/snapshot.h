// The record the page draws its main screen from: who is signed in and, as
// the account's catalogue and the computer's tools are read, its groups,
// keys, local tools and the channel monitor. Served by GET /local/state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/caches.h"
#include "app/draw.h"
#include "app/models.h"
#include "app/monitor.h"
#include "app/prices.h"
#include "engine/engine.h"
#include "imageapp/imageapp.h"
#include "platform/catalog.h"
#include "platform/tokens.h"

namespace app {

// A billing group with what it can do, where it can be connected and how
// much it saves.
struct GroupView {
  platform::Group Group;                  // every member of the site's record, at top level
  std::vector<std::string> ImportTargets;  // "import_targets"
  app::Abilities Abilities;               // "abilities"
  std::optional<app::Saving> Saving;      // "saving", omitted when null
  bool Imported = false;                  // "imported", omitted when false
};

// An API key as the page may see it: never the key text itself.
struct KeyView {
  std::int64_t ID = 0;                  // "id"
  std::string Name;                     // "name"
  std::string Masked;                   // "masked"
  std::optional<std::int64_t> GroupID;  // "group_id", null stays null
  std::string GroupName;                // "group_name"
  bool Active = false;                  // "active"
  std::string Use;                      // "use", omitted when empty: "tools" or "cherry"
  // "secret_available", sent only as false: the site no longer holds the
  // key's secret, so it can never be connected (the page says so).
  bool SecretAvailable = true;
};

struct PriceNote {
  double TopUp = 0;      // "top_up"
  double USDCNY = 0;     // "usd_cny"
  std::string FXSource;  // "fx_source"
  std::string FXDate;    // "fx_date", omitted when empty
  bool Plaza = false;    // "plaza"
};

// The image model the gateway's image tool uses, for the snapshot.
struct MagpieImage {
  std::string Model;                      // "model", omitted when empty
  std::vector<std::string> First;         // "first", omitted when empty
  std::optional<double> Price;            // "price", omitted when absent
  std::int64_t GroupID = 0;               // "group_id", omitted when 0
  std::vector<engine::Result> Tools;      // "tools", omitted when empty
  std::optional<engine::Outdated> Outdated;  // "outdated", omitted when absent
};

struct Snapshot {
  // The signed-in state at the front, as every account view carries it.
  bool SignedIn = false;  // "signed_in"
  platform::User User;    // "user"
  std::vector<GroupView> Groups;
  std::vector<KeyView> Keys;
  std::vector<ImageLink> ImageLinks;
  std::optional<PriceNote> Pricing;
  engine::Status Engine;
  imageapp::Status Cherry;
  std::optional<app::MagpieImage> MagpieImage;
  std::vector<engine::Result> Tools;
  std::string ToolsError;
  std::vector<PreferView> Prefer;
  std::map<std::string, std::string> Signins;
  app::Monitor Monitor;
  bool Partial = false;  // "partial", omitted when false: only the account part was read
  bool Fixture = false;  // "fixture": the program runs against a local fixture site
};
nlohmann::ordered_json toJson(const Snapshot& s);

// The key text as the page may show it: first 6 and last 4 bytes around four
// bullets when longer than 10 bytes, else eight bullets.
std::string maskKey(const std::string& key);

}  // namespace app
