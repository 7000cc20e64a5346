#include "startup/runtime.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/os.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/client.h"

namespace startup {
namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A fixture talks to a plain-http loopback site only, so it can never reach
// a real server; beyond that the site client's own rule for a base address
// holds, so nothing accepted here is refused later.
bool fixtureAPIAccepted(const std::string& raw) {
  base::url::URL u;
  if (base::url::Parse(raw, u) || !platform::ValidBase(raw)) return false;
  return u.scheme == "http" && base::url::LoopbackName(u);
}

// Reads at most a few bytes more than the marker: anything longer is wrong anyway.
base::Error readMarker(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::os::PathError("open", path, errno);
  out.clear();
  char buf[64];
  while (out.size() <= kFixtureMarker.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::os::PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

// A claim in progress writes the whole marker to a file of this prefix and
// then links it into place, so the marker appears complete or not at all.
constexpr std::string_view kClaimPrefix = ".korvel-fixture-claim-";

bool isClaimFile(std::string_view name) { return name.substr(0, kClaimPrefix.size()) == kClaimPrefix; }

// True when dir holds anything besides the files of an interrupted claim.
base::Error directoryHasEntries(const std::string& dir, bool& any) {
  any = false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::os::PathError("open", dir, errno);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (isClaimFile(e->d_name)) continue;
    any = true;
    break;
  }
  int e = errno;
  ::closedir(d);
  if (!any && e != 0) return base::os::PathError("readdir", dir, e);
  return {};
}

// Removes what interrupted claims left behind. Best effort: a leftover is
// ignored by the emptiness check and tried again at the next start.
void sweepClaims(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (!isClaimFile(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(dfd, e->d_name, 0);  // see above: retried next start
  }
  ::closedir(d);
}

// The marker at path is a regular file holding exactly the marker text.
base::Error checkMarker(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return base::Error::New(std::string(kMarkerNotRegular));
  std::string content;
  if (auto e = readMarker(path, content)) return e;
  if (content != kFixtureMarker) return base::Error::New(std::string(kMarkerInvalid));
  return {};
}

// Writes the whole marker beside its place, flushed, then links it in: an
// interruption at any step leaves no marker or a complete one, never a
// partial one. link() fails when the name exists, so a claim made meanwhile
// by another start is never replaced.
base::Error writeMarker(const std::string& dir, const std::string& path) {
  const std::string temp = base::fs::Join(dir, std::string(kClaimPrefix) + base::RandomUUID());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::os::PathError("open", temp, errno);
  std::string_view rest = kFixtureMarker;
  int failure = 0;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    return base::os::PathError("write", temp, failure);
  }
  const int linked = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    // Another start may have claimed the directory meanwhile (and swept
    // this claim's file): its marker counts when it is a good one.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return checkMarker(path, st);
    return base::os::PathError("link", path, linked);
  }
  // Make the new name durable. Some file systems cannot sync folders, and the
  // marker is complete either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);  // see above: durability only, never completeness
    ::close(dfd);
  }
  return {};
}

}  // namespace

