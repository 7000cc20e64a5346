/*
 * Runs the self-update cycle behind the page's update view. Check takes running_ so that only one
 * check runs at a time. check then asks latest for a release, and for a newer one either stores a
 * verified installer in Dir ("ready") or keeps a page to open ("manual"). All status lives in st_
 * under mu_, which Get copies and Install reads. Start and Refresh run checks on threads made by
 * spawn, every check's context derives from stop_, and Close cancels stop_ and joins those
 * threads.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/os.h"
#include "base/url.h"
#include "update/quote.h"

namespace update {

namespace {

using base::Error;
using namespace std::chrono_literals;

// Bytes kept from a manifest response; anything past this is dropped, and the read stops.
constexpr std::size_t kManifestCap = 256 * 1024;
constexpr auto kGitHubGap = 24h;

// Both errors are shared singletons, so fetchManifest can recognise its own aborts with Is.
const Error& NotOK() {
  static const Error e = Error::New("unexpected status");
  return e;
}
const Error& Enough() {
  static const Error e = Error::New("manifest cap reached");
  return e;
}

bool ValidRepo(std::string_view repo) {
  auto slash = repo.find('/');
  // For example "a/b" passes, while "/b", "a/", "ab" and "-a/b" fail. The owner takes letters,
  // digits and hyphens, and the name also takes dots and underscores.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
  if (!alnum(owner[0])) return false;
  for (char c : owner) {
    if (!alnum(c) && c != '-') return false;
  }
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// The file exists with exactly this size and SHA-256 (lower-case hex).
bool sameFile(const std::string& path, std::int64_t size, const std::string& sha256) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size is compared before any hashing, so a file of the wrong length is rejected without
  // reading it.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
  if (ok) {
    base::Hasher h(base::Hasher::Kind::Sha256);
    std::string buf(1 << 16, '\0');
    while (true) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      // A read interrupted by a signal is retried rather than treated as a failed read.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ok = ok && base::HexEncode(h.Final()) == sha256;
  }
  ::close(fd);
  return ok;
}

base::http::Options ManifestClientOptions() {
  base::http::Options o;
  o.timeout = 20s;
  o.redirects = base::http::Redirects::Follow;
  o.proxyFromEnvironment = true;
  return o;
}

}  // namespace

// stop_ is the parent of every check's context, so cancelling it reaches checks in progress.
Updater::Updater(Options options) : o_(std::move(options)), stop_(base::Context::Background().WithCancel()) {}

Updater::~Updater() { Close(); }

Error Updater::New(Options options, std::unique_ptr<Updater>& out) {
  out.reset();
  std::array<std::int64_t, 3> v{};
  // The running version must parse even when updating is disabled, so a bad version fails
  // construction in every case.
  if (auto e = parse(options.Current, v)) return e;
  if (options.GOOS.empty()) {
    options.GOOS = "windows";
    options.GOARCH = "amd64";
  }

  std::unique_ptr<Updater> u(new Updater(std::move(options)));
  const Options& o = u->o_;
  if (o.Client) {
    u->client_ = o.Client;
  } else {
    u->ownClient_ = std::make_unique<base::http::Client>(ManifestClientOptions());
    u->client_ = u->ownClient_.get();
  }
  u->st_.Current = o.Current;
  u->st_.Enabled = !o.Repo.empty();
  // With no repository, the updater returns before any other option is checked, and Start, Refresh
  // and Check never do network work.
  if (o.Repo.empty()) {
    out = std::move(u);
    return {};
  }

  if (!ValidRepo(o.Repo)) return Error::New("发布仓库 " + Quote(o.Repo) + " 应该写成 owner/name");
  if (o.PublicKey.size() != 32) return Error::New("设置了发布仓库，却没有发布者公钥");
  if (o.Dir.empty()) return Error::New("没有放下载的地方");
  if (!o.Mirror.empty()) {
    base::url::URL m;
    // A mirror that does not parse, or is neither secure nor loopback, is refused. A valid one
    // gets a trailing slash so that relative paths append cleanly.
    if (base::url::Parse(o.Mirror, m) || !base::url::SecureOrLoopback(m)) return Error::New("更新镜像必须是 https 地址，例如 https://mirror.example.com/korvel/");
    u->bases_.push_back(WithSlash(o.Mirror));
  }
  u->github_ = WithSlash(o.GitHub) + o.Repo + "/releases/";
  out = std::move(u);
  return {};
}

std::chrono::system_clock::time_point Updater::now() const {
  return (o_.Clock ? *o_.Clock : base::Clock::Real()).Now();
}

std::vector<std::string> Updater::sources() const {
  std::vector<std::string> s = bases_;
  s.push_back(github_);
  return s;
}

std::string Updater::assetURL(const std::string& base, const std::string& version, const std::string& name) const {
  // For example base ".../releases/", version "1.2.0" and name "x.exe" give
  // ".../releases/download/v1.2.0/x.exe".
  return base + "download/v" + version + "/" + name;
}

bool Updater::dueGitHub() {
  std::lock_guard<std::mutex> lock(mu_);
  auto t = now();
  if (askedGitHub_ && t - *askedGitHub_ < kGitHubGap) return false;
  // The time is recorded before the fetch is made, so a failed look at the code-hosting service
  // also waits out the 24-hour gap.
  askedGitHub_ = t;
  return true;
}

Error Updater::fetchManifest(const base::Context& ctx, const std::string& base, Release& out) {
  int status = 0;
  bool answered = false;
  std::string body;
  base::http::Sink sink;
  sink.onHeaders = [&](int st, const base::http::Headers&) -> Error {
    answered = true;
    status = st;
    // Any status but 200 aborts the stream with NotOK, before the body is read.
    return st == 200 ? Error() : NotOK();
  };
  sink.onData = [&](std::string_view chunk) -> Error {
    // When a chunk would reach the cap, only the bytes that fit are kept, and Enough ends the
    // stream.
    std::size_t room = kManifestCap - body.size();
    if (chunk.size() >= room) {
      body.append(chunk.substr(0, room));
      return Enough();
    }
    body.append(chunk);
    return {};
  };
  base::http::Request req;
  req.url = base + "latest/download/latest.json";
  base::http::Response resp;
  Error err = client_->Stream(ctx, req, sink, resp);
  // Hitting the cap is not an error here; the bytes kept go to Open.
  if (err.Is(Enough())) err = Error();
  if (err.Is(NotOK())) return Error::New("发布地址返回 HTTP " + std::to_string(status));
  // answered tells a failure before any headers (no connection) from one after them (cut
  // mid-body).
  if (err && !answered) return Error::WithCause("连不上发布地址", err);
  if (err) return Error::WithCause("读更新信息时断开了", err);
  return Open(body, o_.PublicKey, out);
}

Error Updater::latest(const base::Context& ctx, Found& out) {
  Error last;
  for (const std::string& base : sources()) {
    Release rel;
    if (auto e = fetchManifest(ctx, base, rel)) {
      last = e;
      // Once the context is done, later sources are not tried; the last error is reported.
      if (ctx.Done()) break;
      continue;
    }
    // A mirror that lags behind is corrected from the code-hosting service,
    // at most once a day.
    if (base != github_ && !Newer(rel.Version, o_.Current) && dueGitHub()) {
      Release fresh;
      // The code-hosting release replaces the mirror's only when its version is strictly newer.
      // Otherwise the mirror's release is used, even when that second fetch failed.
      if (!fetchManifest(ctx, github_, fresh) && Newer(fresh.Version, rel.Version)) {
        out = Found{std::move(fresh), github_};
        return {};
      }
    }
    out = Found{std::move(rel), base};
    return {};
  }
  return Error::Wrap("没能检查更新", last);
}

Error Updater::download(const base::Context& ctx, const std::string& base, const std::string& version,
                        const Asset& asset, std::string& path) {
  const std::string target = base::fs::Join(o_.Dir, asset.Name);
  // A matching file from an earlier run is reused before anything is cleared, so a finished
  // download survives later checks.
  if (sameFile(target, asset.Size, asset.Sha256)) {
    path = target;
    return {};
  }
  // Older downloads are only clutter: a failure to clear them does not stop
  // this one, which is written and verified on its own.
  (void)base::fs::RemoveAll(o_.Dir);
  // Progress starts again from zero, so Get does not show figures from an earlier attempt.
  tracker_.Set([](install::Progress& p) { p = install::Progress{}; });
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_.State = "downloading";
  }

  // The source that supplied the manifest is tried first, then the remaining sources in their
  // usual order.
  std::vector<std::string> order{base};
  for (const std::string& s : sources()) {
    if (s != base) order.push_back(s);
  }
  // The code-hosting URL of the same asset goes to every Fetch call, whichever base is being
  // tried.
  const std::string official = assetURL(github_, version, asset.Name);
  Error last;
  for (const std::string& b : order) {
    std::string got;
    Error e = install::Fetch(ctx, assetURL(b, version, asset.Name), o_.Dir, tracker_, official, asset.Size,
                             "sha256", asset.Sha256, got, o_.Fetch);
    if (!e) {
      // The verified file moves to the asset's own name; if the move fails, the fetched copy is
      // deleted and no path is returned.
      if (::rename(got.c_str(), target.c_str()) != 0) {
        Error moveErr = base::os::RenameError(got, target, errno);
        ::unlink(got.c_str());
        return moveErr;
      }
      path = target;
      return {};
    }
    last = e;
    if (ctx.Done()) break;
  }
  return Error::Wrap("新版本 " + version + " 没有下载下来", last);
}

Error Updater::check(const base::Context& ctx) {
  Found found;
  if (auto e = latest(ctx, found)) return e;
  const Release& rel = found.release;
  if (!Newer(rel.Version, o_.Current)) {
    // Nothing newer: a leftover download is clutter, and failing to clear it
    // changes nothing the user sees.
    (void)base::fs::RemoveAll(o_.Dir);
    std::lock_guard<std::mutex> lock(mu_);
    // The record is rebuilt so that an older offer's version, notes, flag and error disappear.
    // Check sets CheckedAt after this returns.
    st_ = State{};
    st_.Current = o_.Current;
    st_.Enabled = true;
    st_.State = "latest";
    file_.clear();
    asset_.clear();
    return {};
  }

  {
    std::lock_guard<std::mutex> lock(mu_);
    st_.Version = rel.Version;
    st_.Notes = rel.Notes;
    // Required only when the release names a minimum version that Newer ranks above the running
    // one.
    st_.Required = !rel.MinVersion.empty() && Newer(rel.MinVersion, o_.Current);
  }
  auto it = rel.Assets.find(PlatformKey(o_.GOOS, o_.GOARCH));
  // Downloading happens only when there is an asset for this platform and an install routine. A
  // failure leaves the state at "downloading" until Check marks it "failed".
  if (it != rel.Assets.end() && o_.Install) {
    std::string path;
    if (auto e = download(ctx, found.base, rel.Version, it->second, path)) return e;
    std::lock_guard<std::mutex> lock(mu_);
    file_ = path;
    st_.State = "ready";
    return {};
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Without a platform asset, the page is the base's "latest" release page, for example
  // ".../releases/latest".
  asset_ = it != rel.Assets.end() ? assetURL(found.base, rel.Version, it->second.Name) : found.base + "latest";
  st_.State = "manual";
  return {};
}

Error Updater::Check(const base::Context& ctx) {
  if (o_.Repo.empty()) return {};
  // A check already running makes this call a no-op, so Refresh and the periodic loop never
  // overlap.
  std::unique_lock<std::mutex> running(running_, std::try_to_lock);
  if (!running.owns_lock()) return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_.State = "checking";
    st_.Error.clear();
  }
  Error err = check(ctx);
  std::lock_guard<std::mutex> lock(mu_);
  // CheckedAt is set on success and on failure alike.
  st_.CheckedAt = now();
  if (err) {
    st_.State = "failed";
    st_.Error = err.Message();
  }
  return err;
}

void Updater::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(tasksMu_);
  // Join the tasks that have ended so repeated refreshes do not pile up.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // done is shared by the task and its thread; it is set only after fn returns, so join here
    // never blocks for long.
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

void Updater::Start() {
  if (o_.Repo.empty()) return;
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    // started_ makes a second Start a no-op, and a closed updater starts nothing.
    if (started_ || stop_.Done()) return;
    started_ = true;
  }
  spawn([this] {
    if (stop_.WaitFor(o_.FirstCheck)) return;
    while (true) {
      std::string state;
      {
        std::lock_guard<std::mutex> lock(mu_);
        state = st_.State;
      }
      // The outcome lands in the state the page reads; the loop goes on either way.
      if (state != "ready" && state != "manual") (void)Check(stop_.WithTimeout(o_.CheckLimit));
      if (stop_.WaitFor(o_.Interval)) return;
    }
  });
}

Error Updater::Refresh() {
  if (o_.Repo.empty()) return Error::New("这个版本没有设置发布地址，不能检查更新");
  // After Close, no new task is spawned, and the call still succeeds.
  if (stop_.Done()) return {};
  // The outcome lands in the state the page reads.
  spawn([this] { (void)Check(stop_.WithTimeout(o_.CheckLimit)); });
  return {};
}

void Updater::Close() {
  // call_once makes the cancel happen once. The task list is taken under tasksMu_ and joined
  // outside it, so a finishing task is not blocked.
  std::call_once(once_, [this] { stop_.Cancel(); });
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.get_id() == std::this_thread::get_id()) {
      // Joining the calling thread itself would throw in std::thread::join, so that one thread is
      // detached instead.
      t.thread.detach();  // closed from one of our own tasks: it ends by itself
    } else {
      t.thread.join();
    }
  }
}

State Updater::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  State s = st_;
  // Live progress is merged only while downloading; otherwise Done and Total come from st_ as
  // stored.
  if (s.State == "downloading") {
    install::Progress p = tracker_.Get();
    s.Done = p.Done;
    s.Total = p.Total;
  }
  return s;
}

Error Updater::Install() {
  std::string state, file, page;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state = st_.State;
    file = file_;
    page = asset_;
  }
  // Values are copied under mu_ and the routine runs without the lock, so Get stays responsive
  // during the install.
  if (state == "ready" && o_.Install) {
    if (Error e = o_.Install(file)) {
      std::lock_guard<std::mutex> lock(mu_);
      st_.State = "failed";
      st_.Error = e.Message();
      return e;
    }
    // The program ends a moment later, so the page still gets this answer
    // and the installer can then replace the program.
    if (o_.Quit) o_.Quit(o_.QuitDelay);
    return {};
  }
  if (state == "manual") {
    if (!o_.OpenURL) return Error::New("打不开下载页面");
    return o_.OpenURL(page);
  }
  return Error::New("新版本还没有下载好");
}

}  // namespace update
