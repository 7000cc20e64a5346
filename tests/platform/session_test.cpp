// Token upkeep of the site client: the expiry margin, renewal after a 401,
// the refresh protocol with the remembered session, restore.
#include <thread>

#include "platform/api_error.h"
#include "stand.h"

namespace {

using fixturesite::Fault;
using platform::APIError;
using teststand::kTTL;
using teststand::Stand;
using namespace std::chrono_literals;

constexpr char kRefresh[] = "/api/v1/auth/refresh";
constexpr char kProfile[] = "/api/v1/user/profile";

// Each test starts on a fresh stand: the scenario site started, an empty memory store, and a
// client using the fake clock.
class Session : public Stand {};

// The clock is advanced to leave 31 or 29 seconds of lifetime, for example 3600−29=3571 seconds.
// Only the 29-second case triggers a refresh before the profile GET, so the margin lies between
// those two values.
TEST_F(Session, TokenIsRefreshedOnlyWithinThirtySecondsOfExpiry) {
  const std::pair<std::chrono::seconds, bool> cases[] = {{31s, false}, {29s, true}};
  for (const auto& [left, refreshes] : cases) {
    SCOPED_TRACE(left.count());
    auto c = MakeClient(store);
    SignIn(*c);
    site.ClearRequests();
    clock.Advance(std::chrono::seconds(kTTL) - left);
    platform::User me;
    ASSERT_FALSE(c->Me(ctx, me));
    EXPECT_EQ(me.ID, 7);
    EXPECT_EQ(site.Requests("POST", kRefresh).size(), refreshes ? 1u : 0u);
    auto all = site.Requests();
    // The refresh happens before the request is sent, never after a failure.
    EXPECT_EQ(all.back().path, kProfile);
    EXPECT_EQ(site.Requests("GET", kProfile).size(), 1u);
  }
}

// After a full TTL, one refresh rotates the tokens. The store then holds the new refresh token,
// the access token the profile GET carried, an expiry of now plus TTL, and the signed-in user.
TEST_F(Session, RefreshRotatesAndRemembersTheNewSession) {
  SignIn(*client);
  const std::string oldRefresh = store->held->RefreshToken;
  const std::uint64_t generation = client->Session();
  clock.Advance(std::chrono::seconds(kTTL));
  platform::User me;
  ASSERT_FALSE(client->Me(ctx, me));
  ASSERT_TRUE(store->held.has_value());
  EXPECT_NE(store->held->RefreshToken, oldRefresh);
  EXPECT_EQ(store->held->AccessToken, LastBearer("GET", kProfile));
  EXPECT_EQ(store->held->ExpiresAt, clock.Now() + std::chrono::seconds(kTTL));
  EXPECT_EQ(store->held->User.Email, teststand::kEmail);
  EXPECT_EQ(client->Session(), generation);  // same account, same generation
  auto refreshes = site.Requests("POST", kRefresh);
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh body carries the old refresh token as JSON and no bearer header; the session
  // generation is unchanged because the account is the same.
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":")" + oldRefresh + "\"}");
  EXPECT_EQ(base::http::HeaderValue(refreshes[0].headers, "Authorization"), "");
}

// Both threads' first attempts hold the old token and get 401, but only one refresh is sent.
// Profile request 0 is the earlier Me, 1 and 2 are the held 401s with the old bearer, and 3 and 4
// are the retries with the renewed bearer.
TEST_F(Session, ConcurrentUnauthorizedAnswersCauseOneRefresh) {
  SignIn(*client);
  platform::User me;
  ASSERT_FALSE(client->Me(ctx, me));
  const std::string first = LastBearer("GET", kProfile);
  // Both requests get their 401 only after both have arrived with the same token.
  site.SetFault("GET", kProfile, Fault::Status(401, 401, "token expired", "TOKEN_EXPIRED").Times(2).Held());
  site.RevokeAccessTokens();
  base::Error errs[2];
  std::thread a([&] {
    platform::User u;
    errs[0] = client->Me(ctx, u);
  });
  std::thread b([&] {
    platform::User u;
    errs[1] = client->Me(ctx, u);
  });
  // Three requests count the earlier one plus both held attempts. The result is asserted only
  // after both joins, because an assert returning while a std::thread is joinable would terminate
  // the process.
  const bool arrived = site.WaitForRequests("GET", kProfile, 3, 60s);
  site.Release("GET", kProfile);
  a.join();
  b.join();
  ASSERT_TRUE(arrived);
  EXPECT_FALSE(errs[0]) << errs[0].Message();
  EXPECT_FALSE(errs[1]) << errs[1].Message();
  EXPECT_EQ(site.Requests("POST", kRefresh).size(), 1u);
  auto profile = site.Requests("GET", kProfile);
  ASSERT_EQ(profile.size(), 5u);
  const std::string renewed = LastBearer("GET", kProfile);
  EXPECT_NE(renewed, first);
  for (std::size_t i = 1; i < 3; ++i)
    EXPECT_EQ(base::http::HeaderValue(profile[i].headers, "Authorization"), "Bearer " + first);
  for (std::size_t i = 3; i < 5; ++i)
    EXPECT_EQ(base::http::HeaderValue(profile[i].headers, "Authorization"), "Bearer " + renewed);
}

