// The site's wallet records: top-up settings, orders and payments, redeemed
// codes, and the USDT deposit service. Amounts of top-up orders are in yuan;
// the balance credited is the amount times the top-up multiplier.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/catalog.h"
#include "platform/tokens.h"

namespace platform {

// One payment method of the checkout.
struct Method {
  std::string PaymentType;  // "payment_type"
  std::string DisplayName;  // "display_name"
  std::string Currency;     // "currency": "CNY" or "USD" are kept
  double SingleMin = 0;     // "single_min": smallest single payment, 0 = none
  double SingleMax = 0;     // "single_max": largest single payment, 0 = none
};

struct BonusTier {
  double MinAmount = 0;     // "min_amount"
  double BonusPercent = 0;  // "bonus_percent"
};

// The site's top-up settings. Methods holds only "alipay" and "wxpay", and
// only when priced in CNY or USD.
struct Checkout {
  std::map<std::string, Method> Methods;  // "methods"
  bool BalanceDisabled = false;           // "balance_disabled"
  double Multiplier = 0;                  // "balance_recharge_multiplier"
  double FeeRate = 0;                     // "recharge_fee_rate"
  std::vector<BonusTier> BonusTiers;      // "recharge_bonus_tiers"
  std::string BonusMode;                  // "recharge_bonus_mode": "discount" lowers the price paid
  std::string BonusNotice;                // "recharge_bonus_notice"
  std::string HelpText;                   // "help_text"

