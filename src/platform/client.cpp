// The site client's core: request kinds, the answer envelope, failure
// classification, token upkeep (expiry margin, renewal, refresh) and the
// establishing of a session.
#include "platform/client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/text.h"
#include "platform/wire.h"

namespace platform {

namespace json = base::json;
namespace http = base::http;

namespace {

// Fixed user-facing texts. NoAnswer picks kNotSent or one of the two no-answer texts according to
// how far the request got. refresh() posts to kRefreshPath with an empty bearer token, so the
// refresh token travels only in the body.
constexpr char kNotSent[] = "连不上Korvelin网站，检查网络后重试";
constexpr char kNoAnswer[] = "Korvelin网站没有回应，稍后再试";
constexpr char kNoAnswerMaybeDone[] = "Korvelin网站没有回应；刚才的操作可能已经生效，请先核对结果";
constexpr char kReadFailed[] = "读取站点响应失败，结果未确认";
constexpr char kRateLimited[] = "请求太频繁，请稍后再试";
constexpr char kRedirectRefused[] = "站点接口发生跳转，已停止发送凭证";
constexpr char kRefreshPath[] = "/api/v1/auth/refresh";

// Only the first "%s" is replaced, and a pattern without one comes back unchanged. For example,
// "a%sb%s" with "x" gives "axb%s".
std::string Format(std::string_view pattern, std::string_view value) {
  std::string s(pattern);
  auto pos = s.find("%s");
  if (pos != std::string::npos) s.replace(pos, 2, value);
  return s;
}

// Uncertain marks a failure whose effect on the site is unknown. The cause is kept under the
// APIError, so callers can still inspect the underlying error.
base::Error API(int status, std::string message, bool uncertain = false, std::string reason = "",
                base::Error cause = {}) {
  APIError e;
  e.Status = status;
  e.Reason = std::move(reason);
  e.Message = std::move(message);
  e.Uncertain = uncertain;
  return MakeAPIError(std::move(e), std::move(cause));
}

// The common case of a large answer, read without a tree: a whole envelope
// with the success code and data the fast reader takes. Anything else (a
// failure, an odd envelope, data it declines) is left to the ordinary path,
// which reads the same body again and says what is wrong with it.
bool FastAnswer(std::string_view body, const Client::Decode::Fast& fast) {
  using Type = json::FastValue::Type;
  // A parse failure here is not reported. raw() parses the body again and turns the same failure
  // into its own invalid-answer error.
  json::FastDoc doc;
  if (!doc.Parse(body)) return false;
  const json::FastValue env = doc.Root();
  if (env.type() != Type::Object) return false;
  json::FastValue v;
  // Mirrors raw()'s textOrAbsent rule: message and reason must each be absent, null or text. This
  // way the fast path never accepts an envelope that the ordinary path would reject.
  for (const char* key : {"message", "reason"})
    if (env.ExactMember(key, v) && v.type() != Type::Null && v.type() != Type::String) return false;
  if (!env.ExactMember("code", v)) return false;
  // Only an integer zero, whether signed or unsigned, counts as success here. A text code or any
  // other type falls through to raw(), which classifies it.
  if (!(v.type() == Type::Int && v.Int() == 0) && !(v.type() == Type::Uint && v.Uint() == 0)) return false;
  // A missing or null data member is left to raw(), which reports it as a missing-data failure.
  if (!env.ExactMember("data", v) || v.type() == Type::Null) return false;
  return fast(v);
}

// A failure without an answer: whether the request was completely written
// decides between "never left" and "may have taken effect".
base::Error NoAnswer(const base::Error& err, std::string_view method, bool plain) {
  // An error that is not an http::Failure is treated like one whose request was never written.
  const auto* failure = err.As<http::Failure>();
  base::Error cause = err;
  // When a redirect was refused, the cause is wrapped with kRedirectRefused so the reason shows
  // above the transport error.
  if (failure && failure->redirect) cause = base::Error::WithCause(kRedirectRefused, err);
  APIError e;
  if (!failure || !failure->requestWritten) {
    e.NotSent = true;
    e.Message = kNotSent;
  } else {
    e.Uncertain = true;
    // Plain requests and GETs get kNoAnswer. Any other envelope request gets kNoAnswerMaybeDone,
    // because the site may already have acted on it.
    e.Message = (plain || method == "GET") ? kNoAnswer : kNoAnswerMaybeDone;
  }
  return MakeAPIError(std::move(e), cause);
}

// The credential values that must never reach an error text: those the
// request carries and those the client holds (a site may echo either).
std::vector<std::string> SecretsOf(const std::string& token, const json::Value* body, std::vector<std::string> held) {
  // Tokens the client holds come first, then the bearer token of this request, then any secrets
  // found in the body.
  std::vector<std::string> secrets = std::move(held);
  if (!token.empty()) secrets.push_back(token);
  if (body && body->is_object()) {
    // Secrets are taken from the body only when every member is text. For example,
    // {"email":"a","password":"p"} adds "p", but {"password":"p","remember":true} adds nothing
    // from the body.
    bool allText = std::all_of(body->begin(), body->end(), [](const json::Value& v) { return v.is_string(); });
    if (allText) {
      for (const char* key : {"password", "new_password", "refresh_token", "token"}) {
        auto it = body->find(key);
        if (it != body->end() && !it->get_ref<const std::string&>().empty())
          secrets.push_back(it->get<std::string>());
      }
    }
  }
  return secrets;
}

// Every header with the same name is removed before the new one is appended, compared ignoring
// ASCII case. So an extra "user-agent" replaces the identity "User-Agent" instead of duplicating
// it.
void SetHeader(http::Headers& headers, const std::string& name, const std::string& value) {
  auto same = [&](const std::pair<std::string, std::string>& h) { return base::AsciiEqualFold(h.first, name); };
  headers.erase(std::remove_if(headers.begin(), headers.end(), same), headers.end());
  headers.emplace_back(name, value);
}

struct RefreshAnswer {
  std::string access, refresh;
  std::int64_t expiresIn = 0;
};
base::Error fromJson(json::Reader& r, RefreshAnswer& a) {
  // The three fields are read in a chain. refresh() separately rejects an answer with an empty
  // access or refresh token.
  return r.Field("access_token", a.access).Field("refresh_token", a.refresh).Field("expires_in", a.expiresIn).Finish();
}

}  // namespace

std::unique_ptr<Client> Client::New(std::string baseURL, std::shared_ptr<TokenStore> store, Options options) {
  return std::make_unique<Client>(std::move(baseURL), std::move(store), options);
}

std::unique_ptr<Client> Client::New(std::string baseURL, std::shared_ptr<TokenStore> store) {
  return New(std::move(baseURL), std::move(store), Options{});
}

Client::Client(std::string baseURL, std::shared_ptr<TokenStore> store, Options options)
    : baseURL_(std::move(baseURL)), store_(std::move(store)), clock_(options.clock) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  if (!clock_) clock_ = &base::Clock::Real();
  http::Options ho;
  ho.timeout = options.timeout;
  ho.redirects = http::Redirects::Refuse;  // a credential must never follow a redirect
  // Bodies beyond kMaxBody arrive flagged overCap. raw() and rawPlain() never decode such a body.
  ho.maxBody = kMaxBody;
  http_ = std::make_unique<http::Client>(ho);
}