// The plain path also handles a 401 whose body is not the usual envelope. It sends one refresh and
// retries once with a new bearer. The retry's 404 is returned as an APIError, and the decoder is
// never called.
TEST_F(Session, PlainRequestIsRenewedAfterUnauthorized) {
  SignIn(*client);
  platform::User me;
  ASSERT_FALSE(client->Me(ctx, me));
  const std::string first = LastBearer("GET", kProfile);
  site.SetFault("GET", "/usdt-pay/api/status", Fault::Raw(401, R"({"error":"token expired"})").Times(1));
  site.RevokeAccessTokens();
  bool decoded = false;
  platform::Client::Decode dest = [&](const base::json::Value&) {
    decoded = true;
    return base::Error();
  };
  // The retry reaches the route itself, which this site answers as unknown.
  base::Error err = platform::ClientInternals::DoPlain(*client, "GET", "/usdt-pay/api/status", &dest);
  EXPECT_EQ(platform::AsAPIError(err)->Status, 404);
  EXPECT_FALSE(decoded);
  auto plain = site.Requests("GET", "/usdt-pay/api/status");
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(base::http::HeaderValue(plain[0].headers, "Authorization"), "Bearer " + first);
  EXPECT_NE(base::http::HeaderValue(plain[1].headers, "Authorization"), "Bearer " + first);
  EXPECT_EQ(site.Requests("POST", kRefresh).size(), 1u);
}

// With retries disallowed, the 401 comes back untouched: no refresh is sent and the client stays
// signed in.
TEST_F(Session, UnauthorizedWithoutRetryIsReturnedAsIs) {
  SignIn(*client);
  site.RevokeAccessTokens();
  base::Error err = platform::ClientInternals::Authorized(*client, "GET", kProfile, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(platform::AsAPIError(err)->Status, 401);
  EXPECT_TRUE(site.Requests("POST", kRefresh).empty());
  EXPECT_TRUE(client->SignedIn());
}

// A refresh refused with 401 or 403 returns that status, signs out, empties the store and raises
// the session generation. The next call then fails locally with status 401 and the sign-in
// message.
TEST_F(Session, DeadRefreshTokenSignsOutAndForgetsTheSession) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    SignIn(*client);
    ASSERT_TRUE(store->held.has_value());
    const auto generation = client->Session();
    site.SetFault("POST", kRefresh, Fault::Status(status, status, "refresh token revoked", "REVOKED"));
    site.RevokeAccessTokens();
    platform::User me;
    base::Error err = client->Me(ctx, me);
    ASSERT_TRUE(err);
    EXPECT_EQ(platform::AsAPIError(err)->Status, status);
    EXPECT_FALSE(client->SignedIn());
    EXPECT_FALSE(store->held.has_value());
    EXPECT_GT(client->Session(), generation);
    err = client->Me(ctx, me);
    EXPECT_EQ(err.Message(), "请先登录");
    EXPECT_EQ(platform::AsAPIError(err)->Status, 401);
    // The faults are cleared so the next status in the loop starts from a normal site.
    site.ClearFaults();
  }
}

// An 800 ms timeout meets a refresh that is never answered. The error is marked Uncertain, and the
// client stays signed in. The store was emptied before the refresh went out (deletes ≥ 1) and now
// holds the old tokens again. The profile request is never sent.
TEST_F(Session, RefreshWithoutAnswerKeepsTheOldSessionRemembered) {
  auto quick = MakeClient(store, 800ms);
  SignIn(*quick);
  const platform::Tokens before = *store->held;
  site.SetFault("POST", kRefresh, Fault::Silent());
  clock.Advance(std::chrono::seconds(kTTL));
  platform::User me;
  base::Error err = quick->Me(ctx, me);
  // Releasing only after Me returns lets the held refresh request finish instead of lingering past
  // the test.
  site.Release("POST", kRefresh);
  const APIError* api = platform::AsAPIError(err);
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->Uncertain);
  EXPECT_TRUE(quick->SignedIn());
  ASSERT_TRUE(store->held.has_value());
  EXPECT_EQ(store->held->RefreshToken, before.RefreshToken);
  EXPECT_EQ(store->held->AccessToken, before.AccessToken);
  EXPECT_GE(store->deletes, 1);  // it was removed while the refresh was out
  EXPECT_TRUE(site.Requests("GET", kProfile).empty());
}

