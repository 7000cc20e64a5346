/*
 * Exercises the tree JSON layer end to end: Parse turns text into a Value, Encode turns a Value
 * back into text, Reader fills records through the fromJson field chains declared in recs, and
 * Object builds output with Put and PutOmitEmpty. DecodeText and ToValue find the recs overloads
 * by argument type, so the records here are the only glue the tests add. The cases pin down three
 * separate parse error kinds (malformed, extra content, too large), the member paths named in type
 * errors, the difference between Strict and Lenient reading, and the output form of strings and
 * numbers.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace recs {

struct Inner {
  std::string name;
  std::int64_t n = 0;
};

// Finish returns the error from the earliest Field call that failed, as the member-order case in
// WrongTypesNameTheMember requires.
base::Error fromJson(base::json::Reader& r, Inner& out) {
  return r.Field("name", out.name).Field("n", out.n).Finish();
}

// n is written with PutOmitEmpty, so an Inner with n == 0 is written as {"name":...} alone.
base::json::Value toJson(const Inner& v) {
  return base::json::Object().Put("name", v.name).PutOmitEmpty("n", v.n);
}

// Adds a map, a plain non-optional record and a raw Value that keeps its subtree as parsed.
struct Rec {
  std::string id;
  std::int64_t count = 0;
  std::uint8_t small = 0;
  bool on = false;
  double ratio = 0;
  std::optional<int> opt;
  std::vector<Inner> items;
  std::map<std::string, int> tags;
  Inner inner;
  std::vector<std::string> words;
  base::json::Value raw;
};

// Ignore names a member to skip, so Strict mode accepts "legacy" instead of refusing it as
// unknown.
base::Error fromJson(base::json::Reader& r, Rec& out) {
  return r.Field("id", out.id)
      .Field("count", out.count)
      .Field("small", out.small)
      .Field("on", out.on)
      .Field("ratio", out.ratio)
      .Field("opt", out.opt)
      .Field("items", out.items)
      .Field("tags", out.tags)
      .Field("inner", out.inner)
      .Field("words", out.words)
      .Field("raw", out.raw)
      .Ignore("legacy")
      .Finish();
}

}  // namespace recs

namespace {

using base::json::Mode;
using base::json::Value;

// Parses text and records a failure without stopping the test; on failure the default Value is
// returned.
Value P(std::string_view text) {
  Value v;
  base::Error e = base::json::Parse(text, v);
  EXPECT_FALSE(e) << text << ": " << e.Message();
  return v;
}

TEST(JsonEncode, EscapesHtmlAndLineSeparatorsInsideStrings) {
  Value v = Value::object();
  v["html"] = "<a href=\"x\">&amp;</a>";
  v["ls"] = "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c";
  v["ctl"] = std::string("\x01\b\f\n\r\t\\\x7f", 8);
  v["bad"] = "x\xff" "y";
  v["<k>"] = "\xe6\x97\xa5";
  EXPECT_EQ(base::json::Encode(v),
            "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\","
            "\"ls\":\"a\\u2028b\\u2029c\","
            "\"ctl\":\"\\u0001\\b\\f\\n\\r\\t\\\\\x7f\","
            "\"bad\":\"x\\ufffdy\","
            "\"\\u003ck\\u003e\":\"\xe6\x97\xa5\"}");
  // Without HTML escaping only "<", ">" and "&" change; line separators stay escaped.
  EXPECT_EQ(base::json::Encode(v, false),
            "{\"html\":\"<a href=\\\"x\\\">&amp;</a>\","
            "\"ls\":\"a\\u2028b\\u2029c\","
            "\"ctl\":\"\\u0001\\b\\f\\n\\r\\t\\\\\x7f\","
            "\"bad\":\"x\\ufffdy\","
            "\"<k>\":\"\xe6\x97\xa5\"}");
  // What we write reads back to the same value.
  Value back = P(base::json::Encode(v));
  // "bad" is not compared, because its invalid byte was written as a replacement character and
  // cannot read back as the original bytes.
  EXPECT_EQ(back["html"], v["html"]);
  EXPECT_EQ(back["ls"], v["ls"]);
}

// Whole doubles print without a fraction up to 1e20, and exponent form starts at 1e21; small
// values stay plain down to 0.000001, and 1e-7 switches to exponent form. NaN and infinity have no
// JSON form and print as null.
TEST(JsonEncode, NumbersPrintTheShortestWay) {
  const std::pair<Value, const char*> cases[] = {
      {Value(5.0), "5"},
      {Value(-2.5), "-2.5"},
      {Value(0.1), "0.1"},
      {Value(0.0), "0"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1.5e300), "1.5e+300"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-1.25e-10), "-1.25e-10"},
      {Value(123456789.125), "123456789.125"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-3), "-3"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(true), "true"},
      {Value(nullptr), "null"},
      {Value::array({1, 2.5, "x"}), "[1,2.5,\"x\"]"},
      {Value::object(), "{}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(base::json::Encode(v), want);
  // A parsed number keeps no trace of how it was written: 5.0 prints as 5 and 1E3 as 1000.
  EXPECT_EQ(base::json::Encode(P("[5.0, 1E3, 0.50]")), "[5,1000,0.5]");
}

TEST(JsonParse, TellsMalformedExtraAndTooLargeApart) {
  // Covers empty and whitespace-only text, a lone byte order mark, a trailing comma, single
  // quotes, a raw control character in a string, a number that overflows a double, unquoted keys,
  // a bad escape and a comment.
  const char* malformed[] = {"", "  \n\t", "\xef\xbb\xbf", "{", "[1,]", "nul", "{\"a\":}", "'x'", "\"a\x01\"", "{\"a\" 1}",
                             "[1e400]", "{a:1}", "\"\\x\"", "/* c */ 1"};
  for (const char* text : malformed) {
    Value v = "kept";
    base::Error e = base::json::Parse(text, v);
    ASSERT_TRUE(e) << text;
    EXPECT_TRUE(e.Is(base::json::ErrMalformed())) << text << ": " << e.Message();
    EXPECT_FALSE(e.Is(base::json::ErrExtra())) << text;
    // v still holds "kept", so Parse writes its output only on success.
    EXPECT_EQ(v, "kept");
  }
  // Each case is a complete value followed by something other than whitespace, including a second
  // value.
  const char* extra[] = {"{} x", "1 2", "[]]", "{}{}", "\"a\"\"b\"", "null,", "true\n@"};
  for (const char* text : extra) {
    Value v = "kept";
    base::Error e = base::json::Parse(text, v);
    ASSERT_TRUE(e) << text;
    EXPECT_TRUE(e.Is(base::json::ErrExtra())) << text << ": " << e.Message();
    EXPECT_FALSE(e.Is(base::json::ErrMalformed())) << text;
    EXPECT_EQ(v, "kept");
  }
  // Whitespace may surround the value, and a leading byte order mark is skipped.
  EXPECT_EQ(P(" \r\n{\"a\":[1]} \n\t"), Value::object({{"a", Value::array({1})}}));
  EXPECT_EQ(P("\xef\xbb\xbf[]"), Value::array());  // byte order mark

  Value v;
  // The third argument is a size limit in bytes: "[1,2,3]" is 7 bytes, so a limit of 6 gives
  // ErrTooLarge and a limit of 7 passes, meaning the limit itself is allowed.
  base::Error big = base::json::Parse("[1,2,3]", v, 6);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big.Is(base::json::ErrTooLarge()));
  EXPECT_FALSE(big.Is(base::json::ErrMalformed()));
  EXPECT_FALSE(base::json::Parse("[1,2,3]", v, 7));
}

