#include "base/json_fast.h"

#include <cstring>
#include <mutex>
#include <vector>

#include <simdjson.h>

#include "base/text.h"

namespace base::json {

namespace dom = simdjson::dom;

namespace {

static_assert(sizeof(dom::element) == 16 && alignof(dom::element) <= 8 &&
              std::is_trivially_copyable_v<dom::element>);

dom::element Element(const unsigned char (&raw)[16]) {
  dom::element e;
  std::memcpy(static_cast<void*>(&e), raw, sizeof e);
  return e;
}

// Keeps e in a FastValue's bytes.
void Hold(unsigned char (&raw)[16], const dom::element& e) {
  std::memcpy(raw, static_cast<const void*>(&e), sizeof raw);
}

// The value as T; T's zero when it is not one (callers check type() first).
template <class T>
T Get(const unsigned char (&raw)[16]) {
  T v{};
  if (Element(raw).get(v) != simdjson::SUCCESS) return T{};
  return v;
}

}  // namespace

const Error& ErrDeclined() {
  static const Error e = Error::New("json: read the ordinary way");
  return e;
}

struct FastDoc::Impl {
  dom::parser parser;
  dom::element root;
};

// Parsers keep their buffers (several times the largest text they read),
// so a few are kept for the next documents instead of being built again and
// their memory faulted in anew for every answer.
std::unique_ptr<FastDoc::Impl> FastDoc::Spare(std::unique_ptr<Impl> give) {
  constexpr std::size_t kSpareParsers = 2;
  // A parser that read a text beyond this gives its memory back instead.
  constexpr std::size_t kSpareCapacity = 4 << 20;
  // Never destroyed: documents may outlive main.
  static auto* mu = new std::mutex();
  static auto* spares = new std::vector<std::unique_ptr<Impl>>();
  std::lock_guard<std::mutex> lock(*mu);
  if (give) {
    if (give->parser.capacity() <= kSpareCapacity && spares->size() < kSpareParsers)
      spares->push_back(std::move(give));
    return nullptr;
  }
  if (spares->empty()) return nullptr;
  std::unique_ptr<Impl> taken = std::move(spares->back());
  spares->pop_back();
  return taken;
}

FastDoc::FastDoc() : impl_(Spare(nullptr)) {
  if (!impl_) impl_ = std::make_unique<Impl>();
}

FastDoc::~FastDoc() { (void)Spare(std::move(impl_)); }

// The parser refuses what the tree reader would read differently: invalid
// UTF-8, control characters and unpaired surrogate escapes inside strings,
// a byte order mark, numbers beyond 64-bit integers or doubles.
bool FastDoc::Parse(std::string_view text) {
  return impl_->parser.parse(text.data(), text.size(), true).get(impl_->root) == simdjson::SUCCESS;
}

FastValue FastDoc::Root() const {
  FastValue v;
  Hold(v.raw_, impl_->root);
  return v;
}

FastValue::Type FastValue::type() const {
  switch (Element(raw_).type()) {
    case dom::element_type::ARRAY: return Type::Array;
    case dom::element_type::OBJECT: return Type::Object;
    case dom::element_type::INT64: return Type::Int;
    case dom::element_type::UINT64: return Type::Uint;
    case dom::element_type::DOUBLE: return Type::Double;
    case dom::element_type::STRING: return Type::String;
    case dom::element_type::BOOL: return Type::Bool;
    case dom::element_type::NULL_VALUE: break;
  }
  return Type::Null;
}

bool FastValue::Bool() const { return Get<bool>(raw_); }

std::int64_t FastValue::Int() const { return Get<std::int64_t>(raw_); }

std::uint64_t FastValue::Uint() const { return Get<std::uint64_t>(raw_); }

double FastValue::Double() const { return Get<double>(raw_); }

std::string_view FastValue::String() const { return Get<std::string_view>(raw_); }

std::size_t FastValue::Size() const {
  dom::array a;
  if (Element(raw_).get(a) != simdjson::SUCCESS) return 0;
  return a.size();
}

bool FastValue::EachRaw(bool (*fn)(void*, const FastValue&), void* ctx) const {
  dom::array a;
  if (Element(raw_).get(a) != simdjson::SUCCESS) return true;
  for (dom::element e : a) {
    FastValue v;
    Hold(v.raw_, e);
    if (!fn(ctx, v)) return false;
  }
  return true;
}

int FastValue::Member(std::string_view key, FastValue& out) const {
  dom::object o;
  if (Element(raw_).get(o) != simdjson::SUCCESS) return 0;
  int n = 0;
  for (dom::key_value_pair kv : o) {
    if (!AsciiEqualFold(kv.key, key)) continue;
    ++n;
    Hold(out.raw_, kv.value);
  }
  return n;
}

std::size_t FastValue::Members(FastMember* out, std::size_t cap) const {
  dom::object o;
  if (Element(raw_).get(o) != simdjson::SUCCESS) return 0;
  std::size_t n = 0;
  for (dom::key_value_pair kv : o) {
    if (n < cap) {
      out[n].key = kv.key;
      Hold(out[n].value.raw_, kv.value);
    }
    ++n;
  }
  return n;
}

bool FastValue::ExactMember(std::string_view key, FastValue& out) const {
  dom::object o;
  if (Element(raw_).get(o) != simdjson::SUCCESS) return false;
  bool found = false;
  for (dom::key_value_pair kv : o) {
    if (kv.key != key) continue;
    found = true;
    Hold(out.raw_, kv.value);
  }
  return found;
}

int FastReader::Find(std::string_view key, FastValue& out) const {
  if (count_ > kInline) return v_.Member(key, out);
  int n = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const std::string_view k = members_[i].key;
    if (k.size() != key.size() || !AsciiEqualFold(k, key)) continue;
    ++n;
    out = members_[i].value;
  }
  return n;
}

}  // namespace base::json