// When the stored session cannot be deleted first, no refresh is sent. The error quotes the
// store's own failure text with status 401, and the client signs out.
TEST_F(Session, StoredSessionThatCannotBeClearedIsNeverRefreshed) {
  SignIn(*client);
  store->failDelete = true;
  clock.Advance(std::chrono::seconds(kTTL));
  platform::User me;
  base::Error err = client->Me(ctx, me);
  EXPECT_EQ(err.Message(), "刷新前无法清除已保存的旧登录凭证（keyring locked），未发送刷新请求；请重新登录");
  EXPECT_EQ(platform::AsAPIError(err)->Status, 401);
  EXPECT_TRUE(site.Requests("POST", kRefresh).empty());
  EXPECT_FALSE(client->SignedIn());
}

// The refresh succeeds but Save fails, so the client signs out; the store stays empty from the
// delete that preceded the refresh.
TEST_F(Session, NewSessionThatCannotBeSavedEndsTheSession) {
  SignIn(*client);
  store->failSave = true;
  clock.Advance(std::chrono::seconds(kTTL));
  platform::User me;
  base::Error err = client->Me(ctx, me);
  EXPECT_EQ(err.Message(), "已刷新登录，但保存新凭证失败；请重新登录，不要复用旧刷新凭证");
  EXPECT_FALSE(client->SignedIn());
  EXPECT_FALSE(store->held.has_value());
}

// A refresh answer without a refresh token is treated as incomplete, which signs out and leaves
// the store empty.
TEST_F(Session, IncompleteRefreshAnswerEndsTheSession) {
  SignIn(*client);
  site.SetFault("POST", kRefresh, Fault::Envelope(200, "0", "ok", "", R"({"access_token":"a","expires_in":60})"));
  clock.Advance(std::chrono::seconds(kTTL));
  platform::User me;
  base::Error err = client->Me(ctx, me);
  EXPECT_EQ(err.Message(), "刷新登录响应不完整，请重新登录");
  EXPECT_FALSE(client->SignedIn());
  EXPECT_FALSE(store->held.has_value());
}

TEST_F(Session, SiteLifetimeIsClampedBeforeAnyArithmetic) {
  // Whatever lifetime the site sends, the expiry is a time the clock can hold:
  // a negative one is already expired, an enormous one ends at the longest we keep.
  struct Case {
    const char* expiresIn;
    std::chrono::seconds want;
    bool refreshedAtOnce;
  };
  // Both huge values clamp to kMaxLifetime, so the first Me does not refresh; advancing by
  // kMaxLifetime then triggers exactly one refresh. Both negative values clamp to zero, so the
  // first Me refreshes at once. The value 600 is used as sent.
  const Case cases[] = {
      {"9223372036854775807", platform::Client::kMaxLifetime, false},
      {"9223372036854775", platform::Client::kMaxLifetime, false},
      {"-9223372036854775808", 0s, true},
      {"-5", 0s, true},
      {"600", 600s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiresIn);
    site.ClearFaults();
    site.ClearRequests();
    // A fresh store and client per case keep an earlier case's session and refresh out of this
    // one.
    auto fresh = std::make_shared<teststand::MemoryStore>();
    auto cl = MakeClient(fresh);
    // Sign-in.
    site.SetFault("POST", "/api/v1/auth/login",
                  Fault::Envelope(200, "0", "ok", "",
                                  std::string(R"({"access_token":"acc-1","refresh_token":"ref-1","expires_in":)") +
                                      c.expiresIn + R"(,"user":{"id":7,"email":"ada@korvel.test"}})"));
    platform::User u;
    ASSERT_FALSE(cl->Login(ctx, teststand::kEmail, teststand::kPassword, true, u));
    ASSERT_TRUE(fresh->held.has_value());
    EXPECT_EQ(fresh->held->ExpiresAt, clock.Now() + c.want);
    // Refresh: the same lifetime in a rotation answer.
    site.SetFault("POST", kRefresh,
                  Fault::Envelope(200, "0", "ok", "",
                                  std::string(R"({"access_token":"acc-2","refresh_token":"ref-2","expires_in":)") +
                                      c.expiresIn + "}"));
    // The profile answer is faked because the made-up access tokens are unknown to the site.
    site.SetFault("GET", kProfile, Fault::Envelope(200, "0", "ok", "", R"({"id":7,"email":"ada@korvel.test"})"));
    platform::User me;
    ASSERT_FALSE(cl->Me(ctx, me));
    EXPECT_EQ(site.Requests("POST", kRefresh).size(), c.refreshedAtOnce ? 1u : 0u);
    if (!c.refreshedAtOnce) {
      clock.Advance(std::chrono::seconds(platform::Client::kMaxLifetime));
      ASSERT_FALSE(cl->Me(ctx, me));
      ASSERT_EQ(site.Requests("POST", kRefresh).size(), 1u);
    }
    ASSERT_TRUE(fresh->held.has_value());
    EXPECT_EQ(fresh->held->RefreshToken, "ref-2");
    // The rotation answer's expiry is clamped the same way, measured from the clock at refresh
    // time.
    EXPECT_EQ(fresh->held->ExpiresAt, clock.Now() + c.want);
    EXPECT_TRUE(cl->SignedIn());
  }
}

