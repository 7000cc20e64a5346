// Reading and writing the image tool's receipt.
#include "app/draw_receipt.h"

#include "base/json.h"
#include "localstate/store.h"

namespace app {

// Fields are written in this order, and fromJson reads the same five names back, so a receipt
// written here decodes into the same values.
nlohmann::ordered_json toJson(const DrawReceipt& r) {
  base::json::Value tools = base::json::Value::array();
  for (const auto& t : r.Tools) tools.push_back(engine::toJson(t));
  return base::json::Object()
      .Put("user_id", r.UserID)
      .Put("group_id", r.GroupID)
      .Put("model", r.Model)
      .Put("before", engine::toJson(r.Before))
      .Put("tools", tools)
      .Build();
}

base::Error fromJson(base::json::Reader& r, DrawReceipt& out) {
  return r.Field("user_id", out.UserID)
      .Field("group_id", out.GroupID)
      .Field("model", out.Model)
      .Field("before", out.Before)
      .Field("tools", out.Tools)
      .Finish();
}

namespace {

// A damaged receipt stops the step that needs it: overwriting it would lose
// the set-up an undo must put back.
base::Error damaged(const base::Error& err) {
  // The error names the record file and wraps the store's own error, so the cause stays on the
  // chain.
  return base::Error::Wrap(std::string("Magpie Image 的本地记录 ") + kDrawRecord + " 不可读", err);
}

}  // namespace

// Clears out first, so a missing record leaves receipt empty and raw null. Valid JSON that fails
// lenient decoding, or is not an object, counts as damaged; on success raw keeps the exact JSON
// read, for restoreDrawReceipt.
base::Error readDrawReceipt(const localstate::Store& store, StoredDraw& out) {
  out = StoredDraw{};
  base::json::Value v;
  if (auto err = store.ReadJSON(kDrawRecord, v)) {
    if (base::IsNotFound(err)) return {};
    return damaged(err);
  }
  DrawReceipt r;
  if (base::json::Reader::Decode(v, r, base::json::Mode::Lenient) || !v.is_object())
    return damaged(localstate::ErrDamaged());
  out.receipt = std::move(r);
  out.raw = std::move(v);
  return {};
}

base::Error writeDrawReceipt(const localstate::Store& store, const DrawReceipt& r) {
  return store.WriteJSON(kDrawRecord, toJson(r));
}

base::Error restoreDrawReceipt(const localstate::Store& store, const StoredDraw& old) {
  // No receipt was found before, so removing the record restores that state; otherwise the raw
  // JSON read earlier is written back rather than a re-encoded receipt.
  if (!old.receipt) return store.Remove(kDrawRecord);
  return store.WriteJSON(kDrawRecord, old.raw);
}

}  // namespace app
