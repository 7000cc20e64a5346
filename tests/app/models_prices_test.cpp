// Price views, savings, model kinds, abilities, key masking and the
// platform rules of connection targets: tables of cases.
#include <cmath>

#include <gtest/gtest.h>

#include "app/models.h"
#include "app/prices.h"
#include "app/snapshot.h"
#include "app/targets.h"
#include "base/json.h"

namespace {

using app::modelKind;
using app::modelPrice;

// A token-billed price; Input and Output are per token, while modelPrice reports prices per
// million tokens.
platform::PlazaPrice tokenPrice(double in, double out) {
  platform::PlazaPrice p;
  p.BillingMode = "token";
  p.Input = in;
  p.Output = out;
  return p;
}

TEST(ModelPrice, TokenPricesUseTheGroupMultiplierAndTopUp) {
  platform::PlazaGroup g;
  g.ID = 1;
  g.RateMultiplier = 0.5;
  platform::PlazaModel m;
  m.Name = "claude-sonnet-4-5";
  m.Pricing = tokenPrice(0.000003, 0.000015);
  m.Pricing->CacheRead = 0.0000003;
  m.Official = tokenPrice(0.000003, 0.000015);
  // Site prices are per million tokens, times the group multiplier, divided by the top-up
  // multiplier: input 0.000003 × 1e6 = 3, × 0.5 = 1.5, ÷ 2 = 0.75; output 15 × 0.5 ÷ 2 = 3.75;
  // cache read 0.3 × 0.5 ÷ 2 = 0.075. Official prices are only converted to per million: 3 and 15.
  auto p = modelPrice(g, m, 2);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->SiteIn, 0.75, 1e-9);
  EXPECT_NEAR(p->SiteOut, 3.75, 1e-9);
  ASSERT_TRUE(p->SiteCacheRead);
  EXPECT_NEAR(*p->SiteCacheRead, 0.075, 1e-9);
  // A cache price the site pricing lacks stays absent rather than becoming zero.
  EXPECT_FALSE(p->SiteCacheWrite);
  ASSERT_TRUE(p->OfficialIn && p->OfficialOut);
  EXPECT_NEAR(*p->OfficialIn, 3, 1e-9);
  EXPECT_NEAR(*p->OfficialOut, 15, 1e-9);
  EXPECT_TRUE(p->Tier.empty());
  EXPECT_EQ(p->Rate, 0) << "the multiplier is shown for per-call prices only";

  // No top-up multiplier, no site pricing, or a first row without output: no price.
  EXPECT_FALSE(modelPrice(g, m, 0));
  platform::PlazaModel bare = m;
  bare.Pricing.reset();
  EXPECT_FALSE(modelPrice(g, bare, 2));
  platform::PlazaModel half = m;
  half.Pricing->Output.reset();
  EXPECT_FALSE(modelPrice(g, half, 2));
}

TEST(ModelPrice, TieredTokenPricesListTheLongerTiers) {
  platform::PlazaGroup g;
  g.RateMultiplier = 1;
  g.UserRateMultiplier = 2;  // the user's own multiplier wins
  platform::PlazaModel m;
  m.Name = "gemini-2.5-pro";
  m.LongContextBasis = "input";
  m.Pricing = tokenPrice(0.000001, 0.000002);
  platform::PlazaTier longer;
  longer.MinTokens = 200000;
  longer.InputMultiplier = 2;
  longer.OutputMultiplier = 1.5;
  platform::PlazaTier first;
  first.MinTokens = 0;
  first.MaxTokens = 200000;
  // The tiers come longer first, yet the row starting at 0 tokens becomes the base price, labelled
  // by its upper bound, and the rest go to Longer.
  m.Pricing->Intervals = {longer, first};
  // With the user's multiplier 2 and top-up 1: base input 1 × 2 = 2, output 2 × 2 = 4; the longer
  // tier scales those by its own factors, 2 × 2 = 4 and 4 × 1.5 = 6, and is labelled with >.
  auto p = modelPrice(g, m, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Tier, "≤200K");
  EXPECT_NEAR(p->SiteIn, 2, 1e-9);
  EXPECT_NEAR(p->SiteOut, 4, 1e-9);
  EXPECT_EQ(p->Basis, "input");
  ASSERT_EQ(p->Longer.size(), 1u);
  EXPECT_EQ(p->Longer[0].Tier, ">200K");
  EXPECT_NEAR(p->Longer[0].SiteIn, 4, 1e-9);
  EXPECT_NEAR(p->Longer[0].SiteOut, 6, 1e-9);
  EXPECT_FALSE(p->Longer[0].SiteCacheRead);
  EXPECT_FALSE(p->OfficialIn) << "no official pricing";
}

