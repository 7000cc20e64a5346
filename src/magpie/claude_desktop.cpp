// Claude Desktop's model menu: after Magpie wires Claude Desktop to its
// gateway, the driver puts the site's Claude models into the active gateway
// profiles (the chosen one first), and undoes exactly that from its receipt.
// The receipt is written before any profile, so an interrupted run can still
// be undone; a profile is only put back while it still shows our menu.
#include <algorithm>

#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "magpie/app.h"
#include "magpie/claude_desktop.h"
#include "magpie/keys.h"

namespace magpie {
namespace {

using Json = base::json::Value;
using namespace std::chrono_literals;

// 8 << 20 is 8,388,608 bytes. It caps both the receipt file read and the parsed model list.
constexpr std::size_t kListCap = 8 << 20;
// The suffix marks a model's large-context variant. withoutMarker turns "p/claude-x[1m]" into
// "p/claude-x" and leaves unmarked ids unchanged.
constexpr std::string_view kMarker = "[1m]";
constexpr const char* kMenu = "inferenceModels";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
std::string withoutMarker(std::string_view model) {
  return std::string(endsWith(model, kMarker) ? model.substr(0, model.size() - kMarker.size()) : model);
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // Each search resumes after the inserted text, so replacements are never rescanned.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The menu as it was before our change, with the exact text when we have it.
std::string beforeText(const desktopProfileReceipt& e) {
  // The stored exact text is used only while it still parses equal to Before. Otherwise the
  // normalised Before JSON is written back.
  if (!e.BeforeText.empty() && sameJSON(e.BeforeText, e.Before)) return e.BeforeText;
  return e.Before;
}

// The profile's menu is the one we found there before our change: our write
// never reached it (an interrupted run), so there is nothing to put back.
bool untouched(const std::string& current, const desktopProfileReceipt& e) {
  // With one side empty, the profile counts as untouched only if both are empty, meaning it had no
  // menu and still has none.
  if (current.empty() || e.Before.empty()) return current.empty() && e.Before.empty();
  return sameJSON(current, e.Before);
}

}  // namespace

std::string App::desktopReceiptPath() const { return joinFor(goos, configDir(), "claude-desktop-korvelin.json"); }

base::Error App::loadDesktopReceipt(desktopReceipt& out) {
  out = desktopReceipt{};
  std::string text;
  // A missing receipt reads as an empty one. Any other read failure stops the caller, so an
  // existing receipt is never replaced by a fresh one.
  if (auto err = base::fs::ReadFile(desktopReceiptPath(), text, kListCap)) {
    if (base::IsNotFound(err)) return {};
    return base::Error::WithCause("读不懂之前的 Claude Desktop 还原记录，没有覆盖", err);
  }
  return parseDesktopReceipt(text, out);
}

base::Error App::desktopProfiles(std::vector<std::string>& out) {
  out.clear();
  // Each library yields at most one profile, the file named by appliedId in its _meta.json.
  // Libraries without _meta.json are skipped.
  for (const auto& dir : claudeLibraries()) {
    desktopObject meta;
    if (auto err = readDesktopObject(joinFor(goos, dir, "_meta.json"), meta)) {
      if (base::IsNotFound(err)) continue;
      return err;
    }
    std::string id = meta.text("appliedId");
    // An id containing a path separator is refused, so the joined profile path stays inside its
    // library folder.
    if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos)
      return base::Error::New("Claude Desktop 没有有效的已应用配置");
    out.push_back(joinFor(goos, dir, id + ".json"));
  }
  if (out.empty()) return base::Error::New("没有找到 Claude Desktop 的网关配置；请先在 Magpie 接入 Claude Desktop");
  return {};
}

base::Error App::claudeDesktopWired(bool& out) {
  out = false;
  std::vector<std::string> profiles;
  // Failing to find profiles counts as not wired, not as an error.
  if (desktopProfiles(profiles)) return {};
  for (const auto& p : profiles) {
    desktopObject o;
    if (auto err = readDesktopObject(p, o)) {
      if (base::IsNotFound(err)) continue;
      return err;
    }
    // One profile on the gateway with the driver's key is enough to mark the app as wired.
    if (o.text("inferenceProvider") == "gateway" && o.text("inferenceGatewayApiKey") == keys::DesktopGatewayKey)
      out = true;
  }
  return {};
}

std::string App::claudeDesktopModel() {
  desktopReceipt r;
  // A model is reported only while the receipt is complete and every recorded profile still holds
  // exactly the menu written. A read failure or any change gives "".
  if (loadDesktopReceipt(r) || r.Model.empty() || r.Profiles.empty()) return "";
  for (const auto& e : r.Profiles) {
    desktopObject o;
    if (readDesktopObject(e.Path, o) || !sameJSON(o.raw(kMenu), e.Wrote)) return "";
  }
  return r.Model;
}

base::Error App::desktopModelRows(const base::Context& ctx, const std::string& provider, const std::string& name,
                                  std::vector<desktopModelRow>& out) {
  out.clear();
  int p = 0;
  if (auto err = port(p)) return err;
  base::http::Request req;
  // The local gateway is asked directly, with the desktop key, so the list matches what the app
  // itself is offered.
  req.url = "http://127.0.0.1:" + std::to_string(p) + "/v1/models";
  req.headers.push_back({"Authorization", "Bearer " + std::string(keys::DesktopGatewayKey)});
  base::http::Response resp;
  // Any transport failure is reported as the gateway not running.
  if (client_->Do(ctx, req, resp)) return ErrNotRunning();
  const base::Error unreadable = base::Error::New("读不到 Magpie 提供给 Claude Desktop 的模型清单");
  Json v;
  if (resp.status != 200 || resp.overCap || base::json::Parse(resp.body, v, kListCap) || !v.is_object())
    return unreadable;

  struct entry {
    std::string id, display, owner, tier;
    double maxInput = 0;
  };
  std::vector<entry> list;
  auto data = v.find("data");
  if (data != v.end() && !data->is_null()) {
    if (!data->is_array()) return unreadable;
    for (const auto& item : *data) {
      if (!item.is_object()) return unreadable;
      entry e;
      // Each of these fields may be absent or null. A present value of any other type fails the
      // whole list.
      for (auto [key, dest] : {std::pair<const char*, std::string*>{"id", &e.id}, {"display_name", &e.display},
                               {"owned_by", &e.owner}, {"anthropic_family_tier", &e.tier}}) {
        auto it = item.find(key);
        if (it == item.end() || it->is_null()) continue;
        if (!it->is_string()) return unreadable;
        *dest = it->get<std::string>();
      }
      if (auto it = item.find("max_input_tokens"); it != item.end() && !it->is_null()) {
        if (!it->is_number()) return unreadable;
        double n = it->get<double>();
        // The token limit must be a whole number: 1000000 passes, and 1.5 makes the list
        // unreadable.
        if (n != static_cast<double>(static_cast<long long>(n))) return unreadable;
        e.maxInput = n;
      }
      list.push_back(std::move(e));
    }
  }

  std::string prefix = userPrefix(provider);
  int selected = -1;
  for (const auto& e : list) {
    // Only models owned by the same user are kept, and only those with "claude-" in the id. For
    // provider "korvel-u1-g2-k3" the prefix is "korvel-u1-", so an owner "korvel-u1-g5" is kept.
    if (!startsWith(e.owner, prefix) || e.id.find("claude-") == std::string::npos) continue;
    desktopModelRow row;
    row.Name = e.id;
    // Every label ends up naming the site in lower case. A label without it gets the site and the
    // owner appended.
    row.Label = replaceAll(e.display, "Korvelin", "korvelin");
    if (row.Label.empty()) row.Label = e.id;
    if (base::AsciiLower(row.Label).find("korvelin") == std::string::npos)
      row.Label += " \u00b7 korvelin \u00b7 " + e.owner;
    std::string bare = withoutMarker(e.id);
    // A row is the selected one when its owner is the provider and its unmarked id is
    // provider/name or ends in "." + name. The last such row wins.
    if (e.owner == provider && (endsWith(bare, "." + name) || bare == provider + "/" + name))
      selected = static_cast<int>(out.size());
    // Only the unmarked row of a model with at least 1,000,000 input tokens offers the large
    // context.
    row.Supports1m = e.maxInput >= 1000000 && !endsWith(e.id, kMarker);
    row.Family = e.tier;
    out.push_back(std::move(row));
  }
  // If the chosen model is not in the list, no rows are returned and the caller writes nothing.
  if (selected < 0) {
    out.clear();
    return base::Error::New(
        "Claude Desktop 的模型列表没有所选模型；请在 Magpie 的 Claude Desktop 模型列表勾选它，再重试");
  }
  // The chosen row moves to the front, and the row that was first takes its old place.
  std::swap(out[0], out[static_cast<std::size_t>(selected)]);
  return {};
}

base::Error App::configureClaudeDesktop(const base::Context& ctx, const std::string& path, const std::string& chosen) {
  std::string model = withoutMarker(chosen);
  std::size_t slash = model.find('/');
  std::string provider = slash == std::string::npos ? "" : model.substr(0, slash);
  std::string name = slash == std::string::npos ? "" : model.substr(slash + 1);
  // "p/claude-x[1m]" gives model "p/claude-x", provider "p" and name "claude-x". The provider must
  // start with "korvel-u" and the name with "claude-".
  if (slash == std::string::npos || !startsWith(provider, "korvel-u") || !startsWith(name, "claude-"))
    return base::Error::New("Claude Desktop 只能一键接入已导入的 korvelin Claude 模型");

  std::vector<std::string> ids;
  // The gateway must already serve this exact unmarked id before anything is changed.
  if (served(ctx, provider + "/", ids) || std::find(ids.begin(), ids.end(), model) == ids.end())
    return base::Error::New("Magpie 尚未提供所选 Claude 模型，没有更改桌面端配置");

  desktopReceipt receipt;
  if (auto err = loadDesktopReceipt(receipt)) return err;
  if (!receipt.WiringSaved) {
    // Recorded once, before our first change, so that a restore knows
    // whether Claude Desktop used Magpie without us.
    if (auto err = claudeDesktopWired(receipt.WasWired)) return err;
    receipt.WiringSaved = true;
  }

  std::string said;
  // Wiring runs before any receipt or profile is written. A refusal after this point leaves the
  // wiring in place but nothing else changed.
  if (output(ctx, 30s, path, {"claude-desktop", "provider", "magpie"}, said))
    return base::Error::New("接入 Claude Desktop 失败：" + lastLine(said, ""));

  std::vector<std::string> profiles;
  if (auto err = desktopProfiles(profiles)) return err;
  std::vector<desktopModelRow> rows;
  if (auto err = desktopModelRows(ctx, provider, name, rows)) return err;
  const std::string menu = desktopRowsJSON(rows);

  // Every check that can refuse runs before the first write.
  struct change {
    std::string path;
    desktopObject object;
  };
  std::vector<change> pending;
  for (const auto& p : profiles) {
    desktopObject o;
    if (auto err = readDesktopObject(p, o)) return err;
    if (o.text("inferenceProvider") != "gateway")
      return base::Error::New("Claude Desktop 当前不是网关配置，没有改它");
    std::string current = o.raw(kMenu);
    // A profile seen for the first time records its current menu as Before. A known profile keeps
    // its first Before unless the check below finds the user's own menu.
    desktopProfileReceipt* e = receipt.find(p);
    if (!e) {
      receipt.Profiles.push_back({p, "", "", ""});
      e = &receipt.Profiles.back();
      e->Before = e->BeforeText = current;
    } else if (!sameJSON(current, e->Wrote) && !untouched(current, *e)) {
      // Someone changed the menu since we wrote it: theirs is what a restore brings back.
      e->Before = e->BeforeText = current;
    }
    // Wrote is refreshed for every profile, including ones already in the receipt.
    e->Wrote = menu;
    pending.push_back({p, std::move(o)});
  }
  receipt.Model = provider + "/" + name;
  if (auto err = writeDesktopJSON(desktopReceiptPath(), encodeDesktopReceipt(receipt))) return err;
  // When set, the hook runs after the receipt is on disk and before any profile is touched.
  if (afterDesktopReceipt) afterDesktopReceipt();

  for (const auto& c : pending) {
    // The profile's bytes as read are kept beside it, owner read and write only, before the new
    // menu goes in. If a later profile fails, earlier ones stay changed and the receipt still
    // covers them.
    if (auto err = base::fs::WriteAtomic(c.path + ".korvelin-backup", c.object.bytes,
                                         {.mode = 0600u, .tempPrefix = ".korvelin-config-"}))
      return base::Error::Wrap("无法备份 Claude Desktop 配置", err);
    if (auto err = writeDesktopJSON(c.path, c.object.with(kMenu, menu)))
      return base::Error::Wrap("无法写入 Claude Desktop 显示名", err);
  }
  return {};
}

base::Error App::restoreClaudeDesktop(const base::Context& ctx, const std::string& path) {
  desktopReceipt receipt;
  if (auto err = loadDesktopReceipt(receipt)) return err;
  // An empty receipt, including the one written after a restore, means there is nothing to do.
  if (receipt.Model.empty() && !receipt.WiringSaved && receipt.Profiles.empty()) return {};  // nothing to undo

  bool leftAlone = false;
  for (const auto& e : receipt.Profiles) {
    desktopObject o;
    if (auto err = readDesktopObject(e.Path, o)) {
      // A profile removed since holds nothing of ours any more.
      if (base::IsNotFound(err)) {
        leftAlone = true;
        continue;
      }
      return err;
    }
    std::string current = o.raw(kMenu);
    if (sameJSON(current, e.Wrote)) {
      // A profile that had no menu has the member removed. Otherwise the earlier menu is put back
      // verbatim, without re-indenting.
      std::string back = e.Before.empty() ? o.without(kMenu) : o.with(kMenu, beforeText(e), false);
      if (auto err = writeDesktopJSON(e.Path, back)) return base::Error::Wrap("无法写入 Claude Desktop 显示名", err);
    } else if (!untouched(current, e)) {
      leftAlone = true;  // the user's menu now: theirs to keep, and the wiring with it
    }
  }

  // Wiring is undone only if it was recorded as absent before the first change and no profile was
  // left with the user's menu or removed.
  if (receipt.WiringSaved && !receipt.WasWired && !leftAlone) {
    std::string said;
    if (output(ctx, 30s, path, {"claude-desktop", "default"}, said))
      return base::Error::New("显示名已还原，但 Claude 网关接入尚未还原：" + lastLine(said, ""));
  }
  // The receipt is cleared rather than deleted, even when profiles were left alone, so a second
  // restore is a no-op.
  return writeDesktopJSON(desktopReceiptPath(), encodeDesktopReceipt(desktopReceipt{}));
}

}  // namespace magpie
