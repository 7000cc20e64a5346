// Preferred routing of coding tools: the receipts in "prefer.json", pairing a
// vendor subscription with a site group that serves the same model, the tool
// actions of the tools panel, keeping chains in step with a group's newest
// key, and the tools cache behind the snapshot's tools panel.
#include "app/prefer.h"

#include <algorithm>
#include <limits>

#include "app/caches.h"
#include "app/fault.h"
#include "app/prices.h"
#include "app/requests.h"
#include "app/service.h"
#include "app/targets.h"
#include "base/json.h"
#include "base/text.h"
#include "localstate/store_impl.h"
#include "platform/client.h"

namespace app {
namespace {

// Prefix test: an empty p always matches, and a p longer than s never does, because substr clamps
// to the end of s.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The model without any bracketed suffix such as "[1m]".
std::string_view unbracketed(std::string_view model) { return model.substr(0, model.find('[')); }

// Every tool listing is scoped by this prefix. For user 42 it ends "-u42-". providerOf extends the
// same form with "-g<group>-k<key>".
std::string userPrefix(std::int64_t user) { return "korvel-u" + std::to_string(user) + "-"; }

// Points into rows, so the pointer stays valid only while that vector is unchanged. Returns the
// first row whose ID matches, or null when the tool is not listed.
const engine::Result* rowOf(const std::vector<engine::Result>& rows, std::string_view tool) {
  for (const auto& r : rows)
    if (r.ID == tool) return &r;
  return nullptr;
}

// Empty when the id is not among the groups, so a view keeps showing a receipt whose group has
// since gone.
std::string groupName(const std::vector<platform::Group>& groups, std::int64_t id) {
  for (const auto& g : groups)
    if (g.ID == id) return g.Name;
  return "";
}

// Decimal digit runs compared as numbers of any length.
int compareNumbers(std::string_view a, std::string_view b) {
  // Leading zeros are dropped before comparing. An all-zero run such as "000" becomes empty,
  // because find_first_not_of gives npos and min clamps it to the size.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  // After trimming, the longer run is the larger number, with no integer conversion that could
  // overflow. Example: "007" against "12" trims to "7" and "12"; sizes 1 < 2 give -1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Runs of equal length compare lexically, which matches numeric order for digits alone.
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The views point into s, so the caller's string must outlive the result. Example: "gpt-5.1-codex"
// gives {"5", "1"}.
std::vector<std::string_view> numbersOf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Errors of a step and of the undo that followed it, the step's first.
base::Error joined(const base::Error& step, const base::Error& undo) {
  // When the undo succeeded, only the step's error is reported. Otherwise both messages are joined
  // on separate lines, with the step's error kept as the cause.
  if (!undo) return step;
  return base::Error::WithCause(step.Message() + "\n" + undo.Message(), step);
}

}  // namespace

// Linear search over the fixed kPreferable table. Null means the tool has no subscription-first
// support, and callers use that to refuse or skip the tool.
const preferable* preferableOf(std::string_view tool) {
  for (const auto& p : kPreferable)
    if (p.tool == tool) return &p;
  return nullptr;
}

// ---- receipts ------------------------------------------------------------------

bool preferReceipt::holds(std::string_view model) const {
  // A "use" receipt matches by model name. Example: "p/m[1m]" holds for Model "m". Any other
  // receipt matches only while the tool runs on its chain.
  if (Mode == "use") return unbracketed(model) == Model;
  return onChain(*this, model);
}

bool onChain(const preferReceipt& r, std::string_view model) {
  // A receipt without a chain never matches, so "use" receipts are never on a chain. Example:
  // "group/x[1m]" is on chain "x".
  return !r.Chain.empty() && unbracketed(model) == "group/" + r.Chain;
}

// "mode" and "chain" are left out when empty, so a subscription-first receipt carries no "mode"
// key, and fromJson reads it back as "".
nlohmann::ordered_json toJson(const preferReceipt& r) {
  return base::json::Object()
      .Put("user_id", r.UserID)
      .PutOmitEmpty("mode", r.Mode)
      .PutOmitEmpty("chain", r.Chain)
      .Put("group_id", r.GroupID)
      .Put("model", r.Model)
      .Put("members", r.Members)
      .Put("before", r.Before)
      .Build();
}

// Reads the same keys that toJson writes. Any error from a field surfaces through Finish.
base::Error fromJson(base::json::Reader& r, preferReceipt& out) {
  return r.Field("user_id", out.UserID)
      .Field("mode", out.Mode)
      .Field("chain", out.Chain)
      .Field("group_id", out.GroupID)
      .Field("model", out.Model)
      .Field("members", out.Members)
      .Field("before", out.Before)
      .Finish();
}

// ---- pairing ---------------------------------------------------------------------

int preferRank(std::string_view subscription, std::string_view model) {
  // Matching is case-insensitive on substrings. For the "claude" subscription the ranks are:
  // "sonnet" 0, "opus" 1, anything else not "haiku" 2, "haiku" 3.
  const std::string m = base::AsciiLower(model);
  if (subscription == "claude") {
    if (contains(m, "sonnet")) return 0;
    if (contains(m, "opus")) return 1;
    if (!contains(m, "haiku")) return 2;
    return 3;
  }
  // Every other subscription: "codex" ranks 0, names without "mini" or "nano" rank 1, the rest 2.
  // "codex-mini" still ranks 0, because the "codex" test comes first.
  if (contains(m, "codex")) return 0;
  if (!contains(m, "mini") && !contains(m, "nano")) return 1;
  return 2;
}

bool newer(std::string_view a, std::string_view b) {
  // Digit runs are compared pairwise until one differs. Example: "x-5.1" against "x-5" gives {5,1}
  // and {5}; these tie on 5, so the longer list wins and the result is true.
  const auto na = numbersOf(a), nb = numbersOf(b);
  for (std::size_t i = 0; i < na.size() && i < nb.size(); ++i)
    if (int c = compareNumbers(na[i], nb[i]); c != 0) return c > 0;
  // Equal runs with equal counts give false both ways, so callers must break that tie themselves.
  return na.size() > nb.size();
}

std::string providerOf(const std::vector<std::string>& models, std::int64_t user, std::int64_t group,
                       const localstate::Store& store) {
  // The trailing "-k" keeps group 1 from matching group 12's providers.
  const std::string prefix = "korvel-u" + std::to_string(user) + "-g" + std::to_string(group) + "-k";
  ConnectionJournal journal;
  // A zero error from Read means the journal exists. Its key is preferred only if the catalogue
  // still lists a model under exactly that provider.
  if (!store.Read(journalName(kConnectionKey.name, user, group), journal) && journal.KeyID > 0) {
    const std::string candidate = prefix + std::to_string(journal.KeyID);
    for (const auto& m : models)
      if (startsWith(m, candidate + "/")) return candidate;
  }
  // Fallback: the first model in catalogue order that carries this group's prefix, cut at the
  // first slash to leave the provider id.
  for (const auto& m : models)
    if (startsWith(m, prefix)) return m.substr(0, m.find('/'));
  return "";
}

std::optional<pairing> pair(const engine::Catalog& catalog, const std::vector<platform::Group>& groups,
                            std::int64_t user, std::string_view subscription, std::string_view platform,
                            std::string_view current, const localstate::Store& store) {
  // The subscription's models by name; an entry without a provider part is
  // not one the gateway serves through the subscription.
  std::map<std::string, std::string> served;
  // Keyed by the part after the first slash. A later entry with the same name replaces an earlier
  // one.
  if (auto it = catalog.Subscriptions.find(std::string(subscription)); it != catalog.Subscriptions.end())
    for (const auto& entry : it->second)
      if (auto slash = entry.find('/'); slash != std::string::npos) served[entry.substr(slash + 1)] = entry;

  struct offer {
    const platform::Group* group;
    std::string provider;
  };
  std::map<std::string, std::vector<offer>> offers;
  for (const auto& g : groups) {
    // Offers are collected only from groups on the tool's platform whose name does not contain
    // "kiro" in any case, and only if the group has a provider in the catalogue.
    if (g.Platform != platform || contains(base::AsciiLower(g.Name), "kiro")) continue;
    const std::string provider = providerOf(catalog.Models, user, g.ID, store);
    if (provider.empty()) continue;
    for (const auto& m : catalog.Models) {
      if (!startsWith(m, provider + "/")) continue;
      const std::string name = m.substr(provider.size() + 1);
      // A site model counts only if the subscription serves the same name and modelKind calls it
      // text. One name can collect offers from several groups.
      if (served.count(name) && modelKind(name, "") == "text") offers[name].push_back({&g, provider});
    }
  }
  if (offers.empty()) return std::nullopt;

  std::vector<std::string> names;
  for (const auto& [name, list] : offers) names.push_back(name);
  // Order: rank first, then newer version, then the name itself. This gives a strict order, so the
  // sort is fully determined.
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    int ra = preferRank(subscription, a), rb = preferRank(subscription, b);
    if (ra != rb) return ra < rb;
    if (newer(a, b)) return true;
    if (newer(b, a)) return false;
    return a < b;
  });

