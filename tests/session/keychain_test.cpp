// The session in a real GNOME keyring (started by with-keyring.sh).
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "fixture_site.h"
#include "platform/client.h"
#include "session/keychain.h"

namespace {

using session::Keychain;

platform::Tokens Sample(const std::string& access) {
  platform::Tokens t;
  t.AccessToken = access;
  t.RefreshToken = "refresh-" + access;
  EXPECT_FALSE(base::ParseRFC3339("2027-03-04T05:06:07.123456789+08:00", t.ExpiresAt));
  t.User = platform::User{42, "ada@korvel.test", "ada", 17.25};
  return t;
}

// Entries of the store for this service and account.
int Entries(const std::string& service) {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* err = nullptr;
  GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &err, "service", service.c_str(),
                                             "username", session::kAccount, nullptr);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return -1;
  }
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(chain.Delete()); }
  void TearDown() override { EXPECT_FALSE(chain.Delete()); }
  Keychain chain{"app.korvel.desktop.test"};
};

TEST_F(KeychainTest, SavedSessionLoadsBackAsCompactJson) {
  ASSERT_FALSE(chain.Save(Sample("one")));
  platform::Tokens got;
  ASSERT_FALSE(chain.Load(got));
  EXPECT_EQ(got.AccessToken, "one");
  EXPECT_EQ(got.RefreshToken, "refresh-one");
  EXPECT_EQ(got.ExpiresAt, Sample("one").ExpiresAt);
  EXPECT_EQ(got.User.ID, 42);
  EXPECT_EQ(got.User.Email, "ada@korvel.test");
  EXPECT_EQ(got.User.Balance, 17.25);

  std::string secret;
  bool found = false;
  ASSERT_FALSE(session::secretstore::Get(chain.Service, session::kAccount, secret, found));
  ASSERT_TRUE(found);
  EXPECT_EQ(secret,
            R"({"access_token":"one","refresh_token":"refresh-one","expires_at":"2027-03-03T21:06:07.123456789Z",)"
            R"("user":{"id":42,"email":"ada@korvel.test","username":"ada","balance":17.25}})");
}

TEST_F(KeychainTest, SavingTwiceKeepsOneEntryWithTheSecondRecord) {
  ASSERT_FALSE(chain.Save(Sample("one")));
  ASSERT_FALSE(chain.Save(Sample("two")));
  EXPECT_EQ(Entries(chain.Service), 1);
  platform::Tokens got;
  ASSERT_FALSE(chain.Load(got));
  EXPECT_EQ(got.AccessToken, "two");
}

TEST_F(KeychainTest, MissingEntryIsAnEmptySessionAndDeletingItIsFine) {
  platform::Tokens got = Sample("stale");
  ASSERT_FALSE(chain.Load(got));
  EXPECT_TRUE(got.Empty());
  EXPECT_FALSE(chain.Delete());
  ASSERT_FALSE(chain.Save(Sample("one")));
  ASSERT_FALSE(chain.Delete());
  ASSERT_FALSE(chain.Load(got));
  EXPECT_TRUE(got.Empty());
  EXPECT_EQ(Entries(chain.Service), 0);
}

TEST_F(KeychainTest, DamagedEntryFailsToLoad) {
  ASSERT_FALSE(session::secretstore::Set(chain.Service, session::kAccount, "not json at all"));
  platform::Tokens got;
  EXPECT_TRUE(chain.Load(got));
  EXPECT_TRUE(got.Empty());
}

TEST_F(KeychainTest, ServicesDoNotShareTheEntry) {
  Keychain other("app.korvel.desktop.other");
  ASSERT_FALSE(chain.Save(Sample("mine")));
  platform::Tokens got;
  ASSERT_FALSE(other.Load(got));
  EXPECT_TRUE(got.Empty());
}

TEST_F(KeychainTest, RememberedSignInSurvivesARestart) {
  fixturesite::Site site;
  ASSERT_FALSE(site.LoadScenarioText(R"({"users":[{"id":3,"email":"k@korvel.test","password":"pw-keyring"}]})"));
  ASSERT_FALSE(site.Start());
  auto store = std::make_shared<Keychain>(chain.Service);
  auto ctx = base::Context::Background();
  {
    auto client = platform::Client::New(site.BaseURL(), store);
    platform::User u;
    ASSERT_FALSE(client->Login(ctx, "k@korvel.test", "pw-keyring", true, u));
  }
  auto restarted = platform::Client::New(site.BaseURL(), store);
  ASSERT_FALSE(restarted->Restore());
  ASSERT_TRUE(restarted->SignedIn());
  platform::User me;
  ASSERT_FALSE(restarted->Me(ctx, me));
  EXPECT_EQ(me.Email, "k@korvel.test");
  ASSERT_FALSE(restarted->Logout(ctx));
  platform::Tokens left;
  ASSERT_FALSE(store->Load(left));
  EXPECT_TRUE(left.Empty());
}

}  // namespace
