/*
 * Reads the program's embedded release settings and version text. releases.json is decoded
 * leniently into repo, mirror and an optional base64 public key. The key must decode to exactly 32
 * bytes. out changes only on success.
 */
#include "startup/releases.h"

#include "base/embedded.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

const base::EmbeddedTree& startupSettings();

namespace startup {
namespace {

struct ReleaseFile {
  std::string repo;
  std::string mirror;
  std::string public_key;
};

base::Error fromJson(base::json::Reader& r, ReleaseFile& out) {
  r.Field("repo", out.repo).Field("mirror", out.mirror).Field("public_key", out.public_key);
  return r.Finish();
}

// A missing embedded file yields an empty view. readReleases then fails to parse it, and
// programVersion returns an empty string.
std::string_view embedded(std::string_view name) {
  const base::EmbeddedFile* f = startupSettings().Find(name);
  return f == nullptr ? std::string_view() : f->bytes;
}

}  // namespace

base::Error readReleases(std::string_view text, Releases& out) {
  base::json::Value v;
  ReleaseFile file;
  if (base::json::Parse(text, v) || !v.is_object() ||
      base::json::Reader::Decode(v, file, base::json::Mode::Lenient))
    return base::Error::New(std::string(kBadReleases));
  Releases r;
  r.repo = file.repo;
  r.mirror = file.mirror;
  // An empty key is allowed and leaves publicKey empty. A 44-character base64 key decodes to the
  // required 32 bytes.
  if (!file.public_key.empty()) {
    if (base::Base64Decode(file.public_key, r.publicKey) || r.publicKey.size() != 32)
      return base::Error::New(std::string(kBadReleaseKey));
  }
  out = std::move(r);
  return {};
}

base::Error readReleases(Releases& out) { return readReleases(embedded("releases.json"), out); }

std::string programVersion() { return base::TrimSpace(embedded("version")); }

}  // namespace startup
