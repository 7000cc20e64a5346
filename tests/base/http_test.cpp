/*
 * Tests base::http::Client against servers on loopback. LoopbackServer, built on cpp-httplib,
 * handles well-formed exchanges. RawServer is a bare TCP server whose behaviour callback decides
 * exactly what is read and written, so it can play peers that close early, stay silent, trickle
 * data or do not speak TLS. The tests cover methods and headers, the body cap, redirects, and the
 * Failure payload flags (requestWritten, timedOut, canceled). They also cover time-outs, context
 * cancellation, streaming into a Sink, proxying from the environment, and concurrent use. Direct()
 * turns off proxy lookup so the environment cannot reroute a test, and FailureOf extracts the
 * Failure payload.
 */
#include "base/http.h"

#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// A cpp-httplib server on a free loopback port, running on its own thread.
class LoopbackServer {
 public:
  LoopbackServer() {
    // bind_to_any_port lets the system pick a free port. A failure gives a non-positive value,
    // which the expectation reports.
    port_ = server_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
  }
  ~LoopbackServer() {
    // stop() must come before the join; otherwise the listen loop never returns and the destructor
    // hangs.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& server() { return server_; }
  void Start() {
    // The socket was bound and listening in the constructor, so clients may connect before this
    // loop starts; they wait in the backlog.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens; wait so that stop() cannot come before the loop.
  if (!testsupport::WaitUntil([&] { return server_.is_running(); }))
    testsupport::Hung("the loopback server to run", testsupport::kWaitBound);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A bare TCP server on a free loopback port: each accepted connection is
// handed to the given behaviour on the server's thread. The behaviour should
// return once the server is being destroyed (WaitStop blocks until then).
class RawServer {
 public:
  using Behaviour = std::function<void(int fd, RawServer& self)>;

  explicit RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listen_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back the one it chose.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts only after listen(), so Loop always polls a listening socket.
    thread_ = std::thread([this] { Loop(); });
  }
  ~RawServer() {
    // Setting stop_ before the join is what makes WaitStop, ReadRequest and Loop return.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  std::string Url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string HttpsUrl(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Waits until the server is told to stop.
  void WaitStop() {
    while (!stop_) std::this_thread::sleep_for(10ms);
  }

  // Reads one request (headers, then a Content-Length body). Returns the
  // bytes read, or what came before the peer closed.
  static std::string ReadRequest(int fd, const RawServer& self) {
    std::string data;
    char buf[4096];
    // need stays npos until the blank line ending the headers is seen. It then becomes the total
    // request size: headers ending at offset 100 with "Content-Length: 4" give 100 + 4 + 4 = 108
    // bytes.
    std::size_t need = std::string::npos;
    while (!self.stop_) {
      if (need == std::string::npos) {
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          auto pos = data.find("Content-Length: ");
          // Only an exact, case-sensitive "Content-Length: " inside the headers counts; 16 is the
          // length of that prefix. Without it the body is taken as empty.
          if (pos != std::string::npos && pos < end) length = std::stoul(data.substr(pos + 16));
          need = end + 4 + length;
        }
      }
      if (need != std::string::npos && data.size() >= need) break;
      pollfd p{fd, POLLIN, 0};
      // The 50 ms poll makes the loop recheck stop_ instead of blocking in read.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      // 0 means the peer closed and a negative value means an error; either way, whatever was read
      // so far is returned.
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  }

 private:
  // Connections are served one at a time on the server thread. A behaviour that blocks holds back
  // later connections until it returns, and each socket is closed once its behaviour is done.
  void Loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      behaviour_(fd, *this);
      ::close(fd);
    }
  }

  Behaviour behaviour_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE. Any
    // failure simply stops the write.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  // Binds to port 0 to get a free port number, then closes the socket, so nothing listens there
  // afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Options Direct(Options o = {}) {
  o.proxyFromEnvironment = false;
  return o;
}

const Failure& FailureOf(const Error& err) {
  // Returned when the error has no Failure payload, so callers can still read its fields while the
  // expectation records the failure.
  static const Failure none;
  const Failure* f = err.As<Failure>();
  EXPECT_NE(f, nullptr) << err.Message();
  return f != nullptr ? *f : none;
}

TEST(HttpHelpers, HeaderLookup) {
  // Lookups ignore case, and when a name appears twice the first entry wins.
  Headers h = {{"Content-Type", "text/plain"}, {"X-Twice", "first"}, {"x-twice", "second"}};
  EXPECT_EQ(HeaderValue(h, "content-type"), "text/plain");
  EXPECT_EQ(HeaderValue(h, "X-TWICE"), "first");
  EXPECT_EQ(HeaderValue(h, "Missing"), "");
}

TEST(HttpClient, SendsRequestsAndReadsAnswers) {
  LoopbackServer srv;
  // Packs method, path, X-Token, Content-Type, body and the q parameter into one string, so each
  // case checks them all with one comparison. "/missing" answers 404.
  auto echo = [](const httplib::Request& rq, httplib::Response& rs) {
    std::string out = rq.method + "|" + rq.path + "|" + rq.get_header_value("X-Token") + "|" +
                      rq.get_header_value("Content-Type") + "|" + rq.body;
    if (rq.has_param("q")) out += "|q=" + rq.get_param_value("q");
    rs.status = rq.path == "/missing" ? 404 : 200;
    rs.set_header("X-Reply", "yes");
    rs.set_content(out, "text/plain");
  };
  srv.server().Get(".*", echo);
  srv.server().Post(".*", echo);
  srv.server().Put(".*", echo);
  srv.server().Patch(".*", echo);
  srv.server().Delete(".*", echo);
  srv.server().Options(".*", echo);
  srv.Start();

  struct Case {
    std::string method, path, body, want;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/a?q=" + base::url::QueryEscape("x y&z"), "", "GET|/a|tok|||q=x y&z", 200},
      {"POST", "/p", "{\"k\":1}", "POST|/p|tok|application/json|{\"k\":1}", 200},
      {"POST", "/empty", "", "POST|/empty|tok|application/json|", 200},
      {"PUT", "/u", "put-body", "PUT|/u|tok|application/json|put-body", 200},
      {"PATCH", "/pa", "patch", "PATCH|/pa|tok|application/json|patch", 200},
      {"DELETE", "/d", "", "DELETE|/d|tok||", 200},
      {"GET", "/missing", "", "GET|/missing|tok||", 404},
  };
  Client client(Direct());
  for (const auto& c : cases) {
    Request rq;
    rq.method = c.method;
    rq.url = srv.Url(c.path);
    rq.body = c.body;
    rq.headers = {{"X-Token", "tok"}};
    // Content-Type is sent with any body and always with POST and PUT. The DELETE and GET cases
    // therefore expect an empty Content-Type field.
    if (!c.body.empty() || c.method == "POST" || c.method == "PUT") {
      rq.headers.emplace_back("Content-Type", "application/json");
    }
    Response rs;
    Error err = client.Do(Context::Background(), rq, rs);
    ASSERT_FALSE(err) << c.method << " " << err.Message();
    EXPECT_EQ(rs.status, c.status) << c.method;
    EXPECT_EQ(rs.body, c.want) << c.method;
    EXPECT_EQ(HeaderValue(rs.headers, "x-reply"), "yes");
    EXPECT_FALSE(rs.overCap);
    // Without redirects, the answer's URL is the one requested.
    EXPECT_EQ(rs.url, rq.url);
  }

  // HEAD: status and headers, no body.
  Request head;
  head.method = "HEAD";
  head.url = srv.Url("/h");
  Response rs;
  ASSERT_FALSE(client.Do(Context::Background(), head, rs));
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.body, "");

