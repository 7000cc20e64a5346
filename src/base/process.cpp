#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/os.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace base::proc {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string SignalText(int sig) {
  const char* d = sigdescr_np(sig);
  return LowerFirst(d ? d : "signal " + std::to_string(sig));
}

// The start failed: "fork/exec path: reason"; a missing program stays
// recognisable with IsNotFound.
Error ExecError(const std::string& path, int err) {
  std::string msg = "fork/exec " + path + ": " + os::ErrnoText(err);
  if (err == ENOENT) return Error::WithCause(std::move(msg), NotFound());
  return Error::New(std::move(msg));
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Everything the exec needs, built before any process is created so the
// child side runs no allocation.
struct Prepared {
  std::string path;  // resolved program
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: inherit environ
  std::string dir;
};

Error Prepare(const Command& command, Prepared& p) {
  if (command.path.empty()) return Error::New("exec: no command");
  if (command.path.find('/') == std::string::npos) {
    p.path = LookPath(command.path);
    if (p.path.empty()) {
      return Error::WithCause("exec: \"" + command.path + "\": executable file not found in $PATH",
                              NotFound());
    }
  } else {
    p.path = command.path;
  }
  if (!command.dir.empty()) {
    struct stat st {};
    if (::stat(command.dir.c_str(), &st) != 0) {
      return Error::New("chdir " + command.dir + ": " + os::ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Error::New("chdir " + command.dir + ": " + os::ErrnoText(ENOTDIR));
    p.dir = command.dir;
  }
  p.argStore.reserve(command.args.size() + 1);
  p.argStore.push_back(command.path);
  for (const auto& a : command.args) p.argStore.push_back(a);
  for (auto& a : p.argStore) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  if (command.env) {
    for (const auto& e : *command.env) p.envp.push_back(const_cast<char*>(e.c_str()));
    p.envp.push_back(nullptr);
  }
  return {};
}

char** EnvOf(Prepared& p) { return p.envp.empty() ? environ : p.envp.data(); }

// A pipe whose both ends are closed on exec, so concurrent starts in other
// threads never inherit it.
bool MakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

// Keeps at most cap bytes of a stream; the rest is read and dropped.
void Keep(std::string& buf, const char* data, std::size_t n, std::size_t cap) {
  if (buf.size() >= cap) return;
  buf.append(data, std::min(n, cap - buf.size()));
}

}  // namespace

const Error& ErrExitStatus() {
  static const Error e = Error::New("exit status");
  return e;
}

namespace {

// State shared between the Child, its monitor thread and cancel callbacks.
// The monitor thread pumps stdin and the output pipes, notices the exit and
// reaps the child; only it calls waitpid, and it does so holding mu, so a pid
// is never signalled after it has been reaped (and possibly reused).
struct State {
  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool exited = false;
  bool done = false;  // monitor finished: output complete
  int status = 0;
  bool statusKnown = false;
  std::string out, err;

  // Sends sig to the child's process group (and to the child itself if it
  // left the group). Caller holds mu.
  void SignalLocked(int sig) {
    if (exited || pid <= 0) return;
    ::kill(-pid, sig);
    if (::getpgid(pid) != pid) ::kill(pid, sig);
  }
};

struct MonitorArgs {
  std::shared_ptr<State> st;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  std::string input;
  std::size_t cap = 0;
};

// Reads what is available from fd into buf. Returns false on end of stream.
bool Pump(int fd, std::string& buf, std::size_t cap, std::size_t limit = SIZE_MAX) {
  char chunk[65536];
  std::size_t total = 0;
  while (total < limit) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit - total));
    if (n > 0) {
      Keep(buf, chunk, static_cast<std::size_t>(n), cap);
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of stream or a read error
  }
  return true;
}

void Monitor(MonitorArgs a) {
  // A child that stops reading its input must not kill us with SIGPIPE: keep
  // the signal blocked on this thread and discard it when a write fails.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  State& st = *a.st;
  std::string outBuf, errBuf;
  std::size_t written = 0;
  int idle = 1;  // fallback poll interval (ms) when the kernel has no pidfd
  for (;;) {
    pollfd fds[4];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1;
    if (a.pidfd >= 0) fds[n++] = {a.pidfd, POLLIN, 0};
    if (a.in >= 0) {
      iIn = n;
      fds[n++] = {a.in, POLLOUT, 0};
    }
    if (a.out >= 0) {
      iOut = n;
      fds[n++] = {a.out, POLLIN, 0};
    }
    if (a.err >= 0) {
      iErr = n;
      fds[n++] = {a.err, POLLIN, 0};
    }
    int timeout = a.pidfd >= 0 ? -1 : idle;
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc < 0 && errno != EINTR) {
      // poll cannot fail with valid arguments; avoid spinning regardless.
      ::usleep(10000);
    }
    if (rc > 0) idle = 1;
    else if (a.pidfd < 0) idle = std::min(idle * 2, 50);

    if (iIn >= 0 && fds[iIn].revents != 0) {
      while (written < a.input.size()) {
        ssize_t w = ::write(a.in, a.input.data() + written, a.input.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (w < 0 && errno == EPIPE) {
          timespec zero{0, 0};
          sigtimedwait(&pipeSet, nullptr, &zero);
        }
        written = a.input.size();  // the child does not want the rest
      }
      if (written >= a.input.size()) CloseFd(a.in);
    }
    if (iOut >= 0 && fds[iOut].revents != 0 && !Pump(a.out, outBuf, a.cap)) CloseFd(a.out);
    if (iErr >= 0 && fds[iErr].revents != 0 && !Pump(a.err, errBuf, a.cap)) CloseFd(a.err);

    if (a.pidfd >= 0 && (fds[0].revents == 0)) continue;
    std::lock_guard<std::mutex> lk(st.mu);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(st.pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) continue;
    st.exited = true;
    if (r == st.pid) {
      st.status = status;
      st.statusKnown = true;
    }
    break;
  }

  // The child is gone. What it wrote before exiting is already in the pipes;
  // take exactly that, and do not wait for descendants that may still hold
  // the pipes open.
  CloseFd(a.in);
  for (auto [fd, buf] : {std::pair<int*, std::string*>{&a.out, &outBuf}, {&a.err, &errBuf}}) {
    if (*fd < 0) continue;
    int avail = 0;
    if (::ioctl(*fd, FIONREAD, &avail) == 0 && avail > 0) {
      Pump(*fd, *buf, a.cap, static_cast<std::size_t>(avail));
    }
    CloseFd(*fd);
  }
  CloseFd(a.pidfd);
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.out = std::move(outBuf);
    st.err = std::move(errBuf);
    st.done = true;
  }
  st.cv.notify_all();
}

}  // namespace

