/*
 * Renders a byte string as a double-quoted literal. Quote walks the input one UTF-8 sequence at a
 * time through DecodeRune and copies printable sequences as they are. Quotes, backslashes and
 * control characters get escapes. A byte that begins no valid sequence is written as \x plus hex,
 * and the walk resumes at the very next byte.
 */
#include "update/quote.h"

#include <cstdint>

#include "base/ascii.h"

namespace update {

namespace {

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  // With digits 4 and v 0x2028 the shifts are 8 then 0, appending bytes 0x20 and 0x28; with digits
  // 2 only the low byte goes out.
  for (int i = digits - 2; i >= 0; i -= 2) base::AppendHexByte(out, static_cast<unsigned char>(v >> (4 * i)));
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t DecodeRune(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the input is invalid, so nothing is read past the end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Bytes E2 80 A8 accumulate 0x2, then 0x80, then 0x2028, length 3. C0 80 decodes to 0, which is
  // below the two-byte minimum, so overlong forms return 0 like surrogates do.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t len = DecodeRune(s, i, cp);
    if (len == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += "\\x";
          AppendHex(out, cp, 2);
        } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0xad || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
          out += "\\u";
          AppendHex(out, cp, 4);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace update
