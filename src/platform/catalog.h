// What an account may use on the site: billing groups, API keys, the models a
// key can call, the model plaza with site and official prices, and the
// channel monitor; plus the pure price arithmetic over plaza records (token
// rows per context tier, per-call rows, group multipliers, tier labels).
//
// The records mirror the site's JSON (see json_forms.h for their encoding).
// Nullable members are std::optional; an absent member leaves the zero value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using SysTime = std::chrono::system_clock::time_point;

// One billing group open to the account.
struct Group {
  std::int64_t ID = 0;                 // "id"
  std::string Name;                    // "name"
  std::string Description;             // "description"
  std::string Platform;                // "platform": "anthropic", "openai", "gemini", "antigravity", ...
  double RateMultiplier = 0;           // "rate_multiplier"
  std::string Status;                  // "status"
  bool AllowMessagesDispatch = false;  // "allow_messages_dispatch"
  bool AllowImageGeneration = false;   // "allow_image_generation"
};

// One API key of the account.
struct Key {
  std::int64_t ID = 0;                      // "id", >= 1 in a list Keys accepted
  std::int64_t UserID = 0;                  // "user_id"
  std::string Key;                          // "key": the secret sent as bearer to the model gateway
  std::string Name;                         // "name"
  std::optional<std::int64_t> GroupID;      // "group_id": consulted when GroupIDs is empty
  std::vector<std::int64_t> GroupIDs;       // "group_ids"
  std::string Status;                       // "status": "active" means enabled
  std::optional<std::string> ExpiresAt;     // "expires_at": RFC 3339, null = never
  std::optional<std::string> LastUsedAt;    // "last_used_at"
  std::optional<platform::Group> Group;     // "group", omitted when null
  // "secret_available", omitted when null: false when the site no longer
  // holds the secret and "key" is only a masked text ("sk-abc1...wxyz").
  std::optional<bool> SecretAvailable;

  // The key is bound to exactly one group and it is g. A key bound to
  // several groups belongs to none of them for this test.
  bool InGroup(std::int64_t g) const;
  // The key text is the secret itself, not a masked stand-in.
  bool HasSecret() const { return SecretAvailable.value_or(true); }
  // Status exactly "active", a key text that is the secret, and no expiry or
  // one after now. An expiry that does not parse makes the key unusable.
  bool Usable(SysTime now) const;
  bool Usable() const;  // against the system clock
};

// One model a key may call.
struct Model {
  std::string ID;    // "id"
  std::string Name;  // "name", omitted when empty
};

// One interval of a price: a context-length tier or a call tier.
struct PlazaTier {
  std::int64_t MinTokens = 0;                         // "min_tokens"
  std::optional<std::int64_t> MaxTokens;              // "max_tokens"
  std::string Label;                                  // "tier_label"
  std::optional<double> Input;                        // "input_price"
  std::optional<double> Output;                       // "output_price"
  std::optional<double> CacheRead;                    // "cache_read_price"
  std::optional<double> CacheWrite;                   // "cache_write_price"
  std::optional<double> CacheWriteHour;               // "cache_write_1h_price"
  std::optional<double> InputMultiplier;              // "input_multiplier"
  std::optional<double> OutputMultiplier;             // "output_multiplier"
  std::optional<double> CacheReadMultiplier;          // "cache_read_multiplier"
  std::optional<double> CacheWriteMultiplier;         // "cache_write_multiplier"
  std::optional<double> PerRequest;                   // "per_request_price"

  // The site's label when it sent one; else "≤" + tokenCount(max) when the
  // tier has an upper bound, else ">" + tokenCount(min).
  std::string label() const;
};

// A computed token price row (US dollars per single token).
struct TokenPrice {
  std::string Tier;  // empty for a single untiered row
  std::optional<double> Input, Output, CacheRead, CacheWrite, CacheWriteHour;

  bool operator==(const TokenPrice&) const = default;
};

// A computed per-call price row (US dollars per call, image or second).
struct CallTier {
  std::string Tier;  // empty for a single untiered row
  double Price = 0;

  bool operator==(const CallTier&) const = default;
};