Client::~Client() = default;

// The version is stored trimmed. An all-blank version therefore reads as unset in IdentityHeaders.
void Client::SetVersion(std::string_view version) {
  std::lock_guard<std::mutex> lock(versionMu_);
  version_ = base::TrimSpace(version);
}

std::string Client::version() const {
  std::lock_guard<std::mutex> lock(versionMu_);
  return version_;
}

base::Clock::TimePoint Client::now() const { return clock_->Now(); }

base::Clock::TimePoint Client::expiryAfter(std::int64_t lifetime) const {
  // Clamped before any arithmetic: the site's number may be anything an int64 holds.
  const std::int64_t seconds = std::clamp<std::int64_t>(lifetime, 0, kMaxLifetime.count());
  // Example: a lifetime of -5 becomes 0, so the token expires now and the next token() call
  // refreshes it. A value near the int64 maximum becomes kMaxLifetime (366 days).
  return now() + std::chrono::seconds(seconds);
}

// This list is guarded by secretsMu_ rather than mu_. raw() reads it while refresh() already holds
// mu_, and std::mutex is not recursive.
std::vector<std::string> Client::heldSecrets() const {
  std::lock_guard<std::mutex> lock(secretsMu_);
  return secrets_;
}

// The caller holds mu_ and secretsMu_ is taken inside it. Keep this lock order, mu_ then
// secretsMu_, everywhere.
void Client::noteHeldLocked() {
  std::vector<std::string> held;
  if (!tokens_.AccessToken.empty()) held.push_back(tokens_.AccessToken);
  if (!tokens_.RefreshToken.empty()) held.push_back(tokens_.RefreshToken);
  std::lock_guard<std::mutex> lock(secretsMu_);
  secrets_ = std::move(held);
}

