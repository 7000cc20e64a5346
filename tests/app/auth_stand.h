// A Service over the real site client talking to the fixture site on
// loopback, with the scenario of the sign-in tests.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/auth.h"
#include "app/fault.h"
#include "app/service.h"
#include "app/stand.h"
#include "base/json.h"
#include "fixture_site.h"
#include "platform/client.h"
#include "support/test_support.h"

namespace apptest {

// The test scenario with changes: members of "settings" and "auth" replaced
// (null removes one).
inline std::string scenario(const base::json::Value& settings = base::json::Value::object(),
                     const base::json::Value& auth = base::json::Value::object()) {
  base::json::Value sc;
  EXPECT_FALSE(base::json::Parse(testsupport::ReadFileOrDie(testsupport::SourceDir() + "/tests/app/scenarios/auth.json"), sc));
  for (const auto& [section, patch] : {std::pair<const char*, const base::json::Value*>{"settings", &settings},
                                       {"auth", &auth}})
    for (const auto& [k, v] : patch->items()) {
      if (v.is_null())
        sc[section].erase(k);
      else
        sc[section][k] = v;
    }
  return base::json::Encode(sc, false);
}

// A session store that refuses to keep anything (a locked credential store).
class RefusingStore : public platform::TokenStore {
 public:
  base::Error Delete() override { return {}; }
  base::Error Load(platform::Tokens& out) override {
    out = {};
    return {};
  }
  base::Error Save(const platform::Tokens&) override { return base::Error::New("钥匙串已锁定。"); }
};

// The Service over the real site client, talking to the fixture site.
struct SiteStand {
  fixturesite::Site site;
  testsupport::TempDir tmp;
  apptest::RecordingEngine engine;
  std::unique_ptr<platform::Client> client;
  std::unique_ptr<app::Service> service;
  base::Context ctx = base::Context::Background();

  explicit SiteStand(std::shared_ptr<platform::TokenStore> store = nullptr, const std::string& sc = scenario()) {
    EXPECT_FALSE(site.LoadScenarioText(sc));
    EXPECT_FALSE(site.Start());
    client = platform::Client::New(site.BaseURL(), std::move(store));
    app::ServiceOptions o;
    o.platform = client.get();
    o.engine = &engine;
    o.dataDir = tmp / "data";
    auto e = app::Service::New(o, service);
    EXPECT_FALSE(e) << e.Message();
  }

  std::size_t requests(const char* path) const { return site.Requests("POST", path).size(); }

  base::Error login(const std::string& email, const std::string& password, app::SessionView& v) {
    return service->Session(ctx, "login", email, password, false, v);
  }
  base::Error signup(app::SignupRequest req, app::SignupView& v) { return service->Signup(ctx, req, v); }
  base::Error recover(const std::string& action, const std::string& email, const std::string& link,
                      const std::string& password, app::RecoverView& v) {
    return service->Recover(ctx, action, email, link, password, false, v);
  }
  // The reset link the site mailed last.
  std::string mailedLink() const {
    auto box = site.Outbox();
    for (auto it = box.rbegin(); it != box.rend(); ++it)
      if (it->kind == "password_reset") return it->link;
    ADD_FAILURE() << "no reset link was mailed";
    return "";
  }
};

inline std::string codeOf(const base::Error& err) {
  if (!err) return "";
  const app::Fault* f = app::AsFault(err);
  return f ? f->Code : "(not a fault: " + err.Message() + ")";
}

}  // namespace apptest
