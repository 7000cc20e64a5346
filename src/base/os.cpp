#include "base/os.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"

namespace base::os {

std::string RunningOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string RunningArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "amd64";
#endif
}

std::string ErrnoText(int err) {
  // strerrordesc_np is the untranslated text; strerror follows LC_MESSAGES.
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : "errno " + std::to_string(err);
  // "No such file" reads "no such file" inside a sentence; "EOF"-like
  // acronyms keep their capitals.
  if (!s.empty() && IsAsciiUpper(s[0]) && !(s.size() > 1 && IsAsciiUpper(s[1]))) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(err);
  if (err == ENOENT) return Error::WithCause(std::move(msg), NotFound());
  return Error::New(std::move(msg));
}

Error RenameError(std::string_view from, std::string_view to, int err) {
  return Error::New("rename " + std::string(from) + " " + std::string(to) + ": " + ErrnoText(err));
}

bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  int err = 0;
  if (!WriteAll(fd, data, err)) return PathError("write", path, err);
  return {};
}

std::string TempSuffix() {
  unsigned char b[8];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    // getrandom does not fail for small requests on a booted system; should
    // it, a per-process counter is still unique within this process, and
    // creation is exclusive anyway.
    static std::atomic<unsigned long long> counter{0};
    unsigned long long v = (static_cast<unsigned long long>(getpid()) << 32) ^ ++counter;
    std::memcpy(b, &v, sizeof b);
  }
  std::string s;
  for (unsigned char c : b) AppendHexByte(s, c);
  return s;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close(std::string_view path) {
  const int fd = Release();
  if (fd >= 0 && ::close(fd) != 0) return PathError("close", path, errno);
  return {};
}

}  // namespace base::os
