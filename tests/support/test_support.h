// Small helpers shared by the test binaries.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>

namespace testsupport {

// A private temporary folder removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The source tree and the build tree (set by CTest; fall back to the working folder).
std::string SourceDir();
std::string BinaryDir();

// Writes a file (creating parents) or fails the test.
void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string ReadFileOrDie(const std::string& path);

// The bound of every wait in a test: far beyond a healthy run on a busy
// machine, well inside CTest's time-out, so a missing event fails with a
// message saying what never came instead of hanging.
inline constexpr std::chrono::seconds kWaitBound{60};

// Ends the test binary at once, naming what never came. Used where failing
// softly would still hang: a thread or std::async result left running keeps
// the test from ever returning.
[[noreturn]] void Hung(std::string_view what, std::chrono::milliseconds bound);

// Polls pred until it holds; false when bound passes first.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kWaitBound);

// The result of a future (std::future or std::shared_future), waited for at
// most bound.
template <class Future>
decltype(auto) Await(Future&& f, std::string_view what, std::chrono::milliseconds bound = kWaitBound) {
  if (f.wait_for(bound) != std::future_status::ready) Hung(what, bound);
  return f.get();
}

// Waits at most bound for a child process to end; its wait status. A child
// still running then is killed, reaped, and the test binary ends (Hung).
int WaitChild(pid_t pid, std::string_view what, std::chrono::milliseconds bound = kWaitBound);

}  // namespace testsupport
