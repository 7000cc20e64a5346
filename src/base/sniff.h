// Content type from the first bytes of a file, for page files whose name
// says nothing (the guide pictures). Follows the browsers' sniffing rules for
// the kinds a page can hold: markup, byte-order marks, images, audio and
// video containers, fonts, archives and WebAssembly; anything else is plain
// text unless it holds bytes no text would.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string SniffContentType(std::string_view content);

}  // namespace base
