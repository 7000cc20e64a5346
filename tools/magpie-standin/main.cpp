// magpie-standin: a stand-in for the Magpie gateway and command line, for
// tests and fixture mode. It keeps its state in Magpie's configuration folder
// (state.h describes the files and the control settings) and answers the
// commands and gateway calls the Korvelin driver relies on.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "gateway.h"
#include "magpie/harness.h"
#include "magpie/keys.h"
#include "state.h"

namespace standin {
namespace {

using Args = std::vector<std::string>;

// Agents with no model set in the state and no string model in the control settings show this
// mark, and "magpie <agent> default" stores it as the agent's model.
constexpr const char* kNone = "\u2014";  // Magpie's mark for "no model"

// Thrown by fail() and caught in Run, which prints "Error: " plus the message and returns the
// code. Code 2 marks a usage error and 1 a refused or failed action.
struct Failed {
  int code;
  std::string message;
};

// An unset variable reads as the empty string, so callers cannot tell unset from set-but-empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Any value of NO_COLOR, even "0", turns the bold escapes off.
bool color() { return env("NO_COLOR").empty(); }

std::string bold(const std::string& s) { return color() ? "\x1b[1m" + s + "\x1b[0m" : s; }

// Joins a[from..to) and clamps `to` to the vector's size. For {"group","add","x"} with from 0 and
// to 2 and sep " ", the result is "group add".
std::string join(const Args& a, std::size_t from, std::size_t to, const std::string& sep) {
  std::string out;
  for (std::size_t i = from; i < to && i < a.size(); ++i) {
    if (i > from) out += sep;
    out += a[i];
  }
  return out;
}

// Appending "," flushes the last item through the same branch. Items are trimmed and empty ones
// dropped, so " a, ,b," gives {"a","b"}.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s + ",") {
    if (c == ',') {
      auto t = base::TrimSpace(cur);
      if (!t.empty()) out.push_back(t);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Form-decoding of one query value ("+" is a space).
std::string unescape(const std::string& s) {
  std::string out;
  // Only a "%" followed by two more characters and a valid hex pair becomes a byte; anything else
  // after "%" is copied as it stands.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      std::string hex = s.substr(i + 1, 2);
      std::string byte;
      // HexDecode reports success with a false (empty) error, so the byte is used only when the
      // pair decoded.
      if (hex.size() == 2 && !base::HexDecode(hex, byte)) {
        out += byte;
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

// Holds the state object read from the folder's state file. Every changing command edits state_ in
// memory and calls Save before returning. A command that fails part-way throws before Save, so
// nothing it changed is written.
class Magpie {
 public:
  Magpie(Folder f, Control c) : folder_(std::move(f)), control_(std::move(c)) {}

  // Load must run before Run, because every command reads or extends state_.
  base::Error Load() { return ReadObject(folder_.state(), state_); }
  base::Error Save() { return WriteObject(folder_.state(), state_); }

  // Runs one command; returns the exit status, output already printed.
  int Run(const Args& args) {
    // Injected failures and delays from the control settings run before any parsing, so they apply
    // even to malformed commands.
    if (auto f = injected(args)) {
      std::cout << f->message << "\n";
      return f->code;
    }
    try {
      std::string out = dispatch(args);
      std::cout << out;
      if (!out.empty() && out.back() != '\n') std::cout << "\n";
      return 0;
    } catch (const Failed& f) {
      std::cout << "Error: " << f.message << "\n";
      return f.code;
    }
  }

 private:
  // A failure or delay the control settings ask for, matched on the first
  // three, two or one words of the command.
  std::optional<Failed> injected(const Args& args) {
    // Tries the longest prefix first. For "group add x y" the keys are "group add x", then "group
    // add", then "group". Only the first delay that matches is slept, and it still happens when a
    // failure is injected too. With no arguments the loop does not run, because n starts at 0.
    for (std::size_t n = std::min<std::size_t>(3, args.size()); n >= 1; --n) {
      std::string key = join(args, 0, n, " ");
      if (control_.delay.contains(key)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(control_.delay[key].get<long>()));
        break;
      }
    }
    for (std::size_t n = std::min<std::size_t>(3, args.size()); n >= 1; --n) {
      std::string key = join(args, 0, n, " ");
      if (!control_.fail.contains(key)) continue;
      const Value& f = control_.fail[key];
      // A fail entry that is not an object, or has no "output", yields "Error: <key> failed" and
      // exit status 1.
      std::string text = f.is_object() ? f.value("output", std::string()) : std::string();
      if (text.empty()) text = "Error: " + key + " failed";
      // Each "{args}" is replaced with the whole command line. The search restarts from the start,
      // so replaced text that itself contains "{args}" would be expanded again.
      for (std::size_t at; (at = text.find("{args}")) != std::string::npos;)
        text.replace(at, 6, join(args, 0, args.size(), " "));
      int code = f.is_object() ? f.value("exit", 1) : 1;
      return Failed{code, text};
    }
    return std::nullopt;
  }

  [[noreturn]] static void fail(int code, const std::string& message) { throw Failed{code, message}; }

  std::string dispatch(const Args& a) {
    // main never calls Run with an empty argument list, so a[0] always exists.
    const std::string& cmd = a[0];
    if (cmd == "version") return "magpie " + control_.version + "\n";
    if (cmd == "gui") return gui(a);
    if (cmd == "import") return import(a);
    if (cmd == "provider") return provider(a);
    if (cmd == "ls") return ls();
    if (cmd == "group") return group(a);
    if (cmd == "library") return library(a);
    if (cmd == "claude-desktop") return claudeDesktop(a);
    // Any command word that names a known harness sets that agent's model.
    if (magpie::harnessOf(cmd)) return agent(a);
    fail(2, "unknown command \"" + cmd + "\"");
  }

  // ---- agents -------------------------------------------------------------

  bool detected(const std::string& id) const { return control_.agents.contains(id); }

  std::string modelOf(const std::string& id) const {
    if (state_.contains("agents") && state_["agents"].contains(id)) return state_["agents"][id].get<std::string>();
    const Value& m = control_.agents[id];
    return m.is_string() ? m.get<std::string>() : kNone;
  }

  // Finds the provider by the part of the model before the first "/". "acme/big" looks up provider
  // id "acme" and returns its "name". A model without "/", or one whose provider is not imported,
  // has no owner.
  std::string providerName(const std::string& model) const {
    auto slash = model.find('/');
    if (slash == std::string::npos || !state_.contains("providers")) return "";
    std::string id = model.substr(0, slash);
    for (const auto& p : state_["providers"])
      if (p.value("id", "") == id) return p.value("name", "");
    return "";
  }

  std::string ls() {
    bool any = false;
    std::ostringstream out;
    for (const auto& h : magpie::harnesses) {
      // Magpie lists the desktop application itself; its Code page is the driver's own row.
      std::string name = h.id == "claude-desktop" ? "Claude Desktop" : std::string(h.name);
      // The padding is computed from the plain name, so ANSI bold codes do not upset the 24-column
      // alignment. Longer names get no padding.
      std::string pad(name.size() < 24 ? 24 - name.size() : 0, ' ');
      if (!detected(std::string(h.id))) {
        out << bold(name) << pad << "  not detected\n";
        continue;
      }
      any = true;
      // The desktop row reports wiring, not a model: "Magpie gateway" only when the applied
      // profile is Magpie's, checked through desktopWired.
      std::string model = h.id == "claude-desktop" ? (desktopWired(claudeLibrary()) ? "Magpie gateway" : kNone)
                                                   : modelOf(std::string(h.id));
      std::string owner = providerName(model);
      out << bold(name) << pad << "  " << model << (owner.empty() ? "" : " \u00b7 " + owner) << "\n";
    }
    // When nothing is detected the listing built so far is discarded, and only the error and
    // status 1 are printed.
    if (!any) fail(1, "no supported agents found on this computer");
    return out.str();
  }

  bool served(const std::string& model) const {
    // Only models that ServedModels derives from the state and control can be chosen.
    for (const auto& m : ServedModels(state_, control_))
      if (m.id == model) return true;
    return false;
  }

  std::string agent(const Args& a) {
    const auto* h = magpie::harnessOf(a[0]);
    if (a.size() != 2) fail(2, "usage: magpie " + a[0] + " <model|default>");
    if (!detected(a[0])) fail(1, std::string(h->name) + " is not detected on this computer");
    // "default" is stored as the no-model mark and skips the served check. Any other model must be
    // served.
    std::string model = a[1] == "default" ? kNone : a[1];
    if (a[1] != "default" && !served(model)) fail(1, "unknown model " + model);
    state_["agents"][a[0]] = model;
    if (auto err = Save()) fail(1, err.Message());
    return std::string(h->name) + " now uses " + model + "\n";
  }

  std::string gui(const Args& a) {
    static const std::vector<std::string> pages{"agents", "usage", "providers", "settings"};
    if (a.size() != 2 || !contains(pages, a[1])) fail(2, "unknown page");
    // Each opened page is appended to the state's "gui" list, so repeated opens show up in order.
    state_["gui"].push_back(a[1]);
    if (auto err = Save()) fail(1, err.Message());
    return "";
  }

  // ---- providers ----------------------------------------------------------

  Value* findProvider(const std::string& id) {
    // Returns a pointer into state_; it stays valid only until the providers array is next
    // resized.
    if (!state_.contains("providers")) return nullptr;
    for (auto& p : state_["providers"])
      if (p.value("id", "") == id) return &p;
    return nullptr;
  }

  std::string import(const Args& a) {
    if (a.size() != 3 || a[1] != "-y") fail(2, "usage: magpie import -y <magpie://import?...>");
    const std::string prefix = "magpie://import?";
    if (a[2].rfind(prefix, 0) != 0) fail(1, "not an import link");
    Value q = Value::object();
    std::string query = a[2].substr(prefix.size());
    std::size_t start = 0;
    // Using "<=" lets the last pair, which has no trailing "&", be read. Empty pairs from "&&" are
    // skipped, a key without "=" gets "", and a repeated key keeps its last value.
    while (start <= query.size()) {
      std::size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      std::string pair = query.substr(start, amp - start);
      auto eq = pair.find('=');
      if (!pair.empty()) q[unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
      start = amp + 1;
    }
    // All four fields must be present and non-empty after decoding, or the import fails with
    // status 1 before anything changes.
    for (const char* k : {"id", "key", "models", "name"})
      if (!q.contains(k) || q[k].get<std::string>().empty()) fail(1, std::string("import link without ") + k);
    std::string id = q["id"];
    // The id starts with a lowercase letter or digit and has at most 101 characters from
    // [a-z0-9-], so it is safe inside model names of the form "id/model".
    if (!std::regex_match(id, std::regex("^[a-z0-9][a-z0-9-]{0,100}$"))) fail(1, "invalid provider id");
    Value endpoints = Value::object();
    for (const char* k : {"anthropic", "chat", "gemini", "responses"})
      if (q.contains(k)) endpoints[k] = q[k];
    // At least one of the four endpoint kinds must be given. Their values are kept as decoded,
    // without checks.
    if (endpoints.empty()) fail(1, "import link without an endpoint");
    Value models = Value::array();
    // "models=a,%20b" decodes to "a, b" and becomes ["a","b"].
    for (const auto& m : splitList(q["models"])) models.push_back(m);
    Value p{{"id", id}, {"name", q["name"]}, {"key", q["key"]}, {"endpoints", endpoints}, {"models", models},
            {"website", q.value("website", "")}, {"settings", Value::object()}, {"imported_at", NowMillis()}};
    // Re-importing an id replaces every field, including key, endpoints and models, but keeps the
    // settings made with "provider set".
    if (Value* old = findProvider(id)) {
      p["settings"] = (*old)["settings"];
      *old = p;
    } else {
      state_["providers"].push_back(p);
    }
    if (auto err = Save()) fail(1, err.Message());
    return "Imported " + q["name"].get<std::string>() + " as " + id + " (" + std::to_string(models.size()) +
           " models)\n";
  }

  std::string provider(const Args& a) {
    if (a.size() < 3 || a[1] != "set") fail(2, "usage: magpie provider set <id> key=value...");
    Value* p = findProvider(a[2]);
    if (!p) fail(1, "no provider " + a[2]);
    for (std::size_t i = 3; i < a.size(); ++i) {
      auto eq = a[i].find('=');
      if (eq == std::string::npos) fail(2, "setting without \"=\": " + a[i]);
      std::string k = a[i].substr(0, eq), v = a[i].substr(eq + 1);
      // Each key=value is checked and then written in order. A bad pair stops the command, and the
      // pairs written before it are not saved.
      if (k == "balance" || k == "models.url") {
        if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) fail(1, k + " must be an http(s) URL");
      } else if (k == "user-agent") {
        if (v != "agent" && v != "magpie") fail(1, "user-agent must be agent or magpie");
      } else if (k == "compaction") {
        if (v != "native" && v != "magpie") fail(1, "compaction must be native or magpie");
      } else if (k == "icon") {
        std::string bytes;
        // Icons over 1 MiB (1 << 20 bytes), or unreadable files, are refused.
        if (auto err = base::fs::ReadFile(v, bytes, 1 << 20)) fail(1, "cannot read icon " + v);
        v = base::Base64Encode(bytes);  // Magpie keeps its own copy of the icon
      } else {
        fail(2, "unknown setting " + k);
      }
      (*p)["settings"][k] = v;
    }
    if (auto err = Save()) fail(1, err.Message());
    return "Updated " + a[2] + "\n";
  }

  // ---- routing chains -----------------------------------------------------

  Value* findGroup(const std::string& id) {
    if (!state_.contains("groups")) return nullptr;
    for (auto& g : state_["groups"])
      if (g.value("id", "") == id) return &g;
    return nullptr;
  }

  // Settings apply left to right, so a later duplicate key wins. "models=" replaces the whole
  // member list rather than adding to it.
  void applyGroupSettings(Value& g, const Args& a, std::size_t from) {
    for (std::size_t i = from; i < a.size(); ++i) {
      auto eq = a[i].find('=');
      if (eq == std::string::npos) fail(2, "setting without \"=\": " + a[i]);
      std::string k = a[i].substr(0, eq), v = a[i].substr(eq + 1);
      if (k == "name") {
        g["name"] = v;
      } else if (k == "models") {
        Value members = Value::array();
        for (const auto& m : splitList(v)) {
          if (m.find('/') == std::string::npos) fail(1, "member " + m + " is not provider/model");
          // Members must be served provider/model names. Anything under "group/" is refused, so
          // groups cannot contain other groups.
          if (m.rfind("group/", 0) == 0 || !served(m)) fail(1, "unknown model " + m);
          members.push_back(m);
        }
        g["members"] = members;
      } else if (k == "routing") {
        if (v != "order" && v != "random") fail(1, "routing must be order or random");
        g["routing"] = v;
      } else {
        fail(2, "unknown group setting " + k);
      }
    }
  }

  std::string group(const Args& a) {
    // A bare "group" lists each group as "<name>  group/<id>" and prints nothing when there are
    // none.
    if (a.size() == 1) {
      std::string out;
      for (const auto& g : state_.value("groups", Value::array()))
        out += g.value("name", "") + "  group/" + g.value("id", "") + "\n";
      return out;
    }
    const std::string& sub = a[1];
    // The subcommand words are tested first, so a group whose id is "add", "set" or "rm" cannot be
    // shown through "group <id>".
    if (sub == "add") {
      if (a.size() < 3) fail(2, "usage: magpie group add <id> models=... [routing=order]");
      if (findGroup(a[2])) fail(1, "group " + a[2] + " already exists");
      // A new group starts with its name equal to its id, no members and "order" routing. The
      // settings after the id can override these.
      Value g{{"id", a[2]}, {"name", a[2]}, {"members", Value::array()}, {"routing", "order"}};
      applyGroupSettings(g, a, 3);
      state_["groups"].push_back(g);
      if (auto err = Save()) fail(1, err.Message());
      return "Added group/" + a[2] + "\n";
    }
    if (sub == "set") {
      if (a.size() < 3) fail(2, "usage: magpie group set <id> key=value...");
      Value* g = findGroup(a[2]);
      if (!g) fail(1, "no group " + a[2]);
      applyGroupSettings(*g, a, 3);
      if (auto err = Save()) fail(1, err.Message());
      return "Updated group/" + a[2] + "\n";
    }
    if (sub == "rm") {
      if (a.size() != 3) fail(2, "usage: magpie group rm <id>");
      if (!findGroup(a[2])) fail(1, "no group " + a[2]);
      Value kept = Value::array();
      for (const auto& g : state_["groups"])
        if (g.value("id", "") != a[2]) kept.push_back(g);
      state_["groups"] = kept;
      if (auto err = Save()) fail(1, err.Message());
      return "Removed group/" + a[2] + "\n";
    }
    // Members are numbered from 1, and the second and later lines are indented to line up under
    // the first: "  models  1 a/x", then "          2 b/y".
    Value* g = findGroup(sub);
    if (!g) fail(1, "no group " + sub);
    std::ostringstream out;
    out << (*g)["name"].get<std::string>() << "  group/" << sub << "\n";
    out << "  routing  " << (*g)["routing"].get<std::string>() << "\n";
    int n = 0;
    for (const auto& m : (*g)["members"]) {
      out << (n == 0 ? "  models  " : "          ");
      out << ++n << " " << m.get<std::string>() << "\n";
    }
    return out.str();
  }

  // ---- tool library -------------------------------------------------------

  // Agent ids from a list argument ("none" is the empty list); each must be a
  // detected agent that accepts shared tools.
  std::vector<std::string> agentList(const std::string& arg, const std::string& what) {
    std::vector<std::string> ids;
    if (arg == "none") return ids;
    // Duplicates within one list are dropped, keeping the first position. Any unknown, undetected
    // or refusing agent fails the whole list.
    for (const auto& id : splitList(arg)) {
      if (!magpie::harnessOf(id)) fail(1, "unknown agent " + id);
      if (!detected(id)) fail(1, id + " is not detected on this computer");
      if (contains(control_.refuse, id)) fail(1, id + " does not support " + what);
      if (!contains(ids, id)) ids.push_back(id);
    }
    return ids;
  }

  // Looks servers up by name, the same way findProvider looks up ids.
  Value* findServer(const std::string& name) {
    if (!state_.contains("mcp")) return nullptr;
    for (auto& s : state_["mcp"])
      if (s.value("name", "") == name) return &s;
    return nullptr;
  }

  static std::string joinIds(const Value& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id.get<std::string>();
    return out;
  }

  std::string library(const Args& a) {
    if (a.size() == 1) {
      std::ostringstream out;
      out << bold("MCP servers") << "\n";
      if (state_.value("mcp", Value::array()).empty()) out << "  (none)\n";
      for (const auto& s : state_.value("mcp", Value::array())) {
        std::string cmd = s.value("command", "");
        // The command and its arguments are joined with single spaces for display only, with no
        // quoting.
        for (const auto& arg : s.value("args", Value::array())) {
          cmd += ' ';
          cmd += arg.get<std::string>();
        }
        std::string ids = joinIds(s.value("agents", Value::array()));
        // Appended piece by piece: GCC 12 at -O3 takes `" " + text` here for an overlapping copy.
        out << "  " << s.value("name", "") << "  " << cmd << "  \u2192 " << (ids.empty() ? "no agent" : ids) << "\n";
      }
      out << bold("Instructions") << "\n";
      std::string text = state_.value("instructions", "");
      // Counts lines, adding one for a last line without a newline: "a\nb" is 2 lines and "a\n" is
      // 1.
      std::size_t lines = text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + (text.back() != '\n');
      std::string ids = joinIds(state_.value("readers", Value::array()));
      out << "  " << lines << " lines  \u2192 " << (ids.empty() ? "no agent" : ids) << "\n";
      return out.str();
    }
    if (a[1] == "instructions") return instructions(a);
    if (a[1] == "mcp") return mcp(a);
    fail(2, "unknown library command " + a[1]);
  }

  std::string instructions(const Args& a) {
    // With no further words the stored instructions are printed as they are, which may be empty.
    if (a.size() == 2) return state_.value("instructions", "");
    if (a[2] == "set" && a.size() == 4) {
      std::string text;
      // The file replaces the stored instructions entirely; files over 1 MiB or unreadable files
      // fail with status 1.
      if (auto err = base::fs::ReadFile(a[3], text, 1 << 20)) fail(1, "cannot read " + a[3]);
      state_["instructions"] = text;
      if (auto err = Save()) fail(1, err.Message());
      return "Shared instructions updated\n";
    }
    if (a[2] == "agents" && a.size() == 4) {
      Value ids = Value::array();
      for (const auto& id : agentList(a[3], "shared instructions")) ids.push_back(id);
      // The new list replaces the readers. "none" clears it.
      state_["readers"] = ids;
      if (auto err = Save()) fail(1, err.Message());
      return "Shared instructions are read by: " + (ids.empty() ? std::string("none") : joinIds(ids)) + "\n";
    }
    fail(2, "usage: magpie library instructions [set <file> | agents <ids|none>]");
  }

  std::string mcp(const Args& a) {
    if (a.size() >= 5 && a[2] == "add") {
      if (findServer(a[3])) fail(1, "mcp server " + a[3] + " already exists");
      Value s{{"name", a[3]}, {"command", a[4]}, {"args", Value::array()}, {"agents", Value::array()}};
      // Every word after the command is a server argument unless it starts with "agents=". Several
      // "agents=" words are appended in turn, and each is deduplicated only within itself.
      for (std::size_t i = 5; i < a.size(); ++i) {
        if (a[i].rfind("agents=", 0) == 0) {
          for (const auto& id : agentList(a[i].substr(7), "MCP servers")) s["agents"].push_back(id);
        } else {
          s["args"].push_back(a[i]);
        }
      }
      state_["mcp"].push_back(s);
      if (auto err = Save()) fail(1, err.Message());
      return "Added MCP server " + a[3] + "\n";
    }
    if (a.size() == 5 && a[2] == "agents") {
      Value* s = findServer(a[3]);
      if (!s) fail(1, "no mcp server " + a[3]);
      Value ids = Value::array();
      // Replaces the server's agents; "none" detaches it from all of them.
      for (const auto& id : agentList(a[4], "MCP servers")) ids.push_back(id);
      (*s)["agents"] = ids;
      if (auto err = Save()) fail(1, err.Message());
      return a[3] + " is attached to: " + (ids.empty() ? std::string("none") : joinIds(ids)) + "\n";
    }
    if (a.size() == 4 && a[2] == "rm") {
      if (!findServer(a[3])) fail(1, "no mcp server " + a[3]);
      Value kept = Value::array();
      for (const auto& s : state_["mcp"])
        if (s.value("name", "") != a[3]) kept.push_back(s);
      state_["mcp"] = kept;
      if (auto err = Save()) fail(1, err.Message());
      return "Removed MCP server " + a[3] + "\n";
    }
    fail(2, "usage: magpie library mcp [add <name> <command> <args...> agents=<ids> | agents <name> <ids|none> | rm <name>]");
  }

  // ---- Claude Desktop -----------------------------------------------------

  // The configuration library of Claude Desktop that this Magpie wires: the
  // control's "claudeLibrary" when set, else the Linux place.
  std::string claudeLibrary() const {
    if (!control_.claudeLibrary.empty()) return control_.claudeLibrary;
    std::string xdg = env("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise the path falls back to
    // $HOME/.config.
    std::string base = !xdg.empty() && xdg[0] == '/' ? xdg : env("HOME") + "/.config";
    return base + "/Claude-3p/configLibrary";
  }

  // The applied profile is a gateway profile carrying Magpie's key.
  bool desktopWired(const std::string& dir) const {
    Value meta, profile;
    // Any read error, or an "appliedId" that is not a string, counts as not wired.
    if (ReadObject(dir + "/_meta.json", meta) || !meta.value("appliedId", Value()).is_string()) return false;
    if (ReadObject(dir + "/" + meta["appliedId"].get<std::string>() + ".json", profile)) return false;
    // Both the provider kind and the exact key must match, so a gateway profile with another key
    // is not Magpie's.
    return profile.value("inferenceProvider", Value()) == "gateway" &&
           profile.value("inferenceGatewayApiKey", Value()) == std::string(magpie::keys::DesktopGatewayKey);
  }

  // A file's bytes for the state (base64), null when it does not exist.
  static Value saved(const std::string& path) {
    std::string bytes;
    // Any read failure, including a file over 8 MiB (8 << 20 bytes), is recorded as null, and
    // unwiring then deletes the file.
    if (base::fs::ReadFile(path, bytes, 8 << 20)) return nullptr;
    return base::Base64Encode(bytes);
  }
  // Null means the file did not exist before wiring, so it is removed. Otherwise the saved bytes
  // are decoded and written back atomically.
  static void putBack(const std::string& path, const Value& was) {
    if (was.is_null()) {
      if (auto err = base::fs::RemoveFile(path)) fail(1, err.Message());
      return;
    }
    std::string bytes;
    if (base::Base64Decode(was.get<std::string>(), bytes)) fail(1, "damaged state for " + path);
    if (auto err = base::fs::WriteAtomic(path, bytes)) fail(1, err.Message());
  }

  // Wiring adds Magpie's own gateway profile and applies it; unwiring puts
  // back the index and the profile file as they were before.
  std::string claudeDesktop(const Args& a) {
    bool wire = a.size() == 3 && a[1] == "provider" && a[2] == "magpie";
    bool unwire = a.size() == 2 && a[1] == "default";
    if (!wire && !unwire) fail(2, "usage: magpie claude-desktop provider magpie | claude-desktop default");
    if (!detected("claude-desktop")) fail(1, "Claude Desktop is not detected on this computer");
    std::string dir = claudeLibrary();
    std::string metaPath = dir + "/_meta.json", profilePath = dir + "/magpie.json";
    if (unwire) {
      // Unwiring with nothing recorded is not an error; it prints a notice and exits with 0.
      if (!state_.contains("claudeDesktop")) return "Claude Desktop is not wired by Magpie\n";
      // The profile is restored before the index, and the record is erased only after both files
      // are back.
      putBack(profilePath, state_["claudeDesktop"]["profile"]);
      putBack(metaPath, state_["claudeDesktop"]["meta"]);
      state_.erase("claudeDesktop");
      if (auto err = Save()) fail(1, err.Message());
      return "Claude Desktop is back on its default\n";
    }
    // Already being wired, even by hand, ends here without taking a snapshot.
    if (desktopWired(dir)) return "Claude Desktop already uses the Magpie gateway\n";
    Value meta;
    // The index must already exist and parse, since wiring edits it rather than creating it.
    if (auto err = ReadObject(metaPath, meta)) fail(1, err.Message());
    // The snapshot is taken only once, so wiring again after an outside change keeps the files as
    // they were before the first wiring.
    if (!state_.contains("claudeDesktop"))
      state_["claudeDesktop"] = Value{{"meta", saved(metaPath)}, {"profile", saved(profilePath)}};
    // The snapshot is saved before either file is touched, so "claude-desktop default" can restore
    // them even if a later write fails.
    if (auto err = Save()) fail(1, err.Message());
    Value profile{{"name", "Magpie"},
                  {"inferenceProvider", "gateway"},
                  {"inferenceGatewayBaseUrl", "http://127.0.0.1:" + std::to_string(SettingsPort(folder_))},
                  {"inferenceGatewayApiKey", std::string(magpie::keys::DesktopGatewayKey)}};
    if (auto err = WriteObject(profilePath, profile)) fail(1, err.Message());
    meta["appliedId"] = "magpie";
    if (auto err = WriteObject(metaPath, meta)) fail(1, err.Message());
    return "Claude Desktop now uses the Magpie gateway\n";
  }

  Folder folder_;
  Control control_;
  Value state_;
};

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
  // Drops the program name; args[0] is the command word.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: magpie <command> [arguments]\n";
    return 2;
  }
  standin::Folder folder = standin::FindFolder();
  standin::Control control;
  if (auto err = standin::LoadControl(folder, control)) {
    std::cerr << "magpie: " << err.Message() << "\n";
    return 1;
  }
  // Only the exact value "1" turns accounts off for the gateway.
  bool noAccounts = standin::env("MAGPIE_NO_ACCOUNTS") == "1";
  if (args[0] == "serve" || args[0] == "tray") {
    // Without a desktop the tray application is just the gateway.
    if (control.fail.contains(args[0])) {
      const auto& f = control.fail[args[0]];
      std::cout << (f.is_object() ? f.value("output", std::string("gateway failed")) : "gateway failed") << "\n";
      return f.is_object() ? f.value("exit", 1) : 1;
    }
    if (args.size() != 1) {
      std::cerr << "usage: magpie " << args[0] << "\n";
      return 2;
    }
    return standin::Serve(folder, control, noAccounts);
  }
  // Only non-gateway commands load the state file. A load error is printed on stdout in the same
  // "Error: " form as command failures.
  standin::Magpie magpie(folder, control);
  if (auto err = magpie.Load()) {
    std::cout << "Error: " << err.Message() << "\n";
    return 1;
  }
  return magpie.Run(args);
}
