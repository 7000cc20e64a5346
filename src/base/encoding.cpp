/*
 * Converts bytes to and from standard padded Base64 and hex. Encoding works on whole 3-byte groups
 * and then pads the one or two leftover bytes; decoding reads 4-character quanta, allows "=" only
 * at the very end and refuses any text that is not the single canonical form for its bytes. Both
 * decoders build into a local string and assign out only when the whole text is good, so on error
 * out is untouched.
 */
#include "base/encoding.h"

#include <array>
#include <limits>

#include "base/ascii.h"

namespace base {

// ---- Base64 ----------------------------------------------------------------

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of one character, or -1 for anything outside the alphabet, including "=",
// spaces and line breaks.
int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error B64Illegal(std::size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Each started 3-byte group yields 4 characters: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // Example "Ma" (0x4d 0x61): v = 0x4d6100 splits into 19, 22 and 4, giving "TWE=".
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Error Base64Decode(std::string_view text, std::string& out) {
  // Line breaks are refused too: every text we decode (signatures, keys,
  // payloads) is a single line, and a wrapped one points at a damaged input.
  std::string result;
  result.reserve(text.size() / 4 * 3);
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n; i += 4) {
    // A length that is not a multiple of 4 is reported at the end of the text: 5 characters fail
    // at offset 5.
    if (i + 4 > n) return B64Illegal(i + (n - i));
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding only in the last two places of the last quantum.
        if (i + 4 != n || k < 2) return B64Illegal(i + k);
        // An "=" in the third place needs an "=" in the fourth too, so "TW=E" is refused.
        if (k == 2 && text[i + 3] != '=') return B64Illegal(i + k);
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once padding has begun, only more padding may follow.
      if (pad > 0) return B64Illegal(i + k);
      v[k] = B64Value(c);
      if (v[k] < 0) return B64Illegal(i + k);
    }
    std::uint32_t word = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                         (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Strict: the bits cut off by padding must be zero, so each byte string
    // has exactly one accepted text.
    if (pad == 1 && (word & 0xff) != 0) return B64Illegal(i + 2);
    if (pad == 2 && (word & 0xffff) != 0) return B64Illegal(i + 1);
    // One pad leaves two bytes, two pads leave one: "TWE=" gives 0x4d 0x61.
    result += static_cast<char>((word >> 16) & 0xff);
    if (pad < 2) result += static_cast<char>((word >> 8) & 0xff);
    if (pad < 1) result += static_cast<char>(word & 0xff);
  }
  out = std::move(result);
  return {};
}

// ---- Hex -------------------------------------------------------------------

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

Error HexDecode(std::string_view text, std::string& out) {
  std::string result;
  result.reserve(text.size() / 2);
  // Pairs are read only while two characters remain, so an odd last character is left for the
  // check below; a bad character in a pair is reported first.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return Error::New("invalid hex byte at offset " + std::to_string(i));
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return Error::New("invalid hex byte at offset " + std::to_string(i + 1));
    result += static_cast<char>((hi << 4) | lo);
  }
  // An odd-length text whose last character is also not hex reports that offset rather than the
  // length: "abc" gives "odd length hex string", "abz" the offset 2 error.
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0)
      return Error::New("invalid hex byte at offset " + std::to_string(text.size() - 1));
    return Error::New("odd length hex string");
  }
  out = std::move(result);
  return {};
}

}  // namespace base
