// Cancellation contexts: cancellable, optional deadline, a cause, children that
// end with their parent, and callbacks run on cancel (to abort a transfer or
// signal a child process). Every operation that may block takes one first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

// The cause of a context cancelled by its owner / ended by its deadline.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"
bool IsContextError(const Error& err);

using Duration = std::chrono::steady_clock::duration;
using Deadline = std::chrono::steady_clock::time_point;

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // Children end when this context ends. Cancel() on a child never reaches its parent.
  Context WithCancel() const;
  Context WithTimeout(Duration d) const;
  Context WithDeadline(Deadline at) const;
  // A child that ignores this context's cancellation and deadline and keeps
  // nothing else, for work that must finish once started.
  Context Detached() const;

  // Ends this context (and its children) with the given cause. The first
  // cause wins; later calls do nothing.
  void Cancel(const Error& cause = Canceled()) const;

  bool Done() const;
  // Canceled() or DeadlineExceeded() once done (a custom cause counts as
  // Canceled() here), empty before.
  Error Err() const;
  // The cause passed to Cancel (or DeadlineExceeded()), empty before done.
  Error Cause() const;
  std::optional<Deadline> GetDeadline() const;
  // Time left before the deadline; nullopt without one.
  std::optional<Duration> Remaining() const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // already ended). Callbacks run outside the context's lock and must not block.
  // The returned id can remove a callback that has not run yet.
  using CallbackId = std::uint64_t;
  CallbackId OnCancel(std::function<void()> fn) const;
  void RemoveCallback(CallbackId id) const;

  // Blocks until the context ends or d has passed; returns Done().
  bool WaitFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Sleeps for d unless ctx ends first; returns ctx's error in that case.
Error SleepFor(const Context& ctx, Duration d);

// An injectable wall clock for everything that caches or waits on real time.
class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // The process-wide real clock.
  static const Clock& Real();
};

// A clock for tests: stands still until told to move.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1767225600)));
  TimePoint Now() const override;
  void Advance(std::chrono::system_clock::duration d);
  void Set(TimePoint t);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace base
