/*
 * Implements the shared test helpers: a private temporary folder made with mkdtemp and removed
 * recursively, file writing and reading that report failures through gtest, and bounded waits.
 * WaitUntil polls a predicate and WaitChild polls waitpid through it, so a child is reaped as soon
 * as it is seen to end. A wait that passes its bound ends the whole binary through Hung.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder owner-only. Without a folder no
  // test can run, so failure aborts.
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give write access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped, so a folder outside reached through a link is never chmodded. An error
    // ends the walk, but removal is still tried.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string SourceDir() {
  const char* v = std::getenv("KORVEL_SOURCE_DIR");
  return v ? v : std::filesystem::current_path().string();
}

std::string BinaryDir() {
  const char* v = std::getenv("KORVEL_BINARY_DIR");
  return v ? v : std::filesystem::current_path().string();
}

void WriteFile(const std::string& path, const std::string& data, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f.good()) << "cannot write " << path;
  f << data;
  f.close();
  // The mode is applied after the data is written, so a read-only mode cannot block the write
  // itself.
  chmod(path.c_str(), mode);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f.good()) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void Hung(std::string_view what, std::chrono::milliseconds bound) {
  std::fprintf(stderr, "\nFAILED: waited %lld ms for %.*s; it never came. Ending the test binary.\n",
               static_cast<long long>(bound.count()), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers, so a hung thread or future is never waited on;
  // the binary ends with status 3.
  std::_Exit(3);
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    // pred is always tried at least once, even with a zero bound, with 5 ms sleeps between tries.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int WaitChild(pid_t pid, std::string_view what, std::chrono::milliseconds bound) {
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child runs; any other result ends the wait.
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, bound);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    Hung(what, bound);
  }
  return status;
}

}  // namespace testsupport