base::Error Client::Restore() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!store_) return {};
  Tokens t;
  if (auto err = store_->Load(t)) return err;
  // An empty stored record leaves the client signed out. A loaded one is marked remembered, so
  // later refreshes save their rotated tokens back to the store.
  if (!t.Empty()) {
    tokens_ = std::move(t);
    remember_ = true;
    noteHeldLocked();
  }
  return {};
}

bool Client::SignedIn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !tokens_.Empty();
}

User Client::CurrentUser() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_.User;
}

std::uint64_t Client::Session() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_;
}

http::Headers Client::IdentityHeaders() const {
  http::Headers h;
  h.emplace_back("Accept", "application/json");
  h.emplace_back("Accept-Language", "zh-CN");
  std::string v = version();
  // Without a version, the User-Agent carries a fixed default and no version header is sent. With
  // "0.1.9" the agent ends in "/0.1.9" and X-Korvel-Version is "0.1.9".
  if (v.empty()) {
    h.emplace_back("User-Agent", "Korvelin-Desktop/0.1");
  } else {
    h.emplace_back("User-Agent", "Korvelin-Desktop/" + v);
    h.emplace_back("X-Korvel-Version", v);
  }
  return h;
}

base::Error Client::raw(const base::Context& ctx, std::string_view method, std::string_view path,
                        const std::string& token, const Json* body, const http::Headers* extra,
                        const Decode* dest) const {
  http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.headers = IdentityHeaders();
  if (body) {
    req.body = json::Encode(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // An empty token means a public request, sent without an Authorization header.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // Extra headers are applied last, so they can override identity headers and Authorization.
  if (extra)
    for (const auto& [name, value] : *extra) SetHeader(req.headers, name, value);
  // Secrets are gathered before sending, so any error text built below can be redacted against
  // them.
  const std::vector<std::string> secrets = SecretsOf(token, body, heldSecrets());

  http::Response resp;
  if (auto err = http_->Do(ctx, req, resp)) {
    const auto* failure = err.As<http::Failure>();
    // Headers arrived but the body broke off: an answer was under way.
    if (resp.status != 0 && failure && !failure->redirect && !failure->canceled && failure->requestWritten)
      return API(resp.status, kReadFailed, true, "", err);
    return NoAnswer(err, method, false);
  }
  // A 429 is returned before the body is read, and it is certain: the site refused the request.
  if (resp.status == 429) return API(429, kRateLimited, false, "RATE_LIMITED");

  if (dest && dest->fast() && !resp.overCap && resp.status >= 200 && resp.status <= 299 &&
      FastAnswer(resp.body, dest->fast()))
    return {};
  const std::string invalid = "站点未返回有效接口数据（HTTP " + std::to_string(resp.status) + "）";
  json::Value env;
  // A truncated answer is never read as if it were whole.
  if (resp.overCap || json::Parse(resp.body, env) || !env.is_object()) return API(resp.status, invalid, true);
  auto textOrAbsent = [&](const char* key, std::string& out) {
    auto it = env.find(key);
    if (it == env.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string message, reason;
  if (!textOrAbsent("message", message) || !textOrAbsent("reason", reason)) return API(resp.status, invalid, true);
  auto code = env.find("code");
  if (code == env.end() || code->is_null()) return API(resp.status, invalid, true);
  bool failed = false;
  // With an integer code, anything but 0 fails. For example, code 1001 with HTTP 200 still becomes
  // a failure carrying status 200.
  if (code->is_number_integer() || code->is_number_unsigned()) {
    failed = !(code->is_number_unsigned() ? code->get<std::uint64_t>() == 0 : code->get<std::int64_t>() == 0);
  } else if (code->is_string() && !base::TrimSpace(code->get_ref<const std::string&>()).empty()) {
    // A text code is never the success code 0.
    failed = true;
    // A non-blank text code is used as the reason when none was sent. A blank text code, a float
    // or a bool is an invalid answer.
    if (reason.empty()) reason = code->get<std::string>();
  } else {
    return API(resp.status, invalid, true);
  }
  // The site's message is redacted against the secrets. A 5xx is marked uncertain, while a 4xx or
  // a failing code under 2xx is certain.
  if (failed || resp.status < 200 || resp.status > 299) {
    std::string text = Redact(message, secrets);
    if (text.empty()) text = "站点请求失败";
    return API(resp.status, std::move(text), resp.status >= 500, std::move(reason));
  }
  // Without a destination, a successful envelope is enough and data is not examined.
  if (!dest) return {};
  auto data = env.find("data");
  // A missing data member or a decoding failure is uncertain, since the site reported success.
  if (data == env.end() || data->is_null()) return API(resp.status, "站点响应缺少数据", true);
  if (auto err = (*dest)(*data)) return API(resp.status, "站点数据格式不兼容", true, "", err);
  return {};
}

base::Error Client::rawPlain(const base::Context& ctx, std::string_view method, std::string_view path,
                             const std::string& token, const Decode* dest) const {
  http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.headers = IdentityHeaders();
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  http::Response resp;
  if (auto err = http_->Do(ctx, req, resp)) {
    const auto* failure = err.As<http::Failure>();
    if (resp.status != 0 && failure && !failure->redirect && !failure->canceled && failure->requestWritten)
      return API(resp.status, kReadFailed, true, "", err);
    return NoAnswer(err, method, true);
  }
  if (resp.status == 429) return API(429, kRateLimited, false, "RATE_LIMITED");
  // For plain requests only the status decides success. A 2xx answer is parsed as a whole and
  // handed to dest, with no envelope around it.
  if (resp.status >= 200 && resp.status <= 299) {
    if (!dest) return {};
    json::Value v;
    // An over-cap answer is refused before parsing, so a truncated body is never decoded as whole.
    base::Error err = resp.overCap ? base::Error::New("answer too large") : json::Parse(resp.body, v);
    if (!err) err = (*dest)(v);
    if (err) return API(resp.status, "充币服务数据格式不兼容", true, "", err);
    return {};
  }
  std::string message;
  json::Value v;
  if (!resp.overCap && !json::Parse(resp.body, v) && v.is_object()) {
    auto text = [&](const char* key) {
      auto it = v.find(key);
      return (it != v.end() && it->is_string()) ? base::TrimSpace(it->get_ref<const std::string&>()) : std::string();
    };
    // On failure, the message comes from "error", else from "message", trimmed. Non-text values
    // are ignored.
    message = text("error");
    if (message.empty()) message = text("message");
  }
  // There is no request body here, so only the bearer token and the held tokens are redacted.
  message = Redact(message, SecretsOf(token, nullptr, heldSecrets()));
  if (message.empty()) message = "站点请求失败（HTTP " + std::to_string(resp.status) + "）";
  return API(resp.status, std::move(message), resp.status >= 500);
}

base::Error Client::token(const base::Context& ctx, std::string& out) {
  if (tokens_.Empty()) return API(401, "请先登录");
  // Example: an expiry at now+20s is earlier than now+30s, so the token counts as expiring and is
  // refreshed first. Without a refresh token, the held access token is returned as it is.
  bool expiring = tokens_.ExpiresAt < now() + kExpiryMargin;
  if ((expiring || tokens_.AccessToken.empty()) && !tokens_.RefreshToken.empty()) {
    if (auto err = refresh(ctx)) return err;
  }
  out = tokens_.AccessToken;
  return {};
}

base::Error Client::renew(const base::Context& ctx, const std::string& used, std::string& out, bool& renewed) {
  renewed = false;
  // Another request refreshed while this one was out: use its token.
  if (!tokens_.AccessToken.empty() && tokens_.AccessToken != used) {
    out = tokens_.AccessToken;
    renewed = true;
    return {};
  }
  // With no refresh token, renewed stays false and the caller returns the original 401.
  if (tokens_.RefreshToken.empty()) return {};
  if (auto err = refresh(ctx)) return err;
  out = tokens_.AccessToken;
  renewed = true;
  return {};
}

void Client::dropLocked() {
  tokens_ = Tokens{};
  remember_ = false;
  // Advancing session_ tells per-account caches that the account changed. The store is not touched
  // here; callers delete it themselves where needed.
  ++session_;
  noteHeldLocked();
}

base::Error Client::refresh(const base::Context& ctx) {
  if (tokens_.RefreshToken.empty()) return API(401, "登录已过期，请重新登录");
  const bool persist = remember_ && store_ != nullptr;
  // The refresh token is about to be spent: it must not outlive its rotation on disk.
  if (persist) {
    // The stored copy is deleted before the refresh token is spent. If deletion fails, the session
    // is dropped and nothing is sent.
    if (auto err = store_->Delete()) {
      dropLocked();
      return API(401, Format("刷新前无法清除已保存的旧登录凭证（%s），未发送刷新请求；请重新登录", err.Message()));
    }
  }
  Json body = Json::object();
  body["refresh_token"] = tokens_.RefreshToken;
  RefreshAnswer answer;
  Decode dest = Into(answer);
  // This is sent while mu_ is held, with an empty bearer. The body is all text, so the refresh
  // token itself is among the redacted secrets.
  if (auto err = raw(ctx, "POST", kRefreshPath, "", &body, nullptr, &dest)) {
    const APIError* api = AsAPIError(err);
    // A 401 or 403 ends the session. Any other failure, including a non-API error, saves the old
    // tokens again, because they were deleted above.
    if (api && (api->Status == 401 || api->Status == 403)) {
      // The refresh token is dead: the session is over.
      dropLocked();
      if (store_) (void)store_->Delete();
    } else if (persist) {
      // The rotation may not have happened: keep the old session remembered.
      (void)store_->Save(tokens_);
    }
    return err;
  }
  if (answer.access.empty() || answer.refresh.empty()) {
    dropLocked();
    if (store_) (void)store_->Delete();
    return API(401, "刷新登录响应不完整，请重新登录");
  }
  tokens_.AccessToken = answer.access;
  tokens_.RefreshToken = answer.refresh;
  // An expires_in of 0 gives immediate expiry, so the next token() call refreshes again.
  tokens_.ExpiresAt = expiryAfter(answer.expiresIn);
  noteHeldLocked();
  if (persist) {
    // If the rotated tokens cannot be saved, the session is dropped. The old refresh token is
    // already spent, so keeping it would leave a stored session that cannot renew.
    if (store_->Save(tokens_)) {
      dropLocked();
      (void)store_->Delete();
      return API(401, "已刷新登录，但保存新凭证失败；请重新登录，不要复用旧刷新凭证");
    }
  }
  return {};
}

base::Error Client::authorized(const base::Context& ctx, std::string_view method, std::string_view path,
                               const Json* body, const http::Headers* extra, const Decode* dest,
                               bool allowRetry) {
  std::string tok;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = token(ctx, tok)) return err;
  }
  base::Error err = raw(ctx, method, path, tok, body, extra, dest);
  if (!allowRetry) return err;
  const APIError* api = AsAPIError(err);
  // Only a certain 401 triggers renewal. A 401 marked uncertain comes from a body that broke off,
  // and is returned as it is.
  if (!api || api->Status != 401 || api->Uncertain) return err;
  std::string fresh;
  bool renewed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto renewErr = renew(ctx, tok, fresh, renewed)) return renewErr;
  }
  // The request is retried at most once, with the fresh token. The result of the retry is returned
  // even if it is another 401.
  if (!renewed) return err;
  return raw(ctx, method, path, fresh, body, extra, dest);
}

