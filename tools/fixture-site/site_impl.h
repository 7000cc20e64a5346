// Inside the fixture site: the scenario state, the route table and the
// helpers route files use to answer in the site's envelope. Each group of
// endpoints lives in its own file with a Register...Routes function.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "fixture_site.h"

namespace fixturesite {

using Json = base::json::Value;

// One account of the scenario. "record" holds every member of the scenario's
// user object (so later endpoints can serve members this file does not know).
struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string password;
  std::string username;
  double balance = 0;
  bool requires2fa = false;
  Json record = Json::object();
};

struct AccessGrant {
  std::int64_t user = 0;
  std::chrono::system_clock::time_point expires;
  std::string refresh;  // the refresh token issued with it
};

// A promotion or invitation code.
struct Promo {
  double bonus = 0;
  int usesLeft = -1;  // -1: unlimited
  bool expired = false;
  bool disabled = false;
};

// Everything the site knows; guarded by mu.
struct State {
  mutable std::mutex mu;
  Json scenario = Json::object();  // the whole scenario, for sections a route file reads itself
  Json settings = Json::object();  // the public settings as served
  std::vector<Account> users;
  std::int64_t tokenTTL = 3600;    // seconds
  std::string verifyCode;          // fixed code for every e-mail; random when empty
  int verifyCountdown = 60;
  std::map<std::string, Promo> promoCodes;
  std::map<std::string, Promo> invitationCodes;
  std::map<std::string, AccessGrant> access;    // access token → grant
  std::map<std::string, std::int64_t> refresh;  // live refresh token → user
  std::map<std::string, std::string> pendingCodes;  // e-mail → verification code
  std::map<std::string, std::string> resetTokens;   // e-mail → reset token
  std::vector<Mail> outbox;
  std::map<std::int64_t, int> wrongCodes;  // user → unknown redeem codes tried in a row
  std::string baseURL;
  const base::Clock* clock = &base::Clock::Real();  // decides when access tokens expire

  Account* FindUser(std::int64_t id);
  Account* FindEmail(const std::string& email);
};

// One request as a route sees it.
struct Call {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> params;  // ":name" segments of the route pattern
  base::http::Headers headers;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  base::http::Headers headers;
};

// The site's envelope.
void Ok(Reply& r, const Json& data);
void OkEmpty(Reply& r);
void Fail(Reply& r, int status, std::string_view reason, std::string_view message);
// The request's JSON object body; answers 400 and returns false when it is not one.
bool BodyObject(const Call& c, Reply& r, Json& out);
// Text member of a body object ("" when absent or not text).
std::string Text(const Json& obj, const char* key);
// The signed-in account of a bearer request (state.mu held); answers 401 and returns null when none.
Account* Authenticate(State& s, const Call& c, Reply& r);
// Issues a new access/refresh pair for the user (state.mu held); returns the sign-in answer data.
Json IssueSession(State& s, const Account& a);
std::string RandomToken(std::string_view prefix);
// The public user record of an account.
Json UserJson(const Account& a);

using Handler = std::function<void(State&, const Call&, Reply&)>;

class Router {
 public:
  // pattern: "/api/v1/payment/orders/:id" style; ":name" matches one segment.
  void Add(std::string method, std::string pattern, Handler h);
  // The handler for the request, with params filled; null when none matches.
  const Handler* Match(const std::string& method, const std::string& path,
                       std::map<std::string, std::string>& params) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Route groups.
void RegisterAccountRoutes(Router& r);
void RegisterCatalogueRoutes(Router& r);
void RegisterPlazaRoutes(Router& r);
void RegisterWalletRoutes(Router& r);
void RegisterUsageRoutes(Router& r);

// {"<group id>": number of keys bound to that group} over every account's
// keys (state.mu held); a key bound to several groups counts for each.
Json KeysPerGroup(const State& s);

// Merges a JSON merge patch into the public settings (state.mu held); an error
// and no change when the patch is not a JSON object.
base::Error MergeSettings(State& s, const Json& patch);

// The site's own web pages: registration, password recovery, orders, usage.
void RegisterPageRoutes(Router& r);

// Scenario loading (replaces the state's scenario part, keeps nothing of the old one).
base::Error ApplyScenario(State& s, const Json& scenario);

}  // namespace fixturesite
