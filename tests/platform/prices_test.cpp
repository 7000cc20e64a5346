// The pure rules over catalogue and wallet records: tier labels and token
// counts, token and per-call price rows, group multipliers, key membership
// and usability, the monitor's flat component list, amounts and discounts.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "base/json.h"
#include "base/rfc3339.h"
#include "platform/json_forms.h"
#include "platform/wallet.h"

namespace {

using platform::CallTier;
using platform::PlazaPrice;
using platform::TokenPrice;
using std::nullopt;

// Decodes leniently into a default-constructed T; a decode error fails the current test but still
// returns the partly filled value, so a table loop goes on to its other cases.
template <class T>
T Decode(const char* text) {
  T out;
  EXPECT_FALSE(base::json::DecodeText(text, out, base::json::Mode::Lenient)) << text;
  return out;
}

// Below 1000 the count is printed as is. Otherwise it is divided by 1000 or 1000000, rounded to
// two decimals, and trailing zeros are dropped: 1005 gives 1.005, printed "1.01K". 1235000 gives
// 1.235, printed "1.24M". 999999 stays in thousands and rounds up to "1000K" rather than switching
// to "1M".
TEST(TokenCount, CompactsThousandsAndMillions) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},           {999, "999"},         {1000, "1K"},        {1005, "1.01K"},   {1234, "1.23K"},
      {128000, "128K"},   {200000, "200K"},     {999999, "1000K"},   {1000000, "1M"},   {1500000, "1.5M"},
      {1234567, "1.23M"}, {1235000, "1.24M"},   {2000000, "2M"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::tokenCount(c.n), c.want) << c.n;
}

// The site's tier_label is used verbatim. Without it, a max_tokens gives "≤" plus the compact max.
// Otherwise ">" plus the compact min is used, and a null max_tokens counts as absent.
TEST(TierLabel, SiteLabelElseBoundElseFloor) {
  struct Case {
    const char* tier;
    const char* want;
  } cases[] = {
      {R"({"tier_label":"长上下文","min_tokens":0,"max_tokens":1000})", "长上下文"},
      {R"({"min_tokens":0,"max_tokens":200000})", "≤200K"},
      {R"({"min_tokens":200000})", ">200K"},
      {R"({"min_tokens":128000,"max_tokens":null})", ">128K"},
      {R"({"min_tokens":0,"max_tokens":1500000})", "≤1.5M"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode<platform::PlazaTier>(c.tier).label(), c.want) << c.tier;
}

// Each TokenPrice row holds a label, then input, output, cache read, cache write and one-hour
// cache write prices, with nullopt where no price exists. An untiered token price becomes one row
// with an empty label.
TEST(ByTokens, RowsPerContextTier) {
  struct Case {
    const char* name;
    const char* price;
    std::vector<TokenPrice> want;
  } cases[] = {
      {"untiered row carries the base prices",
       R"({"billing_mode":"token","input_price":1,"output_price":5,"cache_read_price":0.1,"cache_write_price":1.25,"cache_write_1h_price":2})",
       {{"", 1, 5, 0.1, 1.25, 2}}},
      {"empty billing mode counts as token", R"({"input_price":2})", {{"", 2, nullopt, nullopt, nullopt, nullopt}}},
      {"tiers ordered by min_tokens, unlabelled tiers get computed labels",
       R"({"input_price":3,"output_price":15,"intervals":[
            {"min_tokens":200000,"input_price":6,"output_price":22.5},
            {"min_tokens":0,"max_tokens":200000,"input_price":3,"output_price":15}]})",
       {{"≤200K", 3, 15, nullopt, nullopt, nullopt}, {">200K", 6, 22.5, nullopt, nullopt, nullopt}}},
      {"equal floors keep the received order",
       R"({"input_price":1,"intervals":[{"min_tokens":0,"tier_label":"b"},{"min_tokens":0,"tier_label":"a"}]})",
       {{"b", 1, nullopt, nullopt, nullopt, nullopt}, {"a", 1, nullopt, nullopt, nullopt, nullopt}}},
      {"multipliers scale the base; an absent multiplier is 1; an absent base stays absent",
       R"({"input_price":10,"output_price":20,"cache_write_price":4,"cache_write_1h_price":8,"intervals":[
            {"min_tokens":0,"max_tokens":1000,"input_multiplier":2,"cache_read_multiplier":3,"cache_write_multiplier":1.5}]})",
       {{"≤1K", 20, 20, nullopt, 6, 12}}},
      {"a tier's own cache write also prices one-hour writes",
       R"({"cache_write_1h_price":99,"intervals":[{"min_tokens":0,"cache_write_price":3.75}]})",
       {{">0", nullopt, nullopt, nullopt, 3.75, 3.75}}},
      {"a tier's own one-hour price wins over its cache write",
       R"({"intervals":[{"min_tokens":0,"cache_write_price":3.75,"cache_write_1h_price":6}]})",
       {{">0", nullopt, nullopt, nullopt, 3.75, 6}}},
      {"per-call intervals are not token tiers",
       R"({"input_price":1,"intervals":[{"min_tokens":0,"tier_label":"x","per_request_price":0.5}]})",
       {{"", 1, nullopt, nullopt, nullopt, nullopt}}},
      {"a per-call mode has no token rows", R"({"billing_mode":"image","input_price":1,"image_output_price":0.04})", {}},
  };
  // Worked multiplier case: input 10×2=20, and output 20×1 because its multiplier is absent. Cache
  // read stays absent despite a multiplier of 3, since it has no base. Cache write is 4×1.5=6, and
  // the one-hour base 8 is scaled by the same cache write multiplier to 12. The label "≤1K" comes
  // from max_tokens 1000.
  for (const auto& c : cases) {
    // A tier's own cache write price replaces the base one-hour price: the base 99 is ignored in
    // favour of 3.75. Intervals carrying a per_request_price are skipped here, which leaves the
    // untiered base row.
    auto rows = Decode<PlazaPrice>(c.price).ByTokens();
    EXPECT_EQ(rows, c.want) << c.name;
  }
  // The free overload on an empty optional yields no rows instead of failing.
  EXPECT_TRUE(platform::ByTokens(std::optional<PlazaPrice>{}).empty());
}