// A session not remembered is never saved, even after a refresh, so saves stays 0.
TEST_F(Session, SessionNotRememberedStaysOutOfTheStore) {
  SignIn(*client, /*remember=*/false);
  EXPECT_FALSE(store->held.has_value());
  clock.Advance(std::chrono::seconds(kTTL));
  platform::User me;
  ASSERT_FALSE(client->Me(ctx, me));
  EXPECT_FALSE(store->held.has_value());
  EXPECT_EQ(store->saves, 0);
}

// A second client on the same store restores the session without a request and starts at
// generation 0. Me with the restored token returns the scenario balance of 12.5.
TEST_F(Session, RestoreTakesTheRememberedSession) {
  SignIn(*client);
  platform::User me;
  auto second = MakeClient(store);
  EXPECT_FALSE(second->SignedIn());
  ASSERT_FALSE(second->Restore());
  EXPECT_TRUE(second->SignedIn());
  EXPECT_EQ(second->CurrentUser().Email, teststand::kEmail);
  EXPECT_EQ(second->Session(), 0u);
  ASSERT_FALSE(second->Me(ctx, me));
  EXPECT_EQ(me.Balance, 12.5);

  // A failing Load returns the store's error and leaves the client signed out.
  store->failLoad = true;
  auto third = MakeClient(store);
  EXPECT_EQ(third->Restore().Message(), "stored session unreadable");
  EXPECT_FALSE(third->SignedIn());
  // A client built with only a base URL restores nothing and reports no error.
  EXPECT_FALSE(platform::Client::New(site.BaseURL())->Restore());
}

// A profile answer arriving after Logout still reaches the caller, but it is not kept: CurrentUser
// reads ID 0.
TEST_F(Session, ProfileOfAnEndedSessionIsNotKept) {
  SignIn(*client);
  const char* fresh = R"({"id":7,"email":"ada@korvel.test","username":"ada","balance":99})";
  site.SetFault("GET", kProfile, Fault::Envelope(200, "0", "ok", "", fresh));
  platform::User me;
  ASSERT_FALSE(client->Me(ctx, me));
  EXPECT_EQ(client->CurrentUser().Balance, 99);
  // The sign-out happens while the profile request is out.
  site.SetFault("GET", kProfile, Fault::Envelope(200, "0", "ok", "", fresh).Held());
  base::Error err;
  std::thread t([&] { err = client->Me(ctx, me); });
  // Two requests count the earlier unheld profile GET plus the held one now in flight.
  ASSERT_TRUE(site.WaitForRequests("GET", kProfile, 2, 60s));
  ASSERT_FALSE(client->Logout(ctx));
  site.Release("GET", kProfile);
  t.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(me.ID, 7);
  EXPECT_EQ(client->CurrentUser().ID, 0);

  // Signed out and in again while the old session's profile is out: the new
  // session keeps the user its own sign-in gave, not the old answer.
  SignIn(*client);
  site.SetFault("GET", kProfile, Fault::Envelope(200, "0", "ok", "", fresh).Held());
  std::thread late([&] { err = client->Me(ctx, me); });
  ASSERT_TRUE(site.WaitForRequests("GET", kProfile, 3, 60s));
  ASSERT_FALSE(client->Logout(ctx));
  SignIn(*client);
  site.Release("GET", kProfile);
  late.join();
  ASSERT_FALSE(err);
  EXPECT_EQ(me.Balance, 99) << "the caller still gets the answer it asked for";
  EXPECT_EQ(client->CurrentUser().ID, 7);
  EXPECT_EQ(client->CurrentUser().Balance, 12.5) << "the old session's profile reached the new session";
}

}  // namespace
