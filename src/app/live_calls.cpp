// The registry of bridge calls in flight.
#include "app/live_calls.h"

#include <optional>
#include <vector>

namespace app {

LiveCalls::Call::~Call() {
  calls_.finish(id_);
  ctx_.Cancel();  // releases what the call's context holds
}

std::unique_ptr<LiveCalls::Call> LiveCalls::Begin() {
  base::Context ctx = base::Context::Background().WithCancel();
  std::lock_guard<std::mutex> lock(mu_);
  std::uint64_t id = ++next_;
  live_.emplace(id, ctx);
  return std::unique_ptr<Call>(new Call(*this, id, std::move(ctx)));
}

bool LiveCalls::Cancel(std::uint64_t id) {
  std::optional<base::Context> ctx;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = live_.find(id);
    if (it == live_.end()) return false;
    ctx = it->second;
  }
  // Outside the lock: cancelling runs the call's callbacks (aborting a
  // transfer, waking a waiter), which must not wait for the registry.
  ctx->Cancel();
  return true;
}

void LiveCalls::CancelAll() {
  std::vector<base::Context> now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, ctx] : live_) now.push_back(ctx);
  }
  for (auto& ctx : now) ctx.Cancel();
}

std::size_t LiveCalls::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_.size();
}

void LiveCalls::finish(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(id);
}

}  // namespace app
