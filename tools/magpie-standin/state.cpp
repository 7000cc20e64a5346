/*
 * Locates the configuration folder, reads and writes its JSON object files, and builds the Control
 * settings by reading the control file first and then letting environment variables override it.
 * ServedModels merges a state object's providers, its groups and the Control's subscriptions into
 * one model list. Providers pass through Listed, which compares each provider's import time with
 * Control::modelsDelay. That delay is taken from delay["models"] only at the very end of
 * LoadControl, after the file and the environment have both been applied.
 */
#include "state.h"

#include <chrono>
#include <cstdlib>

#include "base/files.h"

namespace standin {
namespace {

// An unset variable and one set to the empty string give the same result, so callers only test for
// emptiness.
std::string getenv_(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Empty pieces are dropped: "a,,b," gives {"a","b"}, and an empty string gives no pieces at all.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

Folder FindFolder() {
  std::string xdg = getenv_("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored; with HOME unset as well, the fallback becomes
  // "/.config/magpie".
  if (!xdg.empty() && xdg[0] == '/') return {xdg + "/magpie"};
  return {getenv_("HOME") + "/.config/magpie"};
}

base::Error ReadObject(const std::string& path, Value& out) {
  // Reset first, so on every return, including errors, out holds at least an empty object.
  out = Value::object();
  std::string text;
  // The read is capped at 8 MiB (8 << 20 bytes); a missing file is not an error and leaves the
  // empty object.
  if (auto err = base::fs::ReadFile(path, text, 8 << 20)) {
    if (base::IsNotFound(err)) return {};
    return err;
  }
  // A file holding only whitespace counts as empty rather than as malformed JSON.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  Value v;
  if (auto err = base::json::Parse(text, v)) return base::Error::Wrap(path, err);
  // Valid JSON that is an array or a scalar is rejected, and out stays the empty object.
  if (!v.is_object()) return base::Error::New(path + ": not a JSON object");
  out = std::move(v);
  return {};
}

base::Error WriteObject(const std::string& path, const Value& v) {
  // The mode 0600 and the two-space dump with a trailing newline give a predictable, owner-only
  // file.
  if (auto err = base::fs::MakeDirs(base::fs::Dir(path), 0700)) return err;
  return base::fs::WriteAtomic(path, v.dump(2) + "\n", {.mode = 0600u});
}

base::Error LoadControl(const Folder& f, Control& out) {
  Value v;
  if (auto err = ReadObject(f.control(), v)) return err;
  // get<T>() throws on a member of the wrong type; the catch turns that into an error prefixed
  // with the control file's path, and members copied before the throw stay in out.
  try {
    if (v.contains("version")) out.version = v["version"].get<std::string>();
    if (v.contains("name")) out.name = v["name"].get<std::string>();
    if (v.contains("agents")) {
      if (v["agents"].is_array()) {
        for (const auto& id : v["agents"]) out.agents[id.get<std::string>()] = "\u2014";
      } else {
        out.agents = v["agents"];
      }
    }
    if (v.contains("subscriptions")) out.subscriptions = v["subscriptions"];
    if (v.contains("fail")) out.fail = v["fail"];
    if (v.contains("delay")) out.delay = v["delay"];
    if (v.contains("refuse")) out.refuse = v["refuse"].get<std::vector<std::string>>();
    if (v.contains("desktopHidden")) out.desktopHidden = v["desktopHidden"].get<std::vector<std::string>>();
    if (v.contains("claudeLibrary")) out.claudeLibrary = v["claudeLibrary"].get<std::string>();
    if (v.contains("holdOnQuit")) out.holdOnQuit = v["holdOnQuit"].get<bool>();
    if (v.contains("imageMime")) out.imageMime = v["imageMime"].get<std::string>();
  } catch (const std::exception& e) {
    return base::Error::New(f.control() + ": " + e.what());
  }

  // The environment is applied after the file, so each variable that is set non-empty replaces the
  // file's value.
  if (auto s = getenv_("STANDIN_VERSION"); !s.empty()) out.version = s;
  if (auto s = getenv_("STANDIN_NAME"); !s.empty()) out.name = s;
  // Only the exact value "1" turns holding on; the environment can never turn it back off.
  if (getenv_("STANDIN_HOLD_ON_QUIT") == "1") out.holdOnQuit = true;
  if (auto s = getenv_("STANDIN_AGENTS"); !s.empty()) {
    // This replaces the whole agents map rather than merging into it, splitting each item at its
    // first '=': "claude,codex=openai/gpt-5" gives {"claude": "—", "codex": "openai/gpt-5"}.
    out.agents = Value::object();
    for (const auto& item : split(s, ',')) {
      auto eq = item.find('=');
      if (eq == std::string::npos) out.agents[item] = "\u2014";
      else out.agents[item.substr(0, eq)] = item.substr(eq + 1);
    }
  }
  if (auto s = getenv_("STANDIN_SUBSCRIPTIONS"); !s.empty()) {
    out.subscriptions = Value::object();
    for (const auto& item : split(s, ';')) {
      auto eq = item.find('=');
      // Items without '=' are skipped: "claude=a,b;codex=c" gives {"claude": ["a","b"], "codex":
      // ["c"]}, which replaces the file's subscriptions.
      if (eq == std::string::npos) continue;
      Value list = Value::array();
      for (const auto& m : split(item.substr(eq + 1), ',')) list.push_back(m);
      out.subscriptions[item.substr(0, eq)] = list;
    }
  }
  if (auto s = getenv_("STANDIN_FAIL"); !s.empty()) {
    // Unlike agents, fail entries merge into the file's map, but each named command's entry
    // becomes an empty object, replacing any detail the file gave it.
    for (const auto& cmd : split(s, ',')) out.fail[cmd] = Value::object();
  }
  if (auto s = getenv_("STANDIN_DELAY"); !s.empty()) {
    for (const auto& item : split(s, ',')) {
      auto eq = item.find('=');
      if (eq == std::string::npos) continue;
      // Delays also merge; atol turns a non-numeric value into 0.
      out.delay[item.substr(0, eq)] = std::atol(item.substr(eq + 1).c_str());
    }
  }
  // This uses raw getenv, so a variable that is set but empty still overrides the MIME type with
  // an empty string.
  if (const char* mime = std::getenv("STANDIN_IMAGE_MIME")) out.imageMime = mime;
  if (auto s = getenv_("STANDIN_IMAGE_FAIL"); !s.empty()) {
    auto colon = s.find(':');
    // "400:quota" gives status 400 and output "quota"; without a colon, the whole string is parsed
    // as the status and the output is empty.
    out.fail["images"] = Value{{"status", std::atoi(s.substr(0, colon).c_str())},
                               {"output", colon == std::string::npos ? std::string() : s.substr(colon + 1)}};
  }
  // Derived last, after file and environment delays are merged, so "models=…" in STANDIN_DELAY
  // also sets it.
  if (out.delay.contains("models")) out.modelsDelay = out.delay["models"].get<long>();
  return {};
}

int SettingsPort(const Folder& f) {
  Value v;
  // A read or parse error, a missing or non-numeric "port", or one outside 1..65535 each fall back
  // to 3425; a fractional value such as 8080.7 becomes 8080.
  if (ReadObject(f.settings(), v)) return 3425;
  auto it = v.find("port");
  if (it == v.end() || !it->is_number()) return 3425;
  double p = it->get<double>();
  if (p > 0 && p < 65536) return static_cast<int>(p);
  return 3425;
}

long long NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool Listed(const Value& provider, const Control& c) {
  // A negative delay means the provider's models are never listed.
  if (c.modelsDelay < 0) return false;
  // A provider without "imported_at" counts as imported at the epoch, so it is listed at once.
  return NowMillis() >= provider.value("imported_at", 0LL) + c.modelsDelay;
}

std::vector<Served> ServedModels(const Value& state, const Control& c) {
  std::vector<Served> out;
  if (state.contains("providers")) {
    for (const auto& p : state["providers"]) {
      if (!Listed(p, c)) continue;
      std::string id = p.value("id", "");
      // Model names get the provider id as prefix: provider "p" with models ["m"] gives "p/m",
      // owned by "p".
      for (const auto& m : p.value("models", Value::array())) out.push_back({id + "/" + m.get<std::string>(), id});
    }
  }
  if (state.contains("groups")) {
    // Every group is owned by "magpie"; a group without an id yields "group/".
    for (const auto& g : state["groups"]) out.push_back({"group/" + g.value("id", ""), "magpie"});
  }
  for (const auto& [name, models] : c.subscriptions.items()) {
    // A subscription whose value is not an array is skipped silently.
    if (!models.is_array()) continue;
    for (const auto& m : models) out.push_back({name + "/" + m.get<std::string>(), name});
  }
  return out;
}

}  // namespace standin