// Whether the failure is extra content, a bad token or a nested value, the message must contain no
// part of the input text.
TEST(JsonParse, ErrorTextsDoNotQuoteTheInput) {
  Value v;
  for (const char* text : {"{\"token\":\"sk-secret-123\" x", "[\"sk-secret-123\"] sk-secret-123", "sk-secret-123"}) {
    base::Error e = base::json::Parse(text, v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().find("secret"), std::string::npos) << e.Message();
  }
}

TEST(JsonParse, ReadsStringsAsGoDoes) {
  // Invalid UTF-8 and unpaired surrogates become U+FFFD; a pair is one character.
  EXPECT_EQ(P("\"a\xff" "b\""), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(P("\"\\ud800x\""), "\xef\xbf\xbdx");
  EXPECT_EQ(P("\"\\udc00\""), "\xef\xbf\xbd");
  // A high surrogate followed by an escape that is not a low surrogate gives a replacement
  // character, and the following A is kept.
  EXPECT_EQ(P("\"\\ud800\\u0041\""), "\xef\xbf\xbd" "A");
  EXPECT_EQ(P("\"\\ud83d\\ude00\""), "\xf0\x9f\x98\x80");
  EXPECT_EQ(P("\"\\\\ud800\""), "\\ud800");  // an escaped backslash, not an escape
  // An escaped quote does not end the key, and brackets inside strings are not structure.
  EXPECT_EQ(P("{\"k\\\"[\":\"]\"}"), Value::object({{"k\"[", "]"}}));
}

TEST(JsonParse, LastDuplicateWinsAndDepthIsBounded) {
  Value v = P("{\"a\":1,\"b\":2,\"a\":3}");
  // The later "a" value (3) replaces the earlier one (1).
  EXPECT_EQ(base::json::Encode(v), "{\"a\":3,\"b\":2}");

  // 10001 levels of nesting are refused as malformed and 500 are accepted, so the depth limit lies
  // between them.
  std::string deep(10001, '[');
  deep += std::string(10001, ']');
  base::Error e = base::json::Parse(deep, v);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(base::json::ErrMalformed()));
  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_FALSE(base::json::Parse(ok, v));
  // Brackets inside strings do not count.
  EXPECT_FALSE(base::json::Parse("\"" + std::string(20000, '[') + "\"", v));
}

