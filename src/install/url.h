// A small absolute-URL reader for the addresses the installers and the
// updater accept: release mirrors and download links.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace install {

struct URL {
  std::string scheme;    // lower-cased
  bool hasUser = false;  // "user@" or "user:password@" was present
  std::string host;      // as written, with the port ("example.com:8443", "[::1]:80")
  std::string hostname;  // without port and brackets
  std::string port;      // digits, empty when absent
  std::string path;
  std::string query;     // after "?", empty when absent
  std::string fragment;  // after "#", empty when absent
};

// Reads "scheme://[user@]host[:port][/path][?query][#fragment]" and also
// "scheme:opaque" forms (host left empty). Control characters, spaces in
// the authority and a non-numeric port are refused.
base::Error ParseURL(std::string_view text, URL& out);

}  // namespace install
