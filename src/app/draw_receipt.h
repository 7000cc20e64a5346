// The receipt of the image tool hand-off, "magpie-image.json": which user
// and group the gateway's image tool draws for, the model the program set,
// the gateway's image set-up from before the program first changed it, and
// the agents that got the tool. Written before the gateway is changed, so an
// undo is always possible for what the program did.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "engine/engine.h"

namespace base::json {
class Reader;
}
namespace localstate {
class Store;
}

namespace app {

inline constexpr const char* kDrawRecord = "magpie-image.json";

struct DrawReceipt {
  std::int64_t UserID = 0;            // "user_id"
  std::int64_t GroupID = 0;           // "group_id"
  std::string Model;                  // "model": provider-qualified image model the program set
  engine::Drawing Before;             // "before": the set-up before the program's first change
  std::vector<engine::Result> Tools;  // "tools": agent rows of the last connect (App emptied)
};
nlohmann::ordered_json toJson(const DrawReceipt& r);
base::Error fromJson(base::json::Reader& r, DrawReceipt& out);

// The receipt as it stands on disk: absent, or the record with the JSON it
// was read from (so a failed change can put back exactly that).
struct StoredDraw {
  std::optional<DrawReceipt> receipt;
  nlohmann::ordered_json raw;
};

// Reads the receipt. A missing one leaves out.receipt empty; a damaged one
// is an error naming the record, and is left as it is.
base::Error readDrawReceipt(const localstate::Store& store, StoredDraw& out);
// Replaces the receipt in one step.
base::Error writeDrawReceipt(const localstate::Store& store, const DrawReceipt& r);
// Puts back what readDrawReceipt found: the same record, or none.
base::Error restoreDrawReceipt(const localstate::Store& store, const StoredDraw& old);

}  // namespace app
