/*
 * Parses URLs from the outside in. The fragment is cut at the first "#", then a scheme up to the
 * first ":", then the query at the first "?", and finally an optional "//" authority whose host
 * and port ParseHost checks; what is left is the path. Parsing only checks escapes and never
 * decodes them. Unescape, ParseQuery and the escaping functions work on the raw parts afterwards,
 * and FormEncode builds query strings through the same escaping as QueryEscape.
 */
#include "base/url.h"

#include "base/ascii.h"
#include "base/text.h"

namespace base::url {

namespace {

Error Invalid(std::string_view text, std::string_view why) {
  return Error::New("无效的网址 \"" + std::string(text) + "\"：" + std::string(why));
}

bool SchemeChar(char c, bool first) {
  if (IsAsciiAlpha(c)) return true;
  return !first && (IsAsciiDigit(c) || c == '+' || c == '-' || c == '.');
}

// Characters a registered host name may hold besides letters, digits and
// bytes outside ASCII (internationalised names as written).
bool HostChar(char c) {
  // "%" is let through here only so that ValidEscapes, run after this loop, can judge the escape.
  // ":" is absent, so an unbracketed "::1" (split by rfind into name ":" and port "1") is refused.
  return IsAsciiAlnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The host part of an authority: "[v6]", "[v6]:port", "name", "name:port".
Error ParseHost(std::string_view text, std::string_view authority, URL& out) {
  std::string_view name = authority;
  std::string_view port;
  bool hasPort = false;
  // Bracketed literal: only hex digits, ":", "." and "%" may sit inside. "[::1]:80" gives hostname
  // "::1" and port "80", and anything after "]" other than ":port" is refused.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Invalid(text, "IPv6 地址缺少 ']'");
    name = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid(text, "主机后的端口无效");
      hasPort = true;
      port = after.substr(1);
    }
    if (name.empty()) return Invalid(text, "IPv6 地址为空");
    for (char c : name)
      if (!IsAsciiHex(c) && c != ':' && c != '.' && c != '%') return Invalid(text, "IPv6 地址无效");
  } else {
    // The last colon splits off the port, so "example.com:8443" gives port "8443". "host:" sets
    // hasPort with an empty port, which the digit loop lets through; no numeric range is enforced.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      hasPort = true;
      name = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : name)
      if (!HostChar(c)) return Invalid(text, "主机名含有无效字符");
    if (!ValidEscapes(name)) return Invalid(text, "主机名的百分号转义无效");
  }
  if (hasPort)
    for (char c : port)
      if (!IsAsciiDigit(c)) return Invalid(text, "端口无效");
  out.host = std::string(authority);
  out.hostname = std::string(name);
  out.port = std::string(port);
  return {};
}

// Unreserved bytes are kept and every other byte becomes "%" plus two hex digits, so UTF-8 text is
// escaped byte by byte. In query mode "&" gives "%26" and a blank gives "+"; in path mode a blank
// gives "%20".
void AppendEscaped(std::string_view s, bool query, std::string& out) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    bool keep = IsAsciiAlnum(ch) || c == '-' || c == '_' || c == '.' || c == '~';
    // A path segment may keep these sub-delimiters; "/", ";", "," and "?"
    // would change the path's meaning.
    if (!query) keep = keep || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += ch;
    } else if (c == ' ' && query) {
      out += '+';
    } else {
      out += '%';
      AppendHexByte(out, c, true);
    }
  }
}

}  // namespace

