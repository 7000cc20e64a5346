#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/text.h"

namespace base::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only when the process is out of memory; every later easy handle
    // would fail too and report it.
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters, for methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (IsAsciiAlnum(static_cast<char>(c))) continue;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
      case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool IsSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsRedirectStatus(int status) { return status >= 300 && status < 400 && status != 304; }

// Releases the curl handles of one exchange. The cancel callback may run on
// another thread at any time, so it reaches the multi handle only under the
// lock and only while the exchange is still running.
struct WakeTarget {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> canceled{false};
};

struct Transfer {
  const Options* options = nullptr;
  const Request* request = nullptr;
  Response* response = nullptr;
  Sink* sink = nullptr;  // streaming when set

  // Tracking whether the request left completely. Outgoing header and body
  // bytes are seen as one stream; the request is complete once the header
  // block's end and the body after it have been handed to the connection.
  std::string outHeader;      // header bytes of the current request until its end is found
  std::size_t headerLen = 0;  // 0 until the end of the header block is found
  std::size_t outBytes = 0;   // bytes of the current request handed over so far
  std::size_t bodyLen = 0;    // body bytes the current request carries
  bool sentAnything = false;  // some request bytes reached the connection
  bool currentWritten = false;
  bool currentAnswered = false;  // the current request's answer headers are in
  // Some request of the exchange left completely, or a server answered one:
  // either way it may have acted on it.
  bool requestWritten = false;
  bool awaitingNextRequest = false;
  std::optional<SteadyClock::time_point> writtenAt;  // header timer of the current request

  // The answer being read.
  int status = 0;
  Headers headers;
  bool inHeaders = false;
  bool finalAnswer = false;  // headers of the answer handed to the caller are complete
  bool headersDelivered = false;

  // Why we stopped the transfer ourselves.
  bool overCap = false;
  bool redirectRefused = false;
  std::string location;
  Error sinkError;

  void StartNextRequest() {
    outHeader.clear();
    headerLen = 0;
    outBytes = 0;
    // A followed redirect may drop or keep the body; its header timer starts
    // once its header block has left.
    bodyLen = 0;
    currentWritten = false;
    currentAnswered = false;
    writtenAt.reset();
    awaitingNextRequest = false;
  }

  void OnOutgoing(const char* data, std::size_t size, bool header) {
    // A followed redirect's request starts with its header block; body bytes
    // still leaving after an early answer belong to the answered request.
    if (awaitingNextRequest && header) StartNextRequest();
    if (header && outBytes == 0 && size >= 8 && std::string_view(data, 8) == "CONNECT " &&
        request->method != "CONNECT") {
      return;  // a proxy tunnel's CONNECT is not our request
    }
    if (size > 0) sentAnything = true;
    if (currentWritten) return;
    if (headerLen == 0) {
      std::size_t before = outHeader.size();
      outHeader.append(data, size);
      auto end = outHeader.find("\r\n\r\n");
      if (end != std::string::npos) {
        headerLen = end + 4;
        outHeader.clear();
        outHeader.shrink_to_fit();
      }
      outBytes = before + size;
    } else {
      outBytes += size;
    }
    if (headerLen != 0 && outBytes >= headerLen + bodyLen) {
      currentWritten = true;
      requestWritten = true;
      // An answer that came before the body finished needs no header timer.
      if (!currentAnswered) writtenAt = SteadyClock::now();
    }
  }
};

int DebugCallback(CURL*, curl_infotype type, char* data, std::size_t size, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  if (type == CURLINFO_HEADER_OUT) {
    t->OnOutgoing(data, size, true);
  } else if (type == CURLINFO_DATA_OUT) {
    t->OnOutgoing(data, size, false);
  }
  return 0;
}

// Room for the whole body the answer announces, so a large one is not
// grown step by step (each step a copy, and above malloc's threshold fresh
// pages). Only as much as the body may hold; never on the sender's word
// alone beyond kMaxReserve.
void ReserveBody(Transfer& t) {
  constexpr std::size_t kMaxReserve = 16 << 20;
  const std::string text = HeaderValue(t.headers, "Content-Length");
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return;
  const std::size_t cap = t.options->maxBody;
  length = std::min(length, cap == 0 ? kMaxReserve : std::min(cap, kMaxReserve));
  t.response->body.reserve(length);
}

