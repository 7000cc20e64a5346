// Catalogue endpoints against the fixture site with the demo scenario:
// groups, complete key lists, key creation, model listings at the model
// gateway, public settings, the plaza and the channel monitor.
#include <functional>
#include <set>

#include "platform/api_error.h"
#include "platform/json_forms.h"
#include "stand.h"

namespace {

using fixturesite::Fault;

class Catalog : public teststand::DemoStand {
 protected:
  // A keys page answer as the site sends it.
  static Fault KeysPage(const std::string& data) { return Data(data); }
  static std::string PageQuery(int page) { return "/api/v1/keys?page=" + std::to_string(page) + "&page_size=100"; }
};

TEST_F(Catalog, DemoGroupsAndKeysOfEveryKind) {
  std::vector<platform::Group> groups;
  ASSERT_FALSE(client->Groups(ctx, groups));
  std::set<std::string> platforms;
  for (const auto& g : groups) platforms.insert(g.Platform);
  for (const char* p : {"anthropic", "openai", "gemini", "grok", "antigravity", "composite", "midjourney"})
    EXPECT_TRUE(platforms.count(p)) << p;

  std::vector<platform::Key> keys;
  ASSERT_FALSE(client->Keys(ctx, keys));
  ASSERT_GE(keys.size(), 9u);
  EXPECT_EQ(keys[0].ID, 101);
  auto byID = [&](std::int64_t id) {
    for (const auto& k : keys)
      if (k.ID == id) return k;
    ADD_FAILURE() << "no key " << id;
    return platform::Key{};
  };
  EXPECT_TRUE(byID(101).Usable());
  EXPECT_FALSE(byID(103).Usable());  // disabled
  EXPECT_TRUE(byID(103).InGroup(3));  // bound through group_id alone
  EXPECT_FALSE(byID(104).Usable());  // expired
  EXPECT_FALSE(byID(105).InGroup(1));
  EXPECT_FALSE(byID(105).InGroup(2));
  EXPECT_EQ(LastBearer("GET", "/api/v1/keys").empty(), false);
  auto reqs = site.Requests("GET", "/api/v1/keys");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "page=1&page_size=100");
}

TEST_F(Catalog, KeysAcrossRealPagesKeepTheSiteOrder) {
  // 230 more keys: three pages of 100.
  std::string scenario = R"({"users":[{"id":1,"email":"demo@korvel.test","password":"korvel-demo-2026"}],"keys":[)";
  for (int i = 1; i <= 230; ++i) {
    if (i > 1) scenario += ",";
    scenario += R"({"id":)" + std::to_string(1000 + i) + R"(,"user_id":1,"key":"sk-)" + std::to_string(i) +
                R"(","status":"active","group_ids":[1]})";
  }
  scenario += R"(,{"id":5000,"user_id":2,"key":"sk-other"}]})";
  ASSERT_FALSE(site.LoadScenarioText(scenario));
  platform::User u;
  ASSERT_FALSE(client->Login(ctx, "demo@korvel.test", "korvel-demo-2026", false, u));
  std::vector<platform::Key> keys;
  ASSERT_FALSE(client->Keys(ctx, keys));
  ASSERT_EQ(keys.size(), 230u);
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i].ID, static_cast<std::int64_t>(1001 + i));
  EXPECT_EQ(site.Requests("GET", "/api/v1/keys").size(), 3u);
}

