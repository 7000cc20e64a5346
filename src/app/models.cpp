// Group model lists, abilities, the user's model choice and the models panel.
#include "app/models.h"

#include <set>

#include "app/caches.h"
#include "app/service.h"
#include "app/targets.h"
#include "base/json.h"
#include "base/text.h"
#include "localstate/store_impl.h"
#include "platform/client.h"

namespace app {

// The "chat", "image" and "known" members are always written, and "image_models" appears only when
// the list of drawing models is not empty.
nlohmann::ordered_json toJson(const Abilities& a) {
  return base::json::Object()
      .Put("chat", a.Chat)
      .Put("image", a.Image)
      .Put("known", a.Known)
      .PutOmitEmpty("image_models", a.Images)
      .Build();
}

// Each model becomes an object with "id" and "on", plus "price" only when one was found; "models"
// is always an array, and it is empty when NeedsKey is set.
nlohmann::ordered_json toJson(const GroupModels& g) {
  base::json::Value models = base::json::Value::array();
  for (const auto& m : g.Models) {
    base::json::Object o;
    o.Put("id", m.ID).Put("on", m.On);
    if (m.Price) o.Put("price", toJson(*m.Price));
    models.push_back(o.Build());
  }
  return base::json::Object()
      .Put("group_id", g.GroupID)
      .PutOmitEmpty("plaza", g.Plaza)
      .PutOmitEmpty("needs_key", g.NeedsKey)
      .Put("models", models)
      .Build();
}

nlohmann::ordered_json toJson(const ModelChoice& c) {
  return base::json::Object().Put("group_id", c.GroupID).Put("off", c.Off).Build();
}

// The entry is returned as a copy taken under the lock, so the caller can keep using it while
// another thread replaces the cached one.
std::optional<ListingCache::Entry> ListingCache::Get(std::int64_t key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// The whole entry for the key is replaced, including its fetch time and model list.
void ListingCache::Put(std::int64_t key, Entry e) {
  std::lock_guard<std::mutex> g(mu_);
  entries_[key] = std::move(e);
}

// For example, user 7 and group 3 give "models-u7-g3.json".
std::string choiceName(std::int64_t user, std::int64_t group) {
  return "models-u" + std::to_string(user) + "-g" + std::to_string(group) + ".json";
}

// Any store error, such as the record not existing, is returned unchanged; chosen treats every
// error as "nothing switched off".
base::Error readChoice(const localstate::Store& store, std::int64_t user, std::int64_t group, ModelChoice& out) {
  // A stored record is read leniently: it is our own format, and a newer
  // version may add members.
  base::json::Value v;
  if (auto e = store.ReadJSON(choiceName(user, group), v)) return e;
  return base::json::Reader::Decode(v, out, base::json::Mode::Lenient);
}

// With no known list, chat is assumed and image follows the group's flag alone. With a known list,
// chat needs at least one "text" model, and image needs both the flag and at least one drawing
// model; Images is filled even when the flag is off.
Abilities abilitiesOf(const std::vector<ListedModel>& models, bool known, const platform::Group& group) {
  Abilities a;
  if (!known) {
    a.Chat = true;
    a.Image = group.AllowImageGeneration;
    return a;
  }
  for (const auto& m : models) {
    const std::string kind = modelKind(m.ID, m.BillingMode);
    if (kind == "text") a.Chat = true;
    if (kind == "image" && !notForDrawing(m.ID)) a.Images.push_back(m.ID);
  }
  a.Image = group.AllowImageGeneration && !a.Images.empty();
  a.Known = true;
  return a;
}

std::vector<ListedModel> groupModels(Service& s, const base::Context& ctx, std::int64_t user,
                                     const std::vector<platform::Key>& keys, bool full, const platform::Group& group,
                                     const PriceFacts& facts, bool& known) {
  std::vector<ListedModel> out;
  // known is reset first, so each path that returns without finding a list leaves it false.
  known = false;
  // The plaza list wins whenever it names any model; a model without pricing gets an empty billing
  // mode.
  if (const auto* pg = facts.group(group.ID); pg && !pg->Models.empty()) {
    for (const auto& m : pg->Models) out.push_back(ListedModel{m.Name, m.Pricing ? m.Pricing->BillingMode : ""});
    known = true;
    return out;
  }
  const auto now = s.clock().Now();
  // The connection key is tried before the Cherry key, and the first one that yields a listing is
  // used.
  for (const KeyPurpose* purpose : {&kConnectionKey, &kCherryKey}) {
    auto key = madeKey(s.store(), s.Device(), user, group.ID, keys, *purpose);
    if (!key || !key->Usable(now)) continue;
    auto entry = s.caches().listed.Get(key->ID);
    // Only a full listing refetches a missing or stale entry; a failed fetch moves on to the next
    // key and leaves the cache as it was. Otherwise a cached entry of any age is used.
    if (full && (!entry || now - entry->at >= ListingCache::kFresh)) {
      std::vector<platform::Model> models;
      if (s.platform().Models(ctx, *key, group, models)) continue;
      // The entry is stamped with the time taken before the fetch, so its ten minutes count from
      // then.
      entry = ListingCache::Entry{now, std::move(models)};
      s.caches().listed.Put(key->ID, *entry);
    }
    // When the listing is not full and nothing is cached for this key, the next key is tried.
    if (!entry) continue;
    for (const auto& m : entry->models) out.push_back(ListedModel{m.ID, ""});
    known = true;
    return out;
  }
  return out;
}

std::vector<platform::Model> chosen(const localstate::Store& store, std::int64_t user, std::int64_t group,
                                    const std::vector<platform::Model>& models) {
  ModelChoice c;
  std::set<std::string> off;
  // A missing or unreadable record switches nothing off, so every model is kept.
  if (!readChoice(store, user, group, c)) off.insert(c.Off.begin(), c.Off.end());
  std::vector<platform::Model> out;
  for (const auto& m : models)
    if (!off.count(m.ID)) out.push_back(m);
  return out;
}

// ---- operations ----------------------------------------------------------------

base::Error Service::groupFor(const base::Context& ctx, std::int64_t id, platform::User& user,
                              platform::Group& group) {
  if (auto e = platform().Me(ctx, user)) return e;
  std::vector<platform::Group> groups;
  if (auto e = platform().Groups(ctx, groups)) return e;
  // Only a group the account lists under this id, with an empty or "active" status, is accepted.
  for (const auto& g : groups)
    if (g.ID == id && (g.Status.empty() || g.Status == "active")) {
      group = g;
      return {};
    }
  return MakeFault("group_unavailable", "该分组不在当前账户可用列表中");
}

base::Error Service::Models(const base::Context& ctx, std::int64_t groupID, GroupModels& out) {
  Reading lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  // out is reset before any step can fail, so an error still leaves GroupID set.
  out = GroupModels{};
  out.GroupID = groupID;
  platform::User user;
  platform::Group group;
  if (auto e = groupFor(ctx, groupID, user, group)) return e;
  std::vector<platform::Key> keys;
  if (auto e = platform().Keys(ctx, keys)) return e;
  const PriceFacts facts = prices(ctx, user.ID);
  const platform::PlazaGroup* pg = facts.group(group.ID);

  std::vector<platform::Model> list;
  // Only the connection key is used here, and its listing is fetched on every call without going
  // through ListingCache; a failed fetch is returned as the error.
  auto key = madeKey(store(), Device(), user.ID, group.ID, keys, kConnectionKey);
  if (key && key->Usable(clock().Now())) {
    if (auto e = platform().Models(ctx, *key, group, list)) return e;
  } else if (!pg || pg->Models.empty()) {
    out.NeedsKey = true;
    return {};
  } else {
    out.Plaza = true;
    // The plaza list skips empty names and repeated ones, keeping the first occurrence in its
    // order.
    std::set<std::string> seen;
    for (const auto& m : pg->Models)
      if (!m.Name.empty() && seen.insert(m.Name).second) list.push_back(platform::Model{m.Name, ""});
  }
  std::set<std::string> on;
  for (const auto& m : chosen(store(), user.ID, group.ID, list)) on.insert(m.ID);
  std::map<std::string, ModelPrice> priced;
  // Prices come from the plaza even when the list came from the gateway; emplace keeps the first
  // price found for each name.
  if (pg)
    for (const auto& m : pg->Models)
      if (auto p = modelPrice(*pg, m, facts.topUp)) priced.emplace(m.Name, *p);
  // Rows follow the listing's order, and each is on unless the user switched it off.
  for (const auto& m : list) {
    ModelState st{m.ID, on.count(m.ID) > 0, std::nullopt};
    if (auto it = priced.find(m.ID); it != priced.end()) st.Price = it->second;
    out.Models.push_back(std::move(st));
  }
  return {};
}

base::Error Service::ChooseModels(const base::Context& ctx, const ModelChoice& choice) {
  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  platform::User user;
  platform::Group group;
  if (auto e = groupFor(ctx, choice.GroupID, user, group)) return e;
  ModelChoice rec;
  rec.GroupID = group.ID;
  std::set<std::string> seen;
  // Ids are trimmed, and empty or repeated ones are dropped: [" a", "a", "", "b"] is stored as
  // ["a", "b"]. The record replaces the group's previous choice as a whole.
  for (const auto& raw : choice.Off) {
    std::string id = base::TrimSpace(raw);
    if (!id.empty() && seen.insert(id).second) rec.Off.push_back(std::move(id));
  }
  return store().Write(choiceName(user.ID, group.ID), rec);
}

PriceFacts Service::prices(const base::Context& ctx, std::int64_t user) {
  return caches().book.Get(ctx, platform(), opts_.rates, clock(), user);
}

}  // namespace app
