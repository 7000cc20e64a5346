/*
 * Tests the release settings reader. The built-in settings must decode, with a public key that is
 * either absent or 32 raw bytes. A table of JSON texts then separates accepted settings from those
 * refused as malformed and from those refused for a bad key. A final read confirms that repo,
 * mirror and the Base64-decoded key land in Releases.
 */
#include "startup/releases.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace {

TEST(Releases, BuiltInSettingsDecode) {
  startup::Releases r;
  ASSERT_FALSE(startup::readReleases(r));
  EXPECT_TRUE(r.publicKey.empty() || r.publicKey.size() == 32);
  EXPECT_EQ(startup::programVersion(), "0.1.9");
}

TEST(Releases, RefusesMalformedSettingsAndKeys) {
  // Base64 of 32 bytes is 44 characters ending in one '='. The first 43 characters drop that
  // padding, while 31 bytes encode cleanly but decode to the wrong length, so each reaches the key
  // error a different way.
  std::string key32 = base::Base64Encode(std::string(32, '\x07'));
  std::string key31 = base::Base64Encode(std::string(31, '\x07'));
  struct Case {
    std::string text;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {R"({"repo":"o/n","mirror":"https://m.example/","public_key":")" + key32 + R"("})", ""},
      {R"({"repo":"","mirror":"","public_key":""})", ""},
      {R"({})", ""},
      {R"({"repo":"o/n","other":1})", ""},  // extra keys are not ours to judge
      {R"({"repo":5})", startup::kBadReleases},
      {R"([1,2])", startup::kBadReleases},
      {R"({"repo":"o/n")", startup::kBadReleases},
      {"", startup::kBadReleases},
      {R"({"public_key":")" + key31 + R"("})", startup::kBadReleaseKey},
      {R"({"public_key":"not base64!"})", startup::kBadReleaseKey},
      {R"({"public_key":")" + key32.substr(0, 43) + R"("})", startup::kBadReleaseKey},
  };
  for (const auto& c : cases) {
    startup::Releases r;
    auto err = startup::readReleases(c.text, r);
    if (c.error.empty()) {
      // An accepted text may leave fields empty or carry unknown keys; only wrong types,
      // non-objects and broken JSON give the settings error.
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Message(), c.error) << c.text;
    }
  }
  startup::Releases r;
  ASSERT_FALSE(startup::readReleases(R"({"repo":"o/n","mirror":"m","public_key":")" + key32 + R"("})", r));
  EXPECT_EQ(r.repo, "o/n");
  EXPECT_EQ(r.mirror, "m");
  EXPECT_EQ(r.publicKey, std::string(32, '\x07'));
}

}  // namespace
