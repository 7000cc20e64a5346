/*
 * Tests the update manifest: version parsing and ordering, platform keys, and Open. Open checks a
 * signed envelope against the publisher key and fills a Release from the release record. Signer
 * supplies keys, signatures and envelopes, and ReleaseJson builds a release record. The tests
 * expect a refusal for a signature that does not cover the exact release bytes and for any invalid
 * field or asset, and they expect a refused manifest to leave the Release's version empty.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "update/manifest.h"
#include "update/signer.h"

namespace update {
namespace {

using testsupport::ReleaseJson;
using testsupport::Signer;

TEST(Version, SyntaxTable) {
  struct Case {
    std::string text;
    bool ok;
    std::array<std::int64_t, 3> want;
  } cases[] = {
      {"1.2.3", true, {1, 2, 3}},
      {"0.0.0", true, {0, 0, 0}},
      {"10.0.99999", true, {10, 0, 99999}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"01.2.3", false, {}},
      {"1.2.-3", false, {}},
      {"1.2.+3", false, {}},
      {"1.2.100000", false, {}},
      {"v1.2.3", false, {}},
      {"1..3", false, {}},
      {"1.2.3.", false, {}},
      {" 1.2.3", false, {}},
      {"", false, {}},
      {"1.2.3-beta", false, {}},
      {"１.2.3", false, {}},
  };
  for (const auto& c : cases) {
    std::array<std::int64_t, 3> got{};
    // Valid input is exactly three dot-separated ASCII decimal parts with no sign, no leading zero
    // except a lone 0, no spaces and no suffix. Each part is at most 99999, so "1.2.100000" fails
    // while "10.0.99999" passes.
    base::Error err = parse(c.text, got);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      // The refusal message quotes the input text.
      EXPECT_EQ(err.Message(), "版本号 \"" + c.text + "\" 不是 1.2.3 的样子") << c.text;
    }
  }
  std::array<std::int64_t, 3> got{};
  // A quote and a line feed in the input appear backslash-escaped in the message, so the message
  // stays on one line.
  EXPECT_EQ(parse("1.\"2\n", got).Message(), R"(版本号 "1.\"2\n" 不是 1.2.3 的样子)");
}

TEST(Version, NewerComparesNumbersPartByPart) {
  struct Case {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"1.10.0", "1.9.9", true}, {"1.2.3", "1.2.3", false}, {"2.0.0", "1.99999.99999", true},
      {"1.2.4", "1.2.3", true},  {"1.2.3", "1.2.4", false}, {"bad", "1.0.0", false},
      {"1.0.0", "bad", false},   {"0.1.10", "0.1.9", true},
  };
  // Parts compare as numbers, so 1.10.0 is newer than 1.9.9 and 0.1.10 than 0.1.9. Equal versions
  // are not newer, and an unparsable side gives false either way.
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " > " << c.b;
}

TEST(Version, PlatformKeys) {
  EXPECT_EQ(PlatformKey("windows", "amd64"), "windows-amd64");
  // darwin with arm64 maps to darwin-universal; the other cases join os and arch with a dash.
  EXPECT_EQ(PlatformKey("darwin", "arm64"), "darwin-universal");
  EXPECT_EQ(PlatformKey("linux", "arm64"), "linux-arm64");
}

// Each test gets a fresh Signer and a fixed installer payload, whose size and SHA-256 the tests
// use to build and check the assets.
class ManifestTest : public ::testing::Test {
 protected:
  Signer signer_;
  const std::string installer_ = "MZ installer bytes";
};

TEST_F(ManifestTest, SignedManifestOpens) {
  // ReleaseJson takes the version, platform key, file name, installer bytes, notes and minimum
  // version, as the assertions below read them back.
  std::string rel = ReleaseJson("1.2.3", "windows-amd64", "korvel-setup-1.2.3.exe", installer_, "修好了", "1.0.0");
  Release r;
  ASSERT_FALSE(Open(signer_.Manifest(rel), signer_.PublicKey(), r));
  EXPECT_EQ(r.Version, "1.2.3");
  EXPECT_EQ(r.Date, "2026-12-01");
  EXPECT_EQ(r.Notes, "修好了");
  EXPECT_EQ(r.MinVersion, "1.0.0");
  ASSERT_EQ(r.Assets.count("windows-amd64"), 1u);
  EXPECT_EQ(r.Assets["windows-amd64"].Name, "korvel-setup-1.2.3.exe");
  EXPECT_EQ(r.Assets["windows-amd64"].Size, static_cast<std::int64_t>(installer_.size()));
  // The digest is lowercase hex of SHA-256 over the installer bytes.
  EXPECT_EQ(r.Assets["windows-amd64"].Sha256, base::HexEncode(base::Sha256(installer_)));
}

TEST_F(ManifestTest, SignatureCoversTheExactReleaseBytes) {
  std::string rel = ReleaseJson("1.2.3", "windows-amd64", "setup.exe", installer_);
  // The same record with other white space decodes the same but is not what was signed.
  base::json::Value v;
  ASSERT_FALSE(base::json::Parse(rel, v));
  // dump(2) re-indents the same values, so only the bytes differ from the signed text.
  std::string reformatted = v.dump(2);
  ASSERT_NE(reformatted, rel);
  base::json::Value env = base::json::Value::object();
  env["release"] = reformatted;
  // The signature is made over rel while the envelope carries the reformatted text, so Open must
  // verify the raw release string, not a re-encoding of it.
  env["signature"] = base::Base64Encode(signer_.Sign(rel));
  Release r;
  EXPECT_EQ(Open(base::json::Encode(env), signer_.PublicKey(), r).Message(), "更新信息的签名不对，已忽略");

  // Another key, a damaged signature, a signature that is not Base64.
  Signer other;
  EXPECT_EQ(Open(signer_.Manifest(rel), other.PublicKey(), r).Message(), "更新信息的签名不对，已忽略");
  std::string sig = signer_.Sign(rel);
  // Flipping one bit of byte 10 damages the signature without changing its length.
  sig[10] ^= 1;
  env["release"] = rel;
  env["signature"] = base::Base64Encode(sig);
  EXPECT_EQ(Open(base::json::Encode(env), signer_.PublicKey(), r).Message(), "更新信息的签名不对，已忽略");
  env["signature"] = "not base64!";
  EXPECT_EQ(Open(base::json::Encode(env), signer_.PublicKey(), r).Message(), "更新信息的签名不对，已忽略");
  env["signature"] = "";
  EXPECT_EQ(Open(base::json::Encode(env), signer_.PublicKey(), r).Message(), "更新信息的签名不对，已忽略");
  EXPECT_EQ(r.Version, "") << "nothing of a refused manifest is used";
}

TEST_F(ManifestTest, EnvelopeAndKeyProblems) {
  std::string rel = ReleaseJson("1.2.3", "windows-amd64", "setup.exe", installer_);
  Release r;
  // A key cut to 31 bytes is refused the same way as an empty key.
  EXPECT_EQ(Open(signer_.Manifest(rel), signer_.PublicKey().substr(0, 31), r).Message(), "没有发布者公钥，不能检查更新");
  EXPECT_EQ(Open(signer_.Manifest(rel), "", r).Message(), "没有发布者公钥，不能检查更新");
  // Text that is not JSON, an empty object, a missing signature, a non-string release, an array,
  // and trailing text after a valid envelope all give the format error.
  for (std::string bad : {std::string("not json"), std::string("{}"), std::string(R"({"release":""})"),
                          std::string(R"({"release":5,"signature":"x"})"), std::string("[]"),
                          signer_.Manifest(rel) + " trailing"}) {
    EXPECT_EQ(Open(bad, signer_.PublicKey(), r).Message(), "更新信息格式不对") << bad;
  }
  // Correctly signed, but the release is not a record.
  EXPECT_EQ(Open(signer_.Manifest("not json"), signer_.PublicKey(), r).Message(), "更新信息格式不对");
  EXPECT_EQ(Open(signer_.Manifest(R"({"version":1})"), signer_.PublicKey(), r).Message(), "更新信息格式不对");
}

TEST_F(ManifestTest, EveryFieldIsValidatedAndOneBadAssetSpoilsTheWhole) {
  // good is the lowercase digest, and upper is the same digest in capitals, which Open refuses.
  const std::string good = base::HexEncode(base::Sha256(installer_));
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The darwin asset is always valid, so every asset failure names windows-amd64. The cases cover
  // a zero size, a size of 2^30 + 1, a name with a slash, "..", a leading dot, 129 characters, and
  // a 63-digit digest.
  auto with = [&](const std::string& name, std::int64_t size, const std::string& sum) {
    base::json::Value r = {{"version", "1.2.3"}};
    r["assets"] = {{"darwin-universal", {{"name", "ok.zip"}, {"size", 5}, {"sha256", good}}},
                   {"windows-amd64", {{"name", name}, {"size", size}, {"sha256", sum}}}};
    return base::json::Encode(r);
  };
  struct Case {
    std::string release, want;
  } cases[] = {
      {with("setup.exe", 10, upper), "更新信息里 windows-amd64 的文件不对"},
      {with("setup.exe", 0, good), "更新信息里 windows-amd64 的文件不对"},
      {with("setup.exe", (std::int64_t{1} << 30) + 1, good), "更新信息里 windows-amd64 的文件不对"},
      {with("dir/setup.exe", 10, good), "更新信息里 windows-amd64 的文件不对"},
      {with("..", 10, good), "更新信息里 windows-amd64 的文件不对"},
      {with(".hidden", 10, good), "更新信息里 windows-amd64 的文件不对"},
      {with(std::string(129, 'a'), 10, good), "更新信息里 windows-amd64 的文件不对"},
      {with("setup.exe", 10, good.substr(1)), "更新信息里 windows-amd64 的文件不对"},
      {R"({"version":"1.2.3","assets":{}})", "更新信息里没有安装文件"},
      {R"({"version":"1.2.3"})", "更新信息里没有安装文件"},
      {R"({"version":"1.2","assets":{}})", R"(版本号 "1.2" 不是 1.2.3 的样子)"},
      {R"({"version":"1.2.3","min_version":"v1","assets":{}})", R"(版本号 "v1" 不是 1.2.3 的样子)"},
  };
  for (const auto& c : cases) {
    Release r;
    EXPECT_EQ(Open(signer_.Manifest(c.release), signer_.PublicKey(), r).Message(), c.want) << c.release;
    // Even where the version field itself was valid, a refusal leaves Version empty.
    EXPECT_EQ(r.Version, "");
  }
  Release r;
  // The limits are inclusive: a 128-character name and a size of exactly 2^30 bytes pass. The
  // min_version case above fails on its version rather than on the empty assets, so both versions
  // are checked before the assets.
  EXPECT_FALSE(Open(signer_.Manifest(with(std::string(128, 'a'), std::int64_t{1} << 30, good)), signer_.PublicKey(), r));
}

}  // namespace
}  // namespace update
