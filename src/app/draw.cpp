// The image tool hand-off: connecting an image group to the gateway's image
// tool for coding agents (Draw "connect"), undoing it exactly (Draw "undo"),
// a test picture (Sketch), the image links of the chat application and the
// snapshot's view of the image tool.
#include "app/draw.h"

#include <algorithm>
#include <set>

#include "app/caches.h"
#include "app/draw_receipt.h"
#include "app/models.h"
#include "app/service.h"
#include "app/targets.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "localstate/store_impl.h"
#include "platform/client.h"

namespace app {

// Drawn carries every Connection field, so the page reads the same keys it gets after a
// connection. On top of those it adds "model" when one was chosen, and "models", which is an empty
// array rather than null when there are none.
nlohmann::ordered_json toJson(const Drawn& d) {
  base::json::Value o = toJson(static_cast<const Connection&>(d));
  if (!d.Model.empty()) o["model"] = d.Model;
  o["models"] = d.Models;  // [] when none, never null
  return o;
}

nlohmann::ordered_json toJson(const Sketch& s) {
  return base::json::Object().PutOmitEmpty("model", s.Model).Put("image", s.Image).Build();
}

// "last_used_at" is left out when the key has never been used, because imageLinks passes an empty
// string in that case.
nlohmann::ordered_json toJson(const ImageLink& l) {
  return base::json::Object()
      .Put("group_id", l.GroupID)
      .Put("key_id", l.KeyID)
      .PutOmitEmpty("last_used_at", l.LastUsedAt)
      .Build();
}

// This is the preference order defaultImage walks. The vector is a function-local static, built
// once on the first call.
const std::vector<std::string>& preferredImageModels() {
  static const std::vector<std::string> v = {"gpt-image-2", "gpt-image-1.5", "gpt-image-1", "grok-imagine-image"};
  return v;
}

// Keeps, in listing order, the listed models that modelKind classes as "image" and that
// notForDrawing does not exclude. The billing mode comes from the group's price facts. When the
// group or the model has no pricing there, the mode stays empty and modelKind judges by the id
// alone.
std::vector<std::string> imageModels(const std::vector<platform::Model>& listed, const PriceFacts& facts,
                                     std::int64_t group) {
  const platform::PlazaGroup* pg = facts.group(group);
  std::vector<std::string> out;
  for (const auto& m : listed) {
    std::string mode;
    if (pg)
      for (const auto& pm : pg->Models)
        if (pm.Name == m.ID) {
          if (pm.Pricing) mode = pm.Pricing->BillingMode;
          break;
        }
    if (modelKind(m.ID, mode) == "image" && !notForDrawing(m.ID)) out.push_back(m.ID);
  }
  return out;
}

// The choice order is: the previous model if it is still offered, then the preference list, then
// the first listed model, else empty. Example: models {"a","gpt-image-1"}, previous "x", platform
// "openai" gives "gpt-image-1". On "grok", "grok-imagine-image" is moved to the front; its later
// duplicate never matters because the first offered id returns.
std::string defaultImage(const std::vector<std::string>& models, std::string_view previous,
                         std::string_view platform) {
  auto offered = [&](std::string_view id) { return std::find(models.begin(), models.end(), id) != models.end(); };
  if (!previous.empty() && offered(previous)) return std::string(previous);
  std::vector<std::string> order = preferredImageModels();
  if (platform == "grok") order.insert(order.begin(), "grok-imagine-image");
  for (const auto& id : order)
    if (offered(id)) return id;
  return models.empty() ? std::string() : models.front();
}

// Returns the cheapest site price of one picture: SiteCall, lowered by any cheaper Site in Each.
// Example: SiteCall 0.2 with Each sites 0.15 and 0.3 gives 0.15. It is empty when the group, the
// model or a per-call price is unknown.
std::optional<double> picturePrice(const PriceFacts& facts, std::int64_t group, std::string_view model) {
  const platform::PlazaGroup* pg = facts.group(group);
  if (!pg) return std::nullopt;
  for (const auto& pm : pg->Models) {
    if (pm.Name != model) continue;
    auto p = modelPrice(*pg, pm, facts.topUp);
    if (!p || !p->SiteCall) return std::nullopt;
    double low = *p->SiteCall;
    for (const auto& c : p->Each) low = std::min(low, c.Site);
    return low;
  }
  return std::nullopt;
}

// Builds the Markdown note handed to agents along with the tool. codexDraws picks which of two
// lines about the agent's built-in image tool is written.
std::string drawNote(std::string_view groupName, std::string_view model, bool codexDraws) {
  std::string note = "## 生图\n";
  note += "- 用户要画图或改图时，调用 MCP 服务 magpie-image 的 generate_image，图存进项目的 generated-images/。"
          "它现在用Korvelin专线「";
  note += groupName;
  note += "」的 ";
  note += model;
  note += "；generate_image 没有选模型的参数，换模型请用户在Korvelin里换。\n";
  note += codexDraws ? "- 用户点名要 gpt-image-2 时，在 Codex 里改用 Codex 自带的生图工具。\n"
                     : "- 不要用 Codex 自带的生图工具：这台电脑没有接入 gpt-image-2 专线，它会失败。\n";
  note += "- 一次只用一个生图工具，不要两个都画。";
  return note;
}

// Returns one link per image-capable group that has a key made for the chat hand-off purpose on
// this device. Groups without such a key are skipped.
std::vector<ImageLink> imageLinks(const localstate::Store& store, std::string_view device, std::int64_t user,
                                  const std::vector<platform::Group>& groups, const std::vector<platform::Key>& keys) {
  std::vector<ImageLink> out;
  for (const auto& g : groups) {
    if (!g.AllowImageGeneration) continue;
    auto k = madeKey(store, device, user, g.ID, keys, kCherryKey);
    if (!k) continue;
    out.push_back(ImageLink{g.ID, k->ID, k->LastUsedAt.value_or("")});
  }
  return out;
}

namespace {

const char* kSketchPrompt = "一只橘色的小猫趴在笔记本电脑的键盘上睡觉，扁平插画风格，暖色调";

// The model name of a provider-qualified model: the text after the first "/".
std::string modelName(std::string_view full) {
  const auto slash = full.find('/');
  return std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
}

// The failure, with its text copied into the answer that travels beside it.
base::Error recorded(Drawn& out, base::Error e) {
  out.Error = e.Message();
  return e;
}

// The agent rows a receipt keeps: those that got the tool or the note,
// without the desktop application's passing state.
std::vector<engine::Result> receiptTools(const std::vector<engine::Result>& rows) {
  std::vector<engine::Result> out;
  for (const auto& r : rows)
    if (r.Status == engine::status::Configured || r.Status == engine::status::Already ||
        r.Status == engine::status::Noted) {
      out.push_back(r);
      out.back().App.clear();
    }
  return out;
}

}  // namespace

// ---- operations --------------------------------------------------------------------

base::Error Service::Draw(const base::Context& ctx, const DrawRequest& req, Drawn& out) {
  // out is reset so nothing from a reused answer carries over. The gate is held for the whole
  // change. An engine without the Drawer capability is refused before any site call.
  out = Drawn{};
  out.Stage = "checking";
  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return recorded(out, e);
  auto* drawer = engine::Capability<engine::Drawer>(&engine());
  if (!drawer) return recorded(out, MakeFault(code::Unavailable, "当前环境不能设置 Magpie Image"));
  base::Error err;
  if (req.Action == "connect")
    err = drawConnect(ctx, *drawer, req, out);
  else if (req.Action == "undo")
    err = undraw(ctx, *drawer, req, out);
  else
    err = MakeFault(code::InvalidRequest, "不支持的生图操作");
  // Failures from either branch are copied into out.Error here only once. That is why drawConnect
  // and undraw return their errors without recording them.
  if (err) out.Error = err.Message();
  return err;
}

// The steps must run in this order: the key, the image models, the chosen model, the gateway
// import, then the receipt, then the tool change. Each later step needs the provider id or model
// that an earlier one produced.
base::Error Service::drawConnect(const base::Context& ctx, engine::Drawer& drawer, const DrawRequest& req,
                                 Drawn& out) {
  const std::string base = platform().BaseURL();
  KeyPick pick;
  auto prepare = [&](const platform::User&, const platform::Group& group) -> base::Error {
    if (!group.AllowImageGeneration) return MakeFault("not_image_channel", "这个分组没有生图权限");
    if (!drawable(group)) return MakeFault("not_drawable", "Magpie Image 还不能用这个分组的协议生图");
    if (auto e = drawer.DrawReady(ctx)) {
      if (const auto* old = engine::AsOutdated(e))
        return MakeFault("magpie_outdated", old->Text() + "；点“一键升级 Magpie”换成最新版后再接入");
      return e;
    }
    return engine().Prepare(ctx);
  };
  // The same journal and key as a connection of the group: never an explicit key.
  base::Error err = keyFor(ctx, req.GroupID, 0, req.Recreate, out.Stage, prepare, kConnectionKey, pick);
  out.KeyID = pick.Key.ID;
  out.KeyCreated = pick.Created;
  if (err) return err;
  const std::int64_t user = pick.User.ID;
  const platform::Group& group = pick.Group;

  out.Stage = "loading_models";
  std::vector<platform::Model> listed;
  if (auto e = platform().Models(ctx, pick.Key, group, listed)) return e;
  const PriceFacts facts = prices(ctx, user);
  out.Models = imageModels(listed, facts, group.ID);
  if (out.Models.empty()) return MakeFault("no_image_model", "这个分组没有列出生图模型");

  StoredDraw old;
  if (auto e = readDrawReceipt(store(), old)) return e;
  std::string previous;
  // The previous model only counts when the receipt belongs to this user and group. The receipt
  // stores the provider-qualified name, so modelName strips the prefix before comparing against
  // out.Models.
  if (old.receipt && old.receipt->UserID == user && old.receipt->GroupID == group.ID)
    previous = modelName(old.receipt->Model);
  // An explicit model is checked against the group's image models. The default path can still
  // return an empty id when no model is offered, but out.Models was already found non-empty above.
  const std::string model = req.Model.empty() ? defaultImage(out.Models, previous, group.Platform) : req.Model;
  if (std::find(out.Models.begin(), out.Models.end(), model) == out.Models.end())
    return MakeFault(code::InvalidRequest, "这个分组没有这个生图模型");

  // A model switched off in the models panel is switched on again, so the
  // import below carries it.
  ModelChoice choice;
  // When no choice can be read, nothing is switched back on or written. The remove/erase drops
  // every occurrence of the model, and the store is written only when one was found.
  if (!readChoice(store(), user, group.ID, choice)) {
    auto off = std::remove(choice.Off.begin(), choice.Off.end(), model);
    if (off != choice.Off.end()) {
      choice.Off.erase(off, choice.Off.end());
      if (auto e = store().Write(choiceName(user, group.ID), choice)) return e;
    }
  }

  std::vector<std::string> models;
  for (const auto& m : chosen(store(), user, group.ID, listed)) models.push_back(m.ID);
  engine::Provider provider;
  if (auto e = providerFor(base, user, models, pick.Key, group, provider)) return e;
  provider.Icon = providerIcon(opts_.icons, opts_.vendorFirst, group);

  out.Stage = "applying";
  engine::Applied applied;
  base::Error applyErr = engine().Apply(ctx, provider, false, applied);
  toolsChanged();
  out.ProviderID = applied.ProviderID;
  out.Imported = applied.Imported;
  out.ModelsReady = applied.ModelsReady;
  if (applyErr) return applyErr;
  if (!(applied.Imported && applied.ModelsReady))
    return MakeFault("engine_unverified", "引擎未确认导入和模型目录，未标记完成");

  followChains(ctx, user, group.ID, applied.ProviderID);
  // As after a connection: the import stands even when the note was not written.
  (void)noteImported(user, group.ID);
  out.Stage = "drawing";
  // Example: provider "p1" and model "gpt-image-2" give "p1/gpt-image-2", the form both the drawer
  // and the receipt use.
  const std::string full = applied.ProviderID + "/" + model;

  engine::Drawing current;
  if (auto e = drawer.GetDrawing(ctx, current)) return e;
  // The set-up before the program's first change is kept for as long as the
  // gateway still shows the program's own model; otherwise the set-up found
  // now is the one to go back to.
  auto firstBefore = [&old](const engine::Drawing& setup) {
    // Example: the receipt holds "p1/gpt-image-2" and the gateway still shows "p1/gpt-image-2", so
    // the receipt's Before is kept. Otherwise the setup found now is the one to restore later.
    return old.receipt && old.receipt->Model == setup.Model ? old.receipt->Before : setup;
  };
  // Written before Draw with no tools, so a run that stops mid-change still leaves the setup to go
  // back to.
  DrawReceipt receipt{user, group.ID, full, firstBefore(current), {}};
  if (auto e = writeDrawReceipt(store(), receipt)) return e;

  const std::string note = drawNote(group.Name, model, codexDraws(ctx, user));
  engine::Drawing before;
  std::vector<engine::Result> rows;
  base::Error drawErr = drawer.Draw(ctx, full, note, before, rows);
  toolsChanged();
  // The message joins both failures while keeping drawErr as the cause, so callers still see the
  // drawing failure itself.
  if (drawErr) {
    // The gateway was not changed: the receipt goes back to what it was.
    if (auto e = restoreDrawReceipt(store(), old))
      return base::Error::WithCause(
          drawErr.Message() + "；另外没能把本地记录 " + kDrawRecord + " 还原：" + e.Message(), drawErr);
    return drawErr;
  }

  out.Model = full;
  out.Results = rows;
  receipt.Before = firstBefore(before);
  receipt.Tools = receiptTools(rows);
  if (auto e = writeDrawReceipt(store(), receipt)) return e;
  // Failed or Manual rows make the result partial. Unlike Connect, an empty row list still counts
  // as complete.
  bool partial = false;
  for (const auto& r : rows)
    if (r.Status == engine::status::Failed || r.Status == engine::status::Manual) partial = true;
  out.Stage = partial ? "partial" : "complete";
  return {};
}

// Undo only proceeds for a receipt of the signed-in user and the requested group. The record is
// removed only after Undraw succeeds, so a failed undo can be retried with the same receipt.
base::Error Service::undraw(const base::Context& ctx, engine::Drawer& drawer, const DrawRequest& req, Drawn& out) {
  platform::User user;
  if (auto e = platform().Me(ctx, user)) return e;
  StoredDraw old;
  if (auto e = readDrawReceipt(store(), old)) return e;
  if (!old.receipt || old.receipt->UserID != user.ID || old.receipt->GroupID != req.GroupID)
    return MakeFault("not_drawing", "Magpie Image 现在不是用Korvelin的这个分组生图");
  // Marks tool state stale before Undraw, so a partly applied undo is rescanned either way.
  toolsChanged();
  if (auto e = drawer.Undraw(ctx, old.receipt->Model, old.receipt->Before)) return e;
  if (auto e = store().Remove(kDrawRecord)) return e;
  out.Stage = "undone";
  return {};
}

// Returns true when some group with a usable connection key on this device offers gpt-image-2
// (matched case-insensitively) and the model is not switched off. Any failure to read groups or
// keys gives false.
bool Service::codexDraws(const base::Context& ctx, std::int64_t user) {
  std::vector<platform::Group> groups;
  std::vector<platform::Key> keys;
  if (platform().Groups(ctx, groups) || platform().Keys(ctx, keys)) return false;
  const PriceFacts facts = prices(ctx, user);
  const auto now = clock().Now();
  for (const auto& g : groups) {
    auto key = madeKey(store(), Device(), user, g.ID, keys, kConnectionKey);
    if (!key || !key->Usable(now)) continue;
    ModelChoice choice;
    std::set<std::string> off;
    if (!readChoice(store(), user, g.ID, choice)) off.insert(choice.Off.begin(), choice.Off.end());
    bool known = false;
    for (const auto& m : groupModels(*this, ctx, user, keys, true, g, facts, known))
      if (base::AsciiLower(m.ID) == "gpt-image-2" && !off.count(m.ID)) return true;
  }
  return false;
}

// The image model, the preference list and any outdated notice are always reported. The group,
// tools and price are filled only when a readable receipt names the gateway's current model and
// this user.
MagpieImage Service::magpieImage(const base::Context& ctx, engine::Drawer& drawer, std::int64_t user) {
  MagpieImage m;
  m.Model = drawer.ImageModel(ctx);
  m.First = preferredImageModels();
  if (auto e = drawer.DrawReady(ctx))
    if (const auto* old = engine::AsOutdated(e)) m.Outdated = *old;
  if (m.Model.empty()) return m;
  // A damaged receipt only hides the group here; the operations that would
  // change it say so.
  StoredDraw stored;
  if (readDrawReceipt(store(), stored) || !stored.receipt) return m;
  const DrawReceipt& r = *stored.receipt;
  if (r.Model != m.Model || r.UserID != user) return m;
  m.GroupID = r.GroupID;
  m.Tools = r.Tools;
  m.Price = picturePrice(prices(ctx, user), r.GroupID, modelName(m.Model));
  return m;
}

// The gate is taken and released at once inside the inner block. ctx.Err is checked before err, so
// a cancelled sketch reports the cancellation rather than "sketch_failed".
base::Error Service::Sketch(const base::Context& ctx, app::Sketch& out) {
  out = app::Sketch{};
  {
    // Never starts while a change runs, but does not hold others up while
    // the picture is drawn (that can take minutes).
    Gated lock(*this, ctx);
    if (auto e = lock.Err()) return e;
  }
  auto* drawer = engine::Capability<engine::Drawer>(&engine());
  if (!drawer) return MakeFault(code::Unavailable, "当前环境不能用 Magpie Image 画图");
  engine::Picture picture;
  base::Error err = drawer->Sketch(ctx, kSketchPrompt, picture);
  if (auto e = ctx.Err()) return e;
  if (err) return MakeFault("sketch_failed", err.Message());
  out.Model = picture.Model;
  // Example: type "image/png" gives "data:image/png;base64,…", which the page can show directly.
  out.Image = "data:" + picture.Type + ";base64," + base::Base64Encode(picture.Data);
  return {};
}

// The groups last seen are reused only when they belong to the cached user. A user id of 0, or
// another user, fetches Me and Groups from the site instead. Keys are always fetched fresh.
base::Error Service::ImageLinks(const base::Context& ctx, std::vector<ImageLink>& out) {
  Reading lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  out.clear();
  platform::User user = platform().CurrentUser();
  std::vector<platform::Group> groups;
  bool known = false;
  if (user.ID != 0) {
    std::lock_guard<std::mutex> g(caches().seenMu);
    if (caches().groupsUser == user.ID) {
      groups = caches().groupsSeen;
      known = true;
    }
  }
  if (!known) {
    if (auto e = platform().Me(ctx, user)) return e;
    if (auto e = platform().Groups(ctx, groups)) return e;
  }
  std::vector<platform::Key> keys;
  if (auto e = platform().Keys(ctx, keys)) return e;
  out = imageLinks(store(), Device(), user.ID, groups, keys);
  return {};
}

}  // namespace app
