/*
 * The deadline is stored as a raw steady-clock count in an atomic, so Reset is a single store. The
 * thread started by the constructor sleeps until the deadline it last read, rereads it on waking
 * and calls fire once it has passed. Stop sets the flag under the mutex, wakes the thread and
 * joins it.
 */
#include "install/stall_timer.h"

namespace install {

StallTimer::StallTimer(Clock::duration after, std::function<void()> fire)
    : after_(after), fire_(std::move(fire)), deadline_((Clock::now() + after).time_since_epoch().count()) {
  thread_ = std::thread([this] { Run(); });
}

// Joins the thread before the members are destroyed, since Run reads them through this.
StallTimer::~StallTimer() { Stop(); }

void StallTimer::Reset() {
  deadline_.store((Clock::now() + after_).time_since_epoch().count(), std::memory_order_relaxed);
}

void StallTimer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StallTimer::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    Clock::time_point due{Clock::duration(deadline_.load(std::memory_order_relaxed))};
    if (Clock::now() >= due) {
      lock.unlock();
      fire_();
      return;
    }
    cv_.wait_until(lock, due);
  }
}

}  // namespace install
