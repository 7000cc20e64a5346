// Double-quoted text for messages that show a value as typed (the "%q" form):
// quotes, backslashes and control characters escaped, invalid UTF-8 as \x..
#pragma once

#include <string>
#include <string_view>

namespace update {

std::string Quote(std::string_view s);

}  // namespace update
