// The Service core: construction checks, device identity, the request gate,
// the account lock and closing, with real files, threads and processes.
#include "app/service.h"

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/stand.h"
#include "base/files.h"
#include "base/json.h"

namespace {

using apptest::Stand;
using namespace std::chrono_literals;
using Gated = app::Service::Gated;
using Reading = app::Service::Reading;
using Switching = app::Service::Switching;

// Shorthand for starting another Service with the stand's options unchanged, used when a test
// reopens the same data directory.
base::Error newService(Stand& s, std::unique_ptr<app::Service>& out) { return app::Service::New(s.options(), out); }

// Each case changes one field of the stand's options. A rejected case must also leave the data
// directory absent, so the checks have to run before anything is written to disk.
TEST(ServiceNew, RefusesMissingComponentsOrInvalidSite) {
  Stand s(false);
  auto https = platform::Client::New("https://site.example/");
  auto withPath = platform::Client::New("https://site.example/api");
  auto plainHTTP = platform::Client::New("http://site.example");
  struct Case {
    const char* what;
    platform::Client* client;
    bool engine;
    bool ok;
  };
  // The accepted case comes last because it creates the data directory, which every rejected case
  // checks is still absent. The site cases pin the URL rule: a path after the host is refused, and
  // so is plain http off loopback, but a trailing slash alone is accepted.
  std::vector<Case> cases = {
      {"no client", nullptr, true, false},
      {"no engine", s.client.get(), false, false},
      {"site with a path", withPath.get(), true, false},
      {"plain http off loopback", plainHTTP.get(), true, false},
      {"https site", https.get(), true, true},
  };
  for (const auto& c : cases) {
    app::ServiceOptions o = s.options();
    o.platform = c.client;
    o.engine = c.engine ? &s.engine : nullptr;
    std::unique_ptr<app::Service> svc;
    auto e = app::Service::New(o, svc);
    // The accepted Service is closed at once so the stand's directory is not left held when the
    // loop ends.
    if (c.ok) {
      EXPECT_FALSE(e) << c.what << ": " << e.Message();
      ASSERT_TRUE(svc);
      EXPECT_FALSE(svc->Close());
    } else {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(e.Message(), "后端构造缺少有效的平台或引擎") << c.what;
      EXPECT_FALSE(base::fs::Exists(s.dataDir())) << c.what << ": nothing is created before the checks pass";
    }
  }
}

// The directory lock must hold across processes, so the competing Service is built in a forked
// child. The child reports through its exit code, which is 0 only when the error is ErrInUse and
// carries the expected message.
TEST(ServiceNew, DataDirectoryInUseIsRecognisable) {
  Stand first;
  ASSERT_TRUE(first.service);
  // Another process on the same directory.
  pid_t pid = fork();
  // _exit skips atexit handlers and static destructors, which belong to the parent's test run.
  if (pid == 0) {
    Stand second(false);
    app::ServiceOptions o = second.options();
    o.dataDir = first.dataDir();
    std::unique_ptr<app::Service> svc;
    auto e = app::Service::New(o, svc);
    _exit(e.Is(localstate::ErrInUse()) && e.Message() == "此数据目录已被另一个Korvelin进程使用" ? 0 : 1);
  }
  int status = testsupport::WaitChild(pid, "the second Service's process to end");
  // WIFEXITED makes a child killed by a signal count as a failure rather than reading a
  // meaningless exit status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Reads the persisted identity record as raw bytes, so tests compare the exact stored form rather
// than a parsed value.
std::string deviceRecord(const Stand& s) { return testsupport::ReadFileOrDie(s.dataDir() + "/device.json"); }

// A fresh identity is 32 lowercase hex characters, stored as exactly {"id":"..."} with no spaces.
// Reopening after Close yields the same id, so the id was read back rather than regenerated.
TEST(DeviceIdentity, MadeOnceAndKept) {
  std::string id;
  {
    Stand s;
    id = s.service->Device();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(deviceRecord(s), "{\"id\":\"" + id + "\"}");
    // A second start on the same directory keeps it.
    ASSERT_FALSE(s.service->Close());
    std::unique_ptr<app::Service> again;
    ASSERT_FALSE(newService(s, again));
    EXPECT_EQ(again->Device(), id);
  }
}

// A legacy device-id file of 16 hex characters, half the length of a fresh id, is taken as the id
// unchanged. It is copied into device.json, and the old file is kept.
TEST(DeviceIdentity, OldIdentityFileIsAdoptedAndLeftInPlace) {
  Stand s(false);
  testsupport::WriteFile(s.dataDir() + "/device-id", "0123456789abcdef", 0600);
  std::unique_ptr<app::Service> svc;
  ASSERT_FALSE(newService(s, svc));
  EXPECT_EQ(svc->Device(), "0123456789abcdef");
  EXPECT_EQ(deviceRecord(s), R"({"id":"0123456789abcdef"})");
  EXPECT_EQ(testsupport::ReadFileOrDie(s.dataDir() + "/device-id"), "0123456789abcdef");
}

// Each damaged input must stop construction. The format message appears only when the length is
// right but a character is not hex, and the unreadable message covers every other fault. No file
// is rewritten, so a damaged identity is never silently replaced.
TEST(DeviceIdentity, DamagedIdentityStopsStartAndIsNeverReplaced) {
  const std::string unreadable = "本地设备身份不可读，未重新生成接入身份";
  struct Case {
    const char* what;
    const char* oldFile;     // nullptr: none
    const char* deviceJSON;  // nullptr: none
    std::string message;
  };
  // The 17- and 15-byte cases sit on either side of the 16-byte legacy length. The record cases
  // cover truncated JSON, trailing data, a wrong type, a short id and a missing id.
  std::vector<Case> cases = {
      {"old file of 17 bytes", "0123456789abcdef0", nullptr, unreadable},
      {"old file of 15 bytes", "0123456789abcde", nullptr, unreadable},
      {"old file of 16 non-hex bytes", "0123456789abcdeg", nullptr, "本地设备身份格式异常"},
      {"record not JSON", nullptr, "{\"id\":", unreadable},
      {"record with extra content", nullptr, R"({"id":"0123456789abcdef"}{})", unreadable},
      {"record of the wrong type", nullptr, R"({"id":5})", unreadable},
      {"record with a short id", nullptr, R"({"id":"abc"})", unreadable},
      {"record without id", nullptr, R"({})", unreadable},
      {"record of 32 non-hex characters", nullptr, R"({"id":"0123456789abcdef0123456789abcdeZ"})",
       "本地设备身份格式异常"},
  };
  for (const auto& c : cases) {
    Stand s(false);
    if (c.oldFile) testsupport::WriteFile(s.dataDir() + "/device-id", c.oldFile, 0600);
    if (c.deviceJSON) testsupport::WriteFile(s.dataDir() + "/device.json", c.deviceJSON, 0600);
    std::unique_ptr<app::Service> svc;
    auto e = newService(s, svc);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e.Message(), c.message) << c.what;
    // A given record must keep its damaged bytes, and a failed start must never create a record
    // where none existed.
    if (c.deviceJSON) {
      EXPECT_EQ(deviceRecord(s), c.deviceJSON) << c.what;
    } else {
      EXPECT_FALSE(base::fs::Exists(s.dataDir() + "/device.json")) << c.what;
    }
    if (c.oldFile) {
      EXPECT_EQ(testsupport::ReadFileOrDie(s.dataDir() + "/device-id"), c.oldFile);
    }
    // The directory was released: a fixed identity lets the next start succeed.
    ASSERT_FALSE(base::fs::RemoveFile(s.dataDir() + "/device-id"));
    testsupport::WriteFile(s.dataDir() + "/device.json", R"({"id":"00112233445566778899aabbccddeeff"})", 0600);
    ASSERT_FALSE(newService(s, svc)) << c.what;
    EXPECT_EQ(svc->Device(), "00112233445566778899aabbccddeeff");
  }
}

// A guard held until reset, for a lock that a test keeps across threads.
template <class Guard>
std::unique_ptr<Guard> hold(app::Service& svc, const base::Context& ctx) {
  // The guard is kept on the heap so the test decides when it is released, by calling reset(),
  // relative to other threads. A guard that failed is still returned, with the failure already
  // reported.
  auto g = std::make_unique<Guard>(svc, ctx);
  EXPECT_FALSE(g->Err()) << g->Err().Message();
  return g;
}

// Takes and releases the lock at once.
template <class Guard>
base::Error takeOnce(app::Service& svc, const base::Context& ctx) {
  // The guard is released when this function returns, and only its error survives. A null result
  // means the lock was free, was taken and was given back.
  Guard g(svc, ctx);
  return g.Err();
}

// A waiter that is cancelled must end with Canceled and never enter the gate. A later waiter
// queued behind it must still get in once the holder releases, so a departure does not strand the
// queue.
TEST(RequestGate, CallerWhoGivesUpNeverRuns) {
  Stand s;
  auto& svc = *s.service;
  auto bg = base::Context::Background();
  auto held = hold<Gated>(svc, bg);  // a long operation holds the gate

  // A second caller waits, then its page goes away.
  auto quitter = bg.WithCancel();
  std::atomic<bool> ran{false};
  auto first = std::async(std::launch::async, [&] {
    Gated lock(svc, quitter);
    if (!lock.Err()) ran = true;
    return lock.Err();
  });
  // A third caller queues behind it.
  std::promise<void> thirdIn;
  auto third = std::async(std::launch::async, [&] {
    Gated lock(svc, bg);
    if (!lock.Err()) thirdIn.set_value();
    return lock.Err();
  });
  // The gate is still held at this point, so the first caller can only leave by cancellation and
  // not by being served.
  quitter.Cancel();
  auto e = testsupport::Await(first, "the caller that gave up");
  EXPECT_TRUE(e.Is(base::Canceled()));
  EXPECT_FALSE(ran);
  held.reset();
  EXPECT_FALSE(testsupport::Await(third, "the queued caller"));
  // The promise is set only inside the gate, which confirms that the third caller really entered
  // rather than just returning a null error.
  testsupport::Await(thirdIn.get_future(), "the queued caller inside the gate");
  // The gate is free again.
  EXPECT_FALSE(takeOnce<Gated>(svc, bg));
}

// Twenty-four callers race for the gate. inside counts the callers currently holding it, overlap
// counts entries made while another caller was inside, and runs catches any caller that enters
// twice.
TEST(RequestGate, ManyCallersSomeGivingUpEachRunsAtMostOnceAndAlone) {
  Stand s;
  auto& svc = *s.service;
  auto bg = base::Context::Background();
  auto held = hold<Gated>(svc, bg);
  constexpr int kCallers = 24;
  std::vector<base::Context> ctxs;
  for (int i = 0; i < kCallers; ++i) ctxs.push_back(bg.WithCancel());
  std::atomic<int> inside{0}, overlap{0};
  std::vector<std::atomic<int>> runs(kCallers);
  std::vector<std::future<base::Error>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [&, i] {
      Gated lock(svc, ctxs[i]);
      if (lock.Err()) return lock.Err();
      // fetch_add returns the previous count, so any nonzero value means another caller was inside
      // at the same time.
      if (inside.fetch_add(1) != 0) ++overlap;
      ++runs[i];
      // Yielding while inside widens the window in which an overlap would show up.
      std::this_thread::yield();
      inside.fetch_sub(1);
      return base::Error();
    }));
  }
  // Every third caller gives up while the gate is still held.
  for (int i = 0; i < kCallers; i += 3) ctxs[i].Cancel();
  held.reset();
  for (int i = 0; i < kCallers; ++i) {
    auto e = testsupport::Await(callers[i], "a caller of the gate");
    if (i % 3 == 0) {
      // A quitter either gave up (never ran) or had already been served.
      if (e) {
        EXPECT_EQ(runs[i], 0) << i;
      }
    } else {
      EXPECT_FALSE(e) << i;
      EXPECT_EQ(runs[i], 1) << i;
    }
  }
  // Summed over every entry, zero overlap shows the gate admitted one caller at a time.
  EXPECT_EQ(overlap, 0);
  EXPECT_FALSE(takeOnce<Gated>(svc, bg));
}

