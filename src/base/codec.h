// Encodings and crypto: Base64, hex, SHA-256/512, Ed25519 verification, OS
// randomness, RFC 3339 time, UTF-8 aware length and truncation, form encoding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// Raw digests (32 and 64 bytes).
std::string Sha256(std::string_view bytes);
std::string Sha512(std::string_view bytes);

// Incremental digest for streamed data.
class Hasher {
 public:
  enum class Kind { Sha256, Sha512 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view bytes);
  std::string Final();  // raw digest; the hasher cannot be used afterwards

 private:
  void* ctx_;
};

// Pure Ed25519 (no pre-hash). publicKey is 32 raw bytes, signature 64.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Bytes from the OS random source.
Error RandomBytes(std::size_t n, std::string& out);
// A random RFC 4122 version-4 UUID in lower-case text.
std::string RandomUUID();

// RFC 3339 with fractional seconds (Go's time.RFC3339Nano).
// Parsing takes "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with an
// upper-case "T" and "Z", real calendar dates, seconds 0-59 and offsets up to
// 23:59; fraction digits past nanoseconds are dropped. Times the clock cannot
// hold (about years 1678-2262) are refused.
using SysTime = std::chrono::system_clock::time_point;
Error ParseRFC3339(std::string_view text, SysTime& out);
// UTC with "Z", fraction trimmed of trailing zeros.
std::string FormatRFC3339(SysTime t);

// UTF-8 aware helpers. Invalid bytes count as one character each: an
// overlong form, a surrogate, a value past U+10FFFF or a cut sequence is
// invalid, as Go's unicode/utf8 decides.
std::size_t Utf8Length(std::string_view s);
// The first n characters; never splits a character.
std::string Utf8Truncate(std::string_view s, std::size_t n);
bool Utf8Valid(std::string_view s);
// Decodes the character at the start of s (s not empty): sets cp and returns
// its length in bytes. An invalid byte gives cp = U+FFFD and length 1.
std::size_t Utf8Next(std::string_view s, char32_t& cp);

// application/x-www-form-urlencoded with keys sorted; values percent-encoded, spaces as "+".
std::string FormEncode(const std::map<std::string, std::string>& values);
std::string FormEncode(const std::map<std::string, std::vector<std::string>>& values);

// Trimming of ASCII and Unicode white space as Go's strings.TrimSpace does.
std::string TrimSpace(std::string_view s);

// Case mapping of the ASCII letters only, whatever the process locale says
// (the window's toolkit switches to the user's locale, where "i" may not
// become "I"). Other bytes are kept.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool AsciiEqualFold(std::string_view a, std::string_view b);

}  // namespace base
