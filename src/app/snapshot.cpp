// The account snapshot: the quick account read and the whole snapshot with
// the computer's part, the imported flags and the channel monitor.
#include "app/snapshot.h"

#include <future>
#include <set>
#include <unordered_map>

#include "app/service.h"
#include "app/targets.h"
#include "base/json.h"
#include "install/installer.h"
#include "localstate/store_impl.h"
#include "platform/client.h"
#include "platform/json_forms.h"

namespace app {

// ---- records ------------------------------------------------------------------

nlohmann::ordered_json toJson(const PreferView& v) {
  // "missing" and "group_name" are left out when empty. The other four keys are always written.
  return base::json::Object()
      .Put("tool", v.Tool)
      .Put("on", v.On)
      .PutOmitEmpty("missing", v.Missing)
      .Put("group_id", v.GroupID)
      .PutOmitEmpty("group_name", v.GroupName)
      .Put("model", v.Model)
      .Build();
}

namespace {

// Starts from the site's own group record, so its members sit at the top level next to the added
// keys. "saving" appears only when present and "imported" only when true.
base::json::Value groupView(const GroupView& g) {
  base::json::Value o = platform::toJson(g.Group);
  o["import_targets"] = g.ImportTargets;
  o["abilities"] = toJson(g.Abilities);
  if (g.Saving) o["saving"] = toJson(*g.Saving);
  if (g.Imported) o["imported"] = true;
  return o;
}

// "secret_available" is written only when false, so the page must read its absence as true.
base::json::Value keyView(const KeyView& k) {
  base::json::Object o;
  o.Put("id", k.ID)
      .Put("name", k.Name)
      .Put("masked", k.Masked)
      .Put("group_id", k.GroupID)
      .Put("group_name", k.GroupName)
      .Put("active", k.Active)
      .PutOmitEmpty("use", k.Use);
  if (!k.SecretAvailable) o.Put("secret_available", false);
  return o.Build();
}

// Every member is optional, so an empty record serialises as {}.
base::json::Value magpieImageView(const MagpieImage& m) {
  base::json::Object o;
  o.PutOmitEmpty("model", m.Model).PutOmitEmpty("first", m.First);
  if (m.Price) o.Put("price", *m.Price);
  o.PutOmitEmpty("group_id", m.GroupID);
  if (!m.Tools.empty()) {
    base::json::Value rows = base::json::Value::array();
    for (const auto& r : m.Tools) rows.push_back(engine::toJson(r));
    o.Put("tools", rows);
  }
  if (m.Outdated) o.Put("outdated", engine::toJson(*m.Outdated));
  return o.Build();
}

}  // namespace

// "signed_in", "user", "groups", "keys", "image_links", "engine", "cherry", "monitor" and
// "fixture" are always present; the arrays may be empty. The other keys appear only when set or
// non-empty.
nlohmann::ordered_json toJson(const Snapshot& s) {
  base::json::Value o = base::json::Object().Put("signed_in", s.SignedIn).Put("user", platform::toJson(s.User));
  base::json::Value groups = base::json::Value::array();
  for (const auto& g : s.Groups) groups.push_back(groupView(g));
  o["groups"] = groups;
  base::json::Value keys = base::json::Value::array();
  for (const auto& k : s.Keys) keys.push_back(keyView(k));
  o["keys"] = keys;
  base::json::Value links = base::json::Value::array();
  for (const auto& l : s.ImageLinks) links.push_back(toJson(l));
  o["image_links"] = links;
  if (s.Pricing) {
    o["pricing"] = base::json::Object()
                       .Put("top_up", s.Pricing->TopUp)
                       .Put("usd_cny", s.Pricing->USDCNY)
                       .Put("fx_source", s.Pricing->FXSource)
                       .PutOmitEmpty("fx_date", s.Pricing->FXDate)
                       .Put("plaza", s.Pricing->Plaza)
                       .Build();
  }
  o["engine"] = engine::toJson(s.Engine);
  o["cherry"] = imageapp::toJson(s.Cherry);
  if (s.MagpieImage) o["magpie_image"] = magpieImageView(*s.MagpieImage);
  if (!s.Tools.empty()) {
    base::json::Value rows = base::json::Value::array();
    for (const auto& r : s.Tools) rows.push_back(engine::toJson(r));
    o["tools"] = rows;
  }
  if (!s.ToolsError.empty()) o["tools_error"] = s.ToolsError;
  if (!s.Prefer.empty()) {
    base::json::Value rows = base::json::Value::array();
    for (const auto& p : s.Prefer) rows.push_back(toJson(p));
    o["prefer"] = rows;
  }
  if (!s.Signins.empty()) o["signins"] = base::json::ToValue(s.Signins);
  o["monitor"] = toJson(s.Monitor);
  if (s.Partial) o["partial"] = true;
  o["fixture"] = s.Fixture;
  return o;
}

// Counts bytes. "sk-abcdefghij12" (15 bytes) gives "sk-abc••••ij12". A key of 10 bytes or fewer
// shows only bullets, so none of its text is shown.
std::string maskKey(const std::string& key) {
  if (key.size() > 10) return key.substr(0, 6) + "••••" + key.substr(key.size() - 4);
  return "••••••••";
}

// ---- journals -----------------------------------------------------------------

bool Service::importedNoted(std::int64_t user, std::int64_t group) {
  // A failed read, whether the journal is missing or unreadable, counts as not imported.
  ConnectionJournal j;
  if (store().Read(journalName(kConnectionKey.name, user, group), j)) return false;
  return j.Imported;
}

// Writes only when the journal reads and is not yet marked, so calling it again does nothing. A
// failed write is wrapped with a message saying the import itself finished.
base::Error Service::noteImported(std::int64_t user, std::int64_t group) {
  const std::string name = journalName(kConnectionKey.name, user, group);
  ConnectionJournal j;
  // An unreadable journal is never overwritten; a missing one has nothing to note.
  if (store().Read(name, j) || j.Imported) return {};
  j.Imported = true;
  if (auto err = store().Write(name, j)) return base::Error::Wrap("导入已完成，但没能记下导入状态", err);
  return {};
}

std::vector<platform::Group> Service::seenGroups(std::int64_t user) {
  std::lock_guard<std::mutex> g(caches().seenMu);
  // The cache holds the groups of the last user whose groups were read. Another user's groups are
  // never returned; an empty list comes back instead.
  if (caches().groupsUser != user) return {};
  return caches().groupsSeen;
}

// When the engine can list its catalogue and the listing succeeds, a group counts as imported if
// any catalogue model starts with the id prefix that providerFor builds. Otherwise the journal
// flag decides. Every group in the list gets an entry.
std::map<std::int64_t, bool> Service::importedGroups(const base::Context& ctx, std::int64_t user,
                                                     const std::vector<platform::Group>& groups) {
  std::map<std::int64_t, bool> out;
  engine::Catalog catalog;
  auto* cataloger = engine::Capability<engine::Cataloger>(&engine());
  const bool listed = cataloger && !cataloger->Catalog(ctx, catalog);
  for (const auto& g : groups) {
    if (listed) {
      // With user 7 and group 12 the prefix is "korvel-u7-g12-k". The trailing "-k" keeps group 1
      // from matching group 12's entries.
      const std::string prefix = "korvel-u" + std::to_string(user) + "-g" + std::to_string(g.ID) + "-k";
      bool any = false;
      for (const auto& m : catalog.Models)
        if (m.rfind(prefix, 0) == 0) {
          any = true;
          break;
        }
      out[g.ID] = any;
    } else {
      out[g.ID] = importedNoted(user, g.ID);
    }
  }
  return out;
}

// ---- the account part ------------------------------------------------------------

base::Error Service::accountPart(const base::Context& ctx, bool full, app::Snapshot& out) {
  // The lists are cleared so that a reused record keeps nothing stale. When signed out, the result
  // is no error and empty lists.
  out.SignedIn = platform().SignedIn();
  out.Fixture = opts_.fixture;
  out.Groups.clear();
  out.Keys.clear();
  out.ImageLinks.clear();
  if (!out.SignedIn) return {};
  platform::User user;
  if (auto err = platform().Me(ctx, user)) return err;
  out.User = user;

  // Three reads at once; each task fills only its own slot, and all three
  // are waited for before any is read.
  auto groupsTask = std::async(std::launch::async, [&] {
    std::vector<platform::Group> v;
    base::Error e = platform().Groups(ctx, v);
    return std::make_pair(e, std::move(v));
  });
  auto keysTask = std::async(std::launch::async, [&] {
    std::vector<platform::Key> v;
    base::Error e = platform().Keys(ctx, v);
    return std::make_pair(e, std::move(v));
  });
  auto factsTask = std::async(std::launch::async, [&] { return prices(ctx, user.ID); });
  // All three results are collected before any early return, so no task outlives the locals it
  // captures by reference.
  auto [groupsErr, groups] = groupsTask.get();
  auto [keysErr, keys] = keysTask.get();
  const PriceFacts facts = factsTask.get();
  // A failed groups read leaves Groups empty, Pricing unset and the cache untouched.
  if (groupsErr) return groupsErr;
  {
    // The cache is written only after a successful groups read. Snapshot falls back to it through
    // seenGroups when a later step fails.
    std::lock_guard<std::mutex> g(caches().seenMu);
    caches().groupsSeen = groups;
    caches().groupsUser = user.ID;
  }
  // Pricing is set only when both the top-up and the exchange rate are positive; a rate of 0
  // leaves it unset.
  if (facts.topUp > 0 && facts.fx.USDCNY > 0)
    out.Pricing = PriceNote{facts.topUp, facts.fx.USDCNY, facts.fx.Source, facts.fx.Date, facts.open};

  for (const auto& g : groups) {
    GroupView v;
    v.Group = g;
    if (!keysErr) {
      bool known = false;
      auto models = groupModels(*this, ctx, user.ID, keys, full, g, facts, known);
      v.Abilities = abilitiesOf(models, known, g);
    } else {
      // Without keys, abilities come from no models with known false, but the groups are still
      // listed.
      v.Abilities = abilitiesOf({}, false, g);
    }
    v.ImportTargets = importTargets(v.Abilities.Chat, v.Abilities.Image, g);
    v.Saving = saving(facts, g);
    out.Groups.push_back(std::move(v));
  }
  // On a keys failure, the groups are already filled while Keys and ImageLinks stay empty.
  if (keysErr) return keysErr;

  const auto now = clock().Now();
  // The name of the first group of each id, and where each key's view sits
  // (the site's key ids are unique: Keys refuses a list that repeats one).
  std::unordered_map<std::int64_t, const std::string*> groupNames;
  // emplace keeps the first name of a repeated group id. The pointers stay valid because
  // out.Groups is not changed again in this function.
  for (const auto& g : out.Groups) groupNames.emplace(g.Group.ID, &g.Group.Name);
  std::unordered_map<std::int64_t, std::size_t> viewAt;
  out.Keys.reserve(keys.size());
  for (const auto& k : keys) {
    KeyView v;
    v.ID = k.ID;
    v.Name = k.Name;
    v.Masked = maskKey(k.Key);
    v.GroupID = k.GroupID;
    // A key belongs to a group only when bound to exactly that one.
    std::optional<std::int64_t> only;
    // GroupIDs {3} gives 3. GroupIDs {3,5} gives no group, so there is no name. An empty GroupIDs
    // falls back to GroupID, which may itself be null.
    if (!k.GroupIDs.empty()) {
      if (k.GroupIDs.size() == 1) only = k.GroupIDs.front();
    } else {
      only = k.GroupID;
    }
    if (only)
      if (auto it = groupNames.find(*only); it != groupNames.end()) v.GroupName = *it->second;
    // now is read once, so every key is judged at the same instant.
    v.Active = k.Usable(now);
    v.SecretAvailable = k.HasSecret();
    viewAt.emplace(v.ID, out.Keys.size());
    out.Keys.push_back(std::move(v));
  }
  const KeyIndex index(keys);
  for (const auto& g : out.Groups)
    for (const KeyPurpose* purpose : {&kConnectionKey, &kCherryKey}) {
      // Connection is checked before cherry, so a key found for both purposes ends up labelled
      // "cherry". A key found for several groups keeps the label from the last group.
      const platform::Key* made = madeKey(store(), Device(), user.ID, g.Group.ID, index, *purpose);
      if (!made) continue;
      if (auto it = viewAt.find(made->ID); it != viewAt.end()) out.Keys[it->second].Use = purpose->label;
    }
  out.ImageLinks = imageLinks(store(), Device(), user.ID, groups, keys);
  return {};
}

// ---- the local part ----------------------------------------------------------------

void Service::localPart(const base::Context& ctx, std::int64_t user,
                        const std::vector<platform::Group>& groups, app::Snapshot& out) {
  // The engine status is always read; the chat application's status only when one is configured.
  out.Engine = engine().Status(ctx);
  // Installable is filled in only when the object is also an installer.
  if (auto* inst = dynamic_cast<install::Installer*>(&engine())) out.Engine.Installable = inst->Installable();
  if (auto* images = opts_.images) {
    out.Cherry = images->Status(ctx);
    if (auto* inst = dynamic_cast<install::Installer*>(images)) out.Cherry.Installable = inst->Installable();
  }
  // When the engine is not installed, MagpieImage and the tool fields stay empty.
  if (!out.Engine.Installed) return;

  if (auto* drawer = engine::Capability<engine::Drawer>(&engine())) {
    out.MagpieImage = magpieImage(ctx, *drawer, user);
  }

  if (auto* lister = engine::Capability<engine::Lister>(&engine())) {
    // The cached tools are copied into the snapshot field by field.
    const ToolsCache& tc = localTools(ctx, *lister, user, groups);
    out.Tools = tc.tools;
    out.ToolsError = tc.error;
    out.Prefer = tc.prefer;
    out.Signins = tc.signins;
  }
}

// ---- operations --------------------------------------------------------------------

base::Error Service::Account(const base::Context& ctx, app::Snapshot& out) {
  Reading lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  app::Snapshot snap;
  // A quick read: full is false. The record is marked partial even when the read fails.
  base::Error err = accountPart(ctx, false, snap);
  snap.Partial = true;
  // Imported comes from the journals alone, with no catalogue listing. It is read only after a
  // successful read for a signed-in user.
  if (!err && snap.SignedIn)
    for (auto& g : snap.Groups) g.Imported = importedNoted(snap.User.ID, g.Group.ID);
  out = std::move(snap);
  return err;
}

base::Error Service::Snapshot(const base::Context& ctx, app::Snapshot& out) {
  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  app::Snapshot snap;
  base::Error err = accountPart(ctx, true, snap);
  if (err) {
    // A failed read may have ended the session (a dead refresh token).
    snap.SignedIn = platform().SignedIn();
    if (snap.SignedIn) {
      const std::int64_t id = platform().CurrentUser().ID;
      localPart(ctx, id, seenGroups(id), snap);
    }
  } else if (snap.SignedIn) {
    const std::int64_t id = snap.User.ID;
    std::vector<platform::Group> groups;
    for (const auto& g : snap.Groups) groups.push_back(g.Group);
    localPart(ctx, id, groups, snap);
    // The catalogue check needs an installed engine. Otherwise Imported stays false for every
    // group.
    if (snap.Engine.Installed) {
      auto imported = importedGroups(ctx, id, groups);
      // Every group id has an entry, because importedGroups fills one per group.
      for (auto& g : snap.Groups) g.Imported = imported[g.Group.ID];
    }
    snap.Monitor = channels(ctx, id, groups);
  }
  out = std::move(snap);
  return err;
}

}  // namespace app
