// Loopback servers for the download and updater tests: a cpp-httplib server
// for well-behaved answers, and a bare TCP server whose behaviour per
// connection is a function, for stalls, trickles and broken answers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

class HttpServer {
 public:
  HttpServer();  // bound to a free port on 127.0.0.1; routes are added before Start
  ~HttpServer();
  httplib::Server& server() { return *server_; }
  void Start();
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

class RawServer {
 public:
  class Conn {
   public:
    Conn(int fd, RawServer& server) : fd_(fd), server_(server) {}
    // Reads up to the end of the request's header block.
    std::string ReadRequest();
    bool Write(const std::string& data);
    // Waits until the server is stopping or the client has gone; true when stopping.
    bool WaitUntilStopping();

   private:
    int fd_;
    RawServer& server_;
  };
  using Behaviour = std::function<void(Conn&)>;

  explicit RawServer(Behaviour behaviour);
  ~RawServer();  // stops accepting, wakes the behaviours, joins
  std::string Url(const std::string& path = "/") const;
  bool stopping() const { return stopping_.load(); }

 private:
  void Loop();

  Behaviour behaviour_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
};

}  // namespace testsupport
