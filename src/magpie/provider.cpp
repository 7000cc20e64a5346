// Apply and Tools: importing a site key into Magpie as a provider, its extra
// settings, the wait for its models, and pointing the detected coding agents
// at the most suitable site model.
#include "magpie/provider.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "magpie/app.h"
#include "magpie/claude_desktop.h"
#include "magpie/harness.h"

namespace magpie {
namespace {

using Json = base::json::Value;
using namespace std::chrono_literals;

// Suffix that kept() strips before matching a model and puts back on whatever it returns.
constexpr std::string_view kMarker = "[1m]";
constexpr const char* kNoneMark = "\u2014";  // Magpie's mark for "no model"

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The model part of a provider-qualified id, after the first slash; an id without one is returned
// whole. For example, "acme-k1/claude-sonnet" gives "claude-sonnet".
std::string nameOf(std::string_view id) {
  auto slash = id.find('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

// One rule of the model choice, tested on a lower-cased model name.
struct rule {
  std::string_view prefix;
  std::string_view word;  // must contain; empty: no such test
  bool notSmall = false;  // must contain none of "mini", "nano", "haiku"
  // All three tests must hold. For example, "claude-3-haiku" passes {"claude", ""} but fails
  // {"claude", "", true}.
  bool passes(std::string_view name) const {
    if (!startsWith(name, prefix)) return false;
    if (!word.empty() && !contains(name, word)) return false;
    if (notSmall && (contains(name, "mini") || contains(name, "nano") || contains(name, "haiku"))) return false;
    return true;
  }
};

// pick() tries these rules in list order, so earlier entries take priority. An empty family gets
// the Claude, GPT and Gemini rules in that order, but not Grok. An unknown family gets no rules at
// all. The static lists are built once, on first call.
const std::vector<rule>& rulesOf(std::string_view family) {
  static const std::vector<rule> claude{{"claude", "sonnet"}, {"claude", "opus"}, {"claude", "", true}, {"claude", ""}};
  // The last rule accepts any name starting with "o".
  static const std::vector<rule> gpt{{"gpt", "codex"}, {"gpt", "", true}, {"gpt", ""}, {"codex", ""}, {"o", ""}};
  static const std::vector<rule> gemini{{"gemini", "pro"}, {"gemini", "", true}, {"gemini", ""}};
  static const std::vector<rule> grok{{"grok", "code"}, {"grok", "", true}, {"grok", ""}};
  static const std::vector<rule> any = [] {
    std::vector<rule> out = claude;
    out.insert(out.end(), gpt.begin(), gpt.end());
    out.insert(out.end(), gemini.begin(), gemini.end());
    return out;
  }();
  static const std::vector<rule> none;
  if (family == "claude") return claude;
  if (family == "gpt") return gpt;
  if (family == "gemini") return gemini;
  if (family == "grok") return grok;
  if (family.empty()) return any;
  return none;
}

// Display name used in the skip message; an unknown family is shown as given.
std::string familyLabel(std::string_view family) {
  if (family == "claude") return "Claude";
  if (family == "gpt") return "OpenAI";
  if (family == "gemini") return "Gemini";
  if (family == "grok") return "Grok";
  return std::string(family);
}

// Used to reject keys and model ids that contain a CR or LF.
bool anyLineBreak(std::string_view s) { return contains(s, "\r") || contains(s, "\n"); }

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Splits at runs of two or more white-space characters.
std::vector<std::string> columns(const std::string& line) {
  // A single space stays inside a column. For example, "Claude Code  claude/sonnet" gives ["Claude
  // Code", "claude/sonnet"].
  std::vector<std::string> out;
  std::size_t start = 0, i = 0;
  while (i < line.size()) {
    if (asciiSpace(line[i])) {
      std::size_t j = i;
      while (j < line.size() && asciiSpace(line[j])) ++j;
      // Only a run of two or more characters ends a column; a lone tab or space is kept as text.
      if (j - i >= 2) {
        out.push_back(line.substr(start, i - start));
        start = j;
      }
      i = j;
    } else {
      ++i;
    }
  }
  // The remainder is always pushed, so a line with no double space comes back as one column and an
  // empty line as one empty column.
  out.push_back(line.substr(start));
  return out;
}

}  // namespace

// ---- checks and the link ----------------------------------------------------

base::Error validateProvider(const engine::Provider& p) {
  // Checks run in this order, and the key is never used before all of them pass.
  if (!engine::ValidProviderID(p.ID) || p.APIKey.empty() || p.Name.empty() || p.Models.empty())
    return base::Error::New("接入信息不完整或身份无效");
  if (anyLineBreak(p.APIKey)) return base::Error::New("密钥包含无效字符");
  std::string origin;
  // Every non-empty URL must parse, carry no query or fragment, and pass SecureOrLoopback. The
  // first non-empty URL sets the origin that all later ones must match.
  for (const std::string* u : {&p.Endpoints.Chat, &p.Endpoints.Responses, &p.Endpoints.Messages,
                               &p.Endpoints.Gemini, &p.ModelsURL, &p.BalanceURL}) {
    if (u->empty()) continue;
    base::url::URL parsed;
    // Parse returns an error value, so the negation means the parse succeeded.
    bool safe = !base::url::Parse(*u, parsed) && parsed.query.empty() && parsed.fragment.empty() &&
                base::url::SecureOrLoopback(parsed);
    if (!safe) return base::Error::New("接入端点不安全，未发送密钥");
    std::string o = parsed.Origin();
    if (origin.empty()) origin = o;
    else if (o != origin) return base::Error::New("模型、余额和模型清单端点必须同源，未发送密钥");
  }
  // Runs after the URL loop, so an unsafe models or balance URL is reported before a missing
  // inference endpoint.
  if (p.Endpoints.Empty()) return base::Error::New("缺少模型推理端点");
  for (const auto& m : p.Models) {
    std::string t = base::TrimSpace(m);
    // Trimming applies only to the check; the model ids are stored untrimmed. Commas are rejected
    // because importLink joins the models with commas.
    if (t.empty() || anyLineBreak(t) || contains(t, ",")) return base::Error::New("模型标识无效");
  }
  return {};
}

std::string importLink(const engine::Provider& p, const std::string& website) {
  // std::map keeps the keys sorted, so the form's field order is alphabetical whatever order they
  // are set in. Endpoint fields appear only when set.
  std::map<std::string, std::string> q;
  if (!p.Endpoints.Messages.empty()) q["anthropic"] = p.Endpoints.Messages;
  if (!p.Endpoints.Chat.empty()) q["chat"] = p.Endpoints.Chat;
  if (!p.Endpoints.Gemini.empty()) q["gemini"] = p.Endpoints.Gemini;
  if (!p.Endpoints.Responses.empty()) q["responses"] = p.Endpoints.Responses;
  q["id"] = p.ID;
  q["key"] = p.APIKey;
  std::string models;
  // For example, {"a", "b"} becomes "a,b"; an empty model list gives an empty value.
  for (const auto& m : p.Models) models += (models.empty() ? "" : ",") + m;
  q["models"] = models;
  q["name"] = p.Name;
  q["website"] = website;
  return "magpie://import?" + base::url::FormEncode(q);
}

// ---- the model choice -------------------------------------------------------

bool media(std::string_view model) {
  // The name is lower-cased first, so "DALL-E-3" and "Video-Gen" are both caught.
  std::string m = base::AsciiLower(model);
  return contains(m, "image") || contains(m, "imagine") || contains(m, "video") || startsWith(m, "dall-e") ||
         startsWith(m, "imagen");
}

// Media models are filtered on the name after the slash. The rule loop is outermost, so the first
// rule that any candidate passes wins, and among those the earliest served id wins. For example,
// with served ["k/gpt-4o", "k/claude-sonnet-4"] and family "", the Claude rules come first and
// give "k/claude-sonnet-4".
std::string pick(const std::vector<std::string>& served, std::string_view family) {
  std::vector<std::pair<std::string, std::string>> candidates;  // id, lower-cased name
  for (const auto& id : served) {
    std::string name = nameOf(id);
    if (!media(name)) candidates.emplace_back(id, base::AsciiLower(name));
  }
  if (candidates.empty()) return "";
  for (const auto& r : rulesOf(family))
    for (const auto& [id, name] : candidates)
      if (r.passes(name)) return id;
  // Only an empty family falls back to the first non-media model; a named family with no match
  // gets "".
  return family.empty() ? candidates.front().first : "";
}

// Trace: current "acme-k2/claude-opus[1m]" with prefix "acme-". The marker is stripped and the
// provider "acme-k2" gives group "acme-k". An exact served match returns current unchanged.
// Otherwise the first served id named "claude-opus" is taken, replaced by a later one only if that
// one starts with the group and the first did not. The marker is then re-added.
std::string kept(const std::vector<std::string>& served, std::string_view current, std::string_view prefix) {
  if (!startsWith(current, prefix) || !contains(current, "/")) return "";
  std::string model(current), marker;
  if (model.size() >= kMarker.size() && model.compare(model.size() - kMarker.size(), kMarker.size(), kMarker) == 0) {
    model.resize(model.size() - kMarker.size());
    marker = kMarker;
  }
  std::size_t slash = model.find('/');
  std::string provider = model.substr(0, slash), name = model.substr(slash + 1);
  std::size_t k = provider.rfind("-k");
  // The group runs up to and including the last "-k". A provider with no "-k", or one that starts
  // with it, is its own group.
  std::string group = k != std::string::npos && k > 0 ? provider.substr(0, k + 2) : provider;
  std::string chosen;
  for (const auto& c : served) {
    if (c == model) return std::string(current);
    std::size_t s = c.find('/');
    if (s == std::string::npos || c.substr(s + 1) != name) continue;
    if (chosen.empty() || (!startsWith(chosen, group) && startsWith(c, group))) chosen = c;
  }
  return chosen.empty() ? "" : chosen + marker;
}

// ---- driver operations --------------------------------------------------------

base::Error App::iconFile(std::string_view icon, std::string& path) {
  // Cleared first, so an empty icon or any failure leaves no path behind.
  path.clear();
  if (icon.empty()) return {};
  // Only the first 512 bytes are scanned for an SVG tag; anything else is named ".png".
  std::string ext = contains(icon.substr(0, 512), "<svg") ? ".svg" : ".png";
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec || dir.empty()) dir = "/tmp";
  std::string random;
  // 8 random bytes, hex-encoded, make the file name unpredictable in the shared folder.
  if (auto err = base::RandomBytes(8, random)) return err;
  std::string name = base::fs::Join(dir, "korvel-icon-" + base::HexEncode(random) + ext);
  // Written under a temporary name and renamed: a file planted under the
  // chosen name in the shared folder is replaced, never written through.
  if (auto err = base::fs::WriteAtomic(name, icon, {.mode = 0600u, .tempPrefix = ".korvel-icon-"})) return err;
  path = name;
  return {};
}

// Polls the gateway until a model owned by id, or named "id/…", appears, or until modelsWait runs
// out. Gateway errors and malformed replies just count as "not yet".
base::Error App::waitModels(const base::Context& ctx, const std::string& id, bool& ready) {
  ready = false;
  base::Context wait = ctx.WithTimeout(modelsWait);
  while (!wait.Done()) {
    Json list;
    if (!gateway(wait, "/v1/models", list) && list.is_object()) {
      auto data = list.find("data");
      if (data != list.end() && data->is_array()) {
        for (const auto& e : *data) {
          if (!e.is_object()) continue;
          // A missing or non-string field reads as "", which never matches id.
          std::string owner = e.value("owned_by", Json()).is_string() ? e["owned_by"].get<std::string>() : "";
          std::string model = e.value("id", Json()).is_string() ? e["id"].get<std::string>() : "";
          if (owner == id || startsWith(model, id + "/")) {
            ready = true;
            // Cancels the derived context so its timer is released before returning.
            wait.Cancel();
            return {};
          }
        }
      }
    }
    (void)base::SleepFor(wait, modelsPoll);  // the loop's own test notices the end of the wait
  }
  wait.Cancel();
  // On timeout, ready stays false and Apply passes this error on, although the import has already
  // happened.
  return base::Error::New("已导入 Magpie，但网关还没有列出这些模型");
}

// Runs the binary's "ls" and maps each agent name to the model it reports.
base::Error App::detected(const base::Context& ctx, const std::string& path, std::map<std::string, std::string>& out) {
  out.clear();
  std::string text;
  if (auto err = output(ctx, 20s, path, {"ls"}, text)) {
    // That message, even with a failing exit, means zero agents rather than an error.
    if (contains(text, "no supported agents")) return {};
    return err;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = base::TrimSpace(std::string_view(text).substr(start, nl - start));
    start = nl + 1;
    std::vector<std::string> cols = columns(line);
    // Lines with fewer than two columns are skipped, as are agents reported as not found or not
    // detected.
    if (cols.size() < 2 || contains(cols[1], "not found") || contains(cols[1], "not detected")) continue;
    std::string model = cols[1];
    // Cuts the model at the first middle dot. For example, "gpt-5 · default" (single spaces, so
    // one column) becomes "gpt-5" after the trim.
    if (auto dot = model.find("\u00b7"); dot != std::string::npos) model.resize(dot);
    out[cols[0]] = base::TrimSpace(model);
  }
  // A detected Claude Desktop also gets a second entry whose model comes from
  // claudeDesktopModel().
  if (out.count("Claude Desktop")) out["Claude Desktop \u00b7 Code"] = claudeDesktopModel();
  return {};
}

// A missing or null "data" gives an empty list with no error. A non-object entry fails the whole
// list. Entries without a string id are skipped. Only ids that start with prefix and contain "/"
// are kept.
base::Error App::served(const base::Context& ctx, const std::string& prefix, std::vector<std::string>& out) {
  out.clear();
  Json list;
  if (auto err = gateway(ctx, "/v1/models", list)) return err;
  if (!list.is_object()) return base::Error::New("读不懂 Magpie 网关的模型清单");
  auto data = list.find("data");
  if (data == list.end() || data->is_null()) return {};
  if (!data->is_array()) return base::Error::New("读不懂 Magpie 网关的模型清单");
  for (const auto& e : *data) {
    if (!e.is_object()) return base::Error::New("读不懂 Magpie 网关的模型清单");
    auto id = e.find("id");
    if (id == e.end() || !id->is_string()) continue;
    std::string s = id->get<std::string>();
    if (startsWith(s, prefix) && contains(s, "/")) out.push_back(s);
  }
  return {};
}

std::vector<engine::Result> App::wire(const base::Context& ctx, const std::string& path, const std::string& prefix) {
  // Builds a single summary row, used when wiring cannot go row by row.
  auto step = [](std::string status, std::string detail) {
    return std::vector<engine::Result>{{"magpie-agents", "本机工具", std::move(status), std::move(detail)}};
  };
  std::map<std::string, std::string> agents;
  if (auto err = detected(ctx, path, agents)) return step("failed", "读不到 Magpie 检测到的工具：" + err.Message());
  std::vector<std::string> models;
  // A gateway error and an empty list are reported the same way.
  if (served(ctx, prefix, models) || models.empty()) return step("failed", "Magpie 网关还没有列出Korvelin的模型");

  std::vector<engine::Result> rows;
  for (const auto& h : harnesses) {
    auto found = agents.find(std::string(h.name));
    if (found == agents.end()) continue;
    std::string current = found->second;
    // Drops the 7-character "magpie/" prefix so current can be compared with gateway ids.
    if (startsWith(current, "magpie/")) current.erase(0, 7);
    engine::Result row;
    row.ID = h.id;
    row.Name = h.name;
    row.Model = current;
    row.Command = h.command;
    if (appState) row.App = appState(ctx, row.ID);
    // An agent already on one of this user's models stays on that model, possibly moved within its
    // group. Otherwise a fresh pick for its family is used.
    std::string choice = kept(models, current, prefix);
    if (choice.empty()) choice = pick(models, h.family);
    if (choice.empty()) {
      if (!h.family.empty()) {
        row.Status = engine::status::Skipped;
        row.Detail = "还没有 " + familyLabel(h.family) + " 的专线，没换";
      } else {
        row.Status = engine::status::Failed;
        row.Detail = "Korvelin的模型里没有适合它的";
      }
    } else if (choice == current && h.id != "claude-desktop") {
      row.Status = engine::status::Already;
    } else if (contains(current, "/") && !startsWith(current, prefix)) {
      row.Status = engine::status::Added;
      row.Detail = "默认模型没变，Korvelin的模型已加进它的模型菜单";
    } else if (h.id == "claude-desktop") {
      if (auto err = configureClaudeDesktop(ctx, path, choice)) {
        row.Status = engine::status::Failed;
        row.Detail = err.Message();
      } else {
        row.Status = engine::status::Configured;
        row.Model = choice;
        row.Detail = "已配置 Code 页和英文渠道名；完全退出 Claude 后重开生效";
      }
    } else {
      std::string said;
      // Other agents are switched by running the binary with the agent id and the chosen model. A
      // failure's detail is the last line of its output.
      if (output(ctx, 30s, path, {row.ID, choice}, said)) {
        row.Status = engine::status::Failed;
        row.Detail = lastLine(said, "");
      } else {
        row.Status = engine::status::Configured;
        row.Model = choice;
      }
    }
    rows.push_back(std::move(row));
  }
  // No detected harness means no rows, so one "manual" row stands in.
  if (rows.empty()) return step("manual", "没有检测到 Claude Code、Codex 等编程工具；装好后点重新接入");
  return rows;
}

base::Error App::Apply(const base::Context& ctx, const engine::Provider& p, bool wireAgents, engine::Applied& out) {
  // mu_ serialises Apply and Tools, so their runs of the binary never overlap.
  std::lock_guard<std::mutex> lock(mu_);
  out = engine::Applied{};
  // Validation comes before prepare and import, so a rejected provider never reaches the binary.
  if (auto err = validateProvider(p)) return err;
  std::string path;
  if (auto err = prepare(ctx, path)) return err;
  if (auto err = run(ctx, 60s, p.APIKey, path, {"import", "-y", importLink(p, website)})) return err;
  // Set right after the import, so a later failure still reports the provider as imported.
  out.ProviderID = p.ID;
  out.Imported = true;

  // The icon is a nicety: without its file the provider simply keeps Magpie's own.
  std::string icon;
  // An icon failure is swallowed: the provider is imported without one.
  if (iconFile(p.Icon, icon)) icon.clear();
  // The destructor deletes the temporary icon on every return path below, including error returns.
  struct removeIcon {
    std::string path;
    ~removeIcon() {
      if (!path.empty()) (void)base::fs::RemoveFile(path);  // a left-over temporary icon harms nobody
    }
  } cleanup{icon};

  std::vector<std::string> settings;
  if (!p.BalanceURL.empty()) settings.push_back("balance=" + p.BalanceURL);
  if (!p.ModelsURL.empty()) settings.push_back("models.url=" + p.ModelsURL);
  if (p.ForwardUserAgent) settings.push_back("user-agent=agent");
  if (p.NativeCompaction) settings.push_back("compaction=native");
  if (!icon.empty()) settings.push_back("icon=" + icon);
  // The "provider set" command is run only when there is at least one setting to write.
  if (!settings.empty()) {
    std::vector<std::string> args{"provider", "set", p.ID};
    args.insert(args.end(), settings.begin(), settings.end());
    if (auto err = run(ctx, 20s, p.APIKey, path, args))
      return base::Error::Wrap("已导入 Magpie，但余额与模型清单设置未写入", err);
  }

  // A wait failure returns with Imported true and ModelsReady false, and wiring is skipped.
  if (auto err = waitModels(ctx, p.ID, out.ModelsReady)) return err;
  if (wireAgents) out.Results = wire(ctx, path, userPrefix(p.ID));
  return {};
}

// Reports detected agents and the model that would be offered to each, without changing anything.
base::Error App::Tools(const base::Context& ctx, const std::string& prefix, std::vector<engine::Result>& out) {
  std::lock_guard<std::mutex> lock(mu_);
  out.clear();
  std::string path = binaryPath();
  // No located binary means no listing.
  if (path.empty()) return ErrNotFound();
  std::map<std::string, std::string> agents;
  if (auto err = detected(ctx, path, agents)) return err;
  std::vector<std::string> models;
  // A gateway error leaves models empty, so every Offer below is "".
  if (served(ctx, prefix, models)) models.clear();  // a gateway not running offers nothing yet
  for (const auto& h : harnesses) {
    auto found = agents.find(std::string(h.name));
    if (found == agents.end()) continue;
    engine::Result row;
    row.ID = h.id;
    row.Name = h.name;
    row.Command = h.command;
    row.Family = h.family;
    if (appState) row.App = appState(ctx, row.ID);
    // Offer is filled even for agents already on a site model.
    row.Offer = pick(models, h.family);
    row.Status = engine::status::None;
    std::string current = found->second;
    if (startsWith(current, "magpie/")) current.erase(0, 7);
    // A provider-qualified model is Configured when it is one of this user's and Other otherwise.
    // A plain model name keeps status None and is shown as originally reported, unless it is the
    // no-model mark.
    if (contains(current, "/")) {
      row.Model = current;
      row.Status = startsWith(current, prefix) ? engine::status::Configured : engine::status::Other;
    } else if (found->second != kNoneMark) {
      row.Model = found->second;
    }
    out.push_back(std::move(row));
  }
  return {};
}

}  // namespace magpie
