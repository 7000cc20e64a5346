// Base64 and hex.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Standard Base64 with padding. Decoding is strict: wrong alphabet, bad
// padding, stray characters (line breaks and spaces included) or non-zero
// trailing bits are refused.
std::string Base64Encode(std::string_view bytes);
Error Base64Decode(std::string_view text, std::string& out);

// Lower-case hex; decoding takes either case.
std::string HexEncode(std::string_view bytes);
Error HexDecode(std::string_view text, std::string& out);

}  // namespace base
