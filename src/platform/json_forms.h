// JSON forms of the site's catalogue, wallet and usage records, for code that sends
// them on (the Service's views) or reads them (tests, the fixture site).
// Reading is lenient: absent members leave the zero value, unknown ones are
// ignored, a wrong type is an error. Writing keeps the site's member order
// and omits the members the site omits when empty or null.
// Heavy header (JSON library): include it from .cpp files only.
#pragma once

#include "base/json.h"
#include "base/json_fast.h"
#include "base/rfc3339.h"
#include "platform/catalog.h"
#include "platform/usage.h"
#include "platform/wallet.h"

// Times travel as RFC 3339 text; null leaves the zero time.
template <>
struct base::json::Decoder<std::chrono::system_clock::time_point> {
  static base::Error Run(const Value& v, std::chrono::system_clock::time_point& out, Mode,
                         const Path& at) {
    if (!v.is_string()) return detail::TypeMismatch(v, "time", at);
    if (auto err = base::ParseRFC3339(v.get_ref<const std::string&>(), out)) {
      const std::string path = at.Str();
      return base::Error::Wrap("bad time at " + (path.empty() ? std::string("value") : path), err);
    }
    return {};
  }
};
template <>
struct base::json::Encoder<std::chrono::system_clock::time_point> {
  static Value Run(const std::chrono::system_clock::time_point& t) { return Value(base::FormatRFC3339(t)); }
};

namespace platform {

base::Error fromJson(base::json::Reader& r, User& u);
base::json::Value toJson(const User& u);

#define KORVEL_PLATFORM_RECORD(T)                                \
  base::Error fromJson(base::json::Reader& r, T& out);           \
  base::json::Value toJson(const T& v);

KORVEL_PLATFORM_RECORD(Group)
KORVEL_PLATFORM_RECORD(Key)
KORVEL_PLATFORM_RECORD(Model)
KORVEL_PLATFORM_RECORD(PlazaTier)
KORVEL_PLATFORM_RECORD(PlazaPrice)
KORVEL_PLATFORM_RECORD(PlazaModel)
KORVEL_PLATFORM_RECORD(PlazaGroup)
KORVEL_PLATFORM_RECORD(MonitorCell)
KORVEL_PLATFORM_RECORD(MonitorComponent)
KORVEL_PLATFORM_RECORD(MonitorCategory)
KORVEL_PLATFORM_RECORD(MonitorStatus)
KORVEL_PLATFORM_RECORD(Method)
KORVEL_PLATFORM_RECORD(BonusTier)
KORVEL_PLATFORM_RECORD(Checkout)
KORVEL_PLATFORM_RECORD(Payment)
KORVEL_PLATFORM_RECORD(Order)
KORVEL_PLATFORM_RECORD(RedeemResult)
KORVEL_PLATFORM_RECORD(Redemption)
KORVEL_PLATFORM_RECORD(USDTEmbedConfig)
KORVEL_PLATFORM_RECORD(USDTRate)
KORVEL_PLATFORM_RECORD(USDTPricing)
KORVEL_PLATFORM_RECORD(USDTChain)
KORVEL_PLATFORM_RECORD(USDTDeposit)
KORVEL_PLATFORM_RECORD(USDTBootstrap)
KORVEL_PLATFORM_RECORD(USDTStatus)
KORVEL_PLATFORM_RECORD(UsageStats)
KORVEL_PLATFORM_RECORD(UsagePoint)
KORVEL_PLATFORM_RECORD(UsageModel)
KORVEL_PLATFORM_RECORD(UsageLog)

#undef KORVEL_PLATFORM_RECORD

// Records of the large answers (key pages, the model plaza), also read
// without a tree (base/json_fast.h).
base::Error fromJson(base::json::FastReader& r, Group& out);
base::Error fromJson(base::json::FastReader& r, Key& out);
base::Error fromJson(base::json::FastReader& r, PlazaTier& out);
base::Error fromJson(base::json::FastReader& r, PlazaPrice& out);
base::Error fromJson(base::json::FastReader& r, PlazaModel& out);
base::Error fromJson(base::json::FastReader& r, PlazaGroup& out);

}  // namespace platform