  // Requests that cannot be sent as given are refused before anything leaves;
  // the header's value stays out of the error text.
  const std::vector<Request> bad = {
      {"GET", "ftp://127.0.0.1/x", {}, ""},
      {"GE T", srv.Url("/"), {}, ""},
      {"GET", srv.Url("/"), {{"Authorization", "Bearer secret\r\nX-Evil: 1"}}, ""},
      {"GET", srv.Url("/"), {{"Bad Name", "v"}}, ""},
  };
  for (const auto& rq : bad) {
    Error err = client.Do(Context::Background(), rq, rs);
    ASSERT_TRUE(err) << rq.url;
    EXPECT_FALSE(FailureOf(err).requestWritten);
    EXPECT_EQ(err.Message().find("secret"), std::string::npos);
  }
}

TEST(HttpClient, CapsTheStoredBody) {
  LoopbackServer srv;
  srv.server().Get(R"(/size/(\d+))", [](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content(std::string(std::stoul(rq.matches[1].str()), 'x'), "text/plain");
  });
  srv.Start();

  struct Case {
    std::size_t size, cap;
    bool over;
  };
  // A body exactly at the cap fits. One byte over sets overCap and keeps only the first cap bytes.
  // A cap of 0 stores the whole 5000-byte body.
  const std::vector<Case> cases = {
      {1000, 1000, false}, {1001, 1000, true}, {4 << 20, 1000, true}, {5000, 0, false}};
  for (const auto& c : cases) {
    Options o = Direct();
    o.maxBody = c.cap;
    Client client(o);
    Response rs;
    Error err = client.Do(Context::Background(), {"GET", srv.Url("/size/" + std::to_string(c.size)), {}, ""}, rs);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rs.status, 200);
    EXPECT_EQ(rs.overCap, c.over) << c.size;
    EXPECT_EQ(rs.body, std::string(c.over ? c.cap : c.size, 'x'));
  }
}

