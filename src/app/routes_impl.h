// Template part of app/routes.h.
#pragma once

#include "app/fault.h"
#include "app/bridge_types.h"
#include "base/json.h"

namespace app {

namespace detail {
// Reads the first JSON value of text, leaving the rest; false when there is none.
bool FirstValue(const std::string& text, base::json::Value& out);
}  // namespace detail

template <class T>
bool DecodeBody(const std::string& body, T& out, Reply& fail) {
  static const char* kMalformed = "请求参数格式错误或过大";
  static const char* kExtra = "请求包含多余内容";
  base::json::Value v;
  base::Error perr = body.size() > kMaxBridgeBody ? base::json::ErrTooLarge() : base::json::Parse(body, v);
  bool extra = false;
  if (perr) {
    // A well-formed first value followed by more: the record itself is
    // judged first, then the extra content.
    if (!perr.Is(base::json::ErrExtra()) || !detail::FirstValue(body, v)) {
      fail = Reply{std::nullopt, MakeFault(code::InvalidRequest, kMalformed)};
      return false;
    }
    extra = true;
  }
  T tmp{};
  if (base::json::Reader::Decode(v, tmp, base::json::Mode::Strict)) {
    fail = Reply{std::nullopt, MakeFault(code::InvalidRequest, kMalformed)};
    return false;
  }
  if (extra) {
    fail = Reply{std::nullopt, MakeFault(code::InvalidRequest, kExtra)};
    return false;
  }
  out = std::move(tmp);
  return true;
}

}  // namespace app
