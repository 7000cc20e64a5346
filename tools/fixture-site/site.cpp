// The fixture site's server: one dispatcher for every request that records
// it, applies a scripted fault when one is set for its route, and otherwise
// hands it to the route table.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/rfc3339.h"
#include "site_impl.h"

namespace fixturesite {

namespace json = base::json;

// ---- faults ----------------------------------------------------------------

Fault Fault::Envelope(int status, std::string_view codeJson, std::string_view message, std::string_view reason,
                      std::string_view dataJson) {
  // The body is built by plain concatenation: codeJson and dataJson go in verbatim and must
  // already be valid JSON text, while message and reason pass through the encoder and come out
  // quoted. Reason and data are left out when empty. For example, RateLimited() yields
  // {"code":429,"message":"too many requests","reason":"RATE_LIMITED"} with status 429.
  std::string body = "{\"code\":" + std::string(codeJson) + ",\"message\":" + json::Encode(Json(std::string(message)));
  if (!reason.empty()) body += ",\"reason\":" + json::Encode(Json(std::string(reason)));
  if (!dataJson.empty()) body += ",\"data\":" + std::string(dataJson);
  body += "}";
  return Raw(status, std::move(body));
}

Fault Fault::Status(int status, int code, std::string_view message, std::string_view reason) {
  // The numeric code goes in as its decimal text, so it lands in the envelope as a JSON number.
  return Envelope(status, std::to_string(code), message, reason);
}

Fault Fault::RateLimited() { return Status(429, 429, "too many requests", "RATE_LIMITED"); }

// Raw fills only the answer fields. Envelope, Redirect, Truncated and OverLong all build on it,
// and Truncated then changes kind.
Fault Fault::Raw(int status, std::string body, std::string contentType) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

Fault Fault::Redirect(std::string location, int status) {
  // Redirect has an empty text/plain body. The Location header reaches the client through
  // reply.headers in Handle's Answer case.
  Fault f = Raw(status, "", "text/plain");
  f.headers.emplace_back("Location", std::move(location));
  return f;
}

// A Pass fault with a delay: Handle waits out the delay, then serves the route's normal answer.
Fault Fault::Slow(std::chrono::milliseconds delay) {
  Fault f;
  f.kind = Kind::Pass;
  f.delay = delay;
  return f;
}

// Handle waits for a release, a clear or the stop, then closes the connection without answering.
Fault Fault::Silent() {
  Fault f;
  f.kind = Kind::Silent;
  return f;
}

// Handle closes the connection at once, with no status line at all.
Fault Fault::Drop() {
  Fault f;
  f.kind = Kind::Drop;
  return f;
}

// Handle announces a length 64 bytes longer than this body, sends the body, then stops, so the
// client sees a short read.
Fault Fault::Truncated(int status, std::string body) {
  Fault f = Raw(status, std::move(body));
  f.kind = Kind::Truncate;
  return f;
}

// A well-formed success envelope padded with `bytes` 'x' characters; bytes=3 gives
// ..."padding":"xxx"}}.
Fault Fault::OverLong(std::size_t bytes) {
  std::string body = "{\"code\":0,\"message\":\"ok\",\"data\":{\"padding\":\"";
  body.append(bytes, 'x');
  body += "\"}}";
  return Raw(200, std::move(body));
}

// ---- envelope helpers --------------------------------------------------------

void Ok(Reply& r, const Json& data) {
  Json env = Json::object();
  env["code"] = 0;
  env["message"] = "success";
  env["data"] = data;
  // Success is always HTTP 200 with code 0; errors go through Fail instead.
  r.status = 200;
  r.body = json::Encode(env);
}

// The data member is JSON null, not absent.
void OkEmpty(Reply& r) { Ok(r, Json(nullptr)); }

void Fail(Reply& r, int status, std::string_view reason, std::string_view message) {
  Json env = Json::object();
  // The envelope code mirrors the HTTP status, e.g. 401 in both places.
  env["code"] = status;
  env["message"] = std::string(message);
  env["reason"] = std::string(reason);
  r.status = status;
  r.body = json::Encode(env);
}

bool BodyObject(const Call& c, Reply& r, Json& out) {
  // Parse signals failure with a truthy error. Valid JSON that is not an object, such as an array,
  // is refused too. On false the reply already holds the 400.
  if (json::Parse(c.body, out) || !out.is_object()) {
    Fail(r, 400, "INVALID_REQUEST", "请求格式错误");
    return false;
  }
  return true;
}

std::string Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // Absent members and non-string members both come back as "", so callers cannot tell them apart.
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string RandomToken(std::string_view prefix) {
  std::string bytes;
  // The 18 random bytes hex-encode to 36 characters after the prefix.
  if (base::RandomBytes(18, bytes)) std::abort();  // no randomness: nothing sensible to serve
  return std::string(prefix) + base::HexEncode(bytes);
}

Account* State::FindUser(std::int64_t id) {
  // Linear scan; with duplicate ids the first account wins.
  for (auto& a : users)
    if (a.id == id) return &a;
  return nullptr;
}

Account* State::FindEmail(const std::string& email) {
  for (auto& a : users)
    if (a.email == email) return &a;
  return nullptr;
}

Account* Authenticate(State& s, const Call& c, Reply& r) {
  std::string auth = base::http::HeaderValue(c.headers, "Authorization");
  const std::string prefix = "Bearer ";
  // The header must begin with exactly "Bearer " (that case, one space); anything else counts as
  // not signed in.
  if (auth.rfind(prefix, 0) != 0) {
    Fail(r, 401, "UNAUTHORIZED", "未登录");
    return nullptr;
  }
  auto it = s.access.find(auth.substr(prefix.size()));
  // Expiry is judged by the state's clock, so a shifted clock can expire tokens. A token whose
  // expiry equals now is already refused.
  if (it == s.access.end() || it->second.expires <= s.clock->Now()) {
    Fail(r, 401, "TOKEN_EXPIRED", "登录已失效");
    return nullptr;
  }
  // A grant can remain after its account is no longer in users; that case answers 401 as well.
  Account* a = s.FindUser(it->second.user);
  if (!a) Fail(r, 401, "UNAUTHORIZED", "账号不存在");
  return a;
}

Json UserJson(const Account& a) {
  // Starts from the whole scenario record so members this file does not know are served too. The
  // secrets are erased, and the typed fields then overwrite whatever the record held for them.
  Json u = a.record;
  u.erase("password");
  u.erase("requires_2fa");
  u["id"] = a.id;
  u["email"] = a.email;
  u["username"] = a.username;
  u["balance"] = a.balance;
  return u;
}

Json IssueSession(State& s, const Account& a) {
  std::string access = RandomToken("fx-access-");
  std::string refresh = RandomToken("fx-refresh-");
  // The grant expires tokenTTL seconds after the current clock reading. Earlier pairs for the same
  // user are not touched and stay valid.
  s.access[access] = AccessGrant{a.id, s.clock->Now() + std::chrono::seconds(s.tokenTTL), refresh};
  s.refresh[refresh] = a.id;
  Json d = Json::object();
  d["access_token"] = access;
  d["refresh_token"] = refresh;
  d["expires_in"] = s.tokenTTL;
  d["token_type"] = "Bearer";
  d["user"] = UserJson(a);
  return d;
}

// ---- routes ------------------------------------------------------------------

namespace {
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Splitting keeps empty segments: "/a/b" gives ["", "a", "b"], "/a/" gives ["", "a", ""], and ""
  // gives [""]. The <= bound is what yields the final empty segment after a trailing slash.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}
}  // namespace

void Router::Add(std::string method, std::string pattern, Handler h) {
  // The pattern is split once here, so Match compares segments without re-parsing patterns.
  routes_.push_back(Route{std::move(method), Split(pattern), std::move(h)});
}

const Handler* Router::Match(const std::string& method, const std::string& path,
                             std::map<std::string, std::string>& params) const {
  // Routes are tried in registration order and the first full match wins. Segment counts must be
  // equal, so "/x/" never matches "/x".
  auto segments = Split(path);
  for (const auto& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> found;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      const auto& want = route.segments[i];
      // A ":name" segment captures any non-empty segment. An empty request segment falls through
      // to the literal comparison with ":name" and fails. For ".../orders/:id" against
      // ".../orders/42", params becomes {"id":"42"}.
      if (!want.empty() && want[0] == ':' && !segments[i].empty())
        found[want.substr(1)] = segments[i];
      else
        ok = want == segments[i];
    }
    if (ok) {
      // params is replaced only on a match; when nothing matches, the caller's map is left
      // untouched.
      params = std::move(found);
      return &route.handler;
    }
  }
  return nullptr;
}

