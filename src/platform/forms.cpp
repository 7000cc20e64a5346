// JSON forms of the catalogue and wallet records, member by member in the
// site's order, with the site's "omitted when empty / null" rules.
#include "platform/json_forms.h"

namespace platform {

namespace json = base::json;

// One member list serves both readers: the Reader and FastReader overloads below each instantiate
// this template, so adding or renaming a member here changes both parse paths at once. toJson
// keeps its own list, which has to be edited to match by hand. The chain's result comes from
// Finish, so every Field call must stay ahead of it.
template <class R>
base::Error members(R& r, Group& g) {
  return r.Field("id", g.ID)
      .Field("name", g.Name)
      .Field("description", g.Description)
      .Field("platform", g.Platform)
      .Field("rate_multiplier", g.RateMultiplier)
      .Field("status", g.Status)
      .Field("allow_messages_dispatch", g.AllowMessagesDispatch)
      .Field("allow_image_generation", g.AllowImageGeneration)
      .Finish();
}
// Both overloads are thin wrappers with no checks of their own, so the tree and fast paths accept
// exactly the members listed in the template above.
base::Error fromJson(json::Reader& r, Group& g) { return members(r, g); }
base::Error fromJson(json::FastReader& r, Group& g) { return members(r, g); }
// Writes all eight members in the reader's order and omits none, so "description" and both allow_
// flags are present whatever their values.
json::Value toJson(const Group& g) {
  return json::Object()
      .Put("id", g.ID)
      .Put("name", g.Name)
      .Put("description", g.Description)
      .Put("platform", g.Platform)
      .Put("rate_multiplier", g.RateMultiplier)
      .Put("status", g.Status)
      .Put("allow_messages_dispatch", g.AllowMessagesDispatch)
      .Put("allow_image_generation", g.AllowImageGeneration);
}

// Eleven members are read here, including "group" and "secret_available", which toJson below may
// leave out. The shared template keeps the Reader and FastReader forms in step.
template <class R>
base::Error members(R& r, Key& k) {
  return r.Field("id", k.ID)
      .Field("user_id", k.UserID)
      .Field("key", k.Key)
      .Field("name", k.Name)
      .Field("group_id", k.GroupID)
      .Field("group_ids", k.GroupIDs)
      .Field("status", k.Status)
      .Field("expires_at", k.ExpiresAt)
      .Field("last_used_at", k.LastUsedAt)
      .Field("group", k.Group)
      .Field("secret_available", k.SecretAvailable)
      .Finish();
}
base::Error fromJson(json::Reader& r, Key& k) { return members(r, k); }
base::Error fromJson(json::FastReader& r, Key& k) { return members(r, k); }
// Same order as the reader, but "group" and "secret_available" go through PutOmitEmpty. A Key with
// both empty is written with nine members instead of eleven; the other nine, "key" among them, are
// written every time.
json::Value toJson(const Key& k) {
  return json::Object()
      .Put("id", k.ID)
      .Put("user_id", k.UserID)
      .Put("key", k.Key)
      .Put("name", k.Name)
      .Put("group_id", k.GroupID)
      .Put("group_ids", k.GroupIDs)
      .Put("status", k.Status)
      .Put("expires_at", k.ExpiresAt)
      .Put("last_used_at", k.LastUsedAt)
      .PutOmitEmpty("group", k.Group)
      .PutOmitEmpty("secret_available", k.SecretAvailable);
}

// Model has only the tree-reader form, with no FastReader overload and no shared template. A new
// member has to be added here and to toJson directly.
base::Error fromJson(json::Reader& r, Model& m) { return r.Field("id", m.ID).Field("name", m.Name).Finish(); }
// "id" is always written and "name" only when not empty, so a Model with an empty name comes out
// as an object whose single member is "id".
json::Value toJson(const Model& m) { return json::Object().Put("id", m.ID).PutOmitEmpty("name", m.Name); }

// Wire names differ from field names here: "tier_label" fills Label, "input_price" fills Input and
// "cache_write_1h_price" fills CacheWriteHour. Renaming a field does not change the JSON key, and
// the key strings must stay exactly as the site sends them.
template <class R>
base::Error members(R& r, PlazaTier& t) {
  return r.Field("min_tokens", t.MinTokens)
      .Field("max_tokens", t.MaxTokens)
      .Field("tier_label", t.Label)
      .Field("input_price", t.Input)
      .Field("output_price", t.Output)
      .Field("cache_read_price", t.CacheRead)
      .Field("cache_write_price", t.CacheWrite)
      .Field("cache_write_1h_price", t.CacheWriteHour)
      .Field("input_multiplier", t.InputMultiplier)
      .Field("output_multiplier", t.OutputMultiplier)
      .Field("cache_read_multiplier", t.CacheReadMultiplier)
      .Field("cache_write_multiplier", t.CacheWriteMultiplier)
      .Field("per_request_price", t.PerRequest)
      .Finish();
}
base::Error fromJson(json::Reader& r, PlazaTier& t) { return members(r, t); }
base::Error fromJson(json::FastReader& r, PlazaTier& t) { return members(r, t); }
// All thirteen members are written in the reader's order with none omitted, so the output carries
// every price and multiplier key whatever their values.
json::Value toJson(const PlazaTier& t) {
  return json::Object()
      .Put("min_tokens", t.MinTokens)
      .Put("max_tokens", t.MaxTokens)
      .Put("tier_label", t.Label)
      .Put("input_price", t.Input)
      .Put("output_price", t.Output)
      .Put("cache_read_price", t.CacheRead)
      .Put("cache_write_price", t.CacheWrite)
      .Put("cache_write_1h_price", t.CacheWriteHour)
      .Put("input_multiplier", t.InputMultiplier)
      .Put("output_multiplier", t.OutputMultiplier)
      .Put("cache_read_multiplier", t.CacheReadMultiplier)
      .Put("cache_write_multiplier", t.CacheWriteMultiplier)
      .Put("per_request_price", t.PerRequest);
}

// Nine members. As in PlazaTier, the "_price" keys map onto short field names (Input, Output,
// CacheRead and so on), so trace a value by its JSON key rather than by its field name.
template <class R>
base::Error members(R& r, PlazaPrice& p) {
  return r.Field("billing_mode", p.BillingMode)
      .Field("input_price", p.Input)
      .Field("output_price", p.Output)
      .Field("cache_read_price", p.CacheRead)
      .Field("cache_write_price", p.CacheWrite)
      .Field("cache_write_1h_price", p.CacheWriteHour)
      .Field("per_request_price", p.PerRequest)
      .Field("image_output_price", p.ImageOutput)
      .Field("intervals", p.Intervals)
      .Finish();
}
base::Error fromJson(json::Reader& r, PlazaPrice& p) { return members(r, p); }
base::Error fromJson(json::FastReader& r, PlazaPrice& p) { return members(r, p); }
// Written in full and in the reader's order; "intervals" and "image_output_price" are never
// omitted.
json::Value toJson(const PlazaPrice& p) {
  return json::Object()
      .Put("billing_mode", p.BillingMode)
      .Put("input_price", p.Input)
      .Put("output_price", p.Output)
      .Put("cache_read_price", p.CacheRead)
      .Put("cache_write_price", p.CacheWrite)
      .Put("cache_write_1h_price", p.CacheWriteHour)
      .Put("per_request_price", p.PerRequest)
      .Put("image_output_price", p.ImageOutput)
      .Put("intervals", p.Intervals);
}

// Four members. "official_pricing" fills the field Official, so here too the key and the field
// name differ.
template <class R>
base::Error members(R& r, PlazaModel& m) {
  return r.Field("name", m.Name)
      .Field("pricing", m.Pricing)
      .Field("official_pricing", m.Official)
      .Field("long_context_basis", m.LongContextBasis)
      .Finish();
}
base::Error fromJson(json::Reader& r, PlazaModel& m) { return members(r, m); }
base::Error fromJson(json::FastReader& r, PlazaModel& m) { return members(r, m); }
json::Value toJson(const PlazaModel& m) {
  return json::Object()
      .Put("name", m.Name)
      .Put("pricing", m.Pricing)
      .Put("official_pricing", m.Official)
      .Put("long_context_basis", m.LongContextBasis);
}

// Eight members. The image and video rates each arrive as an "_independent" member followed by its
// "_rate_multiplier", and "models" comes last both here and in toJson.
template <class R>
base::Error members(R& r, PlazaGroup& g) {
  return r.Field("id", g.ID)
      .Field("rate_multiplier", g.RateMultiplier)
      .Field("image_rate_independent", g.ImageRateIndependent)
      .Field("image_rate_multiplier", g.ImageRateMultiplier)
      .Field("video_rate_independent", g.VideoRateIndependent)
      .Field("video_rate_multiplier", g.VideoRateMultiplier)
      .Field("user_rate_multiplier", g.UserRateMultiplier)
      .Field("models", g.Models)
      .Finish();
}
base::Error fromJson(json::Reader& r, PlazaGroup& g) { return members(r, g); }
base::Error fromJson(json::FastReader& r, PlazaGroup& g) { return members(r, g); }
// Writes every member in the reader's order, with none omitted.
json::Value toJson(const PlazaGroup& g) {
  return json::Object()
      .Put("id", g.ID)
      .Put("rate_multiplier", g.RateMultiplier)
      .Put("image_rate_independent", g.ImageRateIndependent)
      .Put("image_rate_multiplier", g.ImageRateMultiplier)
      .Put("video_rate_independent", g.VideoRateIndependent)
      .Put("video_rate_multiplier", g.VideoRateMultiplier)
      .Put("user_rate_multiplier", g.UserRateMultiplier)
      .Put("models", g.Models);
}

// The monitor records, from here through MonitorStatus, have only the tree-reader form; no
// FastReader overload is declared for them.
base::Error fromJson(json::Reader& r, MonitorCell& c) {
  return r.Field("start", c.Start)
      .Field("status", c.Status)
      .Field("success_rate", c.SuccessRate)
      .Field("ttft_p50_ms", c.TTFTP50Ms)
      .Finish();
}
// "ttft_p50_ms" is the only cell member that can be left out; the other three are always written.
json::Value toJson(const MonitorCell& c) {
  return json::Object()
      .Put("start", c.Start)
      .Put("status", c.Status)
      .Put("success_rate", c.SuccessRate)
      .PutOmitEmpty("ttft_p50_ms", c.TTFTP50Ms);
}

base::Error fromJson(json::Reader& r, MonitorComponent& c) {
  return r.Field("id", c.ID)
      .Field("group_id", c.GroupID)
      .Field("name", c.Name)
      .Field("description", c.Description)
      .Field("model", c.Model)
      .Field("status", c.Status)
      .Field("availability", c.Availability)
      .Field("last_data_at", c.LastDataAt)
      .Field("cells", c.Cells)
      .Finish();
}
// Three members are optional on output: "group_id", "description" and "model". A component with
// all three empty is written with six members, and the rest keep the reader's order.
json::Value toJson(const MonitorComponent& c) {
  return json::Object()
      .Put("id", c.ID)
      .PutOmitEmpty("group_id", c.GroupID)
      .Put("name", c.Name)
      .PutOmitEmpty("description", c.Description)
      .PutOmitEmpty("model", c.Model)
      .Put("status", c.Status)
      .Put("availability", c.Availability)
      .Put("last_data_at", c.LastDataAt)
      .Put("cells", c.Cells);
}

// A two-member record; toJson writes both members every time, in the same order.
base::Error fromJson(json::Reader& r, MonitorCategory& c) {
  return r.Field("name", c.Name).Field("components", c.Components).Finish();
}
json::Value toJson(const MonitorCategory& c) {
  return json::Object().Put("name", c.Name).Put("components", c.Components);
}

// Six members, and toJson writes all six back in the same order with none omitted.
base::Error fromJson(json::Reader& r, MonitorStatus& s) {
  return r.Field("generated_at", s.GeneratedAt)
      .Field("interval_minutes", s.IntervalMinutes)
      .Field("availability_range", s.AvailabilityRange)
      .Field("featured", s.Featured)
      .Field("categories", s.Categories)
      .Field("open_incidents", s.OpenIncidents)
      .Finish();
}
json::Value toJson(const MonitorStatus& s) {
  return json::Object()
      .Put("generated_at", s.GeneratedAt)
      .Put("interval_minutes", s.IntervalMinutes)
      .Put("availability_range", s.AvailabilityRange)
      .Put("featured", s.Featured)
      .Put("categories", s.Categories)
      .Put("open_incidents", s.OpenIncidents);
}

// Five members, all written unconditionally by toJson. "single_min" and "single_max" are read
// independently of each other, and nothing here compares them.
base::Error fromJson(json::Reader& r, Method& m) {
  return r.Field("payment_type", m.PaymentType)
      .Field("display_name", m.DisplayName)
      .Field("currency", m.Currency)
      .Field("single_min", m.SingleMin)
      .Field("single_max", m.SingleMax)
      .Finish();
}
json::Value toJson(const Method& m) {
  return json::Object()
      .Put("payment_type", m.PaymentType)
      .Put("display_name", m.DisplayName)
      .Put("currency", m.Currency)
      .Put("single_min", m.SingleMin)
      .Put("single_max", m.SingleMax);
}

base::Error fromJson(json::Reader& r, BonusTier& t) {
  return r.Field("min_amount", t.MinAmount).Field("bonus_percent", t.BonusPercent).Finish();
}
json::Value toJson(const BonusTier& t) {
  return json::Object().Put("min_amount", t.MinAmount).Put("bonus_percent", t.BonusPercent);
}

// "balance_recharge_multiplier" fills Multiplier and "recharge_fee_rate" fills FeeRate, so the
// wire key and the field name differ for both.
base::Error fromJson(json::Reader& r, Checkout& c) {
  return r.Field("methods", c.Methods)
      .Field("balance_disabled", c.BalanceDisabled)
      .Field("balance_recharge_multiplier", c.Multiplier)
      .Field("recharge_fee_rate", c.FeeRate)
      .Field("recharge_bonus_tiers", c.BonusTiers)
      .Field("recharge_bonus_mode", c.BonusMode)
      .Field("recharge_bonus_notice", c.BonusNotice)
      .Field("help_text", c.HelpText)
      .Finish();
}
// All eight members are written in the reader's order; none is omitted.
json::Value toJson(const Checkout& c) {
  return json::Object()
      .Put("methods", c.Methods)
      .Put("balance_disabled", c.BalanceDisabled)
      .Put("balance_recharge_multiplier", c.Multiplier)
      .Put("recharge_fee_rate", c.FeeRate)
      .Put("recharge_bonus_tiers", c.BonusTiers)
      .Put("recharge_bonus_mode", c.BonusMode)
      .Put("recharge_bonus_notice", c.BonusNotice)
      .Put("help_text", c.HelpText);
}

base::Error fromJson(json::Reader& r, Payment& p) {
  return r.Field("order_id", p.OrderID)
      .Field("amount", p.Amount)
      .Field("pay_amount", p.PayAmount)
      .Field("bonus_amount", p.BonusAmount)
      .Field("currency", p.Currency)
      .Field("status", p.Status)
      .Field("payment_type", p.PaymentType)
      .Field("pay_url", p.PayURL)
      .Field("qr_code", p.QRCode)
      .Field("expires_at", p.ExpiresAt)
      .Field("result_type", p.ResultType)
      .Finish();
}
// Unlike Redemption or RedeemResult, every Payment member goes through plain Put, so "pay_url",
// "qr_code" and "expires_at" are written even when empty.
json::Value toJson(const Payment& p) {
  return json::Object()
      .Put("order_id", p.OrderID)
      .Put("amount", p.Amount)
      .Put("pay_amount", p.PayAmount)
      .Put("bonus_amount", p.BonusAmount)
      .Put("currency", p.Currency)
      .Put("status", p.Status)
      .Put("payment_type", p.PaymentType)
      .Put("pay_url", p.PayURL)
      .Put("qr_code", p.QRCode)
      .Put("expires_at", p.ExpiresAt)
      .Put("result_type", p.ResultType);
}

// Orders carry their identifier under "id", while Payment uses "order_id". The two forms are
// separate and do not read each other's key.
base::Error fromJson(json::Reader& r, Order& o) {
  return r.Field("id", o.ID)
      .Field("amount", o.Amount)
      .Field("pay_amount", o.PayAmount)
      .Field("currency", o.Currency)
      .Field("status", o.Status)
      .Field("payment_type", o.PaymentType)
      .Field("order_type", o.OrderType)
      .Field("expires_at", o.ExpiresAt)
      .Field("created_at", o.CreatedAt)
      .Finish();
}
json::Value toJson(const Order& o) {
  return json::Object()
      .Put("id", o.ID)
      .Put("amount", o.Amount)
      .Put("pay_amount", o.PayAmount)
      .Put("currency", o.Currency)
      .Put("status", o.Status)
      .Put("payment_type", o.PaymentType)
      .Put("order_type", o.OrderType)
      .Put("expires_at", o.ExpiresAt)
      .Put("created_at", o.CreatedAt);
}

// Seven members are read, while toJson may drop any of the five that follow "value".
base::Error fromJson(json::Reader& r, RedeemResult& x) {
  return r.Field("type", x.Type)
      .Field("value", x.Value)
      .Field("new_balance", x.NewBalance)
      .Field("new_concurrency", x.NewConcurrency)
      .Field("group_id", x.GroupID)
      .Field("group_name", x.GroupName)
      .Field("validity_days", x.ValidityDays)
      .Finish();
}
// Only "type" and "value" are always written; the other five go through PutOmitEmpty. For example,
// a result with GroupID, GroupName and ValidityDays empty but a new balance and concurrency set is
// written with four members: type, value, new_balance and new_concurrency.
json::Value toJson(const RedeemResult& x) {
  return json::Object()
      .Put("type", x.Type)
      .Put("value", x.Value)
      .PutOmitEmpty("new_balance", x.NewBalance)
      .PutOmitEmpty("new_concurrency", x.NewConcurrency)
      .PutOmitEmpty("group_id", x.GroupID)
      .PutOmitEmpty("group_name", x.GroupName)
      .PutOmitEmpty("validity_days", x.ValidityDays);
}

// Eleven members; "group_id" and "group" are separate members, read one after the other.
base::Error fromJson(json::Reader& r, Redemption& x) {
  return r.Field("id", x.ID)
      .Field("code", x.Code)
      .Field("type", x.Type)
      .Field("value", x.Value)
      .Field("status", x.Status)
      .Field("used_at", x.UsedAt)
      .Field("created_at", x.CreatedAt)
      .Field("notes", x.Notes)
      .Field("group_id", x.GroupID)
      .Field("group", x.Group)
      .Field("validity_days", x.ValidityDays)
      .Finish();
}
// Five members are optional on output: "used_at", "notes", "group_id", "group" and
// "validity_days". A redemption with all five empty is written with six members, "created_at"
// among them.
json::Value toJson(const Redemption& x) {
  return json::Object()
      .Put("id", x.ID)
      .Put("code", x.Code)
      .Put("type", x.Type)
      .Put("value", x.Value)
      .Put("status", x.Status)
      .PutOmitEmpty("used_at", x.UsedAt)
      .Put("created_at", x.CreatedAt)
      .PutOmitEmpty("notes", x.Notes)
      .PutOmitEmpty("group_id", x.GroupID)
      .PutOmitEmpty("group", x.Group)
      .PutOmitEmpty("validity_days", x.ValidityDays);
}

base::Error fromJson(json::Reader& r, USDTEmbedConfig& c) {
  return r.Field("visible", c.Visible)
      .Field("fee_percent", c.FeePercent)
      .Field("bonus_usd", c.BonusUSD)
      .Field("supported_tokens", c.SupportedTokens)
      .Finish();
}
// Only "supported_tokens" is omitted when empty; "visible", "fee_percent" and "bonus_usd" are
// always written.
json::Value toJson(const USDTEmbedConfig& c) {
  return json::Object()
      .Put("visible", c.Visible)
      .Put("fee_percent", c.FeePercent)
      .Put("bonus_usd", c.BonusUSD)
      .PutOmitEmpty("supported_tokens", c.SupportedTokens);
}

base::Error fromJson(json::Reader& r, USDTRate& x) {
  return r.Field("market_rate_cny", x.MarketRateCNY)
      .Field("effective_rate_cny", x.EffectiveRateCNY)
      .Field("multiplier", x.Multiplier)
      .Field("fee_percent", x.FeePercent)
      .Field("rmb_to_usd_ratio", x.RMBToUSDRatio)
      .Field("source", x.Source)
      .Field("updated_at", x.UpdatedAt)
      .Field("stale", x.Stale)
      .Finish();
}
// "updated_at" and "stale" go through PutOmitEmpty, so a rate with both empty is written with six
// members, ending at "source".
json::Value toJson(const USDTRate& x) {
  return json::Object()
      .Put("market_rate_cny", x.MarketRateCNY)
      .Put("effective_rate_cny", x.EffectiveRateCNY)
      .Put("multiplier", x.Multiplier)
      .Put("fee_percent", x.FeePercent)
      .Put("rmb_to_usd_ratio", x.RMBToUSDRatio)
      .Put("source", x.Source)
      .PutOmitEmpty("updated_at", x.UpdatedAt)
      .PutOmitEmpty("stale", x.Stale);
}

// Seven members. "first_bonus_elig" and "first_bonus_state" are also read by USDTStatus under the
// same keys.
base::Error fromJson(json::Reader& r, USDTPricing& x) {
  return r.Field("fee_percent", x.FeePercent)
      .Field("rmb_to_usd_ratio", x.RMBToUSDRatio)
      .Field("rate_multiplier", x.RateMultiplier)
      .Field("first_bonus_on", x.FirstBonusOn)
      .Field("first_bonus_usd", x.FirstBonusUSD)
      .Field("first_bonus_elig", x.FirstBonusElig)
      .Field("first_bonus_state", x.FirstBonusState)
      .Finish();
}
// Only "first_bonus_state" is omitted when empty; "first_bonus_on", "first_bonus_usd" and
// "first_bonus_elig" are always written.
json::Value toJson(const USDTPricing& x) {
  return json::Object()
      .Put("fee_percent", x.FeePercent)
      .Put("rmb_to_usd_ratio", x.RMBToUSDRatio)
      .Put("rate_multiplier", x.RateMultiplier)
      .Put("first_bonus_on", x.FirstBonusOn)
      .Put("first_bonus_usd", x.FirstBonusUSD)
      .Put("first_bonus_elig", x.FirstBonusElig)
      .PutOmitEmpty("first_bonus_state", x.FirstBonusState);
}

base::Error fromJson(json::Reader& r, USDTChain& c) {
  return r.Field("id", c.ID)
      .Field("name", c.Name)
      .Field("short_name", c.ShortName)
      .Field("family", c.Family)
      .Field("tokens", c.Tokens)
      .Field("recommended", c.Recommended)
      .Field("hint", c.Hint)
      .Field("min_deposit_usdt", c.MinDepositUSDT)
      .Field("required_confirmations", c.RequiredConfirmations)
      .Field("address", c.Address)
      .Field("qr_data_url", c.QRDataURL)
      .Finish();
}
// "hint" and "qr_data_url" are the optional members, while "address" is always written. A chain
// with neither a hint nor QR data comes out with nine of its eleven members.
json::Value toJson(const USDTChain& c) {
  return json::Object()
      .Put("id", c.ID)
      .Put("name", c.Name)
      .Put("short_name", c.ShortName)
      .Put("family", c.Family)
      .Put("tokens", c.Tokens)
      .Put("recommended", c.Recommended)
      .PutOmitEmpty("hint", c.Hint)
      .Put("min_deposit_usdt", c.MinDepositUSDT)
      .Put("required_confirmations", c.RequiredConfirmations)
      .Put("address", c.Address)
      .PutOmitEmpty("qr_data_url", c.QRDataURL);
}

base::Error fromJson(json::Reader& r, USDTDeposit& d) {
  return r.Field("id", d.ID)
      .Field("chain_id", d.ChainID)
      .Field("token_symbol", d.TokenSymbol)
      .Field("tx_hash", d.TxHash)
      .Field("amount_usdt", d.AmountUSDT)
      .Field("confirmations", d.Confirmations)
      .Field("required_confirmations", d.RequiredConfirmations)
      .Field("status", d.Status)
      .Field("rate_cny_per_usdt", d.RateCNYPerUSDT)
      .Field("credit_usd", d.CreditUSD)
      .Field("bonus_status", d.BonusStatus)
      .Field("bonus_usd", d.BonusUSD)
      .Field("created_at", d.CreatedAt)
      .Finish();
}
// "bonus_status" and "bonus_usd" are omitted when empty; the other eleven members, "tx_hash" and
// "created_at" included, are always written.
json::Value toJson(const USDTDeposit& d) {
  return json::Object()
      .Put("id", d.ID)
      .Put("chain_id", d.ChainID)
      .Put("token_symbol", d.TokenSymbol)
      .Put("tx_hash", d.TxHash)
      .Put("amount_usdt", d.AmountUSDT)
      .Put("confirmations", d.Confirmations)
      .Put("required_confirmations", d.RequiredConfirmations)
      .Put("status", d.Status)
      .Put("rate_cny_per_usdt", d.RateCNYPerUSDT)
      .Put("credit_usd", d.CreditUSD)
      .PutOmitEmpty("bonus_status", d.BonusStatus)
      .PutOmitEmpty("bonus_usd", d.BonusUSD)
      .Put("created_at", d.CreatedAt);
}

base::Error fromJson(json::Reader& r, USDTBootstrap& b) {
  return r.Field("user", b.User)
      .Field("rate", b.Rate)
      .Field("pricing", b.Pricing)
      .Field("supported_tokens", b.SupportedTokens)
      .Field("chains", b.Chains)
      .Field("deposits", b.Deposits)
      .Field("server_time", b.ServerTime)
      .Finish();
}
// Only "server_time" is optional here. Every other member is written with Put, so "chains" and
// "deposits" are present even when they hold nothing.
json::Value toJson(const USDTBootstrap& b) {
  return json::Object()
      .Put("user", b.User)
      .Put("rate", b.Rate)
      .Put("pricing", b.Pricing)
      .Put("supported_tokens", b.SupportedTokens)
      .Put("chains", b.Chains)
      .Put("deposits", b.Deposits)
      .PutOmitEmpty("server_time", b.ServerTime);
}

base::Error fromJson(json::Reader& r, USDTStatus& s) {
  return r.Field("balance", s.Balance)
      .Field("rate", s.Rate)
      .Field("first_bonus_elig", s.FirstBonusElig)
      .Field("first_bonus_state", s.FirstBonusState)
      .Field("deposits", s.Deposits)
      .Field("server_time", s.ServerTime)
      .Finish();
}
// Three of the six members may be omitted: "rate", "first_bonus_state" and "server_time".
// "balance", "first_bonus_elig" and "deposits" are always written. "rate" is optional here but
// always written by the USDTBootstrap form.
json::Value toJson(const USDTStatus& s) {
  return json::Object()
      .Put("balance", s.Balance)
      .PutOmitEmpty("rate", s.Rate)
      .Put("first_bonus_elig", s.FirstBonusElig)
      .PutOmitEmpty("first_bonus_state", s.FirstBonusState)
      .Put("deposits", s.Deposits)
      .PutOmitEmpty("server_time", s.ServerTime);
}

}  // namespace platform
