// Reading large answers without building a JSON tree first. The text is
// parsed once into a compact read-only form (simdjson's document) and
// records are read straight from it, member by member, under the same rules
// as a lenient Reader: names match ignoring ASCII case, absent or null
// members leave the zero value, unknown ones are ignored.
//
// The fast reader gives no error texts of its own. Whenever it meets
// anything it could read differently from Parse and Reader — a wrong type, a
// member named twice, a whole number written as a float, invalid UTF-8, a
// byte order mark, a number out of range — it declines, and the caller reads
// the same text through Parse and Reader, which then give exactly the answer
// or the error they always gave. So the fast path changes how quickly an
// answer is read, never what it reads as.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace base::json {

class FastDoc;
struct FastMember;

// One value inside a FastDoc; valid while the document lives.
class FastValue {
 public:
  enum class Type : unsigned char { Null, Bool, Int, Uint, Double, String, Array, Object };

  Type type() const;
  bool Bool() const;
  std::int64_t Int() const;
  std::uint64_t Uint() const;
  double Double() const;
  std::string_view String() const;

  // The entries of an array in order: f(FastValue) returns false to stop.
  // Returns false when f stopped it.
  template <class F>
  bool Each(F&& f) const {
    return EachRaw([](void* fn, const FastValue& v) { return (*static_cast<std::remove_reference_t<F>*>(fn))(v); },
                   &f);
  }
  // Number of entries of an array (0 for anything else).
  std::size_t Size() const;

  // Of an object: how many members are named key ignoring ASCII case, and
  // the last of them in out. ExactMember: the last member named exactly key.
  int Member(std::string_view key, FastValue& out) const;
  bool ExactMember(std::string_view key, FastValue& out) const;
  // The members of an object in order, at most cap of them into out;
  // returns how many there are.
  std::size_t Members(FastMember* out, std::size_t cap) const;

 private:
  friend class FastDoc;
  bool EachRaw(bool (*fn)(void*, const FastValue&), void* ctx) const;
  // simdjson's element (a document pointer and a tape position), kept as
  // bytes so this header does not pull in the parser's.
  alignas(8) unsigned char raw_[16] = {};
};

struct FastMember {
  std::string_view key;
  FastValue value;
};

// A parsed text. Parse fails (false) on anything the fast reader declines
// to read as a whole: invalid JSON or UTF-8, a byte order mark, nesting
// deeper than the parser takes, numbers it cannot hold exactly.
class FastDoc {
 public:
  FastDoc();
  ~FastDoc();
  FastDoc(const FastDoc&) = delete;
  FastDoc& operator=(const FastDoc&) = delete;

  bool Parse(std::string_view text);
  FastValue Root() const;

 private:
  struct Impl;
  // The spare parsers kept between documents: given one, keeps it (or lets
  // it go) and answers null; given null, hands one out if there is one.
  static std::unique_ptr<Impl> Spare(std::unique_ptr<Impl> give);
  std::unique_ptr<Impl> impl_;
};

// The answer of a fast record reader that declined. It never reaches a
// user: the caller reads the text again the ordinary way.
const Error& ErrDeclined();

template <class T, class = void>
struct FastDecoder;

// Record types readable this way provide, found by argument-dependent lookup:
//   base::Error fromJson(base::json::FastReader& r, T& out);
// usually the same member list as their Reader form (a template over the reader).
class FastReader {
 public:
  explicit FastReader(const FastValue& v) : v_(v), count_(v.Members(members_, kInline)) {}
  FastReader(const FastReader&) = delete;
  FastReader& operator=(const FastReader&) = delete;

  template <class T>
  FastReader& Field(std::string_view key, T& out) {
    if (!ok_) return *this;
    FastValue member;
    const int n = Find(key, member);
    // Reader's rules for a name given twice depend on the tree's member
    // order; the ordinary path settles those.
    if (n > 1) {
      ok_ = false;
      return *this;
    }
    if (n == 0 || member.type() == FastValue::Type::Null) return *this;
    ok_ = FastDecoder<T>::Run(member, out);
    return *this;
  }
  FastReader& Ignore(std::string_view) { return *this; }
  Error Finish() const { return ok_ ? Error() : ErrDeclined(); }

