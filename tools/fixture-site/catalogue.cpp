// Groups open to an account and its API keys: listing page by page and
// creating a key once per idempotency key.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "site_impl.h"

namespace fixturesite {

namespace {

// The scenario's keys live in State::scenario["keys"]; created keys are appended there.
Json& Keys(State& s) {
  // Indexing creates the member when it is missing, and a missing or non-array value is replaced
  // by an empty array, so the returned reference always points at an array inside the scenario and
  // every push_back made through it stays there for later requests.
  Json& keys = s.scenario["keys"];
  if (!keys.is_array()) keys = Json::array();
  return keys;
}

// Absent or empty gives the fallback; anything else that is not a whole positive decimal gives -1
// ("2x", "0" and "-3" all do), which the caller's range check then rejects.
std::int64_t IntParam(const Call& c, const char* name, std::int64_t fallback) {
  auto it = c.query.find(name);
  if (it == c.query.end() || it->second.empty()) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(it->second.c_str(), &end, 10);
  return (*end == '\0' && v > 0) ? v : -1;
}

void Groups(State& s, const Call& c, Reply& r) {
  if (!Authenticate(s, c, r)) return;
  auto it = s.scenario.find("groups");
  // A scenario without a usable "groups" array answers an empty list, not an error.
  Ok(r, it != s.scenario.end() && it->is_array() ? *it : Json::array());
}

void ListKeys(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  const std::int64_t page = IntParam(c, "page", 1), size = IntParam(c, "page_size", 20);
  if (page < 1 || size < 1 || size > 1000) return Fail(r, 400, "INVALID_PAGINATION", "分页参数错误");
  Json mine = Json::array();
  // Only the caller's keys are paged; a key without "user_id" counts as owner 0, and account ids
  // are always positive.
  for (const auto& k : Keys(s))
    if (k.value("user_id", std::int64_t{0}) == a->id) mine.push_back(k);
  const std::int64_t total = static_cast<std::int64_t>(mine.size());
  Json items = Json::array();
  // Half-open slice [(page-1)*size, min(total, page*size)): with total 45 and size 20, page 3
  // gives items 40..44, and page 4 starts past the end and yields an empty list rather than an
  // error.
  for (std::int64_t i = (page - 1) * size; i < std::min(total, page * size); ++i) items.push_back(mine[i]);
  Json d = Json::object();
  d["items"] = items;
  d["total"] = total;
  d["page"] = page;
  d["page_size"] = size;
  // Ceiling division with a floor of one page: total 45, size 20 gives (45+19)/20 = 3, and total 0
  // still reports 1.
  d["pages"] = std::max<std::int64_t>(1, (total + size - 1) / size);
  Ok(r, d);
}

void CreateKey(State& s, const Call& c, Reply& r) {
  Account* a = Authenticate(s, c, r);
  if (!a) return;
  Json body;
  if (!BodyObject(c, r, body)) return;
  const std::string name = Text(body, "name");
  if (name.empty()) return Fail(r, 400, "INVALID_NAME", "密钥名称不能为空");
  if (!body.contains("group_id") || !body["group_id"].is_number_integer())
    return Fail(r, 400, "INVALID_GROUP", "需要分组");
  const std::int64_t group = body["group_id"].get<std::int64_t>();
  const Json* found = nullptr;
  auto groups = s.scenario.find("groups");
  if (groups != s.scenario.end() && groups->is_array())
    for (const auto& g : *groups)
      if (g.value("id", std::int64_t{0}) == group) found = &g;
  // The body is fully checked before any replay lookup, so a repeated request with an invalid body
  // still gets its 400 or 404.
  if (!found) return Fail(r, 404, "GROUP_NOT_FOUND", "分组不存在");
  // The same idempotency key gives the same key back.
  const std::string idem = base::http::HeaderValue(c.headers, "Idempotency-Key");
  Json& keys = Keys(s);
  // A replay matches only the same account and idempotency key; it returns the stored key as first
  // created, ignoring the new name and group.
  if (!idem.empty())
    for (const auto& k : keys)
      if (k.value("user_id", std::int64_t{0}) == a->id && k.value("idempotency_key", std::string()) == idem) {
        Json out = k;
        out.erase("idempotency_key");
        return Ok(r, out);
      }
  std::int64_t id = 0;
  // The next id is one above the largest present: ids 3 and 7 give 8, and no keys gives 1.
  for (const auto& k : keys) id = std::max(id, k.value("id", std::int64_t{0}));
  Json key = Json::object();
  key["id"] = id + 1;
  key["user_id"] = a->id;
  key["key"] = RandomToken("sk-fixture-");
  key["name"] = name;
  key["group_id"] = group;
  key["group_ids"] = Json::array({group});
  key["status"] = "active";
  key["expires_at"] = nullptr;
  key["last_used_at"] = nullptr;
  key["group"] = *found;
  // Copied before the idempotency key is attached, so the response never carries it while the
  // stored entry does.
  Json out = key;
  if (!idem.empty()) key["idempotency_key"] = idem;
  keys.push_back(key);
  Ok(r, out);
}

}  // namespace

// Counts each key once per distinct group, keyed by the group id as decimal text: "group_ids"
// decides when it yields any integer, and "group_id" is used only otherwise.
Json KeysPerGroup(const State& s) {
  std::map<std::int64_t, std::int64_t> counts;
  auto keys = s.scenario.find("keys");
  if (keys != s.scenario.end() && keys->is_array())
    for (const auto& k : *keys) {
      std::set<std::int64_t> groups;
      if (auto ids = k.find("group_ids"); ids != k.end() && ids->is_array())
        for (const auto& g : *ids)
          if (g.is_number_integer()) groups.insert(g.get<std::int64_t>());
      if (auto id = k.find("group_id"); groups.empty() && id != k.end() && id->is_number_integer())
        groups.insert(id->get<std::int64_t>());
      for (auto g : groups) ++counts[g];
    }
  Json out = Json::object();
  for (const auto& [g, n] : counts) out[std::to_string(g)] = n;
  return out;
}

void RegisterCatalogueRoutes(Router& r) {
  r.Add("GET", "/api/v1/groups/available", Groups);
  r.Add("GET", "/api/v1/keys", ListKeys);
  r.Add("POST", "/api/v1/keys", CreateKey);
}

}  // namespace fixturesite