// ---- the server --------------------------------------------------------------

struct ScriptedFault {
  Fault fault;
  // With times == 0 the fault fires on every request and left is never read.
  int left = 0;              // requests still to fault when fault.times > 0
  // Pause compares this count with the one a request saw on arrival, to tell whether a release
  // happened since.
  std::uint64_t released = 0;  // Release() calls so far
};

// The real time moved by a settable offset, for POST /__fixture/clock: the
// site's day and time can be put anywhere and still runs on.
class ShiftedClock final : public base::Clock {
 public:
  // The offset is kept atomic, in nanoseconds, so handlers can read the clock while Set runs.
  TimePoint Now() const override { return base::Clock::Real().Now() + std::chrono::nanoseconds(offset_.load()); }
  void Set(std::chrono::system_clock::duration offset) {
    offset_ = std::chrono::duration_cast<std::chrono::nanoseconds>(offset).count();
  }

 private:
  std::atomic<std::int64_t> offset_{0};
};

struct Site::Impl {
  State state;
  ShiftedClock shifted;
  Router router;
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;
  bool running = false;

  // state has its own state.mu. This file never holds it together with mu.
  mutable std::mutex mu;  // faults, received, stopping
  mutable std::condition_variable cv;
  std::map<std::string, ScriptedFault> faults;
  std::vector<Received> received;
  bool stopping = false;

