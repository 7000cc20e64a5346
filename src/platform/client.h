// The site client: talks to the site's REST API, holds the signed-in session
// and keeps a remembered session in a TokenStore.
//
// Usage:
//   auto store = std::make_shared<session::Keychain>();        // none in fixture mode
//   auto client = platform::Client::New("https://site.example", store);
//   client->SetVersion("0.1.9");
//   if (auto err = client->Restore()) { /* start signed out, say so once */ }
//   platform::User user;
//   auto err = client->Login(ctx, email, password, /*remember=*/true, user);
//   if (auto* api = platform::AsAPIError(err)) { api->Status, api->Uncertain ... }
//
// Every request takes a base::Context; failures are base::Error values whose
// payload is an APIError (see api_error.h). Sign-in, sign-up, sign-out and
// token refresh are serialised by the client's lock; ordinary requests run
// concurrently. Session() tells per-account caches when the account changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "platform/api_error.h"
#include "platform/catalog.h"
#include "platform/tokens.h"
#include "platform/usage.h"
#include "platform/wallet.h"

namespace base::json {
class FastValue;
}

namespace platform {

// True when url may serve as the site's base URL: https (or http on the
// loopback names), a host, no user information, query or fragment, and an
// empty or "/" path.
bool ValidBase(std::string_view url);

// Public registration settings of the site, in the order the site sends them.
struct AgreementDocument {
  std::string Title;
};

struct SignupSettings {
  std::optional<bool> RegistrationEnabled;
  std::optional<bool> EmailVerifyEnabled;
  std::optional<bool> PasswordResetEnabled;
  bool PromoCodeEnabled = false;
  bool InvitationCodeEnabled = false;
  std::vector<std::string> RegistrationEmailSuffixWhitelist;
  bool RegistrationEmailDomainQuotaEnabled = false;
  bool BackendModeEnabled = false;
  bool TurnstileEnabled = false;
  std::string TurnstileSiteKey;
  bool TencentCaptchaEnabled = false;
  std::string TencentCaptchaAppID;
  bool AliyunCaptchaEnabled = false;
  std::string AliyunCaptchaSceneID;
  std::string AliyunCaptchaPrefix;
  bool LoginAgreementEnabled = false;
  std::vector<AgreementDocument> LoginAgreementDocuments;
  std::string ContactInfo;

  // A captcha is really configured (enabled and its identifiers present).
  bool Captcha() const;
  // Agreements must be accepted and at least one has a title.
  bool Agreement() const;
};

// Registration input.
struct Signup {
  std::string Email;
  std::string Password;
  std::string VerifyCode;
  std::string PromoCode;
  std::string InvitationCode;
};

// Answer of a promotion or invitation code check.
struct CodeCheck {
  bool Valid = false;
  double BonusAmount = 0;
  std::string ErrorCode;  // the site's reason when not valid
};

class Client {
 public:
  struct Options {
    // Wall clock for the expiry margin; the real clock when null.
    const base::Clock* clock = nullptr;
    // Whole-exchange limit of one site request.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  };

  // Answers larger than this are not read.
  static constexpr std::size_t kMaxBody = 4 << 20;
  // An access token this close to expiry is refreshed before use.
  static constexpr std::chrono::seconds kExpiryMargin{30};
  // A lifetime the site gives for an access token is taken within [0, this]:
  // a negative one means already expired, and a longer one is shortened, so
  // no answer can push the expiry past what the clock can hold. A token kept
  // for less than it may live is only refreshed sooner.
  static constexpr std::chrono::seconds kMaxLifetime{std::chrono::hours(24) * 366};

  // baseURL loses a trailing "/"; store may be null (no remembered session).
  static std::unique_ptr<Client> New(std::string baseURL, std::shared_ptr<TokenStore> store,
                                     Options options);
  static std::unique_ptr<Client> New(std::string baseURL, std::shared_ptr<TokenStore> store = nullptr);

  Client(std::string baseURL, std::shared_ptr<TokenStore> store, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return baseURL_; }
  const std::shared_ptr<TokenStore>& Store() const { return store_; }

  // The program version sent with every request (trimmed; empty = unset).
  void SetVersion(std::string_view version);
  // Loads a remembered session from the store (nothing without a store).
  base::Error Restore();
  // An access or a refresh token is held.
  bool SignedIn() const;
  // A copy of the held user record.
  User CurrentUser() const;
  // The session generation: changes whenever a session is established or dropped.
  std::uint64_t Session() const;