TEST(HttpClient, RedirectsAreRefusedOrFollowed) {
  LoopbackServer target;
  std::atomic<int> hits{0};
  std::string seenAuthorization = "unset";
  target.server().Get("/final", [&](const httplib::Request& rq, httplib::Response& rs) {
    ++hits;
    seenAuthorization = rq.get_header_value("Authorization");
    rs.set_content("arrived", "text/plain");
  });
  target.Start();
  LoopbackServer origin;
  origin.server().Post("/go", [&](const httplib::Request&, httplib::Response& rs) {
    // A POST answered with 303 pointing at the other server.
    rs.set_redirect(target.Url("/final"), 303);
  });
  origin.server().Get("/loop", [&](const httplib::Request& rq, httplib::Response& rs) {
    // Redirects to its own path, so following it never ends.
    rs.set_redirect(rq.path, 302);
  });
  origin.server().Get("/notmodified", [&](const httplib::Request&, httplib::Response& rs) {
    rs.status = 304;
  });
  origin.Start();

  // Carries credentials, to check that they are kept out of error text and are not sent on after a
  // redirect.
  Request rq{"POST", origin.Url("/go"), {{"Authorization", "Bearer secret-token"}}, "{}"};

  Client refusing(Direct());
  Response rs;
  // By default redirects are refused. The error is ErrRedirect, its Failure carries the status and
  // Location, and the target is never contacted.
  Error err = refusing.Do(Context::Background(), rq, rs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrRedirect())) << err.Message();
  const Failure& f = FailureOf(err);
  EXPECT_TRUE(f.redirect);
  EXPECT_EQ(f.status, 303);
  EXPECT_EQ(f.location, target.Url("/final"));
  EXPECT_TRUE(f.requestWritten);
  EXPECT_FALSE(f.timedOut);
  EXPECT_EQ(err.Message().find("secret"), std::string::npos);
  EXPECT_EQ(hits.load(), 0);

  // A 3xx without a new place is an ordinary answer.
  ASSERT_FALSE(refusing.Do(Context::Background(), {"GET", origin.Url("/notmodified"), {}, ""}, rs));
  EXPECT_EQ(rs.status, 304);

  Options follow = Direct();
  follow.redirects = Redirects::Follow;
  Client following(follow);
  err = following.Do(Context::Background(), rq, rs);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.body, "arrived");
  EXPECT_EQ(rs.url, target.Url("/final"));
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(seenAuthorization, "");  // credentials stay with the host they were meant for

  // The endless self-redirect ends in an error that is not ErrRedirect, with the request marked as
  // written.
  err = following.Do(Context::Background(), {"GET", origin.Url("/loop"), {}, ""}, rs);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrRedirect()));
  EXPECT_TRUE(FailureOf(err).requestWritten);
}