TEST(ModelPrice, PerCallPrices) {
  platform::PlazaGroup video;
  video.RateMultiplier = 1;
  video.VideoRateIndependent = true;
  video.VideoRateMultiplier = 2;
  platform::PlazaModel v;
  v.Name = "grok-imagine-video-1.5";
  // The model sets neither Pricing nor Official, yet a per-second price table comes back for it;
  // with VideoRateIndependent the reported Rate is the video multiplier 2, not RateMultiplier 1.
  auto p = modelPrice(video, v, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Unit, "秒");
  EXPECT_EQ(p->Note, "未写时长按 8 秒计");
  EXPECT_EQ(p->Rate, 2);
  ASSERT_EQ(p->Each.size(), 3u);
  const char* tiers[] = {"480P", "720P", "1080P"};
  const double prices[] = {0.16, 0.28, 0.5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p->Each[i].Tier, tiers[i]);
    EXPECT_NEAR(p->Each[i].Site, prices[i], 1e-12);
  }
  // SiteCall is the first tier, 0.16; the official per-call price is 0.16 ÷ 2 = 0.08.
  ASSERT_TRUE(p->SiteCall && p->OfficialCall);
  EXPECT_NEAR(*p->SiteCall, 0.16, 1e-12);
  EXPECT_NEAR(*p->OfficialCall, 0.08, 1e-12);

  // Call tiers that all cost the same collapse to one unlabelled row.
  platform::PlazaGroup g;
  g.RateMultiplier = 1;
  platform::PlazaModel img;
  img.Name = "some-image-model";
  img.Pricing = platform::PlazaPrice{};
  img.Pricing->BillingMode = "image";
  for (const char* label : {"1K", "2K", "4K"}) {
    platform::PlazaTier t;
    t.Label = label;
    t.PerRequest = 0.05;
    img.Pricing->Intervals.push_back(t);
  }
  img.Official = platform::PlazaPrice{};
  img.Official->BillingMode = "image";
  // The official image price comes from ImageOutput.
  img.Official->ImageOutput = 0.04;
  p = modelPrice(g, img, 1);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Each.size(), 1u);
  EXPECT_EQ(p->Each[0].Tier, "");
  EXPECT_NEAR(p->Each[0].Site, 0.05, 1e-12);
  EXPECT_EQ(p->Unit, "张");
  ASSERT_TRUE(p->OfficialCall);
  EXPECT_NEAR(*p->OfficialCall, 0.04, 1e-12);

  // Another mode is priced per call, with the group's plain multiplier and top-up.
  platform::PlazaModel call;
  call.Name = "search";
  call.Pricing = platform::PlazaPrice{};
  call.Pricing->BillingMode = "per_request";
  call.Pricing->PerRequest = 0.01;
  g.RateMultiplier = 3;
  // Per call: 0.01 × 3 ÷ 2 = 0.015. Without Official there is no official price, and top-up 0
  // again means no price at all.
  p = modelPrice(g, call, 2);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Unit, "次");
  EXPECT_TRUE(p->Note.empty());
  EXPECT_NEAR(*p->SiteCall, 0.015, 1e-12);
  EXPECT_FALSE(p->OfficialCall);
  EXPECT_FALSE(modelPrice(g, call, 0)) << "no top-up multiplier";
}

