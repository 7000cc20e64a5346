// Shared test stand of the site client tests: the fixture site with a small
// scenario, a session store in memory that can be told to fail, and access
// to the client's request kinds.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "fixture_site.h"
#include "platform/client.h"

namespace platform {

// Reaches the request kinds that endpoint files use.
struct ClientInternals {
  static base::Error Raw(const Client& c, std::string_view method, std::string_view path, const std::string& token,
                         const Client::Json* body, const Client::Decode* dest) {
    return c.raw(base::Context::Background(), method, path, token, body, nullptr, dest);
  }
  static base::Error RawPlain(const Client& c, std::string_view method, std::string_view path,
                              const std::string& token, const Client::Decode* dest) {
    return c.rawPlain(base::Context::Background(), method, path, token, dest);
  }
  static base::Error DoPlain(Client& c, std::string_view method, std::string_view path,
                             const Client::Decode* dest) {
    return c.doPlain(base::Context::Background(), method, path, dest);
  }
  static base::Error Authorized(Client& c, std::string_view method, std::string_view path, bool allowRetry) {
    return c.authorized(base::Context::Background(), method, path, nullptr, nullptr, nullptr, allowRetry);
  }
};

}  // namespace platform

namespace teststand {

// A TokenStore in memory whose operations can be made to fail.
class MemoryStore : public platform::TokenStore {
 public:
  base::Error Delete() override {
    std::lock_guard<std::mutex> lock(mu);
    ++deletes;
    if (failDelete) return base::Error::New("keyring locked");
    held.reset();
    return {};
  }
  base::Error Load(platform::Tokens& out) override {
    std::lock_guard<std::mutex> lock(mu);
    if (failLoad) return base::Error::New("stored session unreadable");
    out = held.value_or(platform::Tokens{});
    return {};
  }
  base::Error Save(const platform::Tokens& t) override {
    std::lock_guard<std::mutex> lock(mu);
    ++saves;
    if (failSave) return base::Error::New("no credential store");
    held = t;
    return {};
  }

  std::mutex mu;
  std::optional<platform::Tokens> held;
  bool failDelete = false, failLoad = false, failSave = false;
  int deletes = 0, saves = 0;
};

inline constexpr char kEmail[] = "ada@korvel.test";
inline constexpr char kPassword[] = "correct horse battery";
inline constexpr std::int64_t kTTL = 3600;

inline const char* Scenario() {
  return R"({
    "settings": {"registration_enabled": true, "email_verify_enabled": true, "password_reset_enabled": true,
                 "promo_code_enabled": true, "invitation_code_enabled": false},
    "auth": {"access_token_ttl_seconds": 3600, "verify_code": "135790", "verify_countdown_seconds": 45},
    "users": [{"id": 7, "email": "ada@korvel.test", "password": "correct horse battery", "username": "ada", "balance": 12.5}],
    "promo_codes": [{"code": "WELCOME5", "bonus_amount": 5}],
    "invitation_codes": [{"code": "FRIENDS", "bonus_amount": 2, "max_uses": 1}]
  })";
}

// The fixture site with the scenario above, a fake clock and a client on it.
class Stand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(site.LoadScenarioText(Scenario()));
    ASSERT_FALSE(site.Start());
    store = std::make_shared<MemoryStore>();
    client = MakeClient(store);
  }

  std::unique_ptr<platform::Client> MakeClient(std::shared_ptr<platform::TokenStore> s,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    platform::Client::Options o;
    o.clock = &clock;
    o.timeout = timeout;
    return platform::Client::New(site.BaseURL() + "/", std::move(s), o);
  }

  void SignIn(platform::Client& c, bool remember = true) {
    platform::User u;
    ASSERT_FALSE(c.Login(ctx, kEmail, kPassword, remember, u)) << "sign-in on the fixture site failed";
  }

  // The bearer token the site saw last on this route.
  std::string LastBearer(std::string_view method, std::string_view path) {
    auto reqs = site.Requests(method, path);
    if (reqs.empty()) return "";
    std::string h = base::http::HeaderValue(reqs.back().headers, "Authorization");
    return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
  }

  base::Context ctx = base::Context::Background();
  base::FakeClock clock;
  fixturesite::Site site;
  std::shared_ptr<MemoryStore> store;
  std::unique_ptr<platform::Client> client;
};

// The demo scenario with its demo account signed in: the stand of the tests
// that read what a signed-in user sees.
class DemoStand : public Stand {
 protected:
  void SetUp() override {
    ASSERT_FALSE(site.LoadScenario(KORVEL_DEMO_SCENARIO));
    ASSERT_FALSE(site.Start());
    store = std::make_shared<MemoryStore>();
    client = MakeClient(store);
    platform::User u;
    ASSERT_FALSE(client->Login(ctx, "demo@korvel.test", "korvel-demo-2026", false, u));
  }
  // A success envelope around data, as the site sends it.
  static fixturesite::Fault Data(const std::string& data) {
    return fixturesite::Fault::Envelope(200, "0", "ok", "", data);
  }
};

}  // namespace teststand
