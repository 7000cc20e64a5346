// Sign-in, sign-up and password recovery: the records the pages get back,
// the input rules checked before the site is asked, and the translation of
// the site's refusals into short sentences with stable failure codes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "platform/tokens.h"

namespace platform {
struct SignupSettings;
}

namespace app {

// Who is signed in: the client holds an access or a refresh token, and the
// user it holds.
struct SessionView {
  bool SignedIn = false;  // "signed_in"
  platform::User User;    // "user"
};
nlohmann::ordered_json toJson(const SessionView& v);

struct SignupView {
  SessionView Session;
  int Countdown = 0;    // "countdown" (seconds), omitted when 0
  bool Valid = false;   // "valid", omitted when false
  std::string Message;  // "message", omitted when empty
};
nlohmann::ordered_json toJson(const SignupView& v);

struct RecoverView {
  SessionView Session;
  bool Sent = false;  // "sent", omitted when false
  std::string Email;  // "email", omitted when empty
};
nlohmann::ordered_json toJson(const RecoverView& v);

// Which entry paths the site offers: "open", "closed", or "website" (only on
// the site's own pages).
struct AuthOptions {
  std::string Register;               // "register"
  std::string Reset;                  // "reset"
  std::string Website;                // "website": "captcha" or "agreement", omitted when empty
  bool EmailVerify = false;           // "email_verify"
  bool PromoCode = false;             // "promo_code"
  bool InvitationCode = false;        // "invitation_code"
  std::vector<std::string> Suffixes;  // "suffixes", never null
  std::string Contact;                // "contact", omitted when empty
};
nlohmann::ordered_json toJson(const AuthOptions& o);

// The options as the site's public settings describe them.
AuthOptions authOptions(const platform::SignupSettings& s);

// Failure codes of the account-entry flows.
namespace code {
inline constexpr const char* WebsiteRequired = "website_required";
inline constexpr const char* TooFrequent = "too_frequent";
inline constexpr const char* RegisterUncertain = "register_uncertain";
inline constexpr const char* RegisteredSignedOut = "registered_signed_out";
inline constexpr const char* InvalidLink = "invalid_link";
inline constexpr const char* ResetUncertain = "reset_uncertain";
inline constexpr const char* ResetSignedOut = "reset_signed_out";
}  // namespace code

// A site refusal as the pages understand it: a captcha demand, a known
// reason, or rate limiting becomes a Fault with its own code and sentence;
// anything else (not a site error, an unknown reason) comes back unchanged.
// The Fault does not wrap the site error, so a refusal answered with 401
// (wrong password) is not mistaken for a lost session.
base::Error siteFault(const base::Error& err);

// The sentence of a known site reason (compared in upper case); empty when
// the reason is not one the pages know.
std::string reasonMessage(std::string_view reason);

// The error's text without one trailing "。", for use inside a sentence.
std::string inSentence(const base::Error& err);

// The e-mail rule: after trimming, one "@", no white space, a dot inside the
// domain part. Sets email to the trimmed address.
base::Error accountEmail(std::string_view typed, std::string& email);

// The password rule of sign-up and reset: at least 6 characters (not bytes).
base::Error newPassword(const std::string& password);

// The e-mail and reset token of a pasted password-reset link, also when a
// mail service's redirector wrapped the link into one of its own parameters.
// False when the text holds no complete link.
bool resetLink(std::string_view text, std::string& email, std::string& token);

}  // namespace app