  // The model the tool is on, as a bare lower-case name.
  const std::size_t slash = current.rfind('/');
  // Example: "prov/Sonnet-4[1m]" becomes "sonnet-4". A current model with no slash is used whole.
  const std::string wanted(
      unbracketed(base::AsciiLower(slash == std::string_view::npos ? current : current.substr(slash + 1))));
  std::string target;
  if (!wanted.empty()) {
    // An exact case-insensitive match is tried first, then the first sorted name containing the
    // wanted text. An empty or unmatched current falls back to the best-ranked name.
    for (const auto& n : names)
      if (base::AsciiEqualFold(n, wanted)) {
        target = n;
        break;
      }
    if (target.empty())
      for (const auto& n : names)
        if (contains(base::AsciiLower(n), wanted)) {
          target = n;
          break;
        }
  }
  if (target.empty()) target = names.front();

  // The cheapest group serves; a multiplier not set counts as the dearest.
  const offer* best = nullptr;
  auto rate = [](const platform::Group& g) {
    // Example: multipliers 0.8, 1.2 and 0 (unset) choose the 0.8 group. On equal rates the first
    // group in input order is kept, because the comparison is strict.
    return g.RateMultiplier > 0 ? g.RateMultiplier : std::numeric_limits<double>::infinity();
  };
  for (const auto& o : offers[target])
    if (!best || rate(*o.group) < rate(*best->group)) best = &o;

