// A one-shot timer that is pushed back on every sign of life. Pushing it back
// only stores a new deadline (no allocation, no lock), so it can be done for
// every chunk of a download; the timer's own thread notices the later
// deadline when it wakes and sleeps again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace install {

class StallTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Armed at once: fire runs on the timer's thread once `after` has passed
  // without a Reset. fire must not call back into the timer.
  StallTimer(Clock::duration after, std::function<void()> fire);
  ~StallTimer();  // stops
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;

  // Re-arms to a full period from now.
  void Reset();
  // Stops the timer and waits for its thread; fire will not run afterwards
  // (unless it was already running). Idempotent.
  void Stop();

 private:
  void Run();

  const Clock::duration after_;
  std::function<void()> fire_;
  std::atomic<Clock::rep> deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace install
