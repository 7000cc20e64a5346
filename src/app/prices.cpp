// The price book, model kinds, price views and savings.
#include "app/prices.h"

#include <algorithm>
#include <cctype>
#include <future>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/client.h"
#include "platform/wallet.h"

namespace app {

namespace {

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Official prices per unit of the packaged models (US dollars).
const std::map<std::string, double, std::less<>>& officialPerUnit() {
  // Looked up by exact model name. This table wins over the per-request and image-output official
  // prices of the model data.
  static const std::map<std::string, double, std::less<>> t = {
      {"grok-imagine-image", 0.02},
      {"grok-imagine-image-2.0", 0.04},
      {"grok-imagine-video", 0.05},
      {"grok-imagine-video-1.5", 0.08},
  };
  return t;
}

// Video base prices per second by resolution (US dollars), in list order.
const std::vector<platform::CallTier>* videoTiers(std::string_view name) {
  // A name listed here is always priced as video per second, whatever billing mode the model data
  // gives.
  static const std::map<std::string, std::vector<platform::CallTier>, std::less<>> t = {
      {"grok-imagine-video", {{"480P", 0.05}, {"720P", 0.07}}},
      {"grok-imagine-video-1.5", {{"480P", 0.08}, {"720P", 0.14}, {"1080P", 0.25}}},
  };
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

// Scales an optional price, keeping absence as absence rather than zero.
std::optional<double> times(const std::optional<double>& v, double k) {
  if (!v) return std::nullopt;
  return *v * k;
}

}  // namespace

std::string modelKind(std::string_view id, std::string_view billingMode) {
  const std::string l = base::AsciiLower(id);
  // Video is checked before image, so "grok-imagine-video" counts as video even though it contains
  // "imagine".
  if (billingMode == "video" || has(l, "video")) return "video";
  // The "dall-e" and "imagen" tests are prefix matches, through rfind at position 0. The other
  // tests match anywhere in the lower-cased id.
  if (billingMode == "image" || has(l, "image") || has(l, "imagine") || l.rfind("dall-e", 0) == 0 ||
      l.rfind("imagen", 0) == 0)
    return "image";
  return "text";
}

bool notForDrawing(std::string_view id) { return base::AsciiLower(id) == "grok-imagine-image-quality"; }

std::optional<ModelPrice> modelPrice(const platform::PlazaGroup& group, const platform::PlazaModel& model,
                                     double topUp) {
  const auto* video = videoTiers(model.Name);
  std::string kind;
  if (video) {
    kind = "video";
  } else {
    // No pricing, or an empty or "token" billing mode, prices by tokens. Any mode other than image
    // or video prices per call.
    const std::string mode = model.Pricing ? model.Pricing->BillingMode : std::string();
    if (mode.empty() || mode == "token")
      kind = "token";
    else if (mode == "image" || mode == "video")
      kind = mode;
    else
      kind = "call";
  }
  // Token pricing uses the group's "call" rate.
  const double r = group.RateFor(kind == "token" ? "call" : kind);

  if (kind != "token") {
    std::vector<platform::CallTier> tiers = video ? *video : platform::ByCall(model.Pricing);
    // A missing top-up multiplier, or a model with no tiers, gives no price at all rather than a
    // wrong one.
    if (topUp <= 0 || tiers.empty()) return std::nullopt;
    // Tiers that all cost the same collapse into one untiered price. Example: 480P and 720P both
    // at 0.05 show as a single 0.05.
    if (tiers.size() > 1 && std::all_of(tiers.begin(), tiers.end(),
                                        [&](const platform::CallTier& t) { return t.Price == tiers[0].Price; }))
      tiers = {platform::CallTier{"", tiers[0].Price}};
    ModelPrice p;
    p.Rate = r;
    p.Unit = kind == "image" ? "张" : kind == "video" ? "秒" : "次";
    if (kind == "video") p.Note = "未写时长按 8 秒计";
    // Per-unit site price = list price × group rate ÷ top-up. Example: 0.05 × 1.5 ÷ 2 = 0.0375.
    for (const auto& t : tiers) p.Each.push_back(CallPrice{t.Tier, t.Price * r / topUp});
    // The headline site price is the first tier in list order, which for video is the lowest
    // resolution.
    p.SiteCall = p.Each.front().Site;
    auto off = officialPerUnit().find(model.Name);
    if (off != officialPerUnit().end())
      p.OfficialCall = off->second;
    else if (model.Official && model.Official->PerRequest)
      p.OfficialCall = model.Official->PerRequest;
    else if (model.Official && model.Official->ImageOutput)
      p.OfficialCall = model.Official->ImageOutput;
    return p;
  }

  // Token prices need both input and output on the first row. Otherwise no price is given.
  if (!model.Pricing || topUp <= 0) return std::nullopt;
  const auto rows = platform::ByTokens(model.Pricing);
  if (rows.empty() || !rows[0].Input || !rows[0].Output) return std::nullopt;
  // Converts per-token prices to per-million at the site's rate. Example: r 1.5, top-up 2, input
  // 0.000003 gives 0.000003 × 750000 = 2.25.
  const double k = r * 1000000.0 / topUp;
  ModelPrice p;
  p.SiteIn = *rows[0].Input * k;
  p.SiteOut = *rows[0].Output * k;
  p.SiteCacheRead = times(rows[0].CacheRead, k);
  p.SiteCacheWrite = times(rows[0].CacheWrite, k);
  p.SiteCacheWriteHour = times(rows[0].CacheWriteHour, k);
  p.Tier = rows[0].Tier;
  // Longer-context tiers are listed only when the first row is itself tiered. Rows missing input
  // or output are skipped.
  if (!p.Tier.empty()) {
    p.Basis = model.LongContextBasis;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (!rows[i].Input || !rows[i].Output) continue;
      p.Longer.push_back(PriceTier{rows[i].Tier, *rows[i].Input * k, *rows[i].Output * k, times(rows[i].CacheRead, k)});
    }
  }
  // Official prices are scaled to per million only, not by rate or top-up. The savings compare
  // them through the exchange rate instead.
  const auto official = platform::ByTokens(model.Official);
  if (!official.empty() && official[0].Input && official[0].Output) {
    const double m = 1000000.0;
    p.OfficialIn = *official[0].Input * m;
    p.OfficialOut = *official[0].Output * m;
    p.OfficialCacheRead = times(official[0].CacheRead, m);
    p.OfficialCacheWrite = times(official[0].CacheWrite, m);
    p.OfficialCacheWriteHour = times(official[0].CacheWriteHour, m);
  }
  return p;
}

std::optional<Saving> saving(const PriceFacts& facts, const platform::Group& group) {
  const double usd = facts.fx.USDCNY;
  // Without a top-up multiplier or a positive USDCNY rate, no saving is shown.
  if (facts.topUp <= 0 || usd <= 0) return std::nullopt;
  if (const auto* pg = facts.group(group.ID)) {
    Saving s;
    s.Rate = pg->Rate();
    bool any = false;
    for (const auto& m : pg->Models) {
      auto p = modelPrice(*pg, m, facts.topUp);
      if (!p || !p->OfficialIn) continue;
      const double official = *p->OfficialIn + p->OfficialOut.value_or(0);
      if (official <= 0) continue;
      // Example: site 2.25 + 11.25 = 13.5, official 3 + 15 = 18 at 7 gives 126, so v = 1 −
      // 13.5/126 ≈ 0.893. Low and high span the group's models.
      const double v = 1 - (p->SiteIn + p->SiteOut) / (official * usd);
      if (!any) {
        s.Low = s.High = v;
        any = true;
      } else {
        s.Low = std::min(s.Low, v);
        s.High = std::max(s.High, v);
      }
    }
    if (any) return s;
  }
  // Fallback when the price book has no comparable model: one figure from the multiplier alone,
  // marked estimated. Example: 1 − 0.5/(2×7) ≈ 0.964.
  if (group.RateMultiplier > 0) {
    Saving s;
    s.Low = s.High = 1 - group.RateMultiplier / (facts.topUp * usd);
    s.Rate = group.RateMultiplier;
    s.Estimated = true;
    return s;
  }
  return std::nullopt;
}

bool cutShort(const base::Error& err) {
  if (!err) return false;
  // An error counts as cut short when the context ended it, or when an HTTP failure timed out or
  // was canceled.
  if (base::IsContextError(err)) return true;
  const auto* failure = err.As<base::http::Failure>();
  return failure && (failure->timedOut || failure->canceled);
}

PriceFacts PriceBook::Get(const base::Context& ctx, platform::Client& site, const fx::Source& rates,
                          const base::Clock& clock, std::int64_t user) {
  std::lock_guard<std::mutex> g(mu_);
  // The lock is held across the fetches, so concurrent callers wait and then share one result. The
  // cache is for one user at a time.
  if (filled_ && user_ == user && clock.Now() - at_ < kFresh) return facts_;
  PriceFacts f;
  // The three requests run at once. Each result is collected with get, so no task outlives this
  // call while its references are in use.
  auto plaza = std::async(std::launch::async, [&] {
    std::vector<platform::PlazaGroup> groups;
    base::Error e = site.ModelPlaza(ctx, groups);
    return std::make_pair(e, std::move(groups));
  });
  auto checkout = std::async(std::launch::async, [&] {
    platform::Checkout c;
    base::Error e = site.Checkout(ctx, c);
    return std::make_pair(e, c.Multiplier);
  });
  auto rate = std::async(std::launch::async, [&] {
    fx::Rate r;
    base::Error e = rates ? rates(ctx, r) : base::Error::New("no rate source");
    return std::make_pair(e, r);
  });
  auto [pe, groups] = plaza.get();
  // A plaza failure leaves open false and the plaza empty. The other facts are still filled.
  if (!pe) {
    f.open = true;
    for (auto& pg : groups) {
      const std::int64_t id = pg.ID;
      f.plaza.emplace(id, std::move(pg));
    }
  }
  auto [ce, multiplier] = checkout.get();
  // A failed or non-positive multiplier leaves topUp at its default, which later turns off every
  // price.
  if (!ce && multiplier > 0) f.topUp = multiplier;
  auto [re, r] = rate.get();
  if (!re) f.fx = r;
  // A page that went away must not leave the next one without prices.
  if (cutShort(pe) || cutShort(ce) || cutShort(re)) return f;
  facts_ = f;
  at_ = clock.Now();
  user_ = user;
  filled_ = true;
  return f;
}

nlohmann::ordered_json toJson(const ModelPrice& p) {
  base::json::Object o;
  o.PutOmitEmpty("official_in", p.OfficialIn)
      .PutOmitEmpty("official_out", p.OfficialOut)
      .PutOmitEmpty("official_cache_read", p.OfficialCacheRead)
      .PutOmitEmpty("official_cache_write", p.OfficialCacheWrite)
      .PutOmitEmpty("official_cache_write_1h", p.OfficialCacheWriteHour)
      .Put("site_in", p.SiteIn)
      .Put("site_out", p.SiteOut)
      .PutOmitEmpty("site_cache_read", p.SiteCacheRead)
      .PutOmitEmpty("site_cache_write", p.SiteCacheWrite)
      .PutOmitEmpty("site_cache_write_1h", p.SiteCacheWriteHour)
      .PutOmitEmpty("tier", p.Tier);
  // Longer-context tiers are written only when present, each without an empty cache-read price.
  if (!p.Longer.empty()) {
    base::json::Value rows = base::json::Value::array();
    for (const auto& t : p.Longer)
      rows.push_back(base::json::Object()
                         .Put("tier", t.Tier)
                         .Put("site_in", t.SiteIn)
                         .Put("site_out", t.SiteOut)
                         .PutOmitEmpty("site_cache_read", t.SiteCacheRead)
                         .Build());
    o.Put("longer", rows);
  }
  o.PutOmitEmpty("basis", p.Basis).PutOmitEmpty("rate", p.Rate).PutOmitEmpty("unit", p.Unit);
  o.PutOmitEmpty("site_call", p.SiteCall).PutOmitEmpty("official_call", p.OfficialCall);
  // Per-unit prices are written only for per-call kinds. An untiered entry omits "tier".
  if (!p.Each.empty()) {
    base::json::Value rows = base::json::Value::array();
    for (const auto& c : p.Each) rows.push_back(base::json::Object().PutOmitEmpty("tier", c.Tier).Put("site", c.Site).Build());
    o.Put("each", rows);
  }
  o.PutOmitEmpty("note", p.Note);
  return o.Build();
}

nlohmann::ordered_json toJson(const Saving& s) {
  // "estimated" appears only for multiplier-based savings, because a false value is omitted.
  return base::json::Object()
      .Put("low", s.Low)
      .Put("high", s.High)
      .Put("rate", s.Rate)
      .PutOmitEmpty("estimated", s.Estimated)
      .Build();
}

}  // namespace app
