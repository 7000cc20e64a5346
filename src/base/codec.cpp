/*
 * Gives the program its byte and text helpers on top of OpenSSL: Base64 and hex, SHA-256/512
 * digests (one-shot or streamed through Hasher), Ed25519 verification, random bytes and random
 * UUIDs, RFC 3339 times in UTC, UTF-8 decoding, form encoding, and trimming and ASCII case
 * folding. The decoders and parsers return an Error and assign their out parameter only on
 * success, so a failed call leaves it untouched. A failing digest, or a random source that fails
 * while a UUID is being made, prints to stderr and aborts the process instead of returning a
 * value. The UTF-8 scanners all step with Utf8Next, so they agree on what counts as one character.
 */
#include "base/codec.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/ascii.h"
#include "base/url.h"

namespace base {

// ---- Base64 ----------------------------------------------------------------

namespace {

// Index 0 to 63 gives the digit; B64Value is its inverse.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' as well, so callers must handle padding before calling this.
int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// at is the byte offset into the input text.
Error B64Illegal(std::size_t at) {
  return Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

// Packs each 3 bytes into a 24-bit word and writes four 6-bit digits. For example "Ma" leaves rest
// 2: v is 0x4D6100, which gives 19, 22 and 4, then one pad, so the output is "TWE=".
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Exactly the output size: 4 bytes give (4+2)/3*4 = 8 characters.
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

// The length must be a multiple of 4, with padding only at the very end. For example "QQ=="
// decodes to the single byte 'A'.
Error Base64Decode(std::string_view text, std::string& out) {
  // Line breaks are refused too: every text we decode (signatures, keys,
  // payloads) is a single line, and a wrapped one points at a damaged input.
  std::string result;
  result.reserve(text.size() / 4 * 3);
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n; i += 4) {
    // A short final group reports the end of the input as the offset: a 6-character text fails at
    // 6.
    if (i + 4 > n) return B64Illegal(i + (n - i));
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding only in the last two places of the last quantum.
        if (i + 4 != n || k < 2) return B64Illegal(i + k);
        // A '=' in third place needs one in fourth, so "QQ=A" is refused.
        if (k == 2 && text[i + 3] != '=') return B64Illegal(i + k);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return B64Illegal(i + k);
      v[k] = B64Value(c);
      if (v[k] < 0) return B64Illegal(i + k);
    }
    std::uint32_t word = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                         (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Strict: the bits cut off by padding must be zero, so each byte string
    // has exactly one accepted text.
    if (pad == 1 && (word & 0xff) != 0) return B64Illegal(i + 2);
    // With "QR==", R carries 17<<12, whose low 16 bits are non-zero, so it fails at i+1; "QQ=="
    // passes.
    if (pad == 2 && (word & 0xffff) != 0) return B64Illegal(i + 1);
    // The first byte is always present; pads remove the second and third.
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
  // Always lower-case, two digits per byte, so the output is twice the input length.
  for (char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c));
  return out;
}

// Takes digits of either case. An invalid last character of an odd-length text is reported before
// the odd length: "0ag" fails at offset 2, while "0aF" gives "odd length hex string".
Error HexDecode(std::string_view text, std::string& out) {
  std::string result;
  result.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) return Error::New("invalid hex byte at offset " + std::to_string(i));
    int lo = HexValue(text[i + 1]);
    if (lo < 0) return Error::New("invalid hex byte at offset " + std::to_string(i + 1));
    result += static_cast<char>((hi << 4) | lo);
  }
  if (text.size() % 2 != 0) {
    if (HexValue(text.back()) < 0)
      return Error::New("invalid hex byte at offset " + std::to_string(text.size() - 1));
    return Error::New("odd length hex string");
  }
  out = std::move(result);
  return {};
}

// ---- Digests ---------------------------------------------------------------

