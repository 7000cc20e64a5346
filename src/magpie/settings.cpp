// The minimal-edit writer of Magpie's settings file and the small JSON token
// reader under it. The reader reports exact byte positions, which the JSON
// library we use elsewhere does not give (its parser reports a number only
// after reading the byte that follows it). Whether a text is JSON at all is
// still decided by the program's one JSON reader, so the two never disagree
// on what counts as valid.
#include "magpie/settings.h"

#include "base/json.h"
#include "magpie/app.h"

namespace magpie {
namespace {

// The program's JSON reader refuses deeper nesting; so does this one.
constexpr int kMaxDepth = 10000;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && blank(s[i])) ++i;
  return i;
}

constexpr std::size_t npos = std::string_view::npos;

// s[i] is the opening quote; one past the closing quote, or npos. Bytes of
// 0x80 and above pass as they are (the reader takes invalid UTF-8 and
// unpaired surrogate escapes as U+FFFD); control bytes must be escaped.
std::size_t stringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return npos;
    if (c != '\\') continue;
    if (++i >= s.size()) return npos;
    switch (s[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        if (i + 4 >= s.size()) return npos;
        for (std::size_t k = 1; k <= 4; ++k)
          if (!hex(s[i + k])) return npos;
        i += 4;
        break;
      default:
        return npos;
    }
  }
  return npos;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? starting at s[i].
std::size_t numberEnd(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !digit(s[i])) return npos;
  if (s[i] == '0') ++i;
  else
    while (i < s.size() && digit(s[i])) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !digit(s[i])) return npos;
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return npos;
    while (i < s.size() && digit(s[i])) ++i;
  }
  return i;
}

// One token of a JSON text: its kind (the first byte tells: '{', '}', '[',
// ']', ':', ',', '"' for a string, 'n' for a number or literal) and its bytes.
struct token {
  char kind = 0;  // 0 at the end of the text or at a byte that starts no token
  std::size_t start = 0;
  std::size_t end = 0;
};

// Reads the tokens of a text one at a time, each with its byte positions.
class tokenReader {
 public:
  tokenReader(std::string_view s, std::size_t at) : s_(s), at_(at) {}

  // The position of the next byte that is not blank (the text's size at the end).
  std::size_t peek() {
    at_ = skipBlanks(s_, at_);
    return at_;
  }

  token next() {
    std::size_t i = peek();
    token t{0, i, i};
    if (i >= s_.size()) return t;
    char c = s_[i];
    std::size_t end = npos;
    switch (c) {
      case '{': case '}': case '[': case ']': case ':': case ',':
        end = i + 1;
        break;
      case '"':
        end = stringEnd(s_, i);
        break;
      case 't':
        end = s_.substr(i, 4) == "true" ? i + 4 : npos;
        c = 'n';
        break;
      case 'f':
        end = s_.substr(i, 5) == "false" ? i + 5 : npos;
        c = 'n';
        break;
      case 'n':
        end = s_.substr(i, 4) == "null" ? i + 4 : npos;
        break;
      default:
        end = numberEnd(s_, i);
        c = 'n';
        break;
    }
    if (end == npos) return t;
    t.kind = c;
    t.end = end;
    at_ = end;
    return t;
  }

  // Reads one whole value; its token range is [start, end). depth is the
  // nesting the value sits in. False when no well-formed value follows.
  bool value(int depth, std::size_t& start, std::size_t& end) {
    token first = next();
    start = first.start;
    if (first.kind == '"' || first.kind == 'n') {
      end = first.end;
      return true;
    }
    if (first.kind != '{' && first.kind != '[') return false;
    if (depth + 1 > kMaxDepth) return false;
    // Containers are walked with a stack of our own: a hostile file must not
    // be able to exhaust the call stack.
    std::string open(1, first.kind);
    enum { opened, needKey, needValue, after } state = opened;
    for (;;) {
      token t = next();
      char inside = open.back();
      bool closes = (inside == '{' && t.kind == '}') || (inside == '[' && t.kind == ']');
      if (closes && (state == opened || state == after)) {
        open.pop_back();
        if (open.empty()) {
          end = t.end;
          return true;
        }
        state = after;
        continue;
      }
      if (state == after) {
        if (t.kind != ',') return false;
        state = inside == '{' ? needKey : needValue;
        continue;
      }
      if (inside == '{' && state != needValue) {
        if (t.kind != '"' || next().kind != ':') return false;
        state = needValue;
        continue;
      }
      if (t.kind == '"' || t.kind == 'n') {
        state = after;
      } else if (t.kind == '{' || t.kind == '[') {
        if (depth + static_cast<int>(open.size()) + 1 > kMaxDepth) return false;
        open.push_back(t.kind);
        state = opened;
      } else {
        return false;
      }
    }
  }

