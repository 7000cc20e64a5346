// The route table, query parsing and the answer envelope.
#include "app/routes.h"

#include <charconv>
#include <sstream>

#include "app/handler.h"
#include "app/requests.h"
#include "app/service.h"
#include "base/url.h"
#include "install/progress_json.h"
#include "platform/api_error.h"
#include "platform/json_forms.h"

namespace app {

namespace detail {

// Runs a single stream extraction into out. Any std::exception it throws counts as unreadable
// text. Nothing looks at what is left in the stream afterwards, so only the first value decides
// the result.
bool FirstValue(const std::string& text, base::json::Value& out) {
  std::istringstream in(text);
  try {
    in >> out;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace detail

// emplace leaves an existing key untouched, so later repeats are dropped. For example,
// "part=account&part=x" gives part → "account". The parsed pairs are temporaries, so their strings
// are moved rather than copied.
Query ParseQuery(std::string_view raw) {
  Query q;
  // The first value of a name wins.
  for (auto& [key, value] : base::url::ParseQuery(raw)) q.emplace(std::move(key), std::move(value));
  return q;
}

namespace {

using Json = nlohmann::ordered_json;

// A fixed message that replaces the error's own text whenever Answer sees a cancellation or
// deadline, because the operation's outcome is then unknown.
const char* kInterrupted = "操作已中断，请按原请求重试或检查结果";

std::string queryValue(const Query& q, const std::string& name) {
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

// Builds a one-member object such as {"saved": true}. The routes pass !err, so the flag is false
// exactly when an error travels beside it.
Json flag(const char* name, bool v) {
  Json o = Json::object();
  o[name] = v;
  return o;
}

// "group_id" as a decimal 64-bit integer of at least 1.
bool groupID(const std::string& text, std::int64_t& out) {
  // INT64_MAX has 19 digits, so longer text cannot fit. A 20-character text is refused even when
  // leading zeros keep its value small.
  if (text.empty() || text.size() > 19) return false;
  std::int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    // Checks for overflow before multiplying. For "9223372036854775807", at the last digit v is
    // 922337203685477580 and (INT64_MAX-7)/10 is the same, so it passes. With a last digit of 8
    // the bound drops to 922337203685477579 and the text is refused.
    if (v > (INT64_MAX - (ch - '0')) / 10) return false;
    v = v * 10 + (ch - '0');
  }
  // Catches "0" and strings of zeros, which pass the digit loop.
  if (v < 1) return false;
  out = v;
  return true;
}

// A decimal integer with an optional sign; anything unreadable counts as 0.
std::int64_t decimalOrZero(const std::string& text) {
  std::string_view s = text;
  // std::from_chars rejects a leading '+', so it is stripped by hand. "+-5" is turned down here
  // because from_chars would otherwise read the '-'.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return 0;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // This covers overflow (result_out_of_range), trailing junk such as "12a", and a lone "+" that
  // left s empty; each gives 0.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// Each route's lambda takes the per-call Call and returns a Reply. Handlers that pass err together
// with a serialized view let Answer send both. Handlers that return std::nullopt on error send
// only the fault.
RouteTable buildRoutes() {
  RouteTable t;
  t.push_back(Route{"GET", "/local/auth", [](Call& c) -> Reply {
                      AuthOptions options;
                      if (base::Error err = c.service.AuthOptions(c.ctx, options)) return Reply{std::nullopt, err};
                      return Reply{toJson(options), {}};
                    }});
  t.push_back(Route{"POST", "/local/session", [](Call& c) -> Reply {
                      SessionRequest req;
                      // DecodeBody fills fail when it refuses the body, and that reply is returned
                      // unchanged.
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      SessionView view;
                      base::Error err =
                          c.service.Session(c.ctx, req.Action, req.Email, req.Password, req.Remember, view);
                      // The view is serialized even when err is set, so the client can still see
                      // partial state beside the fault.
                      return Reply{toJson(view), err};
                    }});
  t.push_back(Route{"POST", "/local/signup", [](Call& c) -> Reply {
                      SignupRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      SignupView view;
                      base::Error err = c.service.Signup(c.ctx, req, view);
                      return Reply{toJson(view), err};
                    }});
  t.push_back(Route{"POST", "/local/recover", [](Call& c) -> Reply {
                      RecoverRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      RecoverView view;
                      base::Error err =
                          c.service.Recover(c.ctx, req.Action, req.Email, req.Link, req.Password, req.Remember, view);
                      return Reply{toJson(view), err};
                    }});
  t.push_back(Route{"GET", "/local/state", [](Call& c) -> Reply {
                      // Only the exact text "1" triggers Rescan, and it runs before the state is
                      // read.
                      if (queryValue(c.query, "rescan") == "1") c.service.Rescan();
                      Snapshot snap;
                      // part=account selects the narrower Account read. Any other value, absent
                      // included, reads the full Snapshot; both fill the same type.
                      base::Error err = queryValue(c.query, "part") == "account" ? c.service.Account(c.ctx, snap)
                                                                                  : c.service.Snapshot(c.ctx, snap);
                      return Reply{toJson(snap), err};
                    }});
  t.push_back(Route{"GET", "/local/models", [](Call& c) -> Reply {
                      std::int64_t id = 0;
                      // A bad group_id is refused before the service is called.
                      if (!groupID(queryValue(c.query, "group_id"), id))
                        return Reply{std::nullopt, MakeFault(code::InvalidRequest, "分组编号无效")};
                      GroupModels out;
                      base::Error err = c.service.Models(c.ctx, id, out);
                      return Reply{toJson(out), err};
                    }});
  t.push_back(Route{"POST", "/local/models", [](Call& c) -> Reply {
                      ModelChoice req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      base::Error err = c.service.ChooseModels(c.ctx, req);
                      return Reply{flag("saved", !err), err};
                    }});
  t.push_back(Route{"GET", "/local/wallet", [](Call& c) -> Reply {
                      Wallet out;
                      base::Error err = c.service.Wallet(c.ctx, out);
                      return Reply{toJson(out), err};
                    }});
  t.push_back(Route{"POST", "/local/payment", [](Call& c) -> Reply {
                      PaymentRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      PaymentResult out;
                      base::Error err = c.service.Payment(c.ctx, req, out);
                      return Reply{toJson(out), err};
                    }});
  t.push_back(Route{"POST", "/local/redeem", [](Call& c) -> Reply {
                      RedeemRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      platform::RedeemResult out;
                      if (base::Error err = c.service.Redeem(c.ctx, req, out)) return Reply{std::nullopt, err};
                      return Reply{platform::toJson(out), {}};
                    }});
  t.push_back(Route{"GET", "/local/usdt", [](Call& c) -> Reply {
                      std::string action = queryValue(c.query, "action");
                      // A missing action means bootstrap. Anything other than bootstrap or status
                      // falls through to the refusal below.
                      if (action.empty() || action == "bootstrap") {
                        platform::USDTBootstrap out;
                        if (base::Error err = c.service.USDTBootstrap(c.ctx, out)) return Reply{std::nullopt, err};
                        return Reply{platform::toJson(out), {}};
                      }
                      if (action == "status") {
                        platform::USDTStatus out;
                        if (base::Error err = c.service.USDTStatus(c.ctx, out)) return Reply{std::nullopt, err};
                        return Reply{platform::toJson(out), {}};
                      }
                      return Reply{std::nullopt, MakeFault(code::InvalidRequest, "不支持的充币查询操作")};
                    }});
  t.push_back(Route{"GET", "/local/usage", [](Call& c) -> Reply {
                      UsageQuery q;
                      q.Part = queryValue(c.query, "part");
                      q.Start = queryValue(c.query, "start_date");
                      q.End = queryValue(c.query, "end_date");
                      q.Timezone = queryValue(c.query, "timezone");
                      q.Model = queryValue(c.query, "model");
                      // An absent or unreadable limit passes 0 to Usage instead of failing the
                      // request.
                      q.Limit = decimalOrZero(queryValue(c.query, "limit"));
                      UsageView view;
                      base::Error err = c.service.Usage(c.ctx, q, view);
                      if (err) return Reply{std::nullopt, err};
                      return Reply{toJson(view), {}};
                    }});
  t.push_back(Route{"POST", "/local/connect", [](Call& c) -> Reply {
                      ConnectRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      Connection out;
                      base::Error err = c.service.Connect(c.ctx, req, out);
                      return Reply{toJson(out), err};
                    }});
  t.push_back(Route{"POST", "/local/import", [](Call& c) -> Reply {
                      ImportRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      Handoff out;
                      base::Error err = c.service.Import(c.ctx, req, out);
                      return Reply{toJson(out), err};
                    }});
  t.push_back(Route{"POST", "/local/tool", [](Call& c) -> Reply {
                      ToolRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      base::Error err = c.service.Tool(c.ctx, req);
                      return Reply{flag("done", !err), err};
                    }});
  t.push_back(Route{"POST", "/local/draw", [](Call& c) -> Reply {
                      DrawRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      Drawn out;
                      base::Error err = c.service.Draw(c.ctx, req, out);
                      return Reply{toJson(out), err};
                    }});
  t.push_back(Route{"POST", "/local/sketch", [](Call& c) -> Reply {
                      SketchRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      Sketch out;
                      if (base::Error err = c.service.Sketch(c.ctx, out)) return Reply{std::nullopt, err};
                      return Reply{toJson(out), {}};
                    }});
  t.push_back(Route{"GET", "/local/image-links", [](Call& c) -> Reply {
                      std::vector<ImageLink> links;
                      if (base::Error err = c.service.ImageLinks(c.ctx, links)) return Reply{std::nullopt, err};
                      Json out = Json::array();
                      // Each link is serialized in order; no links give an empty array, not null.
                      for (const auto& l : links) out.push_back(toJson(l));
                      return Reply{out, {}};
                    }});
  t.push_back(Route{"GET", "/local/install", [](Call& c) -> Reply {
                      Json out = Json::object();
                      // Keyed by app name. This read takes no context and cannot fail.
                      for (const auto& [name, progress] : c.service.Installs()) out[name] = install::toJson(progress);
                      return Reply{out, {}};
                    }});
  t.push_back(Route{"POST", "/local/install", [](Call& c) -> Reply {
                      InstallRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      // Only "cancel" cancels. Any other Action, empty included, starts an install
                      // of req.App.
                      if (req.Action == "cancel") {
                        base::Error err = c.service.CancelInstall(req.App);
                        return Reply{flag("cancelled", !err), err};
                      }
                      base::Error err = c.service.InstallApp(req.App);
                      return Reply{flag("started", !err), err};
                    }});
  t.push_back(Route{"POST", "/local/open", [](Call& c) -> Reply {
                      Destination req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      Opened out;
                      base::Error err = c.service.Open(c.ctx, req, out);
                      return Reply{toJson(out), err};
                    }});
  t.push_back(Route{"GET", "/local/update", [](Call& c) -> Reply {
                      // Update() takes no context, and this route never answers with an error.
                      return Reply{base::json::ToValue(c.service.Update()), {}};
                    }});
  t.push_back(Route{"POST", "/local/update", [](Call& c) -> Reply {
                      UpdateRequest req;
                      Reply fail;
                      if (!DecodeBody(c.body, req, fail)) return fail;
                      UpdateView view;
                      base::Error err = c.service.UpdateAction(c.ctx, req.Action, req.Version, view);
                      return Reply{base::json::ToValue(view), err};
                    }});
  return t;
}

}  // namespace

// Built on the first call. Function-local static initialization runs once even under concurrent
// callers, and every later call shares the same table.
const RouteTable& DefaultRoutes() {
  static const RouteTable table = buildRoutes();
  return table;
}

// Success gives status 200 with {"data": …}. Failure gives {"error": …}, plus data when the
// handler supplied some. The failure status starts at 400 and is then overridden in order: 401 for
// a site 401, 408 for a cut operation, 503 for Closed.
BridgeResponse Answer(const Reply& reply) {
  BridgeResponse resp;
  resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  Json env = Json::object();
  if (!reply.err) {
    resp.status = 200;
    // A successful reply without data still carries "data": null.
    env["data"] = reply.data ? *reply.data : Json(nullptr);
  } else {
    Fault f;
    resp.status = 400;
    // An error that is already a Fault keeps its code and text. Any other error becomes
    // OperationFailed with the error's message.
    if (const Fault* known = AsFault(reply.err)) {
      f = *known;
    } else {
      f = Fault{code::OperationFailed, reply.err.Message()};
    }
    // The site's 401 overrides the fault code, whatever fault the error carried.
    if (const platform::APIError* api = platform::AsAPIError(reply.err); api && api->Status == 401) {
      f.Code = code::LoginRequired;
      resp.status = 401;
    }
    // An operation cut short (deadline, page gone, Service closing) has an
    // unknown outcome whatever the text around the cancellation says. A
    // failure that merely arrived as the call ended (the site's 401, a full
    // disk) is reported as itself.
    bool cut = reply.err.Is(base::Canceled()) || reply.err.Is(base::DeadlineExceeded()) ||
               base::IsContextError(reply.err);
    // This runs after the 401 mapping, so an error that is both a site 401 and a cancellation
    // answers 408 with the fixed message.
    if (cut) {
      f = Fault{code::Interrupted, kInterrupted};
      resp.status = 408;
    }
    // After a cut, the code is Interrupted, so the status stays 408. Only an uncut Closed fault
    // gets 503.
    if (f.Code == code::Closed) resp.status = 503;
    // Handlers that serialize their view even when failing have it delivered next to the error.
    if (reply.data) env["data"] = *reply.data;
    env["error"] = toJson(f);
  }
  // The encoded envelope is followed by one newline.
  resp.body = base::json::Encode(env) + "\n";
  return resp;
}

BridgeResponse RunRoute(Service& service, const base::Context& reqCtx, const Route& route, const Query& query,
                        const std::string& body) {
  // The operation also ends when the Service closes.
  base::Context op = reqCtx.WithCancel();
  // Registering this callback lets Service closing cancel op as well as the request ending. The
  // lambda holds its own copy of op.
  auto id = service.Background().OnCancel([op] { op.Cancel(); });
  Call call{service, op, query, body};
  Reply reply;
  // Any std::exception from the handler becomes an ordinary error reply, prefixed with a fixed
  // text, so an answer still goes out.
  try {
    reply = route.op(call);
  } catch (const std::exception& ex) {
    reply = Reply{std::nullopt, base::Error::New(std::string("后端内部错误：") + ex.what())};
  }
  // Removed as soon as the handler returns, so each finished call does not leave a callback behind
  // in Background.
  service.Background().RemoveCallback(id);
  BridgeResponse resp = Answer(reply);
  // Ends op after the response is built, so anything still tied to this call's context stops
  // whatever the outcome.
  op.Cancel();
  return resp;
}

}  // namespace app
