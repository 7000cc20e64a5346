// Paths by the rules of the driver's OS value, so the Windows rules run as
// logic on any machine.
#pragma once

#include <string>
#include <string_view>

namespace magpie {

// The folder of path by goos's separators ("" when it has none).
std::string dirFor(const std::string& goos, const std::string& path);
// The last element of path by goos's separators.
std::string baseFor(const std::string& goos, const std::string& path);

}  // namespace magpie
