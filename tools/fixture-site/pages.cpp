// The site's own web pages as the app opens them: sign-up, password recovery,
// orders and usage, plus the page a mailed reset link points at. The fixture
// has no real pages, so each one says where the visitor landed, that nothing
// real happens here, and what the app sent along in the query. Plain HTML
// with a policy that allows no script at all.
#include <string>

#include "site_impl.h"

namespace fixturesite {

namespace {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

struct Page {
  const char* path;
  const char* zh;  // the page's name
  const char* en;
  const char* hintZh;  // what to do instead, when there is something
  const char* hintEn;
};

const Page kPages[] = {
    {"/register", "注册", "Sign up", "", ""},
    {"/forgot-password", "找回密码", "Forgot password", "", ""},
    {"/orders", "充值订单", "Orders", "", ""},
    {"/usage", "用量明细", "Usage", "", ""},
    {"/reset-password", "重置密码", "Reset password", "把这个链接整个粘贴到 Korvelin 的找回密码页，在那里设置新密码。",
     "Paste this whole link into Korvelin’s password recovery and set the new password there."},
};

void Serve(const Page& page, const State& s, const Call& c, Reply& r) {
  std::string site;
  if (auto it = s.settings.find("site_name"); it != s.settings.end() && it->is_string())
    site = it->get<std::string>();
  const std::string name = std::string(page.zh) + " / " + page.en;
  std::string html =
      "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" + Escape(name) + " · " + Escape(site.empty() ? "Korvelin fixture site" : site) + "</title>"
      "<style>body{font:16px/1.6 system-ui,sans-serif;max-width:40em;margin:3em auto;padding:0 1em;color:#222}"
      "h1{font-size:1.6em;margin:0}.site{color:#666;margin:0 0 1.5em}"
      "table{border-collapse:collapse}th,td{text-align:left;padding:.2em 1em .2em 0;vertical-align:top}"
      "td{font-family:ui-monospace,monospace;word-break:break-all}"
      "@media (prefers-color-scheme:dark){body{background:#1b1b1d;color:#ddd}.site{color:#999}}</style>"
      "</head><body>\n<h1>" + Escape(name) + "</h1>\n";
  if (!site.empty()) html += "<p class=\"site\">" + Escape(site) + "</p>\n";
  html +=
      "<p>这是本机演示用的测试站点（fixture site）上的「" + std::string(page.zh) +
      "」页，不是真实网站：这里不会创建真实账号，也不会收取任何费用。</p>\n"
      "<p lang=\"en\">This is the “" + page.en +
      "” page of the local fixture site, not the real website: no real account is made and nothing is "
      "charged here.</p>\n";
  if (*page.hintZh) html += "<p>" + std::string(page.hintZh) + "</p>\n<p lang=\"en\">" + page.hintEn + "</p>\n";
  if (c.query.empty()) {
    html += "<p>没有收到查询参数。 / <span lang=\"en\">No query parameters were received.</span></p>\n";
  } else {
    html += "<h2>收到的参数 / <span lang=\"en\">Received parameters</span></h2>\n<table>\n";
    for (const auto& [key, value] : c.query)
      html += "<tr><th>" + Escape(key) + "</th><td>" + Escape(value) + "</td></tr>\n";
    html += "</table>\n";
  }
  html += "</body></html>\n";

  r.status = 200;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(html);
  r.headers = {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"},
               {"X-Content-Type-Options", "nosniff"},
               {"Referrer-Policy", "no-referrer"},
               {"Cache-Control", "no-store"}};
}

}  // namespace

void RegisterPageRoutes(Router& r) {
  for (const Page& page : kPages)
    r.Add("GET", page.path, [&page](State& s, const Call& c, Reply& rep) { Serve(page, s, c, rep); });
}

}  // namespace fixturesite
