// The one error type of a failed site request, and the marker of a sign-up
// that created the account without establishing the session as asked.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// A failed site request, carried as the payload of a base::Error whose text is Message.
struct APIError {
  int Status = 0;          // HTTP status, 0 when no answer came
  std::string Reason;      // the site's machine-readable reason, may be empty
  std::string Message;     // shown to the user
  bool Uncertain = false;  // the request reached the site or may have; its effect is unknown
  bool NotSent = false;    // the request certainly never left this computer
};

base::Error MakeAPIError(APIError e, base::Error cause = {});
// The APIError on err's chain, or nullptr.
const APIError* AsAPIError(const base::Error& err);

// Returned by sign-up when the account was created but the session was not
// established as asked. Its text is Err's text and it unwraps to Err.
struct Registered {
  bool SignedIn = false;
  base::Error Err;
};

base::Error MakeRegistered(bool signedIn, const base::Error& err);
const Registered* AsRegistered(const base::Error& err);

// The site wants a captcha answer (its reason names one).
bool CaptchaRequired(const base::Error& err);

}  // namespace platform
