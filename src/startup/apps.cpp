/*
 * Resolves where the outside applications' releases are fetched from. Normally the embedded
 * apps.json is parsed strictly into three fields, and each field must be a secure or loopback URL
 * with no query or fragment. In fixture mode with a release host set, all three are derived from
 * that host instead. out is assigned only after every check passes.
 */
#include "startup/apps.h"

#include "base/embedded.h"
#include "base/json.h"
#include "base/url.h"

const base::EmbeddedTree& startupSettings();

namespace startup {
namespace {

struct AppsFile {
  std::string magpie_site;
  std::string magpie_downloads;
  std::string cherry_feed;
};

base::Error fromJson(base::json::Reader& r, AppsFile& out) {
  r.Field("magpie_site", out.magpie_site)
      .Field("magpie_downloads", out.magpie_downloads)
      .Field("cherry_feed", out.cherry_feed);
  return r.Finish();
}

// Parse returns an error on failure. Any query or fragment is refused before the scheme and host
// rule is applied.
bool releaseURL(const std::string& raw) {
  base::url::URL u;
  if (base::url::Parse(raw, u) || u.hasQuery || u.hasFragment) return false;
  return base::url::SecureOrLoopback(u);
}

}  // namespace

base::Error readAppSources(std::string_view text, AppSources& out) {
  base::json::Value v;
  AppsFile file;
  if (base::json::Parse(text, v) || !v.is_object() || base::json::Reader::Decode(v, file, base::json::Mode::Strict))
    return base::Error::New(std::string(kBadAppSources));
  for (const std::string* s : {&file.magpie_site, &file.magpie_downloads, &file.cherry_feed})
    if (!releaseURL(*s)) return base::Error::New(std::string(kBadAppSources));
  out = AppSources{file.magpie_site, file.magpie_downloads, file.cherry_feed};
  return {};
}

base::Error appSources(const Lookup& env, bool fixture, AppSources& out) {
  // The environment is consulted only in fixture mode. Otherwise host stays empty and the embedded
  // file is used.
  std::string host = fixture ? env("KORVEL_RELEASE_HOST") : "";
  if (host.empty()) {
    const base::EmbeddedFile* f = startupSettings().Find("apps.json");
    // A missing embedded file gives empty text, which fails to parse and reports kBadAppSources.
    return readAppSources(f == nullptr ? std::string_view() : f->bytes, out);
  }
  if (!fixtureLoopback(host)) return base::Error::New(std::string(kBadReleaseHost));
  while (!host.empty() && host.back() == '/') host.pop_back();
  out = AppSources{host + "/magpie", host + "/magpie/download/", host + "/cherry"};
  return {};
}

}  // namespace startup