namespace {

// Any kind other than Sha256 gets SHA-512.
const EVP_MD* DigestOf(Hasher::Kind kind) {
  return kind == Hasher::Kind::Sha256 ? EVP_sha256() : EVP_sha512();
}

// Returns the raw digest bytes (32 or 64), not hex.
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), buf, &len, md, nullptr) != 1) {
    // Only a broken crypto library gets here; a wrong digest must never pass
    // for a right one.
    std::fputs("korvelin: OpenSSL digest failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}

}  // namespace

std::string Sha256(std::string_view bytes) { return Digest(EVP_sha256(), bytes); }
std::string Sha512(std::string_view bytes) { return Digest(EVP_sha512(), bytes); }

// ctx_ holds the EVP_MD_CTX behind an untyped pointer; a failure to create or initialise it
// aborts.
Hasher::Hasher(Kind kind) : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, DigestOf(kind), nullptr) != 1) {
    std::fputs("korvelin: OpenSSL digest setup failed\n", stderr);
    std::abort();
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// After Final has freed the context, Update does nothing; empty input is skipped without calling
// OpenSSL.
void Hasher::Update(std::string_view bytes) {
  if (ctx_ == nullptr || bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    std::fputs("korvelin: OpenSSL digest update failed\n", stderr);
    std::abort();
  }
}

// Meant to be called once: it frees the context, so a second call returns an empty string.
std::string Hasher::Final() {
  if (ctx_ == nullptr) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(ctx, buf, &len) != 1) {
    std::fputs("korvelin: OpenSSL digest final failed\n", stderr);
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  ctx_ = nullptr;
  return std::string(reinterpret_cast<char*>(buf), len);
}

// ---- Ed25519 ---------------------------------------------------------------

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Takes raw key and signature bytes; any other size is refused without calling OpenSSL.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  if (key == nullptr) {
    ERR_clear_error();
    return false;
  }
  bool ok = false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 is verified in one shot with no digest named, since the scheme hashes the message
  // itself.
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // A refused signature leaves entries on this thread's OpenSSL error queue;
  // clear them so a later TLS call on the thread does not report them.
  if (!ok) ERR_clear_error();
  return ok;
}

// ---- Randomness ------------------------------------------------------------

Error RandomBytes(std::size_t n, std::string& out) {
  // RAND_bytes takes an int length, so large requests are filled in chunks of at most INT_MAX
  // bytes.
  std::string buf(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data() + done), static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return Error::New("the system random source failed");
    }
    done += chunk;
  }
  out = std::move(buf);
  return {};
}

