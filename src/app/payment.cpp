// Placing and following top-up orders. A payment journal, one record per
// user and page-chosen request id, is written before the order is sent, so
// the same request can never place a second order: not after a double click,
// a retry, or a crash between sending and hearing back.
#include <utility>

#include "app/fault.h"
#include "app/qr.h"
#include "app/requests.h"
#include "app/service.h"
#include "app/wallet.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "localstate/store_impl.h"
#include "platform/client.h"
#include "platform/json_forms.h"

namespace app {

namespace {

constexpr const char* kBadOrderID = "订单编号无效";
constexpr const char* kMixedQuery = "订单查询不能同时携带下单参数";
constexpr const char* kBadRequestID = "下单需要 16–128 字符的稳定 request_id，重试须使用原值";
constexpr const char* kConflict = "同一个 request_id 不能对应不同金额或支付方式";
constexpr const char* kSentUnanswered = "此充值请求已发送但结果未确认，未重复下单；请检查平台订单";
constexpr const char* kSubmitUncertain = "充值下单结果未确认，未自动重试；请检查平台订单";
constexpr const char* kNoOrderID = "本地订单记录缺少编号，未重新下单";
constexpr const char* kJournalFailed = "订单已创建，但本地记录保存失败；请按返回订单编号查询，不要再次付款";
constexpr const char* kRecordFailed = "订单已创建，但支付入口记录保存失败；请在网站查看订单";
constexpr const char* kUnverified = "订单响应归属或类型不符";

constexpr std::size_t kMinRequestID = 16;
constexpr std::size_t kMaxRequestID = 128;

// One placed (or about to be placed) order request.
struct PaymentJournal {
  std::string RequestID;                    // "request_id"
  std::string Amount;                       // "amount": the amount text as received
  std::string Method;                       // "method"
  bool Attempted = false;                   // "attempted": the order request was (about to be) sent
  std::optional<platform::Payment> Answer;  // "payment": the site's answer, once received
};

base::Error fromJson(base::json::Reader& r, PaymentJournal& j) {
  return r.Field("request_id", j.RequestID)
      .Field("amount", j.Amount)
      .Field("method", j.Method)
      .Field("attempted", j.Attempted)
      .Field("payment", j.Answer)
      .Finish();
}

base::json::Value toJson(const PaymentJournal& j) {
  base::json::Object o;
  o.Put("request_id", j.RequestID).Put("amount", j.Amount).Put("method", j.Method).Put("attempted", j.Attempted);
  if (j.Answer) o.Put("payment", platform::toJson(*j.Answer));
  return o.Build();
}

}  // namespace

nlohmann::ordered_json toJson(const PaymentResult& r) {
  base::json::Object o;
  o.PutOmitEmpty("request_id", r.RequestID);
  if (r.OrderID != 0) o.Put("order_id", r.OrderID);
  o.Put("state", r.State);
  if (r.Payment) o.Put("payment", platform::toJson(*r.Payment));
  if (r.Order) o.Put("order", platform::toJson(*r.Order));
  if (r.Balance) o.Put("balance", *r.Balance);
  o.PutOmitEmpty("balance_error", r.BalanceError);
  o.PutOmitEmpty("qr_image", r.QRImage);
  return o.Build();
}

std::string paymentState(std::string_view status) {
  if (status == "PENDING") return "pending";
  if (status == "PAID" || status == "RECHARGING") return "processing";
  if (status == "COMPLETED") return "credited";
  for (std::string_view closed : {"FAILED", "EXPIRED", "CANCELLED", "REFUNDED", "PARTIALLY_REFUNDED"})
    if (status == closed) return "closed";
  return "unknown";
}

std::string paymentName(std::int64_t user, std::string_view requestID) {
  const std::string digest = base::Sha256(requestID);
  return "payment-u" + std::to_string(user) + "-" + base::HexEncode(std::string_view(digest).substr(0, 12)) + ".json";
}

std::string orderName(std::int64_t user, std::int64_t order) {
  return "order-u" + std::to_string(user) + "-" + std::to_string(order) + ".json";
}

bool validRequestID(std::string_view id) {
  return id.size() >= kMinRequestID && id.size() <= kMaxRequestID && base::TrimSpace(id) == id;
}

base::Error Service::Payment(const base::Context& ctx, const PaymentRequest& req, PaymentResult& out) {
  out = PaymentResult{};
  out.RequestID = req.RequestID;
  if (req.OrderID < 0) return MakeFault(code::InvalidRequest, kBadOrderID);
  if (req.OrderID > 0 && (!req.RequestID.empty() || !req.Amount.empty() || !req.Method.empty()))
    return MakeFault(code::InvalidRequest, kMixedQuery);

  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return e;

  base::Error err;
  if (req.OrderID > 0) {
    out.OrderID = req.OrderID;
    err = paymentStatus(ctx, out);
    // An order placed from this computer is known with its pay link and QR
    // text; the site has just confirmed it is this account's.
    platform::Payment placed;
    if (!err && !findPayment(platform().CurrentUser().ID, out.OrderID, placed)) out.Payment = std::move(placed);
  } else {
    err = placeOrder(ctx, req, out);
  }
  // Without a picture the page still offers the payment page itself.
  if (out.Payment && !out.Payment->QRCode.empty() && QRImage(out.Payment->QRCode, out.QRImage)) out.QRImage.clear();
  return err;
}

base::Error Service::placeOrder(const base::Context& ctx, const PaymentRequest& req, PaymentResult& out) {
  platform::Client& site = platform();
  platform::User user;
  if (auto e = site.Me(ctx, user)) return e;
  if (!validRequestID(req.RequestID)) return MakeFault(code::InvalidRequest, kBadRequestID);
  double amount = 0;
  if (auto e = platform::ParseAmount(req.Amount, amount)) return e;

  const std::string name = paymentName(user.ID, req.RequestID);
  PaymentJournal journal;
  if (base::Error readErr = store().Read(name, journal)) {
    // A damaged journal stops here and is left as it is: it may be the only
    // trace of an order that was sent.
    if (!base::IsNotFound(readErr)) return readErr;
    journal = PaymentJournal{req.RequestID, req.Amount, req.Method, false, std::nullopt};
  } else {
    if (journal.RequestID != req.RequestID || journal.Amount != req.Amount || journal.Method != req.Method)
      return MakeFault(code::RequestConflict, kConflict);
    if (journal.Answer) {
      if (journal.Answer->OrderID < 1) return MakeFault(code::JournalUnavailable, kNoOrderID);
      out.OrderID = journal.Answer->OrderID;
      out.Payment = journal.Answer;
      if (auto e = store().Write(orderName(user.ID, out.OrderID), *journal.Answer)) return e;
      return paymentStatus(ctx, out);
    }
    if (journal.Attempted) return MakeFault(code::PaymentUncertain, kSentUnanswered);
  }

  double checked = 0;
  if (auto e = site.ValidatePayment(ctx, req.Amount, req.Method, checked)) return e;

  // The journal says "sent" before anything leaves this computer: a crash
  // from here on can never lead to a second order for this request id.
  journal.Attempted = true;
  if (auto e = store().Write(name, journal)) return e;

  platform::Payment placed;
  // Whatever went wrong, the order may exist: the fault does not carry the
  // cause, so neither an ended call nor a refused session can make the
  // bridge report anything but "unconfirmed".
  if (auto e = site.SubmitPayment(ctx, req.Amount, req.Method, placed))
    return MakeFault(code::PaymentUncertain, kSubmitUncertain);

  out.OrderID = placed.OrderID;
  out.Payment = placed;
  journal.Answer = placed;
  base::Error journalErr = store().Write(name, journal);
  // The order record is written even when the journal could not be: it is
  // what lets the user reopen the order's payment page from here.
  base::Error recordErr = store().Write(orderName(user.ID, placed.OrderID), placed);
  if (journalErr) return MakeFault(code::PaymentJournalFailed, kJournalFailed);
  if (recordErr) return MakeFault(code::PaymentJournalFailed, kRecordFailed);
  return paymentStatus(ctx, out);
}

base::Error Service::paymentStatus(const base::Context& ctx, PaymentResult& out) {
  platform::Client& site = platform();
  out.State = "unknown";
  platform::Order order;
  if (auto e = site.Order(ctx, out.OrderID, order)) return e;
  if (order.ID != out.OrderID || order.OrderType != "balance") return MakeFault(code::OrderUnverified, kUnverified);
  out.State = paymentState(order.Status);
  out.Order = std::move(order);
  if (out.State == "credited") {
    platform::User fresh;
    if (auto e = site.Me(ctx, fresh))
      out.BalanceError = e.Message();
    else
      out.Balance = fresh.Balance;
  }
  return {};
}

}  // namespace app
