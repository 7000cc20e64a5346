// A machine without a credential store: run once with no session bus at all
// and once on a bus where no Secret Service can start.
#include <gtest/gtest.h>

#include "session/keychain.h"

namespace {

TEST(NoCredentialStore, NothingIsRememberedAndSavingSaysWhy) {
  session::Keychain chain;
  platform::Tokens got;
  got.AccessToken = "stale";
  EXPECT_FALSE(chain.Load(got));
  EXPECT_TRUE(got.Empty());
  EXPECT_FALSE(chain.Delete());

  platform::Tokens t;
  t.AccessToken = "a";
  t.RefreshToken = "r";
  base::Error err = chain.Save(t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "这台电脑没有可用的系统凭证库（如 GNOME 钥匙圈、KWallet）");
  EXPECT_TRUE(session::secretstore::Unreachable(err));
}

}  // namespace
