// JSON forms of the engine records and the text of Outdated.

#include "base/json.h"
#include "engine/engine.h"

namespace engine {

using base::json::Object;

// Lengths 1 to 101 match the pattern's one leading character plus up to 100 more.
bool ValidProviderID(std::string_view id) {
  if (id.empty() || id.size() > 101) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Only the first character may not be a hyphen, so "a-" passes and "-a" fails.
  if (!lowerOrDigit(id[0])) return false;
  for (char c : id.substr(1))
    if (!lowerOrDigit(c) && c != '-') return false;
  return true;
}

// detail is always written, even when empty, while the five fields after it are dropped when
// empty.
Json toJson(const Result& r) {
  return Object()
      .Put("id", r.ID)
      .Put("name", r.Name)
      .Put("status", r.Status)
      .Put("detail", r.Detail)
      .PutOmitEmpty("model", r.Model)
      .PutOmitEmpty("command", r.Command)
      .PutOmitEmpty("app", r.App)
      .PutOmitEmpty("family", r.Family)
      .PutOmitEmpty("offer", r.Offer)
      .Build();
}

// Fields are read by name in one chain, and the error returned by Finish is the result.
base::Error fromJson(base::json::Reader& r, Result& out) {
  return r.Field("id", out.ID)
      .Field("name", out.Name)
      .Field("status", out.Status)
      .Field("detail", out.Detail)
      .Field("model", out.Model)
      .Field("command", out.Command)
      .Field("app", out.App)
      .Field("family", out.Family)
      .Field("offer", out.Offer)
      .Finish();
}

Json toJson(const Status& s) {
  return Object()
      .Put("installed", s.Installed)
      .PutOmitEmpty("installable", s.Installable)
      .PutOmitEmpty("path", s.Path)
      .Put("running", s.Running)
      .Put("ready", s.Ready)
      .Put("version", s.Version)
      .PutOmitEmpty("error", s.Error)
      .Build();
}

// tools is built as an explicit array so an empty list is written as [] and never dropped. readers
// goes through PutOmitEmpty and disappears when empty.
Json toJson(const Drawing& d) {
  Json tools = Json::array();
  for (const auto& t : d.Tools) tools.push_back(t);
  return Object()
      .PutOmitEmpty("model", d.Model)
      .Put("tool", d.Tool)
      .Put("tools", tools)
      .PutOmitEmpty("readers", d.Readers)
      .PutOmitEmpty("advised", d.Advised)
      .Build();
}

base::Error fromJson(base::json::Reader& r, Drawing& out) {
  return r.Field("model", out.Model)
      .Field("tool", out.Tool)
      .Field("tools", out.Tools)
      .Field("readers", out.Readers)
      .Field("advised", out.Advised)
      .Finish();
}

Json toJson(const Chain& c) {
  Json members = Json::array();
  for (const auto& m : c.Members) members.push_back(m);
  return Object().Put("id", c.ID).Put("name", c.Name).Put("members", members).Build();
}

base::Error fromJson(base::json::Reader& r, Chain& out) {
  return r.Field("id", out.ID).Field("name", out.Name).Field("members", out.Members).Finish();
}

// Each subscription list is copied into its own array. Because Subscriptions is a std::map, the
// keys come out sorted, so "claude" is written before "codex".
Json toJson(const Catalog& c) {
  Json models = Json::array();
  for (const auto& m : c.Models) models.push_back(m);
  Json subs = Json::object();
  for (const auto& [name, ids] : c.Subscriptions) {
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(id);
    subs[name] = std::move(list);
  }
  return Object().Put("models", models).Put("subscriptions", subs).Build();
}

// An empty Have is replaced by a fixed phrase so the version slot in the sentence is never blank.
std::string Outdated::Text() const {
  return "Magpie " + (Have.empty() ? std::string("（读不到版本）") : Have) + " 太旧，要 " + Need + " 或更新的版本";
}

// The payload is the record itself, which AsOutdated later recovers through err.As.
base::Error Outdated::AsError() const { return base::Error::WithPayload(Text(), *this); }

Json toJson(const Outdated& o) { return Object().PutOmitEmpty("have", o.Have).Put("need", o.Need).Build(); }

const Outdated* AsOutdated(const base::Error& err) { return err.As<Outdated>(); }

}  // namespace engine
