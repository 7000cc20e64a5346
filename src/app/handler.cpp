// The bridge's outer shell: security headers, host / origin / fetch-site /
// token checks, the bootstrap script and the page files.
#include "app/handler.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "app/routes.h"
#include "app/service.h"
#include "base/codec.h"

namespace app {

std::string NewSessionToken() {
  std::string raw;
  if (auto e = base::RandomBytes(32, raw); e || raw.size() != 32) {
    std::fprintf(stderr, "korvel: the system's random source failed: %s\n", e ? e.Message().c_str() : "short read");
    std::abort();
  }
  return base::HexEncode(raw);
}

Handler::Handler(Service& backend, const base::EmbeddedTree& assets, std::string token, bool fixture,
                 BridgeLimits limits)
    : Handler(backend, assets, std::move(token), fixture, limits,
              // The fixed table lives for the whole program: no owner needed.
              std::shared_ptr<const RouteTable>(std::shared_ptr<const RouteTable>(), &DefaultRoutes())) {}

Handler::Handler(Service& backend, const base::EmbeddedTree& assets, std::string token, bool fixture,
                 BridgeLimits limits, std::shared_ptr<const RouteTable> routes)
    : backend_(backend),
      assets_(assets),
      token_(std::move(token)),
      fixture_(fixture),
      limits_(limits),
      routes_(std::move(routes)) {}

namespace {

const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'; object-src 'none'";

const std::string* header(const BridgeRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return &v;
  return nullptr;
}

// The host part of "host:port", "[v6]:port" or a bare host, as the Go
// standard library splits it; a value that does not split stays whole.
std::string hostPart(const std::string& hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') return hostport;
    if (hostport.find(':', close + 2) != std::string::npos) return hostport;
    return hostport.substr(1, close - 1);
  }
  auto colon = hostport.find(':');
  if (colon == std::string::npos || hostport.find(':', colon + 1) != std::string::npos) return hostport;
  return hostport.substr(0, colon);
}

bool hostAllowed(const std::string& host) {
  std::string h = hostPart(host);
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "app.localhost";
}

// Parses an Origin value far enough to compare it: scheme, then "//"
// authority. ok is false for a value that is not a URL; user information
// is reported.
struct OriginParts {
  bool ok = false;
  bool user = false;
  std::string host;
};

OriginParts parseOrigin(std::string_view v) {
  OriginParts o;
  auto colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0) return o;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(v[0])) return o;
  for (char c : v.substr(0, colon))
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return o;
  for (unsigned char c : v)
    if (c < 0x21 || c == 0x7f) return o;  // no blanks or control characters in a URL
  std::string_view rest = v.substr(colon + 1);
  o.ok = true;
  if (rest.substr(0, 2) != "//") return o;  // no authority: empty host
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  auto at = auth.rfind('@');
  if (at != std::string_view::npos) {
    o.user = true;
    auth = auth.substr(at + 1);
  }
  o.host = std::string(auth);
  return o;
}

bool sameToken(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(want[i]);
  return diff == 0;
}

