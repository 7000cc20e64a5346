// Text: UTF-8 aware length, truncation and decoding, trimming, and case
// mapping of the ASCII letters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// UTF-8 aware helpers. Invalid bytes count as one character each: an
// overlong form, a surrogate, a value past U+10FFFF or a cut sequence is
// invalid.
std::size_t Utf8Length(std::string_view s);
// The first n characters; never splits a character.
std::string Utf8Truncate(std::string_view s, std::size_t n);
bool Utf8Valid(std::string_view s);
// Decodes the character at the start of s (s not empty): sets cp and returns
// its length in bytes. An invalid byte gives cp = U+FFFD and length 1.
std::size_t Utf8Next(std::string_view s, char32_t& cp);

// Trims white space at both ends: the ASCII blanks and the Unicode space
// characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::string TrimSpace(std::string_view s);

// Case mapping of the ASCII letters only, whatever the process locale says
// (the window's toolkit switches to the user's locale, where "i" may not
// become "I"). Other bytes are kept.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace base
