// Fault values.
#include "app/fault.h"

#include "base/json.h"

namespace app {

nlohmann::ordered_json toJson(const Fault& f) {
  return base::json::Object().Put("code", f.Code).Put("message", f.Message).Build();
}

base::Error MakeFault(std::string code, std::string message) {
  // Copied first because message is moved into the Fault payload, and the error's text must be the
  // same sentence as Fault.Message.
  std::string text = message;
  return base::Error::WithPayload(std::move(text), Fault{std::move(code), std::move(message)});
}

const Fault* AsFault(const base::Error& err) { return err.As<Fault>(); }

}  // namespace app