TEST(Saving, FromPlazaModelsOrEstimatedFromTheMultiplier) {
  platform::PlazaGroup pg;
  pg.ID = 7;
  pg.RateMultiplier = 0.5;
  platform::PlazaModel m;
  m.Name = "claude-sonnet-4-5";
  m.Pricing = tokenPrice(0.000003, 0.000015);
  m.Official = tokenPrice(0.000003, 0.000015);
  platform::PlazaModel noOfficial = m;
  noOfficial.Name = "house-model";
  noOfficial.Official.reset();
  pg.Models = {m, noOfficial};

  platform::Group plazaGroup;
  plazaGroup.ID = 7;
  plazaGroup.RateMultiplier = 9;  // the plaza's multiplier is the one used
  platform::Group estimated;
  estimated.ID = 8;
  estimated.RateMultiplier = 1.2;
  platform::Group unset;
  unset.ID = 9;

  struct Case {
    const char* what;
    const platform::Group* group;
    double topUp, usd;
    bool want;
    double low, rate;
    bool estimated;
  };
  // For the plaza group the saving compares token sums: site 0.75 + 3.75 = 4.5 (multiplier 0.5,
  // top-up 2) against official 3 + 15 = 18 converted at 7.2, so 1 − 4.5 ÷ 129.6 ≈ 0.965, with Low
  // and High equal. A group absent from the plaza is estimated from its own multiplier: 1 − 1.2 ÷
  // 7.2 ≈ 0.833, flagged Estimated.
  const Case cases[] = {
      {"plaza model", &plazaGroup, 2, 7.2, true, 1 - 4.5 / (18 * 7.2), 0.5, false},
      {"estimated", &estimated, 1, 7.2, true, 1 - 1.2 / 7.2, 1.2, true},
      {"no multiplier", &unset, 1, 7.2, false, 0, 0, false},
      {"no rate", &estimated, 1, 0, false, 0, 0, false},
      {"no top-up", &plazaGroup, 0, 7.2, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    app::PriceFacts f;
    // Every case sees a plaza holding only group 7; groups 8 and 9 are absent from it.
    f.plaza[7] = pg;
    f.topUp = c.topUp;
    f.fx.USDCNY = c.usd;
    auto s = app::saving(f, *c.group);
    // No result for a group without a multiplier, an exchange rate of 0, or a top-up multiplier of
    // 0.
    ASSERT_EQ(s.has_value(), c.want) << c.what;
    if (!s) continue;
    EXPECT_NEAR(s->Low, c.low, 1e-9) << c.what;
    EXPECT_NEAR(s->High, c.low, 1e-9) << c.what;
    EXPECT_EQ(s->Rate, c.rate) << c.what;
    EXPECT_EQ(s->Estimated, c.estimated) << c.what;
  }
  EXPECT_NEAR(1 - 4.5 / (18 * 7.2), 0.965, 1e-3);
}

TEST(ModelKind, MarkersInAnyCase) {
  struct Case {
    const char* id;
    const char* mode;
    const char* kind;
  };
  // Name markers count in any case and beat a token mode; a video marker beats mode image;
  // my-dall-e, with the marker inside the name, is text while dall-e-3 is image; with no marker
  // the mode decides, and an empty or token mode gives text.
  const Case cases[] = {
      {"Imagen-4.0", "", "image"},        {"IMAGEN-3", "token", "image"}, {"sora-Video-2", "image", "video"},
      {"grok-imagine-image", "", "image"}, {"dall-e-3", "", "image"},     {"gpt-image-1", "", "image"},
      {"my-dall-e", "", "text"},           {"veo", "video", "video"},     {"flux", "image", "image"},
      {"claude-sonnet-4-5", "", "text"},   {"gpt-5", "token", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(modelKind(c.id, c.mode), c.kind) << c.id << " / " << c.mode;
}

TEST(Abilities, KnownListsOrTheGroupFlag) {
  platform::Group g;
  g.AllowImageGeneration = true;
  // With no known list the abilities come only from the group: chat on, image from
  // AllowImageGeneration, Known false and no image models named.
  auto a = app::abilitiesOf({}, false, g);
  EXPECT_TRUE(a.Chat && a.Image && !a.Known && a.Images.empty());

  // A known list picks image models out by name; the -quality variant is not counted in Images,
  // and a text model in the list keeps Chat on.
  a = app::abilitiesOf({{"grok-imagine-image", ""}, {"grok-imagine-image-quality", ""}, {"grok-4", ""}}, true, g);
  EXPECT_TRUE(a.Chat && a.Image && a.Known);
  EXPECT_EQ(a.Images, std::vector<std::string>{"grok-imagine-image"});

  // The quality variant, in upper case, is the only entry, so neither chat nor drawing is offered.
  a = app::abilitiesOf({{"grok-imagine-image-QUALITY", ""}}, true, g);
  EXPECT_FALSE(a.Chat);
  EXPECT_FALSE(a.Image) << "the only image model is not offered for drawing";

  g.AllowImageGeneration = false;
  // With the group flag off Image is false, though Images still names the image model.
  a = app::abilitiesOf({{"gpt-image-1", ""}}, true, g);
  EXPECT_FALSE(a.Image);
  EXPECT_EQ(a.Images.size(), 1u);
}

TEST(KeyMask, TenBytesOrFewerAreAllBullets) {
  // Keys of ten bytes or fewer, empty included, become eight bullets; longer keys keep six bytes
  // at the front and four at the back, so the 11-byte "sk-abcXdefg" gives sk-abc, four bullets,
  // defg.
  EXPECT_EQ(app::maskKey("0123456789"), "••••••••");
  EXPECT_EQ(app::maskKey(""), "••••••••");
  EXPECT_EQ(app::maskKey("sk-abcXdefg"), "sk-abc••••defg");
  EXPECT_EQ(app::maskKey("sk-fixture-demo-claude-0001"), "sk-fix••••0001");
}

TEST(ImportTargets, ByPlatformAndAbilities) {
  struct Case {
    const char* platform;
    bool allowImage, chat, image;
    std::vector<std::string> want;
    bool drawable;
  };
  // work appears only with chat; image and draw need the image ability, the group flag and a
  // platform that supports them. drawable stays true with the flag off on one platform but turns
  // false on another. Platform names are matched case-sensitively, so "Grok" gets nothing.
  const std::vector<Case> cases = {
      {"anthropic", true, true, true, {"work"}, false},
      {"openai", true, true, true, {"work", "image", "draw"}, true},
      {"openai", false, true, true, {"work"}, true},
      {"openai", true, false, false, {}, true},
      {"gemini", true, true, true, {"work", "image", "draw"}, true},
      {"gemini", false, true, false, {"work"}, false},
      {"grok", true, true, true, {"work", "image", "draw"}, true},
      {"composite", true, false, true, {"image", "draw"}, true},
      {"antigravity", true, true, true, {"work"}, false},
      {"deepseek", true, true, true, {}, false},
      {"Grok", true, true, true, {}, false},
  };
  for (const auto& c : cases) {
    platform::Group g;
    g.Platform = c.platform;
    g.AllowImageGeneration = c.allowImage;
    EXPECT_EQ(app::importTargets(c.chat, c.image, g), c.want) << c.platform << " " << c.allowImage;
    EXPECT_EQ(app::drawable(g), c.drawable) << c.platform << " " << c.allowImage;
  }
}

TEST(ProviderFor, EndpointsByPlatform) {
  platform::Key k;
  k.ID = 9;
  k.Key = "sk-secret-000000";
  struct Case {
    const char* platform;
    bool image;
    engine::Endpoints ep;
    const char* models;
  };
  const std::string b = "https://site.example";
  // Each platform fills a different subset of the four endpoints; allowing images on one platform
  // adds a chat endpoint under /v1, and one platform puts every path, the models list included,
  // under its own prefix.
  const std::vector<Case> cases = {
      {"anthropic", false, {"", "", b, ""}, "/v1/models"},
      {"openai", false, {"", b + "/v1", "", ""}, "/v1/models"},
      {"gemini", false, {"", "", "", b + "/v1beta"}, "/v1beta/models"},
      {"gemini", true, {b + "/v1", "", "", b + "/v1beta"}, "/v1beta/models"},
      {"grok", false, {b + "/v1", "", "", ""}, "/v1/models"},
      {"composite", false, {b + "/v1", "", "", ""}, "/v1/models"},
      {"antigravity", false, {"", "", b + "/antigravity", b + "/antigravity/v1beta"}, "/antigravity/v1/models"},
  };
  for (const auto& c : cases) {
    platform::Group g;
    g.ID = 12;
    g.Name = "G";
    g.Platform = c.platform;
    g.AllowImageGeneration = c.image;
    engine::Provider p;
    // The trailing slash on the base is dropped before paths are joined; the ID joins user 7,
    // group 12 and key 9, and every platform gets the same balance URL.
    ASSERT_FALSE(app::providerFor(b + "/", 7, {"m1"}, k, g, p)) << c.platform;
    EXPECT_EQ(p.ID, "korvel-u7-g12-k9");
    EXPECT_EQ(p.Name, "korvelin · G");
    EXPECT_EQ(p.Endpoints.Chat, c.ep.Chat) << c.platform;
    EXPECT_EQ(p.Endpoints.Responses, c.ep.Responses) << c.platform;
    EXPECT_EQ(p.Endpoints.Messages, c.ep.Messages) << c.platform;
    EXPECT_EQ(p.Endpoints.Gemini, c.ep.Gemini) << c.platform;
    EXPECT_EQ(p.ModelsURL, b + c.models) << c.platform;
    EXPECT_EQ(p.BalanceURL, b + "/v1/usage");
    EXPECT_EQ(p.NativeCompaction, std::string(c.platform) == "openai");
    EXPECT_TRUE(p.ForwardUserAgent);
  }
  platform::Group odd;
  odd.Platform = "deepseek";
  engine::Provider p;
  // A platform outside the table is an error, and no connection configuration is guessed for it.
  auto e = app::providerFor(b, 7, {}, k, odd, p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "暂不支持平台协议 deepseek，未猜测连接配置");

  imageapp::Provider ip;
  odd.Platform = "anthropic";
  // Image providers exist only for some platforms; an unsupported one is an error, while a
  // supported one gets an ID without the key part and the base with its trailing slash removed.
  e = app::imageProviderFor(b, 7, k, odd, ip);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "暂不支持把平台协议 anthropic 的生图渠道导入 Cherry Studio");
  odd.Platform = "gemini";
  odd.ID = 4;
  ASSERT_FALSE(app::imageProviderFor(b + "/", 7, k, odd, ip));
  EXPECT_EQ(ip.ID, "korvel-u7-g4");
  EXPECT_EQ(ip.Type, "gemini");
  EXPECT_EQ(ip.BaseURL, b);
}

TEST(ModelPriceJson, MembersAndOmissions) {
  app::ModelPrice p;
  p.SiteIn = 0.75;
  p.SiteOut = 3.75;
  p.OfficialIn = 3;
  p.OfficialOut = 0;  // present zero is still sent
  // Optional fields that are set are written even when zero and omitted when absent, while site_in
  // and site_out are always written.
  EXPECT_EQ(base::json::Encode(app::toJson(p)),
            R"({"official_in":3,"official_out":0,"site_in":0.75,"site_out":3.75})");
  app::ModelPrice c;
  c.Rate = 2;
  c.Unit = "秒";
  c.SiteCall = 0.16;
  // An Each row with an empty tier is written without its tier member; rate, unit, site_call and
  // note appear once set.
  c.Each = {{"480P", 0.16}, {"", 0.2}};
  c.Note = "n";
  EXPECT_EQ(base::json::Encode(app::toJson(c)),
            R"({"site_in":0,"site_out":0,"rate":2,"unit":"秒","site_call":0.16,"each":[{"tier":"480P","site":0.16},{"site":0.2}],"note":"n"})");
}

}  // namespace
