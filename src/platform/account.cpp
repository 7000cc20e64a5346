// The signed-in account as the site reports it now.
#include <mutex>

#include "platform/wire.h"

namespace platform {

base::Error Client::Me(const base::Context& ctx, User& out) {
  const std::uint64_t generation = Session();
  User u;
  Decode dest = Into(u);
  if (auto err = authorized(ctx, "GET", "/api/v1/user/profile", nullptr, nullptr, &dest)) return err;
  if (u.ID <= 0) return base::Error::New("站点未返回有效账户身份");
  {
    // A sign-out or account switch during the request must not receive this user.
    std::lock_guard<std::mutex> lock(mu_);
    if (session_ == generation) tokens_.User = u;
  }
  out = std::move(u);
  return {};
}

}  // namespace platform
