// Connection journals, program-made keys and the platform rules of providers.
#include "app/targets.h"

#include <cstdio>

#include "base/json.h"
#include "localstate/store_impl.h"

namespace app {

// Reads the four fields in order. Finish reports any failure.
base::Error fromJson(base::json::Reader& r, ConnectionJournal& out) {
  return r.Field("id", out.ID)
      .Field("attempted", out.Attempted)
      .Field("key_id", out.KeyID)
      .Field("imported", out.Imported)
      .Finish();
}

// "key_id" is left out when 0 and "imported" when false, so a fresh journal holds only "id" and
// "attempted".
nlohmann::ordered_json toJson(const ConnectionJournal& j) {
  return base::json::Object()
      .Put("id", j.ID)
      .Put("attempted", j.Attempted)
      .PutOmitEmpty("key_id", j.KeyID)
      .PutOmitEmpty("imported", j.Imported)
      .Build();
}

// ("cherry", 7, 12) gives "cherry-u7-g12.json".
std::string journalName(std::string_view purpose, std::int64_t user, std::int64_t group) {
  return std::string(purpose) + "-u" + std::to_string(user) + "-g" + std::to_string(group) + ".json";
}

// ("laptop", 12, "-cherry") gives "korvel-laptop-g12-cherry".
std::string siteKeyName(std::string_view device, std::int64_t group, std::string_view suffix) {
  return "korvel-" + std::string(device) + "-g" + std::to_string(group) + std::string(suffix);
}

std::optional<platform::Key> madeKey(const localstate::Store& store, std::string_view device, std::int64_t user,
                                     std::int64_t group, const std::vector<platform::Key>& keys,
                                     const KeyPurpose& purpose) {
  ConnectionJournal j;
  // The journal is reset so a read that failed part-way cannot leave a stale KeyID behind.
  if (store.Read(journalName(purpose.name, user, group), j)) j = ConnectionJournal{};
  // When the journal names a key that is absent from the list, the result is empty and the name
  // match is not tried.
  if (j.KeyID >= 1) {
    for (const auto& k : keys)
      if (k.ID == j.KeyID) return k;
    return std::nullopt;
  }
  const std::string name = siteKeyName(device, group, purpose.suffix);
  for (const auto& k : keys)
    if (k.Name == name) return k;
  return std::nullopt;
}

// Stores pointers into keys, so that vector must not change or move while the index is in use.
KeyIndex::KeyIndex(const std::vector<platform::Key>& keys) {
  byID_.reserve(keys.size());
  byName_.reserve(keys.size());
  for (const auto& k : keys) {
    byID_.emplace(k.ID, &k);  // emplace keeps the first of an id or name
    byName_.emplace(k.Name, &k);
  }
}

const platform::Key* KeyIndex::ByID(std::int64_t id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

const platform::Key* KeyIndex::ByName(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

const platform::Key* madeKey(const localstate::Store& store, std::string_view device, std::int64_t user,
                             std::int64_t group, const KeyIndex& keys, const KeyPurpose& purpose) {
  ConnectionJournal j;
  if (store.Read(journalName(purpose.name, user, group), j)) j = ConnectionJournal{};
  // Same order as the vector version. The result points into the indexed vector and is null when
  // nothing matches.
  if (j.KeyID >= 1) return keys.ByID(j.KeyID);
  return keys.ByName(siteKeyName(device, group, purpose.suffix));
}

namespace {

std::string trimBase(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Endpoints and models URL by platform; false for a platform we do not know.
bool platformEndpoints(const std::string& base, const platform::Group& g, engine::Endpoints& ep,
                       std::string& modelsURL) {
  const std::string& p = g.Platform;
  // This is the default models URL; gemini and antigravity replace it.
  modelsURL = base + "/v1/models";
  if (p == "anthropic") {
    ep.Messages = base;
  } else if (p == "openai") {
    ep.Responses = base + "/v1";
  } else if (p == "gemini") {
    ep.Gemini = base + "/v1beta";
    // The chat endpoint is what makes such a group drawable.
    if (g.AllowImageGeneration) ep.Chat = base + "/v1";
    modelsURL = base + "/v1beta/models";
  } else if (p == "grok" || p == "composite") {
    ep.Chat = base + "/v1";
  } else if (p == "antigravity") {
    ep.Messages = base + "/antigravity";
    ep.Gemini = base + "/antigravity/v1beta";
    modelsURL = base + "/antigravity/v1/models";
  } else {
    return false;
  }
  return true;
}

const char* imageType(const std::string& platform) {
  // The chat application's provider type. It is null for anthropic, antigravity and unknown
  // platforms, which imageProviderFor refuses.
  if (platform == "grok" || platform == "openai" || platform == "composite") return "openai";
  if (platform == "gemini") return "gemini";
  return nullptr;
}

}  // namespace

base::Error providerFor(std::string_view baseURL, std::int64_t user, const std::vector<std::string>& models,
                        const platform::Key& key, const platform::Group& group, engine::Provider& out) {
  const std::string base = trimBase(baseURL);
  engine::Provider p;
  // On refusal, out is left untouched.
  if (!platformEndpoints(base, group, p.Endpoints, p.ModelsURL))
    return base::Error::New("暂不支持平台协议 " + group.Platform + "，未猜测连接配置");
  // User 7, group 12 and key 34 give "korvel-u7-g12-k34". importedGroups looks for the prefix of
  // this id.
  p.ID = "korvel-u" + std::to_string(user) + "-g" + std::to_string(group.ID) + "-k" + std::to_string(key.ID);
  p.Name = "korvelin · " + group.Name;
  p.APIKey = key.Key;
  p.BalanceURL = base + "/v1/usage";
  p.Models = models;
  p.NativeCompaction = group.Platform == "openai";
  p.ForwardUserAgent = true;
  out = std::move(p);
  return {};
}

base::Error imageProviderFor(std::string_view baseURL, std::int64_t user, const platform::Key& key,
                             const platform::Group& group, imageapp::Provider& out) {
  const char* type = imageType(group.Platform);
  if (!type) return base::Error::New("暂不支持把平台协议 " + group.Platform + " 的生图渠道导入 Cherry Studio");
  imageapp::Provider p;
  // The id has no key part, so there is one id per user and group.
  p.ID = "korvel-u" + std::to_string(user) + "-g" + std::to_string(group.ID);
  p.Name = "korvelin · " + group.Name;
  p.Type = type;
  p.BaseURL = trimBase(baseURL);
  p.APIKey = key.Key;
  out = std::move(p);
  return {};
}

bool drawable(const platform::Group& group) {
  engine::Endpoints ep;
  std::string models;
  // The empty base is enough, because only which endpoints get set matters here.
  if (!platformEndpoints("", group, ep, models)) return false;
  return !ep.Chat.empty() || !ep.Responses.empty();
}

// "work" needs a known platform and chat. "image" and "draw" both need the group to allow image
// generation and the image ability; "image" also needs an image type, and "draw" needs a chat or
// responses endpoint. An openai group with both abilities and image generation allowed gets all
// three.
std::vector<std::string> importTargets(bool chat, bool image, const platform::Group& group) {
  std::vector<std::string> out;
  engine::Endpoints ep;
  std::string models;
  const bool known = platformEndpoints("", group, ep, models);
  if (known && chat) out.emplace_back("work");
  const bool imageOK = group.AllowImageGeneration && image;
  if (imageOK && imageType(group.Platform)) out.emplace_back("image");
  if (imageOK && drawable(group)) out.emplace_back("draw");
  return out;
}

}  // namespace app
