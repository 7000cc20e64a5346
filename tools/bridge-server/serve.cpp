#include "serve.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/live_calls.h"
#include "base/sniff.h"
#include "base/text.h"

namespace bridgeserver {
namespace {

// Bodies past the bridge's limit reach the handler cut one byte over it,
// which it refuses as malformed; far larger ones are refused by the HTTP
// layer itself.
constexpr std::size_t kBodyCut = app::kMaxBridgeBody + 1;
constexpr std::size_t kPayloadLimit = 8 << 20;

// The connection whose request this thread is answering (set while a
// request of it is being served; -1 otherwise).
thread_local int servingSocket = -1;

// Waits until fd is ready for events, at most timeoutSec seconds.
bool waitFor(int fd, short events, time_t timeoutSec) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(timeoutSec * 1000));
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

void addressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// One accepted connection as the HTTP layer reads and writes it, with a small
// read buffer (request lines are read a byte at a time).
class Connection final : public httplib::Stream {
 public:
  Connection(int fd, time_t readSec, time_t writeSec) : fd_(fd), readSec_(readSec), writeSec_(writeSec) {}

  bool is_readable() const override { return off_ < size_ || waitFor(fd_, POLLIN, readSec_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeSec_); }

  // Bytes already waiting from the client (a request read in part, or the
  // next one sent early).
  bool buffered() const { return off_ < size_; }

  // Reads and writes try the socket first and wait only when it is not
  // ready: a request has usually arrived whole by the time its connection
  // polled readable, and an answer usually fits the send buffer.
  ssize_t read(char* ptr, size_t size) override {
    if (off_ < size_) return take(ptr, size);
    if (size >= sizeof buf_) return recvSome(ptr, size);
    ssize_t n = recvSome(buf_, sizeof buf_);
    if (n <= 0) return n;
    off_ = 0;
    size_ = static_cast<std::size_t>(n);
    return take(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      if (!is_writable()) return -1;
    }
  }

  // The addresses of a connection do not change: asked once, not per request.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remote_) remote_ = ask(fd_, ::getpeername);
    ip = remote_->ip;
    port = remote_->port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_) local_ = ask(fd_, ::getsockname);
    ip = local_->ip;
    port = local_->port;
  }
  socket_t socket() const override { return fd_; }

 private:
  struct Address {
    std::string ip;
    int port = 0;
  };
  // One end's address, by getpeername or getsockname.
  static Address ask(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    Address a;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (query(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) addressOf(addr, a.ip, a.port);
    return a;
  }

  ssize_t take(char* ptr, size_t size) {
    std::size_t n = std::min(size, size_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t recvSome(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      if (!waitFor(fd_, POLLIN, readSec_)) return -1;
    }
  }

  int fd_;
  time_t readSec_, writeSec_;
  char buf_[4096];
  std::size_t off_ = 0, size_ = 0;
  mutable std::optional<Address> remote_, local_;
};

// Watches the connections and ends a call whose client hung up (a page
// reloaded or closed drops its connection). A connection joins the epoll
// set once, when it is accepted, and leaves it before it is closed; a call
// only notes itself on its connection's entry, so serving a call costs no
// system call here and never wakes the watching thread.
class HangUpWatch {
 public:
  explicit HangUpWatch(app::LiveCalls& calls)
      : calls_(calls), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWake;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  ~HangUpWatch() {
    stopping_ = true;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // a full counter still wakes the loop
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
  }

  // A connection accepted on fd. Its hang-up is reported once (one-shot):
  // after it the client is gone for good.
  void Open(int fd) {
    std::uint64_t tag;
    {
      std::lock_guard<std::mutex> lock(mu_);
      tag = (++generation_ << 32) | static_cast<std::uint32_t>(fd);
      conns_[fd] = Conn{tag, 0, false};
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;  // hang-ups and errors are always reported too
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard<std::mutex> lock(mu_);
      conns_.erase(fd);  // unwatched: its calls run to their end
    }
  }
  // Before fd is closed: afterwards the number may name another connection.
  void Close(int fd) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conns_.erase(fd) == 0) return;
    }
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }

  // The call now served on fd; a client already gone ends it at once.
  void Watch(std::uint64_t call, int fd) {
    bool gone = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = conns_.find(fd);
      if (it == conns_.end()) return;
      gone = it->second.gone;
      if (!gone) it->second.call = call;
    }
    if (gone) (void)calls_.Cancel(call);
  }
  // After this returns the watcher no longer ends that call.
  void Forget(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end()) it->second.call = 0;
  }

 private:
  // Tags carry a generation above the descriptor's number, so a hang-up of
  // a connection already closed is never taken for one of a new connection
  // given the same number. Generations start at 1: 0 marks the wake-up.
  static constexpr std::uint64_t kWake = 0;

  struct Conn {
    std::uint64_t tag = 0;
    std::uint64_t call = 0;  // the call being served, 0 between calls
    bool gone = false;
  };

  void loop() {
    epoll_event events[64];
    while (!stopping_) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::vector<std::uint64_t> gone;
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (int i = 0; i < n; ++i) {
          const std::uint64_t tag = events[i].data.u64;
          if (tag == kWake) {
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
            continue;
          }
          if (!(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) continue;
          auto it = conns_.find(static_cast<int>(tag & 0xffffffffu));
          if (it == conns_.end() || it->second.tag != tag) continue;  // closed meanwhile
          it->second.gone = true;
          if (it->second.call != 0) gone.push_back(it->second.call);
          it->second.call = 0;
        }
      }
      for (std::uint64_t id : gone) (void)calls_.Cancel(id);  // false: it had just finished
    }
  }

  app::LiveCalls& calls_;
  int epoll_;
  int wake_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards conns_ and generation_
  std::unordered_map<int, Conn> conns_;
  std::uint64_t generation_ = 0;
  std::thread thread_;
};

