// The fixture site: a real HTTP server on the loopback interface that speaks
// the site's API from a scenario file, keeps state (accounts, sessions with
// expiring and rotating tokens, verification codes, reset links), can be told
// to fail a route in a chosen way, and reports every request it received.
//
//   fixturesite::Site site;
//   site.LoadScenario(path);                       // or LoadScenarioText(json)
//   site.Start();                                  // 127.0.0.1, a free port
//   client = platform::Client::New(site.BaseURL());
//   site.SetFault("GET", "/api/v1/user/profile", fixturesite::Fault::Status(500, 0, "boom"));
//   site.Requests("POST", "/api/v1/auth/refresh");  // what arrived there
//   site.MergeSettings(R"({"registration_enabled": false})");  // switch a setting
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace fixturesite {

// One request as it arrived.
struct Received {
  std::string method;
  std::string path;  // without the query
  std::string query; // without "?", empty when none
  base::http::Headers headers;
  std::string body;
};

// A scripted answer for one route (method and path without query).
struct Fault {
  enum class Kind {
    Answer,  // answer with status, headers and body below
    Pass,    // answer as the site would (after the delay): a slow answer
    Silent,  // read the request and never answer (until the site stops or Release)
    Drop,    // read the request, then close the connection without a byte
    Truncate,  // send the headers and part of the body, then close the connection
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  base::http::Headers headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  int times = 0;                       // 0: every matching request; n: only the next n
  bool hold = false;                   // wait for Release() before answering
  // Let the site act on the request first (create the key, place the
  // order ...), then answer as scripted: an answer lost or refused after
  // the effect happened.
  bool effect = false;

  // {"code": <codeJson>, "message", "reason" (when not empty), "data": <dataJson> (when not empty)}.
  static Fault Envelope(int status, std::string_view codeJson, std::string_view message,
                        std::string_view reason = "", std::string_view dataJson = "");
  static Fault Status(int status, int code, std::string_view message, std::string_view reason = "");
  static Fault RateLimited();
  static Fault Raw(int status, std::string body, std::string contentType = "application/json");
  static Fault Redirect(std::string location, int status = 302);
  static Fault Slow(std::chrono::milliseconds delay);
  static Fault Silent();
  static Fault Drop();
  // Promises a longer body than it sends: the answer breaks off after body.
  static Fault Truncated(int status, std::string body);
  // A successful envelope whose body is longer than bytes.
  static Fault OverLong(std::size_t bytes);

  Fault& Times(int n) {
    times = n;
    return *this;
  }
  Fault& Held() {
    hold = true;
    return *this;
  }
  Fault& After(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Fault& AfterEffect() {
    effect = true;
    return *this;
  }
};

// A message the site "sent": verification codes and password-reset links.
struct Mail {
  std::string to;
  std::string kind;  // "verify_code" or "password_reset"
  std::string code;  // the verification code or the reset token
  std::string link;  // the reset link (password_reset only)
};

class Site {
 public:
  Site();
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Replaces the scenario (accounts, settings, codes, groups, keys ...).
  base::Error LoadScenario(const std::string& path);
  base::Error LoadScenarioText(std::string_view json);

  // Listens on host:port (port 0 picks a free one) and serves in the background.
  base::Error Start(const std::string& host = "127.0.0.1", int port = 0);
  // "http://host:port", no trailing "/".
  std::string BaseURL() const;
  int Port() const;
  // Stops serving; held and silent requests end without an answer.
  void Stop();

  // Scripted failures per route; a later fault for the same route replaces the earlier one.
  // A path with a query ("/api/v1/keys?page=2&page_size=100") scripts only the
  // requests with exactly that query and wins over a fault for the bare path.
  void SetFault(std::string_view method, std::string_view path, Fault fault);
  void ClearFault(std::string_view method, std::string_view path);
  void ClearFaults();
  // Lets every held (and silent) request of this route go on.
  void Release(std::string_view method, std::string_view path);

  // Everything received, in arrival order (also requests that got a fault).
  std::vector<Received> Requests() const;
  std::vector<Received> Requests(std::string_view method, std::string_view path) const;
  // Waits until at least n requests of the route have arrived; false on time-out.
  bool WaitForRequests(std::string_view method, std::string_view path, std::size_t n,
                       std::chrono::milliseconds timeout) const;
  void ClearRequests();

  // The clock that decides when access tokens expire (the real one when null);
  // it must outlive the site.
  void SetClock(const base::Clock* clock);
  // Every access token issued so far is refused from now on (as after a
  // server-side revocation); refresh tokens stay valid.
  void RevokeAccessTokens();
  // Verification codes and reset links sent so far.
  std::vector<Mail> Outbox() const;

  // The public settings as served now (JSON object text).
  std::string Settings() const;
  // Merges a JSON object into the public settings as a JSON merge patch: a
  // member replaces the one of the same name (objects merge member by member),
  // a member set to null removes it. Every later request sees the result:
  // the public settings and the account endpoints they steer. Text that is
  // not a JSON object is refused and changes nothing.
  base::Error MergeSettings(std::string_view patch);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fixturesite
