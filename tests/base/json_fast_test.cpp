// The fast record reader against the tree reader: whatever the fast one
// takes, it must read exactly as Parse + Reader do; whatever they could read
// differently, it must decline.
#include "base/json_fast.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace fastrecs {

// A small nested record used as a list entry and as an optional member of Rec.
struct Inner {
  std::string name;
  std::int64_t n = 0;
};

// One member list shared by both reader types, so both readers see the same names, order and
// targets; any difference in results then comes from the readers alone.
template <class R>
base::Error members(R& r, Inner& out) {
  return r.Field("name", out.name).Field("n", out.n).Finish();
}
// Overloads route each reader type to the shared list above.
base::Error fromJson(base::json::Reader& r, Inner& out) { return members(r, out); }
base::Error fromJson(base::json::FastReader& r, Inner& out) { return members(r, out); }
base::json::Value toJson(const Inner& v) { return base::json::Object().Put("name", v.name).Put("n", v.n); }

// Covers each kind of member the fast reader must handle: signed and unsigned 64-bit, a narrow
// unsigned integer, bool, double, optional scalars, a list of records, a list of optionals, an
// optional record and a list of strings.
struct Rec {
  std::string id;
  std::int64_t count = 0;
  std::uint64_t big = 0;
  std::uint8_t small = 0;
  bool on = false;
  double ratio = 0;
  std::optional<int> opt;
  std::optional<double> price;
  std::vector<Inner> items;
  std::vector<std::optional<int>> slots;
  std::optional<Inner> inner;
  std::vector<std::string> words;
};

template <class R>
base::Error members(R& r, Rec& out) {
  return r.Field("id", out.id)
      .Field("count", out.count)
      .Field("big", out.big)
      .Field("small", out.small)
      .Field("on", out.on)
      .Field("ratio", out.ratio)
      .Field("opt", out.opt)
      .Field("price", out.price)
      .Field("items", out.items)
      .Field("slots", out.slots)
      .Field("inner", out.inner)
      .Field("words", out.words)
      .Finish();
}
base::Error fromJson(base::json::Reader& r, Rec& out) { return members(r, out); }
base::Error fromJson(base::json::FastReader& r, Rec& out) { return members(r, out); }
// Both readings are encoded through this one function, so equal text means equal member values.
base::json::Value toJson(const Rec& v) {
  return base::json::Object()
      .Put("id", v.id)
      .Put("count", v.count)
      .Put("big", v.big)
      .Put("small", v.small)
      .Put("on", v.on)
      .Put("ratio", v.ratio)
      .Put("opt", v.opt)
      .Put("price", v.price)
      .Put("items", v.items)
      .Put("slots", v.slots)
      .Put("inner", v.inner)
      .Put("words", v.words);
}

}  // namespace fastrecs

