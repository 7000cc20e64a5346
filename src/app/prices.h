// Site prices beside the vendors' official prices: the price book (plaza,
// top-up multiplier and USD/CNY rate, cached per user), the kind of a model,
// the price view of one plaza model and the saving of a group.
//
// Units: site token prices in yuan per million tokens, official token prices
// in US dollars per million tokens; per-call prices in yuan (site) and US
// dollars (official) per unit. Nothing here is rounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "fx/official.h"
#include "platform/catalog.h"

namespace platform {
class Client;
}

namespace app {

// What the price book holds for one account.
struct PriceFacts {
  std::map<std::int64_t, platform::PlazaGroup> plaza;  // by group id; empty when unread
  bool open = false;                                   // the plaza answered
  double topUp = 0;                                    // balance dollars per yuan paid; 0 = unknown
  fx::Rate fx;                                         // zero when unknown

  const platform::PlazaGroup* group(std::int64_t id) const {
    auto it = plaza.find(id);
    return it == plaza.end() ? nullptr : &it->second;
  }
};

// The price facts of one account, refetched after ten minutes or for another
// account. The lock is held across the fetch, so concurrent callers share it.
// A read that ended because its caller went away or its time ran out (a
// cancellation, a deadline, a request time-out) says nothing about the site:
// the caches never keep such an outcome.
bool cutShort(const base::Error& err);

class PriceBook {
 public:
  static constexpr std::chrono::seconds kFresh{600};

  // Never fails: a piece that cannot be read stays at its zero value (and
  // that is kept for ten minutes too, unless the read was cut short).
  PriceFacts Get(const base::Context& ctx, platform::Client& site, const fx::Source& rates, const base::Clock& clock,
                 std::int64_t user);

 private:
  std::mutex mu_;
  bool filled_ = false;
  std::int64_t user_ = 0;
  base::Clock::TimePoint at_{};
  PriceFacts facts_;
};

struct PriceTier {
  std::string Tier;                     // "tier"
  double SiteIn = 0;                    // "site_in"
  double SiteOut = 0;                   // "site_out"
  std::optional<double> SiteCacheRead;  // "site_cache_read", omitted when null
};

struct CallPrice {
  std::string Tier;  // "tier", omitted when empty
  double Site = 0;   // "site"
};

struct ModelPrice {
  std::optional<double> OfficialIn, OfficialOut, OfficialCacheRead, OfficialCacheWrite, OfficialCacheWriteHour;
  double SiteIn = 0;
  double SiteOut = 0;
  std::optional<double> SiteCacheRead, SiteCacheWrite, SiteCacheWriteHour;
  std::string Tier;
  std::vector<PriceTier> Longer;
  std::string Basis;
  double Rate = 0;
  std::string Unit;  // "张", "秒" or "次" for per-call prices
  std::optional<double> SiteCall;
  std::optional<double> OfficialCall;
  std::vector<CallPrice> Each;
  std::string Note;
};
nlohmann::ordered_json toJson(const ModelPrice& p);

struct Saving {
  double Low = 0;
  double High = 0;
  double Rate = 0;
  bool Estimated = false;
};
nlohmann::ordered_json toJson(const Saving& s);

// "text", "image" or "video".
std::string modelKind(std::string_view id, std::string_view billingMode);

// Image models that are listed but not offered for drawing (lower case).
bool notForDrawing(std::string_view id);

// The price view of a plaza model in its group; none without usable prices
// or without the top-up multiplier.
std::optional<ModelPrice> modelPrice(const platform::PlazaGroup& group, const platform::PlazaModel& model,
                                     double topUp);

// How much cheaper the group is than official prices: from the plaza's
// models when it lists the group, else estimated from the multiplier alone.
std::optional<Saving> saving(const PriceFacts& facts, const platform::Group& group);

}  // namespace app
