// The session in a real GNOME keyring (started by with-keyring.sh).
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "fixture_site.h"
#include "platform/client.h"
#include "session/keychain.h"

namespace {

using session::Keychain;

// The access string makes each record distinct. ExpiresAt is 05:06:07 at +08:00 with nanoseconds,
// which is 21:06:07Z the day before in the stored form.
platform::Tokens Sample(const std::string& access) {
  platform::Tokens t;
  t.AccessToken = access;
  t.RefreshToken = "refresh-" + access;
  EXPECT_FALSE(base::ParseRFC3339("2027-03-04T05:06:07.123456789+08:00", t.ExpiresAt));
  t.User = platform::User{42, "ada@korvel.test", "ada", 17.25};
  return t;
}

// Entries of the store for this service and account, asked of the Secret
// Service over D-Bus directly.
int Entries(const std::string& service) {
  // Counts matching items, both unlocked and locked. It returns -1 when the bus or the call fails,
  // so every count check then fails too.
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return -1;
  }
  GVariantBuilder attrs;
  g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attrs, "{ss}", "username", session::kAccount);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
      g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  // The bus reference is released as soon as the call returns, whatever the reply.
  g_object_unref(bus);
  if (!reply) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return -1;
  }
  // SearchItems answers with two object-path arrays, unlocked first and locked second.
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  int n = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return n;
}

// Deleting in both SetUp and TearDown keeps one test's entry out of the next. Delete also succeeds
// when nothing is stored.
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
  // The stored secret is compact JSON in a fixed key order. The time is converted to UTC with all
  // nine fractional digits kept.
  EXPECT_EQ(secret,
            R"({"access_token":"one","refresh_token":"refresh-one","expires_at":"2027-03-03T21:06:07.123456789Z",)"
            R"("user":{"id":42,"email":"ada@korvel.test","username":"ada","balance":17.25}})");
}

TEST_F(KeychainTest, SavingTwiceKeepsOneEntryWithTheSecondRecord) {
  ASSERT_FALSE(chain.Save(Sample("one")));
  ASSERT_FALSE(chain.Save(Sample("two")));
  // A second Save replaces the entry rather than adding a new one.
  EXPECT_EQ(Entries(chain.Service), 1);
  platform::Tokens got;
  ASSERT_FALSE(chain.Load(got));
  EXPECT_EQ(got.AccessToken, "two");
}

// Loading a missing entry succeeds and clears the stale tokens passed in. Deleting when nothing is
// there is no error.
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

// Text that is not JSON is a load error, and the tokens come back empty.
TEST_F(KeychainTest, DamagedEntryFailsToLoad) {
  ASSERT_FALSE(session::secretstore::Set(chain.Service, session::kAccount, "not json at all"));
  platform::Tokens got;
  EXPECT_TRUE(chain.Load(got));
  EXPECT_TRUE(got.Empty());
}

// Entries are keyed by service, so another service sees nothing.
TEST_F(KeychainTest, ServicesDoNotShareTheEntry) {
  Keychain other("app.korvel.desktop.other");
  ASSERT_FALSE(chain.Save(Sample("mine")));
  platform::Tokens got;
  ASSERT_FALSE(other.Load(got));
  EXPECT_TRUE(got.Empty());
}

// The first client signs in with true as the fourth argument and is destroyed at the end of its
// scope. A new client on the same store restores the session, and logging out empties the store.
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