// Only per-call billing modes produce call rows and a single call price. PerCall prefers
// per_request_price over image_output_price. Token billing, including an empty mode, yields
// neither, even when per-call fields are present.
TEST(ByCall, PerCallRowsAndSinglePrice) {
  struct Case {
    const char* name;
    const char* price;
    std::vector<CallTier> rows;
    std::optional<double> perCall;
  } cases[] = {
      {"image price alone", R"({"billing_mode":"image","image_output_price":0.04})", {{"", 0.04}}, 0.04},
      {"per-request price before image price",
       R"({"billing_mode":"video","per_request_price":0.1,"image_output_price":0.5})", {{"", 0.1}}, 0.1},
      {"tier labels as sent, never computed",
       R"({"billing_mode":"video","per_request_price":0.1,"intervals":[
            {"min_tokens":0,"tier_label":"720p","per_request_price":0.1},
            {"min_tokens":0,"max_tokens":5000,"per_request_price":0.3},
            {"min_tokens":0,"tier_label":"token tier","input_price":1}]})",
       {{"720p", 0.1}, {"", 0.3}},
       0.1},
      {"no price at all", R"({"billing_mode":"per_request"})", {}, nullopt},
      {"token billing has no call rows", R"({"billing_mode":"token","per_request_price":0.2})", {}, nullopt},
      {"empty mode is token billing", R"({"image_output_price":0.2})", {}, nullopt},
  };
  // In the tiered video case, only intervals with a per_request_price become rows, and the base
  // price is not added as a row. An unlabelled interval keeps an empty label instead of a computed
  // "≤5K", yet PerCall still returns the base 0.1.
  for (const auto& c : cases) {
    auto p = Decode<PlazaPrice>(c.price);
    EXPECT_EQ(p.ByCall(), c.rows) << c.name;
    EXPECT_EQ(p.PerCall(), c.perCall) << c.name;
  }
  // Both free overloads accept an empty optional and return nothing.
  EXPECT_TRUE(platform::ByCall(std::optional<PlazaPrice>{}).empty());
  EXPECT_EQ(platform::PerCall(std::optional<PlazaPrice>{}), nullopt);
}