namespace {

using base::json::FastDoc;
using base::json::FastRead;
using fastrecs::Rec;

enum class Want { Takes, Declines };

// Outcome of both readers for one input; fast and tree stay empty when their reader did not
// succeed.
struct Read {
  bool fastTook = false;
  std::string fast;  // the fast reading, encoded
  base::Error treeErr;
  std::string tree;  // the tree reading, encoded
};

// The tree side reads in Lenient mode, so it accepts unknown members and case-insensitive names as
// the fast side is expected to. The fast reading counts only if Parse and FastRead both succeed;
// because && short-circuits, FastRead never runs on a failed parse.
Read both(std::string_view text) {
  Read r;
  Rec viaTree;
  r.treeErr = base::json::DecodeText(text, viaTree, base::json::Mode::Lenient);
  if (!r.treeErr) r.tree = base::json::Encode(toJson(viaTree));
  FastDoc doc;
  Rec viaFast;
  r.fastTook = doc.Parse(text) && FastRead(doc.Root(), viaFast);
  if (r.fastTook) r.fast = base::json::Encode(toJson(viaFast));
  return r;
}

// When the fast reader declines, the tree reader may still succeed or fail; only agreement on
// accepted inputs is checked. For example, the tree reader takes a repeated name with the last
// value winning, while the fast reader must decline it.
TEST(JsonFast, ReadsWhatTheTreeReaderReadsOrDeclines) {
  struct Case {
    const char* name;
    std::string text;
    Want want;
  };
  const Case cases[] = {
      {"every kind of member", R"({"id":"k1","count":-42,"big":18446744073709551615,"small":255,"on":true,
          "ratio":0.1,"opt":7,"price":2.5e-7,"items":[{"name":"a","n":1},{"name":"b"}],"slots":[1,null,3],
          "inner":{"name":"in","n":9},"words":["x","y"]})", Want::Takes},
      {"names in another case", R"({"ID":"k","Count":3,"RATIO":1})", Want::Takes},
      {"absent and null members", R"({"id":null,"items":null,"inner":null,"opt":null})", Want::Takes},
      {"unknown members", R"({"id":"k","extra":{"deep":[1,2,{"x":null}]},"more":"text"})", Want::Takes},
      {"escapes and raw UTF-8", R"({"id":"a\"b\\c\/d\n\t\u00e9\u4e2d 中文 \ud83d\ude00"})", Want::Takes},
      {"integers as doubles", R"({"ratio":3,"price":-0})", Want::Takes},
      {"underflow reads as zero", R"({"ratio":1e-400})", Want::Takes},
      {"many members", R"({"a1":1,"a2":2,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8,"a9":9,"a10":10,"a11":11,
          "a12":12,"a13":13,"a14":14,"a15":15,"a16":16,"a17":17,"a18":18,"a19":19,"a20":20,"a21":21,"a22":22,
          "a23":23,"a24":24,"a25":25,"id":"late","count":5})", Want::Takes},
      {"the same name twice", R"({"id":"a","id":"b"})", Want::Declines},
      {"the same name in two cases", R"({"id":"a","ID":"b"})", Want::Declines},
      {"whole float in an integer member", R"({"count":3.0})", Want::Declines},
      {"integer out of the member's range", R"({"small":256})", Want::Declines},
      {"negative into unsigned", R"({"big":-1})", Want::Declines},
      {"wrong type", R"({"count":"3"})", Want::Declines},
      {"record that is a list", R"({"inner":[1]})", Want::Declines},
      {"null entry in a list of records", R"({"items":[null]})", Want::Declines},
      {"negative zero in a double", R"({"ratio":-0.0})", Want::Declines},
      {"invalid UTF-8", "{\"id\":\"a\xff\"}", Want::Declines},
      {"unpaired surrogate escape", R"({"id":"\ud800x"})", Want::Declines},
      {"control character in a string", "{\"id\":\"a\x01\"}", Want::Declines},
      {"byte order mark", "\xEF\xBB\xBF{\"id\":\"k\"}", Want::Declines},
      {"content after the value", R"({"id":"k"} x)", Want::Declines},
      {"number too large for a double", R"({"ratio":1e400})", Want::Declines},
      {"integer beyond 64 bits", R"({"ratio":18446744073709551616})", Want::Declines},
      {"not JSON", "{id:1}", Want::Declines},
      {"deeper than the fast parser goes", R"({"x":)" + std::string(2000, '[') + std::string(2000, ']') + "}",
       Want::Declines},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name.
    SCOPED_TRACE(c.name);
    const Read r = both(c.text);
    EXPECT_EQ(r.fastTook, c.want == Want::Takes);
    if (r.fastTook) {
      // Anything the fast reader accepts must also be accepted by the tree reader, or the text
      // comparison below would be meaningless.
      ASSERT_FALSE(r.treeErr) << r.treeErr.Message();
      EXPECT_EQ(r.fast, r.tree);
    }
  }
}

// "id" is matched before "count" fails on a string, yet out.id must still read "before", so a
// declined FastRead must not leave partial results in the record.
TEST(JsonFast, ADeclinedReadLeavesTheRecordAsItWas) {
  Rec out;
  out.id = "before";
  FastDoc doc;
  ASSERT_TRUE(doc.Parse(R"({"id":"after","count":"wrong"})"));
  EXPECT_FALSE(FastRead(doc.Root(), out));
  EXPECT_EQ(out.id, "before");
}

}  // namespace