// The HTTP server with a connection loop of our own, so that a request being
// served knows its connection and can be ended when the client goes away.
class HTTP final : public httplib::Server {
 public:
  HangUpWatch* watch = nullptr;  // set before the server listens

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection conn(sock, read_timeout_sec_, write_timeout_sec_);
    watch->Open(sock);
    bool ok = true;
    std::size_t left = keep_alive_max_count_;
    while (left > 0 && (conn.buffered() || idleUntilReadable(sock))) {
      bool closed = false;
      servingSocket = sock;
      ok = process_request(conn, left == 1, closed, [](httplib::Request& req) {
        // A request with neither a length nor a chunked body has no body
        // (HTTP/1.1); said so, a body-less POST or PUT reaches the handler
        // instead of a wait for a body that never comes.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
          req.set_header("Content-Length", "0");
      });
      servingSocket = -1;
      if (!ok || closed) break;
      --left;
    }
    watch->Close(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Waits for the next request of a kept-alive connection, looking out for
  // the server stopping.
  bool idleUntilReadable(int sock) const {
    for (time_t waited = 0; waited < keep_alive_timeout_sec_ * 10; ++waited) {
      if (svr_sock_ == INVALID_SOCKET) return false;
      pollfd p{sock, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  }
};

// The hosts korvelin-bridge may listen on: the loopback names the bridge
// handler itself answers.
bool loopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

}  // namespace

struct Server::Impl {
  HTTP http;
  app::LiveCalls calls;
  HangUpWatch watch{calls};
  std::thread thread;
  std::string address;
  Serve serve;
  bool stopped = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    app::BridgeRequest br;
    br.method = req.method;
    br.target = req.target.empty() ? req.path : req.target;
    br.host = req.get_header_value("Host");
    for (const auto& [k, v] : req.headers) br.headers.emplace_back(k, v);
    br.body = req.body.substr(0, kBodyCut);

    app::BridgeResponse out;
    {
      auto call = calls.Begin();
      const int sock = servingSocket;
      if (sock >= 0) watch.Watch(call->ID(), sock);
      out = serve(call->Context(), br);
      if (sock >= 0) watch.Forget(sock);
    }

    res.status = out.status;
    std::string type;
    for (const auto& [k, v] : out.headers) {
      if (base::AsciiEqualFold(k, "Content-Type")) {
        type = v;
        continue;
      }
      res.set_header(k, v);
    }
    if (type.empty() && !out.body.empty()) type = base::SniffContentType(out.body);
    if (out.body.empty() && !type.empty()) {
      res.set_header("Content-Type", type);
    } else if (!out.body.empty()) {
      res.set_content(out.body, type.c_str());
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }
const std::string& Server::Address() const { return impl_->address; }

base::Error Server::Start(const std::string& listen, Serve serve, std::unique_ptr<Server>& out) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0) return base::Error::New("listen address must be host:port, not \"" + listen + "\"");
  std::string host = listen.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string portText = listen.substr(colon + 1);
  int port = -1;
  try {
    std::size_t used = 0;
    port = std::stoi(portText, &used);
    if (used != portText.size()) port = -1;
  } catch (const std::exception&) {
    port = -1;
  }
  if (port < 0 || port > 65535) return base::Error::New("listen address must be host:port, not \"" + listen + "\"");
  // The bootstrap script hands the session token to whoever asks: only this
  // computer may ask.
  if (!loopbackHost(host))
    return base::Error::New("listen address must be on this computer's loopback interface (127.0.0.1, [::1] or "
                            "localhost), not \"" + listen + "\"");
  if (host == "localhost") host = "127.0.0.1";  // never whatever the name may resolve to

  auto impl = std::make_unique<Impl>();
  impl->serve = std::move(serve);
  impl->http.watch = &impl->watch;
  // Long operations (a connect of two minutes) must not starve the page's polls.
  impl->http.new_task_queue = [] { return new httplib::ThreadPool(64); };
  impl->http.set_payload_max_length(kPayloadLimit);
  impl->http.set_keep_alive_max_count(1000);
  // Small answers on kept-alive connections would otherwise wait for delayed ACKs.
  impl->http.set_tcp_nodelay(true);
  Impl* self = impl.get();
  auto handler = [self](const httplib::Request& req, httplib::Response& res) { self->handle(req, res); };
  impl->http.Get(".*", handler);
  impl->http.Post(".*", handler);
  impl->http.Put(".*", handler);
  impl->http.Patch(".*", handler);
  impl->http.Delete(".*", handler);
  impl->http.Options(".*", handler);

  int bound = port == 0 ? impl->http.bind_to_any_port(host) : (impl->http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return base::Error::New("cannot listen on " + listen);
  std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  impl->address = "http://" + shownHost + ":" + std::to_string(bound) + "/";
  impl->thread = std::thread([self] { self->http.listen_after_bind(); });
  out.reset(new Server(std::move(impl)));
  return {};
}

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  impl_->calls.CancelAll();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace bridgeserver
