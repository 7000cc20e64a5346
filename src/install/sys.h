// Operating-system error texts for this package, in the "op path: reason"
// form the rest of the program's messages wrap.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace install::sys {

// "op path: reason" for errno value err; ENOENT wraps base::NotFound().
base::Error OsError(std::string_view op, std::string_view path, int err);

// "rename from to: reason".
base::Error RenameError(std::string_view from, std::string_view to, int err);

// A random lower-case hex suffix for temporary names (16 characters).
std::string RandomSuffix();

}  // namespace install::sys