  Impl() {
    // Registration order is match priority, because Match returns the first route that fits.
    RegisterAccountRoutes(router);
    RegisterCatalogueRoutes(router);
    RegisterPlazaRoutes(router);
    RegisterWalletRoutes(router);
    RegisterUsageRoutes(router);
    RegisterPageRoutes(router);
  }

  static std::string Key(std::string_view method, std::string_view path) {
    // The path part may carry "?query", which is how a fault targets one exact query.
    return std::string(method) + " " + std::string(path);
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
  // POST /__fixture/faults scripts a refusal for one route, as SetFault with
  // Fault::Status does: {"method", "path" (a query makes it exact), "status",
  // "reason", "message", "times"}. DELETE /__fixture/faults clears them all.
  void Faults(const Call& call, Reply& reply);
  // Sets the fault of a route key (a later one replaces the earlier).
  void Script(const std::string& key, Fault fault);
  // The fixture's own controls that reach past the route table (holding a
  // route, counting what arrived); false when call is not one of them.
  bool Control(const Call& call, Reply& reply);
  void Answer(const Call& call, Reply& reply);
  // Waits until the stop, a release of key, or the deadline; false when stopping.
  // seen: the key's release count when the request arrived.
  bool Pause(const std::string& key, std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> until,
             bool untilRelease);
};

bool Site::Impl::Pause(const std::string& key, std::uint64_t seen,
                       std::optional<std::chrono::steady_clock::time_point> until, bool untilRelease) {
  std::unique_lock<std::mutex> lock(mu);
  // Counts as released when the key's entry is gone (clear or the release endpoint) or its count
  // moved past seen.
  auto released = [&] {
    auto it = faults.find(key);
    return it == faults.end() || it->second.released != seen;
  };
  auto done = [&] { return stopping || (untilRelease && released()); };
  // With only a deadline (untilRelease false), just the stop ends the wait early. Returning false
  // tells Handle to drop the connection.
  if (until)
    cv.wait_until(lock, *until, done);
  else
    cv.wait(lock, done);
  return !stopping;
}

// Closes the connection a request came on, without answering: the client
// sees the connection end right after it finished sending.
static void DropConnection(const httplib::Request& req) {
  // Finds the request's socket among the process's open descriptors by matching the local and peer
  // ports. Entries such as "." parse to 0 and are skipped with the standard streams.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto portOf = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) {
      // shutdown rather than close, so the server still owns the descriptor and closes it itself.
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

void Site::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  Call call;
  call.method = req.method;
  call.path = req.path;
  for (const auto& [k, v] : req.params) call.query[k] = v;
  for (const auto& [k, v] : req.headers) {
    // These are pseudo headers the server library adds; skipping them keeps the recorded headers
    // to what the client sent.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    call.headers.emplace_back(k, v);
  }
  call.body = req.body;
  std::string query;
  auto q = req.target.find('?');
  // The raw query string is kept for recording and for exact-query fault keys.
  if (q != std::string::npos) query = req.target.substr(q + 1);

  // Fault scripting is answered before recording and before the fault lookup, so these calls never
  // appear in received and cannot be faulted.
  if (call.path == "/__fixture/faults") {
    Reply control;
    Faults(call, control);
    res.status = control.status;
    res.set_content(control.body, control.contentType.c_str());
    return;
  }

  std::string key = Key(call.method, call.path);
  std::optional<Fault> fault;
  std::uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Every other request is recorded first, the fixture's own controls included, so held, dropped
    // and refused requests all count.
    received.push_back(Received{call.method, call.path, query, call.headers, call.body});
    // A fault set for this exact query wins over one set for the whole route.
    auto it = faults.end();
    if (!query.empty()) {
      // For example, a fault on "GET /api/v1/usage?page=2" fires only for the raw query "page=2".
      // key switches to that entry so hold and release act on it.
      it = faults.find(Key(call.method, call.path + "?" + query));
      if (it != faults.end()) key = it->first;
    }
    if (it == faults.end()) it = faults.find(key);
    if (it != faults.end()) {
      seen = it->second.released;
      // Once left reaches 0 the entry stays but no longer fires; seen is still taken from it.
      if (it->second.fault.times == 0) {
        fault = it->second.fault;
      } else if (it->second.left > 0) {
        --it->second.left;
        fault = it->second.fault;
      }
    }
  }
  // Wakes WaitForRequests callers, which re-count the recorded requests.
  cv.notify_all();

