// The remembered site session in the system credential store (the Secret
// Service on Linux: GNOME Keyring, KWallet ...). One entry: service
// "app.korvel.desktop", account "platform-session", secret = the compact JSON
// of the session record. A machine without a credential store is not an
// error for loading and deleting (nothing is remembered); saving says so.
#pragma once

#include <string>

#include "platform/tokens.h"

namespace session {

inline constexpr char kService[] = "app.korvel.desktop";
inline constexpr char kAccount[] = "platform-session";

class Keychain : public platform::TokenStore {
 public:
  explicit Keychain(std::string service = kService) : Service(std::move(service)) {}

  base::Error Delete() override;
  base::Error Load(platform::Tokens& out) override;
  base::Error Save(const platform::Tokens& t) override;

  std::string Service;
};

// The credential store entry itself, for callers that hold other secrets and
// for tests: get/set/delete one secret by service and account. Get gives
// found=false when there is no entry.
namespace secretstore {
// The failure means "no credential store on this machine".
bool Unreachable(const base::Error& err);
base::Error Get(const std::string& service, const std::string& account, std::string& secret, bool& found);
base::Error Set(const std::string& service, const std::string& account, const std::string& secret);
// A missing entry is not an error.
base::Error Remove(const std::string& service, const std::string& account);
}  // namespace secretstore

}  // namespace session