base::Error Client::doPlain(const base::Context& ctx, std::string_view method, std::string_view path,
                            const Decode* dest) {
  std::string tok;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = token(ctx, tok)) return err;
  }
  // Same flow as authorized(), but renewal is always allowed: there is no allowRetry switch.
  base::Error err = rawPlain(ctx, method, path, tok, dest);
  const APIError* api = AsAPIError(err);
  if (!api || api->Status != 401 || api->Uncertain) return err;
  std::string fresh;
  bool renewed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto renewErr = renew(ctx, tok, fresh, renewed)) return renewErr;
  }
  if (!renewed) return err;
  return rawPlain(ctx, method, path, fresh, dest);
}

base::Error Client::begin(const std::string& access, const std::string& refreshToken, std::int64_t lifetime,
                          const User& user, bool remember, User& out) {
  // The access token must be non-empty and the user id at least 1. An empty refresh token is
  // accepted, and then the session simply cannot be renewed.
  if (access.empty() || user.ID <= 0) return base::Error::New("登录响应缺少有效凭证，未建立会话");
  Tokens t;
  t.AccessToken = access;
  t.RefreshToken = refreshToken;
  t.ExpiresAt = expiryAfter(lifetime);
  t.User = user;
  // The store is updated before tokens_ changes. A failing Save or Delete leaves the current
  // session untouched.
  if (store_) {
    if (remember) {
      if (auto err = store_->Save(t))
        return base::Error::WithCause("安全保存登录状态失败：" + err.Message() + "；可取消记住登录后重试", err);
    } else if (auto err = store_->Delete()) {
      return base::Error::Wrap("清除旧登录凭证失败", err);
    }
  }
  tokens_ = std::move(t);
  remember_ = remember;
  // Every successful sign-in advances session_, even when the same account signs in again.
  ++session_;
  noteHeldLocked();
  out = user;
  return {};
}

}  // namespace platform
