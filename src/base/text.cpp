/*
 * UTF-8 helpers built on one decoder, Utf8Next, which reads a single code point and reports how
 * many bytes it used. Any malformed, overlong, surrogate or out-of-range sequence yields U+FFFD
 * with length 1, so every loop advances by at least one byte. DecodedOk tells that case apart from
 * a real encoded U+FFFD. Length, truncation, validation and space trimming walk the text with the
 * decoder, and ASCII-only case helpers follow.
 */
#include "base/text.h"

#include "base/ascii.h"

namespace base {

// ---- UTF-8 -----------------------------------------------------------------

std::size_t Utf8Next(std::string_view s, char32_t& cp) {
  // s must be non-empty, since b(0) reads the first byte unchecked. cont checks bounds for the
  // continuation bytes.
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  std::uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only encode values below 0x80.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t v = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong three-byte forms (values below 0x800) and UTF-16 surrogate values.
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
      cp = v;
      return 3;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t v = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                 (b(3) & 0x3F);
    // A 0xF4 lead can still produce values above 0x10FFFF, so the decoded value is range-checked
    // too.
    if (v >= 0x10000 && v <= 0x10FFFF) {
      cp = v;
      return 4;
    }
  }
  cp = 0xFFFD;
  return 1;
}

namespace {
// True when the decoded character really is one (not an invalid byte).
bool DecodedOk(std::string_view s, std::size_t len, char32_t cp) {
  // Only a one-byte result from a non-ASCII lead is an error, because a real U+FFFD takes three
  // bytes.
  return !(cp == 0xFFFD && len == 1 && static_cast<std::uint8_t>(s[0]) >= 0x80);
}
}  // namespace

std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  char32_t cp;
  // Each invalid byte counts as one character.
  for (std::size_t i = 0; i < s.size(); ++n) i += Utf8Next(s.substr(i), cp);
  return n;
}

std::string Utf8Truncate(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  char32_t cp;
  // Stops on a sequence boundary, so a valid multi-byte character is never split. n = 0 gives an
  // empty string.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += Utf8Next(s.substr(i), cp);
  return std::string(s.substr(0, i));
}

bool Utf8Valid(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = Utf8Next(s.substr(i), cp);
    if (!DecodedOk(s.substr(i), len, cp)) return false;
    i += len;
  }
  return true;
}

// ---- Trimming --------------------------------------------------------------

namespace {
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}
}  // namespace

std::string TrimSpace(std::string_view s) {
  // first = s.size() means no non-space character has been seen yet. end tracks the byte after the
  // last non-space character.
  std::size_t first = s.size(), end = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = Utf8Next(s.substr(i), cp);
    // Invalid bytes count as non-space, so they are kept.
    bool space = DecodedOk(s.substr(i), len, cp) && IsUnicodeSpace(cp);
    if (!space) {
      if (first == s.size()) first = i;
      end = i + len;
    }
    i += len;
  }
  if (first == s.size()) return {};
  return std::string(s.substr(first, end - first));
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Only A-Z are folded. All other bytes, including non-ASCII ones, must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace base