TEST_F(Catalog, KeysRefuseEveryListThatIsNotProvablyComplete) {
  const std::string k1 = R"({"id":1,"key":"a"})", k2 = R"({"id":2,"key":"b"})", k3 = R"({"id":3,"key":"c"})";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> pages;  // page number -> data
    const char* err;                                 // "" = accepted
    std::size_t count;
  } cases[] = {
      {"items missing", {{1, R"({"pages":1,"page":1,"total":0})"}}, "站点密钥清单不完整，未当作空列表", 0},
      {"items null", {{1, R"({"items":null,"pages":1})"}}, "站点密钥清单不完整，未当作空列表", 0},
      {"no page count", {{1, R"({"items":[],"pages":0})"}}, "站点密钥清单不完整，未当作空列表", 0},
      {"empty list is a list", {{1, R"({"items":[],"pages":1,"total":0})"}}, "", 0},
      {"wrong page answered", {{1, R"({"items":[],"pages":1,"page":2})"}}, "站点密钥分页身份不符", 0},
      {"page count grows while reading",
       {{1, "{\"items\":[" + k1 + "],\"pages\":3,\"page\":1}"}, {2, "{\"items\":[" + k2 + "],\"pages\":4,\"page\":2}"}},
       "密钥分页在读取中发生变化，请重试", 0},
      {"total changes while reading",
       {{1, "{\"items\":[" + k1 + "],\"pages\":2,\"total\":2}"}, {2, "{\"items\":[" + k2 + "],\"pages\":2,\"total\":3}"}},
       "密钥数量在读取中发生变化，请重试", 0},
      {"total absent everywhere: the page count decides",
       {{1, "{\"items\":[" + k1 + "],\"pages\":2}"}, {2, "{\"items\":[" + k2 + "," + k3 + "],\"pages\":2,\"page\":0}"}},
       "", 3},
      {"total on one page only still binds",
       {{1, "{\"items\":[" + k1 + "],\"pages\":2}"}, {2, "{\"items\":[" + k2 + "],\"pages\":2,\"total\":3}"}},
       "站点密钥清单数量不完整，未创建新 Key", 0},
      {"a key repeated across pages",
       {{1, "{\"items\":[" + k1 + "],\"pages\":2}"}, {2, "{\"items\":[" + k1 + "],\"pages\":2}"}},
       "站点密钥清单含无效身份", 0},
      {"a key without identity", {{1, R"({"items":[{"id":0,"key":"x"}],"pages":1})"}}, "站点密钥清单含无效身份", 0},
      {"fewer keys than the total", {{1, "{\"items\":[" + k1 + "],\"pages\":1,\"total\":2}"}},
       "站点密钥清单数量不完整，未创建新 Key", 0},
  };
  for (const auto& c : cases) {
    site.ClearFaults();
    for (const auto& [page, data] : c.pages) site.SetFault("GET", PageQuery(page), KeysPage(data));
    std::vector<platform::Key> keys{platform::Key{}};
    base::Error err = client->Keys(ctx, keys);
    if (*c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.name;
      EXPECT_EQ(keys.size(), 1u) << c.name << ": the caller's list must stay untouched";
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(keys.size(), c.count) << c.name;
    }
  }
}