std::size_t HeaderCallback(char* data, std::size_t size, std::size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t total = size * nitems;
  std::string_view line(data, total);
  std::string_view trimmed = TrimOws(line);

  if (!t->inHeaders) {
    // A status line starts a new answer (an interim one, a redirect, or the real one).
    if (line.substr(0, 5) != "HTTP/") return total;
    t->inHeaders = true;
    t->finalAnswer = false;
    t->headers.clear();
    t->status = 0;
    auto sp = trimmed.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = trimmed.substr(sp + 1, 3);
      int value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') {
          value = 0;
          break;
        }
        value = value * 10 + (c - '0');
      }
      t->status = value;
    }
    return total;
  }

  if (!trimmed.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
      // Obsolete line folding: continues the previous value.
      t->headers.back().second += ' ';
      t->headers.back().second += trimmed;
      return total;
    }
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) return total;
    std::string_view name = TrimOws(trimmed.substr(0, colon));
    std::string_view value = TrimOws(trimmed.substr(colon + 1));
    t->headers.emplace_back(std::string(name), std::string(value));
    return total;
  }

  // End of a header block.
  t->inHeaders = false;
  if (t->status >= 100 && t->status < 200) {
    // An interim answer: the real one follows, with a fresh header timer.
    if (t->writtenAt) t->writtenAt = SteadyClock::now();
    return total;
  }
  t->writtenAt.reset();  // the answer's headers are in: the header timer is done
  t->currentAnswered = true;
  t->requestWritten = true;  // the server has seen the request and answered it
  t->awaitingNextRequest = true;

  std::string location = HeaderValue(t->headers, "Location");
  if (IsRedirectStatus(t->status) && !location.empty()) {
    if (t->options->redirects == Redirects::Refuse) {
      t->redirectRefused = true;
      t->location = std::move(location);
      return 0;  // stop here: nothing may go to the new place
    }
    return total;  // curl follows it; its body is skipped
  }

  t->finalAnswer = true;
  t->response->status = t->status;
  t->response->headers = t->headers;
  if (t->sink == nullptr) ReserveBody(*t);
  if (t->sink != nullptr && !t->headersDelivered) {
    t->headersDelivered = true;
    if (t->sink->onHeaders) {
      Error err = t->sink->onHeaders(t->status, t->headers);
      if (err) {
        t->sinkError = std::move(err);
        return 0;
      }
    }
  }
  return total;
}

std::size_t WriteCallback(char* data, std::size_t size, std::size_t nitems, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t total = size * nitems;
  if (!t->finalAnswer) return total;  // body of a redirect being followed
  if (t->sink != nullptr) {
    if (t->sink->onData && total > 0) {
      Error err = t->sink->onData(std::string_view(data, total));
      if (err) {
        t->sinkError = std::move(err);
        return 0;
      }
    }
    return total;
  }
  const std::size_t cap = t->options->maxBody;
  std::string& body = t->response->body;
  if (cap == 0) {
    body.append(data, total);
    return total;
  }
  std::size_t room = cap - std::min(cap, body.size());
  if (total <= room) {
    body.append(data, total);
    return total;
  }
  body.append(data, room);
  t->overCap = true;
  return 0;  // enough: stop reading
}

Error Fail(std::string message, const Transfer& t, Failure f, Error cause = Error()) {
  f.requestWritten = t.requestWritten;
  return Error::WithPayload(std::move(message), std::move(f), std::move(cause));
}

// A request refused or failed before anything was sent.
Error NotSent(std::string message) { return Error::WithPayload(std::move(message), Failure{}); }

