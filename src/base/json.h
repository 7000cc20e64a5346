// JSON conventions shared by every package: compact encoding with HTML-safe
// escaping for bridge answers, strict and lenient decoding of records, and
// record writing in declared member order with per-member "omit when empty".
// Heavy header: include it from .cpp files, not from widely used headers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

using Value = nlohmann::ordered_json;

// Compact text: no blanks between tokens. With escapeHTML, "<", ">"
// and "&" inside strings become \u003c, \u003e, \u0026; U+2028 and U+2029
// always become \u2028 and \u2029 (pages may paste answers into scripts).
// Each invalid UTF-8 byte in a string becomes \ufffd. Floating-point numbers
// take the shortest text that reads back the same, with no ".0" on whole
// values (5.0 is written 5) and an exponent only below 1e-6 or from 1e21 on
// (1e-7, 1e+21). NaN and infinities, which JSON cannot hold, are written null.
std::string Encode(const Value& v, bool escapeHTML = true);

// Parse failures, told apart with Is():
const Error& ErrMalformed();  // not JSON, empty body, wrong shape (also wrong type / unknown member in strict records)
const Error& ErrExtra();      // a valid value followed by more non-space content
const Error& ErrTooLarge();   // more bytes than the cap

// Parses exactly one JSON value. cap > 0 refuses a text longer than cap bytes.
// Empty or all-space text is malformed. Inside strings, invalid UTF-8 bytes
// and unpaired surrogate escapes read as U+FFFD. A member
// named twice keeps the last value (at the first one's place). Nesting deeper
// than 10000 levels is refused as malformed. A leading UTF-8 byte order mark
// is skipped. Error texts never quote the input.
Error Parse(std::string_view text, Value& out, std::size_t cap = 0);

// ---- Reading records ------------------------------------------------------

// Strict: unknown members are refused. Lenient: unknown members ignored.
// Both: an absent member or null leaves the zero value; a wrong type is an error.
// Member names match ignoring ASCII case; when several members
// match, the last one wins. A whole record given
// as null is left as it is. A wrong member is reported before an unknown one. Integer members also take whole numbers written
// as floats (3.0) but refuse fractions and values out of the type's range.
enum class Mode { Strict, Lenient };

class Reader;

// Where a value sits in the document being decoded, for error texts
// ("items[0].n"). A chain of links on the decoder's stack, rendered only
// when an error names it: a link refers to its parent, so it must not
// outlive it (pass links down as temporaries, never keep them).
class Path {
 public:
  Path() = default;
  // A root with a given text ("" for the whole value); the text must outlive the path.
  explicit Path(std::string_view root) : text_(root) {}

  // A record member: "key" under an empty path, else "<path>.key".
  Path Member(std::string_view key) const { return Path(this, Kind::Member, key, 0); }
  // A list entry: "<path>[i]".
  Path Index(std::size_t i) const { return Path(this, Kind::Index, {}, i); }
  // A map entry: "<path>.key", the dot even under an empty path.
  Path Entry(std::string_view key) const { return Path(this, Kind::Entry, key, 0); }

  std::string Str() const;

 private:
  enum class Kind { Root, Member, Index, Entry };
  Path(const Path* parent, Kind kind, std::string_view text, std::size_t index)
      : parent_(parent), kind_(kind), text_(text), index_(index) {}
  void Append(std::string& out) const;

  const Path* parent_ = nullptr;
  Kind kind_ = Kind::Root;
  std::string_view text_;
  std::size_t index_ = 0;
};

// Decoders of plain types and containers live in json_impl.h.
template <class T, class = void>
struct Decoder;

// Record types provide, found by argument-dependent lookup:
//   base::Error fromJson(base::json::Reader& r, T& out);
// which calls r.Field(...) for each member and returns r.Finish().

class Reader {
 public:
  Reader(const Value& v, Mode mode, std::string path = "");
  // A reader of a value inside another (what the record decoder makes).
  Reader(const Value& v, Mode mode, const Path& path);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool IsObject() const { return v_.is_object(); }
  const Value& Raw() const { return v_; }
  Mode mode() const { return mode_; }

  // Reads member key into out (when present and not null). Records the first
  // failure; later calls after a failure do nothing.
  template <class T>
  Reader& Field(std::string_view key, T& out) {
    if (err_) return *this;
    // Only a strict reader refuses unknown members, so only it keeps the known ones.
    if (mode_ == Mode::Strict) known_.emplace_back(key);
    const Value* member = Find(key);
    if (member == nullptr || member->is_null()) return *this;
    err_ = Decoder<T>::Run(*member, out, mode_, path_.Member(key));
    return *this;
  }
  // Marks a member as known without reading it.
  Reader& Ignore(std::string_view key) {
    if (mode_ == Mode::Strict) known_.emplace_back(key);
    return *this;
  }

  // The first failure, or (strict mode) the first unknown member; also fails
  // when the value is neither an object nor null.
  Error Finish();

  // Decodes a whole value into out.
  template <class T>
  static Error Decode(const Value& v, T& out, Mode mode, const std::string& path = "");

 private:
  // The last member whose name equals key ignoring ASCII case, or nullptr;
  // nullptr too when the value is not an object.
  const Value* Find(std::string_view key) const;
  static Error TypeError(const Value& v, std::string_view want, const Path& path);

  const Value& v_;
  Mode mode_;
  std::string root_;  // the text of path_ when this reader was given one
  Path path_;
  std::vector<std::string> known_;
  Error err_;

};

template <class T>
Error Reader::Decode(const Value& v, T& out, Mode mode, const std::string& path) {
  return Decoder<T>::Run(v, out, mode, Path(path));
}

// Parses text and decodes it into a record in one step.
template <class T>
Error DecodeText(std::string_view text, T& out, Mode mode, std::size_t cap = 0) {
  Value v;
  if (auto e = Parse(text, v, cap)) return e;
  return Reader::Decode(v, out, mode);
}

// ---- Writing records ------------------------------------------------------

// Record types provide, found by argument-dependent lookup:
//   base::json::Value toJson(const T& v);
// usually built with Object below.

template <class T, class = void>
struct Encoder;

template <class T>
Value ToValue(const T& v) {
  return Encoder<T>::Run(v);
}

// Empty as an optional member's writer sees it: false, 0, "", empty array or
// object, null.
bool IsEmpty(const Value& v);

namespace detail {
// Emptiness judged on the C++ value: an optional is empty only when it
// holds nothing, so a present 0 or "" is still written; a record is never
// empty; anything else is empty when its JSON is (IsEmpty).
template <class T>
bool IsEmptyValue(const T& v);
}  // namespace detail

// Builds an object whose members keep the order they are put in.
class Object {
 public:
  template <class T>
  Object& Put(std::string_view key, const T& v) {
    obj_[std::string(key)] = ToValue(v);
    return *this;
  }
  template <class T>
  Object& PutOmitEmpty(std::string_view key, const T& v) {
    if (!detail::IsEmptyValue(v)) obj_[std::string(key)] = ToValue(v);
    return *this;
  }
  Value Build() const { return obj_; }
  operator Value() const { return obj_; }

 private:
  Value obj_ = Value::object();
};

}  // namespace base::json

#include "base/json_impl.h"
