/*
 * Downloads a file into a private temporary file in dir, hashing it as it streams and checking it
 * against an expected sha256 or sha512 value before handing the path back. Fetch drives the
 * client's Stream with a Sink: onHeaders ends any non-200 reply and learns the length, while
 * onData writes, hashes and counts each chunk. Each counted chunk resets a StallTimer, and a
 * Publisher thread copies the count into the Tracker. Guard objects stop the timer, cancel the
 * context, close the descriptor and delete the file on every early return.
 */
#include "install/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/os.h"
#include "base/url.h"
#include "install/stall_timer.h"

namespace install {

namespace {

using base::Error;

constexpr auto kPublishGap = std::chrono::milliseconds(250);

// The private cause the stall timer cancels a download with.
const Error& StallCause() {
  static const Error e = Error::New("download stalled");
  return e;
}
// Ends the transfer when the answer is not 200; its body is not wanted.
const Error& NotOK() {
  static const Error e = Error::New("unexpected status");
  return e;
}
// Ends the transfer once the read limit is reached; not a failure.
const Error& LimitReached() {
  static const Error e = Error::New("read limit reached");
  return e;
}

// The ".download-" file: closed and deleted on every way out unless kept.
struct TempFile {
  int fd = -1;
  std::string path;
  bool kept = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    // The file is unlinked unless Fetch has marked it kept after a matching checksum.
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

Error CreateTemp(const std::string& dir, TempFile& f) {
  for (int attempt = 0;; ++attempt) {
    std::string name = base::fs::Join(dir, ".download-" + base::os::TempSuffix());
    int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      f.fd = fd;
      f.path = std::move(name);
      return {};
    }
    // O_EXCL makes a name clash fail with EEXIST, which is retried with a new suffix until attempt
    // reaches 100. Any other errno fails at once.
    if (errno != EEXIST || attempt >= 100) return base::os::PathError("open", name, errno);
  }
}


// Counts the bytes of one download; every non-empty chunk is a sign of life.
struct Counter {
  std::atomic<std::int64_t> n{0};
  std::function<void()> alive;

  // n is atomic because the Publisher thread reads it while the stream callback adds to it.
  void Write(std::size_t len) {
    n += static_cast<std::int64_t>(len);
    if (len > 0 && alive) alive();
  }
};

// Publishes the bytes counted so far about four times a second from a thread
// of its own, so the figure reached before a pause is shown too, not only
// the figures that a later chunk happened to carry.
class Publisher {
 public:
  Publisher(const Counter& counter, Tracker& tracker)
      : counter_(counter), tracker_(tracker), thread_([this] { run(); }) {}
  ~Publisher() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    // shown starts at -1 so that the first tick publishes even a count of 0.
    std::int64_t shown = -1;
    while (!stop_) {
      cv_.wait_for(lock, kPublishGap);
      const std::int64_t done = counter_.n.load();
      // A wake-up caused by stop_ exits without publishing, and a tick whose count has not moved
      // is skipped.
      if (stop_ || done == shown) continue;
      shown = done;
      tracker_.Set([done](Progress& p) { p.Done = done; });
    }
  }