  pairing p;
  p.group = *best->group;
  p.model = target;
  // The subscription's full entry comes first and the site route second. This order sets the
  // chain's members, and followChains later replaces only the second.
  p.members = {served[target], best->provider + "/" + target};
  p.provider = best->provider;
  return p;
}

// ---- the Service's side ------------------------------------------------------------

base::Error Service::readPrefer(preferRecords& out) {
  // A missing record file reads as an empty map and not as an error.
  out.clear();
  base::Error err = store().Read(kPreferRecord, out);
  if (base::IsNotFound(err)) return {};
  return err;
}

preferRecords Service::preferShown() {
  preferRecords records;
  // readPrefer returns a truthy error on failure. The file is not touched here, so a later write
  // path still sees the same failure.
  if (readPrefer(records)) records.clear();  // the panel shows nothing of a damaged record, and keeps it
  return records;
}

std::vector<PreferView> Service::prefers(const base::Context& ctx, engine::Chainer& chainer,
                                         const engine::Catalog& catalog, const std::vector<engine::Result>& rows,
                                         const std::vector<platform::Group>& groups, std::int64_t user) {
  std::vector<PreferView> out;
  // A non-null error from ChainReady means chains cannot be used, so no tool gets a view.
  if (chainer.ChainReady(ctx)) return out;
  const preferRecords records = preferShown();
  for (const auto& t : kPreferable) {
    const engine::Result* row = rowOf(rows, t.tool);
    if (!row) continue;
    PreferView v;
    v.Tool = t.tool;
    auto it = records.find(std::string(t.tool));
    // A receipt is shown as on only for the same user and while the tool's model is still on the
    // chain. A receipt that no longer holds falls through to a fresh suggestion.
    if (it != records.end() && it->second.UserID == user && onChain(it->second, row->Model)) {
      v.On = true;
      v.GroupID = it->second.GroupID;
      v.GroupName = groupName(groups, v.GroupID);
      v.Model = it->second.Model;
      engine::Chain chain;
      bool found = false;
      // Missing is set only when the lookup succeeded and found nothing. A failed lookup leaves
      // the view as plain on.
      if (!chainer.GetChain(ctx, it->second.Chain, chain, found) && !found) v.Missing = true;
      out.push_back(std::move(v));
      continue;
    }
    auto subs = catalog.Subscriptions.find(std::string(t.subscription));
    if (subs == catalog.Subscriptions.end() || subs->second.empty()) continue;
    // The suggestion is paired against the tool's current model, so the same model is offered
    // through the site where possible.
    auto p = pair(catalog, groups, user, t.subscription, t.platform, row->Model, store());
    if (!p) continue;
    v.GroupID = p->group.ID;
    v.GroupName = p->group.Name;
    v.Model = p->model;
    out.push_back(std::move(v));
  }
  return out;
}

