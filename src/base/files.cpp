/*
 * Wraps POSIX calls into file helpers that return Error values: whole-file reads with a size cap,
 * atomic replacement through a temporary file and rename, folder creation and tree removal,
 * lexical path handling, canonical paths, a write lock and per-user folder lookup. The string-only
 * helpers Clean, Join, Dir and Base underpin the rest, and Rel builds on Clean to give Within its
 * containment test. Tree removal descends through descriptors opened relative to each parent
 * rather than by full path. FileLock holds its lock through one owned descriptor that Release or
 * the destructor closes.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/os.h"

namespace base::fs {
namespace {

using os::PathError;

// Negative descriptors are skipped, so callers may pass -1 after a descriptor was already closed;
// the result of close is dropped.
void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The path of targpath relative to basepath, both clean Unix paths, with
// ".." steps where targpath is outside; nullopt when it cannot be computed
// (one absolute and the other not).
std::optional<std::string> Rel(const std::string& basepath, const std::string& targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  // Equal paths are settled first. Without this, the walk below would run off the end of both
  // strings with nothing different to stop it.
  if (targ == base) return std::string(".");
  // "." becomes empty so a relative base and target share no leading element. For example,
  // Rel(".", "a") gives "a" and not "../a".
  if (base == ".") base.clear();
  if (targ == ".") targ.clear();
  bool baseSlashed = !base.empty() && base[0] == '/';
  bool targSlashed = !targ.empty() && targ[0] == '/';
  if (baseSlashed != targSlashed) return std::nullopt;
  std::size_t bl = base.size(), tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') bi++;
    while (ti < tl && targ[ti] != '/') ti++;
    // Advances one element at a time while both agree. With base "a/b" and targ "a/c", "a"
    // matches, b0 and t0 move to 2, then "b" against "c" breaks the loop.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  // A base that still has ".." left over after the shared prefix would need the name of the folder
  // above it, which a lexical walk cannot know.
  if (base.compare(b0, bi - b0, "..") == 0) return std::nullopt;
  // Each base element left over needs one "..". With the "a/b" against "a/c" example, one element
  // "b" remains, giving "..", and then the rest of the target makes "../c".
  if (b0 != bl) {
    std::string out = "..";
    for (std::size_t i = b0; i < bl; i++) {
      if (base[i] == '/') out += "/..";
    }
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  // Base is a prefix of the target, so the result is the target's remaining elements. For example,
  // base "a" and targ "a/b" give "b".
  return targ.substr(t0);
}

Error RemoveTreeAt(int parentFd, const std::string& name, const std::string& shown) {
  // A missing entry counts as already removed.
  if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  const int unlinkErr = errno;
  // Unlinking a folder fails with EISDIR on Linux and EPERM elsewhere; any other error is real.
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return PathError("remove", shown, unlinkErr);
  // A folder: open it without following a link that may have replaced it.
  int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a folder after all: the unlink itself was refused.
    if (errno == ENOTDIR || errno == ELOOP) return PathError("remove", shown, unlinkErr);
    return PathError("open", shown, errno);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return PathError("open", shown, e);
  }
  std::vector<std::string> names;
  // Names are gathered before anything is removed, because POSIX leaves it unspecified whether
  // readdir still sees entries deleted while it iterates.
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  Error first;
  for (const auto& n : names) {
    // Children are named relative to the opened folder's descriptor, so a rename of an ancestor
    // cannot redirect the removal. shown only feeds error messages.
    Error e = RemoveTreeAt(::dirfd(d), n, shown + "/" + n);
    // Removal continues past a failing child so as much as possible goes, and the first error is
    // kept.
    if (e && !first) first = e;
  }
  ::closedir(d);
  // The folder itself is left in place when any child remained, since rmdir would fail on it
  // anyway.
  if (first) return first;
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return PathError("remove", shown, errno);
  }
  return {};
}

}  // namespace

const Error& ErrTooLarge() {
  // Built once on first use; every call returns the same object, which ReadFile attaches as the
  // cause of its too-large error.
  static const Error e = Error::New("file too large");
  return e;
}

const Error& ErrLocked() {
  static const Error e = Error::New("file is locked by another holder");
  return e;
}

Error ReadFile(const std::string& path, std::string& out, std::size_t cap) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st {};
  // A folder can be opened read-only, and read on it then fails with an unhelpful error, so it is
  // refused up front as EISDIR.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return PathError("read", path, EISDIR);
  }
  auto tooLarge = [&] {
    // Any partial content is discarded, so out is empty on every error.
    out.clear();
    return Error::WithCause("read " + path + ": file too large (more than " + std::to_string(cap) +
                                " bytes)",
                            ErrTooLarge());
  };
  // A regular file already larger than cap is refused without reading a byte; the loop below still
  // checks growth and non-regular files.
  if (cap > 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > cap) {
    ::close(fd);
    return tooLarge();
  }
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      out.clear();
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while we read it, or not be a regular file at all.
    if (cap > 0 && out.size() > cap) {
      ::close(fd);
      return tooLarge();
    }
  }
  ::close(fd);
  return {};
}

Error WriteAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  const std::string dir = Dir(path);
  const std::string base = Base(path);
  // These bases name no file that could be replaced, e.g. path "/" or "a/..".
  if (base == "/" || base == "." || base == "..") return PathError("write", path, EISDIR);

  unsigned mode = 0600;
  if (opts.mode) {
    // Only permission, setuid, setgid and sticky bits are kept, e.g. 0100644 becomes 0644.
    mode = *opts.mode & 07777;
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  std::string tmp;
  int fd = -1;
  // The temporary file sits in the target's folder so rename stays on one file system. O_EXCL with
  // O_NOFOLLOW never reuses an existing name or a link; up to 100 fresh suffixes are tried on a
  // name clash.
  for (int attempt = 0; attempt < 100; attempt++) {
    tmp = Join(dir, opts.tempPrefix + base + "-" + os::TempSuffix());
    // Created 0600 so the data is private until fchmod sets the final mode just before the rename.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return PathError("write", path, errno);

  auto fail = [&](int err, std::string_view op) {
    CloseQuietly(fd);
    ::unlink(tmp.c_str());
    return PathError(op, path, err);
  };
  int err = 0;
  if (!os::WriteAll(fd, data, err)) return fail(err, "write");
  if (::fchmod(fd, mode) != 0) return fail(errno, "chmod");
  if (::fsync(fd) != 0) return fail(errno, "sync");
  int rc = ::close(fd);
  // Cleared before the check so fail's CloseQuietly does not close the same number a second time.
  fd = -1;
  if (rc != 0) return fail(errno, "write");
  // rename replaces path in one step, so readers see either the old or the new content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno, "rename");

  // From here the new content is what every reader of path sees: the write
  // has happened and is reported so. Flushing the folder only makes the new
  // name survive a power loss; where that fails (or the file system cannot
  // sync folders), there is nothing left to undo and nothing the caller
  // could do differently.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);  // best effort, see above
    ::close(dfd);
  }
  return {};
}

Error MakeDirs(const std::string& path, unsigned mode) {
  // An empty path names nothing to create.
  if (path.empty()) return PathError("mkdir", path, ENOENT);
  const std::string clean = Clean(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create each missing level from the top down.
  std::size_t pos = clean[0] == '/' ? 1 : 0;
  for (;;) {
    std::size_t next = clean.find('/', pos);
    std::string part = clean.substr(0, next);
    if (::mkdir(part.c_str(), mode) != 0) {
      int e = errno;
      // EEXIST covers levels that already exist or were created meanwhile by someone else; the
      // stat then confirms the level is a folder.
      if (e != EEXIST) return PathError("mkdir", part, e);
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return PathError("mkdir", part, ENOTDIR);
      }
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  return {};
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  // out[0, w) is the result so far; w moves back when ".." removes an element.
  std::string out(n + 2, '\0');
  std::size_t w = 0;
  auto put = [&](char c) { out[w++] = c; };
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    put('/');
    // dotdot marks how far back ".." may cut; in a rooted path it never removes the leading "/",
    // so "/.." cleans to "/".
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (w > dotdot) {
        // Cuts back to the previous separator. "/a/b/.." has w at 4, stepping back to 2 gives
        // "/a".
        w--;
        while (w > dotdot && out[w] != '/') w--;
      } else if (!rooted) {
        if (w > 0) put('/');
        put('.');
        put('.');
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) put('/');
      for (; r < n && path[r] != '/'; r++) put(path[r]);
    }
  }
  // A path that cancels out entirely, such as "a/..", is ".".
  if (w == 0) return ".";
  out.resize(w);
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining with an empty part only cleans the other, so Join("", "x/") gives "x" without a
  // leading "/".
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s += '/';
  s += b;
  return Clean(s);
}

std::string Dir(std::string_view path) {
  std::size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  // The text up to and including the last "/" is cleaned, so "a/b/" gives "a/b" and "/x" gives
  // "/".
  return Clean(path.substr(0, i + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  // Only separators were present, e.g. "///" gives "/".
  if (path.empty()) return "/";
  return std::string(path);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Error CanonicalPath(const std::string& path, std::string& out) {
  out.clear();
  std::string cur = Clean(path);
  std::string rest;
  // Climbs one level per failed realpath, moving each missing name into rest. For example, with
  // "/h/u/new/f" where new does not exist, rest becomes "new/f" and "/h/u" is resolved, then
  // joined.
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) {
      out = rest.empty() ? std::string(buf) : Join(buf, rest);
      return {};
    }
    int e = errno;
    std::string parent = Dir(cur);
    // Stops at the top ("/" or "."), where Dir returns its own input, or on any error other than a
    // missing path.
    if (e != ENOENT || parent == cur) return PathError("resolve", cur, e);
    std::string base = Base(cur);
    rest = rest.empty() ? base : base + "/" + rest;
    cur = parent;
  }
}

bool Within(const std::string& path, const std::string& root) {
  auto rel = Rel(root, path);
  if (!rel) return false;
  // Anything Rel reports as climbing out starts with "..". For example, root "/a" and path "/ab"
  // give "../ab", so it is not within.
  return *rel != ".." && rel->rfind("../", 0) != 0;
}

FileLock::FileLock() = default;
FileLock::~FileLock() { Release(); }
// The source drops its descriptor, so only one object ever closes it.
FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The lock already held here is released before taking over the other one.
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Error FileLock::Acquire(const std::string& path, FileLock& out) {
  // Any earlier lock held by out is given up first, so out holds nothing after a failure.
  out.Release();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return PathError("lock", path, errno);
  // Open-file-description locks belong to this open, so a second open of the
  // same file in this process conflicts too (classic POSIX locks would not).
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // A length of 0 locks from offset 0 to the end of the file, including bytes added later.
  fl.l_len = 0;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    // Both codes mean a conflicting lock is held; F_OFD_SETLK does not wait.
    if (e == EAGAIN || e == EACCES) {
      return Error::WithCause("lock " + path + ": " + ErrLocked().Message(), ErrLocked());
    }
    return PathError("lock", path, e);
  }
  out.fd_ = fd;
  return {};
}

bool FileLock::Held() const { return fd_ >= 0; }

void FileLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int FileLock::fd() const { return fd_; }

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  if (h != nullptr && *h != '\0') return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  // getpwuid_r reports ERANGE when the buffer is too small; the buffer doubles each time up to 1
  // MiB.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (result != nullptr && result->pw_dir != nullptr) return result->pw_dir;
  // No home folder is known: empty string.
  return "";
}

std::string ConfigDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute value is used, as the XDG base-directory rules require.
  if (x != nullptr && x[0] == '/') return x;
  std::string home = HomeDir();
  if (home.empty()) return "";
  return Join(home, ".config");
}

Error MakeTempDir(const std::string& prefix, std::string& out) {
  out.clear();
  // The prefix must be one name, so the folder lands directly under the temp root.
  if (prefix.find('/') != std::string::npos) {
    return Error::New("mkdtemp " + prefix + ": prefix contains a path separator");
  }
  const char* t = std::getenv("TMPDIR");
  std::string root = (t != nullptr && t[0] == '/') ? Clean(t) : "/tmp";
  std::string tmpl = Join(root, prefix + "XXXXXX");
  // mkdtemp replaces the trailing six X characters in place and creates the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return PathError("mkdtemp", tmpl, errno);
  out = tmpl;
  return {};
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  std::string clean = Clean(path);
  std::string base = Base(clean);
  // Removing ".", ".." or the root itself is refused with EINVAL.
  if (base == "." || base == ".." || base == "/") {
    return PathError("remove", path, EINVAL);
  }
  std::string dir = Dir(clean);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    // A missing parent means the tree is already gone.
    if (errno == ENOENT) return {};
    return PathError("remove", path, errno);
  }
  Error e = RemoveTreeAt(dfd, base, clean);
  ::close(dfd);
  return e;
}

}  // namespace base::fs
