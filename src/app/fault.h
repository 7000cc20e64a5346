// Fault: the error an operation returns when it knows exactly what went
// wrong. The page picks its own translation by Code; Message is the Chinese
// sentence shown otherwise, and the error's text.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace app {

struct Fault {
  std::string Code;     // "code"
  std::string Message;  // "message"
};
nlohmann::ordered_json toJson(const Fault& f);

// An error carrying the Fault as payload, with its Message as text.
base::Error MakeFault(std::string code, std::string message);
// The Fault on err's chain, or nullptr.
const Fault* AsFault(const base::Error& err);

// Codes raised by the bridge and the Service core.
namespace code {
inline constexpr const char* InvalidRequest = "invalid_request";
inline constexpr const char* OperationFailed = "operation_failed";
inline constexpr const char* LoginRequired = "login_required";
inline constexpr const char* Interrupted = "interrupted";
inline constexpr const char* Closed = "closed";
inline constexpr const char* Unavailable = "unavailable";
}  // namespace code

}  // namespace app