  // ---- account entry (public requests) ----
  base::Error SignupSettings(const base::Context& ctx, platform::SignupSettings& out) const;
  // Asks the site to e-mail a verification code; countdown = seconds before another may be asked.
  base::Error SendVerifyCode(const base::Context& ctx, std::string_view email, int& countdown) const;
  base::Error CheckPromoCode(const base::Context& ctx, std::string_view code, CodeCheck& out) const;
  base::Error CheckInvitationCode(const base::Context& ctx, std::string_view code, CodeCheck& out) const;
  // Signs in and establishes the session. Accounts that need a second factor are refused.
  base::Error Login(const base::Context& ctx, std::string_view email, const std::string& password,
                    bool remember, User& user);
  // Creates the account and signs in. A Registered error means the account
  // exists; with Registered::SignedIn the user is also signed in (user is set).
  base::Error Register(const base::Context& ctx, const platform::Signup& signup, bool remember, User& user);
  base::Error ForgotPassword(const base::Context& ctx, std::string_view email) const;
  base::Error ResetPassword(const base::Context& ctx, std::string_view email, const std::string& token,
                            const std::string& newPassword) const;
  // Signs out locally in every case, then tells the site when it can.
  base::Error Logout(const base::Context& ctx);

  using Json = nlohmann::ordered_json;
  // Decodes the "data" member of an answer (or, for plain requests, the whole
  // answer). A destination of a large answer may also read it without a
  // tree (base/json_fast.h): its fast reader answers false when it declines,
  // and the ordinary one reads the answer instead.
  class Decode {
   public:
    using Tree = std::function<base::Error(const Json&)>;
    using Fast = std::function<bool(const base::json::FastValue&)>;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Decode> &&
                                                std::is_invocable_r_v<base::Error, F&, const Json&>>>
    Decode(F tree) : tree_(std::move(tree)) {}  // NOLINT(google-explicit-constructor): a reader is a destination
    Decode(Tree tree, Fast fast) : tree_(std::move(tree)), fast_(std::move(fast)) {}

    base::Error operator()(const Json& v) const { return tree_(v); }
    const Fast& fast() const { return fast_; }

   private:
    Tree tree_;
    Fast fast_;
  };

  // ---- the signed-in account (authorised requests) ----
  // Reads the account; the held user is replaced only when the session did
  // not change while the request was in flight.
  base::Error Me(const base::Context& ctx, User& out);
  // The billing groups open to the account.
  base::Error Groups(const base::Context& ctx, std::vector<Group>& out);
  // Every key of the account, page by page. Only a provably complete list is
  // returned: any inconsistency is an error, never a shorter list.
  base::Error Keys(const base::Context& ctx, std::vector<Key>& out);
  // Creates a key; the same idempotencyKey yields the same key on the site
  // when a creation is repeated after an uncertain answer.
  base::Error CreateKey(const base::Context& ctx, std::string_view name, std::int64_t groupID,
                        std::string_view idempotencyKey, Key& out);
  // The models key may call in group, straight from the model gateway (the
  // group's platform picks the path; the Gemini form is understood).
  base::Error Models(const base::Context& ctx, const Key& key, const Group& group, std::vector<Model>& out) const;
  // The site's public settings object as sent (public request).
  base::Error Public(const base::Context& ctx, Json& out) const;
  // The model plaza: per group, models with site and official prices.
  base::Error ModelPlaza(const base::Context& ctx, std::vector<PlazaGroup>& out);
  // The channel monitor.
  base::Error ChannelStatus(const base::Context& ctx, MonitorStatus& out);