  Reply reply;
  // A /__fixture/ path that Control does not know goes on to faults and the route table like any
  // other.
  if (call.path.rfind("/__fixture/", 0) == 0 && Control(call, reply)) {
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType.c_str());
    return;
  }
  if (fault) {
    // The site's own answer, when the fault lets the request take effect first.
    std::optional<Reply> acted;
    // With effect set, the handler runs before any hold or delay, so its state change is visible
    // while the answer still waits.
    if (fault->effect) {
      acted.emplace();
      Answer(call, *acted);
    }
    // A hold waits for a release or clear. If the site is stopping instead, the connection is
    // dropped.
    if (fault->hold && !Pause(key, seen, std::nullopt, true)) return DropConnection(req);
    if (fault->delay.count() > 0 &&
        !Pause(key, seen, std::chrono::steady_clock::now() + fault->delay, false))
      return DropConnection(req);
    switch (fault->kind) {
      case Fault::Kind::Silent:
        // The result is ignored: released or stopping, the request ends without an answer.
        Pause(key, seen, std::nullopt, true);
        return DropConnection(req);
      case Fault::Kind::Drop:
        return DropConnection(req);
      case Fault::Kind::Truncate: {
        res.status = fault->status;
        auto body = std::make_shared<std::string>(fault->body);
        // The announced length is 64 bytes more than is ever sent.
        res.set_content_provider(body->size() + 64, fault->contentType.c_str(),
                                 [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset < body->size()) {
                                     sink.write(body->data() + offset, body->size() - offset);
                                     return true;
                                   }
                                   return false;  // the rest never comes: the connection closes
                                 });
        return;
      }
      case Fault::Kind::Pass:
        // Reuses the early answer, so the handler never runs twice for one request.
        if (acted)
          reply = std::move(*acted);
        else
          Answer(call, reply);
        break;
      case Fault::Kind::Answer:
        // A canned answer; the route handler runs only if effect asked for it above.
        reply.status = fault->status;
        reply.body = fault->body;
        reply.contentType = fault->contentType;
        reply.headers = fault->headers;
        break;
    }
  } else {
    Answer(call, reply);
  }
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.contentType.c_str());
}

