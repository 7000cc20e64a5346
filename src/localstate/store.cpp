// The local state directory: process lock, record names, capped reads and
// atomic writes.
#include "localstate/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/json.h"
#include "base/os.h"

namespace localstate {

const base::Error& ErrInUse() {
  static const base::Error e = base::Error::New("此数据目录已被另一个Korvelin进程使用");
  return e;
}
const base::Error& ErrDamaged() {
  static const base::Error e = base::Error::New("本地操作记录损坏，未继续写入");
  return e;
}
const base::Error& ErrExtra() {
  static const base::Error e = base::Error::New("本地操作记录包含多余内容");
  return e;
}
const base::Error& ErrBadName() {
  static const base::Error e = base::Error::New("无效的本地记录名称");
  return e;
}

namespace {

base::Error sysError(const std::string& what, int err) {
  return base::Error::New(what + ": " + base::os::ErrnoText(err));
}

// An open-file-description lock on the first byte: it conflicts with every
// other open of the file, in this process or another, and goes away with the
// descriptor (so also when the process dies).
base::Error lockFirstByte(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return {};
  int err = errno;
  if (err == EAGAIN || err == EACCES) return ErrInUse();
  return sysError("锁定本地数据目录失败", err);
}

constexpr std::string_view kJournalPrefix = ".journal-";

// The temporary file of one of our writes: ".journal-" + record name + "-" +
// the lower-case hex suffix of every temporary name. Nothing else in the
// directory is touched.
bool isOurJournal(std::string_view name) {
  constexpr std::size_t kSuffix = base::os::kTempSuffixLength;
  if (name.size() < kJournalPrefix.size() + 1 + 1 + kSuffix) return false;
  if (name.substr(0, kJournalPrefix.size()) != kJournalPrefix) return false;
  if (name[name.size() - kSuffix - 1] != '-') return false;
  for (char c : name.substr(name.size() - kSuffix))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes the temporary files that writes cut short by a crash left behind.
// Only the owner of the directory may do this: in any other process such a
// file may be a write in progress. Best effort: a file that cannot be
// removed now is tried again at the next start and harms no record.
void sweepJournals(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!isOurJournal(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dfd, e->d_name, 0);  // see above: a leftover that stays is retried next start
  }
  ::closedir(d);
}

}  // namespace

struct Store::Lock {
  int fd = -1;
  ~Lock() {
    if (fd >= 0) ::close(fd);
  }
};

Store::Store(std::string dir) : dir_(std::move(dir)) {}
Store::~Store() {
  // A destructor has nobody to tell; the lock file's lock ends with its
  // descriptor whatever close says.
  (void)Close();
}

base::Error Store::Open(const std::string& dir, std::unique_ptr<Store>& out) {
  if (dir.empty() || !base::fs::IsAbs(dir)) return base::Error::New("本地数据目录必须是绝对路径");
  if (auto e = base::fs::MakeDirs(dir, 0700)) return e;
  std::string lockPath = base::fs::Join(dir, ".owner.lock");
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("打开 " + lockPath + " 失败", errno);
  if (auto e = lockFirstByte(fd)) {
    ::close(fd);
    return e;
  }
  sweepJournals(dir);
  std::unique_ptr<Store> s(new Store(dir));
  s->lock_ = std::make_unique<Lock>();
  s->lock_->fd = fd;
  out = std::move(s);
  return {};
}

base::Error Store::Close() {
  std::lock_guard<std::mutex> g(mu_);
  lock_.reset();
  return {};
}

base::Error Store::path(std::string_view name, std::string& out) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return ErrBadName();
  out = base::fs::Join(dir_, name);
  return {};
}

base::Error Store::ReadJSON(std::string_view name, nlohmann::ordered_json& out) const {
  std::string p;
  if (auto e = path(name, p)) return e;
  std::string data;
  if (auto e = base::fs::ReadFile(p, data, kMaxRecord)) {
    if (e.Is(base::fs::ErrTooLarge())) return ErrDamaged();
    return e;
  }
  base::json::Value v;
  if (auto e = base::json::Parse(data, v)) {
    if (e.Is(base::json::ErrExtra())) return ErrExtra();
    return ErrDamaged();
  }
  out = std::move(v);
  return {};
}

base::Error Store::WriteJSON(std::string_view name, const nlohmann::ordered_json& v) const {
  std::string p;
  if (auto e = path(name, p)) return e;
  std::string text;
  try {
    text = base::json::Encode(v);
  } catch (const std::exception& ex) {
    return base::Error::New(std::string("记录无法编码：") + ex.what());
  }
  base::fs::WriteOptions opts;
  opts.mode = 0600;
  opts.tempPrefix = std::string(kJournalPrefix);
  return base::fs::WriteAtomic(p, text, opts);
}

base::Error Store::Remove(std::string_view name) const {
  std::string p;
  if (auto e = path(name, p)) return e;
  return base::fs::RemoveFile(p);
}

}  // namespace localstate
