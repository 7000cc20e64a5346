/*
 * Reads a signed release manifest. Open checks the public key's length and decodes the envelope.
 * It then verifies the Ed25519 signature over the exact bytes of the release string, and only
 * after that decodes the string into a Release and validates it with check. check relies on parse
 * for version texts and on the name and checksum rules for each asset. Newer compares two versions
 * by their parsed numbers.
 */
#include "update/manifest.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "update/quote.h"

namespace update {

namespace {

using base::Error;

constexpr std::int64_t kMaxPart = 99999;
constexpr std::int64_t kMaxAssetSize = std::int64_t{1} << 30;

struct Envelope {
  std::string release;
  std::string signature;
};

Error fromJson(base::json::Reader& r, Envelope& e) {
  return r.Field("release", e.release).Field("signature", e.signature).Finish();
}

}  // namespace

Error fromJson(base::json::Reader& r, Asset& a) {
  return r.Field("name", a.Name).Field("size", a.Size).Field("sha256", a.Sha256).Finish();
}

Error fromJson(base::json::Reader& r, Release& rel) {
  return r.Field("version", rel.Version)
      .Field("date", rel.Date)
      .Field("notes", rel.Notes)
      .Field("min_version", rel.MinVersion)
      .Field("assets", rel.Assets)
      .Finish();
}

namespace {

Error BadFormat() { return Error::New("更新信息格式不对"); }

// Allows 1 to 128 characters: an ASCII letter or digit first, then only letters, digits, '.', '_'
// or '-'. So a name holds no slash and cannot start with a dot.
bool ValidAssetName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidSha256(std::string_view sum) {
  if (sum.size() != 64) return false;
  for (char c : sum) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Error parse(std::string_view version, std::array<std::int64_t, 3>& out) {
  Error bad = Error::New("版本号 " + Quote(version) + " 不是 1.2.3 的样子");
  std::array<std::int64_t, 3> parts{};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = version.find('.', start);
    if ((i < 2) != (end != std::string_view::npos)) return bad;
    std::string_view part = version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Refuses empty parts, more than five digits and leading zeros such as "01", so each number
    // stays small enough for kMaxPart to bound.
    if (part.empty() || part.size() > 5 || (part.size() > 1 && part[0] == '0')) return bad;
    std::int64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return bad;
      v = v * 10 + (c - '0');
    }
    if (v > kMaxPart) return bad;
    parts[i] = v;
    start = end + 1;
  }
  out = parts;
  return {};
}

bool Newer(std::string_view a, std::string_view b) {
  std::array<std::int64_t, 3> x{}, y{};
  if (parse(a, x) || parse(b, y)) return false;
  // The arrays compare element by element, so "1.10.0" is newer than "1.9.9" because 10 > 9.
  return x > y;
}

Error check(const Release& r) {
  std::array<std::int64_t, 3> v{};
  if (auto e = parse(r.Version, v)) return e;
  if (!r.MinVersion.empty()) {
    // The minimum version is parsed only so a malformed one is refused; its numbers are not kept.
    if (auto e = parse(r.MinVersion, v)) return e;
  }
  if (r.Assets.empty()) return Error::New("更新信息里没有安装文件");
  for (const auto& [key, asset] : r.Assets) {
    if (!ValidAssetName(asset.Name) || !ValidSha256(asset.Sha256) || asset.Size < 1 ||
        asset.Size > kMaxAssetSize) {
      return Error::New("更新信息里 " + key + " 的文件不对");
    }
  }
  return {};
}

Error Open(std::string_view manifest, std::string_view publicKey, Release& out) {
  // Without a 32-byte key nothing can be verified, so the manifest is refused before it is read.
  if (publicKey.size() != 32) return Error::New("没有发布者公钥，不能检查更新");

  Envelope env;
  if (base::json::DecodeText(manifest, env, base::json::Mode::Lenient) || env.release.empty()) {
    return BadFormat();
  }

  std::string signature;
  // Text that is not Base64 and a signature that fails to verify both get the same refusal.
  if (base::Base64Decode(env.signature, signature) ||
      !base::Ed25519Verify(publicKey, env.release, signature)) {
    return Error::New("更新信息的签名不对，已忽略");
  }

  Release rel;
  if (base::json::DecodeText(env.release, rel, base::json::Mode::Lenient)) return BadFormat();
  if (auto e = check(rel)) return e;
  out = std::move(rel);
  return {};
}

std::string PlatformKey(std::string_view goos, std::string_view goarch) {
  // macOS has one key for every architecture: ("darwin", "arm64") gives "darwin-universal", while
  // ("linux", "amd64") gives "linux-amd64".
  if (goos == "darwin") return "darwin-universal";
  return std::string(goos) + "-" + std::string(goarch);
}

}  // namespace update
