#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace base {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

bool IsContextError(const Error& err) { return err.Is(Canceled()) || err.Is(DeadlineExceeded()); }

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error cause;
  std::optional<Deadline> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId nextId = 1;
  // Link to the parent so a child ends with it; removed when the child is gone.
  std::weak_ptr<State> parent;
  CallbackId parentCallback = 0;
  bool cancellable = true;
  // Set before the deadline is handed to the timer and cleared by the first
  // to take the entry back; the timer's place of this context (timerSeq 0:
  // none) is guarded by the timer's own lock.
  std::atomic<bool> timed{false};
  Deadline timerAt{};
  std::uint64_t timerSeq = 0;

  ~State();
  void Finish(const Error& why);
};

namespace {

// One thread serves every deadline in the process. A context that ends
// or goes away before its deadline takes its entry back, so the queue holds
// only the deadlines still pending. The thread is woken only for a deadline
// sooner than the time it sleeps until: an entry taken back does not wake
// it, so it may sleep until a deadline no longer queued, and every later
// deadline added meanwhile waits for that wake-up instead of making one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }

  void Add(Deadline at, const std::shared_ptr<Context::State>& s) {
    std::lock_guard<std::mutex> lk(mu_);
    const std::uint64_t seq = ++seq_;
    queue_.emplace(at, seq, s);
    s->timerAt = at;
    s->timerSeq = seq;
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    if (at < sleepUntil_) cv_.notify_one();
  }

  // Takes back the entry of s, if it still has one.
  void Remove(Context::State& s) {
    std::lock_guard<std::mutex> lk(mu_);
    if (s.timerSeq == 0) return;
    queue_.erase(Entry(s.timerAt, s.timerSeq, {}));
    s.timerSeq = 0;
  }

 private:
  struct Entry {
    Deadline at;
    std::uint64_t seq;
    std::weak_ptr<Context::State> state;
    Entry(Deadline a, std::uint64_t s, std::weak_ptr<Context::State> st) : at(a), seq(s), state(std::move(st)) {}
    bool operator<(const Entry& o) const { return at != o.at ? at < o.at : seq < o.seq; }
  };

  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        sleepUntil_ = Deadline::max();
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      auto now = std::chrono::steady_clock::now();
      if (first->at > now) {
        // A copy: the entry may be taken back while this waits.
        const Deadline at = first->at;
        sleepUntil_ = at;
        cv_.wait_until(lk, at);
        continue;
      }
      auto weak = first->state;
      queue_.erase(first);
      {
        auto s = weak.lock();
        if (s) s->timerSeq = 0;
        sleepUntil_ = Deadline::min();  // awake: the queue is looked at again before any wait
        lk.unlock();
        if (s) s->Finish(DeadlineExceeded());
        // s may be the last owner: the state goes away here, unlocked.
      }
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Entry> queue_;
  // When the thread wakes by itself; min() while it is awake, max() while
  // it waits for a first deadline.
  Deadline sleepUntil_ = Deadline::max();
  std::uint64_t seq_ = 0;
  bool started_ = false;
};

}  // namespace

Context::State::~State() {
  if (timed.exchange(false)) DeadlineTimer::Get().Remove(*this);
  if (auto p = parent.lock()) {
    std::lock_guard<std::mutex> lk(p->mu);
    p->callbacks.erase(parentCallback);
  }
}

void Context::State::Finish(const Error& why) {
  std::map<CallbackId, std::function<void()>> run;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (done || !cancellable) return;
    done = true;
    cause = why ? why : Canceled();
    run.swap(callbacks);
  }
  if (timed.exchange(false)) DeadlineTimer::Get().Remove(*this);
  cv.notify_all();
  for (auto& [id, fn] : run) fn();
}

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(bg);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weakChild = child;
  std::weak_ptr<State> weakParent = state_;
  // Register with the parent; if it has already ended, the child ends at once.
  bool parentDone = false;
  Error parentCause;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->done) {
      parentDone = true;
      parentCause = state_->cause;
    } else if (state_->cancellable) {
      CallbackId id = state_->nextId++;
      state_->callbacks.emplace(id, [weakChild, weakParent] {
        auto c = weakChild.lock();
        auto p = weakParent.lock();
        if (c) c->Finish(p ? p->cause : Canceled());
      });
      child->parent = weakParent;
      child->parentCallback = id;
    }
  }
  if (parentDone) child->Finish(parentCause);
  return Context(child);
}

Context Context::WithDeadline(Deadline at) const {
  Context c = WithCancel();
  bool sooner;
  {
    std::lock_guard<std::mutex> lk(c.state_->mu);
    sooner = !c.state_->deadline || at < *c.state_->deadline;
    if (sooner) c.state_->deadline = at;
  }
  if (sooner) {
    if (at <= std::chrono::steady_clock::now()) {
      c.state_->Finish(DeadlineExceeded());
    } else {
      c.state_->timed = true;
      DeadlineTimer::Get().Add(at, c.state_);
    }
  }
  return c;
}

Context Context::WithTimeout(Duration d) const { return WithDeadline(std::chrono::steady_clock::now() + d); }

Context Context::Detached() const {
  auto s = std::make_shared<State>();
  return Context(s);
}

void Context::Cancel(const Error& cause) const { state_->Finish(cause); }

bool Context::Done() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  if (!state_->done) return {};
  if (state_->cause.Is(DeadlineExceeded())) return DeadlineExceeded();
  return Canceled();
}

Error Context::Cause() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->done ? state_->cause : Error();
}

std::optional<Deadline> Context::GetDeadline() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = GetDeadline();
  if (!d) return std::nullopt;
  return std::max(Duration::zero(), *d - std::chrono::steady_clock::now());
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!state_->done) {
      CallbackId id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->callbacks.erase(id);
}

bool Context::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

Error SleepFor(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.Cause();
  return {};
}

namespace {
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& Clock::Real() {
  static const RealClock c;
  return c;
}

struct FakeClock::Impl {
  mutable std::mutex mu;
  TimePoint now;
};

FakeClock::FakeClock(TimePoint start) : impl_(std::make_shared<Impl>()) { impl_->now = start; }

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->now;
}

void FakeClock::Advance(std::chrono::system_clock::duration d) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->now += d;
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->now = t;
}

}  // namespace base
