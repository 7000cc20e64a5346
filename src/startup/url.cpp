/*
 * Splits an absolute URL into scheme, userinfo presence, host, port, path and query and fragment
 * flags, and validates each piece as it goes. It peels the text from the right: the fragment is
 * cut at the first '#', then the query at the first '?', then an authority after "//", and what
 * remains is the path. The scheme and host are stored lower-cased. A refusal returns an error
 * quoting the whole text, and out may then hold the parts filled so far.
 */
#include "startup/url.h"

#include <cctype>

#include "base/codec.h"

namespace startup {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Each '%' must be followed by two hex digits. "%41" passes, while "%4" or a trailing "%" fails
// because i + 2 reaches the end.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

base::Error bad(std::string_view text, std::string_view why) {
  return base::Error::New("parse \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

base::Error ParseURL(std::string_view text, URL& out) {
  // Resets out first so no field survives from an earlier call.
  out = URL{};
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return bad(text, "invalid control character in URL");
    if (c == ' ') return bad(text, "invalid character \" \" in URL");
  }
  // Scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad(text, "missing protocol scheme");
  // The scheme's first character must be a letter; later ones may also be digits, '+', '-' or '.'.
  // So "1a:b" is refused here.
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return bad(text, "first path segment in URL cannot contain colon");
  }
  out.scheme = base::AsciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is cut before the query, so a '?' after '#' belongs to the fragment. Only the
  // flags are kept, not the texts.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    if (!validEscapes(rest.substr(hash + 1))) return bad(text, "invalid URL escape");
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    if (!validEscapes(rest.substr(q + 1))) return bad(text, "invalid URL escape");
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    out.hasAuthority = true;
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the userinfo, so "a@b@host" gives userinfo "a@b" and host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.hasUser = true;
      if (!validEscapes(authority.substr(0, at))) return bad(text, "invalid userinfo");
      authority = authority.substr(at + 1);
    }
    std::string_view hostPart = authority;
    std::string_view portPart;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return bad(text, "missing ']' in host");
      hostPart = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return bad(text, "invalid port after host");
        hasPort = true;
        portPart = after.substr(1);
      }
      if (hostPart.empty()) return bad(text, "empty IPv6 literal");
      for (char c : hostPart)
        if (!isHex(c) && c != ':' && c != '.' && c != '%') return bad(text, "invalid IPv6 literal");
    } else {
      // The last ':' splits off the port, so "host:" yields an empty port, which the digit check
      // below lets through.
      if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
        hasPort = true;
        hostPart = authority.substr(0, pc);
        portPart = authority.substr(pc + 1);
      }
      for (char c : hostPart) {
        unsigned char u = static_cast<unsigned char>(c);
        bool ok = std::isalnum(u) || u >= 0x80 || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
        if (!ok) return bad(text, "invalid character in host name");
      }
      if (!validEscapes(hostPart)) return bad(text, "invalid URL escape in host");
    }
    if (hasPort) {
      for (char c : portPart)
        if (!std::isdigit(static_cast<unsigned char>(c))) return bad(text, "invalid port");
      out.port = std::string(portPart);
    }
    out.host = base::AsciiLower(hostPart);
  }
  // Without "//", as in "mailto:x", everything after the scheme becomes the path.
  if (!validEscapes(rest)) return bad(text, "invalid URL escape");
  out.path = std::string(rest);
  return {};
}

}  // namespace startup
