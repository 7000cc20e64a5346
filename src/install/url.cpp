/*
 * Parses a URL from the outside in. Control characters are refused over the whole text, the scheme
 * is checked up to the first colon, and the fragment and query are cut from the end before the
 * authority and path are split. Text without "//" after the scheme becomes the path as it stands,
 * with the host fields empty.
 */
#include "install/url.h"

#include <cctype>

#include "base/codec.h"

namespace install {

namespace {

bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

base::Error Invalid(std::string_view why) { return base::Error::New("invalid URL: " + std::string(why)); }

}  // namespace

base::Error ParseURL(std::string_view text, URL& out) {
  out = URL{};
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Invalid("control character");
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Invalid("missing scheme");
  for (std::size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return Invalid("bad scheme");
  }
  out.scheme = base::AsciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut before the query because a "?" inside it belongs to the fragment:
  // "a:b#x?y" gives fragment "x?y" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) != "//") {
    out.path = std::string(rest);
    return {};
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));

  // The last "@" ends the userinfo, so an "@" inside a password does not split the host; the
  // userinfo is only flagged, never kept.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.hasUser = true;
    authority = authority.substr(at + 1);
  }
  if (authority.find(' ') != std::string_view::npos) return Invalid("space in host");
  out.host = std::string(authority);

  std::string_view hostname = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Invalid("unclosed IPv6 address");
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid("bad port");
      port = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    hostname = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return Invalid("bad port");
  }
  out.hostname = std::string(hostname);
  out.port = std::string(port);
  return {};
}

}  // namespace install