const ToolsCache& Service::localTools(const base::Context& ctx, engine::Lister& lister, std::int64_t user,
                                      const std::vector<platform::Group>& groups) {
  ToolsCache& tc = caches().tools;
  const auto now = clock().Now();
  const bool stale = takeToolsStale();
  // The stale flag is consumed on every call, so one toolsChanged forces exactly one refresh.
  // Otherwise the cache serves the same user until kFresh has passed.
  if (!stale && tc.filled && tc.user == user && now - tc.at < ToolsCache::kFresh) return tc;
  // The cache is reset before the fetch, so a failure never leaves the previous user's tools or
  // views behind.
  tc = ToolsCache{};
  tc.filled = true;
  tc.user = user;
  tc.at = now;
  std::vector<engine::Result> rows;
  if (auto e = lister.Tools(ctx, userPrefix(user), rows)) {
    tc.error = e.Message();
    // Shown to this caller only: the next read asks again.
    if (cutShort(e)) tc.filled = false;
    return tc;
  }
  tc.tools = std::move(rows);
  engine::Catalog catalog;
  auto* chainer = engine::Capability<engine::Chainer>(&engine());
  // Without chain support or a catalogue, the tools are still cached but with no sign-ins and no
  // views.
  if (!chainer || chainer->Catalog(ctx, catalog)) return tc;
  for (const auto& [name, models] : catalog.Subscriptions)
    if (!models.empty()) tc.signins[name] = models.front().substr(0, models.front().find('/'));
  tc.prefer = prefers(ctx, *chainer, catalog, tc.tools, groups, user);
  return tc;
}

void Service::preferred(std::vector<engine::Result>& results) {
  const preferRecords records = preferShown();
  for (auto& r : results) {
    auto it = records.find(r.ID);
    // Rows are marked regardless of the receipt's user. A receipt counts only while the row's
    // model is on its chain.
    if (it == records.end() || !onChain(it->second, r.Model)) continue;
    r.Status = engine::status::Already;
    r.Detail = "订阅优先 · Korvelin";
  }
}

void Service::followChains(const base::Context& ctx, std::int64_t user, std::int64_t group,
                           const std::string& provider) {
  auto* chainer = engine::Capability<engine::Chainer>(&engine());
  // An empty provider would build "/model" as the site member, so it is refused outright.
  if (!chainer || provider.empty()) return;
  preferRecords records;
  if (readPrefer(records)) return;  // a damaged record is left for the user to see, never rewritten
  bool saved = false;
  for (auto& [tool, r] : records) {
    const preferable* t = preferableOf(tool);
    const std::string site = provider + "/" + r.Model;
    // Chains are rewritten only for this user's receipts on this group that already point
    // elsewhere. "use" receipts have no members, so they are never touched.
    if (!t || r.UserID != user || r.GroupID != group || r.Members.size() < 2 || r.Members[1] == site) continue;
    // The subscription member is kept and only the site route moves to the new provider.
    engine::Chain chain{r.Chain, std::string(t->name), {r.Members[0], site}};
    // SaveChain returns a truthy error on failure. The receipt is then left unchanged, so the next
    // run compares against it again and retries.
    if (chainer->SaveChain(ctx, chain)) continue;  // the chain keeps serving through the old key until next time
    r.Members = chain.Members;
    saved = true;
  }
  // The chains already point at the new key; a receipt that still names the
  // old one is put right by the next connect.
  if (saved) (void)store().Write(kPreferRecord, records);
}