 private:
  // Records of the site have a dozen members or so: they are looked up in
  // a copy of the member list kept here; a longer object is searched in place.
  static constexpr std::size_t kInline = 24;
  int Find(std::string_view key, FastValue& out) const;

  const FastValue& v_;
  FastMember members_[kInline];
  std::size_t count_;
  bool ok_ = true;
};

namespace detail {
template <class T, class = void>
struct HasFastFromJson : std::false_type {};
template <class T>
struct HasFastFromJson<T, std::void_t<decltype(fromJson(std::declval<FastReader&>(), std::declval<T&>()))>>
    : std::true_type {};
}  // namespace detail

template <>
struct FastDecoder<bool> {
  static bool Run(const FastValue& v, bool& out) {
    if (v.type() != FastValue::Type::Bool) return false;
    out = v.Bool();
    return true;
  }
};

// Integers written as integers and in range; a float, even a whole one, is
// left to the ordinary path.
template <class T>
struct FastDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool Run(const FastValue& v, T& out) {
    if (v.type() == FastValue::Type::Int) {
      const std::int64_t s = v.Int();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) return false;
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return false;
      }
      out = static_cast<T>(s);
      return true;
    }
    if (v.type() == FastValue::Type::Uint) {
      const std::uint64_t u = v.Uint();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(u);
      return true;
    }
    return false;
  }
};

// Any number; a negative zero is left to the ordinary path, which may read
// "-0" as the integer 0.
template <class T>
struct FastDecoder<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static bool Run(const FastValue& v, T& out) {
    switch (v.type()) {
      case FastValue::Type::Int: out = static_cast<T>(v.Int()); return true;
      case FastValue::Type::Uint: out = static_cast<T>(v.Uint()); return true;
      case FastValue::Type::Double: {
        const double d = v.Double();
        if (d == 0 && std::signbit(d)) return false;
        out = static_cast<T>(d);
        return true;
      }
      default: return false;
    }
  }
};

template <>
struct FastDecoder<std::string> {
  static bool Run(const FastValue& v, std::string& out) {
    if (v.type() != FastValue::Type::String) return false;
    out.assign(v.String());
    return true;
  }
};

template <class T>
struct FastDecoder<T, std::enable_if_t<detail::IsOptional<T>::value>> {
  static bool Run(const FastValue& v, T& out) {
    if (v.type() == FastValue::Type::Null) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!FastDecoder<typename T::value_type>::Run(v, inner)) return false;
    out = std::move(inner);
    return true;
  }
};

template <class T>
struct FastDecoder<T, std::enable_if_t<detail::IsVector<T>::value>> {
  static bool Run(const FastValue& v, T& out) {
    using Elem = typename T::value_type;
    if (v.type() == FastValue::Type::Null) {
      out.clear();
      return true;
    }
    if (v.type() != FastValue::Type::Array) return false;
    T result;
    result.reserve(v.Size());
    const bool whole = v.Each([&result](const FastValue& item) {
      // A null entry is a value only in a list of optionals.
      if (item.type() == FastValue::Type::Null && !detail::IsOptional<Elem>::value) return false;
      Elem elem{};
      if (item.type() != FastValue::Type::Null && !FastDecoder<Elem>::Run(item, elem)) return false;
      result.push_back(std::move(elem));
      return true;
    });
    if (!whole) return false;
    out = std::move(result);
    return true;
  }
};

template <class T>
struct FastDecoder<T, std::enable_if_t<detail::HasFastFromJson<T>::value>> {
  static bool Run(const FastValue& v, T& out) {
    if (v.type() == FastValue::Type::Null) return true;  // a null record leaves the value as it is
    if (v.type() != FastValue::Type::Object) return false;
    FastReader r(v);
    return !fromJson(r, out);
  }
};

// Reads a whole value into out, which is changed only when the reading
// succeeds. False: declined, out untouched.
template <class T>
bool FastRead(const FastValue& v, T& out) {
  T result = out;
  if (!FastDecoder<T>::Run(v, result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace base::json