void Site::Impl::Faults(const Call& call, Reply& reply) {
  if (call.method == "DELETE") {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Clearing all entries also frees every held request, since Pause sees its key gone.
      faults.clear();
    }
    cv.notify_all();
    return OkEmpty(reply);
  }
  Json body;
  if (call.method != "POST") return Fail(reply, 405, "METHOD_NOT_ALLOWED", "只支持 POST 和 DELETE");
  if (!BodyObject(call, reply, body)) return;
  const std::string method = Text(body, "method"), path = Text(body, "path"), kind = Text(body, "kind");
  const bool drop = kind == "drop";
  // Without kind "drop" the default 0 fails the 400..599 check, so status is required. A drop with
  // an explicit status outside that range is refused too.
  const auto status = body.value("status", drop ? 500 : 0);
  const auto times = body.value("times", 0);
  const auto effect = body.value("effect", false);
  if (method.empty() || path.empty() || path[0] != '/' || status < 400 || status > 599 || times < 0 ||
      !(kind.empty() || kind == "status" || drop))
    return Fail(reply, 400, "INVALID_FAULT",
                "需要 method、path、400 到 599 的 status（或 kind 为 drop）和不小于 0 的 times");
  // The envelope code equals the HTTP status.
  Fault f = drop ? Fault::Drop() : Fault::Status(status, status, Text(body, "message"), Text(body, "reason"));
  f.Times(times);
  if (effect) f.AfterEffect();
  // The path is used verbatim, so a "?query" in it scripts an exact-query fault.
  Script(Key(method, path), std::move(f));
  OkEmpty(reply);
}

bool Site::Impl::Control(const Call& call, Reply& reply) {
  // On failure the reply already holds the 400; callers still return true so that answer is sent.
  auto route = [&](Json& body, std::string& method, std::string& path) {
    if (!BodyObject(call, reply, body)) return false;
    method = Text(body, "method");
    path = Text(body, "path");
    if (method.empty() || path.empty() || path[0] != '/') {
      Fail(reply, 400, "INVALID_ROUTE", "需要 method 和以 / 开头的 path");
      return false;
    }
    return true;
  };
  Json body;
  std::string method, path;
  if (call.method == "POST" && call.path == "/__fixture/hold") {
    // Requests of the route wait (after being counted) until released.
    if (!route(body, method, path)) return true;
    Fault f;
    f.kind = Fault::Kind::Pass;
    f.hold = true;
    // "effect": the site acts on the request at once and only its answer waits.
    f.effect = body.value("effect", false);
    // A held route that is scripted again takes the new fault but keeps its release count.
    Script(Key(method, path), std::move(f));
    OkEmpty(reply);
    return true;
  }
  if (call.method == "POST" && call.path == "/__fixture/release") {
    if (!route(body, method, path)) return true;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Release here erases the entry rather than counting one: held requests wake, and later ones
      // pass untouched.
      faults.erase(Key(method, path));
    }
    cv.notify_all();
    OkEmpty(reply);
    return true;
  }
  if (call.method == "POST" && call.path == "/__fixture/clock") {
    // {"now": RFC 3339}: from now on the site's clock reads that time and runs
    // on from there (usage days, request times, token expiry); {"now": null}
    // goes back to the real clock.
    if (!BodyObject(call, reply, body)) return true;
    auto now = body.find("now");
    // A missing "now" and a null "now" both return to the real clock. An invalid time leaves the
    // clock as it was.
    if (now != body.end() && !now->is_null()) {
      base::SysTime at;
      if (!now->is_string() || base::ParseRFC3339(now->get<std::string>(), at)) {
        Fail(reply, 400, "INVALID_TIME", "now 要写成 RFC 3339 时间或 null");
        return true;
      }
      // The offset is the target minus real now: asking for 10:00 when real time is 12:00 gives
      // -2h, and the clock then advances in step with real time.
      shifted.Set(at - base::Clock::Real().Now());
    }
    {
      std::lock_guard<std::mutex> lock(state.mu);
      // Switched under state.mu because handlers read state.clock under that lock.
      state.clock = now != body.end() && !now->is_null() ? static_cast<const base::Clock*>(&shifted) : &base::Clock::Real();
    }
    OkEmpty(reply);
    return true;
  }
  if (call.method == "GET" && call.path == "/__fixture/keys") {
    // How many key creations arrived, and how many keys each group has.
    std::size_t creations = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& r : received)
        if (r.method == "POST" && r.path == "/api/v1/keys") ++creations;
    }
    Json d = Json::object();
    d["received"] = creations;
    {
      std::lock_guard<std::mutex> lock(state.mu);
      d["groups"] = KeysPerGroup(state);
    }
    Ok(reply, d);
    return true;
  }
  if (call.method == "GET" && call.path == "/__fixture/orders") {
    // How many order requests arrived (held and refused ones too), and the orders as they stand.
    std::size_t received_ = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (const auto& r : received)
        if (r.method == "POST" && r.path == "/api/v1/payment/orders") ++received_;
    }
    Json d = Json::object();
    d["received"] = received_;
    {
      std::lock_guard<std::mutex> lock(state.mu);
      // Orders come straight from the scenario's "orders" section, or an empty array when it has
      // none.
      d["orders"] = state.scenario.value("orders", Json::array());
    }
    Ok(reply, d);
    return true;
  }
  // False lets Handle go on to faults and the route table.
  return false;
}