std::string RandomUUID() {
  std::string b;
  if (auto e = RandomBytes(16, b)) {
    // Handing out a predictable identifier would be worse than stopping.
    std::fprintf(stderr, "korvelin: %s\n", e.Message().c_str());
    std::abort();
  }
  // Sets the version nibble to 4 and the variant bits to 10, as RFC 4122 prescribes for random
  // UUIDs; the result is 36 characters in 8-4-4-4-12 groups.
  b[6] = static_cast<char>((static_cast<std::uint8_t>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<std::uint8_t>(b[8]) & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// ---- RFC 3339 --------------------------------------------------------------

namespace {

// Gregorian rule: a century year is a leap year only when divisible by 400.
bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must already be 1 to 12; ParseRFC3339 range-checks the month before it calls this.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at a year's end. For example 1970-03-01 gives 59
  // (31 + 28 days earlier).
  y -= m <= 2;
  // Floor division, so years before 0 fall into the earlier 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: 59 gives 1970, 3, 1.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Reads exactly n ASCII digits from pos; false when the text is too short or holds a sign or other
// character.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Error ParseRFC3339(std::string_view text, SysTime& out) {
  // The echoed text is at most 64 bytes, with control and non-ASCII bytes shown as '?'.
  auto bad = [&] {
    std::string shown(text.substr(0, 64));
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    return Error::New("invalid RFC 3339 time \"" + shown + "\"");
  };
  int year, month, day, hour, minute, second;
  // Accepts only upper-case 'T' and 'Z'. Twenty is the shortest valid length, which also makes the
  // read of text[19] below safe.
  if (text.size() < 20 || !Digits(text, 0, 4, year) || text[4] != '-' || !Digits(text, 5, 2, month) ||
      text[7] != '-' || !Digits(text, 8, 2, day) || text[10] != 'T' || !Digits(text, 11, 2, hour) ||
      text[13] != ':' || !Digits(text, 14, 2, minute) || text[16] != ':' || !Digits(text, 17, 2, second))
    return bad();
  // Second 60 is refused, and the day is checked against the month's real length.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 || second > 59)
    return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  // Digits past the ninth are read and dropped, truncating rather than rounding: ".5" gives
  // 500000000 ns, ".1234567891" gives 123456789.
  if (text[pos] == '.') {
    std::size_t start = ++pos;
    int used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (used < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; used < 9; ++used) nanos *= 10;
  }
  std::string_view zone = text.substr(pos);
  std::int64_t offset = 0;
  // The offset is subtracted to reach UTC: "T08:00:00+08:00" becomes 00:00:00 UTC on the same day.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !Digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  std::int64_t secs = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  using Dur = SysTime::duration;
  using Ns = std::chrono::nanoseconds;
  // Stay well inside what the clock's 64-bit count can hold.
  constexpr std::int64_t kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration_cast<Ns>(Dur::max())).count() - 1;
  constexpr std::int64_t kMinSecs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration_cast<Ns>(Dur::min())).count() + 1;
  // Out-of-range times get their own message instead of the bad() text.
  if (secs > kMaxSecs || secs < kMinSecs) return Error::New("RFC 3339 time out of range");
  out = SysTime(std::chrono::duration_cast<Dur>(std::chrono::seconds(secs) + Ns(nanos)));
  return {};
}

// Always writes UTC with 'Z'; the fraction loses trailing zeros and is left out when zero. For
// example 1.5 s after the epoch gives "1970-01-01T00:00:01.5Z".
std::string FormatRFC3339(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Floors toward earlier times: -1 ns gives secs -1 and frac 999999999, so
  // "1969-12-31T23:59:59.999999999Z".
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += 'Z';
  return out;
}

// ---- UTF-8 -----------------------------------------------------------------

std::size_t Utf8Next(std::string_view s, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads s[0], so s must be non-empty; each caller passes a suffix only while bytes remain.
  std::uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes C0 and C1 could only encode overlong forms, so they fail here.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t v = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong three-byte forms and the UTF-16 surrogates.
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
      cp = v;
      return 3;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t v = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                 (b(3) & 0x3F);
    // Refuses overlong four-byte forms and anything above U+10FFFF.
    if (v >= 0x10000 && v <= 0x10FFFF) {
      cp = v;
      return 4;
    }
  }
  // Any bad or cut-off sequence uses up a single byte, so scanning resynchronises at the next one.
  cp = 0xFFFD;
  return 1;
}

namespace {
// True when the decoded character really is one (not an invalid byte).
bool DecodedOk(std::string_view s, std::size_t len, char32_t cp) {
  // A real U+FFFD arrives as three bytes, so only the one-byte replacement for a high byte counts
  // as invalid.
  return !(cp == 0xFFFD && len == 1 && static_cast<std::uint8_t>(s[0]) >= 0x80);
}
}  // namespace

// Counts characters, each invalid byte counting as one.
std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size(); ++n) i += Utf8Next(s.substr(i), cp);
  return n;
}

// Keeps the first n characters as whole byte sequences, never splitting a valid one.
std::string Utf8Truncate(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  char32_t cp;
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

// ---- Form encoding ---------------------------------------------------------

namespace {

// Keys and values pass through url::QueryEscape and pairs are joined with '&'.
void AppendPair(std::string& out, std::string_view k, std::string_view v) {
  if (!out.empty()) out += '&';
  out += url::QueryEscape(k);
  out += '=';
  out += url::QueryEscape(v);
}

}  // namespace

// std::map iterates in key order, so the output is stable: {b:1, a:2} gives "a=2&b=1".
std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) AppendPair(out, k, v);
  return out;
}

// Each value becomes its own pair under the key; a key with no values writes nothing.
std::string FormEncode(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [k, vs] : values)
    for (const auto& v : vs) AppendPair(out, k, v);
  return out;
}

// ---- Trimming --------------------------------------------------------------

namespace {
// Besides ASCII space, covers NEL, no-break spaces, U+2000 to U+200A and the other separators
// listed; zero-width space U+200B is not included.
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

// first and end mark the first and last non-space characters. Invalid bytes count as non-space and
// are kept, and an all-space or empty text gives "".
std::string TrimSpace(std::string_view s) {
  std::size_t first = s.size(), end = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = Utf8Next(s.substr(i), cp);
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

// Only ASCII letters change; bytes of multi-byte characters pass through untouched.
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

// Equal lengths are required first, since folding only ASCII never changes a length.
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