// Whether the request left completely is what callers use to tell "never
// sent" from "may have taken effect".
TEST(HttpClient, ReportsWhetherTheRequestWasWritten) {
  std::atomic<bool> gotWholeRequest{false};
  // Reads the whole request and closes without answering. The client must report an error with
  // requestWritten set and status 0.
  RawServer readsThenCloses([&](int fd, RawServer& self) {
    std::string got = RawServer::ReadRequest(fd, self);
    gotWholeRequest = got.size() >= 4 && got.substr(got.size() - 4) == "body";
  });
  Client client(Direct());
  Response rs;

  Error err = client.Do(Context::Background(), {"POST", readsThenCloses.Url("/pay"), {}, "body"}, rs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(gotWholeRequest.load());
  const Failure& written = FailureOf(err);
  EXPECT_TRUE(written.requestWritten);
  EXPECT_FALSE(written.timedOut);
  EXPECT_FALSE(written.canceled);
  EXPECT_EQ(rs.status, 0);

  // Nothing listens on the port, so the connection fails and nothing can have been written.
  err = client.Do(Context::Background(),
                  {"POST", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/pay", {}, "body"}, rs);
  ASSERT_TRUE(err);
  EXPECT_FALSE(FailureOf(err).requestWritten);

  // A server that takes the connection but never reads: a body far larger
  // than the socket buffers cannot have left completely.
  RawServer neverReads([](int, RawServer& self) { self.WaitStop(); });
  Options o = Direct();
  o.timeout = 1500ms;
  Client limited(o);
  err = limited.Do(Context::Background(),
                   {"POST", neverReads.Url("/big"), {}, std::string(64 << 20, 'b')}, rs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(FailureOf(err).timedOut);
  EXPECT_FALSE(FailureOf(err).requestWritten);

  // TLS: a handshake that never completes runs into the connect time-out,
  // and a failed handshake sends nothing of the request.
  RawServer notTls([](int fd, RawServer&) {
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0 && ::read(fd, buf, sizeof buf) > 0) {
      WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    }
  });
  err = client.Do(Context::Background(), {"POST", notTls.HttpsUrl("/pay"), {}, "body"}, rs);
  ASSERT_TRUE(err);
  EXPECT_FALSE(FailureOf(err).requestWritten) << err.Message();
  EXPECT_FALSE(FailureOf(err).timedOut);

  RawServer silentTls([](int, RawServer& self) { self.WaitStop(); });
  Options c = Direct();
  // The server never answers the handshake; the 500 ms connect time-out must cover it.
  c.connectTimeout = 500ms;
  err = Client(c).Do(Context::Background(), {"POST", silentTls.HttpsUrl("/pay"), {}, "body"}, rs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(FailureOf(err).timedOut) << err.Message();
  EXPECT_FALSE(FailureOf(err).requestWritten);
}

TEST(HttpClient, TimeOutsFire) {
  // Reads the request, then says nothing until the test ends.
  RawServer silent([](int fd, RawServer& self) {
    RawServer::ReadRequest(fd, self);
    self.WaitStop();
  });
  // Sends the headers at once, the body only after a pause.
  RawServer slowBody([](int fd, RawServer& self) {
    RawServer::ReadRequest(fd, self);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(1500ms);
    WriteAll(fd, "late");
  });

  struct Case {
    const char* name;
    std::chrono::milliseconds timeout, headerTimeout;
  };
  // Each case sets only one of the two limits, and the silent server must trip it. The request was
  // read in full, so requestWritten is set.
  for (const Case& c : {Case{"overall", 500ms, 0ms}, Case{"headers", 0ms, 500ms}}) {
    Options o = Direct();
    o.timeout = c.timeout;
    o.headerTimeout = c.headerTimeout;
    Client client(o);
    Response rs;
    Error err = client.Do(Context::Background(), {"GET", silent.Url("/"), {}, ""}, rs);
    ASSERT_TRUE(err) << c.name;
    const Failure& f = FailureOf(err);
    EXPECT_TRUE(f.timedOut) << c.name;
    EXPECT_TRUE(f.requestWritten) << c.name;
    EXPECT_FALSE(f.canceled) << c.name;
  }

  // The header time-out ends once the headers are in: a slow body is fine.
  Options o = Direct();
  // The headers come at once and the body 1500 ms later. The 1000 ms header limit has already
  // ended by then, so the slow body succeeds.
  o.headerTimeout = 1000ms;
  Client client(o);
  Response rs;
  Error err = client.Do(Context::Background(), {"GET", slowBody.Url("/"), {}, ""}, rs);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rs.body, "late");
}

TEST(HttpClient, ContextEndsTheExchangePromptly) {
  RawServer silent([](int fd, RawServer& self) {
    RawServer::ReadRequest(fd, self);
    self.WaitStop();
  });
  Options o = Direct();
  o.timeout = 60s;
  o.headerTimeout = 60s;
  Client client(o);
  Response rs;

  // Cancelled from another thread while waiting for the answer.
  {
    // Cancelled 300 ms in, after the request has been written and while the client waits for the
    // answer.
    Context ctx = Context::Background().WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      ctx.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Error err = client.Do(ctx, {"POST", silent.Url("/"), {}, "x"}, rs);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(Canceled())) << err.Message();
    const Failure& f = FailureOf(err);
    EXPECT_TRUE(f.canceled);
    EXPECT_FALSE(f.timedOut);
    EXPECT_TRUE(f.requestWritten);
    EXPECT_LT(took, 20s);  // far below the 60 s time-outs
  }

  // A deadline on the context, and a custom cause, are on the chain.
  {
    // An expired context deadline shows up as DeadlineExceeded on the error chain, and Failure
    // still marks it as canceled.
    Error err = client.Do(Context::Background().WithTimeout(300ms), {"GET", silent.Url("/"), {}, ""}, rs);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(DeadlineExceeded())) << err.Message();
    EXPECT_TRUE(FailureOf(err).canceled);
  }
  {
    Error stalled = Error::New("download stalled");
    Context ctx = Context::Background().WithCancel();
    // Cancelled before Do starts: the custom cause is on the error chain and nothing is sent.
    ctx.Cancel(stalled);
    Error err = client.Do(ctx, {"GET", silent.Url("/"), {}, ""}, rs);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(stalled));
    EXPECT_TRUE(FailureOf(err).canceled);
    EXPECT_FALSE(FailureOf(err).requestWritten);
  }

  // A stream whose body stops coming, ended by its watcher with its own cause.
  {
    RawServer trickle([](int fd, RawServer& self) {
      RawServer::ReadRequest(fd, self);
      // Promises 1000 bytes, sends five, then goes silent; only the watcher's cancel can end the
      // transfer.
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
      self.WaitStop();
    });
    Error stalled = Error::New("download stalled");
    Context ctx = Context::Background().WithCancel();
    std::string got;
    std::promise<void> firstChunk;
    Sink sink;
    sink.onData = [&](std::string_view chunk) {
      // A promise's value can be set only once, so only the first chunk signals the watcher.
      if (got.empty()) firstChunk.set_value();
      got.append(chunk);
      return Error();
    };
    // The watcher ends the download from its own thread once data stops.
    std::thread watcher([&, arrived = firstChunk.get_future()]() mutable {
      // Bounded: without data the download is ended all the same and the test fails below.
      arrived.wait_for(testsupport::kWaitBound);
      ctx.Cancel(stalled);
    });
    Error err = client.Stream(ctx, {"GET", trickle.Url("/file"), {}, ""}, sink, rs);
    if (got.empty()) firstChunk.set_value();  // never leave the watcher waiting
    watcher.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(stalled)) << err.Message();
    EXPECT_TRUE(FailureOf(err).canceled);
    EXPECT_EQ(got, "first");
    EXPECT_EQ(rs.status, 200);
  }
}

