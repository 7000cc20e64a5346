// Facts about the running system and the small OS calls every package needs,
// written once: the OS and processor names, the text of an errno value, a
// write that finishes, temporary-name suffixes and a descriptor that closes
// itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::os {

// "linux", "darwin" or "windows": the name OS-dependent code takes as a value.
std::string RunningOS();
// "amd64" or "arm64".
std::string RunningArch();

// The English description of an errno value, starting in lower case
// ("no such file or directory"). It never depends on the user's locale:
// callers wrap it in a Chinese sentence of their own.
std::string ErrnoText(int err);

// "op path: reason"; ENOENT stays recognisable with IsNotFound().
Error PathError(std::string_view op, std::string_view path, int err);
// "rename from to: reason".
Error RenameError(std::string_view from, std::string_view to, int err);

// Writes all of data, going on after short writes and interruptions. A
// failure is PathError("write", path, errno); the second form gives the
// errno value to a caller that cleans up before reporting.
Error WriteAll(int fd, std::string_view data, std::string_view path);
bool WriteAll(int fd, std::string_view data, int& err);

// kTempSuffixLength lower-case hex characters from the OS random source, for
// names of temporary files and folders (created exclusively, so a clash only
// costs a retry). Sweepers of leftovers recognise the names by this length.
inline constexpr std::size_t kTempSuffixLength = 16;
std::string TempSuffix();

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (its close error is not wanted here) and holds fd.
  void Reset(int fd = -1);
  // Closes the descriptor and reports a failed close as PathError("close", path, …):
  // for a written file, the last chance to hear about a lost write.
  Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

}  // namespace base::os
