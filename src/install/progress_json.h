// JSON form of a progress record for the bridge: every key omitted when empty.
#pragma once

#include "base/json.h"
#include "install/progress.h"

namespace install {

base::json::Value toJson(const Progress& p);

}  // namespace install