TEST(JsonReader, DecodesARecordWithNestedValues) {
  recs::Rec r;
  // In Strict mode, "legacy" is still accepted because of Ignore, an empty {} entry leaves its
  // members at their defaults, and a null map value reads as 0.
  base::Error e = base::json::DecodeText(
      R"({"id":"x1","count":3,"small":255,"on":true,"ratio":2,"opt":0,
          "items":[{"name":"a","n":1},{},{"name":"b"}],"tags":{"z":1,"a":null},
          "inner":{"name":"in","n":-7},"words":["p","q"],"raw":{"k":[1,"2"]},"legacy":5})",
      r, Mode::Strict);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(r.id, "x1");
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.small, 255);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.ratio, 2.0);
  ASSERT_TRUE(r.opt.has_value());
  EXPECT_EQ(*r.opt, 0);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].name, "a");
  EXPECT_EQ(r.items[0].n, 1);
  EXPECT_EQ(r.items[1].name, "");
  EXPECT_EQ(r.items[2].name, "b");
  // The map holds its keys sorted, and the null under "a" became 0.
  EXPECT_EQ(r.tags, (std::map<std::string, int>{{"a", 0}, {"z", 1}}));
  EXPECT_EQ(r.inner.name, "in");
  EXPECT_EQ(r.inner.n, -7);
  EXPECT_EQ(r.words, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(base::json::Encode(r.raw), "{\"k\":[1,\"2\"]}");
}

