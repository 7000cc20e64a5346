#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator keeps its own books (mallinfo2 does not see them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "base/context.h"
#include "base/error.h"

using namespace std::chrono_literals;

namespace {

struct Fault {
  std::string code;
};

TEST(Error, EmptyMeansSuccess) {
  base::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_EQ(ok.As<Fault>(), nullptr);
}

TEST(Error, WrapKeepsInnerReachableDescribeDoesNot) {
  const base::Error sentinel = base::Error::New("磁盘满了");
  base::Error wrapped = base::Error::Wrap("保存失败", sentinel);
  EXPECT_EQ(wrapped.Message(), "保存失败：磁盘满了");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_TRUE(wrapped.Unwrap().SameAs(sentinel));

  base::Error described = base::Error::Describe("保存失败", sentinel);
  EXPECT_EQ(described.Message(), "保存失败：磁盘满了");
  EXPECT_FALSE(described.Is(sentinel));

  // Same text, different identity.
  EXPECT_FALSE(base::Error::New("磁盘满了").Is(sentinel));
  EXPECT_EQ(base::Error::Wrap("外层", base::Error()).Message(), "外层");
}

TEST(Error, PayloadFoundAlongTheChain) {
  base::Error inner = base::Error::WithPayload("站点请求失败", Fault{"unavailable"});
  base::Error outer = base::Error::Wrap("读取失败", base::Error::Wrap("中间", inner));
  ASSERT_NE(outer.As<Fault>(), nullptr);
  EXPECT_EQ(outer.As<Fault>()->code, "unavailable");
  EXPECT_EQ(outer.As<int>(), nullptr);
  EXPECT_TRUE(outer.Is(inner));

  base::Error withCause = base::Error::WithCause("另一段话", base::NotFound());
  EXPECT_EQ(withCause.Message(), "另一段话");
  EXPECT_TRUE(base::IsNotFound(withCause));
  EXPECT_EQ(base::JoinMessage("a", ""), "a");
}

TEST(Context, CancelReachesChildrenNotParentAndFirstCauseWins) {
  auto root = base::Context::Background().WithCancel();
  auto child = root.WithCancel();
  auto grandchild = child.WithTimeout(1h);
  auto sibling = root.WithCancel();

  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());

  const base::Error stalled = base::Error::New("stalled");
  child.Cancel(stalled);
  child.Cancel(base::Canceled());
  EXPECT_TRUE(child.Cause().Is(stalled));
  EXPECT_TRUE(child.Err().Is(base::Canceled()));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  auto late = root.WithCancel();
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
  EXPECT_TRUE(late.Err().Is(base::Canceled()));
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = base::Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.GetDeadline().has_value());
}

TEST(Context, DeadlineEndsContextAndChildren) {
  auto ctx = base::Context::Background().WithTimeout(30ms);
  auto child = ctx.WithCancel();
  auto later = ctx.WithTimeout(1h);
  ASSERT_TRUE(later.GetDeadline().has_value());
  EXPECT_EQ(*later.GetDeadline(), *ctx.GetDeadline()) << "a child keeps the sooner deadline";
  ctx.Wait();
  EXPECT_TRUE(ctx.Err().Is(base::DeadlineExceeded()));
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Is(base::DeadlineExceeded()));
  EXPECT_TRUE(base::IsContextError(child.Cause()));

  auto past = base::Context::Background().WithDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

// The deadline thread may sleep until a deadline whose context has ended:
// a sooner deadline must still wake it, a later one must wait for its turn.
TEST(Context, ASoonerDeadlineIsKeptWhileTheTimerSleepsOnATakenBackOne) {
  auto gone = base::Context::Background().WithTimeout(1h);
  gone.Cancel();  // its entry is taken back; the timer does not wake for that
  auto later = base::Context::Background().WithTimeout(2h);
  auto soon = base::Context::Background().WithTimeout(50ms);
  EXPECT_TRUE(soon.WaitFor(30s));
  EXPECT_TRUE(soon.Err().Is(base::DeadlineExceeded()));
  EXPECT_FALSE(later.Done());
  auto next = base::Context::Background().WithTimeout(50ms);  // the queue holds only the 2h one now
  EXPECT_TRUE(next.WaitFor(30s));
  later.Cancel();
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto ctx = base::Context::Background().WithCancel();
  std::atomic<int> ran{0}, removed{0};
  ctx.OnCancel([&] { ran++; });
  auto id = ctx.OnCancel([&] { removed++; });
  ctx.RemoveCallback(id);
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int immediate = 0;
  ctx.OnCancel([&] { immediate++; });
  EXPECT_EQ(immediate, 1) << "a callback on an ended context runs at once";
}

TEST(Context, SleepForEndsEarlyOnCancel) {
  auto ctx = base::Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  base::Error err = base::SleepFor(ctx, 1h);
  t.join();
  EXPECT_TRUE(err.Is(base::Canceled()));
  EXPECT_FALSE(base::SleepFor(base::Context::Background(), 1ms));
}

// Bytes the allocator hands out to the program right now.
std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(Context, ChildrenReleaseTheirParentLinks) {
  // Many short-lived children of one long-lived context must not pile up
  // links (callbacks, child state) on it: a gone child leaves nothing behind.
  auto root = base::Context::Background().WithCancel();
  auto churn = [&] {
    for (int i = 0; i < 20000; i++) {
      auto c = root.WithCancel();
      c.OnCancel([] {});
    }
  };
  churn();  // the allocator's own pools settle first
  const std::size_t before = liveHeapBytes();
  churn();
  const std::size_t after = liveHeapBytes();
  // A link kept per child would cost far more than 3 bytes each.
  EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes over 20000 gone children";

  // Children that are still alive keep their link and end with the parent.
  std::atomic<int> fired{0};
  std::vector<base::Context> alive;
  for (int i = 0; i < 100; i++) {
    alive.push_back(root.WithCancel());
    alive.back().OnCancel([&] { fired++; });
  }
  root.Cancel();
  EXPECT_EQ(fired, 100);
  for (const auto& c : alive) EXPECT_TRUE(c.Done());
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  base::FakeClock clock;
  auto t0 = clock.Now();
  clock.Advance(std::chrono::minutes(10));
  EXPECT_EQ(clock.Now() - t0, std::chrono::minutes(10));
  clock.Set(t0);
  EXPECT_EQ(clock.Now(), t0);
  EXPECT_LE(base::Clock::Real().Now() - std::chrono::system_clock::now(), std::chrono::seconds(1));
}

}  // namespace
