// URLs: one reader for every address the program takes in (site base,
// mirrors, download and payment links, pasted reset links, the bridge's Origin
// and Host), percent-decoding, and query and form encoding.
#pragma once

#include <string>
#include <string_view>
#include <map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::url {

// A URL split into the parts callers check. Parts are kept as written
// (escapes included) except the scheme, which is lower-cased.
struct URL {
  std::string scheme;          // empty for a relative reference
  bool hasAuthority = false;   // "//" followed the scheme
  bool hasUser = false;        // "user@" or "user:password@" was present
  std::string host;            // with the port: "example.com:8443", "[::1]:80"
  std::string hostname;        // without brackets and port
  std::string port;            // digits, empty when absent
  std::string path;            // for "scheme:opaque" forms, the opaque text
  bool hasQuery = false;
  std::string query;           // after "?"
  bool hasFragment = false;
  std::string fragment;        // after "#"

  // "scheme://host[:port]", the part two addresses must share to be one origin.
  std::string Origin() const { return scheme + "://" + host; }
};

// Reads an absolute URL or a relative reference. Refused: control
// characters, a scheme-like first segment that is no scheme (":x", "a:b" in
// a relative path), blanks or disallowed characters in the host, a broken
// IPv6 literal, a non-numeric port, and broken percent escapes in the user
// information, host, path or fragment.
Error Parse(std::string_view text, URL& out);

// Splits "host:port", "[v6]:port"; false when the text has no port or does
// not split cleanly (a bare host, an unbracketed IPv6 address, "a:b:c").
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Percent-decoding; with form, "+" stands for a blank. False on a broken
// escape ("%", "%4", "%zz").
bool Unescape(std::string_view s, bool form, std::string& out);
bool ValidEscapes(std::string_view s);

// Form encoding of one value: unreserved characters (letters, digits,
// "-", "_", ".", "~") stay, a blank becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// application/x-www-form-urlencoded with keys sorted; values percent-encoded, spaces as "+".
std::string FormEncode(const std::map<std::string, std::string>& values);
std::string FormEncode(const std::map<std::string, std::vector<std::string>>& values);

// One path segment: as QueryEscape, but "$&+:=@" stay and a blank is "%20".
std::string PathEscape(std::string_view s);

// "a=1&b=2" as pairs in the order written. Pairs with a broken escape or a
// ";" are skipped, as lenient query readers do; "+" is a blank.
using Pairs = std::vector<std::pair<std::string, std::string>>;
Pairs ParseQuery(std::string_view raw);

// The one rule for where the program sends credentials or trusts content:
// scheme "https", or "http" to a host (port aside) written exactly
// "127.0.0.1" or "localhost"; a host, and no user information.
bool SecureOrLoopback(const URL& u);

// True when the host (port aside) is written exactly "127.0.0.1" or "localhost".
bool LoopbackName(const URL& u);

}  // namespace base::url