void Site::Impl::Answer(const Call& in, Reply& reply) {
  // A copy, because Match fills params on the call.
  Call call = in;
  const Handler* h = router.Match(call.method, call.path, call.params);
  if (!h) {
    Fail(reply, 404, "NOT_FOUND", "接口不存在");
    return;
  }
  // Handlers run under state.mu, so route handlers run one at a time. A held request waits in
  // Pause without this lock.
  std::lock_guard<std::mutex> lock(state.mu);
  (*h)(state, call, reply);
}

Site::Site() : impl_(std::make_unique<Impl>()) {}

Site::~Site() { Stop(); }

base::Error Site::LoadScenario(const std::string& path) {
  std::string text;
  // Scenario files are limited to 64 MiB.
  if (auto err = base::fs::ReadFile(path, text, 64 << 20)) return base::Error::Wrap("读取场景文件失败", err);
  return LoadScenarioText(text);
}

base::Error Site::LoadScenarioText(std::string_view text) {
  Json v;
  if (auto err = json::Parse(text, v)) return base::Error::Wrap("场景文件不是有效的 JSON", err);
  // Applied under state.mu, so no handler sees a half-loaded scenario.
  std::lock_guard<std::mutex> lock(impl_->state.mu);
  return ApplyScenario(impl_->state, v);
}