struct Child::Impl {
  std::shared_ptr<State> st;
  std::thread monitor;
  SteadyClock::time_point started;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds grace{0};
  bool waited = false;

  ~Impl() {
    if (!monitor.joinable()) return;
    bool finished;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      finished = st->done;
    }
    // A child still running is left to its monitor thread, which reaps it
    // (and keeps draining its output) when it ends; the thread holds only
    // the shared state.
    if (finished) {
      monitor.join();
    } else {
      monitor.detach();
    }
  }
};

Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Error Child::Start(const Command& command, Child& out) {
  out.impl_.reset();
  Prepared p;
  if (Error e = Prepare(command, p)) return e;

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    for (int* pp : {inPipe, outPipe, errPipe}) {
      CloseFd(pp[0]);
      CloseFd(pp[1]);
    }
  };
  auto pipeFailed = [&] {
    int e = errno;
    cleanup();
    return Error::New("pipe: " + os::ErrnoText(e));
  };

  if (!command.input.empty()) {
    if (!MakePipe(inPipe)) return pipeFailed();
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (command.capture) {
    case Capture::None:
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      break;
    case Capture::Combined:
      if (!MakePipe(outPipe)) return pipeFailed();
      posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
      posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
      break;
    case Capture::Separate:
      if (!MakePipe(outPipe) || !MakePipe(errPipe)) return pipeFailed();
      posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
      posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
      break;
    case Capture::Inherit:
      break;
  }
  if (!p.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, p.dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // Own process group (signals reach the child's own children too), default
  // signal handling and an empty mask whatever this thread has.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, p.path.c_str(), &fa, &attr, p.argv.data(), EnvOf(p));
  if (rc != 0) {
    cleanup();
    return ExecError(p.path, rc);
  }
  CloseFd(inPipe[0]);
  CloseFd(outPipe[1]);
  CloseFd(errPipe[1]);

  auto st = std::make_shared<State>();
  st->pid = pid;
  MonitorArgs args;
  args.st = st;
  args.pidfd = OpenPidFd(pid);
  args.in = inPipe[1];
  args.out = outPipe[0];
  args.err = errPipe[0];
  args.input = command.input;
  args.cap = command.maxOutput;
  for (int fd : {args.in, args.out, args.err}) {
    if (fd >= 0) SetNonBlocking(fd);
  }
  auto impl = std::make_unique<Impl>();
  impl->st = st;
  impl->started = SteadyClock::now();
  impl->timeout = command.timeout;
  impl->grace = command.grace;
  try {
    impl->monitor = std::thread(Monitor, std::move(args));
  } catch (const std::system_error& e) {
    // Without a monitor nobody would reap the child: stop it here.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    for (int fd : {args.pidfd, inPipe[1], outPipe[0], errPipe[0]}) {
      if (fd >= 0) ::close(fd);
    }
    return Error::New(std::string("start monitor thread: ") + e.what());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out.impl_ = std::move(impl);
  return {};
}

int Child::Pid() const { return impl_ ? impl_->st->pid : -1; }

bool Child::Running() const {
  if (!impl_) return false;
  std::lock_guard<std::mutex> lk(impl_->st->mu);
  return !impl_->st->exited;
}

void Child::Interrupt() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lk(impl_->st->mu);
  impl_->st->SignalLocked(SIGTERM);
}