TEST(HttpClient, StreamsToASink) {
  const std::string big(3 << 20, 'z');
  LoopbackServer srv;
  srv.server().Get("/file", [&](const httplib::Request&, httplib::Response& rs) {
    rs.set_header("X-Size", std::to_string(big.size()));
    rs.set_content(big, "application/octet-stream");
  });
  srv.Start();
  Options o = Direct();
  o.maxBody = 10;  // applies to Do only
  Client client(o);

  // The whole body, chunk by chunk, after the headers.
  {
    int status = 0;
    std::string got;
    Sink sink;
    // Runs once, before any data, with the status and headers; returning an empty Error lets the
    // transfer go on.
    sink.onHeaders = [&](int s, const Headers& h) {
      status = s;
      EXPECT_EQ(HeaderValue(h, "X-Size"), std::to_string(big.size()));
      EXPECT_TRUE(got.empty());
      return Error();
    };
    sink.onData = [&](std::string_view chunk) {
      got.append(chunk);
      return Error();
    };
    Response rs;
    Error err = client.Stream(Context::Background(), {"GET", srv.Url("/file"), {}, ""}, sink, rs);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(rs.status, 200);
    EXPECT_EQ(got == big, true);
    // Streaming hands the body to the sink only, so rs.body stays empty, and maxBody does not cut
    // it.
    EXPECT_TRUE(rs.body.empty());
  }

  // A sink error ends the transfer with that error.
  Error refused = Error::New("digest mismatch");
  struct Case {
    const char* name;
    bool failHeaders;
  };
  // An error from onHeaders stops the transfer before any data. An error from onData stops it
  // after the first chunk. Either way the sink's own error is returned.
  for (const Case& c : {Case{"headers", true}, Case{"data", false}}) {
    std::size_t chunks = 0;
    Sink sink;
    sink.onHeaders = [&](int, const Headers&) { return c.failHeaders ? refused : Error(); };
    sink.onData = [&](std::string_view) {
      ++chunks;
      return refused;
    };
    Response rs;
    Error err = client.Stream(Context::Background(), {"GET", srv.Url("/file"), {}, ""}, sink, rs);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.Is(refused)) << c.name;
    EXPECT_EQ(chunks, c.failHeaders ? 0u : 1u) << c.name;
  }
}

