// HTTP client over libcurl: per-request context (cancel aborts the transfer
// promptly), overall and per-phase time-outs, proxies from the environment,
// a redirect policy per client, a cap on the answer body, and a reliable
// signal whether the request was completely written before a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive look-up of the first header with this name ("" when absent).
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;        // at most the client's cap (empty when streamed to a sink)
  bool overCap = false;    // the answer had more bytes than the cap; body holds the first cap bytes
  std::string url;         // the final URL after followed redirects
};

enum class Redirects {
  Refuse,  // a 3xx answer ends the request with ErrRedirect (nothing is sent to the new place)
  Follow,  // follow up to 10 redirects
};

struct Options {
  // 0 means no limit for each of these.
  std::chrono::milliseconds timeout{0};         // whole exchange: connect, send, read the whole answer
  std::chrono::milliseconds connectTimeout{0};  // TCP connect and TLS handshake
  std::chrono::milliseconds headerTimeout{0};   // from request written to the answer's headers
  Redirects redirects = Redirects::Refuse;
  std::size_t maxBody = 0;  // cap on stored answer bytes; 0 = unlimited
  bool proxyFromEnvironment = true;  // http_proxy / https_proxy / no_proxy, as curl reads them
};

// A failed exchange without a usable answer. Found with err.As<Failure>().
struct Failure {
  // The whole request (headers and body) was handed to the connection before
  // the failure: the server may have acted on it.
  bool requestWritten = false;
  bool timedOut = false;     // a time-out of Options fired
  bool canceled = false;     // the request's context ended (its error is on the chain)
  bool redirect = false;     // a refused redirect; status and location below
  int status = 0;            // for a refused redirect: the 3xx status
  std::string location;      // for a refused redirect
};

// Sentinel on the chain of a refused redirect.
const Error& ErrRedirect();

// Streaming: called once with the answer's status and headers, then with each
// chunk of the body. Returning an error aborts the transfer with that error.
struct Sink {
  std::function<Error(int status, const Headers& headers)> onHeaders;
  std::function<Error(std::string_view chunk)> onData;
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // Sends the request and reads the answer (at most maxBody bytes, overCap
  // set when there was more). Any HTTP status is a success here; a failure
  // carries a Failure payload.
  Error Do(const Context& ctx, const Request& req, Response& resp) const;

  // Same, with the body handed to sink instead of stored (maxBody is not applied).
  Error Stream(const Context& ctx, const Request& req, Sink& sink, Response& resp) const;

 private:
  Options options_;
};


}  // namespace base::http