  // ---- wallet ----
  // Top-up settings; only alipay and wxpay priced in CNY or USD are kept.
  base::Error Checkout(const base::Context& ctx, platform::Checkout& out);
  // ParseAmount, then the checkout's rules for methodID; out = the parsed
  // amount (not the discounted one).
  base::Error ValidatePayment(const base::Context& ctx, std::string_view amount, std::string_view methodID,
                              double& out);
  // Places a balance top-up order, sent once (no renewal retry). Every
  // failure is worded as unconfirmed: the order may exist.
  base::Error SubmitPayment(const base::Context& ctx, std::string_view amount, std::string_view methodID,
                            Payment& out);
  base::Error Order(const base::Context& ctx, std::int64_t orderID, platform::Order& out);
  // The 8 newest balance orders.
  base::Error Orders(const base::Context& ctx, std::vector<platform::Order>& out);
  // Redeems a code, sent once (no renewal retry); an incomplete answer is an
  // uncertain APIError.
  base::Error Redeem(const base::Context& ctx, std::string_view code, RedeemResult& out);
  // The 10 newest redemptions.
  base::Error Redemptions(const base::Context& ctx, std::vector<Redemption>& out);
  // USDT service (plain JSON). A missing service yields a hidden
  // configuration without error; only 401 and 403 are returned.
  base::Error USDTEmbedConfig(const base::Context& ctx, platform::USDTEmbedConfig& out);
  base::Error USDTBootstrap(const base::Context& ctx, platform::USDTBootstrap& out);
  base::Error USDTStatus(const base::Context& ctx, platform::USDTStatus& out);

  // ---- usage dashboard (read only) ----
  // Queries carry their keys in alphabetical order; a list the site leaves
  // out reads as empty.
  base::Error UsageStats(const base::Context& ctx, platform::UsageStats& out);
  // Daily points of the window; model, when not empty, narrows them to one model.
  base::Error UsageTrend(const base::Context& ctx, const UsageRange& range, std::string_view model,
                         std::vector<UsagePoint>& out);
  base::Error UsageModels(const base::Context& ctx, const UsageRange& range, std::vector<UsageModel>& out);
  // The first page only: the newest requests of the window, at most pageSize.
  base::Error UsageLogs(const base::Context& ctx, const UsageRange& range, int pageSize, std::vector<UsageLog>& out);

 private:
  friend struct ClientInternals;  // tests reach the request kinds directly

  // ---- request kinds used by the endpoint files of this package ----
  // Envelope request with an optional bearer token (empty = public request).
  base::Error raw(const base::Context& ctx, std::string_view method, std::string_view path,
                  const std::string& token, const Json* body, const base::http::Headers* extra,
                  const Decode* dest) const;
  // Envelope request with the session's access token; one renewal and retry
  // after a certain 401 when allowRetry (never for calls that move money).
  base::Error authorized(const base::Context& ctx, std::string_view method, std::string_view path,
                         const Json* body, const base::http::Headers* extra, const Decode* dest,
                         bool allowRetry = true);
  // Bare-JSON request with a bearer token (the USDT service); no body.
  base::Error rawPlain(const base::Context& ctx, std::string_view method, std::string_view path,
                       const std::string& token, const Decode* dest) const;
  // rawPlain with the session's token and one renewal and retry after a 401.
  base::Error doPlain(const base::Context& ctx, std::string_view method, std::string_view path,
                      const Decode* dest);

  // The standard identification headers (Accept, Accept-Language, User-Agent,
  // X-Korvel-Version) for requests that bypass the request kinds above.
  base::http::Headers IdentityHeaders() const;
  const base::http::Client& HTTP() const { return *http_; }

  // All of these expect mu_ to be held by the caller.
  base::Error token(const base::Context& ctx, std::string& out);
  base::Error renew(const base::Context& ctx, const std::string& used, std::string& out, bool& renewed);
  base::Error refresh(const base::Context& ctx);
  base::Error begin(const std::string& access, const std::string& refreshToken, std::int64_t lifetime,
                    const User& user, bool remember, User& out);
  void dropLocked();

  base::Clock::TimePoint now() const;
  // now() plus the site-given lifetime in seconds, clamped (kMaxLifetime).
  base::Clock::TimePoint expiryAfter(std::int64_t lifetime) const;
  // Every secret the client holds (access and refresh token), for redaction.
  std::vector<std::string> heldSecrets() const;
  // Copies the held tokens for heldSecrets(); called after every change of tokens_.
  void noteHeldLocked();
  std::string version() const;

  std::string baseURL_;
  std::unique_ptr<base::http::Client> http_;
  std::shared_ptr<TokenStore> store_;
  const base::Clock* clock_;

  mutable std::mutex mu_;  // guards tokens_, remember_, session_; held across refresh and sign-in
  Tokens tokens_;
  bool remember_ = false;
  std::uint64_t session_ = 0;

  // The held tokens again, readable by requests sent while mu_ is held
  // (sign-in, refresh) as well as by those sent without it.
  mutable std::mutex secretsMu_;
  std::vector<std::string> secrets_;

  mutable std::mutex versionMu_;  // short lock: the version is replaced as a whole
  std::string version_;
};

}  // namespace platform
