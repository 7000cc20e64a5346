// The catalogue endpoints: groups, keys (read completely or not at all), key
// creation, the model gateway's listing, public settings, the model plaza and
// the channel monitor.
#include <string>
#include <unordered_set>

#include "platform/json_forms.h"
#include "platform/wire.h"

namespace platform {

namespace json = base::json;
namespace http = base::http;

namespace {

// At most this many pages of 100 keys are read.
constexpr int kMaxKeyPages = 25;

// items is optional so that a missing "items" can be told apart from an empty list. page may be 0
// when it is not reported, and total may be absent.
struct KeyPage {
  std::optional<std::vector<Key>> items;
  int pages = 0;
  int page = 0;
  std::optional<std::int64_t> total;
};
template <class R>
base::Error fromJson(R& r, KeyPage& p) {
  return r.Field("items", p.items).Field("pages", p.pages).Field("page", p.page).Field("total", p.total).Finish();
}

struct Plaza {
  std::vector<PlazaGroup> groups;
};
template <class R>
base::Error fromJson(R& r, Plaza& p) {
  return r.Field("groups", p.groups).Finish();
}

// The model gateway's listing: the OpenAI form ("data") and the Gemini form ("models").
struct GeminiModel {
  std::string name;
  std::string displayName;
};
base::Error fromJson(json::Reader& r, GeminiModel& m) {
  return r.Field("name", m.name).Field("displayName", m.displayName).Finish();
}
struct Listing {
  std::vector<Model> data;
  std::vector<GeminiModel> models;
};
base::Error fromJson(json::Reader& r, Listing& l) { return r.Field("data", l.data).Field("models", l.models).Finish(); }

// For example "gemini" gives "/v1beta/models". Any other platform name, empty included, falls back
// to "/v1/models".
std::string ModelsPath(const std::string& platform) {
  if (platform == "antigravity") return "/antigravity/v1/models";
  if (platform == "gemini") return "/v1beta/models";
  return "/v1/models";
}

}  // namespace

base::Error Client::Groups(const base::Context& ctx, std::vector<Group>& out) {
  std::vector<Group> groups;
  // The id check runs inside the decode callback, so one entry with an id below 1 fails the whole
  // request and out is left untouched.
  Decode dest = [&groups](const Json& v) {
    if (auto err = json::Reader::Decode(v, groups, json::Mode::Lenient)) return err;
    // A group is known by its id (keys are bound to it): an entry without one is malformed.
    for (const auto& g : groups)
      if (g.ID < 1) return base::Error::New("group entry without an id");
    return base::Error();
  };
  if (auto err = authorized(ctx, "GET", "/api/v1/groups/available", nullptr, nullptr, &dest)) return err;
  out = std::move(groups);
  return {};
}

base::Error Client::Keys(const base::Context& ctx, std::vector<Key>& out) {
  // A list that is not provably complete is refused: a caller that took it
  // for the whole list would create a duplicate key.
  std::vector<Key> gathered;
  std::unordered_set<std::int64_t> seen;
  std::optional<std::int64_t> total;
  int pagesSeen = 0;
  // Worked case: pages=3. Page 1 records pagesSeen=3, page 2 must report 3 again, and page 3 is
  // the last. A reported total is then compared with all gathered keys.
  for (int page = 1;; ++page) {
    // Pages are requested 100 keys at a time, so more than 25 pages (over 2500 keys) is refused
    // rather than truncated.
    if (page > kMaxKeyPages) return base::Error::New("密钥数量超出本版本读取范围，未自动创建新密钥");
    KeyPage answer;
    Decode dest = Into(answer);
    const std::string path = "/api/v1/keys?page=" + std::to_string(page) + "&page_size=100";
    if (auto err = authorized(ctx, "GET", path, nullptr, nullptr, &dest)) return err;
    // Even an empty key list must report at least one page to be accepted.
    if (!answer.items || answer.pages <= 0) return base::Error::New("站点密钥清单不完整，未当作空列表");
    // A page of 0 is taken as not reported; any other value must match the page requested.
    if (answer.page != 0 && answer.page != page) return base::Error::New("站点密钥分页身份不符");
    // pagesSeen is 0 until a non-final page sets it, so the first page's count is never compared.
    if (pagesSeen != 0 && pagesSeen != answer.pages) return base::Error::New("密钥分页在读取中发生变化，请重试");
    if (answer.total) {
      if (total && *total != *answer.total) return base::Error::New("密钥数量在读取中发生变化，请重试");
      total = answer.total;
    }
    for (auto& k : *answer.items) {
      // IDs must be unique across all pages. A key seen twice, for example after the list shifted
      // between requests, fails the read.
      if (k.ID < 1 || !seen.insert(k.ID).second) return base::Error::New("站点密钥清单含无效身份");
      gathered.push_back(std::move(k));
    }
    if (page < answer.pages) {
      pagesSeen = answer.pages;
      continue;
    }
    if (total && *total != static_cast<std::int64_t>(gathered.size()))
      return base::Error::New("站点密钥清单数量不完整，未创建新 Key");
    out = std::move(gathered);
    return {};
  }
}

// The Idempotency-Key header goes with the request; the caller supplies its value.
base::Error Client::CreateKey(const base::Context& ctx, std::string_view name, std::int64_t groupID,
                              std::string_view idempotencyKey, Key& out) {
  Json body = Json::object();
  body["name"] = std::string(name);
  body["group_id"] = groupID;
  body["concurrency_limit"] = 0;
  http::Headers extra{{"Idempotency-Key", std::string(idempotencyKey)}};
  Key created;
  Decode dest = Into(created);
  if (auto err = authorized(ctx, "POST", "/api/v1/keys", &body, &extra, &dest)) return err;
  out = std::move(created);
  return {};
}

// Authenticates with the key's own Bearer token through http_ directly, not through authorized.
// Its errors say the key was kept.
base::Error Client::Models(const base::Context& ctx, const Key& key, const Group& group,
                           std::vector<Model>& out) const {
  http::Request req;
  req.method = "GET";
  req.url = baseURL_ + ModelsPath(group.Platform);
  req.headers = IdentityHeaders();
  req.headers.emplace_back("Authorization", "Bearer " + key.Key);
  http::Response resp;
  if (auto err = http_->Do(ctx, req, resp))
    return base::Error::WithCause("读取分组模型失败；密钥已保留，可重试接入", err);
  if (resp.status != 200)
    return base::Error::New("读取模型被站点拒绝（HTTP " + std::to_string(resp.status) +
                            "）；密钥已保留，请检查余额或分组权限");
  Listing listing;
  // An answer over the size cap is refused without being decoded.
  base::Error decodeErr = resp.overCap ? base::Error::New("answer too large")
                                       : json::DecodeText(resp.body, listing, json::Mode::Lenient);
  if (decodeErr) return base::Error::WithCause("模型列表格式不兼容，未猜测可用模型", decodeErr);
  std::vector<Model> models = std::move(listing.data);
  static const std::string kPrefix = "models/";
  for (auto& g : listing.models) {
    Model m;
    m.ID = g.name;
    // "models/gemini-pro" becomes "gemini-pro"; names without the prefix stay as they are. A name
    // of exactly "models/" becomes empty and is refused below.
    if (g.name.size() > kPrefix.size() - 1 && g.name.rfind(kPrefix, 0) == 0) m.ID = g.name.substr(kPrefix.size());
    m.Name = std::move(g.displayName);
    models.push_back(std::move(m));
  }
  if (models.empty()) return base::Error::New("该分组没有返回可用模型；密钥已保留，可稍后重试");
  // Empty IDs and IDs containing CR or LF are refused across the whole list.
  for (const auto& m : models)
    if (m.ID.empty() || m.ID.find_first_of("\r\n") != std::string::npos)
      return base::Error::New("模型列表包含无效标识");
  out = std::move(models);
  return {};
}

// Any JSON object is accepted as is; a non-object answer fails inside the decode callback.
base::Error Client::Public(const base::Context& ctx, Json& out) const {
  Json settings;
  Decode dest = [&settings](const Json& v) {
    if (!v.is_object()) return base::Error::New("public settings are not an object");
    settings = v;
    return base::Error();
  };
  if (auto err = raw(ctx, "GET", "/api/v1/settings/public", "", nullptr, nullptr, &dest)) return err;
  out = std::move(settings);
  return {};
}

base::Error Client::ModelPlaza(const base::Context& ctx, std::vector<PlazaGroup>& out) {
  Plaza plaza;
  Decode dest = Into(plaza);
  if (auto err = authorized(ctx, "GET", "/api/v1/model-plaza", nullptr, nullptr, &dest)) return err;
  out = std::move(plaza.groups);
  return {};
}

base::Error Client::ChannelStatus(const base::Context& ctx, MonitorStatus& out) {
  MonitorStatus status;
  Decode dest = Into(status);
  if (auto err = authorized(ctx, "GET", "/api/v1/channel-monitor-v3/status", nullptr, nullptr, &dest)) return err;
  out = std::move(status);
  return {};
}

}  // namespace platform
