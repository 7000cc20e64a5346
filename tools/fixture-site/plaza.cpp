// The model plaza, the channel monitor and the model gateway's listings.
// The plaza and the monitor are served from their scenario sections as the
// site sends them; the gateway lists the models of the group an API key is
// bound to, in the OpenAI form or, under /v1beta, the Gemini form.
#include "base/rfc3339.h"
#include "site_impl.h"

namespace fixturesite {

namespace {

const Json* Section(const State& s, const char* name) {
  auto it = s.scenario.find(name);
  return it == s.scenario.end() || it->is_null() ? nullptr : &*it;
}

void Plaza(State& s, const Call& c, Reply& r) {
  if (!Authenticate(s, c, r)) return;
  const Json* plaza = Section(s, "plaza");
  Json d = Json::object();
  d["groups"] = plaza && plaza->contains("groups") ? (*plaza)["groups"] : Json::array();
  Ok(r, d);
}

void Monitor(State& s, const Call& c, Reply& r) {
  if (!Authenticate(s, c, r)) return;
  const Json* monitor = Section(s, "monitor");
  if (!monitor) return Fail(r, 404, "CHANNEL_MONITOR_DISABLED", "渠道监控未开启");
  Ok(r, *monitor);
}

// The gateway's own error form (not the site envelope).
void GatewayError(Reply& r, int status, const std::string& type, const std::string& message) {
  Json err = Json::object();
  err["message"] = message;
  err["type"] = type;
  Json body = Json::object();
  body["error"] = err;
  r.status = status;
  r.body = base::json::Encode(body);
}

// The scenario's key whose secret is the bearer of this request.
const Json* KeyOfBearer(State& s, const Call& c) {
  std::string auth = base::http::HeaderValue(c.headers, "Authorization");
  if (auth.rfind("Bearer ", 0) != 0) return nullptr;
  const std::string secret = auth.substr(7);
  auto keys = s.scenario.find("keys");
  if (keys == s.scenario.end() || !keys->is_array() || secret.empty()) return nullptr;
  // A key listed without its secret carries a masked text that no gateway accepts.
  for (const auto& k : *keys)
    if (k.value("key", std::string()) == secret && k.value("secret_available", true)) return &k;
  return nullptr;
}

std::int64_t GroupOfKey(const Json& k) {
  auto ids = k.find("group_ids");
  if (ids != k.end() && ids->is_array() && !ids->empty() && (*ids)[0].is_number_integer())
    return (*ids)[0].get<std::int64_t>();
  auto id = k.find("group_id");
  return id != k.end() && id->is_number_integer() ? id->get<std::int64_t>() : 0;
}

void GatewayModels(State& s, const Call& c, Reply& r, bool gemini) {
  const Json* key = KeyOfBearer(s, c);
  if (!key) return GatewayError(r, 401, "authentication_error", "invalid api key");
  if (key->value("status", std::string()) != "active")
    return GatewayError(r, 403, "permission_error", "api key is disabled");
  base::SysTime expires;
  const Json expiresAt = key->value("expires_at", Json());
  if (expiresAt.is_string() && !base::ParseRFC3339(expiresAt.get<std::string>(), expires) && expires <= s.clock->Now())
    return GatewayError(r, 403, "permission_error", "api key has expired");
  const Json* gateway = Section(s, "gateway");
  Json listed = Json::array();
  if (gateway && gateway->contains("models")) {
    const Json& byGroup = (*gateway)["models"];
    auto it = byGroup.find(std::to_string(GroupOfKey(*key)));
    if (it != byGroup.end() && it->is_array()) listed = *it;
  }
  Json body = Json::object();
  Json items = Json::array();
  for (const auto& m : listed) {
    const std::string id = m.is_string() ? m.get<std::string>() : m.value("id", std::string());
    const std::string name = m.is_object() ? m.value("name", std::string()) : std::string();
    Json item = Json::object();
    if (gemini) {
      item["name"] = "models/" + id;
      item["displayName"] = name.empty() ? id : name;
    } else {
      item["id"] = id;
      item["object"] = "model";
      item["owned_by"] = "korvel";
      if (!name.empty()) item["name"] = name;
    }
    items.push_back(item);
  }
  if (gemini) {
    body["models"] = items;
  } else {
    body["object"] = "list";
    body["data"] = items;
  }
  r.status = 200;
  r.body = base::json::Encode(body);
}

}  // namespace

void RegisterPlazaRoutes(Router& r) {
  r.Add("GET", "/api/v1/model-plaza", Plaza);
  r.Add("GET", "/api/v1/channel-monitor-v3/status", Monitor);
  r.Add("GET", "/v1/models", [](State& s, const Call& c, Reply& rep) { GatewayModels(s, c, rep, false); });
  r.Add("GET", "/antigravity/v1/models", [](State& s, const Call& c, Reply& rep) { GatewayModels(s, c, rep, false); });
  r.Add("GET", "/v1beta/models", [](State& s, const Call& c, Reply& rep) { GatewayModels(s, c, rep, true); });
}

}  // namespace fixturesite
