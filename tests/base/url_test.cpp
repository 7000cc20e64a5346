/*
 * Covers the URL helpers. Parse splits a text into scheme, host and port, path, query and
 * fragment, with flags for which parts were present, and it refuses malformed input. Also covered:
 * host/port splitting, percent-unescaping and the two escaping styles, query parsing into ordered
 * pairs, the secure-or-loopback check, and the ASCII character classes the parser builds on. Each
 * test is table-driven and independent of the others.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ascii.h"

namespace {

using base::url::URL;

TEST(URLParse, SplitsThePartsCallersCheck) {
  struct Case {
    std::string text;
    std::string scheme, host, hostname, port, path, query, fragment;
    bool authority, user;
  } cases[] = {
      {"https://example.com", "https", "example.com", "example.com", "", "", "", "", true, false},
      {"HTTPS://Example.com:8443/a/b?x=1#top", "https", "Example.com:8443", "Example.com", "8443", "/a/b", "x=1", "top",
       true, false},
      {"http://[::1]:80/", "http", "[::1]:80", "::1", "80", "/", "", "", true, false},
      {"https://user:pw@host.test/p", "https", "host.test", "host.test", "", "/p", "", "", true, true},
      {"mailto:a@b.test?subject=hi", "mailto", "", "", "", "a@b.test", "subject=hi", "", false, false},
      {"/relative/path?q", "", "", "", "", "/relative/path", "q", "", false, false},
      {"///not-a-host", "", "", "", "", "///not-a-host", "", "", false, false},
      {"https:///path-only/", "https", "", "", "", "/path-only/", "", "", true, false},
      {"https://example.com/a b", "https", "example.com", "example.com", "", "/a b", "", "", true, false},
      {"https://例子.测试/", "https", "例子.测试", "例子.测试", "", "/", "", "", true, false},
      {"https://example.com:/", "https", "example.com:", "example.com", "", "/", "", "", true, false},
  };
  // In the table the scheme is lowered ("HTTPS" becomes "https") while the host keeps its case.
  // host keeps the port and brackets and hostname drops both. User info is left out of host and
  // only flagged by hasUser, and a trailing colon gives an empty port.
  for (const auto& c : cases) {
    URL u;
    auto err = base::url::Parse(c.text, u);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.hostname, c.hostname) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    EXPECT_EQ(u.query, c.query) << c.text;
    EXPECT_EQ(u.fragment, c.fragment) << c.text;
    EXPECT_EQ(u.hasAuthority, c.authority) << c.text;
    EXPECT_EQ(u.hasUser, c.user) << c.text;
  }
  URL u;
  // A bare "?" gives an empty query but sets hasQuery, which tells "/?" apart from "/".
  ASSERT_FALSE(base::url::Parse("https://example.com/?", u));
  EXPECT_TRUE(u.hasQuery) << "an empty query is still a query";
  EXPECT_FALSE(u.hasFragment);
}

TEST(URLParse, RefusesWhatNoClientWouldSend) {
  for (const char* text : {
           "https://example.com/\x01",     // control character
           "https://exa mple.com/",        // blank in the host
           "https://exa\"mple.com/",       // quote in the host
           "https://example.com:port/",    // port not digits
           "https://[::1/",                // unclosed IPv6 literal
           "https://[::1]x/",              // junk after the literal
           "https://[zz::1]/",             // not an IPv6 literal
           "https://[]/",                  // empty literal
           "https://example.com/%zz",      // broken escape in the path
           "https://example.com/%4",       // cut escape
           "https://exa%zzmple.com/",      // broken escape in the host
           "https://us%zer@example.com/",  // broken escape in the user
           "https://example.com/#%zz",     // broken escape in the fragment
           ":no-scheme",                   // empty scheme
           "1a:b/c",                       // a colon in a relative first segment
       }) {
    URL u;
    // Parse returns an error that tests true on failure, so every text in the list must be
    // refused.
    EXPECT_TRUE(base::url::Parse(text, u)) << text;
  }
}

TEST(URLHostPort, SplitsOnlyWhatHasAPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
      {"[::1]:80", true, "::1", "80"},
      {"localhost:", true, "localhost", ""},
      {"localhost", false, "", ""},
      {"[::1]", false, "", ""},
      {"::1", false, "", ""},
      {"a:b:c", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"a]b:80", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host = "unset", port = "unset";
    // SplitHostPort needs a port separator. Without one, with stray brackets, or with extra colons
    // outside brackets it returns false. On success the brackets are removed and the port may be
    // empty.
    EXPECT_EQ(base::url::SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

TEST(URLEscapes, DecodeAndEncodeBothWays) {
  std::string out;
  // The flag says whether '+' means a blank: false keeps it, true turns it into a space. %2B is
  // always a literal plus.
  EXPECT_TRUE(base::url::Unescape("a%20b+c%2Bd", false, out));
  EXPECT_EQ(out, "a b+c+d");
  EXPECT_TRUE(base::url::Unescape("a%20b+c%2Bd", true, out));
  EXPECT_EQ(out, "a b c+d");
  // Hex digits are accepted in either case, and the three escaped bytes together form one UTF-8
  // character.
  EXPECT_TRUE(base::url::Unescape("%e4%B8%AD", false, out));
  EXPECT_EQ(out, "中");
  for (const char* broken : {"%", "%4", "a%zz", "%g0"}) EXPECT_FALSE(base::url::Unescape(broken, false, out)) << broken;

  struct Case {
    std::string in, query, path;
  } cases[] = {
      {"plain-text_1.2~", "plain-text_1.2~", "plain-text_1.2~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e", "a%2Fb%3Fc=d&e"},
      {"x+y;z,@:$", "x%2By%3Bz%2C%40%3A%24", "x+y%3Bz%2C@:$"},
      {"中", "%E4%B8%AD", "%E4%B8%AD"},
      {"%\n", "%25%0A", "%25%0A"},
      {"", "", ""},
  };
  // Query escaping encodes every reserved character and writes a blank as '+'. Path escaping keeps
  // '+', '=', '&', '@', ':' and '$' but escapes '/', '?', ';' and ',', and writes a blank as %20.
  // Both use uppercase hex.
  for (const auto& c : cases) {
    EXPECT_EQ(base::url::QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(base::url::PathEscape(c.in), c.path) << c.in;
    std::string back;
    // Decoding the query form with '+' as a blank must give back the input exactly.
    EXPECT_TRUE(base::url::Unescape(c.query, true, back));
    EXPECT_EQ(back, c.in) << "a query value decodes to what was encoded";
  }
}

TEST(URLQuery, ReadsPairsInOrderAndSkipsBrokenOnes) {
  using Pairs = base::url::Pairs;
  // Order and duplicates are kept, and "d" without '=' gets an empty value. Pairs with broken or
  // cut escapes, the piece holding ';', and the empty piece between "&&" are dropped, while "=v"
  // keeps an empty key.
  EXPECT_EQ(base::url::ParseQuery("a=1&a=2&b=x+y&c=%41%42&d&e=%zz&f=%4&g;h=1&&=v"),
            (Pairs{{"a", "1"}, {"a", "2"}, {"b", "x y"}, {"c", "AB"}, {"d", ""}, {"", "v"}}));
  EXPECT_EQ(base::url::ParseQuery(""), Pairs{});

}

TEST(URLSecureOrLoopback, HttpsAnywherePlainHttpOnlyOnTheLoopbackNames) {
  const std::pair<const char*, bool> cases[] = {
      {"https://mirror.example.com/x/", true},
      {"http://127.0.0.1:8080/", true},
      {"http://localhost/", true},
      {"http://LOCALHOST/", false},  // the names are compared as written
      {"http://127.0.0.2/", false},
      {"http://[::1]/", false},
      {"http://localhost.example.com/", false},
      {"https://user@mirror.example.com/", false},
      {"https:///no-host", false},
      {"ftp://mirror.example.com/", false},
      {"mirror.example.com", false},
  };
  for (const auto& [text, want] : cases) {
    URL u;
    ASSERT_FALSE(base::url::Parse(text, u)) << text;
    EXPECT_EQ(base::url::SecureOrLoopback(u), want) << text;
  }
}

TEST(AsciiClasses, KnowOnlyAscii) {
  // Looping over all 256 byte values, including those above 127, proves that no class accepts a
  // non-ASCII byte.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool letter = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    const bool digit = i >= '0' && i <= '9';
    EXPECT_EQ(base::IsAsciiAlpha(c), letter) << i;
    EXPECT_EQ(base::IsAsciiDigit(c), digit) << i;
    EXPECT_EQ(base::IsAsciiAlnum(c), letter || digit) << i;
    const int hex = base::HexValue(c);
    // HexValue is negative exactly for non-hex characters, and IsAsciiHex must agree with it.
    EXPECT_EQ(base::IsAsciiHex(c), hex >= 0) << i;
    if (hex >= 0) {
      std::string two;
      // hex * 17 repeats the digit in both halves of the byte (0xA * 17 = 0xAA), so the first
      // character written must decode back to the same value whatever its letter case.
      base::AppendHexByte(two, static_cast<unsigned char>(hex * 17));
      EXPECT_EQ(base::HexValue(two[0]), hex) << i;
    }
  }
  EXPECT_FALSE(base::IsAsciiSpace(static_cast<char>(0xA0))) << "no-break space is not ASCII white space";
}

}  // namespace