Error Parse(std::string_view text, URL& out) {
  out = URL{};
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Invalid(text, "含有控制字符");

  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    out.fragment = std::string(rest.substr(hash + 1));
    if (!ValidEscapes(out.fragment)) return Invalid(text, "片段的百分号转义无效");
    rest = rest.substr(0, hash);
  }

  // A scheme is letters, then letters, digits, "+", "-", ".", up to the
  // first ":". Any other character before it means there is none.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      if (i == 0) return Invalid(text, "缺少协议");
      out.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    // A non-scheme character before any ":" ends the search with no scheme. For example "a b:c"
    // stays relative and is then refused by the first-segment rule.
    if (!SchemeChar(c, i == 0)) break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // A scheme followed by anything but "/" is opaque. "mailto:x@y?s=1" gives path "x@y" and query
  // "s=1", and returns before the path escape check.
  if (!out.scheme.empty() && !rest.empty() && rest.front() != '/') {
    out.path = std::string(rest);  // "mailto:…": opaque, no host
    return {};
  }
  if (out.scheme.empty()) {
    // "a:b/c" would read as a scheme; a relative path cannot start so.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return Invalid(text, "相对路径的第一段不能含有冒号");
  }
  // "///x" without a scheme is a path, as browsers read it.
  const bool authority = rest.substr(0, 2) == "//" && (!out.scheme.empty() || rest.substr(0, 3) != "///");
  if (authority) {
    out.hasAuthority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // rfind takes the last "@", so "a@b@host" treats "a@b" as user information. It is validated
    // but not stored; only hasUser records it.
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      out.hasUser = true;
      if (!ValidEscapes(auth.substr(0, at))) return Invalid(text, "用户信息的百分号转义无效");
      auth = auth.substr(at + 1);
    }
    if (auto err = ParseHost(text, auth, out)) return err;
  }
  if (!ValidEscapes(rest)) return Invalid(text, "路径的百分号转义无效");
  out.path = std::string(rest);
  return {};
}

// Exactly one colon outside brackets is required: "a:b:c" fails on the second colon, and "[v6]"
// without ":port" fails the index check. The port is not checked for digits, and "[::1]:" returns
// true with an empty port.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  std::string_view name, digits;
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') return false;
    name = hostport.substr(1, close - 1);
    digits = hostport.substr(close + 2);
    if (digits.find(':') != std::string_view::npos) return false;
  } else {
    auto colon = hostport.find(':');
    if (colon == std::string_view::npos || hostport.find(':', colon + 1) != std::string_view::npos) return false;
    name = hostport.substr(0, colon);
    digits = hostport.substr(colon + 1);
  }
  if (name.find_first_of("[]") != std::string_view::npos || digits.find_first_of("[]") != std::string_view::npos)
    return false;
  host = std::string(name);
  port = std::string(digits);
  return true;
}

// Each "%XY" becomes one byte of value 16*X+Y, so "%41" gives "A". The index check refuses a "%"
// or "%4" at the end, and out may hold partial text when false is returned.
bool Unescape(std::string_view s, bool form, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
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

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsAsciiHex(s[i + 1]) || !IsAsciiHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  AppendEscaped(s, true, out);
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  AppendEscaped(s, false, out);
  return out;
}

// Pairs are split on "&". Empty pairs ("a=1&&b=2") and any pair holding ";" are dropped, a pair
// without "=" gets an empty value, and duplicate keys are all kept in order.
Pairs ParseQuery(std::string_view raw) {
  Pairs out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

bool LoopbackName(const URL& u) { return u.hostname == "127.0.0.1" || u.hostname == "localhost"; }

bool SecureOrLoopback(const URL& u) {
  if (!u.hasAuthority || u.hostname.empty() || u.hasUser) return false;
  return u.scheme == "https" || (u.scheme == "http" && LoopbackName(u));
}

// ---- Form encoding ---------------------------------------------------------
namespace {

// "&" goes in only between pairs. After the first pair out is never empty, because "=" is always
// appended.
void AppendPair(std::string& out, std::string_view k, std::string_view v) {
  if (!out.empty()) out += '&';
  out += QueryEscape(k);
  out += '=';
  out += QueryEscape(v);
}

}  // namespace

std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) AppendPair(out, k, v);
  return out;
}

// A key is repeated once per value, and a key with an empty vector writes nothing; the map keeps
// keys in sorted order.
std::string FormEncode(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [k, vs] : values)
    for (const auto& v : vs) AppendPair(out, k, v);
  return out;
}

}  // namespace base::url
