/*
 * Checks the base helpers against fixed vectors: Base64 and hex codecs, SHA-256 and SHA-512
 * digests (whole and incremental), Ed25519 verification, random bytes and version-4 UUIDs, RFC
 * 3339 parsing and formatting, UTF-8 length, truncation and validation, form encoding, white-space
 * trimming, and ASCII-only case mapping. Each decoder and parser is also fed bad input, and the
 * preset output must come back unchanged, showing that a failure writes nothing. Unhex turns hex
 * test vectors into bytes for the Ed25519 cases.
 */
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "base/url.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using base::SysTime;

// Bad hex is reported as a test failure, but whatever was decoded is still returned so the
// caller's checks go on.
std::string Unhex(std::string_view hex) {
  std::string out;
  EXPECT_FALSE(base::HexDecode(hex, out)) << hex;
  return out;
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base::Base64Encode(plain), encoded);
    // Starting from "stale" proves that decoding replaces the output rather than appending to it.
    std::string back = "stale";
    EXPECT_FALSE(base::Base64Decode(encoded, back)) << encoded;
    EXPECT_EQ(back, plain) << encoded;
  }
}

// Only the single canonical text is accepted: standard alphabet, exact padding, no white space,
// nothing after padding, and zero bits in the padded-off part.
TEST(Base64, RefusesAnythingButTheOneCanonicalText) {
  const char* cases[] = {
      "Zg",         // missing padding
      "Zg=",        // short padding
      "Z===",       // too much padding
      "====",       // padding only
      "Zg==Zg==",   // padding before the end
      "Zm9v\n",     // line break
      "Zm9v\r\nYmFy",
      "Zm 9v",      // space
      "Zh==",       // non-zero bits cut by padding
      "Zm9=",
      "Zg=a",       // data after padding
      "-_8=",       // URL-safe alphabet
      "Zm9v!A==",
  };
  for (const char* text : cases) {
    // The preset "kept" must survive every refusal, so a failed decode never leaves partial
    // output.
    std::string out = "kept";
    base::Error e = base::Base64Decode(text, out);
    EXPECT_TRUE(e) << text;
    EXPECT_EQ(out, "kept") << text;
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(base::HexEncode(std::string("\x00\xff\x10\xab", 4)), "00ff10ab");
  std::string out;
  ASSERT_FALSE(base::HexDecode("00FFab10", out));
  EXPECT_EQ(out, std::string("\x00\xff\xab\x10", 4));
  // Odd length, non-hex letters, a trailing space or newline are all refused, and the output stays
  // untouched.
  for (const char* bad : {"0", "abc", "zz", "0g", "0 ", "ab\n"}) {
    std::string kept = "kept";
    EXPECT_TRUE(base::HexDecode(bad, kept)) << bad;
    EXPECT_EQ(kept, "kept");
  }
}

TEST(Digest, KnownAnswersWholeAndIncremental) {
  struct Case {
    std::string input;
    const char* sha256;
    const char* sha512;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
  };
  for (const auto& c : cases) {
    // The first 24 hex digits of the "abc" SHA-256 here are the digest part of paymentName(7,
    // "abc") in the wallet tests.
    EXPECT_EQ(base::HexEncode(base::Sha256(c.input)), c.sha256) << c.input;
    EXPECT_EQ(base::HexEncode(base::Sha512(c.input)), c.sha512) << c.input;
    // Fed one byte at a time (and an empty update) the result is the same.
    base::Hasher h256(base::Hasher::Kind::Sha256), h512(base::Hasher::Kind::Sha512);
    // An empty update before any data must leave the state unchanged. The SHA-512 hasher gets no
    // such update, so both paths are covered.
    h256.Update("");
    for (char ch : c.input) {
      h256.Update(std::string_view(&ch, 1));
      h512.Update(std::string_view(&ch, 1));
    }
    EXPECT_EQ(base::HexEncode(h256.Final()), c.sha256);
    EXPECT_EQ(base::HexEncode(h512.Final()), c.sha512);
  }
}

TEST(Ed25519, AcceptsTheReferenceSignatureAndRefusesAnyChange) {
  // RFC 8032, test 1 (empty message) and test 2 (one byte).
  struct Case {
    const char* key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  // Each reference vector must verify. A one-bit flip in the signature or key, an extra message
  // byte, a key one byte short, or a signature one byte short or long must all fail.
  for (const auto& c : cases) {
    std::string key = Unhex(c.key), msg = Unhex(c.message), sig = Unhex(c.signature);
    EXPECT_TRUE(base::Ed25519Verify(key, msg, sig)) << c.key;

    std::string badSig = sig;
    // XOR with 0x01 flips the lowest bit of byte 10, the smallest possible change to the
    // signature.
    badSig[10] = static_cast<char>(badSig[10] ^ 0x01);
    EXPECT_FALSE(base::Ed25519Verify(key, msg, badSig));
    std::string badKey = key;
    badKey[0] = static_cast<char>(badKey[0] ^ 0x01);
    EXPECT_FALSE(base::Ed25519Verify(badKey, msg, sig));
    EXPECT_FALSE(base::Ed25519Verify(key, msg + "x", sig));
    EXPECT_FALSE(base::Ed25519Verify(key.substr(1), msg, sig));
    EXPECT_FALSE(base::Ed25519Verify(key, msg, sig.substr(0, 63)));
    EXPECT_FALSE(base::Ed25519Verify(key, msg, sig + "x"));
  }
}

TEST(Random, BytesAndVersion4UUIDs) {
  std::string a, b;
  ASSERT_FALSE(base::RandomBytes(32, a));
  ASSERT_FALSE(base::RandomBytes(32, b));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::string none = "x";
  // Asking for zero bytes succeeds and replaces the previous content with an empty string.
  ASSERT_FALSE(base::RandomBytes(0, none));
  EXPECT_EQ(none, "");

  // Lower-case hex with version nibble 4 and a variant nibble of 8, 9, a or b, anchored at both
  // ends.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = base::RandomUUID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // All 64 generated ids are distinct.
  EXPECT_EQ(seen.size(), 64u);
}

// Nanoseconds since the epoch, negative for times before 1970, so fractions can be compared
// exactly.
std::int64_t Nanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(RFC3339, ParsesOffsetsAndFractions) {
  constexpr std::int64_t kSec = 1000000000;
  // Offsets are subtracted to get UTC: +08:00 gives 1704164645 − 28800 = 1704135845 and −05:30
  // gives 1704164645 + 19800 = 1704184445. A tenth fraction digit is cut, not rounded.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2024-01-02T03:04:05Z", 1704164645 * kSec},
      {"2024-01-02T03:04:05+08:00", 1704135845 * kSec},
      {"2024-01-02T03:04:05-05:30", 1704184445 * kSec},
      {"2024-01-02T03:04:05+00:00", 1704164645 * kSec},
      {"2024-01-02T03:04:05.5Z", 1704164645 * kSec + 500000000},
      {"2024-01-02T03:04:05.123456789Z", 1704164645 * kSec + 123456789},
      {"2024-01-02T03:04:05.000000001+08:00", 1704135845 * kSec + 1},
      {"2024-01-02T03:04:05.1234567891Z", 1704164645 * kSec + 123456789},  // digits past ns dropped
      {"2024-02-29T23:59:59Z", 1709251199 * kSec},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.5Z", -500000000},
      {"1970-01-01T08:00:00+08:00", 0},
  };
  for (const auto& [text, nanos] : cases) {
    SysTime t;
    base::Error e = base::ParseRFC3339(text, t);
    ASSERT_FALSE(e) << text << ": " << e.Message();
    EXPECT_EQ(Nanos(t), nanos) << text;
  }
}

TEST(RFC3339, RefusesMalformedTimes) {
  const char* cases[] = {
      "",
      "2024-01-02",
      "2024-01-02T03:04:05",        // no zone
      "2024-01-02 03:04:05Z",       // space for T
      "2024-01-02t03:04:05Z",       // lower-case t
      "2024-01-02T03:04:05z",       // lower-case z
      "2024-01-02T03:04:05.Z",      // empty fraction
      "2024-01-02T03:04:05,5Z",     // comma fraction
      "2024-1-02T03:04:05Z",
      "2024-01-02T3:04:05Z",
      "2023-02-29T00:00:00Z",       // not a leap year
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-02T24:00:00Z",
      "2024-01-02T03:60:00Z",
      "2024-01-02T03:04:60Z",       // leap second
      "2024-01-02T03:04:05+24:00",
      "2024-01-02T03:04:05+08:60",
      "2024-01-02T03:04:05+0800",
      "2024-01-02T03:04:05+08",
      "2024-01-02T03:04:05Z ",
      " 2024-01-02T03:04:05Z",
      "2024-01-02T03:04:05ZZ",
      "0001-01-01T00:00:00Z",       // before the clock's range
      "9999-12-31T23:59:59Z",       // after it
  };
  for (const char* text : cases) {
    // t starts at zero, and Nanos of 0 after each refusal shows the parser wrote no partial time.
    SysTime t{};
    base::Error e = base::ParseRFC3339(text, t);
    EXPECT_TRUE(e) << text;
    EXPECT_EQ(Nanos(t), 0) << text;
  }
}

// Output is always UTC with Z. Trailing fraction zeros are trimmed and a whole second gets no
// fraction. Shifting −01:00 to UTC rolls the year over, and 1900-03-01 and 2000-02-29 check the
// century leap-year rules.
TEST(RFC3339, FormatsInUTCWithTrimmedFraction) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.100Z", "2024-01-02T03:04:05.1Z"},
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05.000001000Z", "2024-01-02T03:04:05.000001Z"},
      {"2024-01-02T03:04:05+08:00", "2024-01-01T19:04:05Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"1900-03-01T00:00:00Z", "1900-03-01T00:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
  };
  for (const auto& [in, want] : cases) {
    SysTime t;
    ASSERT_FALSE(base::ParseRFC3339(in, t)) << in;
    EXPECT_EQ(base::FormatRFC3339(t), want) << in;
  }
}