  // The amount to pay for amount yuan: in discount mode, the tier with the
  // largest min_amount not above it (the later one among equals) takes its
  // percentage off, rounded half away from zero to the fen; otherwise the amount.
  double Pay(double amount) const;
};

// The answer to placing an order.
struct Payment {
  std::int64_t OrderID = 0;  // "order_id", >= 1
  double Amount = 0;         // "amount"
  double PayAmount = 0;      // "pay_amount": after discount
  double BonusAmount = 0;    // "bonus_amount"
  std::string Currency;      // "currency"
  std::string Status;        // "status"
  std::string PaymentType;   // "payment_type"
  std::string PayURL;        // "pay_url": hosted payment page
  std::string QRCode;        // "qr_code": text to show as a QR code
  std::string ExpiresAt;     // "expires_at"
  std::string ResultType;    // "result_type"
};

struct Order {
  std::int64_t ID = 0;      // "id"
  double Amount = 0;        // "amount"
  double PayAmount = 0;     // "pay_amount"
  std::string Currency;     // "currency"
  std::string Status;       // "status": PENDING, PAID, RECHARGING, COMPLETED, FAILED, EXPIRED, CANCELLED, REFUNDED, PARTIALLY_REFUNDED
  std::string PaymentType;  // "payment_type"
  std::string OrderType;    // "order_type": "balance" for top-ups
  std::string ExpiresAt;    // "expires_at"
  std::string CreatedAt;    // "created_at"
};

struct RedeemResult {
  std::string Type;                            // "type": never empty in an accepted answer
  double Value = 0;                            // "value": always present in an accepted answer
  std::optional<double> NewBalance;            // "new_balance", omitted when null
  std::optional<int> NewConcurrency;           // "new_concurrency", omitted when null
  std::optional<std::int64_t> GroupID;         // "group_id", omitted when null
  std::string GroupName;                       // "group_name", omitted when empty
  std::optional<int> ValidityDays;             // "validity_days", omitted when null
};

// One row of the redemption history.
struct Redemption {
  std::int64_t ID = 0;                    // "id"
  std::string Code;                       // "code"
  std::string Type;                       // "type"
  double Value = 0;                       // "value"
  std::string Status;                     // "status"
  std::optional<std::string> UsedAt;      // "used_at", omitted when null
  std::string CreatedAt;                  // "created_at"
  std::string Notes;                      // "notes", omitted when empty
  std::optional<std::int64_t> GroupID;    // "group_id", omitted when null
  std::optional<platform::Group> Group;   // "group", omitted when null
  std::optional<int> ValidityDays;        // "validity_days", omitted when null
};

// ---- USDT deposit service (plain JSON answers) ----

struct USDTEmbedConfig {
  bool Visible = false;                      // "visible": the USDT method is offered
  double FeePercent = 0;                     // "fee_percent"
  double BonusUSD = 0;                       // "bonus_usd"
  std::vector<std::string> SupportedTokens;  // "supported_tokens", omitted when empty
};

struct USDTRate {
  double MarketRateCNY = 0;     // "market_rate_cny"
  double EffectiveRateCNY = 0;  // "effective_rate_cny"
  double Multiplier = 0;        // "multiplier"
  double FeePercent = 0;        // "fee_percent"
  double RMBToUSDRatio = 0;     // "rmb_to_usd_ratio"
  std::string Source;           // "source"
  std::string UpdatedAt;        // "updated_at", omitted when empty
  bool Stale = false;           // "stale", omitted when false
};

struct USDTPricing {
  double FeePercent = 0;          // "fee_percent"
  double RMBToUSDRatio = 0;       // "rmb_to_usd_ratio"
  double RateMultiplier = 0;      // "rate_multiplier"
  bool FirstBonusOn = false;      // "first_bonus_on"
  double FirstBonusUSD = 0;       // "first_bonus_usd"
  bool FirstBonusElig = false;    // "first_bonus_elig"
  std::string FirstBonusState;    // "first_bonus_state", omitted when empty
};

struct USDTChain {
  std::string ID;                        // "id"
  std::string Name;                      // "name"
  std::string ShortName;                 // "short_name"
  std::string Family;                    // "family"
  std::vector<std::string> Tokens;       // "tokens"
  bool Recommended = false;              // "recommended"
  std::string Hint;                      // "hint", omitted when empty
  std::string MinDepositUSDT;            // "min_deposit_usdt" (decimal text)
  std::int64_t RequiredConfirmations = 0;  // "required_confirmations"
  std::string Address;                   // "address": deposit address
  std::string QRDataURL;                 // "qr_data_url", omitted when empty; only PNG data URLs are kept
};

struct USDTDeposit {
  std::int64_t ID = 0;                     // "id"
  std::string ChainID;                     // "chain_id"
  std::string TokenSymbol;                 // "token_symbol"
  std::string TxHash;                      // "tx_hash"
  std::string AmountUSDT;                  // "amount_usdt" (decimal text)
  std::int64_t Confirmations = 0;          // "confirmations"
  std::int64_t RequiredConfirmations = 0;  // "required_confirmations"
  std::string Status;                      // "status"
  double RateCNYPerUSDT = 0;               // "rate_cny_per_usdt"
  double CreditUSD = 0;                    // "credit_usd"
  std::string BonusStatus;                 // "bonus_status", omitted when empty
  double BonusUSD = 0;                     // "bonus_usd", omitted when 0
  std::string CreatedAt;                   // "created_at"
};

struct USDTBootstrap {
  platform::User User;                       // "user"
  USDTRate Rate;                             // "rate"
  USDTPricing Pricing;                       // "pricing"
  std::vector<std::string> SupportedTokens;  // "supported_tokens"
  std::vector<USDTChain> Chains;             // "chains" (never null)
  std::vector<USDTDeposit> Deposits;         // "deposits" (never null)
  std::string ServerTime;                    // "server_time", omitted when empty
};

struct USDTStatus {
  double Balance = 0;                      // "balance"
  std::optional<USDTRate> Rate;            // "rate", omitted when null
  bool FirstBonusElig = false;             // "first_bonus_elig"
  std::string FirstBonusState;             // "first_bonus_state", omitted when empty
  std::vector<USDTDeposit> Deposits;       // "deposits" (never null)
  std::string ServerTime;                  // "server_time", omitted when empty
};

// The only accepted form of a top-up amount: plain decimal yuan with at most
// two decimals, positive, shorter than 13 bytes after trimming.
base::Error ParseAmount(std::string_view text, double& out);

}  // namespace platform