// Order matters. Everything that can fail cheaply is checked first. The receipt is then written
// before the gateway changes, so a crash between the two still leaves a record that unprefer can
// undo.
base::Error Service::prefer(const base::Context& ctx, const std::string& tool) {
  auto* chainer = engine::Capability<engine::Chainer>(&engine());
  auto* lister = engine::Capability<engine::Lister>(&engine());
  if (!chainer || !lister) return MakeFault(code::Unavailable, "当前环境不能设置订阅优先");
  const preferable* t = preferableOf(tool);
  if (!t) return MakeFault(code::InvalidRequest, "这个工具没有订阅优先");
  if (auto e = chainer->ChainReady(ctx)) {
    // An outdated chain engine gets its own fault code. Any other readiness error is returned as
    // it is.
    if (const auto* old = engine::AsOutdated(e))
      return MakeFault("magpie_outdated", old->Text() + "；升级 Magpie 后才能用订阅优先");
    return e;
  }
  if (auto e = engine().Prepare(ctx)) return e;
  platform::User user;
  if (auto e = platform().Me(ctx, user)) return e;
  std::vector<platform::Group> groups;
  if (auto e = platform().Groups(ctx, groups)) return e;

  std::vector<engine::Result> rows;
  if (auto e = lister->Tools(ctx, userPrefix(user.ID), rows)) return e;
  const engine::Result* row = rowOf(rows, tool);
  if (!row) return MakeFault("tool_missing", "Magpie 没有在这台电脑上找到这个工具");

  engine::Catalog catalog;
  if (auto e = chainer->Catalog(ctx, catalog)) return e;
  auto subs = catalog.Subscriptions.find(std::string(t->subscription));
  if (subs == catalog.Subscriptions.end() || subs->second.empty())
    return MakeFault("no_subscription", std::string("Magpie 没有读到这台电脑上的") +
                                            (tool == "claude" ? "Claude" : "ChatGPT") + "订阅");

  preferRecords records;
  if (auto e = readPrefer(records)) return e;
  // By default, before is the tool's model now. It is replaced only when a receipt of this same
  // user still holds.
  std::string before = row->Model;
  if (auto it = records.find(tool); it != records.end() && it->second.UserID == user.ID && it->second.holds(row->Model))
    before = it->second.Before;  // preferring again never loses the first model we recorded

  // Pairing uses the first recorded model, so preferring again picks the same target rather than
  // the chain's own name.
  auto p = pair(catalog, groups, user.ID, t->subscription, t->platform, before, store());
  if (!p)
    return MakeFault("no_pairing", std::string("还没有同厂商的Korvelin专线导入 Magpie，或它和订阅没有同一个模型；先把 ") +
                                       (tool == "claude" ? "claude-max / claude-pro" : "openai-pro") +
                                       " 这类专线导入 Magpie");

  preferReceipt receipt;
  receipt.UserID = user.ID;
  receipt.Chain = t->chain;
  receipt.GroupID = p->group.ID;
  receipt.Model = p->model;
  receipt.Members = p->members;
  receipt.Before = before;
  records[tool] = receipt;
  // A failed write stops the action before the gateway is touched.
  if (auto e = store().Write(kPreferRecord, records)) return e;
  toolsChanged();

  base::Error step = chainer->SaveChain(ctx, {std::string(t->chain), std::string(t->name), p->members});
  // The tool is switched only after its chain exists. A failure in either step runs unprefer,
  // which removes the receipt and chain and restores the tool if it moved.
  if (!step) step = chainer->SetTool(ctx, tool, "group/" + std::string(t->chain));
  if (step) return joined(step, unprefer(ctx, tool));
  return {};
}

base::Error Service::unprefer(const base::Context& ctx, const std::string& tool) {
  auto* chainer = engine::Capability<engine::Chainer>(&engine());
  auto* lister = engine::Capability<engine::Lister>(&engine());
  if (!chainer || !lister) return MakeFault(code::Unavailable, "当前环境不能设置订阅优先");
  preferRecords records;
  if (auto e = readPrefer(records)) return e;
  auto it = records.find(tool);
  // With no receipt, the engine's own restore is used.
  if (it == records.end()) return engine().Restore(ctx, tool);
  const preferReceipt r = it->second;

  // Marked before any step can fail, so the tools cache refreshes even if the undo stops partway.
  toolsChanged();
  std::vector<engine::Result> rows;
  if (auto e = lister->Tools(ctx, userPrefix(r.UserID), rows)) return e;
  const engine::Result* row = rowOf(rows, tool);
  // Only a tool that still shows our change is put back; a model the user
  // picked since is theirs.
  if (row && r.holds(row->Model)) {
    base::Error err;
    bool back = false;
    // A "before" value containing a slash is a full route and is set directly. If that fails, the
    // code falls back to clearing the tool's setting.
    if (contains(r.Before, "/")) back = !(err = chainer->SetTool(ctx, tool, r.Before));
    if (!back) {
      err = chainer->SetTool(ctx, tool, "");
      if (!err && !r.Before.empty() && !contains(r.Before, "/")) {
        // A bare model name is the tool's own setting: the default may already be it.
        std::vector<engine::Result> again;
        err = lister->Tools(ctx, userPrefix(r.UserID), again);
        const engine::Result* now = err ? nullptr : rowOf(again, tool);
        // Example: before "m1". The setting is cleared, and the tool's default is then read back;
        // if it is already "m1", nothing more is set. A failed re-list is reported as the restore
        // error.
        if (!err && (!now || now->Model != r.Before)) err = chainer->SetTool(ctx, tool, r.Before);
      }
    }
    if (err)
      return base::Error::Wrap("没能把工具设回原来的模型（" + (r.Before.empty() ? std::string("工具自己的默认") : r.Before) + "）",
                               err);
  }
  // The chain is removed only after the tool has left it. On failure the receipt is kept, so a
  // later unprefer can retry.
  if (!r.Chain.empty())
    if (auto e = chainer->RemoveChain(ctx, r.Chain)) return e;
  records.erase(tool);
  return store().Write(kPreferRecord, records);
}