base::Error Site::Start(const std::string& host, int port) {
  Impl& d = *impl_;
  if (d.running) return base::Error::New("fixture site already running");
  // Enough workers that held and silent requests never starve the others.
  d.server.new_task_queue = [] { return new httplib::ThreadPool(24); };
  d.server.set_keep_alive_timeout(1);
  d.server.set_payload_max_length(64 << 20);
  // Every method registered here goes to the one dispatcher; the regex ".*" matches any path.
  d.server.Get(".*", [&d](const httplib::Request& q, httplib::Response& s) { d.Handle(q, s); });
  d.server.Post(".*", [&d](const httplib::Request& q, httplib::Response& s) { d.Handle(q, s); });
  d.server.Put(".*", [&d](const httplib::Request& q, httplib::Response& s) { d.Handle(q, s); });
  d.server.Patch(".*", [&d](const httplib::Request& q, httplib::Response& s) { d.Handle(q, s); });
  d.server.Delete(".*", [&d](const httplib::Request& q, httplib::Response& s) { d.Handle(q, s); });
  // Port 0 lets the system choose and returns that port. Otherwise a failed bind becomes -1.
  int bound = port == 0 ? d.server.bind_to_any_port(host) : (d.server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return base::Error::New("fixture site cannot listen on " + host + ":" + std::to_string(port));
  d.host = host;
  d.port = bound;
  {
    std::lock_guard<std::mutex> lock(d.state.mu);
    // Set after binding, so the URL carries the actual port.
    d.state.baseURL = BaseURL();
  }
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // Reset so a Start after Stop does not drop every paused request at once.
    d.stopping = false;
  }
  d.running = true;
  // The thread captures Impl by reference; the destructor calls Stop, which joins the thread
  // before Impl goes away.
  d.thread = std::thread([&d] { d.server.listen_after_bind(); });
  // stop() is ignored until the accept loop runs: wait for it so Stop() always works.
  while (!d.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

std::string Site::BaseURL() const {
  std::string h = impl_->host.find(':') != std::string::npos ? "[" + impl_->host + "]" : impl_->host;
  return "http://" + h + ":" + std::to_string(impl_->port);
}

int Site::Port() const { return impl_->port; }

void Site::Stop() {
  Impl& d = *impl_;
  if (!d.running) return;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // Stopping is set and broadcast before the server stops, so paused handlers return and drop
    // their connections instead of blocking the join.
    d.stopping = true;
  }
  d.cv.notify_all();
  d.server.stop();
  if (d.thread.joinable()) d.thread.join();
  d.running = false;
}

void Site::Impl::Script(const std::string& key, Fault fault) {
  std::lock_guard<std::mutex> lock(mu);
  // operator[] creates the slot or reuses it. A reused slot keeps its release count and gets left
  // reset to the new times.
  auto& slot = faults[key];
  slot.left = fault.times;
  slot.fault = std::move(fault);
}

void Site::SetFault(std::string_view method, std::string_view path, Fault fault) {
  impl_->Script(Impl::Key(method, path), std::move(fault));
}

void Site::ClearFault(std::string_view method, std::string_view path) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.erase(Impl::Key(method, path));
  }
  impl_->cv.notify_all();
}

void Site::ClearFaults() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
  }
  impl_->cv.notify_all();
}

void Site::Release(std::string_view method, std::string_view path) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->faults.find(Impl::Key(method, path));
    // Only the count moves. The entry stays, so later requests of the route are still held; a key
    // with no entry is ignored.
    if (it != impl_->faults.end()) ++it->second.released;
  }
  impl_->cv.notify_all();
}

std::vector<Received> Site::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->received;
}

std::vector<Received> Site::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Received> out;
  for (const auto& r : impl_->received)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool Site::WaitForRequests(std::string_view method, std::string_view path, std::size_t n,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The count is re-checked on each notify and on timeout; false means fewer than n arrived in
  // time.
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& r : impl_->received)
      if (r.method == method && r.path == path) ++count;
    return count >= n;
  });
}

void Site::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->received.clear();
}

void Site::SetClock(const base::Clock* clock) {
  std::lock_guard<std::mutex> lock(impl_->state.mu);
  // Null means the real clock. This overrides whatever the clock endpoint set.
  impl_->state.clock = clock ? clock : &base::Clock::Real();
}

void Site::RevokeAccessTokens() {
  std::lock_guard<std::mutex> lock(impl_->state.mu);
  // Only access grants go; the refresh map is left as is.
  impl_->state.access.clear();
}

std::vector<Mail> Site::Outbox() const {
  std::lock_guard<std::mutex> lock(impl_->state.mu);
  return impl_->state.outbox;
}

std::string Site::Settings() const {
  std::lock_guard<std::mutex> lock(impl_->state.mu);
  return json::Encode(impl_->state.settings, false);
}

base::Error Site::MergeSettings(std::string_view patch) {
  Json v;
  // A patch that fails to parse returns before the lock and changes nothing.
  if (auto err = json::Parse(patch, v)) return base::Error::Wrap("设置补丁不是有效的 JSON", err);
  std::lock_guard<std::mutex> lock(impl_->state.mu);
  return fixturesite::MergeSettings(impl_->state, v);
}

}  // namespace fixturesite
