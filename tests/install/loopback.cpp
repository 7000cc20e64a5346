#include "install/loopback.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) {
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Without a bound port no test can run, so the process ends at once.
  if (port_ <= 0) std::abort();
}

HttpServer::~HttpServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!testsupport::WaitUntil([&] { return server_->is_running(); }))
    testsupport::Hung("the loopback server to run", testsupport::kWaitBound);
}

std::string HttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

RawServer::RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the chosen port back.
  addr.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  // stopping_ is set first so Loop exits at its next check, at most one 50 ms poll later.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns.swap(conns_);
    // Shutting each connection down wakes behaviours blocked in recv, send or WaitUntilStopping,
    // so the joins below can finish; the fds are closed only after every thread has ended.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns) t.join();
  for (int fd : fds_) ::close(fd);
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::Loop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout makes Loop recheck stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] {
      Conn c(fd, *this);
      behaviour_(c);
      ::shutdown(fd, SHUT_RDWR);
      // The fd stays open until the server ends so it is never reused under us.
    });
  }
}

std::string RawServer::Conn::ReadRequest() {
  std::string req;
  char buf[1024];
  // Reads until the blank line that ends the headers, or until the peer closes; bytes received
  // after the headers may come back with them.
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}

bool RawServer::Conn::Write(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE, and the false
    // result lets a behaviour stop writing.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawServer::Conn::WaitUntilStopping() {
  while (!server_.stopping()) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) {
      char c;
      // MSG_PEEK leaves any incoming byte unread; a result of 0 or less means the connection has
      // closed.
      if (::recv(fd_, &c, 1, MSG_PEEK) <= 0) return false;  // the client went away
    }
  }
  return true;
}

}  // namespace testsupport
