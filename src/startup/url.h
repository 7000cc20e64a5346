// A small absolute-URL reader for the few addresses start-up accepts from the
// environment (the fixture site, download mirrors). It splits the parts the
// checks look at and refuses text no browser or HTTP client would accept.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace startup {

struct URL {
  std::string scheme;    // lower-cased
  bool hasUser = false;  // "user@" or "user:pass@" was present
  std::string host;      // without brackets or port; lower-cased
  std::string port;      // digits, may be empty
  std::string path;      // as written, may be empty
  bool hasQuery = false;
  bool hasFragment = false;
  bool hasAuthority = false;  // "//" followed the scheme
};

// Reads an absolute URL ("scheme:" required). Control characters, blanks,
// bad percent escapes, a non-numeric port or a malformed IPv6 literal are
// refused.
base::Error ParseURL(std::string_view text, URL& out);

}  // namespace startup
