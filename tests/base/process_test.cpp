/*
 * Exercises the process runner: one-shot Run with exit statuses, output capture modes, input
 * feeding, environment and working folder, start failures, time limits and cancellation, plus the
 * Child handle, detached starts and PATH lookup. Most children are /bin/sh scripts built by Sh.
 * Helpers read /proc to tell live processes from zombies and vanished ones. The test binary
 * doubles as its own helper: started with KORVEL_PROCESS_TEST_DETACH set, a namespace-scope
 * initializer runs DetachHelper before any test and exits, and the detached-start test relies on
 * this.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using namespace base::proc;
namespace proc = base::proc;

namespace {

// Started again by the detached-start test: start a long sleep detached,
// print its pid and leave at once.
int DetachHelper() {
  // Without the variable the normal test run goes on; the return value only feeds kDetachHelper.
  if (std::getenv("KORVEL_PROCESS_TEST_DETACH") == nullptr) return 0;
  Command s;
  s.path = "sleep";
  s.args = {"30"};
  int pid = -1;
  // The helper exits right after printing the pid, so the caller can check that the detached sleep
  // outlives the program that started it.
  Error e = StartDetached(s, &pid);
  if (e) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    // _exit leaves at once without running static destructors or atexit handlers of the
    // half-initialized test binary.
    _exit(2);
  }
  std::printf("%d\n", pid);
  std::fflush(stdout);
  _exit(0);
}
// Initializing a namespace-scope constant makes DetachHelper run during static initialization,
// before any test is run.
[[maybe_unused]] const int kDetachHelper = DetachHelper();

std::string SelfExe() {
  char buf[4096];
  // readlink does not add a terminator, so the string is built from exactly the n bytes it
  // returned.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // On failure the empty path makes the helper Command fail to start.
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

Command Sh(const std::string& script) {
  Command s;
  s.path = "/bin/sh";
  s.args = {"-c", script};
  return s;
}

// The process state letter from /proc, or 0 once the pid is gone entirely.
char ProcState(int pid) {
  // The command name in /proc/pid/stat sits in parentheses and may itself hold ')' or blanks, so
  // the state is read after the last ')'. For "123 (sh) S 1 ...", close + 2 lands on 'S'.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // An unreadable stat file means the pid is gone, reported as 0.
  if (!std::getline(f, line)) return 0;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// Polls (generously) until cond holds; returns whether it did.
template <class F>
bool Eventually(F cond) {
  // 2000 tries 10 ms apart give about 20 seconds, followed by one last check.
  for (int i = 0; i < 2000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

bool Dead(int pid) {
  char s = ProcState(pid);
  // A zombie ('Z') or dead ('X') process has exited but may still have a /proc entry, so both
  // count as dead.
  return s == 0 || s == 'Z' || s == 'X';
}

int ReadPidFile(const std::string& path) {
  int pid = 0;
  // Polls until a whole integer can be read. If that never happens in the polling window, the
  // result is 0.
  Eventually([&] {
    std::ifstream f(path);
    return static_cast<bool>(f >> pid);
  });
  return pid;
}

TEST(ProcessRun, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
    std::string error;  // empty: success
  };
  // A death by signal gives exitCode -1 and the signal number, and the error text names the
  // signal.
  const Case cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A fresh Result per case keeps values from an earlier case out of the checks.
    Result r;
    Error e = proc::Run(Context::Background(), Sh(c.script), r);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.canceled);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      EXPECT_EQ(e.Message(), c.error);
      // Non-zero exits and signal deaths both match ErrExitStatus.
      EXPECT_TRUE(e.Is(ErrExitStatus()));
    }
  }

  // Programs found through PATH.
  Result r;
  Command t;
  t.path = "true";
  // A bare name with no slash is found through PATH.
  EXPECT_FALSE(proc::Run(Context::Background(), t, r));
  t.path = "false";
  Error e = proc::Run(Context::Background(), t, r);
  EXPECT_TRUE(e.Is(ErrExitStatus()));
  EXPECT_EQ(r.exitCode, 1);
}

TEST(ProcessRun, CaptureModes) {
  // Combined sends stderr into the same capture, so "two" lands between the other lines in write
  // order. None keeps nothing.
  const std::string script = "echo one; echo two >&2; echo three";
  struct Case {
    Capture capture;
    std::string out, err;
  };
  const Case cases[] = {
      {Capture::Combined, "one\ntwo\nthree\n", ""},
      {Capture::Separate, "one\nthree\n", "two\n"},
      {Capture::None, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.capture));
    Command s = Sh(script);
    s.capture = c.capture;
    Result r;
    ASSERT_FALSE(proc::Run(Context::Background(), s, r));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ProcessRun, DoesNotWaitForDescendantsHoldingThePipes) {
  // The background sleep keeps the output pipe open; the run still ends
  // with the shell and keeps everything the shell wrote.
  Result r;
  // $! is the background sleep's pid, printed first, so atoi of the captured output reads it.
  Error e = proc::Run(Context::Background(), Sh("sleep 30 & echo $!; echo done >&2"), r);
  ASSERT_FALSE(e) << e.Message();
  int sleeper = std::atoi(r.out.c_str());
  ASSERT_GT(sleeper, 0);
  EXPECT_EQ(r.out, std::to_string(sleeper) + "\ndone\n");
  // The run ending did not stop the sleeper, so it is killed here by hand.
  EXPECT_FALSE(Dead(sleeper));
  kill(sleeper, SIGKILL);
}

TEST(ProcessRun, LargeOutputsBeyondPipeBufferAndCap) {
  // stderr fills first while nothing is written to stdout: a reader that
  // waited on stdout alone would deadlock here.
  const std::string script =
      "head -c 700000 /dev/zero | tr '\\0' b >&2; head -c 1000000 /dev/zero | tr '\\0' a";
  Command s = Sh(script);
  s.capture = Capture::Separate;
  Result r;
  ASSERT_FALSE(proc::Run(Context::Background(), s, r));
  EXPECT_EQ(r.out, std::string(1000000, 'a'));
  EXPECT_EQ(r.err, std::string(700000, 'b'));

  // Over the cap: the first bytes are kept, the rest is read and dropped, and
  // the child is never blocked on a full pipe.
  s.capture = Capture::Combined;
  // Combined capture puts the 700000 'b' bytes first, so a cap of 100000 keeps only 'b's, and
  // every 'a' is read and dropped.
  s.maxOutput = 100000;
  ASSERT_FALSE(proc::Run(Context::Background(), s, r));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(100000, 'b'));

  s.capture = Capture::Separate;
  // In Separate mode the cap applies to each stream on its own: 1000 bytes of each.
  s.maxOutput = 1000;
  ASSERT_FALSE(proc::Run(Context::Background(), s, r));
  EXPECT_EQ(r.out, std::string(1000, 'a'));
  EXPECT_EQ(r.err, std::string(1000, 'b'));
}

TEST(ProcessRun, FeedsInput) {
  std::string big;
  // Builds at least 2u << 20 = 2097152 bytes of numbered lines, so the input overruns the pipe
  // while the output is being read back.
  for (int i = 0; big.size() < (2u << 20); i++) big += std::to_string(i) + "\n";
  Command cat;
  cat.path = "cat";
  cat.input = big;
  Result r;
  ASSERT_FALSE(proc::Run(Context::Background(), cat, r));
  EXPECT_TRUE(r.out == big) << "output of " << r.out.size() << " bytes differs";

  // A child that reads only part of its input, or none of it: the rest is
  // dropped without harming us (no SIGPIPE) or blocking.
  Command head = Sh("head -c 5");
  head.input = big;
  ASSERT_FALSE(proc::Run(Context::Background(), head, r));
  // head -c 5 reads "0\n1\n2" and exits, leaving the rest of the input unread.
  EXPECT_EQ(r.out, "0\n1\n2");
  Command t;
  t.path = "true";
  t.input = big;
  EXPECT_FALSE(proc::Run(Context::Background(), t, r));

  // No input: stdin is empty, not ours.
  ASSERT_FALSE(proc::Run(Context::Background(), Sh("wc -c"), r));
  // wc -c counts 0 bytes, so stdin is an empty stream and not the test process's own stdin.
  EXPECT_EQ(r.out, "0\n");
}

TEST(ProcessRun, EnvironmentAndFolder) {
  // ${VAR-unset} prints "unset" only when the variable is absent, which tells a missing variable
  // from an empty one.
  Command s = Sh("echo \"${ONLY-unset}:${KORVEL_PROC_TEST-unset}\"");
  setenv("KORVEL_PROC_TEST", "inherited", 1);
  Result r;
  ASSERT_FALSE(proc::Run(Context::Background(), s, r));
  EXPECT_EQ(r.out, "unset:inherited\n");

  // An explicit env replaces the inherited environment entirely: ONLY appears and the inherited
  // variable is gone.
  s.env = std::vector<std::string>{"ONLY=1"};
  ASSERT_FALSE(proc::Run(Context::Background(), s, r));
  EXPECT_EQ(r.out, "1:unset\n");
  unsetenv("KORVEL_PROC_TEST");

  bool found = false;
  // Environ yields NAME=value entries, and rfind at position 0 works as a starts-with test.
  for (const auto& kv : Environ()) found = found || kv.rfind("PATH=", 0) == 0;
  EXPECT_TRUE(found);

  testsupport::TempDir tmp;
  Command pwd = Sh("pwd -P");
  pwd.dir = tmp.path();
  ASSERT_FALSE(proc::Run(Context::Background(), pwd, r));
  char real[4096];
  // The temporary folder may lie behind a symlink, so the output of pwd -P is compared with the
  // resolved path.
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string(real) + "\n");

  pwd.dir = tmp / "missing";
  Error e = proc::Run(Context::Background(), pwd, r);
  // A missing working folder fails the start with a chdir error that names the folder.
  EXPECT_EQ(e.Message(), "chdir " + pwd.dir + ": no such file or directory");
  EXPECT_FALSE(base::IsNotFound(e));  // the program itself exists
}

TEST(ProcessRun, ProgramThatCannotStart) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "script", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string path;
    std::string error;
    bool notFound;
  };
  const Case cases[] = {
      {"korvel-no-such-program",
       "exec: \"korvel-no-such-program\": executable file not found in $PATH", true},
      {"/nonexistent/korvel", "fork/exec /nonexistent/korvel: no such file or directory", true},
      {tmp / "script", "fork/exec " + (tmp / "script") + ": permission denied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Command s;
    s.path = c.path;
    // A custom environment must not change the error messages, which are compared whole.
    s.env = std::vector<std::string>{"SECRET_TOKEN=hunter2"};
    Result r;
    Error e = proc::Run(Context::Background(), s, r);
    EXPECT_EQ(e.Message(), c.error);
    EXPECT_EQ(base::IsNotFound(e), c.notFound);
    EXPECT_FALSE(e.Is(ErrExitStatus()));
    // StartDetached must report the same error, and the same not-found verdict, as Run for the
    // same command.
    e = StartDetached(s);
    EXPECT_EQ(e.Message(), c.error);
    EXPECT_EQ(base::IsNotFound(e), c.notFound);
  }
}

TEST(ProcessRun, TimeLimitAndContextDeadline) {
  struct Case {
    const char* name;
    std::chrono::milliseconds specTimeout;
    bool ctxTimeout;
  };
  // Both cases set a 200 ms limit against a 30-second sleep; in the second case only the context
  // carries it.
  const Case cases[] = {{"command time-out", 200ms, false}, {"context deadline", 0ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command s;
    s.path = "sleep";
    s.args = {"30"};
    s.timeout = c.specTimeout;
    Context ctx = c.ctxTimeout ? Context::Background().WithTimeout(200ms) : Context::Background();
    Result r;
    Error e = proc::Run(ctx, s, r);
    EXPECT_TRUE(e.Is(base::DeadlineExceeded())) << e.Message();
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.canceled);
    // Reaching the limit ends the child with SIGTERM, reported as timedOut rather than canceled,
    // with a DeadlineExceeded error.
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.exitCode, -1);
  }

  // An already ended context starts nothing.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  testsupport::TempDir tmp;
  Result r;
  // The script would create the file if it ran, so the file's absence shows that no process was
  // started.
  Error e = proc::Run(done, Sh(": > " + (tmp / "ran")), r);
  EXPECT_TRUE(e.Is(base::Canceled()));
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(base::fs::Exists(tmp / "ran"));
}

TEST(ProcessRun, CancelReachesTheWholeGroupAndKillsAfterGrace) {
  testsupport::TempDir tmp;
  const std::string pidFile = tmp / "pid";
  struct Case {
    const char* name;
    std::string trap;  // how the shell treats SIGTERM
    int signal;        // what ends the shell
  };
  const Case cases[] = {
      {"polite", "", SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; ", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(base::fs::RemoveFile(pidFile));
    // Writing to a .tmp name and then renaming makes the pid file appear whole, so ReadPidFile
    // never reads half a number. The wait keeps the shell alive as long as the sleep.
    Command s = Sh(c.trap + "sleep 30 & echo $! > " + pidFile + ".tmp; mv " + pidFile + ".tmp " +
                pidFile + "; wait");
    // With the TERM trap the shell ignores SIGTERM, so once the 200 ms grace ends the runner sends
    // SIGKILL, which is what the second case expects.
    s.grace = 200ms;
    Child child;
    ASSERT_FALSE(Child::Start(s, child));
    int sleeper = ReadPidFile(pidFile);
    ASSERT_GT(sleeper, 0);
    // Running is still true because the shell is waiting on its sleep.
    EXPECT_TRUE(child.Running());

    Context ctx = Context::Background().WithCancel();
    // Cancels from another thread 20 ms after Wait has begun, so the cancel arrives while Wait is
    // blocked.
    std::thread canceller([&] {
      std::this_thread::sleep_for(20ms);
      ctx.Cancel();
    });
    Result r;
    Error e = child.Wait(ctx, r);
    canceller.join();
    EXPECT_TRUE(e.Is(base::Canceled())) << e.Message();
    EXPECT_TRUE(r.canceled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(child.Running());
    // The shell's own child was in the group and is gone as well.
    EXPECT_TRUE(Eventually([&] { return Dead(sleeper); })) << "pid " << sleeper << " survived";
    // Kills a survivor so a failed check leaves no stray sleep behind.
    if (!Dead(sleeper)) kill(sleeper, SIGKILL);
  }
}

TEST(ProcessChild, InterruptKillAndWait) {
  struct Case {
    bool kill;
    int signal;
    std::string error;
  };
  const Case cases[] = {{false, SIGTERM, "signal: terminated"}, {true, SIGKILL, "signal: killed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Command s;
    s.path = "sleep";
    s.args = {"30"};
    Child child;
    ASSERT_FALSE(Child::Start(s, child));
    EXPECT_GT(child.Pid(), 0);
    EXPECT_TRUE(child.Running());
    // A process-group id equal to the pid means the child leads its own group, which lets signals
    // sent to the group reach its descendants.
    EXPECT_EQ(getpgid(child.Pid()), child.Pid());  // its own process group
    c.kill ? child.Kill() : child.Interrupt();
    Result r;
    Error e = child.Wait(Context::Background(), r);
    EXPECT_EQ(e.Message(), c.error);
    EXPECT_TRUE(e.Is(ErrExitStatus()));
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.canceled);
    EXPECT_FALSE(child.Running());
    // A second Wait returns an error because the child has already been reaped.
    EXPECT_TRUE(child.Wait(Context::Background(), r));  // only once
    child.Kill();  // harmless after the end
  }

  // A moved child keeps working.
  Child a;
  ASSERT_FALSE(Child::Start(Sh("echo moved"), a));
  Child b = std::move(a);
  Result r;
  // The moved-to Child owns the process and its captured output.
  ASSERT_FALSE(b.Wait(Context::Background(), r));
  EXPECT_EQ(r.out, "moved\n");
}

TEST(ProcessChild, DroppedChildIsReapedInBackground) {
  int quick = -1, slow = -1;
  {
    Child c;
    ASSERT_FALSE(Child::Start(Sh("exit 0"), c));
    quick = c.Pid();
  }
  {
    // Writes 300000 bytes, then exec turns the shell into a 30-second sleep, so the pid kept here
    // is the sleep's.
    Command s = Sh("head -c 300000 /dev/zero; exec sleep 30");
    Child c;
    ASSERT_FALSE(Child::Start(s, c));
    slow = c.Pid();
  }
  ASSERT_EQ(kill(slow, 0), 0);  // dropping the child does not stop it
  kill(slow, SIGKILL);
  // Neither is left as a zombie: /proc forgets a pid only once it is reaped.
  EXPECT_TRUE(Eventually([&] { return ProcState(quick) == 0; }));
  EXPECT_TRUE(Eventually([&] { return ProcState(slow) == 0; }));
}

TEST(ProcessDetached, OutlivesTheProgramThatStartedIt) {
  Command helper;
  // Runs this test binary again. The added variable makes DetachHelper act during static
  // initialization and exit before any test runs.
  helper.path = SelfExe();
  helper.env = Environ();
  helper.env->push_back("KORVEL_PROCESS_TEST_DETACH=1");
  helper.capture = Capture::Separate;
  // The 60-second limit bounds the run if the helper hangs.
  helper.timeout = 60s;
  Result r;
  // Returns although the detached program keeps running: it does not hold
  // the helper's output pipes.
  Error e = proc::Run(Context::Background(), helper, r);
  ASSERT_FALSE(e) << e.Message() << " " << r.err;
  int pid = std::atoi(r.out.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(Dead(pid));
  // A session and process group different from the test's show that the detached program was moved
  // out of both.
  EXPECT_NE(getsid(pid), getsid(0));  // a session of its own
  EXPECT_NE(getpgid(pid), getpgid(0));
  kill(pid, SIGKILL);

  Command s;
  s.path = "sleep";
  s.args = {"30"};
  int direct = -1;
  ASSERT_FALSE(StartDetached(s, &direct));
  ASSERT_GT(direct, 0);
  EXPECT_NE(getsid(direct), getsid(0));
  kill(direct, SIGKILL);
}

TEST(ProcessRun, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> failures(6);
  for (int t = 0; t < 6; t++) {
    // Six threads each run four commands. Each thread writes only its own failure slot, so no lock
    // is needed, and any non-empty slot fails the test.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 4; i++) {
        std::string word = "w" + std::to_string(t) + "-" + std::to_string(i);
        Command s = Sh("printf %s \"$1\"; printf %s \"$1\" >&2");
        // With sh -c, the first argument after the script becomes $0 and the next becomes $1, so
        // word reaches the script as $1.
        s.args.push_back("sh");
        s.args.push_back(word);
        s.capture = Capture::Separate;
        Result r;
        Error e = proc::Run(Context::Background(), s, r);
        if (e || r.out != word || r.err != word) {
          failures[static_cast<std::size_t>(t)] = word + ": " + e.Message() + " [" + r.out + "]";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST(ProcessLookPath, FindsExecutablesOnly) {
  std::string sh = LookPath("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_EQ(sh[0], '/');
  EXPECT_EQ(access(sh.c_str(), X_OK), 0);
  // A name with a slash is returned as given when it names an executable file.
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(LookPath("korvel-no-such-program"), "");
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "data", "x", 0644);
  EXPECT_EQ(LookPath(tmp / "data"), "");  // not executable
  // A folder carries execute permission but is still refused.
  EXPECT_EQ(LookPath("/usr/bin"), "");       // a folder
  EXPECT_EQ(LookPath(""), "");
}

}  // namespace