TEST_F(Catalog, NullOrMalformedListEntriesMakeTheAnswerIncompatible) {
  // No list the client reads turns a null or shapeless entry into a record
  // of zero values: the whole answer is refused as the wrong format.
  struct Case {
    const char* name;
    const char* path;
    std::string data;
    std::function<base::Error()> read;
  };
  std::vector<platform::Group> groups;
  std::vector<platform::Key> keys;
  std::vector<platform::PlazaGroup> plaza;
  platform::MonitorStatus monitor;
  std::vector<platform::Order> orders;
  std::vector<platform::Redemption> redemptions;
  const Case cases[] = {
      {"null group", "/api/v1/groups/available", R"([null,{"id":1,"name":"g"}])", [&] { return client->Groups(ctx, groups); }},
      {"group that is a number", "/api/v1/groups/available", R"([1])", [&] { return client->Groups(ctx, groups); }},
      {"group without id", "/api/v1/groups/available", R"([{"name":"g"}])", [&] { return client->Groups(ctx, groups); }},
      {"null key", "/api/v1/keys", R"({"items":[null],"pages":1,"page":1,"total":1})", [&] { return client->Keys(ctx, keys); }},
      {"null plaza group", "/api/v1/model-plaza", R"({"groups":[null]})", [&] { return client->ModelPlaza(ctx, plaza); }},
      {"null plaza model", "/api/v1/model-plaza", R"({"groups":[{"id":1,"models":[null]}]})",
       [&] { return client->ModelPlaza(ctx, plaza); }},
      {"null monitor category", "/api/v1/channel-monitor-v3/status", R"({"categories":[null]})",
       [&] { return client->ChannelStatus(ctx, monitor); }},
      {"null order", "/api/v1/payment/orders/my", R"({"items":[null]})", [&] { return client->Orders(ctx, orders); }},
      {"null redemption", "/api/v1/redeem/history", R"({"items":[null]})", [&] { return client->Redemptions(ctx, redemptions); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.SetFault("GET", c.path, Fault::Envelope(200, "0", "ok", "", c.data));
    base::Error err = c.read();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "站点数据格式不兼容");
    ASSERT_NE(platform::AsAPIError(err), nullptr);
    EXPECT_TRUE(platform::AsAPIError(err)->Uncertain);
    site.ClearFaults();
  }
  EXPECT_TRUE(groups.empty());
  EXPECT_TRUE(plaza.empty());
  EXPECT_TRUE(orders.empty());
  // A monitor cell is the one list whose entries may be null (no data for that slot).
  site.SetFault("GET", "/api/v1/channel-monitor-v3/status",
                Fault::Envelope(200, "0", "ok", "",
                                R"({"categories":[{"name":"c","components":[{"id":3,"name":"x","cells":[null]}]}]})"));
  ASSERT_FALSE(client->ChannelStatus(ctx, monitor));
  ASSERT_EQ(monitor.Categories.size(), 1u);
  ASSERT_EQ(monitor.Categories[0].Components.size(), 1u);
  ASSERT_EQ(monitor.Categories[0].Components[0].Cells.size(), 1u);
  EXPECT_FALSE(monitor.Categories[0].Components[0].Cells[0].has_value());
}

TEST_F(Catalog, KeysStopAfterTwentyFivePages) {
  site.SetFault("GET", "/api/v1/keys", KeysPage(R"({"items":[],"pages":40})"));
  std::vector<platform::Key> keys;
  EXPECT_EQ(client->Keys(ctx, keys).Message(), "密钥数量超出本版本读取范围，未自动创建新密钥");
  EXPECT_EQ(site.Requests("GET", "/api/v1/keys").size(), 25u);
}

TEST_F(Catalog, CreateKeyIsIdempotentPerKey) {
  platform::Key first, again, other;
  ASSERT_FALSE(client->CreateKey(ctx, "korvel-dev-g4", 4, "idem-1", first));
  ASSERT_FALSE(client->CreateKey(ctx, "korvel-dev-g4", 4, "idem-1", again));
  ASSERT_FALSE(client->CreateKey(ctx, "korvel-dev-g4", 4, "idem-2", other));
  EXPECT_GE(first.ID, 1);
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Key, first.Key);
  EXPECT_NE(other.ID, first.ID);
  EXPECT_TRUE(first.InGroup(4));
  ASSERT_TRUE(first.Group.has_value());
  EXPECT_EQ(first.Group->Platform, "grok");
  auto reqs = site.Requests("POST", "/api/v1/keys");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"name":"korvel-dev-g4","group_id":4,"concurrency_limit":0})");
  EXPECT_EQ(base::http::HeaderValue(reqs[0].headers, "Idempotency-Key"), "idem-1");
  EXPECT_EQ(base::http::HeaderValue(reqs[2].headers, "Idempotency-Key"), "idem-2");
}