// A context cancelled beforehand is refused with Canceled even though the gate is free, and the
// refusal leaves the gate open for the next caller.
TEST(RequestGate, ExpiredContextNeverTakesTheGate) {
  Stand s;
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_TRUE(takeOnce<Gated>(*s.service, ctx).Is(base::Canceled()));
  EXPECT_FALSE(takeOnce<Gated>(*s.service, base::Context::Background()));
}

// Reading and Switching act as the shared and exclusive sides of one lock. The 50 ms sleeps give
// the other thread time to block, so a pass is evidence that it waited, not proof.
TEST(AccountLock, SwitchWaitsForReadersAndReadersWaitForSwitch) {
  Stand s;
  auto& svc = *s.service;
  auto bg = base::Context::Background();

  auto reading = hold<Reading>(svc, bg);
  std::atomic<bool> switched{false};
  std::unique_ptr<Switching> signedIn;
  auto signin = std::async(std::launch::async, [&] {
    // signedIn is written on this thread and read by the main thread only after Await, and waiting
    // on the future orders the two.
    signedIn = std::make_unique<Switching>(svc, bg);
    switched = true;
    return signedIn->Err();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(switched) << "a change of account waits for the read in progress";
  reading.reset();
  ASSERT_FALSE(testsupport::Await(signin, "the account switch"));
  EXPECT_TRUE(switched);

  // A read issued during the sign-in waits for it.
  std::atomic<bool> readDone{false};
  auto wallet = std::async(std::launch::async, [&] {
    Reading lock(svc, bg);
    readDone = true;
    return lock.Err();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(readDone);
  signedIn.reset();
  EXPECT_FALSE(testsupport::Await(wallet, "the read after the switch"));

  // Reads run side by side with a gated operation.
  auto gated = hold<Gated>(svc, bg);
  auto r1 = hold<Reading>(svc, bg);
  auto r2 = hold<Reading>(svc, bg);
}

// A reader blocked by a held switch ends with Canceled when its context is cancelled. Once the
// switch is released, a fresh reader gets in, so the abandoned wait left nothing behind.
TEST(AccountLock, ReaderWaitingForASwitchCanGiveUp) {
  Stand s;
  auto& svc = *s.service;
  auto bg = base::Context::Background();
  auto signin = hold<Switching>(svc, bg);
  auto ctx = bg.WithCancel();
  auto reader = std::async(std::launch::async, [&] { return takeOnce<Reading>(svc, ctx); });
  std::this_thread::sleep_for(20ms);
  ctx.Cancel();
  EXPECT_TRUE(testsupport::Await(reader, "the reader that gave up").Is(base::Canceled()));
  signin.reset();
  EXPECT_FALSE(takeOnce<Reading>(svc, bg));
}

// After the cancelled switch, both Gated and Switching succeed, so whatever the switch had taken
// before giving up was handed back.
TEST(AccountLock, SwitchGivingUpReleasesTheGate) {
  Stand s;
  auto& svc = *s.service;
  auto bg = base::Context::Background();
  auto reading = hold<Reading>(svc, bg);
  auto ctx = bg.WithCancel();
  auto signin = std::async(std::launch::async, [&] { return takeOnce<Switching>(svc, ctx); });
  std::this_thread::sleep_for(20ms);
  ctx.Cancel();
  EXPECT_TRUE(testsupport::Await(signin, "the switch that gave up").Is(base::Canceled()));
  reading.reset();
  EXPECT_FALSE(takeOnce<Gated>(svc, bg));
  EXPECT_FALSE(takeOnce<Switching>(svc, bg));
}

// An operation that fails by an exception still gives its lock back: the
// next sign-in (which needs the gate and every reader gone) goes through.
TEST(LockGuards, AnEscapingExceptionReleasesTheLock) {
  Stand s;
  auto& svc = *s.service;
  auto bg = base::Context::Background();
  // The std::type_identity tag lets one generic lambda build each guard type. It returns true only
  // when the exception was thrown with the guard held and caught outside the guard's scope, so the
  // guard's destructor ran during unwinding.
  auto failing = [&](auto tag) {
    using Guard = typename decltype(tag)::type;
    try {
      Guard lock(svc, bg);
      if (!lock.Err()) throw std::runtime_error("the operation broke");
    } catch (const std::runtime_error&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(failing(std::type_identity<Reading>{}));
  EXPECT_TRUE(failing(std::type_identity<Gated>{}));
  EXPECT_TRUE(failing(std::type_identity<Switching>{}));
  // Bounded, so a lock left taken fails the test instead of hanging it.
  auto ctx = bg.WithTimeout(30s);
  EXPECT_FALSE(takeOnce<Switching>(svc, ctx));
  EXPECT_FALSE(takeOnce<Reading>(svc, ctx));
}

// Close ends the Service's background context at once, but closes the engine only after the gate
// holder leaves. engine.closes counts the close calls made on the stand's engine.
TEST(ServiceClose, WaitsForTheGateThenClosesEverythingOnce) {
  Stand s;
  auto& svc = *s.service;
  auto bg = base::Context::Background();
  auto held = hold<Gated>(svc, bg);
  auto closing = std::async(std::launch::async, [&] { return svc.Close(); });
  // The background context ends at once; the engine stays open while the
  // holder of the gate finishes.
  ASSERT_TRUE(svc.Background().WaitFor(testsupport::kWaitBound)) << "Close never ended the background context";
  // The pause gives Close a chance to close the engine too early, which the next check would
  // catch.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.engine.closes, 0);
  held.reset();
  EXPECT_FALSE(testsupport::Await(closing, "Close"));
  EXPECT_EQ(s.engine.closes, 1);
  EXPECT_TRUE(svc.Closed());

  // A second Close returns no error and leaves the engine's close count at one.
  EXPECT_FALSE(svc.Close());
  EXPECT_EQ(s.engine.closes, 1) << "closing twice does not close the engine again";

  // Two attempts show that the refusal after closing is lasting, not a one-time result, and that
  // it carries an app::Fault with the code "closed".
  for (int i = 0; i < 2; ++i) {
    auto e = takeOnce<Gated>(svc, bg);
    ASSERT_TRUE(e);
    const app::Fault* f = app::AsFault(e);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, "closed");
    EXPECT_EQ(e.Message(), "后端已关闭");
  }
  EXPECT_EQ(takeOnce<Reading>(svc, bg).Message(), "后端已关闭");
  EXPECT_EQ(takeOnce<Switching>(svc, bg).Message(), "后端已关闭");

  // The data directory is free for the next owner.
  std::unique_ptr<app::Service> next;
  // A new Service on the same directory succeeds, so Close released the directory lock.
  EXPECT_FALSE(newService(s, next));
}

// The waiter's own context is cancelled from the Service's background context. Close therefore
// ends the wait with a context error even though the gate is still held, and Close itself finishes
// once the holder releases.
TEST(ServiceClose, WaitersForTheGateEndWhenClosing) {
  Stand s;
  auto& svc = *s.service;
  auto bg = base::Context::Background();
  auto held = hold<Gated>(svc, bg);
  // A waiter tied to the Service's lifetime, as bridge calls are.
  auto waiting = std::async(std::launch::async, [&] {
    auto ctx = bg.WithCancel();
    auto id = svc.Background().OnCancel([ctx] { ctx.Cancel(); });
    auto e = takeOnce<Gated>(svc, ctx);
    // The callback is removed once the wait is over, so the background context keeps no hook to
    // this finished waiter.
    svc.Background().RemoveCallback(id);
    return e;
  });
  auto closing = std::async(std::launch::async, [&] { return svc.Close(); });
  EXPECT_TRUE(base::IsContextError(testsupport::Await(waiting, "the waiter ended by Close")));
  held.reset();
  EXPECT_FALSE(testsupport::Await(closing, "Close"));
}

}  // namespace
