// The e-mail and token of a pasted password-reset link. Mail services often
// hand out the link wrapped in a redirector of their own ("…/?url=<the link>"),
// so the parameters of such a wrapper are looked into as well.
#include <string>
#include <utility>
#include <vector>

#include "app/auth.h"
#include "base/codec.h"

namespace app {

namespace {

// What of a link matters here.
struct Link {
  bool hasHost = false;
  std::vector<std::pair<std::string, std::string>> query;  // in the order written
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with form, "+" is a blank. False on a broken escape.
bool unescape(std::string_view s, bool form, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (form && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

bool validEscapes(std::string_view s) {
  std::string scratch;
  return unescape(s, false, scratch);
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "scheme:" at the start of s, as browsers and Go's URL reader find it. An
// empty scheme with ok=true means there is none; ok=false is a text that
// begins with ":".
bool splitScheme(std::string_view s, std::string_view& scheme, std::string_view& rest) {
  scheme = {};
  rest = s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = s.substr(0, i);
      rest = s.substr(i + 1);
    }
    return true;
  }
  return true;
}

// "host[:port]" or "[v6][:port]", the port digits only.
bool validHost(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  for (char c : port)
    if (!isDigit(c)) return false;
  for (char c : name)
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return false;
  return validEscapes(name);
}

// "a=1&b=2": pairs with a broken escape or a ";" are skipped, as lenient
// link readers do.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Reads a link the way Go's net/url does for the parts used here: false for
// text that is no URL at all (control characters, a broken escape, a bad
// port, a colon in a first relative segment).
bool parseLink(std::string_view text, Link& out) {
  out = Link{};
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    if (!validEscapes(text.substr(hash + 1))) return false;
    text = text.substr(0, hash);
  }
  std::string_view scheme, rest;
  if (!splitScheme(text, scheme, rest)) return false;
  std::string_view rawQuery;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!scheme.empty() && (rest.empty() || rest.front() != '/')) {
    // "mailto:…?…": no host, but the query still counts.
    out.query = parseQuery(rawQuery);
    return true;
  }
  if (scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  bool authority = rest.size() >= 2 && rest.substr(0, 2) == "//" && (!scheme.empty() || rest.substr(0, 3) != "///");
  if (authority) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = auth;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      if (!validEscapes(auth.substr(0, at))) return false;
      host = auth.substr(at + 1);
    }
    if (!validHost(host)) return false;
    out.hasHost = !host.empty();
  }
  if (!validEscapes(rest)) return false;
  out.query = parseQuery(rawQuery);
  return true;
}

// The first value of name, trimmed.
std::string param(const Link& link, std::string_view name) {
  for (const auto& [k, v] : link.query)
    if (k == name) return base::TrimSpace(v);
  return "";
}

bool emailAndToken(const Link& link, std::string& email, std::string& token) {
  std::string e = param(link, "email"), t = param(link, "token");
  if (e.empty() || t.empty()) return false;
  email = std::move(e);
  token = std::move(t);
  return true;
}

}  // namespace

bool resetLink(std::string_view text, std::string& email, std::string& token) {
  Link link;
  if (!parseLink(base::TrimSpace(text), link)) return false;
  if (emailAndToken(link, email, token)) return true;
  // A redirector's wrapper: one of its parameters is the real link. The
  // first, in the order written, that carries both wins.
  for (const auto& [name, value] : link.query) {
    Link inner;
    if (parseLink(value, inner) && inner.hasHost && emailAndToken(inner, email, token)) return true;
  }
  return false;
}

}  // namespace app
