// Connecting a group: the one key per purpose and group (keyFor and its
// journal), the gateway import (Connect) and the chat-application hand-off
// (Import).
#include "app/connect.h"

#include "app/service.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "localstate/store_impl.h"
#include "platform/api_error.h"
#include "platform/client.h"

namespace app {

nlohmann::ordered_json toJson(const Connection& c) {
  base::json::Value results = base::json::Value::array();
  for (const auto& r : c.Results) results.push_back(engine::toJson(r));
  return base::json::Object()
      .Put("key_id", c.KeyID)
      .Put("provider_id", c.ProviderID)
      .Put("key_created", c.KeyCreated)
      .Put("imported", c.Imported)
      .Put("models_ready", c.ModelsReady)
      .Put("stage", c.Stage)
      .Put("results", results)
      .PutOmitEmpty("error", c.Error)
      .Build();
}

nlohmann::ordered_json toJson(const Handoff& h) {
  return base::json::Object()
      .Put("key_id", h.KeyID)
      .Put("key_created", h.KeyCreated)
      .Put("opened", h.Opened)
      .Put("stage", h.Stage)
      .PutOmitEmpty("error", h.Error)
      .Build();
}

namespace {

const char* kJournalUnavailable = "本地接入记录不可读，未创建新密钥";
const char* kAmbiguous = "找到多个目标密钥，未猜测接入对象";

// A fresh idempotency id: 32 lower-case hex characters from 16 random bytes.
base::Error freshID(std::string& out) {
  std::string raw;
  if (auto e = base::RandomBytes(16, raw)) return e;
  out = base::HexEncode(raw);
  return {};
}

// The failure, with its text copied into the answer that travels beside it.
template <class Answer>
base::Error recorded(Answer& out, base::Error e) {
  out.Error = e.Message();
  return e;
}

// A creation the site certainly did not carry out: never sent, or refused
// with a 4xx answer.
bool definitelyRefused(const base::Error& err) {
  const platform::APIError* api = platform::AsAPIError(err);
  return api && (api->NotSent || (api->Status >= 400 && api->Status <= 499));
}

}  // namespace

base::Error Service::keyFor(const base::Context& ctx, std::int64_t groupID, std::int64_t keyID, bool recreate,
                            std::string& stage, const KeyPrepare& prepare, const KeyPurpose& purpose,
                            KeyPick& out) {
  if (groupID < 1 || keyID < 0) return MakeFault(code::InvalidRequest, "分组或密钥编号无效");
  if (auto e = platform().Me(ctx, out.User)) return e;
  std::vector<platform::Group> groups;
  if (auto e = platform().Groups(ctx, groups)) return e;
  const platform::Group* group = nullptr;
  for (const auto& g : groups)
    if (g.ID == groupID) {
      group = &g;
      break;
    }
  if (!group || !(group->Status.empty() || group->Status == "active"))
    return MakeFault("group_unavailable", "该分组不在当前账户可用列表中");
  out.Group = *group;
  if (prepare)
    if (auto e = prepare(out.User, out.Group)) return e;

  std::vector<platform::Key> keys;
  if (auto e = platform().Keys(ctx, keys)) return e;

  // The journal exists before any key is looked for or made, so a creation
  // is always covered by an idempotency id written to disk.
  const std::string journal = journalName(purpose.name, out.User.ID, groupID);
  ConnectionJournal j;
  if (auto e = store().Read(journal, j)) {
    if (!base::IsNotFound(e)) return MakeFault("journal_unavailable", kJournalUnavailable);
    j = ConnectionJournal{};
    if (freshID(j.ID) || store().Write(journal, j)) return MakeFault("journal_unavailable", kJournalUnavailable);
  }
  if (j.ID.empty()) return MakeFault("journal_unavailable", kJournalUnavailable);

  const auto now = clock().Now();
  std::int64_t wanted = keyID != 0 ? keyID : j.KeyID;
  const std::string name = siteKeyName(Device(), groupID, purpose.suffix);
  auto byName = [&] {
    std::vector<const platform::Key*> found;
    for (const auto& k : keys)
      if (k.Name == name && k.Usable(now)) found.push_back(&k);
    return found;
  };
  std::vector<const platform::Key*> candidates;
  if (wanted >= 1) {
    for (const auto& k : keys)
      if (k.ID == wanted) candidates.push_back(&k);
  } else {
    candidates = byName();
  }
  if (candidates.size() > 1) return MakeFault("ambiguous_key", kAmbiguous);

  bool missing = false;
  if (keyID == 0) {
    if (j.KeyID != 0)
      missing = candidates.empty() || !candidates.front()->Usable(now);
    else
      missing = candidates.empty() && j.Attempted;
  }
  if (missing && !recreate)
    return MakeFault("key_missing",
                     "网站上找不到这条专线原来的 Key（可能被删了、停用了，或上次没建成）。要重新创建一把吗？");
  if (missing) {
    // The user agreed to a replacement: a new idempotency id, so the site
    // cannot hand back the key that went missing.
    if (auto e = freshID(j.ID)) return e;
    j.KeyID = 0;
    j.Attempted = false;
    candidates = byName();
    if (candidates.size() > 1) return MakeFault("ambiguous_key", kAmbiguous);
    wanted = 0;
  }
  if (wanted >= 1 && candidates.empty())
    return MakeFault("key_unavailable", "原密钥已删除或不属于当前账户；不会自动创建替代 Key");

  platform::Key key;
  if (!candidates.empty()) {
    key = *candidates.front();
  } else {
    // Written down before the request leaves: a run that dies meanwhile
    // leaves "attempted", and the next one looks for the key by name
    // instead of making another.
    j.Attempted = true;
    if (auto e = store().Write(journal, j)) return e;
    stage = "creating_key";
    if (auto e = platform().CreateKey(ctx, name, groupID, j.ID, key)) {
      if (definitelyRefused(e)) {
        j.Attempted = false;
        // The refusal is the answer; a journal still saying "attempted"
        // only makes the next try look for the key by name first.
        (void)store().Write(journal, j);
        return e;
      }
      return MakeFault("key_creation_uncertain",
                       "密钥创建结果未确认；可重试原接入，后端先查已有 Key，不会自动再次创建");
    }
    out.Created = true;
  }
  out.Key = key;
  if (key.ID < 1 || !key.Usable(now) || !key.InGroup(groupID) || !(key.UserID == 0 || key.UserID == out.User.ID))
    return MakeFault("key_unavailable", "密钥已过期、停用或归属不符，未继续接入");
  if (keyID == 0) {
    j.KeyID = key.ID;
    if (auto e = store().Write(journal, j)) return e;
  }
  return {};
}

base::Error Service::Connect(const base::Context& ctx, const ConnectRequest& req, Connection& out) {
  out = Connection{};
  out.Stage = "checking";
  auto fail = [&out](base::Error e) { return recorded(out, std::move(e)); };
  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return fail(e);

  const std::string base = platform().BaseURL();
  KeyPick pick;
  auto prepare = [&](const platform::User& user, const platform::Group& group) -> base::Error {
    // An unknown platform is refused before the gateway is started or a key is made.
    engine::Provider probe;
    if (auto e = providerFor(base, user.ID, {}, platform::Key{}, group, probe)) return e;
    return engine().Prepare(ctx);
  };
  base::Error err = keyFor(ctx, req.GroupID, req.KeyID, req.Recreate, out.Stage, prepare, kConnectionKey, pick);
  out.KeyID = pick.Key.ID;
  out.KeyCreated = pick.Created;
  if (err) return fail(err);

  out.Stage = "loading_models";
  std::vector<platform::Model> listed;
  if (auto e = platform().Models(ctx, pick.Key, pick.Group, listed)) return fail(e);
  std::vector<std::string> models;
  for (const auto& m : chosen(store(), pick.User.ID, pick.Group.ID, listed)) models.push_back(m.ID);
  if (models.empty()) return fail(MakeFault("no_models_chosen", "这个分组的模型都取消了，至少选一个再接入"));

  engine::Provider provider;
  if (auto e = providerFor(base, pick.User.ID, models, pick.Key, pick.Group, provider)) return fail(e);
  provider.Icon = providerIcon(opts_.icons, opts_.vendorFirst, pick.Group);

  out.Stage = "applying";
  engine::Applied applied;
  base::Error applyErr = engine().Apply(ctx, provider, req.ConnectAll, applied);
  // Tool settings may have changed whatever the outcome.
  toolsChanged();
  out.ProviderID = applied.ProviderID;
  out.Imported = applied.Imported;
  out.ModelsReady = applied.ModelsReady;
  if (!applied.Results.empty()) {
    out.Results = applied.Results;
    // Tools already on their subscription-first chain read as such.
    preferred(out.Results);
  }
  if (applyErr) return fail(applyErr);

  if (!(applied.Imported && applied.ModelsReady))
    return fail(MakeFault("engine_unverified", "引擎未确认导入和模型目录，未标记完成"));
  // The group's subscription-first chains follow it to its new provider.
  followChains(ctx, pick.User.ID, pick.Group.ID, applied.ProviderID);
  // The note only stands in for the gateway's own catalogue when that cannot
  // be read; the import itself is done, so a note that was not written does
  // not turn it into a failure.
  (void)noteImported(pick.User.ID, pick.Group.ID);
  bool partial = req.ConnectAll && out.Results.empty();
  for (const auto& r : out.Results)
    if (r.Status == engine::status::Failed || r.Status == engine::status::Manual) partial = true;
  out.Stage = partial ? "partial" : "complete";
  return {};
}

base::Error Service::Import(const base::Context& ctx, const ImportRequest& req, Handoff& out) {
  out = Handoff{};
  out.Stage = "checking";
  auto fail = [&out](base::Error e) { return recorded(out, std::move(e)); };
  Gated lock(*this, ctx);
  if (auto e = lock.Err()) return fail(e);
  imageapp::App* app = images();
  if (!app) return fail(MakeFault(code::Unavailable, "当前环境不能导入生图软件"));

  const std::string base = platform().BaseURL();
  KeyPick pick;
  auto prepare = [&](const platform::User& user, const platform::Group& group) -> base::Error {
    if (!group.AllowImageGeneration) return MakeFault("not_image_channel", "这个分组不是生图渠道，请导入 Magpie");
    imageapp::Provider probe;
    if (auto e = imageProviderFor(base, user.ID, platform::Key{}, group, probe)) return e;
    imageapp::Status st = app->Status(ctx);
    if (st.Installed && !st.Error.empty()) return MakeFault("client_not_ready", st.Error);
    if (!st.Installed) return MakeFault("client_missing", "没有检测到 Cherry Studio，请先安装");
    return {};
  };
  base::Error err = keyFor(ctx, req.GroupID, req.KeyID, req.Recreate, out.Stage, prepare, kCherryKey, pick);
  out.KeyID = pick.Key.ID;
  out.KeyCreated = pick.Created;
  if (err) return fail(err);

  imageapp::Provider provider;
  if (auto e = imageProviderFor(base, pick.User.ID, pick.Key, pick.Group, provider)) return fail(e);
  out.Stage = "opening";
  // A fixture run never opens the real application with a fixture key.
  if (!Fixture())
    if (auto e = app->Import(ctx, provider))
      return fail(MakeFault("open_failed", "没能打开 Cherry Studio 的导入窗口：" + e.Message()));
  out.Opened = true;
  out.Stage = "opened";
  return {};
}

}  // namespace app