void Child::Kill() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lk(impl_->st->mu);
  impl_->st->SignalLocked(SIGKILL);
}

Error Child::Wait(const Context& ctx, Result& result) {
  result = Result{};
  if (!impl_) return Error::New("exec: not started");
  if (impl_->waited) return Error::New("exec: Wait was already called");
  impl_->waited = true;
  State& st = *impl_->st;

  std::optional<SteadyClock::time_point> limit;
  if (impl_->timeout.count() > 0) limit = impl_->started + impl_->timeout;
  std::optional<SteadyClock::time_point> ctxDeadline = ctx.GetDeadline();

  std::weak_ptr<State> weak = impl_->st;
  auto id = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      { std::lock_guard<std::mutex> lk(s->mu); }
      s->cv.notify_all();
    }
  });

  Error stopCause;
  std::unique_lock<std::mutex> lk(st.mu);
  while (!st.exited) {
    auto now = SteadyClock::now();
    if (ctx.Done()) {
      stopCause = ctx.Cause();
      if (!stopCause) stopCause = ctx.Err();
      if (!stopCause) stopCause = Canceled();
      break;
    }
    if ((limit && now >= *limit) || (ctxDeadline && now >= *ctxDeadline)) {
      stopCause = DeadlineExceeded();
      break;
    }
    std::optional<SteadyClock::time_point> wake = limit;
    if (ctxDeadline && (!wake || *ctxDeadline < *wake)) wake = ctxDeadline;
    if (wake) {
      st.cv.wait_until(lk, *wake);
    } else {
      st.cv.wait(lk);
    }
  }
  if (stopCause && !st.exited) {
    result.timedOut = stopCause.Is(DeadlineExceeded());
    result.canceled = !result.timedOut;
    st.SignalLocked(SIGTERM);
    if (!st.cv.wait_for(lk, impl_->grace, [&] { return st.exited; })) {
      st.SignalLocked(SIGKILL);
    }
  } else {
    stopCause = Error();
  }
  st.cv.wait(lk, [&] { return st.done; });
  lk.unlock();
  ctx.RemoveCallback(id);
  if (impl_->monitor.joinable()) impl_->monitor.join();

  result.out = std::move(st.out);
  result.err = std::move(st.err);
  if (!st.statusKnown) {
    if (stopCause) return stopCause;
    return Error::New("wait: the child's exit status was collected elsewhere");
  }
  if (WIFEXITED(st.status)) {
    result.exitCode = WEXITSTATUS(st.status);
  } else if (WIFSIGNALED(st.status)) {
    result.signal = WTERMSIG(st.status);
  }
  if (stopCause) return stopCause;
  if (result.exitCode == 0) return {};
  std::string msg;
  if (result.signal != 0) {
    msg = "signal: " + SignalText(result.signal);
    if (WCOREDUMP(st.status)) msg += " (core dumped)";
  } else {
    msg = "exit status " + std::to_string(result.exitCode);
  }
  return Error::WithCause(std::move(msg), ErrExitStatus());
}

