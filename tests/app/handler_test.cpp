// The bridge's outer shell: security headers, the checks in their order,
// the bootstrap script and the page files.
#include "app/handler.h"

#include <gtest/gtest.h>

#include "app/service.h"
#include "app/stand.h"
#include "assets/frontend.h"

namespace {

using apptest::Stand;

// 64 characters, the length NewSessionToken produces.
const std::string kToken(64, 'a');

// The tree holds a source map that is never served, and a binary file whose length is given
// explicitly because it contains zero bytes that would end a C string.
const base::EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>Korvelin</title>"},
    {"app.js", "export const x = 1;"},
    {"app.js.map", "{\"version\":3}"},
    {"style.css", "body{}"},
    {"icons/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
    {"guide/step.webp", std::string_view("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)},
    {"locales/en.json", "{\"a\":\"b\"}"},
};
const base::EmbeddedTree kTree{kFiles};

// The stand is declared before the handler, so the service exists when the handler binds to it.
struct Bridge {
  Stand stand;
  app::Handler handler{*stand.service, kTree, kToken, false};

  app::BridgeResponse serve(app::BridgeRequest req) { return handler.Serve(base::Context::Background(), req); }
};

// A plain GET with no session header; the default host's port 4321 is the one the origin cases
// match against.
app::BridgeRequest page(std::string target, std::string host = "127.0.0.1:4321") {
  app::BridgeRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.host = std::move(host);
  return r;
}

// The session header is the first header, which tests replace by index.
app::BridgeRequest call(std::string method, std::string target, std::string body = "") {
  app::BridgeRequest r = page(std::move(target));
  r.method = std::move(method);
  r.headers.emplace_back("X-Korvel-Session", kToken);
  r.body = std::move(body);
  return r;
}

std::string header(const app::BridgeResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

// A refused host, an unknown page, an unknown bridge path and a wrong token all carry the same
// headers, so they are added whatever the outcome.
TEST(BridgeShell, SecurityHeadersOnEveryAnswer) {
  Bridge b;
  std::vector<app::BridgeRequest> reqs = {page("/"), page("/", "evil.example"), page("/nope"),
                                          call("GET", "/local/update"), call("GET", "/local/nope")};
  app::BridgeRequest bad = call("GET", "/local/update");
  bad.headers[0].second = "wrong";
  reqs.push_back(bad);
  for (const auto& req : reqs) {
    auto r = b.serve(req);
    EXPECT_EQ(header(r, "Cache-Control"), "no-store") << req.target;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(r, "Referrer-Policy"), "no-referrer");
    EXPECT_EQ(header(r, "Cross-Origin-Resource-Policy"), "same-origin");
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
              "frame-ancestors 'none'; base-uri 'none'; form-action 'none'; object-src 'none'");
  }
}

TEST(BridgeShell, HostCheck) {
  Bridge b;
  struct Case {
    std::string host;
    bool ok;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true},       {"127.0.0.1:1", true},     {"127.0.0.1:65535", true},
      {"localhost", true},       {"localhost:8080", true},  {"[::1]:80", true},
      {"::1", true},             {"app.localhost", true},   {"app.localhost:443", true},
      {"127.0.0.2", false},      {"localhost.evil", false}, {"localhostx:80", false},
      {"evil.localhost", false}, {"", false},               {"0.0.0.0", false},
      {"example.com", false},    {"LOCALHOST", false},      {"127.0.0.1.nip.io", false},
  };
  for (const auto& c : cases) {
    auto r = b.serve(page("/bootstrap.js", c.host));
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.host;
    } else {
      EXPECT_EQ(r.status, 403) << c.host;
      EXPECT_EQ(r.body, "host refused\n") << c.host;
      EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// A non-empty origin must be http or the korvel scheme with exactly the request's host and port. A
// missing port, user info, "null", a missing scheme and trailing text are refused, while an empty
// value passes.
TEST(BridgeShell, OriginCheck) {
  Bridge b;
  struct Case {
    std::string origin;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", true},
      {"http://127.0.0.1:4321", true},
      {"korvel://127.0.0.1:4321", true},
      {"http://127.0.0.1:4322", false},
      {"http://127.0.0.1", false},
      {"http://user@127.0.0.1:4321", false},
      {"http://evil.example", false},
      {"null", false},
      {"127.0.0.1:4321", false},
      {"http://127.0.0.1:4321 x", false},
  };
  for (const auto& c : cases) {
    auto req = page("/bootstrap.js");
    req.headers.emplace_back("Origin", c.origin);
    auto r = b.serve(req);
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.origin;
    } else {
      EXPECT_EQ(r.status, 403) << c.origin;
      EXPECT_EQ(r.body, "origin refused\n") << c.origin;
    }
  }
  // The custom scheme's pages.
  auto req = page("/bootstrap.js", "app.localhost");
  req.headers.emplace_back("Origin", "korvel://app.localhost");
  EXPECT_EQ(b.serve(req).status, 200);
}

// Each step clears one check, showing the order: host, then origin, then fetch site, then token.
TEST(BridgeShell, ChecksRunInOrder) {
  Bridge b;
  auto req = call("GET", "/local/update");
  req.headers = {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}, {"X-Korvel-Session", "x"}};
  req.host = "evil.example";
  EXPECT_EQ(b.serve(req).body, "host refused\n");
  req.host = "127.0.0.1:4321";
  EXPECT_EQ(b.serve(req).body, "origin refused\n");
  // An empty origin passes, so the next refusal comes from the cross-site fetch value.
  req.headers[0].second = "";
  EXPECT_EQ(b.serve(req).body, "cross-site refused\n") << "fetch site is checked before the token";
  req.headers[1].second = "same-origin";
  EXPECT_EQ(b.serve(req).body, "forbidden\n");
  req.headers[2].second = kToken;
  EXPECT_EQ(b.serve(req).status, 200);
  // Other fetch-site values pass.
  for (const char* site : {"same-site", "none", ""}) {
    req.headers[1].second = site;
    EXPECT_EQ(b.serve(req).status, 200) << site;
  }
}

TEST(BridgeShell, SessionToken) {
  Bridge b;
  std::string oneOff = kToken;
  // Changing only the last character must still be refused, so the whole token is compared.
  oneOff[63] = 'b';
  std::vector<app::HeaderList> refused = {
      {},
      {{"X-Korvel-Session", ""}},
      {{"X-Korvel-Session", oneOff}},
      {{"X-Korvel-Session", kToken.substr(1)}},
      {{"X-Korvel-Session", kToken + "a"}},
      {{"X-Korvel-Token", kToken}},
      {{"Authorization", kToken}},
  };
  for (const auto& headers : refused) {
    auto req = call("GET", "/local/update");
    req.headers = headers;
    auto r = b.serve(req);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
  }
  // Header names are case-insensitive, as on the wire.
  auto req = call("GET", "/local/update");
  req.headers = {{"x-korvel-session", kToken}};
  EXPECT_EQ(b.serve(req).status, 200);
  // Every bridge path needs it, even unknown ones.
  auto unknown = page("/local/nope");
  EXPECT_EQ(b.serve(unknown).body, "forbidden\n");
}

TEST(BridgeShell, FreshTokenPerRun) {
  // Tokens are 64 lowercase hex characters, and two calls give different ones.
  std::string a = app::NewSessionToken(), b = app::NewSessionToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  Stand s;
  auto h1 = s.service->Handler(kTree);
  // Each handler the service builds gets its own fresh token.
  auto h2 = s.service->Handler(kTree);
  EXPECT_EQ(h1.Token().size(), 64u);
  EXPECT_NE(h1.Token(), h2.Token());
}

TEST(BridgeShell, BootstrapScriptByteForByte) {
  Stand s;
  for (bool fixture : {false, true}) {
    app::Handler h(*s.service, kTree, kToken, fixture);
    auto r = h.Serve(base::Context::Background(), page("/bootstrap.js"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/javascript; charset=utf-8");
    // The body sets one global object holding the fixture flag and the session token.
    std::string want = std::string("window.KORVEL={\"fixture\":") + (fixture ? "true" : "false") +
                       ",\"session\":\"" + kToken + "\"};";
    EXPECT_EQ(r.body, want);
    if (!fixture) {
      // The length works out as 14 for the assignment, 11 for the fixture key, 5 for false, 12 for
      // the session key, 64 for the token and 3 for the closing characters: 109.
      EXPECT_EQ(r.body.size(), 109u);
    }

    // HEAD keeps the status and type of GET but sends no body.
    auto headReq = page("/bootstrap.js");
    headReq.method = "HEAD";
    auto hr = h.Serve(base::Context::Background(), headReq);
    EXPECT_EQ(hr.status, 200);
    EXPECT_EQ(header(hr, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(hr.body, "");
  }
}

// "/" and a query map to index.html, and an encoded dot inside a name is decoded and served.
// Directories, double slashes, dot segments, encoded parent segments, source maps and the bare
// /local path are all not found. JSON files are served as plain text.
TEST(BridgeShell, PageFiles) {
  Bridge b;
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>Korvelin</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<!doctype html><title>Korvelin</title>"},
      {"/?x=1", 200, "text/html; charset=utf-8", "<!doctype html><title>Korvelin</title>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "export const x = 1;"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/icons/logo.svg", 200, "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
      {"/guide/step.webp", 200, "image/webp", std::string(std::string_view("RIFF\x10\x00\x00\x00WEBPVP8 ", 16))},
      {"/locales/en.json", 200, "text/plain; charset=utf-8", "{\"a\":\"b\"}"},
      {"/app.js.map", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/nope.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/settings", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/icons", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/icons/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"//index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/./index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/icons/../index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/%2e%2e/index.html", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/app%2Ejs", 200, "text/javascript; charset=utf-8", "export const x = 1;"},
      {"/local", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = b.serve(page(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  auto head = page("/style.css");
  head.method = "HEAD";
  auto r = b.serve(head);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(r.body, "");
  // Methods other than GET and HEAD are refused on page files.
  for (const char* m : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    auto req = page("/index.html");
    req.method = m;
    auto rr = b.serve(req);
    EXPECT_EQ(rr.status, 405) << m;
    EXPECT_EQ(rr.body, "method not allowed\n");
  }
}

// The real embedded page tree is served with the fixture flag on: every file except source maps
// comes back byte for byte.
TEST(BridgeShell, ServesTheEmbeddedPages) {
  Stand s;
  const base::EmbeddedTree& tree = frontendTree();
  app::Handler h(*s.service, tree, kToken, true);
  ASSERT_NE(tree.Find("index.html"), nullptr);
  auto root = h.Serve(base::Context::Background(), page("/", "app.localhost"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, std::string(tree.Find("index.html")->bytes));
  for (const auto& f : tree.Files()) {
    auto r = h.Serve(base::Context::Background(), page("/" + std::string(f.name), "app.localhost"));
    std::string name(f.name);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".map") {
      EXPECT_EQ(r.status, 404) << name;
      continue;
    }
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.body, std::string(f.bytes)) << name;
  }
}

}  // namespace