Error CanceledError(const Context& ctx, const Transfer& t) {
  Error cause = ctx.Cause();
  if (!cause) {
    // The deadline has passed but the context has not noticed yet.
    auto left = ctx.Remaining();
    cause = (left && *left <= Duration::zero()) ? DeadlineExceeded() : Canceled();
  }
  Failure f;
  f.canceled = true;
  return Fail(JoinMessage("request aborted", cause.Message()), t, f, cause);
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

long ToCurlMs(std::chrono::milliseconds d) {
  return static_cast<long>(std::min<std::chrono::milliseconds::rep>(d.count(), 0x7fffffff));
}

// The easy and multi handles of one exchange, released together.
struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  bool added = false;
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// What is checked before anything is sent: a method that is a token and an
// http or https address without blanks or line breaks.
Error CheckRequest(const Request& req) {
  if (!IsToken(req.method)) return NotSent("invalid request method");
  std::string_view url(req.url);
  auto colon = url.find("://");
  std::string scheme = AsciiLower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  if (colon == std::string_view::npos || (scheme != "http" && scheme != "https")) {
    return NotSent("invalid request URL: only http and https are supported");
  }
  if (url.find_first_of(std::string_view(" \r\n\t\0", 5)) != std::string_view::npos) {
    return NotSent("invalid request URL");
  }
  return {};
}

// The request's header lines in curl's list; a header that could split the
// request is refused before anything is sent.
Error BuildHeaders(const Request& req, Slist& headers) {
  bool hasExpect = false;
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name) || !IsSafeHeaderValue(value)) {
      // The header itself stays out of the text: it may carry a token.
      return NotSent("invalid request header");
    }
    if (AsciiEqualFold(name, "Expect")) hasExpect = true;
    // "Name;" is curl's way to send a header with an empty value.
    if (!headers.Append(value.empty() ? name + ";" : name + ": " + value)) {
      return NotSent("out of memory");
    }
  }
  // No "100-continue" round trip before larger bodies: it only adds a wait.
  if (!hasExpect && !headers.Append("Expect:")) return NotSent("out of memory");
  return {};
}

// Sets up the easy handle for one exchange: address, callbacks, limits,
// redirects, proxies, method and body.
void Configure(CURL* easy, const Options& options, const Request& req, const Slist& headers, Transfer& t,
               char* errbuf) {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Abandoning a transfer must not wait for a slow name look-up to finish:
  // the resolver thread is left to end on its own.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);  // feeds the debug callback only
  curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, DebugCallback);
  curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  if (options.redirects == Redirects::Follow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (options.timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ToCurlMs(options.timeout));
  }
  if (options.connectTimeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ToCurlMs(options.connectTimeout));
  }
  if (!options.proxyFromEnvironment) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  }

  const std::string& method = req.method;
  const bool sendsBody = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sendsBody) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (sendsBody) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
      t.bodyLen = req.body.size();
    }
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// How the transfer loop ended.
struct Outcome {
  CURLcode result = CURLE_OK;
  bool finished = false;        // curl reported the transfer done, with result
  bool canceled = false;        // the context ended first
  bool headerTimedOut = false;  // the answer's headers did not come in time
  Error setupError;             // the multi interface itself failed
};

// Drives the transfer until curl finishes it, the context ends or the
// answer's headers are overdue. A cancellation wakes the wait at once.
Outcome RunTransfer(const Options& options, const Context& ctx, Handles& h, const Transfer& t) {
  auto wake = std::make_shared<WakeTarget>();
  wake->multi = h.multi;
  curl_multi_add_handle(h.multi, h.easy);
  h.added = true;
  Context::CallbackId cbId = ctx.OnCancel([wake] {
    std::lock_guard<std::mutex> lock(wake->mu);
    wake->canceled.store(true);
    if (wake->multi != nullptr) curl_multi_wakeup(wake->multi);
  });

  Outcome out;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) {
      out.setupError = Error::New(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        out.result = msg->data.result;
        out.finished = true;
      }
    }
    if (out.finished) break;
    if (wake->canceled.load() || ctx.Done()) {
      out.canceled = true;
      break;
    }

    auto now = SteadyClock::now();
    auto wait = std::chrono::milliseconds(1000);
    if (options.headerTimeout.count() > 0 && t.writtenAt) {
      auto due = *t.writtenAt + options.headerTimeout;
      if (now >= due) {
        out.headerTimedOut = true;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(due - now));
    }
    if (auto left = ctx.Remaining()) {
      if (*left <= Duration::zero()) {
        out.canceled = true;
        break;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*left));
    }
    mc = curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
    if (mc != CURLM_OK) {
      out.setupError = Error::New(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
      break;
    }
  }

  ctx.RemoveCallback(cbId);
  std::lock_guard<std::mutex> lock(wake->mu);
  wake->multi = nullptr;  // the handles go away after this; a late cancel must not touch them
  return out;
}