// A user_rate_multiplier overrides rate_multiplier whenever it is present, even when it is 0. The
// image and video kinds use their own multiplier only when their matching independent flag is
// true; otherwise they fall back to the personal or general rate. The video flag never changes the
// image rate.
TEST(GroupRate, PersonalAndIndependentMultipliers) {
  struct Case {
    const char* group;
    const char* kind;
    double want;
  } cases[] = {
      {R"({"rate_multiplier":1.2})", "chat", 1.2},
      {R"({"rate_multiplier":1.2,"user_rate_multiplier":0.8})", "chat", 0.8},
      {R"({"rate_multiplier":1.2,"user_rate_multiplier":0})", "chat", 0},
      {R"({"rate_multiplier":1.2,"user_rate_multiplier":0.8,"image_rate_independent":false,"image_rate_multiplier":0.5})",
       "image", 0.8},
      {R"({"rate_multiplier":1.2,"user_rate_multiplier":0.8,"image_rate_independent":true,"image_rate_multiplier":0.5})",
       "image", 0.5},
      {R"({"rate_multiplier":1.2,"video_rate_independent":true,"video_rate_multiplier":0.6,"image_rate_independent":true,"image_rate_multiplier":0.5})",
       "video", 0.6},
      {R"({"rate_multiplier":1.2,"video_rate_independent":false,"video_rate_multiplier":0.6})", "video", 1.2},
      {R"({"rate_multiplier":1.2,"video_rate_independent":true,"video_rate_multiplier":0.6})", "image", 1.2},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode<platform::PlazaGroup>(c.group).RateFor(c.kind), c.want) << c.group << " " << c.kind;
}

// A non-empty group_ids decides membership alone, and needs exactly one entry equal to the group.
// Only an empty list falls back to group_id, so [5] with group_id 3 is not in group 3. An absent
// group_id never matches group 0.
TEST(KeyRules, MembershipNeedsExactlyOneGroup) {
  struct Case {
    const char* key;
    std::int64_t group;
    bool want;
  } cases[] = {
      {R"({"group_ids":[3]})", 3, true},
      {R"({"group_ids":[3,5]})", 3, false},
      {R"({"group_ids":[3,5]})", 5, false},
      {R"({"group_ids":[],"group_id":3})", 3, true},
      {R"({"group_id":3})", 4, false},
      {R"({"group_ids":[5],"group_id":3})", 3, false},
      {R"({"group_ids":[]})", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode<platform::Key>(c.key).InGroup(c.group), c.want) << c.key << " in " << c.group;
}

// A key is usable only when its status is exactly "active" (case-sensitive), its key text is
// non-empty, and its expiry is null or strictly after now. Expiry is compared as an instant:
// +08:00 at eight o'clock equals midnight UTC, which equals now, so the key counts as expired. An
// unparsable expiry is refused rather than read as no expiry.
TEST(KeyRules, UsableOnlyActiveWithTextAndFutureExpiry) {
  base::SysTime now;
  // ParseRFC3339 returns a false error on success, which is why the assert is on its being false.
  ASSERT_FALSE(base::ParseRFC3339("2026-12-15T00:00:00Z", now));
  struct Case {
    const char* key;
    bool want;
  } cases[] = {
      {R"({"status":"active","key":"sk-1","expires_at":null})", true},
      {R"({"status":"active","key":"sk-1","expires_at":"2026-12-15T00:00:01Z"})", true},
      {R"({"status":"active","key":"sk-1","expires_at":"2026-12-15T08:00:00+08:00"})", false},
      {R"({"status":"active","key":"sk-1","expires_at":"2026-12-14T23:59:59Z"})", false},
      {R"({"status":"active","key":"sk-1","expires_at":"never"})", false},
      {R"({"status":"Active","key":"sk-1"})", false},
      {R"({"status":"disabled","key":"sk-1"})", false},
      {R"({"status":"active","key":""})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode<platform::Key>(c.key).Usable(now), c.want) << c.key;
}

// The featured component comes first, then each category's components in order, dropping any id
// already seen. So id 2 "again" and id 1 "dup" vanish, and the featured name wins for id 2. A null
// cell stays in its slot as an empty optional.
TEST(Monitor, ComponentsFeaturedFirstWithoutRepeats) {
  auto status = Decode<platform::MonitorStatus>(R"({
    "generated_at":"2026-12-15T03:26:00Z",
    "featured":{"id":2,"name":"featured"},
    "categories":[{"name":"a","components":[{"id":1,"name":"one"},{"id":2,"name":"again"}]},
                  {"name":"b","components":[{"id":3,"name":"three","cells":[null,{"start":"2026-12-15T03:00:00Z","status":"down","success_rate":0.5}]},
                                            {"id":1,"name":"dup"}]}]})");
  auto list = status.Components();
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"featured", "one", "three"}));
  ASSERT_EQ(list[2].Cells.size(), 2u);
  EXPECT_FALSE(list[2].Cells[0].has_value());
  EXPECT_EQ(list[2].Cells[1]->Status, "down");

  // A default status, with no featured component and no categories, yields an empty list.
  platform::MonitorStatus empty;
  EXPECT_TRUE(empty.Components().empty());
  // Lenient mode does not excuse an unparsable generated_at; the decode reports an error.
  platform::MonitorStatus bad;
  EXPECT_TRUE(base::json::DecodeText(R"({"generated_at":"yesterday"})", bad, base::json::Mode::Lenient));
}

