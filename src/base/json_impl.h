// Template machinery behind base/json.h. Not included directly.
#pragma once

#include <cmath>
#include <limits>

namespace base::json {

namespace detail {
// Traits that pick the decoder and encoder specializations below; IsStringMap matches only a
// std::map keyed by std::string, with any comparator or allocator.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// True when a fromJson(Reader&, T&) is found for T by argument-dependent lookup; it selects the
// record decoder.
template <class T, class = void>
struct HasFromJson : std::false_type {};
template <class T>
struct HasFromJson<T, std::void_t<decltype(fromJson(std::declval<Reader&>(), std::declval<T&>()))>>
    : std::true_type {};
// True when toJson(const T&) is found for T; it selects the record encoder and, in IsEmptyValue,
// marks records that never count as empty.
template <class T, class = void>
struct HasToJson : std::false_type {};
template <class T>
struct HasToJson<T, std::void_t<decltype(toJson(std::declval<const T&>()))>> : std::true_type {};

Error TypeMismatch(const Value& v, std::string_view want, const Path& path);
}  // namespace detail

// bool
template <>
struct Decoder<bool> {
  static Error Run(const Value& v, bool& out, Mode, const Path& path) {
    // Only a JSON boolean is accepted: the number 1 or the string "true" is a type mismatch.
    if (!v.is_boolean()) return detail::TypeMismatch(v, "bool", path);
    out = v.get<bool>();
    return {};
  }
};

// integers: JSON numbers with no fraction that fit the type
template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Error Run(const Value& v, T& out, Mode mode, const Path& path) {
    // Unsigned values are tested first, so a value above the int64 range is still compared against
    // T's maximum; for example 200 into an int8_t exceeds 127 and is refused.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return detail::TypeMismatch(v, "integer", path);
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        // Negatives are refused before the cast, so the uint64 comparison on the next line only
        // sees values of zero or more.
        if (s < 0) return detail::TypeMismatch(v, "integer", path);
        if (static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max())
          return detail::TypeMismatch(v, "integer", path);
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return detail::TypeMismatch(v, "integer", path);
      }
      out = static_cast<T>(s);
      return {};
    }
    // Floats reach an integer member only in lenient mode; strict mode falls through to the
    // mismatch.
    if (v.is_number_float() && mode == Mode::Lenient) {
      double d = v.get<double>();
      // Leniently, 3.0 written as a float still fits an integer member (some
      // writers print every number with a fraction). A strict body must
      // write an integer as one: 3.0 and 1e2 are refused there like 1.5. The
      // bounds are powers of two, exact as doubles, checked before any
      // conversion.
      const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
      // For int32_t, digits is 31, so limit is 2147483648.0 and low is its negative: 2147483647.0
      // and -2147483648.0 pass, 2147483648.0 fails. For uint8_t, limit is 256.0 and low is 0.
      const double low = std::is_signed_v<T> ? -limit : 0.0;
      // isfinite refuses NaN and infinities, and the trunc comparison refuses 1.5; the upper bound
      // is exclusive because limit itself does not fit.
      if (std::isfinite(d) && d == std::trunc(d) && d >= low && d < limit) {
        out = static_cast<T>(d);
        return {};
      }
    }
    return detail::TypeMismatch(v, "integer", path);
  }
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Error Run(const Value& v, T& out, Mode, const Path& path) {
    // Any number form is accepted, integers included, and converted to T with no range check.
    if (!v.is_number()) return detail::TypeMismatch(v, "number", path);
    out = v.get<T>();
    return {};
  }
};

template <>
struct Decoder<std::string> {
  static Error Run(const Value& v, std::string& out, Mode, const Path& path) {
    if (!v.is_string()) return detail::TypeMismatch(v, "string", path);
    out = v.get_ref<const std::string&>();
    return {};
  }
};

// Raw JSON kept as is.
template <>
struct Decoder<Value> {
  static Error Run(const Value& v, Value& out, Mode, const Path&) {
    // The whole subtree is copied, whatever its type.
    out = v;
    return {};
  }
};

