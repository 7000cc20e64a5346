#include "serve.h"

#include <httplib.h>

#include <map>
#include <strings.h>
#include <mutex>
#include <thread>

#include "startup/sniff.h"

namespace bridgeserver {
namespace {

// Bodies past this reach the handler cut one byte over its limit, which it
// refuses as malformed; far larger ones are refused by the HTTP layer itself.
constexpr std::size_t kBodyCut = 32768 + 1;
constexpr std::size_t kPayloadLimit = 8 << 20;

}  // namespace

struct Server::Impl {
  httplib::Server http;
  std::thread thread;
  std::string address;
  Serve serve;
  std::mutex mu;
  std::map<std::uint64_t, base::Context> live;
  std::uint64_t next = 0;
  bool stopped = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    app::BridgeRequest br;
    br.method = req.method;
    br.target = req.target.empty() ? req.path : req.target;
    br.host = req.get_header_value("Host");
    for (const auto& [k, v] : req.headers) br.headers.emplace_back(k, v);
    br.body = req.body.substr(0, kBodyCut);

    base::Context ctx = base::Context::Background().WithCancel();
    std::uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu);
      id = ++next;
      live.emplace(id, ctx);
    }
    app::BridgeResponse out = serve(ctx, br);
    {
      std::lock_guard<std::mutex> lock(mu);
      live.erase(id);
    }
    ctx.Cancel();

    res.status = out.status;
    std::string type;
    for (const auto& [k, v] : out.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) {
        type = v;
        continue;
      }
      res.set_header(k, v);
    }
    if (type.empty() && !out.body.empty()) type = startup::sniffContentType(out.body);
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

  auto impl = std::make_unique<Impl>();
  impl->serve = std::move(serve);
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
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& [id, ctx] : impl_->live) ctx.Cancel();
  }
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace bridgeserver