TEST(JsonReader, AbsentAndNullLeaveZeroValues) {
  // A top-level null counts as an absent record, so it leaves every member at its default just as
  // "{}" does.
  for (const char* text : {"{}", R"({"id":null,"count":null,"opt":null,"items":null,"inner":null})", "null"}) {
    recs::Rec r;
    base::Error e = base::json::DecodeText(text, r, Mode::Strict);
    ASSERT_FALSE(e) << text << ": " << e.Message();
    EXPECT_EQ(r.id, "");
    EXPECT_EQ(r.count, 0);
    EXPECT_FALSE(r.opt.has_value());
    EXPECT_TRUE(r.items.empty());
    EXPECT_TRUE(r.raw.is_null());
  }
}

TEST(JsonReader, StrictRefusesUnknownMembersLenientIgnoresThem) {
  const char* text = R"({"id":"x","extra":1,"inner":{"name":"a","more":true}})";
  recs::Rec strict;
  // A Strict error names the unknown member and, for a nested one, the member that contains it.
  base::Error e = base::json::DecodeText(R"({"id":"x","extra":1})", strict, Mode::Strict);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "json: unknown field \"extra\"");
  EXPECT_TRUE(e.Is(base::json::ErrMalformed()));

  base::Error nested = base::json::DecodeText(R"({"inner":{"name":"a","more":true}})", strict, Mode::Strict);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested.Message(), "json: unknown field \"more\" in \"inner\"");
  EXPECT_TRUE(nested.Is(base::json::ErrMalformed()));

  recs::Rec lenient;
  ASSERT_FALSE(base::json::DecodeText(text, lenient, Mode::Lenient));
  EXPECT_EQ(lenient.id, "x");
  EXPECT_EQ(lenient.inner.name, "a");
}

TEST(JsonReader, MemberNamesMatchIgnoringCaseLastOneWins) {
  recs::Rec r;
  // "ID" matches id, and both "Count" and "count" match count, with the later 5 winning over 2.
  ASSERT_FALSE(base::json::DecodeText(R"({"ID":"a","Count":2,"count":5})", r, Mode::Strict));
  EXPECT_EQ(r.id, "a");
  EXPECT_EQ(r.count, 5);
}

// Some writers print every number with a fraction, so a lenient read takes
// 3.0 or 1e2 for an integer; a strict body must write an integer as one.
TEST(JsonReader, WholeFloatsFitIntegersOnlyLeniently) {
  // In Lenient mode 1e2 reads as 100; in Strict mode each case fails with a type error that names
  // the member.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"count":3.0})", 3}, {R"({"count":1e2})", 100}, {R"({"count":-4.0})", -4}};
  for (const auto& [text, want] : cases) {
    recs::Rec strict, lenient;
    base::Error e = base::json::DecodeText(text, strict, Mode::Strict);
    EXPECT_TRUE(e.Is(base::json::ErrMalformed())) << text;
    EXPECT_NE(e.Message().find("into field \"count\" of type integer"), std::string::npos) << e.Message();
    ASSERT_FALSE(base::json::DecodeText(text, lenient, Mode::Lenient)) << text;
    EXPECT_EQ(lenient.count, want) << text;
  }
}

