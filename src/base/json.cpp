/*
 * Turns nlohmann ordered_json values into compact JSON text, and reads text back into them. A
 * hand-written recursive writer does the encoding and escapes string bytes one by one. Parsing
 * runs a single pre-pass first: it counts nesting depth and rewrites bad UTF-8 bytes and lone
 * surrogate escapes inside strings. Only then does it hand the text to the library and map library
 * exceptions onto the three sentinel errors. For records, Path builds field locations for error
 * texts. Reader looks members up ignoring case, and in strict mode it collects the names passed to
 * Field and Ignore, so Finish must come after all of them.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/text.h"

namespace base::json {

const Error& ErrMalformed() {
  static const Error e = Error::New("malformed JSON");
  return e;
}

const Error& ErrExtra() {
  static const Error e = Error::New("unexpected content after the JSON value");
  return e;
}

const Error& ErrTooLarge() {
  static const Error e = Error::New("JSON text too large");
  return e;
}

// ---- Encoding --------------------------------------------------------------

namespace {

void WriteString(std::string_view s, bool escapeHTML, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || (escapeHTML && (b == '<' || b == '>' || b == '&'))) {
            out += "\\u00";
            AppendHexByte(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = Utf8Next(s.substr(i), cp);
    // Utf8Next returning length 1 marks a byte that starts no valid sequence. Only that one byte
    // is replaced, and scanning resumes at the next byte.
    if (len == 1) {
      out += "\\ufffd";  // an invalid byte
    } else if (cp == 0x2028 || cp == 0x2029) {
      // Valid JSON but a line break inside a JavaScript string before ES2019.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// std::to_chars with a format and no precision gives the shortest text that reads back the same in
// that format. So 5.0 gives "5", 0.5 gives "0.5", and 1e21 in scientific format gives "1e+21".
void WriteFloat(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  // Zero is excluded from the exponent form, so 0.0 prints "0" rather than "0e+00". Values from
  // 1e-6 up to just below 1e21 print in fixed form.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // 1e-07 reads better as 1e-7.
    std::size_t n = s.size();
    // Removes a single leading zero of a negative two-digit exponent. For example, "1e-07" has n=5
    // and s[1..3] equal to "e-0", so the 7 moves left and the text becomes "1e-7". Positive
    // exponents such as "e+21" and three-digit ones are left alone.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

// Recurses once per nesting level. Discarded values print as null, and binary values as a quoted
// base64 string. Object members come out in insertion order because Value is ordered_json, and
// keys get the same escaping as string values.
void Write(const Value& v, bool escapeHTML, std::string& out) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      break;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case T::number_float:
      WriteFloat(v.get<double>(), out);
      break;
    case T::string:
      WriteString(v.get_ref<const std::string&>(), escapeHTML, out);
      break;
    case T::binary: {
      const auto& bin = v.get_binary();
      out += '"';
      out += Base64Encode(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()));
      out += '"';
      break;
    }
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        Write(item, escapeHTML, out);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        WriteString(it.key(), escapeHTML, out);
        out += ':';
        Write(it.value(), escapeHTML, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string Encode(const Value& v, bool escapeHTML) {
  std::string out;
  Write(v, escapeHTML, out);
  return out;
}

// ---- Parsing ---------------------------------------------------------------

namespace {

// Only brackets outside strings are counted, and Prepare checks the count before the library
// parser ever sees the text.
constexpr int kMaxDepth = 10000;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape starting at s[i] ('\\'), or -1.
int EscapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// One pass over the text before the parser sees it: measures nesting depth
// and, inside strings, turns invalid UTF-8 bytes and unpaired surrogate
// escapes into U+FFFD, which the parser would otherwise refuse although
// every peer we talk to sends and takes them. Returns false when the
// nesting is too deep. fixed is filled only when something changed.
bool Prepare(std::string_view s, std::string& fixed, bool& changed) {
  // copied marks how much of s has already been moved into fixed. Each replace call appends the
  // untouched slice since then plus the replacement, and the tail is appended at the end. A depth
  // that goes negative on unbalanced closers is not checked here; the parser rejects that text.
  changed = false;
  std::size_t copied = 0;
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!changed) fixed.reserve(s.size() + 16);
    changed = true;
    fixed.append(s.substr(copied, from - copied));
    fixed.append(with);
    copied = to;
  };
  int depth = 0;
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxDepth) return false;
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    auto b = static_cast<std::uint8_t>(c);
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      int cp = EscapeAt(s, i);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        int low = EscapeAt(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, i + 6, "\\ufffd");
          i += 6;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        replace(i, i + 6, "\\ufffd");
        i += 6;
      } else {
        i += 2;  // any other escape: the parser judges it
      }
    } else if (b >= 0x80) {
      char32_t decoded;
      std::size_t len = Utf8Next(s.substr(i), decoded);
      // The replacement is the three-byte UTF-8 form of U+FFFD, written raw because the position
      // is inside a string, not inside an escape.
      if (len == 1) replace(i, i + 1, "\xEF\xBF\xBD");
      i += len;
    } else {
      ++i;
    }
  }
  if (changed) fixed.append(s.substr(copied));
  return true;
}

Error Malformed(std::string message) { return Error::WithCause("json: " + std::move(message), ErrMalformed()); }

}  // namespace

// Steps run in this order: the size cap, the blank check (the library's own message would quote
// the input), the pre-pass, then the parse. The parse arguments are no callback, exceptions on,
// and comments not allowed. out is assigned only on success.
Error Parse(std::string_view text, Value& out, std::size_t cap) {
  if (cap > 0 && text.size() > cap)
    return Error::WithCause("json: text larger than " + std::to_string(cap) + " bytes", ErrTooLarge());
  bool blank = true;
  for (char c : text)
    if (!IsJsonSpace(c)) {
      blank = false;
      break;
    }
  if (blank) return Malformed("unexpected end of JSON input");
  std::string fixed;
  bool changed = false;
  if (!Prepare(text, fixed, changed)) return Malformed("nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  // The view points into fixed, which stays alive until Parse returns.
  std::string_view input = changed ? std::string_view(fixed) : text;
  try {
    Value v = Value::parse(input.begin(), input.end(), nullptr, true, false);
    out = std::move(v);
    return {};
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the input; keep only where it failed.
    // Its check for content after a complete value is the only failure
    // that expects the end of the input.
    if (std::string_view(e.what()).ends_with("; expected end of input"))
      return Error::WithCause("json: invalid character after top-level value at byte " + std::to_string(e.byte),
                              ErrExtra());
    // A failing byte offset past the end of the input means the parser ran out of text while a
    // value was still open.
    if (e.byte > input.size()) return Malformed("unexpected end of JSON input");
    return Malformed("syntax error at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return Malformed("number out of range");
  } catch (const std::exception&) {
    return Malformed("cannot read the text");
  }
}

// ---- Reading records -------------------------------------------------------

namespace {

// Numbers carry their own encoded text, so a type error reads, for example, "cannot unmarshal
// number 3.5 into ...".
std::string Kind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number " + Encode(v);
    default: return "value";
  }
}

}  // namespace

namespace detail {

// Builds texts like: json: cannot unmarshal string into field "items[0].n" of type int. A root
// path with empty text gives "into a value" instead.
Error TypeMismatch(const Value& v, std::string_view want, const Path& at) {
  std::string msg = "json: cannot unmarshal " + Kind(v) + " into ";
  const std::string path = at.Str();
  if (path.empty())
    msg += "a value";
  else
    msg += "field " + Encode(Value(path), false);
  msg += " of type ";
  msg += want;
  return Error::WithCause(std::move(msg), ErrMalformed());
}

}  // namespace detail

// Recurses to the root first, so the links are written outermost first.
// Path("").Member("items").Index(0).Member("n") gives "items[0].n", and Path("").Entry("k") gives
// ".k".
void Path::Append(std::string& out) const {
  if (parent_) parent_->Append(out);
  switch (kind_) {
    case Kind::Root:
      out.append(text_);
      break;
    case Kind::Member:
      if (!out.empty()) out += '.';
      out.append(text_);
      break;
    case Kind::Index:
      out += '[';
      out += std::to_string(index_);
      out += ']';
      break;
    case Kind::Entry:
      out += '.';
      out.append(text_);
      break;
  }
}

std::string Path::Str() const {
  std::string out;
  Append(out);
  return out;
}

// path_ holds a view of root_. root_ is declared before path_, so it is built first, and Reader
// cannot be copied, so the view cannot end up pointing into another object.
Reader::Reader(const Value& v, Mode mode, std::string path)
    : v_(v), mode_(mode), root_(std::move(path)), path_(root_) {}

// root_ stays empty here. path_ copies the given link, which refers to the caller's parent links,
// so this reader must not outlive them.
Reader::Reader(const Value& v, Mode mode, const Path& path) : v_(v), mode_(mode), path_(path) {}

// Scans every member without stopping at the first match, so the last case-insensitive match wins.
// Each lookup is linear in the number of members.
const Value* Reader::Find(std::string_view key) const {
  if (!v_.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = v_.begin(); it != v_.end(); ++it)
    if (AsciiEqualFold(it.key(), key)) found = &it.value();
  return found;
}

Error Reader::TypeError(const Value& v, std::string_view want, const Path& path) {
  return detail::TypeMismatch(v, want, path);
}

// The recorded Field error is returned before the unknown-member check, which is how a wrong
// member is reported ahead of an unknown one. On a non-object, Field found nothing, so it is
// Finish that reports the type.
Error Reader::Finish() {
  if (err_) return err_;
  if (v_.is_null()) return {};
  if (!v_.is_object()) return TypeError(v_, "object", path_);
  if (mode_ == Mode::Strict) {
    for (auto it = v_.begin(); it != v_.end(); ++it) {
      bool known = false;
      for (const auto& k : known_)
        if (AsciiEqualFold(it.key(), k)) {
          known = true;
          break;
        }
      if (!known) {
        std::string msg = "json: unknown field " + Encode(Value(it.key()), false);
        if (const std::string at = path_.Str(); !at.empty()) msg += " in " + Encode(Value(at), false);
        return Error::WithCause(std::move(msg), ErrMalformed());
      }
    }
  }
  return {};
}

// ---- Writing records -------------------------------------------------------

bool IsEmpty(const Value& v) {
  // Every float that compares equal to 0, -0.0 included, counts as empty. Discarded values count
  // as empty just as null does.
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return true;
    case Value::value_t::boolean: return !v.get<bool>();
    case Value::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case Value::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case Value::value_t::number_float: return v.get<double>() == 0;
    case Value::value_t::string: return v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object: return v.empty();
    case Value::value_t::binary: return v.get_binary().empty();
  }
  return false;
}

}  // namespace base::json
