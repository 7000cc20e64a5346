// Pure rules over catalogue records: key membership and usability, group
// multipliers, token and per-call price rows, tier labels and the compact
// token counts they use, and the flattening of the channel monitor.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/rfc3339.h"
#include "platform/catalog.h"

namespace platform {

namespace {

bool TokenBilled(const std::string& mode) { return mode.empty() || mode == "token"; }

// The tier's own price, else the base price times the tier's multiplier (1 when absent).
std::optional<double> Scaled(const std::optional<double>& own, const std::optional<double>& base,
                             const std::optional<double>& multiplier) {
  if (own) return own;
  if (!base) return std::nullopt;
  return *base * multiplier.value_or(1.0);
}

// Shortest text that reads back as exactly v.
std::string Shortest(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace

bool Key::InGroup(std::int64_t g) const {
  if (!GroupIDs.empty()) return GroupIDs.size() == 1 && GroupIDs.front() == g;
  return GroupID && *GroupID == g;
}

bool Key::Usable(SysTime now) const {
  // A masked text is never sent anywhere as if it were the key.
  if (Status != "active" || Key.empty() || !HasSecret()) return false;
  if (!ExpiresAt) return true;
  SysTime expires;
  if (base::ParseRFC3339(*ExpiresAt, expires)) return false;
  return expires > now;
}

bool Key::Usable() const { return Usable(std::chrono::system_clock::now()); }

double PlazaGroup::Rate() const { return UserRateMultiplier ? *UserRateMultiplier : RateMultiplier; }

double PlazaGroup::RateFor(std::string_view kind) const {
  if (kind == "image" && ImageRateIndependent) return ImageRateMultiplier;
  if (kind == "video" && VideoRateIndependent) return VideoRateMultiplier;
  return Rate();
}

std::string tokenCount(std::int64_t n) {
  if (n < 1000) return std::to_string(n);
  // std::round rounds half away from zero; n / 10 and n / 10000 are exact at the halves.
  if (n < 1000000) return Shortest(std::round(static_cast<double>(n) / 10.0) / 100.0) + "K";
  return Shortest(std::round(static_cast<double>(n) / 10000.0) / 100.0) + "M";
}

std::string PlazaTier::label() const {
  if (!Label.empty()) return Label;
  if (MaxTokens) return "≤" + tokenCount(*MaxTokens);
  return ">" + tokenCount(MinTokens);
}

std::vector<TokenPrice> PlazaPrice::ByTokens() const {
  if (!TokenBilled(BillingMode)) return {};
  std::vector<const PlazaTier*> tiers;
  for (const auto& t : Intervals)
    if (!t.PerRequest) tiers.push_back(&t);
  std::stable_sort(tiers.begin(), tiers.end(),
                   [](const PlazaTier* a, const PlazaTier* b) { return a->MinTokens < b->MinTokens; });
  if (tiers.empty()) return {TokenPrice{"", Input, Output, CacheRead, CacheWrite, CacheWriteHour}};
  std::vector<TokenPrice> rows;
  rows.reserve(tiers.size());
  for (const PlazaTier* t : tiers) {
    TokenPrice row;
    row.Tier = t->label();
    row.Input = Scaled(t->Input, Input, t->InputMultiplier);
    row.Output = Scaled(t->Output, Output, t->OutputMultiplier);
    row.CacheRead = Scaled(t->CacheRead, CacheRead, t->CacheReadMultiplier);
    row.CacheWrite = Scaled(t->CacheWrite, CacheWrite, t->CacheWriteMultiplier);
    // A tier that prices cache writes itself prices the one-hour writes the same
    // way unless it names a one-hour price of its own.
    if (t->CacheWriteHour)
      row.CacheWriteHour = t->CacheWriteHour;
    else if (t->CacheWrite)
      row.CacheWriteHour = t->CacheWrite;
    else
      row.CacheWriteHour = Scaled(std::nullopt, CacheWriteHour, t->CacheWriteMultiplier);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<CallTier> PlazaPrice::ByCall() const {
  if (TokenBilled(BillingMode)) return {};
  std::vector<CallTier> rows;
  for (const auto& t : Intervals)
    if (t.PerRequest) rows.push_back(CallTier{t.Label, *t.PerRequest});
  if (!rows.empty()) return rows;
  if (PerRequest) return {CallTier{"", *PerRequest}};
  if (ImageOutput) return {CallTier{"", *ImageOutput}};
  return {};
}

std::optional<double> PlazaPrice::PerCall() const {
  if (TokenBilled(BillingMode)) return std::nullopt;
  if (PerRequest) return PerRequest;
  return ImageOutput;
}

std::vector<TokenPrice> ByTokens(const std::optional<PlazaPrice>& p) { return p ? p->ByTokens() : std::vector<TokenPrice>{}; }
std::vector<CallTier> ByCall(const std::optional<PlazaPrice>& p) { return p ? p->ByCall() : std::vector<CallTier>{}; }
std::optional<double> PerCall(const std::optional<PlazaPrice>& p) { return p ? p->PerCall() : std::nullopt; }

std::vector<MonitorComponent> MonitorStatus::Components() const {
  std::vector<MonitorComponent> out;
  std::set<std::int64_t> taken;
  auto add = [&](const MonitorComponent& c) {
    if (taken.insert(c.ID).second) out.push_back(c);
  };
  if (Featured) add(*Featured);
  for (const auto& cat : Categories)
    for (const auto& c : cat.Components) add(c);
  return out;
}

}  // namespace platform
