// JSON forms of the package's records and the decoding helpers shared by the
// endpoint files. Internal to the package (it pulls in the JSON library).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_fast.h"
#include "platform/client.h"

namespace platform {

base::Error fromJson(base::json::Reader& r, User& u);
base::json::Value toJson(const User& u);
base::Error fromJson(base::json::Reader& r, AgreementDocument& d);
base::Error fromJson(base::json::Reader& r, SignupSettings& s);
base::Error fromJson(base::json::Reader& r, CodeCheck& c);

// A destination that decodes the answer's data leniently into out.
// Records that have a fast form are read that way first.
template <class T>
Client::Decode Into(T& out) {
  Client::Decode::Tree tree = [&out](const base::json::Value& v) {
    return base::json::Reader::Decode(v, out, base::json::Mode::Lenient);
  };
  if constexpr (base::json::detail::HasFastFromJson<T>::value)
    return Client::Decode(std::move(tree), [&out](const base::json::FastValue& v) { return base::json::FastRead(v, out); });
  else
    return Client::Decode(std::move(tree), {});
}

// Site messages lose every occurrence of these secrets (empty ones skipped).
std::string Redact(std::string message, const std::vector<std::string>& secrets);

}  // namespace platform