TEST_F(Catalog, ModelsPerPlatformPathWithTheKeyAsBearer) {
  std::vector<platform::Key> keys;
  ASSERT_FALSE(client->Keys(ctx, keys));
  std::vector<platform::Group> groups;
  ASSERT_FALSE(client->Groups(ctx, groups));
  auto key = [&](std::int64_t id) {
    for (const auto& k : keys)
      if (k.ID == id) return k;
    return platform::Key{};
  };
  auto group = [&](std::int64_t id) {
    for (const auto& g : groups)
      if (g.ID == id) return g;
    return platform::Group{};
  };
  struct Case {
    std::int64_t key, group;
    const char* path;
    std::vector<std::string> ids;
    std::string firstName;
  } cases[] = {
      {101, 1, "/v1/models", {"claude-sonnet-4-5", "claude-haiku-4-5", "claude-opus-4-1"}, ""},
      {106, 5, "/antigravity/v1/models", {"claude-sonnet-4-5", "gemini-3-pro-preview"}, ""},
      {109, 3, "/v1beta/models", {"gemini-2.5-pro", "gemini-2.5-flash-image"}, "Gemini 2.5 Pro"},
      {108, 6, "/v1/models", {"claude-sonnet-4-5", "gpt-5", "deepseek-v3.1"}, ""},
  };
  site.ClearRequests();
  for (const auto& c : cases) {
    std::vector<platform::Model> models;
    ASSERT_FALSE(client->Models(ctx, key(c.key), group(c.group), models)) << c.path;
    std::vector<std::string> ids;
    for (const auto& m : models) ids.push_back(m.ID);
    EXPECT_EQ(ids, c.ids) << c.path;
    EXPECT_EQ(models[0].Name, c.firstName) << c.path;
    auto reqs = site.Requests("GET", c.path);
    ASSERT_FALSE(reqs.empty()) << c.path;
    EXPECT_EQ(base::http::HeaderValue(reqs.back().headers, "Authorization"), "Bearer " + key(c.key).Key);
    EXPECT_EQ(base::http::HeaderValue(reqs.back().headers, "User-Agent"), "Korvelin-Desktop/0.1");
  }

  // A disabled key is refused by the gateway; the message says the key was kept.
  std::vector<platform::Model> models;
  EXPECT_EQ(client->Models(ctx, key(103), group(3), models).Message(),
            "读取模型被站点拒绝（HTTP 403）；密钥已保留，请检查余额或分组权限");
}

TEST_F(Catalog, ModelListingsThatCannotBeTrusted) {
  platform::Key key;
  key.Key = "sk-fixture-demo-gemini-0009";
  platform::Group gemini;
  gemini.Platform = "gemini";
  struct Case {
    const char* name;
    Fault fault;
    const char* err;
    std::vector<std::string> ids;
  } cases[] = {
      {"both forms, OpenAI first; only a real models/ prefix is cut",
       Fault::Raw(200, R"({"data":[{"id":"gpt-5"}],"models":[{"name":"models/gemini-x","displayName":"X"},{"name":"models"},{"name":"modelsX"}]})"),
       "", {"gpt-5", "gemini-x", "models", "modelsX"}},
      {"bare models/ is an empty id", Fault::Raw(200, R"({"models":[{"name":"models/"}]})"), "模型列表包含无效标识", {}},
      {"line break in an id", Fault::Raw(200, R"({"data":[{"id":"a\nb"}]})"), "模型列表包含无效标识", {}},
      {"empty id", Fault::Raw(200, R"({"data":[{"id":""}]})"), "模型列表包含无效标识", {}},
      {"nothing listed", Fault::Raw(200, R"({"data":[]})"), "该分组没有返回可用模型；密钥已保留，可稍后重试", {}},
      {"not JSON", Fault::Raw(200, "<html>"), "模型列表格式不兼容，未猜测可用模型", {}},
      {"wrong shape", Fault::Raw(200, R"({"data":{"id":"x"}})"), "模型列表格式不兼容，未猜测可用模型", {}},
      {"refused", Fault::Raw(401, R"({"error":{"message":"bad key"}})"),
       "读取模型被站点拒绝（HTTP 401）；密钥已保留，请检查余额或分组权限", {}},
      {"connection dropped", Fault::Drop(), "读取分组模型失败；密钥已保留，可重试接入", {}},
  };
  for (const auto& c : cases) {
    site.SetFault("GET", "/v1beta/models", c.fault);
    std::vector<platform::Model> models;
    base::Error err = client->Models(ctx, key, gemini, models);
    if (*c.err) {
      EXPECT_EQ(err.Message(), c.err) << c.name;
      EXPECT_TRUE(models.empty()) << c.name;
    } else {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      std::vector<std::string> ids;
      for (const auto& m : models) ids.push_back(m.ID);
      EXPECT_EQ(ids, c.ids) << c.name;
    }
  }
  // No session token ever goes to the gateway.
  for (const auto& r : site.Requests("GET", "/v1beta/models"))
    EXPECT_EQ(base::http::HeaderValue(r.headers, "Authorization"), "Bearer sk-fixture-demo-gemini-0009");
}