Lookup ProcessEnvironment() {
  return [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

base::Error canonicalPath(const std::string& path, std::string& out) {
  return base::fs::CanonicalPath(path, out);
}

bool within(const std::string& path, const std::string& root) { return base::fs::Within(path, root); }

base::Error claimFixture(const std::string& dir) {
  if (auto e = base::fs::MakeDirs(dir, 0700)) return e;
  std::string marker = base::fs::Join(dir, kFixtureMarkerName);
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) {
    if (auto e = checkMarker(marker, st)) return e;
    sweepClaims(dir);
    return {};
  }
  if (errno != ENOENT) return base::os::PathError("lstat", marker, errno);
  bool any = false;
  if (auto e = directoryHasEntries(dir, any)) return e;
  if (any) return base::Error::New(std::string(kFixtureNotEmpty));
  if (auto e = writeMarker(dir, marker)) return e;
  sweepClaims(dir);
  return {};
}

base::Error readRuntime(const Lookup& env, const std::string& configDir, const std::string& home,
                        Runtime& out) {
  Runtime rt;
  rt.apiBase = std::string(kProductionAPI);
  rt.dataDir = base::fs::Join(configDir, "Korvelin");
  rt.fixture = false;

  std::string flag = env("KORVEL_FIXTURE");
  if (flag.empty() || flag == "0") {
    out = std::move(rt);
    return {};
  }
  if (flag != "1") return base::Error::New(std::string(kBadFixtureFlag));

  std::string api = env("KORVEL_API_URL");
  if (!fixtureAPIAccepted(api)) return base::Error::New(std::string(kBadFixtureAPI));

  std::string rawDir = env("KORVEL_DATA_DIR");
  if (rawDir.empty() || !base::fs::IsAbs(rawDir)) return base::Error::New(std::string(kBadFixtureDir));
  std::string dir;
  if (auto e = canonicalPath(rawDir, dir)) return e;

  // Real configuration of this program and of the agents Magpie configures
  // must never be reachable from a fixture run, in either direction.
  const std::string guarded[] = {
      rt.dataDir,
      base::fs::Join(home, ".config"),
      base::fs::Join(home, ".codex"),
      base::fs::Join(home, ".claude"),
  };
  for (const auto& place : guarded) {
    std::string canon;
    if (auto e = canonicalPath(place, canon)) return e;
    if (within(dir, canon) || within(canon, dir)) return base::Error::New(std::string(kFixtureOverlap));
  }

  if (auto e = claimFixture(dir)) return e;

  rt.fixture = true;
  rt.apiBase = trimTrailingSlashes(api);
  rt.dataDir = dir;

  std::string engineHome;
  if (auto e = canonicalPath(base::fs::Join(dir, "engine-home"), engineHome)) return e;
  if (!within(engineHome, dir)) return base::Error::New(std::string(kEngineHomeEscapes));
  if (auto e = base::fs::MakeDirs(engineHome, 0700)) return e;

  auto at = [&](std::initializer_list<std::string_view> parts) {
    std::string p = engineHome;
    for (auto part : parts) p = base::fs::Join(p, part);
    return p;
  };
  rt.engineEnv = {
      "HOME=" + engineHome,
      "USERPROFILE=" + engineHome,
      "XDG_CONFIG_HOME=" + at({".config"}),
      "XDG_CACHE_HOME=" + at({".cache"}),
      "XDG_DATA_HOME=" + at({".local", "share"}),
      "XDG_STATE_HOME=" + at({".local", "state"}),
      "XDG_RUNTIME_DIR=" + at({".run"}),
      "APPDATA=" + at({"AppData", "Roaming"}),
      "LOCALAPPDATA=" + at({"AppData", "Local"}),
      "CODEX_HOME=" + at({".codex"}),
      "CODEX_SQLITE_HOME=" + at({".codex"}),
      "CLAUDE_CONFIG_DIR=" + at({".claude"}),
      "PI_CODING_AGENT_DIR=" + at({".pi", "agent"}),
  };
  out = std::move(rt);
  return {};
}

base::Error referenceRate(const Lookup& env, double& out) {
  out = 0;
  std::string text = base::TrimSpace(env("KORVEL_USD_CNY"));
  if (text.empty()) return {};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // NaN would slip through a plain range test; infinities are refused by it anyway.
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value) || value < 1 ||
      value > 20)
    return base::Error::New(std::string(kBadRate));
  out = value;
  return {};
}

base::Error mirrorPrefix(const Lookup& env, std::string& out) {
  out.clear();
  std::string text = base::TrimSpace(env("KORVEL_MAGPIE_MIRROR"));
  if (text.empty()) return {};
  base::url::URL u;
  if (base::url::Parse(text, u) || (u.scheme != "https" && u.scheme != "http") || !u.hasAuthority ||
      u.hostname.empty() || u.hasUser)
    return base::Error::New(std::string(kBadMirror));
  if (text.back() != '/') text.push_back('/');
  out = std::move(text);
  return {};
}

bool fixtureLoopback(const std::string& url) { return fixtureAPIAccepted(url); }

}  // namespace startup
