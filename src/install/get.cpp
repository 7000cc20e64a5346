/*
 * Performs GetCapped's single GET under a derived time limit. Sink callbacks collect the body and
 * stop the stream with one shared sentinel error when the status is not 200 or the cap is filled.
 * The result then maps that sentinel to success or to "HTTP n".
 */
#include "install/get.h"

#include "base/http.h"
#include "install/fetch.h"

namespace install {

namespace {

// Ends the transfer once the cap is reached or the status is not 200.
const base::Error& Enough() {
  static const base::Error e = base::Error::New("enough read");
  return e;
}

}  // namespace

base::Error GetCapped(const base::Context& ctx, const std::string& url, std::chrono::milliseconds limit,
                      std::size_t cap, std::string& body) {
  body.clear();
  base::Context limited = ctx.WithTimeout(limit);
  int status = 0;
  base::http::Sink sink;
  sink.onHeaders = [&](int st, const base::http::Headers&) -> base::Error {
    status = st;
    return st == 200 ? base::Error() : Enough();
  };
  sink.onData = [&](std::string_view chunk) -> base::Error {
    // With cap 10, 7 bytes held and a 5-byte chunk, room is 3, so 3 bytes are kept and the
    // sentinel ends the read.
    std::size_t room = cap - body.size();
    if (chunk.size() >= room) {
      body.append(chunk.substr(0, room));
      return Enough();
    }
    body.append(chunk);
    return {};
  };
  base::http::Request req;
  req.url = url;
  base::http::Response resp;
  base::Error err = DownloadClient().Stream(limited, req, sink, resp);
  limited.Cancel();
  // This is checked first because a non-200 status also ends the stream with the sentinel, which
  // the next check would pass as success.
  if (status != 0 && status != 200) return base::Error::New("HTTP " + std::to_string(status));
  if (err && !err.Is(Enough())) return err;
  return {};
}

}  // namespace install
