// Content type from the first bytes of an answer, for page files the bridge
// sends without one (the guide pictures). Follows the browsers' sniffing
// rules for the kinds a page can hold.
#pragma once

#include <string>
#include <string_view>

namespace startup {

std::string sniffContentType(std::string_view content);

}  // namespace startup