 private:
  std::string_view s_;
  std::size_t at_;
};

// The value as a JSON string, as Magpie's own writer puts it: "<", ">" and
// "&" as they are.
std::string encodeText(std::string_view value) { return base::json::Encode(base::json::Value(std::string(value)), false); }

bool validJSON(std::string_view doc) {
  base::json::Value v;
  return !base::json::Parse(doc, v) && v.is_object();
}

}  // namespace

base::Error members(std::string_view doc, std::vector<member>& out, std::size_t& objectStart,
                    std::size_t& objectEnd) {
  out.clear();
  objectStart = objectEnd = 0;
  // What is JSON at all is the program's one reader's call.
  if (!validJSON(doc)) return ErrSettings();
  tokenReader r(doc, 0);
  token brace = r.next();
  if (brace.kind != '{') return ErrSettings();
  objectStart = brace.end;
  std::vector<member> found;
  bool first = true;
  for (;;) {
    std::size_t at = r.peek();
    if (at < doc.size() && (doc[at] == '}' || doc[at] == ']')) {
      token close = r.next();
      if (close.kind != '}') return ErrSettings();
      if (r.peek() != doc.size()) return ErrSettings();
      objectEnd = close.start;
      out = std::move(found);
      return {};
    }
    if (!first) {
      if (r.next().kind != ',') return ErrSettings();
    }
    first = false;
    token key = r.next();
    if (key.kind != '"') return ErrSettings();
    base::json::Value name;
    if (base::json::Parse(doc.substr(key.start, key.end - key.start), name) || !name.is_string())
      return ErrSettings();
    if (r.next().kind != ':') return ErrSettings();
    member m;
    m.key = name.get<std::string>();
    m.start = key.start;
    std::size_t vs = 0, ve = 0;
    if (!r.value(1, vs, ve)) return ErrSettings();
    m.value = vs;
    m.end = ve;
    found.push_back(std::move(m));
  }
}

base::Error setKey(std::string_view file, std::string_view key, std::string_view value, std::string& out) {
  out.clear();
  std::string bom;
  if (file.substr(0, kBOM.size()) == kBOM) {
    bom = kBOM;
    file.remove_prefix(kBOM.size());
  }
  std::string doc(file);
  if (skipBlanks(doc, 0) == doc.size()) {
    if (value.empty()) {
      out = bom + doc;
      return {};
    }
    doc = "{}\n";
  }
  const std::string encoded = encodeText(value);
  const std::string quoted = encodeText(key);

  for (;;) {
    std::vector<member> ms;
    std::size_t open = 0, close = 0;
    if (auto err = members(doc, ms, open, close)) return err;
    std::ptrdiff_t g = -1;
    for (std::size_t i = 0; i < ms.size(); ++i)
      if (ms[i].key == key) g = static_cast<std::ptrdiff_t>(i);

    std::string next;
    if (!value.empty()) {
      if (g >= 0) {
        const member& m = ms[g];
        if (doc.compare(m.value, m.end - m.value, encoded) == 0) {
          out = bom + doc;
          return {};
        }
        next = doc.substr(0, m.value) + encoded + doc.substr(m.end);
      } else if (!ms.empty()) {
        const member& last = ms.back();
        // A member on a line of its own is followed by one on a line of its
        // own with the same indentation; otherwise the new one joins the line.
        std::string separator = ", ";
        std::size_t nl = doc.rfind('\n', last.start == 0 ? 0 : last.start - 1);
        if (nl != std::string::npos && nl < last.start) {
          std::string indent = doc.substr(nl + 1, last.start - nl - 1);
          if (skipBlanks(indent, 0) == indent.size()) separator = ",\n" + indent;
        }
        next = doc.substr(0, last.end) + separator + quoted + ": " + encoded + doc.substr(last.end);
      } else {
        next = doc.substr(0, open) + "\n  " + quoted + ": " + encoded + "\n" + doc.substr(close);
      }
    } else {
      if (g < 0) {
        out = bom + doc;
        return {};
      }
      const member& m = ms[g];
      if (g > 0) next = doc.substr(0, ms[g - 1].end) + doc.substr(m.end);
      else if (ms.size() > 1) next = doc.substr(0, m.start) + doc.substr(ms[1].start);
      else next = doc.substr(0, open) + doc.substr(close);
    }
    if (!validJSON(next)) return ErrSettings();
    doc = std::move(next);
    if (!value.empty()) break;  // one change sets the member; removal goes on until no copy is left
  }
  out = bom + doc;
  return {};
}

}  // namespace magpie
