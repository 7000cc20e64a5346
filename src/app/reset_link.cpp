// The e-mail and token of a pasted password-reset link. Mail services often
// hand out the link wrapped in a redirector of their own ("…/?url=<the link>"),
// so the parameters of such a wrapper are looked into as well.
#include <string>
#include <utility>

#include "app/auth.h"
#include "base/text.h"
#include "base/url.h"

namespace app {

namespace {

// The parameters of a link, in the order written; false for text that is
// no URL at all.
bool linkQuery(std::string_view text, base::url::URL& link, base::url::Pairs& query) {
  if (base::url::Parse(text, link)) return false;
  // "mailto:…?…" has no host, but its query still counts.
  query = base::url::ParseQuery(link.query);
  return true;
}

// The first value of name, trimmed.
std::string param(const base::url::Pairs& query, std::string_view name) {
  for (const auto& [k, v] : query)
    if (k == name) return base::TrimSpace(v);
  return "";
}

bool emailAndToken(const base::url::Pairs& query, std::string& email, std::string& token) {
  std::string e = param(query, "email"), t = param(query, "token");
  if (e.empty() || t.empty()) return false;
  email = std::move(e);
  token = std::move(t);
  return true;
}

}  // namespace

bool resetLink(std::string_view text, std::string& email, std::string& token) {
  base::url::URL link;
  base::url::Pairs query;
  if (!linkQuery(base::TrimSpace(text), link, query)) return false;
  if (emailAndToken(query, email, token)) return true;
  // A redirector's wrapper: one of its parameters is the real link. The
  // first, in the order written, that carries both wins.
  for (const auto& [name, value] : query) {
    base::url::URL inner;
    base::url::Pairs innerQuery;
    if (linkQuery(value, inner, innerQuery) && !inner.host.empty() && emailAndToken(innerQuery, email, token))
      return true;
  }
  return false;
}

}  // namespace app