TEST(HttpClient, ProxyFromTheEnvironmentIsOptional) {
  // A stand-in proxy answering every request itself.
  std::mutex mu;
  std::string proxied;
  // Records the request line. A proxied plain-HTTP request carries the absolute URL there, which
  // the check below relies on.
  RawServer proxy([&](int fd, RawServer& self) {
    std::string got = RawServer::ReadRequest(fd, self);
    {
      std::lock_guard<std::mutex> lock(mu);
      proxied = got.substr(0, got.find("\r\n"));
    }
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
  });
  LoopbackServer direct;
  direct.server().Get("/where", [](const httplib::Request&, httplib::Response& rs) {
    rs.set_content("direct", "text/plain");
  });
  direct.Start();

  const char* saved = std::getenv("http_proxy");
  std::string savedValue = saved != nullptr ? saved : "";
  const char* savedNo = std::getenv("no_proxy");
  std::string savedNoValue = savedNo != nullptr ? savedNo : "";
  ::setenv("http_proxy", proxy.Url("").c_str(), 1);
  ::unsetenv("no_proxy");

  // http_proxy points at the raw server, and no_proxy is removed so the loopback target is not
  // exempted. Options{} reads these variables; Direct() ignores them and must reach the real
  // server.
  Request rq{"GET", direct.Url("/where"), {}, ""};
  Response viaProxy, viaDirect;
  Error errProxy = Client(Options{}).Do(Context::Background(), rq, viaProxy);
  Error errDirect = Client(Direct()).Do(Context::Background(), rq, viaDirect);

  // The variables are restored before any ASSERT, so a failing check cannot leave them changed for
  // later tests.
  if (saved != nullptr) {
    ::setenv("http_proxy", savedValue.c_str(), 1);
  } else {
    ::unsetenv("http_proxy");
  }
  // no_proxy is only set back if it existed; otherwise it stays unset, as before.
  if (savedNo != nullptr) ::setenv("no_proxy", savedNoValue.c_str(), 1);

  ASSERT_FALSE(errProxy) << errProxy.Message();
  EXPECT_EQ(viaProxy.body, "proxy");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(proxied, "GET " + rq.url + " HTTP/1.1");
  }
  ASSERT_FALSE(errDirect) << errDirect.Message();
  EXPECT_EQ(viaDirect.body, "direct");
}

TEST(HttpClient, ServesManyThreadsAtOnce) {
  LoopbackServer srv;
  srv.server().Get(R"(/n/(\d+))", [](const httplib::Request& rq, httplib::Response& rs) {
    rs.set_content("n=" + rq.matches[1].str(), "text/plain");
  });
  srv.Start();
  Client client(Direct());
  // One Client is shared by four threads, each sending five requests. Every answer must match its
  // own request.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  constexpr int kThreads = 4;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        // i * 100 + j gives each request its own number, for example thread 2's fourth request is
        // "203", so a mixed-up answer is caught.
        std::string n = std::to_string(i * 100 + j);
        Response rs;
        Error err = client.Do(Context::Background(), {"GET", srv.Url("/n/" + n), {}, ""}, rs);
        if (!err && rs.body == "n=" + n) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * 5);
}

}  // namespace
}  // namespace base::http