TEST(Utf8, CountsTruncatesAndValidates) {
  struct Case {
    std::string text;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"", 0, true},
      {"abc", 3, true},
      {"h\xc3\xa9llo", 5, true},                 // é
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 3, true},  // 日本語
      {"\xf0\x9f\x98\x80", 1, true},             // emoji
      {"\xef\xbf\xbd", 1, true},                 // U+FFFD itself is valid
      {"\xff", 1, false},
      {"a\xe6\x97", 3, false},                   // cut sequence: two invalid bytes
      {"\xc0\xaf", 2, false},                    // overlong
      {"\xed\xa0\x80", 3, false},                // surrogate
      {"\xf4\x90\x80\x80", 4, false},            // past U+10FFFF
      {"\x80x", 2, false},                       // stray continuation
  };
  // Every invalid byte counts as one unit: "a" plus a cut two-byte sequence has length 3.
  // Truncating to the length, or beyond it, returns the text whole.
  for (const auto& c : cases) {
    EXPECT_EQ(base::Utf8Length(c.text), c.length) << c.text;
    EXPECT_EQ(base::Utf8Valid(c.text), c.valid) << c.text;
    EXPECT_EQ(base::Utf8Truncate(c.text, c.length), c.text);
    EXPECT_EQ(base::Utf8Truncate(c.text, c.length + 5), c.text);
  }
  const std::string jp = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  EXPECT_EQ(base::Utf8Truncate(jp, 2), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(base::Utf8Truncate("a\xf0\x9f\x98\x80" "b", 2), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(base::Utf8Truncate("a\xf0\x9f\x98\x80" "b", 1), "a");
  // The two invalid bytes count as one unit each, so three units keep both bytes and "a".
  EXPECT_EQ(base::Utf8Truncate("\xff\xfe" "abc", 3), "\xff\xfe" "a");
  EXPECT_EQ(base::Utf8Truncate("abc", 0), "");
}

// Keys come out sorted. A space becomes "+", and reserved bytes, "*" and "/" are percent-encoded
// in upper-case hex while "~", "-", "_" and "." stay. Repeated values keep their given order, and
// a key with no values is left out.
TEST(FormEncode, SortsKeysAndEscapesLikeAQuery) {
  EXPECT_EQ(base::url::FormEncode(std::map<std::string, std::string>{
                {"b", "x y"}, {"a", "1&2=3+4"}, {"c", "\xc3\xa9~-_.*/"}, {"d e", ""}}),
            "a=1%262%3D3%2B4&b=x+y&c=%C3%A9~-_.%2A%2F&d+e=");
  EXPECT_EQ(base::url::FormEncode(std::map<std::string, std::vector<std::string>>{
                {"k", {"2", "1"}}, {"empty", {}}, {"a", {"%"}}}),
            "a=%25&k=2&k=1");
  EXPECT_EQ(base::url::FormEncode(std::map<std::string, std::string>{}), "");
}

TEST(TrimSpace, TrimsAsciiAndUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  \t\n x y \r\n", "x y"},
      {"\v\f", ""},
      {"\xc2\xa0x\xe3\x80\x80", "x"},             // NBSP, ideographic space
      {"\xe2\x80\xa8x\xc2\x85", "x"},             // line separator, NEL
      {"\xe2\x80\x8a" "a b\xe2\x80\xaf", "a b"},  // hair space, narrow NBSP
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},         // zero-width space is not white space
      {" x\xff ", "x\xff"},
      {"\xff", "\xff"},
      {"\xc2 ", "\xc2"},                           // a cut sequence is kept
  };
  // Only white space at the ends is trimmed, ASCII and Unicode alike. A zero-width space, invalid
  // bytes and a cut sequence are all kept.
  for (const auto& [in, want] : cases) EXPECT_EQ(base::TrimSpace(in), want) << in;
}

TEST(AsciiCase, MapsOnlyAsciiLettersWhateverTheLocale) {
  // Turkish dotted/dotless i and other non-ASCII letters pass through untouched.
  EXPECT_EQ(base::AsciiUpper("invalid_credentials \xc4\xb1i\xc3\xa4"), "INVALID_CREDENTIALS \xc4\xb1I\xc3\xa4");
  EXPECT_EQ(base::AsciiLower("TURNSTILE_X \xc4\xb0I\xc3\x84"), "turnstile_x \xc4\xb0i\xc3\x84");
  // Only ASCII letters are folded, and lengths must match, so "Content-Typ" differs and the
  // non-ASCII pair stays unequal.
  EXPECT_TRUE(base::AsciiEqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(base::AsciiEqualFold("Content-Type", "Content-Typ"));
  EXPECT_FALSE(base::AsciiEqualFold("\xc3\xa4", "\xc3\x84"));
}

}  // namespace

