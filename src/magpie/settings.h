// Magpie's settings file edited in place: one top-level member is set or
// removed and every other byte stays as the user (or Magpie) wrote it — the
// byte-order mark, the indentation, the order and spelling of the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace magpie {

// Where one top-level member of a JSON object sits in the file's bytes.
struct member {
  std::string key;        // the member's name, decoded
  std::size_t start = 0;  // the name's opening quote
  std::size_t value = 0;  // first byte of the raw value
  std::size_t end = 0;    // one past the raw value's last byte
};

// The top-level members of a JSON object document, in file order (a
// repeated name appears each time); objectStart is just after the "{",
// objectEnd the position of the closing "}". Nested values are not looked
// into beyond checking that they are well-formed. Anything that is not one
// valid JSON object (trailing content included) gives ErrSettings().
base::Error members(std::string_view doc, std::vector<member>& out, std::size_t& objectStart,
                    std::size_t& objectEnd);

// The file with the top-level member key set to the text value, or removed
// (every occurrence) when value is empty. A file that is empty or blank
// starts as "{}\n"; removing from one leaves it as it is. Returns the bytes
// unchanged when the member already holds exactly that text. A file that is
// not a JSON object, or an edit that would not leave valid JSON, gives
// ErrSettings() and no bytes.
base::Error setKey(std::string_view file, std::string_view key, std::string_view value, std::string& out);

}  // namespace magpie