  const Counter& counter_;
  Tracker& tracker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

bool ParseLength(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Stopping the stall timer and ending the derived context on every way out.
struct StallGuard {
  StallTimer& timer;
  const base::Context& ctx;
  // Declared after the timer in Fetch, so this destructor runs before the timer's own destructor.
  ~StallGuard() {
    timer.Stop();
    ctx.Cancel();
  }
};

}  // namespace

base::http::Options DownloadClientOptions() {
  base::http::Options o;
  // There is no overall timeout, because a large download may take long. Stalls are caught by the
  // StallTimer instead, and connecting and the headers have their own limits.
  o.timeout = std::chrono::milliseconds(0);
  o.connectTimeout = std::chrono::seconds(15);
  o.headerTimeout = std::chrono::seconds(30);
  o.redirects = base::http::Redirects::Follow;
  o.proxyFromEnvironment = true;
  return o;
}

const base::http::Client& DownloadClient() {
  static const base::http::Client client(DownloadClientOptions());
  return client;
}

Error Fetch(const base::Context& ctx, const std::string& url, const std::string& dir, Tracker& tracker,
            const std::string& official, std::int64_t size, const std::string& algorithm,
            const std::string& sum, std::string& path, const FetchOptions& options) {
  path.clear();

  // Any algorithm other than these two, or an empty sum, refuses the install before any byte is
  // fetched.
  base::Hasher::Kind kind;
  if (algorithm == "sha256") {
    kind = base::Hasher::Kind::Sha256;
  } else if (algorithm == "sha512") {
    kind = base::Hasher::Kind::Sha512;
  } else {
    return Error::New("没有可用的校验值，没有安装");
  }
  if (sum.empty()) return Error::New("没有可用的校验值，没有安装");

  base::url::URL u;
  // Only http and https addresses with a host name are accepted.
  if (base::url::Parse(url, u) || (u.scheme != "http" && u.scheme != "https") || u.hostname.empty()) {
    return Error::New("下载地址无效");
  }

  if (auto e = base::fs::MakeDirs(dir, 0755)) return Error::Wrap("不能写入安装目录", e);
  TempFile file;
  if (auto e = CreateTemp(dir, file)) return Error::Wrap("不能写入安装目录", e);

  tracker.Set([size](Progress& p) {
    p.State = "downloading";
    // An unknown size (0 or negative) shows a total of 0 until a Content-Length header may fill it
    // in.
    p.Total = size > 0 ? size : 0;
    p.Done = 0;
  });

  const base::Context dctx = ctx.WithCancel();
  // The timer cancels dctx with StallCause, and the error path later recognises a stall by that
  // cause.
  StallTimer timer(options.stall, [dctx] { dctx.Cancel(StallCause()); });
  StallGuard guard{timer, dctx};

  base::Hasher hasher(kind);
  Counter counter;
  counter.alive = [&timer] { timer.Reset(); };
  Publisher publisher(counter, tracker);
  // A known size allows one extra byte so an overlong body can be detected: with size 100, reading
  // stops at 101 bytes and the size check fails. Unknown sizes stop at options.unknownSizeCap.
  const std::int64_t limit = size > 0 ? size + 1 : options.unknownSizeCap;

  int status = 0;
  bool answered = false;
  bool limitHit = false;
  base::http::Sink sink;
  sink.onHeaders = [&](int st, const base::http::Headers& headers) -> Error {
    answered = true;
    status = st;
    if (st != 200) return NotOK();
    std::int64_t length = 0;
    // Content-Length only sets the shown total when no size was given; it never limits or checks
    // the download.
    if (size <= 0 && ParseLength(base::http::HeaderValue(headers, "Content-Length"), length) && length > 0) {
      tracker.Set([length](Progress& p) { p.Total = length; });
    }
    return {};
  };
  sink.onData = [&](std::string_view chunk) -> Error {
    // Worked example: with limit 101 and 95 bytes counted, a 10-byte chunk has room 6, so 6 bytes
    // are written and the transfer ends. A chunk that exactly fills the room also ends it.
    const std::int64_t room = limit - counter.n;
    bool cut = false;
    if (static_cast<std::int64_t>(chunk.size()) >= room) {
      chunk = chunk.substr(0, static_cast<std::size_t>(room));
      cut = true;
    }
    if (auto e = base::os::WriteAll(file.fd, chunk, file.path)) return e;
    hasher.Update(chunk);
    counter.Write(chunk.size());
    if (cut) {
      limitHit = true;
      return LimitReached();
    }
    return {};
  };

  base::http::Request req;
  req.url = url;
  base::http::Response resp;
  const base::http::Client& client = options.client ? *options.client : DownloadClient();
  Error err = client.Stream(dctx, req, sink, resp);
  // Reaching the limit is not a failure here; the size check below decides.
  if (limitHit && err.Is(LimitReached())) err = Error();
  if (err) {
    if (err.Is(NotOK())) return Error::New("下载失败：HTTP " + std::to_string(status));
    // Checked before dctx.Done because a stall also cancels dctx.
    if (dctx.Cause().Is(StallCause())) {
      return Error::New("下载卡住了：" + std::to_string(kStallSeconds) + " 秒没有收到数据，请检查网络后再试");
    }
    // Any other cancellation came from the caller's ctx.
    if (dctx.Done()) return Error::WithCause("已取消下载", err);
    // answered separates a drop in the middle of the body from a failure before any reply arrived.
    return Error::Wrap(answered ? "下载中断" : "下载失败", err);
  }

  // The transfer is over, so the timer is stopped before the checks below.
  timer.Stop();
  // With a known size the count must match exactly, so 101 bytes of an expected 100 fail here.
  if (size > 0 && counter.n != size) {
    return Error::New("下载的文件大小不对（" + std::to_string(counter.n.load()) + " / " + std::to_string(size) +
                      " 字节），没有安装");
  }
  const std::int64_t copied = counter.n;
  tracker.Set([copied](Progress& p) {
    p.State = "verifying";
    p.Done = copied;
  });

  std::string digest = hasher.Final();
  // A sha256 digest is compared as hex and a sha512 digest as base64, so sum must be given in that
  // form.
  std::string got = kind == base::Hasher::Kind::Sha256 ? base::HexEncode(digest) : base::Base64Encode(digest);
  if (got != sum) {
    // The two messages separate a mismatch from the official address from one from any other url.
    return Error::New(url == official ? "下载的文件与官方校验值不符，没有安装"
                                      : "从镜像下载的文件与官方校验值不符，没有安装");
  }

  // The descriptor is taken out of TempFile before close so the destructor will not close it
  // again. A failed close still deletes the file, since kept is not yet set.
  int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return base::os::PathError("close", file.path, errno);
  file.kept = true;
  tracker.Set([](Progress& p) { p.State = "installing"; });
  // The kept temporary file itself is returned, and from here the caller owns it.
  path = file.path;
  return {};
}

}  // namespace install
