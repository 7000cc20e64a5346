// Typed record reads and writes of Store. Include after base/json.h.
#pragma once

#include "base/json.h"
#include "localstate/store.h"

namespace localstate {

template <class T>
base::Error Store::Read(std::string_view name, T& out) const {
  base::json::Value v;
  if (auto e = ReadJSON(name, v)) return e;
  T tmp{};
  if (base::json::Reader::Decode(v, tmp, base::json::Mode::Lenient)) return ErrDamaged();
  out = std::move(tmp);
  return {};
}

template <class T>
base::Error Store::Write(std::string_view name, const T& v) const {
  return WriteJSON(name, base::json::ToValue(v));
}

}  // namespace localstate
