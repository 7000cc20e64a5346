// JSON form of the updater's state record, as the page reads it.
#pragma once

#include "base/json.h"
#include "update/state.h"

namespace update {

// "current", "enabled", "state" always; "version", "notes", "required",
// "done", "total", "error" and "checked_at" (RFC 3339) only when set.
base::json::Value toJson(const State& s);

}  // namespace update