TEST_F(Catalog, PublicSettingsWithoutToken) {
  platform::Client::Json settings;
  ASSERT_FALSE(client->Public(ctx, settings));
  EXPECT_EQ(settings.value("site_name", std::string()), "Korvelin 演示站");
  auto reqs = site.Requests("GET", "/api/v1/settings/public");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(base::http::HeaderValue(reqs[0].headers, "Authorization"), "");
}

TEST_F(Catalog, PlazaCarriesEveryKindOfPrice) {
  std::vector<platform::PlazaGroup> plaza;
  ASSERT_FALSE(client->ModelPlaza(ctx, plaza));
  ASSERT_GE(plaza.size(), 6u);
  auto model = [&](std::int64_t group, const std::string& name) -> const platform::PlazaModel* {
    for (const auto& g : plaza)
      if (g.ID == group)
        for (const auto& m : g.Models)
          if (m.Name == name) return &m;
    ADD_FAILURE() << name;
    return nullptr;
  };
  const auto* sonnet = model(1, "claude-sonnet-4-5");
  ASSERT_TRUE(sonnet);
  auto rows = platform::ByTokens(sonnet->Pricing);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Tier, "≤200K");
  EXPECT_EQ(rows[1].Tier, ">200K");
  EXPECT_EQ(rows[1].CacheWriteHour, rows[1].CacheWrite);  // the long tier prices one-hour writes as its own writes
  EXPECT_EQ(sonnet->LongContextBasis, "input");
  const auto* image = model(2, "gpt-image-2");
  ASSERT_TRUE(image);
  EXPECT_EQ(platform::ByCall(image->Pricing).size(), 3u);
  const auto* dalle = model(2, "dall-e-3");
  ASSERT_TRUE(dalle);
  EXPECT_EQ(platform::PerCall(dalle->Pricing), 0.04);
  const auto* sora = model(2, "sora-2");
  ASSERT_TRUE(sora);
  EXPECT_EQ(platform::ByCall(sora->Pricing).front().Tier, "720p");
  for (const auto& g : plaza)
    if (g.ID == 2) {
      EXPECT_EQ(g.RateFor("video"), 0.6);
    }
  const auto* percall = model(4, "grok-code-fast-1");
  ASSERT_TRUE(percall);
  EXPECT_FALSE(percall->Official.has_value());
  EXPECT_EQ(platform::PerCall(percall->Pricing), 0.002);
}

TEST_F(Catalog, ChannelMonitorWithIncidentsAndGaps) {
  platform::MonitorStatus status;
  ASSERT_FALSE(client->ChannelStatus(ctx, status));
  EXPECT_EQ(status.OpenIncidents, 2);
  EXPECT_EQ(status.AvailabilityRange, "24h");
  EXPECT_EQ(base::FormatRFC3339(status.GeneratedAt), "2026-12-15T03:26:00Z");
  auto components = status.Components();
  ASSERT_FALSE(components.empty());
  EXPECT_EQ(components[0].ID, status.Featured->ID);
  std::set<std::int64_t> ids;
  bool nullCell = false, nullAvailability = false;
  for (const auto& c : components) {
    EXPECT_TRUE(ids.insert(c.ID).second) << "repeated component " << c.ID;
    for (const auto& cell : c.Cells) nullCell |= !cell.has_value();
    nullAvailability |= !c.Availability.has_value() && !c.LastDataAt.has_value();
  }
  EXPECT_TRUE(nullCell);
  EXPECT_TRUE(nullAvailability);

  // A site without the monitor says so with its reason.
  ASSERT_FALSE(site.LoadScenarioText(R"({"users":[{"id":1,"email":"demo@korvel.test","password":"korvel-demo-2026"}]})"));
  platform::User u;
  ASSERT_FALSE(client->Login(ctx, "demo@korvel.test", "korvel-demo-2026", false, u));
  base::Error err = client->ChannelStatus(ctx, status);
  const platform::APIError* api = platform::AsAPIError(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Reason, "CHANNEL_MONITOR_DISABLED");
}

}  // namespace