Error Run(const Context& ctx, const Command& command, Result& result) {
  result = Result{};
  if (ctx.Done()) {
    Error cause = ctx.Cause() ? ctx.Cause() : ctx.Err();
    result.timedOut = cause.Is(DeadlineExceeded());
    result.canceled = !result.timedOut;
    return cause;
  }
  Child child;
  if (Error e = Child::Start(command, child)) return e;
  return child.Wait(ctx, result);
}

namespace {

// Messages from the detached start's helper processes to us.
struct Report {
  // 'P': value is the started program's pid; 'E': value is the errno of the
  // fork or the exec; 'D': value is the errno of changing into the folder.
  int kind;
  int value;
};

[[noreturn]] void ReportAndExit(int fd, int kind, int value, int code) {
  Report r{kind, value};
  ssize_t ignored = ::write(fd, &r, sizeof r);
  (void)ignored;
  _exit(code);
}

}  // namespace

Error StartDetached(const Command& command, int* pidOut) {
  if (pidOut) *pidOut = -1;
  Prepared p;
  if (Error e = Prepare(command, p)) return e;
  char** envp = EnvOf(p);
  const char* dir = p.dir.empty() ? nullptr : p.dir.c_str();

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Error::New("open /dev/null: " + os::ErrnoText(errno));
  int rep[2];
  if (!MakePipe(rep)) {
    int e = errno;
    ::close(devnull);
    return Error::New("pipe: " + os::ErrnoText(e));
  }

  // Double fork: the middle process starts a new session, forks the program
  // and exits at once, so the program belongs to init and never becomes our
  // zombie. Only async-signal-safe calls below until exec.
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(devnull);
    ::close(rep[0]);
    ::close(rep[1]);
    return Error::New("fork: " + os::ErrnoText(e));
  }
  if (mid == 0) {
    ::close(rep[0]);
    ::setsid();
    pid_t pid = ::fork();
    if (pid < 0) ReportAndExit(rep[1], 'E', errno, 1);
    if (pid > 0) ReportAndExit(rep[1], 'P', pid, 0);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (dir != nullptr && ::chdir(dir) != 0) ReportAndExit(rep[1], 'D', errno, 127);
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.path.c_str(), p.argv.data(), envp);
    ReportAndExit(rep[1], 'E', errno, 127);
  }

  ::close(rep[1]);
  ::close(devnull);
  int status;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // Read until every writer is gone: the program's copy of the pipe closes
  // when its exec succeeds.
  std::string data;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(rep[0], buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(rep[0]);

  pid_t pid = -1;
  int startErr = 0;
  char startKind = 0;
  for (std::size_t off = 0; off + sizeof(Report) <= data.size(); off += sizeof(Report)) {
    Report r;
    std::memcpy(&r, data.data() + off, sizeof r);
    if (r.kind == 'P') {
      pid = r.value;
    } else {
      startErr = r.value;
      startKind = static_cast<char>(r.kind);
    }
  }
  if (startKind == 'D') return Error::New("chdir " + p.dir + ": " + os::ErrnoText(startErr));
  if (startKind == 'E') return ExecError(p.path, startErr);
  if (pid <= 0) return Error::New("fork/exec " + p.path + ": the helper process failed");
  if (pidOut) *pidOut = pid;
  return {};
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) out.emplace_back(*e);
  return out;
}

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return Executable(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = path.find(':', pos);
    std::string entry = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Relative entries (and the empty one, meaning ".") would run whatever
    // sits in the current folder; only absolute folders are searched.
    if (!entry.empty() && entry[0] == '/') {
      std::string candidate = entry;
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (Executable(candidate)) return candidate;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

}  // namespace base::proc