base::Error Service::useSite(const base::Context& ctx, const std::string& tool) {
  auto* chainer = engine::Capability<engine::Chainer>(&engine());
  auto* lister = engine::Capability<engine::Lister>(&engine());
  if (!chainer || !lister) return MakeFault(code::Unavailable, "当前环境不能改工具的模型");
  if (auto e = engine().Prepare(ctx)) return e;
  platform::User user;
  if (auto e = platform().Me(ctx, user)) return e;
  std::vector<engine::Result> rows;
  if (auto e = lister->Tools(ctx, userPrefix(user.ID), rows)) return e;
  const engine::Result* row = rowOf(rows, tool);
  if (!row) return MakeFault("tool_missing", "Magpie 没有在这台电脑上找到这个工具");
  // An empty Offer means no site route matches this tool. The label names the model family when it
  // is known, and is "可用" when the family is empty.
  if (row->Offer.empty()) {
    std::string label;
    if (row->Family == "claude") label = " Claude ";
    else if (row->Family == "gpt") label = " OpenAI ";
    else if (row->Family == "gemini") label = " Gemini ";
    else if (row->Family == "grok") label = " Grok ";
    else if (row->Family.empty()) label = "可用";
    return MakeFault("no_pairing", "还没有" + label + "的专线导入 Magpie，不能换成Korvelin");
  }

  preferRecords records;
  if (auto e = readPrefer(records)) return e;
  std::optional<preferReceipt> old;
  if (auto it = records.find(tool); it != records.end()) old = it->second;
  preferReceipt receipt;
  receipt.UserID = user.ID;
  receipt.Mode = "use";
  receipt.Model = row->Offer;
  // The first recorded model carries over only from a receipt of the same user that still holds.
  // Otherwise the tool's current model becomes before.
  receipt.Before = old && old->UserID == user.ID && old->holds(row->Model) ? old->Before : row->Model;
  records[tool] = receipt;
  if (auto e = store().Write(kPreferRecord, records)) return e;
  toolsChanged();

  if (auto e = chainer->SetTool(ctx, tool, row->Offer)) {
    // The earlier receipt, or none, is put back so the file matches the tool's unchanged state. A
    // failed write here is ignored, and the gateway's error is returned.
    if (old) records[tool] = *old;
    else records.erase(tool);
    // The tool never changed: a receipt left behind would only be undone as a no-op.
    (void)store().Write(kPreferRecord, records);
    return e;
  }
  // The tool left the chain; an orphan chain harms nobody if it cannot go now.
  if (old && !old->Chain.empty()) (void)chainer->RemoveChain(ctx, old->Chain);
  return {};
}

base::Error Service::Tool(const base::Context& ctx, const ToolRequest& req) {
  // One gate covers every action, so these read-then-write sequences on the receipt file do not
  // interleave.
  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return e;
  const std::string& a = req.Action;
  // An empty ID or an unknown action falls through to the invalid-request fault.
  if (!req.ID.empty()) {
    if (a == "prefer") return prefer(ctx, req.ID);
    if (a == "unprefer") return unprefer(ctx, req.ID);
    if (a == "use") return useSite(ctx, req.ID);
    if (a == "restart") return engine().RestartApp(ctx, req.ID);
    if (a == "restore") {
      toolsChanged();
      preferRecords records;
      if (auto e = readPrefer(records)) return e;
      // A tool with a receipt is undone through unprefer so that its chain and receipt go too.
      // Otherwise the engine restores the tool alone.
      if (records.count(req.ID)) return unprefer(ctx, req.ID);
      return engine().Restore(ctx, req.ID);
    }
  }
  return MakeFault(code::InvalidRequest, "不支持的工具操作");
}

}  // namespace app
