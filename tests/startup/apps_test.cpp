// Where the outside applications' releases come from: the built-in sources,
// and the loopback release host a fixture may point them at.
#include "startup/apps.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// A Lookup backed by a fixed map; a name that is not in it gives an empty string.
startup::Lookup env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(AppSources, BuiltInSourcesAreOfficialHTTPSAddresses) {
  startup::AppSources s;
  // false means not fixture mode, so the built-in sources are used, all HTTPS, and the downloads
  // address ends in a slash.
  ASSERT_FALSE(startup::appSources(env({}), false, s));
  EXPECT_EQ(s.magpieSite.rfind("https://", 0), 0u);
  EXPECT_EQ(s.magpieDownloads.rfind("https://", 0), 0u);
  EXPECT_EQ(s.magpieDownloads.back(), '/');
  EXPECT_EQ(s.cherryFeed.rfind("https://", 0), 0u);
  // Outside fixture mode the release host is never taken.
  startup::AppSources again;
  // Even a loopback release host is ignored when fixture mode is off.
  ASSERT_FALSE(startup::appSources(env({{"KORVEL_RELEASE_HOST", "http://127.0.0.1:9"}}), false, again));
  EXPECT_EQ(again.magpieSite, s.magpieSite);
}

TEST(AppSources, AFixtureTakesOnlyALoopbackReleaseHost) {
  startup::AppSources s;
  // The trailing slash on the host is dropped before the paths are joined, so there are no double
  // slashes.
  ASSERT_FALSE(startup::appSources(env({{"KORVEL_RELEASE_HOST", "http://127.0.0.1:4100/"}}), true, s));
  EXPECT_EQ(s.magpieSite, "http://127.0.0.1:4100/magpie");
  EXPECT_EQ(s.magpieDownloads, "http://127.0.0.1:4100/magpie/download/");
  EXPECT_EQ(s.cherryFeed, "http://127.0.0.1:4100/cherry");
  // https, a non-loopback name, a path after the port and ftp are each refused.
  for (const char* bad : {"https://127.0.0.1:4100", "http://example.com", "http://127.0.0.1:4100/x", "ftp://127.0.0.1"})
    EXPECT_EQ(startup::appSources(env({{"KORVEL_RELEASE_HOST", bad}}), true, s).Message(), startup::kBadReleaseHost)
        << bad;
}

TEST(AppSources, MalformedSourcesAreRefused) {
  startup::AppSources s;
  const std::string good = R"({"magpie_site":"https://m.example","magpie_downloads":"https://m.example/d/",)"
                           R"("cherry_feed":"https://c.example/feed"})";
  // A complete record with three HTTPS addresses is read in.
  ASSERT_FALSE(startup::readAppSources(good, s));
  EXPECT_EQ(s.cherryFeed, "https://c.example/feed");
  // Refused: an http address, one with a user part, an extra key, a JSON array and empty text.
  for (const std::string& bad :
       {std::string(R"({"magpie_site":"http://m.example","magpie_downloads":"https://m.example/d/","cherry_feed":"https://c.example"})"),
        std::string(R"({"magpie_site":"https://u@m.example","magpie_downloads":"https://m.example/d/","cherry_feed":"https://c.example"})"),
        std::string(R"({"magpie_site":"https://m.example","magpie_downloads":"https://m.example/d/","cherry_feed":"https://c.example","x":1})"),
        std::string("[]"), std::string("")})
    EXPECT_EQ(startup::readAppSources(bad, s).Message(), startup::kBadAppSources) << bad;
}

}  // namespace