// Text is trimmed, then must be plain ASCII digits with at most two decimals. A blank input or a
// 13-digit integer gets one message. Signs, exponents, commas, full-width digits and zero get
// another. A malformed fraction such as "10.", ".5" or "1.2.3" gets the two-decimal message.
TEST(ParseAmount, PlainYuanWithAtMostTwoDecimals) {
  struct Case {
    const char* text;
    double want;  // 0: refused with err
    const char* err;
  } cases[] = {
      {"10", 10, ""},
      {"  10.5 ", 10.5, ""},
      {"10.55", 10.55, ""},
      {"0.01", 0.01, ""},
      {"999999999999", 999999999999, ""},
      {"10.555", 0, "金额最多保留两位小数"},
      {"10.", 0, "金额最多保留两位小数"},
      {".5", 0, "金额最多保留两位小数"},
      {"1.2.3", 0, "金额最多保留两位小数"},
      {"-5", 0, "请输入正数金额"},
      {"+5", 0, "请输入正数金额"},
      {"1e3", 0, "请输入正数金额"},
      {"1,000", 0, "请输入正数金额"},
      {"１０", 0, "请输入正数金额"},
      {"0", 0, "请输入正数金额"},
      {"0.00", 0, "请输入正数金额"},
      {"1234567890123", 0, "请输入有效充值金额"},
      {"", 0, "请输入有效充值金额"},
      {"   ", 0, "请输入有效充值金额"},
  };
  for (const auto& c : cases) {
    // The output starts at -1, so an accepted case proves the parser wrote the value; refused
    // cases check only the message.
    double got = -1;
    base::Error err = platform::ParseAmount(c.text, got);
    if (c.want > 0) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
      EXPECT_EQ(got, c.want) << c.text;
    } else {
      EXPECT_EQ(err.Message(), c.err) << "[" << c.text << "]";
    }
  }
}

// In discount mode, the tier with the largest min_amount not above the amount applies, whatever
// order the tiers are listed in. 600 takes the 500 tier: 600×0.9=540. Of the two tiers at 1000,
// the 15 percent one applies, giving 850. Below the smallest floor, such as 99.99, the full amount
// is paid.
TEST(Discount, LargestTierNotAboveTheAmountTakesItsShareOff) {
  auto discount = Decode<platform::Checkout>(R"({"recharge_bonus_mode":"discount",
    "recharge_bonus_tiers":[{"min_amount":500,"bonus_percent":10},{"min_amount":100,"bonus_percent":5},
                            {"min_amount":1000,"bonus_percent":12},{"min_amount":1000,"bonus_percent":15}]})");
  // This is a copy with only the mode changed, showing that the same tiers take nothing off
  // outside discount mode.
  auto bonus = discount;
  bonus.BonusMode = "bonus";
  struct Case {
    const platform::Checkout* c;
    double amount, want;
  } cases[] = {
      {&discount, 600, 540},   {&discount, 99.99, 99.99}, {&discount, 100, 95},   {&discount, 499.99, 474.99},
      {&discount, 500, 450},   {&discount, 1000, 850},    {&discount, 0.01, 0.01}, {&discount, 10.01, 10.01},
      {&discount, 100.01, 95.01},  // 95.0095 rounds to the fen
      {&bonus, 600, 600},
  };
  // 100.01×0.95 is 95.0095, which rounds to 95.01; DOUBLE_EQ absorbs the binary error left after
  // rounding to the fen.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.c->Pay(c.amount), c.want) << c.c->BonusMode << " " << c.amount;
}

}  // namespace