// Percent-decodes a path; false for a broken escape.
bool decodePath(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Slash-separated elements, none empty, "." or "..", no leading or trailing "/".
bool validTreePath(std::string_view p) {
  if (p.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void plain(BridgeResponse& resp, int status, const std::string& text) {
  resp.status = status;
  resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  resp.body = text + "\n";
}

}  // namespace

// Content type from the first bytes, for files whose ending names none.
std::string SniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  // Markup: after leading white space, a case-insensitive tag start.
  std::size_t ws = 0;
  while (ws < head.size() && (head[ws] == ' ' || head[ws] == '\t' || head[ws] == '\n' || head[ws] == '\r' ||
                              head[ws] == '\f'))
    ++ws;
  std::string_view trimmed = head.substr(ws);
  static const char* kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                                "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : kHTML) {
    std::string_view t(tag);
    if (trimmed.size() <= t.size()) continue;
    if (strncasecmp(trimmed.data(), tag, t.size()) != 0) continue;
    char next = trimmed[t.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xFE\xFF") || starts("\xFF\xFE")) return "text/plain; charset=utf-16";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.size() >= 14 && head.substr(0, 4) == "RIFF" && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE") return "audio/wave";
  if (starts("OggS\x00")) return "application/ogg";
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OTTO")) return "font/otf";
  if (starts(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

BridgeResponse Handler::Serve(const base::Context& ctx, const BridgeRequest& req) const {
  BridgeResponse resp;
  resp.headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Content-Security-Policy", kCSP},
  };

  if (!hostAllowed(req.host)) {
    plain(resp, 403, "host refused");
    return resp;
  }
  if (const std::string* origin = header(req, "Origin"); origin && !origin->empty()) {
    OriginParts o = parseOrigin(*origin);
    if (!o.ok || o.user || o.host != req.host) {
      plain(resp, 403, "origin refused");
      return resp;
    }
  }
  if (const std::string* site = header(req, "Sec-Fetch-Site"); site && *site == "cross-site") {
    plain(resp, 403, "cross-site refused");
    return resp;
  }

  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (auto hash = rawQuery.find('#'); hash != std::string_view::npos) rawQuery = rawQuery.substr(0, hash);
  if (auto hash = rawPath.find('#'); hash != std::string_view::npos) rawPath = rawPath.substr(0, hash);
  std::string path;
  bool pathOK = decodePath(rawPath, path);

  if (pathOK && path.rfind("/local/", 0) == 0) {
    const std::string* tok = header(req, "X-Korvel-Session");
    if (!tok || !sameToken(*tok, token_)) {
      plain(resp, 403, "forbidden");
      return resp;
    }
    auto deadline = path == "/local/sketch" ? limits_.sketch : limits_.call;
    base::Context callCtx = ctx.WithTimeout(deadline);
    const Route* route = nullptr;
    for (const auto& r : *routes_)
      if (r.method == req.method && r.path == path) route = &r;
    if (!route) {
      plain(resp, 404, "404 page not found");
      return resp;
    }
    Query query = ParseQuery(rawQuery);
    BridgeResponse answer = RunRoute(backend_, callCtx, *route, query, req.body);
    callCtx.Cancel();
    for (auto& h : answer.headers) resp.headers.push_back(std::move(h));
    resp.status = answer.status;
    resp.body = std::move(answer.body);
    return resp;
  }

  if (req.method != "GET" && req.method != "HEAD") {
    plain(resp, 405, "method not allowed");
    return resp;
  }
  bool head = req.method == "HEAD";

  if (pathOK && path == "/bootstrap.js") {
    resp.status = 200;
    resp.headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
    if (!head)
      resp.body = std::string("window.KORVEL={\"fixture\":") + (fixture_ ? "true" : "false") + ",\"session\":\"" +
                  token_ + "\"};";
    return resp;
  }

  std::string name = path;
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (name.empty() && pathOK) name = "index.html";
  const base::EmbeddedFile* file = nullptr;
  if (pathOK && validTreePath(name) && !endsWith(name, ".map")) file = assets_.Find(name);
  if (!file) {
    plain(resp, 404, "404 page not found");
    return resp;
  }
  std::string type;
  if (endsWith(name, ".html"))
    type = "text/html; charset=utf-8";
  else if (endsWith(name, ".css"))
    type = "text/css; charset=utf-8";
  else if (endsWith(name, ".js"))
    type = "text/javascript; charset=utf-8";
  else if (endsWith(name, ".svg"))
    type = "image/svg+xml";
  else
    type = SniffContentType(file->bytes);
  resp.status = 200;
  resp.headers.emplace_back("Content-Type", type);
  if (!head) resp.body = std::string(file->bytes);
  return resp;
}

}  // namespace app