// A price in US dollars: token prices per single token, per-call prices per call.
struct PlazaPrice {
  std::string BillingMode;               // "billing_mode": "token", "" (token) or a per-call mode
  std::optional<double> Input;           // "input_price"
  std::optional<double> Output;          // "output_price"
  std::optional<double> CacheRead;       // "cache_read_price"
  std::optional<double> CacheWrite;      // "cache_write_price"
  std::optional<double> CacheWriteHour;  // "cache_write_1h_price"
  std::optional<double> PerRequest;      // "per_request_price"
  std::optional<double> ImageOutput;     // "image_output_price"
  std::vector<PlazaTier> Intervals;      // "intervals"

  // Token rows, one per context tier (ordered by min_tokens, stable); none
  // for a per-call mode.
  std::vector<TokenPrice> ByTokens() const;
  // Per-call rows; none for token billing.
  std::vector<CallTier> ByCall() const;
  // The single per-call price: per_request_price, else image_output_price;
  // null for token billing.
  std::optional<double> PerCall() const;
};

// The same, safe on a null price (which gives nothing).
std::vector<TokenPrice> ByTokens(const std::optional<PlazaPrice>& p);
std::vector<CallTier> ByCall(const std::optional<PlazaPrice>& p);
std::optional<double> PerCall(const std::optional<PlazaPrice>& p);

// Compact token count for tier names: 999, 1K, 128K, 1.5M, 1.23M.
std::string tokenCount(std::int64_t n);

struct PlazaModel {
  std::string Name;                     // "name"
  std::optional<PlazaPrice> Pricing;    // "pricing": the site's base price before any group multiplier
  std::optional<PlazaPrice> Official;   // "official_pricing": the vendor's list price
  std::string LongContextBasis;         // "long_context_basis"
};

struct PlazaGroup {
  std::int64_t ID = 0;                             // "id" (the matching Group's ID)
  double RateMultiplier = 0;                       // "rate_multiplier"
  bool ImageRateIndependent = false;               // "image_rate_independent"
  double ImageRateMultiplier = 0;                  // "image_rate_multiplier"
  bool VideoRateIndependent = false;               // "video_rate_independent"
  double VideoRateMultiplier = 0;                  // "video_rate_multiplier"
  std::optional<double> UserRateMultiplier;        // "user_rate_multiplier": set for this user personally
  std::vector<PlazaModel> Models;                  // "models"

  // The user's own multiplier when set, else the group's.
  double Rate() const;
  // "image" / "video" with an independent multiplier give that one; else Rate().
  double RateFor(std::string_view kind) const;
};

// ---- channel monitor ----

struct MonitorCell {
  SysTime Start{};                          // "start"
  std::string Status;                       // "status"
  double SuccessRate = 0;                   // "success_rate"
  std::optional<std::int64_t> TTFTP50Ms;    // "ttft_p50_ms", omitted when null
};

struct MonitorComponent {
  std::int64_t ID = 0;                          // "id"
  std::int64_t GroupID = 0;                     // "group_id", omitted when 0
  std::string Name;                             // "name"
  std::string Description;                      // "description", omitted when empty
  std::string Model;                            // "model", omitted when empty
  std::string Status;                           // "status"
  std::optional<double> Availability;           // "availability"
  std::optional<SysTime> LastDataAt;            // "last_data_at"
  std::vector<std::optional<MonitorCell>> Cells;  // "cells": a cell may be null
};

struct MonitorCategory {
  std::string Name;                          // "name"
  std::vector<MonitorComponent> Components;  // "components"
};

struct MonitorStatus {
  SysTime GeneratedAt{};                       // "generated_at" (zero when the site sent none)
  int IntervalMinutes = 0;                     // "interval_minutes"
  std::string AvailabilityRange;               // "availability_range"
  std::optional<MonitorComponent> Featured;    // "featured"
  std::vector<MonitorCategory> Categories;     // "categories"
  int OpenIncidents = 0;                       // "open_incidents"

  // The featured component first, then every category's in order; a
  // repeated id keeps its first occurrence.
  std::vector<MonitorComponent> Components() const;
};

}  // namespace platform
