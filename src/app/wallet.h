// The wallet page's back end: one read of everything the page shows, top-up
// orders that a payment journal keeps from ever being placed twice for one
// request id, redeemed codes, and the USDT deposit reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "platform/tokens.h"
#include "platform/wallet.h"

namespace app {

// Everything the wallet page shows. A piece that could not be read leaves its
// zero value and says why in its own error member.
struct Wallet {
  platform::User User;                                  // "user", fresh with the balance
  platform::Checkout Checkout;                          // "checkout", zero when unreadable
  std::optional<platform::USDTEmbedConfig> USDTConfig;  // "usdt_config", only when the method is visible
  std::vector<platform::Order> Orders;                  // "orders", the 8 newest balance orders
  std::vector<platform::Redemption> Redemptions;        // "redemptions", the 10 newest
  std::string CheckoutError;                            // "checkout_error", omitted when empty
  std::string OrderError;                               // "order_error", omitted when empty
  std::string RedemptionError;                          // "redemption_error", omitted when empty
};
nlohmann::ordered_json toJson(const Wallet& w);

// The answer of placing or following a top-up order.
struct PaymentResult {
  std::string RequestID;                      // "request_id", omitted when empty
  std::int64_t OrderID = 0;                   // "order_id", omitted when 0
  std::string State = "unknown";              // "unknown", "pending", "processing", "credited", "closed"
  std::optional<platform::Payment> Payment;   // "payment": the placed order with its pay link and QR text
  std::optional<platform::Order> Order;       // "order": the order as last read
  std::optional<double> Balance;              // "balance": after crediting
  std::string BalanceError;                   // "balance_error", omitted when empty
  // "qr_image", omitted when empty: the payment's qr_code drawn as a QR code
  // (an SVG data URL), so the page can show it to be scanned with a phone.
  std::string QRImage;
};
nlohmann::ordered_json toJson(const PaymentResult& r);

// Failure codes of the wallet operations.
namespace code {
inline constexpr const char* RequestConflict = "request_conflict";
inline constexpr const char* PaymentUncertain = "payment_uncertain";
inline constexpr const char* JournalUnavailable = "journal_unavailable";
inline constexpr const char* PaymentJournalFailed = "payment_journal_failed";
inline constexpr const char* OrderUnverified = "order_unverified";
inline constexpr const char* PaymentUnavailable = "payment_unavailable";
inline constexpr const char* RedeemUncertain = "redeem_uncertain";
inline constexpr const char* RedeemCodeUsed = "redeem_code_used";
inline constexpr const char* RedeemCodeNotFound = "redeem_code_not_found";
inline constexpr const char* RedeemCodeLocked = "redeem_code_locked";
inline constexpr const char* RedeemCodeInvalid = "redeem_code_invalid";
inline constexpr const char* RedeemCodeUnsupportedType = "redeem_code_unsupported_type";
}  // namespace code

// A failure that aborts the whole wallet read: the call's context ended, or
// the site refused the session (HTTP 401 or 403). Anything else only empties
// the piece it hit.
bool walletFatal(const base::Context& ctx, const base::Error& err);

// The page's state of a site order status (exact, upper case): "pending",
// "processing", "credited", "closed", or "unknown" for anything else.
std::string paymentState(std::string_view status);

// The payment journal's record name for a user and request id: the request id
// enters as the first 12 bytes of its SHA-256 digest in hex.
std::string paymentName(std::int64_t user, std::string_view requestID);
// The order record's name, which keeps the pay link of an order placed here.
std::string orderName(std::int64_t user, std::int64_t order);

// A stable request id: 16 to 128 bytes with no white space around it.
bool validRequestID(std::string_view id);

// A site refusal of a redemption as the page understands it: a Fault with its
// own code and sentence; anything the table does not know comes back unchanged.
base::Error redeemFault(const base::Error& err);

}  // namespace app