// The error of a finished exchange, from the most telling fact down: an
// answer, an answer cut at the cap, a refused redirect, the sink's own
// failure, the caller's cancellation, then the transfer's failure.
Error Classify(const Context& ctx, const Outcome& o, const Transfer& t, const char* errbuf) {
  if (o.finished && o.result == CURLE_OK) {
    if (!t.finalAnswer) {
      // A completed exchange always ends with a final answer; guard anyway.
      return Fail("no usable answer from the server", t, Failure{});
    }
    return Error();
  }
  if (o.finished && t.overCap) return Error();
  if (o.finished && t.redirectRefused) {
    Failure f;
    f.redirect = true;
    f.status = t.status;
    f.location = t.location;
    return Fail("redirect refused (HTTP " + std::to_string(t.status) + ")", t, f, ErrRedirect());
  }
  if (o.finished && t.sinkError) return t.sinkError;
  // A transfer that broke off while the context ended failed because of it.
  if (o.canceled || ctx.Done()) return CanceledError(ctx, t);
  if (o.setupError) return Fail(o.setupError.Message(), t, Failure{});
  if (o.headerTimedOut) {
    Failure f;
    f.timedOut = true;
    return Fail("timed out waiting for the response headers", t, f);
  }

  // The transfer itself failed.
  switch (o.result) {
    case CURLE_OPERATION_TIMEDOUT: {
      Failure f;
      f.timedOut = true;
      return Fail(t.sentAnything ? "request timed out" : "connection timed out", t, f);
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return Fail("too many redirects", t, Failure{});
    default:
      break;
  }
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(o.result));
  return Fail(JoinMessage("request failed", detail), t, Failure{});
}

Error Exchange(const Options& options, const Context& ctx, const Request& req, Sink* sink,
               Response& resp) {
  GlobalInit();
  resp = Response{};
  if (auto err = CheckRequest(req)) return err;

  Transfer t;
  t.options = &options;
  t.request = &req;
  t.response = &resp;
  t.sink = sink;
  if (ctx.Done()) return CanceledError(ctx, t);

  Slist headers;
  if (auto err = BuildHeaders(req, headers)) return err;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Outcome outcome;
  {
    Handles h;
    if (h.easy == nullptr || h.multi == nullptr) return NotSent("cannot start an HTTP request");
    Configure(h.easy, options, req, headers, t, errbuf);
    outcome = RunTransfer(options, ctx, h, t);
    char* effective = nullptr;
    if (curl_easy_getinfo(h.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      resp.url = effective;
    }
  }
  if (resp.url.empty()) resp.url = req.url;
  resp.overCap = t.overCap;
  return Classify(ctx, outcome, t, errbuf);
}

}  // namespace

const Error& ErrRedirect() {
  static const Error err = Error::New("redirect refused");
  return err;
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (AsciiEqualFold(key, name)) return value;
  }
  return "";
}

Client::Client(Options options) : options_(std::move(options)) { GlobalInit(); }

Client::~Client() = default;

Error Client::Do(const Context& ctx, const Request& req, Response& resp) const {
  return Exchange(options_, ctx, req, nullptr, resp);
}

Error Client::Stream(const Context& ctx, const Request& req, Sink& sink, Response& resp) const {
  return Exchange(options_, ctx, req, &sink, resp);
}


}  // namespace base::http
