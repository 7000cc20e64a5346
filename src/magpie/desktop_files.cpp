// Claude Desktop's files as plain data: the library folders, a profile kept as
// its bytes with one member replaceable in place, the menu rows, the receipt
// record and the atomic, owner-only writes.
#include <glob.h>

#include <algorithm>

#include "base/files.h"
#include "base/json.h"
#include "magpie/app.h"
#include "magpie/claude_desktop.h"
#include "magpie/settings.h"

namespace magpie {
namespace {

using Json = base::json::Value;

constexpr std::size_t kProfileCap = 8 << 20;

// JSON's four white-space characters; compact drops only these, and only outside strings.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// s[i] is the opening quote; the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  // Starting past the opening quote, a backslash skips the character after it, so an escaped quote
  // does not end the string; an unterminated string runs to the end of s.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Length of a UTF-8 byte order mark at the start, 3 or 0; compact and the member offsets both
// begin after it.
std::size_t bomLength(std::string_view s) { return s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0; }

// Valid JSON with the white space between tokens removed; false when invalid.
bool compact(std::string_view raw, std::string& out) {
  Json v;
  // Parse returns an error value, so a truthy result means invalid; the byte walk below only ever
  // runs on text that parsed.
  if (raw.empty() || base::json::Parse(raw, v)) return false;
  out.clear();
  std::size_t i = bomLength(raw);
  // Strings are copied whole, so spaces inside them survive, while everything else loses its white
  // space: { "a b" : 1 } becomes {"a b":1}. Key order and number spelling are kept, so
  // {"a":1,"b":2} and {"b":2,"a":1} stay different.
  while (i < raw.size()) {
    if (raw[i] == '"') {
      std::size_t end = skipString(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else {
      if (!space(raw[i])) out += raw[i];
      ++i;
    }
  }
  return true;
}

// Encodes s as a JSON string literal, quotes and escapes included, for use as a member name.
std::string quote(std::string_view s) { return Json(std::string(s)).dump(); }

}  // namespace

// ---- rows and receipt -------------------------------------------------------

std::string desktopRowsJSON(const std::vector<desktopModelRow>& rows) {
  // Optional fields are written only when set, so a row with no family and no flags carries just
  // name and labelOverride.
  Json list = Json::array();
  for (const auto& r : rows) {
    Json row = Json::object();
    row["name"] = r.Name;
    row["labelOverride"] = r.Label;
    if (r.Supports1m) row["supports1m"] = true;
    if (!r.Family.empty()) row["anthropicFamilyTier"] = r.Family;
    if (r.FamilyDefault) row["isFamilyDefault"] = true;
    list.push_back(std::move(row));
  }
  return list.dump();
}

// Returns the first profile with this path, or nullptr; the pointer points into Profiles and holds
// only until that vector changes.
desktopProfileReceipt* desktopReceipt::find(const std::string& path) {
  for (auto& p : Profiles)
    if (p.Path == path) return &p;
  return nullptr;
}

base::Error parseDesktopReceipt(std::string_view text, desktopReceipt& out) {
  static const base::Error unreadable = base::Error::New("读不懂之前的 Claude Desktop 还原记录，没有覆盖");
  // out is reset first, so a failed parse leaves nothing of an earlier receipt behind; every
  // failure returns the same static error.
  out = desktopReceipt{};
  Json v;
  if (base::json::Parse(text, v) || !v.is_object()) return unreadable;
  // A missing or null key leaves dest as it was and counts as success, while a key of another type
  // fails the parse. flag does the same for booleans, but always on the top-level object.
  auto text_ = [&](const Json& obj, const char* key, std::string& dest) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dest = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& dest) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    dest = it->get<bool>();
    return true;
  };
  // Keeps the value as re-serialized JSON text of whatever type it has; absent or null leaves dest
  // empty.
  auto raw = [](const Json& obj, const char* key, std::string& dest) {
    auto it = obj.find(key);
    if (it != obj.end() && !it->is_null()) dest = it->dump();
  };
  if (!text_(v, "model", out.Model) || !flag("wiring_saved", out.WiringSaved) || !flag("was_wired", out.WasWired))
    return unreadable;
  auto profiles = v.find("profiles");
  if (profiles != v.end() && !profiles->is_null()) {
    if (!profiles->is_array()) return unreadable;
    for (const auto& p : *profiles) {
      if (!p.is_object()) return unreadable;
      desktopProfileReceipt e;
      // Each entry needs a non-empty path; before_text may be missing.
      if (!text_(p, "path", e.Path) || !text_(p, "before_text", e.BeforeText) || e.Path.empty()) return unreadable;
      raw(p, "before", e.Before);
      raw(p, "wrote", e.Wrote);
      out.Profiles.push_back(std::move(e));
    }
  }
  return {};
}

std::string encodeDesktopReceipt(const desktopReceipt& r) {
  Json v = Json::object();
  v["model"] = r.Model;
  v["wiring_saved"] = r.WiringSaved;
  v["was_wired"] = r.WasWired;
  // With no profiles the field stays null, which parseDesktopReceipt reads as no entries.
  v["profiles"] = nullptr;
  for (const auto& p : r.Profiles) {
    Json e = Json::object();
    e["path"] = p.Path;
    Json before, wrote;
    // Both came from files that read as JSON, so they parse again.
    if (!p.Before.empty() && !base::json::Parse(p.Before, before)) e["before"] = std::move(before);
    if (!p.BeforeText.empty()) e["before_text"] = p.BeforeText;
    // An empty or unparsable Wrote is stored as null, whereas an empty Before or BeforeText is
    // left out.
    if (!base::json::Parse(p.Wrote, wrote)) e["wrote"] = std::move(wrote);
    else e["wrote"] = nullptr;
    v["profiles"].push_back(std::move(e));
  }
  return v.dump(2) + "\n";
}

// ---- profiles as bytes --------------------------------------------------------

const desktopObject::member* desktopObject::find(std::string_view name) const {
  // Searches from the end, so with duplicate keys the last one is read and replaced.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->name == name) return &*it;
  return nullptr;
}

std::string desktopObject::raw(std::string_view name) const {
  const member* m = find(name);
  // The value's bytes exactly as stored, or an empty string when the member is absent.
  return m ? bytes.substr(m->valueAt, m->valueEnd - m->valueAt) : "";
}

std::string desktopObject::text(std::string_view name) const {
  std::string r = raw(name);
  Json v;
  // Only a value that is a JSON string yields text; an absent member, another type or unparsable
  // bytes all give an empty string.
  if (r.empty() || base::json::Parse(r, v) || !v.is_string()) return "";
  return v.get<std::string>();
}

std::string desktopObject::with(std::string_view name, std::string_view value, bool layout) const {
  // The file's own layout: members on lines of their own with some indent,
  // or everything on one line.
  bool pretty = false;
  std::string indent;
  if (!members.empty()) {
    // Walks back from the first key over spaces and tabs; if a newline precedes them, the file
    // counts as one member per line and those characters become the indent, so a first key after a
    // newline and two spaces gives a two-space indent.
    std::size_t at = members.front().keyAt, j = at;
    while (j > 0 && (bytes[j - 1] == ' ' || bytes[j - 1] == '\t')) --j;
    if (j > 0 && bytes[j - 1] == '\n') {
      pretty = true;
      indent = bytes.substr(j, at - j);
    }
  }
  // CRLF is used for new lines when the file contains any CRLF at all.
  std::string nl = bytes.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string laid(value);
  Json v;
  // Only a value that parses is re-laid: dumped with a two-space indent, with each of its later
  // lines prefixed by the file's line ending and the member indent, so nested lines sit under the
  // member.
  if (layout && pretty && !base::json::Parse(value, v)) {
    laid.clear();
    for (char c : v.dump(2)) {
      if (c == '\n') laid += nl + indent;
      else laid += c;
    }
  }
  // An existing member keeps its key and the bytes around it; only its value bytes are swapped.
  if (const member* m = find(name)) return bytes.substr(0, m->valueAt) + laid + bytes.substr(m->valueEnd);
  if (members.empty()) {
    // An empty object gets the member directly after its brace, with no white space.
    std::size_t open = bytes.find('{');
    return bytes.substr(0, open + 1) + quote(name) + ":" + laid + bytes.substr(open + 1);
  }
  // Otherwise the member goes after the last value: an object of a newline, two spaces, "a": 1, a
  // newline and a brace, given name b and value 2, gains a comma after 1, then a newline, two
  // spaces and "b": 2.
  std::size_t end = members.back().valueEnd;
  return bytes.substr(0, end) + "," + (pretty ? nl + indent : "") + quote(name) + (pretty ? ": " : ":") + laid +
         bytes.substr(end);
}

std::string desktopObject::without(std::string_view name) const {
  desktopObject cur = *this;
  // Removes every member of this name one at a time, rescanning after each cut because the offsets
  // of later members shift.
  for (;;) {
    std::size_t i = 0;
    while (i < cur.members.size() && cur.members[i].name != name) ++i;
    if (i == cur.members.size()) return cur.bytes;
    // For example {"a":1,"b":2} without b keeps bytes up to the end of 1 and then the closing
    // brace, giving {"a":1}; without a it becomes {"b":2}.
    std::string next;
    const member& m = cur.members[i];
    // Take the member with the separator before it, or after it when it is first.
    if (i > 0) next = cur.bytes.substr(0, cur.members[i - 1].valueEnd) + cur.bytes.substr(m.valueEnd);
    else if (cur.members.size() > 1) next = cur.bytes.substr(0, m.keyAt) + cur.bytes.substr(cur.members[1].keyAt);
    else next = cur.bytes.substr(0, m.keyAt) + cur.bytes.substr(m.valueEnd);
    desktopObject again;
    if (scanDesktopObject(std::move(next), "", again)) return cur.bytes;  // cannot happen: the text stays valid
    cur = std::move(again);
  }
}

base::Error scanDesktopObject(std::string text, const std::string& name, desktopObject& out) {
  Json v;
  // The whole text must parse as an object within the size cap before any offsets are taken.
  if (base::json::Parse(text, v, kProfileCap) || !v.is_object())
    return base::Error::New("Claude Desktop 配置不是有效 JSON，未覆盖：" + name);
  desktopObject o;
  o.bytes = std::move(text);
  std::string_view s = o.bytes;
  // Offsets are found in the text after a byte order mark and then shifted by its length, so they
  // index bytes as stored.
  std::size_t bom = bomLength(s);
  std::vector<member> found;
  std::size_t open = 0, close = 0;
  if (members(s.substr(bom), found, open, close))
    return base::Error::New("Claude Desktop 配置不是有效 JSON，未覆盖：" + name);
  for (const auto& m : found) o.members.push_back({m.key, bom + m.start, bom + m.value, bom + m.end});
  out = std::move(o);
  return {};
}

base::Error readDesktopObject(const std::string& path, desktopObject& out) {
  std::string text;
  if (auto err = base::fs::ReadFile(path, text, kProfileCap)) {
    // A missing file is returned unchanged, so callers can test it with IsNotFound; other read
    // errors are wrapped with the file's base name.
    if (base::IsNotFound(err)) return err;
    return base::Error::WithCause("Claude Desktop 配置不是有效 JSON，未覆盖：" + base::fs::Base(path), err);
  }
  return scanDesktopObject(std::move(text), base::fs::Base(path), out);
}

bool sameJSON(std::string_view a, std::string_view b) {
  std::string ca, cb;
  // Equal only when both parse and their compacted texts match byte for byte; invalid input on
  // either side never compares equal.
  return compact(a, ca) && compact(b, cb) && ca == cb;
}

base::Error writeDesktopJSON(const std::string& path, std::string_view data) {
  // Missing folders are created owner-only (0700), and the file is replaced atomically with mode
  // 0600.
  if (auto err = base::fs::MakeDirs(base::fs::Dir(path), 0700)) return err;
  return base::fs::WriteAtomic(path, data, {.mode = 0600u, .tempPrefix = ".korvelin-config-"});
}

// ---- where the libraries are ------------------------------------------------

std::vector<std::string> claudeLibraries(const std::string& goos,
                                         const std::function<std::string(const std::string&)>& lookup,
                                         const std::function<std::vector<std::string>(const std::string&)>& glob) {
  auto join = [&](std::string dir, std::initializer_list<std::string_view> parts) {
    for (auto p : parts) dir = joinFor(goos, dir, p);
    return dir;
  };
  if (goos == "darwin") return {join(lookup("HOME"), {"Library", "Application Support", "Claude-3p", "configLibrary"})};
  if (goos == "windows") {
    std::string local = lookup("LOCALAPPDATA");
    // LOCALAPPDATA counts only when it is absolute; otherwise the folder is built as USERPROFILE,
    // AppData, Local.
    if (!absoluteFor(goos, local)) local = join(lookup("USERPROFILE"), {"AppData", "Local"});
    std::vector<std::string> out{join(local, {"Claude-3p", "configLibrary"})};
    // Then one folder inside each matching package, sorted within each pattern so the order does
    // not depend on the glob function; with no glob function none are added.
    for (const char* pattern : {"Claude_*", "AnthropicPBC.Claude_*"}) {
      std::vector<std::string> matches = glob ? glob(join(local, {"Packages", pattern})) : std::vector<std::string>{};
      std::sort(matches.begin(), matches.end());
      for (const auto& m : matches) out.push_back(join(m, {"LocalCache", "Local", "Claude-3p", "configLibrary"}));
    }
    return out;
  }
  std::string config = lookup("XDG_CONFIG_HOME");
  // Elsewhere XDG_CONFIG_HOME when it is absolute, otherwise HOME/.config.
  if (!absoluteFor(goos, config)) config = join(lookup("HOME"), {".config"});
  return {join(config, {"Claude-3p", "configLibrary"})};
}

std::string userPrefix(std::string_view provider) {
  // Cuts at the first "-g" and keeps its dash: "xy-gpt-4" gives "xy-". With no "-g", or one at the
  // very start, the whole provider comes back.
  std::size_t g = provider.find("-g");
  if (g == std::string_view::npos || g == 0) return std::string(provider);
  return std::string(provider.substr(0, g + 1));
}

// The folders of this driver's system, as Magpie's environment names them.
std::vector<std::string> App::claudeLibraries() const {
  return magpie::claudeLibraries(
      goos, [this](const std::string& name) { return lookup(name); },
      [](const std::string& pattern) {
        std::vector<std::string> out;
        // g starts zeroed and is freed whatever ::glob returns; only a zero return adds matches,
        // and GLOB_ONLYDIR asks for directories.
        glob_t g{};
        if (::glob(pattern.c_str(), GLOB_ONLYDIR, nullptr, &g) == 0)
          for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
        globfree(&g);
        return out;
      });
}

}  // namespace magpie