TEST(JsonReader, WrongTypesNameTheMember) {
  // Each message names the JSON kind found, the member path (items[0].n for a list entry, tags.a
  // for a map key) and the expected kind. Numbers appear in shortest form (1e30 as 1e+30), while
  // string contents are never echoed. 9223372036854775808 is one past the int64 maximum. Both
  // modes must give the same text.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"count":"3"})", "json: cannot unmarshal string into field \"count\" of type integer"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field \"count\" of type integer"},
      {R"({"count":1e30})", "json: cannot unmarshal number 1e+30 into field \"count\" of type integer"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field \"count\" of type integer"},
      {R"({"small":256})", "json: cannot unmarshal number 256 into field \"small\" of type integer"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field \"small\" of type integer"},
      {R"({"on":1})", "json: cannot unmarshal number 1 into field \"on\" of type bool"},
      {R"({"id":5})", "json: cannot unmarshal number 5 into field \"id\" of type string"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into field \"ratio\" of type number"},
      {R"({"opt":false})", "json: cannot unmarshal bool into field \"opt\" of type integer"},
      {R"({"items":{}})", "json: cannot unmarshal object into field \"items\" of type array"},
      {R"({"items":[{"n":"x"}]})", "json: cannot unmarshal string into field \"items[0].n\" of type integer"},
      {R"({"tags":{"a":"x"}})", "json: cannot unmarshal string into field \"tags.a\" of type integer"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field \"inner\" of type object"},
      {R"({"words":"p"})", "json: cannot unmarshal string into field \"words\" of type array"},
      // The first failure in member order is the one reported.
      {R"({"on":"no","id":1})", "json: cannot unmarshal number 1 into field \"id\" of type string"},
      {R"([1])", "json: cannot unmarshal array into a value of type object"},
      {R"("x")", "json: cannot unmarshal string into a value of type object"},
  };
  for (const auto& [text, want] : cases) {
    for (Mode mode : {Mode::Strict, Mode::Lenient}) {
      recs::Rec r;
      base::Error e = base::json::DecodeText(text, r, mode);
      ASSERT_TRUE(e) << text;
      EXPECT_EQ(e.Message(), want) << text;
      EXPECT_TRUE(e.Is(base::json::ErrMalformed())) << text;
    }
  }
}

TEST(JsonReader, ReaderOnANonObjectFails) {
  Value v = Value::array({1});
  // A Reader over a non-object fails at Finish, while a Reader over null succeeds and sets
  // nothing.
  base::json::Reader r(v, Mode::Lenient);
  std::string s;
  base::Error e = r.Field("a", s).Finish();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(base::json::ErrMalformed()));

  Value null;
  base::json::Reader rn(null, Mode::Strict);
  EXPECT_FALSE(rn.Field("a", s).Finish());
}

// A null entry is refused in lists of records, strings and ints alike, and the path names the
// entry as items[1]; only optional entries accept null, as the next test shows.
TEST(JsonReader, NullListEntryIsRefusedUnlessEntriesMayBeAbsent) {
  for (Mode mode : {Mode::Strict, Mode::Lenient}) {
    recs::Rec r;
    base::Error e = base::json::DecodeText(R"({"items":[{"name":"a"},null]})", r, mode);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Is(base::json::ErrMalformed()));
    EXPECT_NE(e.Message().find("items[1]"), std::string::npos) << e.Message();
    std::vector<std::string> words;
    EXPECT_TRUE(base::json::DecodeText(R"(["p",null])", words, mode));
    std::vector<int> numbers;
    EXPECT_TRUE(base::json::DecodeText("[null]", numbers, mode));
  }
}

TEST(JsonReader, PlainContainersAndTopLevelValues) {
  std::vector<std::optional<int>> v;
  ASSERT_FALSE(base::json::DecodeText("[1,null,3]", v, Mode::Strict));
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], 1);
  EXPECT_FALSE(v[1].has_value());
  std::map<std::string, std::vector<std::string>> m;
  ASSERT_FALSE(base::json::DecodeText(R"({"b":["x"],"a":[]})", m, Mode::Strict));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["b"], std::vector<std::string>{"x"});
  std::uint64_t big = 0;
  // The uint64 maximum fits. For int32, 2147483648 is refused while -2147483648 is accepted, so
  // each bound is checked exactly.
  ASSERT_FALSE(base::json::DecodeText("18446744073709551615", big, Mode::Strict));
  EXPECT_EQ(big, std::numeric_limits<std::uint64_t>::max());
  std::int32_t i32 = 0;
  EXPECT_TRUE(base::json::DecodeText("2147483648", i32, Mode::Strict));
  ASSERT_FALSE(base::json::DecodeText("-2147483648", i32, Mode::Strict));
  EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::min());
  std::int64_t i64 = 0;
  // Even in Lenient mode the whole-float value must fit: 9.3e18 is above the int64 maximum and
  // -1e19 is below the minimum, while -9.2e18 fits.
  EXPECT_TRUE(base::json::DecodeText("9.3e18", i64, Mode::Lenient));
  EXPECT_TRUE(base::json::DecodeText("-1e19", i64, Mode::Lenient));
  ASSERT_FALSE(base::json::DecodeText("-9.2e18", i64, Mode::Lenient));
  EXPECT_EQ(i64, -9200000000000000000);
  // Parse failures come through unchanged.
  EXPECT_TRUE(base::json::DecodeText("[1] 2", v, Mode::Strict).Is(base::json::ErrExtra()));
  // "[1,2]" is 5 bytes, more than the limit of 3, so DecodeText passes ErrTooLarge through from
  // Parse.
  EXPECT_TRUE(base::json::DecodeText("[1,2]", v, Mode::Strict, 3).Is(base::json::ErrTooLarge()));
}