template <class T>
struct Decoder<T, std::enable_if_t<detail::IsOptional<T>::value>> {
  static Error Run(const Value& v, T& out, Mode mode, const Path& path) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Decoding into a fresh inner value means a failing entry leaves out holding its old value.
    typename T::value_type inner{};
    if (auto e = Decoder<typename T::value_type>::Run(v, inner, mode, path)) return e;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Decoder<T, std::enable_if_t<detail::IsVector<T>::value>> {
  // The list is built in result and assigned only when every entry decodes, so an error leaves out
  // unchanged.
  static Error Run(const Value& v, T& out, Mode mode, const Path& path) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return detail::TypeMismatch(v, "array", path);
    T result;
    result.reserve(v.size());
    std::size_t i = 0;
    for (const auto& item : v) {
      typename T::value_type elem{};
      // A list entry is a value of its type: null is one only where entries
      // may be absent (a list of optionals). Read as a zero record, a null
      // entry would pass for a real one (a group with id 0 and no name).
      if (!item.is_null() || detail::IsOptional<typename T::value_type>::value) {
        // The error path carries the entry's position: a bad third entry reports index 2.
        if (auto e = Decoder<typename T::value_type>::Run(item, elem, mode, path.Index(i))) return e;
      } else {
        // This refusal happens in both modes.
        return detail::TypeMismatch(item, "list entry", path.Index(i));
      }
      result.push_back(std::move(elem));
      ++i;
    }
    out = std::move(result);
    return {};
  }
};

template <class T>
struct Decoder<T, std::enable_if_t<detail::IsStringMap<T>::value>> {
  // Unlike a list entry, a null map value is not refused: it is stored as a default-constructed
  // value under its key.
  static Error Run(const Value& v, T& out, Mode mode, const Path& path) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return detail::TypeMismatch(v, "object", path);
    T result;
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type elem{};
      if (!it.value().is_null()) {
        if (auto e = Decoder<typename T::mapped_type>::Run(it.value(), elem, mode, path.Entry(it.key())))
          return e;
      }
      result[it.key()] = std::move(elem);
    }
    out = std::move(result);
    return {};
  }
};

// Records with fromJson(Reader&, T&)
template <class T>
struct Decoder<T, std::enable_if_t<detail::HasFromJson<T>::value>> {
  static Error Run(const Value& v, T& out, Mode mode, const Path& path) {
    if (v.is_null()) return {};  // a null record leaves the value as it is
    if (!v.is_object()) return detail::TypeMismatch(v, "object", path);
    // The nested Reader keeps the caller's mode and path, so member errors inside the record name
    // their full location.
    Reader r(v, mode, path);
    return fromJson(r, out);
  }
};

// ---- encoders ----

template <class T>
struct Encoder<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
  // Covers bool as well as every integer and floating type.
  static Value Run(const T& v) { return Value(v); }
};
template <>
struct Encoder<std::string> {
  static Value Run(const std::string& v) { return Value(v); }
};
template <>
struct Encoder<std::string_view> {
  static Value Run(const std::string_view& v) { return Value(std::string(v)); }
};
template <std::size_t N>
struct Encoder<char[N]> {
  // Built from the C string, so the text ends at the first NUL, not at N.
  static Value Run(const char (&v)[N]) { return Value(std::string(v)); }
};
template <>
struct Encoder<const char*> {
  static Value Run(const char* const& v) { return Value(std::string(v)); }
};
template <>
struct Encoder<Value> {
  static Value Run(const Value& v) { return v; }
};
template <>
struct Encoder<std::nullptr_t> {
  static Value Run(const std::nullptr_t&) { return Value(nullptr); }
};
template <class T>
struct Encoder<T, std::enable_if_t<detail::IsOptional<T>::value>> {
  static Value Run(const T& v) {
    // An empty optional becomes JSON null; otherwise the held value is encoded as its own type.
    if (!v) return Value(nullptr);
    return Encoder<typename T::value_type>::Run(*v);
  }
};
// A nil slice and an empty one both encode as []: the page never sees null lists.
template <class T>
struct Encoder<T, std::enable_if_t<detail::IsVector<T>::value>> {
  static Value Run(const T& v) {
    Value a = Value::array();
    for (const auto& item : v) a.push_back(Encoder<typename T::value_type>::Run(item));
    return a;
  }
};
template <class T>
struct Encoder<T, std::enable_if_t<detail::IsStringMap<T>::value>> {
  static Value Run(const T& v) {
    Value o = Value::object();
    // Members come out in the std::map's key order.
    for (const auto& [k, item] : v) o[k] = Encoder<typename T::mapped_type>::Run(item);
    return o;
  }
};
template <class T>
struct Encoder<T, std::enable_if_t<detail::HasToJson<T>::value>> {
  static Value Run(const T& v) { return toJson(v); }
};

namespace detail {
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (HasToJson<T>::value && !IsVector<T>::value && !IsStringMap<T>::value) {
    return false;
  } else {
    return IsEmpty(ToValue(v));
  }
}
}  // namespace detail

}  // namespace base::json
