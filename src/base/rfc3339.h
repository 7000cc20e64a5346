// Timestamps as RFC 3339 text.
#pragma once

#include <chrono>
#include <string_view>
#include <string>

#include "base/error.h"

namespace base {

// RFC 3339 with fractional seconds, up to nanoseconds.
// Parsing takes "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with an
// upper-case "T" and "Z", real calendar dates, seconds 0-59 and offsets up to
// 23:59; fraction digits past nanoseconds are dropped. Times the clock cannot
// hold (about years 1678-2262) are refused.
using SysTime = std::chrono::system_clock::time_point;
Error ParseRFC3339(std::string_view text, SysTime& out);
// UTC with "Z", fraction trimmed of trailing zeros.
std::string FormatRFC3339(SysTime t);

}  // namespace base
