// The bridge's outer shell: security headers, host / origin / fetch-site /
// token checks, the bootstrap script and the page files.
#include "app/handler.h"

#include <cstdio>
#include <cstdlib>

#include "app/routes.h"
#include "app/service.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/sniff.h"
#include "base/text.h"
#include "base/url.h"

namespace app {

std::string NewSessionToken() {
  std::string raw;
  // Anything other than exactly 32 bytes ends the process; the 32 bytes become 64 hex characters.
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

// Only the page's own origin may supply scripts, styles and fetches, plus data: images (test
// pictures arrive as data URLs); frames, base, forms and plugins are refused.
const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'; object-src 'none'";

// Header names compare case-insensitively in ASCII, and the first match is returned, so a repeated
// header is judged by its first value.
const std::string* header(const BridgeRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (base::AsciiEqualFold(k, name)) return &v;
  return nullptr;
}

bool hostAllowed(const std::string& host) {
  // "host:port" and "[v6]:port" count by their host; a value that does not
  // split is compared whole.
  std::string h = host, port;
  if (!base::url::SplitHostPort(host, h, port)) h = host;
  // Example: "localhost:8080" splits to "localhost" and passes, and "[::1]:80" gives "::1";
  // "example.localhost" fails. The port is never checked.
  return h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "app.localhost";
}

// The host (with port) an Origin value names; false for a value that is not
// an absolute URL or that carries user information.
bool originHost(std::string_view value, std::string& host) {
  base::url::URL u;
  if (base::url::Parse(value, u) || u.scheme.empty() || u.hasUser) return false;
  host = u.host;
  return true;
}

// Every byte is compared whatever the earlier mismatches, so the time taken does not depend on
// where the first difference lies; only a length mismatch returns early.
bool sameToken(const std::string& got, const std::string& want) {
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    diff |= static_cast<unsigned char>(got[i]) ^ static_cast<unsigned char>(want[i]);
  return diff == 0;
}

// Slash-separated elements, none empty, "." or "..", no leading or trailing "/".
bool validTreePath(std::string_view p) {
  // Example: "css/app.css" passes; "", "/a", "a/", "a//b" and "a/../b" fail, since each yields an
  // empty, "." or ".." element.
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

// The security headers are set first so every answer, refusals included, carries them. Checks then
// run host, origin, fetch site; /local/ paths need the session token and go to the route table,
// and everything else must be GET or HEAD and is the bootstrap script or an embedded file.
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
    std::string host;
    if (!originHost(*origin, host) || host != req.host) {
      plain(resp, 403, "origin refused");
      return resp;
    }
  }
  // Only "cross-site" is refused; "same-origin", "same-site", "none" or no header at all pass.
  if (const std::string* site = header(req, "Sec-Fetch-Site"); site && *site == "cross-site") {
    plain(resp, 403, "cross-site refused");
    return resp;
  }

  std::string_view target = req.target;
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // The fragment is cut from both halves, so neither the route match nor the query parser sees it.
  if (auto hash = rawQuery.find('#'); hash != std::string_view::npos) rawQuery = rawQuery.substr(0, hash);
  if (auto hash = rawPath.find('#'); hash != std::string_view::npos) rawPath = rawPath.substr(0, hash);
  std::string path;
  // A path that fails to unescape reaches no route, no bootstrap script and no file: it can only
  // get the 405 or 404 answers below.
  bool pathOK = base::url::Unescape(rawPath, false, path);

  if (pathOK && path.rfind("/local/", 0) == 0) {
    const std::string* tok = header(req, "X-Korvel-Session");
    if (!tok || !sameToken(*tok, token_)) {
      plain(resp, 403, "forbidden");
      return resp;
    }
    // Test drawing gets its own, longer deadline: 300 seconds by default against 120 for every
    // other call.
    auto deadline = path == "/local/sketch" ? limits_.sketch : limits_.call;
    base::Context callCtx = ctx.WithTimeout(deadline);
    const Route* route = nullptr;
    // The loop does not stop, so the last route matching both method and path wins; a path known
    // only under another method answers 404, not 405.
    for (const auto& r : *routes_)
      if (r.method == req.method && r.path == path) route = &r;
    if (!route) {
      plain(resp, 404, "404 page not found");
      return resp;
    }
    Query query = ParseQuery(rawQuery);
    BridgeResponse answer = RunRoute(backend_, callCtx, *route, query, req.body);
    // Ends the call's context once the answer is in; the route's headers are appended after the
    // security headers rather than replacing them.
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

  // The session token reaches the page only through this script; a HEAD answer gets the status and
  // type but no body.
  if (pathOK && path == "/bootstrap.js") {
    resp.status = 200;
    resp.headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
    if (!head)
      resp.body = std::string("window.KORVEL={\"fixture\":") + (fixture_ ? "true" : "false") + ",\"session\":\"" +
                  token_ + "\"};";
    return resp;
  }

  std::string name = path;
  // The root path "/" becomes "index.html"; source maps are never served, and validTreePath keeps
  // names with empty, "." or ".." elements out of the lookup.
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (name.empty() && pathOK) name = "index.html";
  const base::EmbeddedFile* file = nullptr;
  if (pathOK && validTreePath(name) && !endsWith(name, ".map")) file = assets_.Find(name);
  if (!file) {
    plain(resp, 404, "404 page not found");
    return resp;
  }
  std::string type;
  // Text types are chosen by extension; any other file's type is guessed from its bytes.
  if (endsWith(name, ".html"))
    type = "text/html; charset=utf-8";
  else if (endsWith(name, ".css"))
    type = "text/css; charset=utf-8";
  else if (endsWith(name, ".js"))
    type = "text/javascript; charset=utf-8";
  else if (endsWith(name, ".svg"))
    type = "image/svg+xml";
  else
    type = base::SniffContentType(file->bytes);
  resp.status = 200;
  resp.headers.emplace_back("Content-Type", type);
  if (!head) resp.body = std::string(file->bytes);
  return resp;
}

}  // namespace app
