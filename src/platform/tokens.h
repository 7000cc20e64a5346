// The session the site client holds, and the interface of the place where a
// remembered session is kept between runs (the system credential store).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The signed-in account as the site reports it.
struct User {
  std::int64_t ID = 0;
  std::string Email;
  std::string Username;
  double Balance = 0;  // US dollars
};

// The session: bearer token, refresh token, expiry and the user as last known.
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  std::chrono::system_clock::time_point ExpiresAt{};
  platform::User User;

  bool Empty() const { return AccessToken.empty() && RefreshToken.empty(); }
};

// Compact JSON of a session record ("access_token", "refresh_token",
// "expires_at" in RFC 3339 with fraction and zone, "user").
std::string EncodeTokens(const Tokens& t);
base::Error DecodeTokens(std::string_view text, Tokens& out);
// Compact JSON of a user record ("id", "email", "username", "balance").
std::string EncodeUser(const User& u);

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Removes the stored session; a missing one is not an error.
  virtual base::Error Delete() = 0;
  // The stored session, or an empty record when there is none.
  virtual base::Error Load(Tokens& out) = 0;
  // Stores the session, replacing the previous one.
  virtual base::Error Save(const Tokens& t) = 0;
};

}  // namespace platform