TEST(JsonWrite, IsEmptyFollowsOmitEmpty) {
  // Null, false, every zero (including -0.0) and empty strings, arrays and objects count as empty;
  // a string holding one space or a list holding a zero does not.
  const std::pair<Value, bool> cases[] = {
      {Value(nullptr), true},      {Value(false), true},         {Value(0), true},
      {Value(0u), true},           {Value(0.0), true},           {Value(-0.0), true},
      {Value(""), true},           {Value::array(), true},       {Value::object(), true},
      {Value(true), false},        {Value(1), false},            {Value(0.5), false},
      {Value(" "), false},         {Value::array({0}), false},   {Value::object({{"a", 0}}), false},
  };
  for (const auto& [v, empty] : cases) EXPECT_EQ(base::json::IsEmpty(v), empty) << v.dump();
}

TEST(JsonWrite, ObjectKeepsOrderAndOmitsOnlyEmptyMembers) {
  recs::Inner inner;  // a record is never "empty", even with every member omitted
  // Members keep the order of the Put calls, while the map is written sorted by key. PutOmitEmpty
  // drops an empty string, an absent optional, an empty list, an empty map and 0.0, but keeps an
  // optional holding 0. Plain Put writes an empty list as [] and an absent optional as null.
  Value v = base::json::Object()
                .Put("z", 1)
                .PutOmitEmpty("a", std::string())
                .PutOmitEmpty("y", "text")
                .PutOmitEmpty("none", std::optional<int>())
                .PutOmitEmpty("zero", std::optional<int>(0))  // present pointer to 0 stays
                .Put("list", std::vector<int>{})
                .PutOmitEmpty("nolist", std::vector<int>{})
                .PutOmitEmpty("nomap", std::map<std::string, int>{})
                .PutOmitEmpty("inner", inner)
                .Put("null", std::optional<std::string>())
                .PutOmitEmpty("f", 0.0)
                .PutOmitEmpty("b", true)
                .Put("m", std::map<std::string, int>{{"b", 2}, {"a", 1}})
                .Put("items", std::vector<recs::Inner>{{"x", 2}});
  EXPECT_EQ(base::json::Encode(v),
            "{\"z\":1,\"y\":\"text\",\"zero\":0,\"list\":[],\"inner\":{\"name\":\"\"},\"null\":null,"
            "\"b\":true,\"m\":{\"a\":1,\"b\":2},\"items\":[{\"name\":\"x\",\"n\":2}]}");

  // Written records read back the same.
  recs::Inner back;
  // ToValue uses the toJson overload for Inner; the "<" is escaped on writing but reads back
  // unchanged.
  ASSERT_FALSE(base::json::DecodeText(base::json::Encode(base::json::ToValue(recs::Inner{"q<", 9})), back,
                                      Mode::Strict));
  EXPECT_EQ(back.name, "q<");
  EXPECT_EQ(back.n, 9);
}

}  // namespace
