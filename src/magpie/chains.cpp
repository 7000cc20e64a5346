// Routing chains and agent models: the gateway's model catalogue, reading,
// saving and removing chains through Magpie's "group" command, setting one
// agent's model and putting it back on Magpie's default.
#include "magpie/chains.h"

#include "base/json.h"
#include "base/text.h"
#include "magpie/app.h"
#include "magpie/harness.h"

namespace magpie {
namespace {

using Json = base::json::Value;
using namespace std::chrono_literals;

// substr clamps the length to s, so a prefix longer than s compares unequal instead of throwing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
// These are the six C-locale whitespace characters, tested directly, so no locale or cast to
// unsigned char is involved.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A member line: indentation, optionally the word "models" and more
// blanks, a position number, one space, the member id (up to the next blank).
bool memberOf(std::string_view line, std::string& id) {
  std::size_t i = 0;
  while (i < line.size() && space(line[i])) ++i;
  // An unindented line is never a member, which keeps the chain's own name line out.
  if (i == 0) return false;
  auto numberAt = [&](std::size_t j) {
    std::size_t k = j;
    while (k < line.size() && digit(line[k])) ++k;
    // The digits must be followed by exactly one space and then a non-blank id. In "          2
    // b/y", the digits end at 11, the id runs from 12 to 15, and the result is "b/y". With two
    // spaces after the digits, from lands on a blank and the line is rejected.
    if (k == j || k >= line.size() || line[k] != ' ') return false;
    std::size_t from = k + 1, to = from;
    while (to < line.size() && !space(line[to])) ++to;
    if (to == from) return false;
    id = std::string(line.substr(from, to - from));
    return true;
  };
  // For "  models  1 a/x": i is 2, j is 8, k skips to 10, and numberAt(10) yields "a/x". If that
  // fails, the fallback numberAt(i) fails too, because line[i] is 'm'.
  if (startsWith(line.substr(i), "models")) {
    std::size_t j = i + 6;
    std::size_t k = j;
    while (k < line.size() && space(line[k])) ++k;
    // At least one blank must follow "models", so text like "models1 x" is not taken as a member
    // line.
    if (k > j && numberAt(k)) return true;
  }
  return numberAt(i);
}

// The error text is the command's last output line, or the error's own message when that line
// comes back empty.
std::string failure(const base::Error& err, std::string_view said) {
  std::string line = lastLine(said, "");
  return line.empty() ? err.Message() : line;
}

}  // namespace

const std::map<std::string, std::string>& subscriptionPrefixes() {
  // Maps subscription name to id prefix. In this table each name is its own prefix.
  static const std::map<std::string, std::string> table{{"claude", "claude"}, {"codex", "codex"}};
  return table;
}

engine::Chain parseChain(const std::string& id, std::string_view listing) {
  engine::Chain c;
  c.ID = id;
  // The name line carries the chain as "  group/<id>". The chain's name is whatever precedes that
  // mark on the trimmed line.
  const std::string mark = "  group/" + id;
  bool named = false;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    if (nl == std::string_view::npos) nl = listing.size();
    std::string_view line = listing.substr(start, nl - start);
    start = nl + 1;
    // Only the first line holding the mark sets the name. Every other line, including later ones
    // with the mark, is tried as a member. If the mark never appears, Name stays empty but members
    // are still collected.
    if (!named) {
      std::string trimmed = base::TrimSpace(line);
      // "Fast  group/fast" trimmed gives at = 4, so Name is "Fast".
      if (auto at = trimmed.find(mark); at != std::string::npos) {
        c.Name = trimmed.substr(0, at);
        named = true;
        continue;
      }
    }
    std::string member;
    if (memberOf(line, member)) c.Members.push_back(std::move(member));
  }
  return c;
}

engine::Catalog catalogOf(const std::vector<std::string>& ids, const std::map<std::string, std::string>& prefixes) {
  engine::Catalog c;
  for (const auto& id : ids) {
    // Bare ids without a provider and chain ids under "group/" are left out of the catalogue. So
    // "group/fast" is skipped, and "codex/gpt" is kept.
    if (!contains(id, "/") || startsWith(id, "group/")) continue;
    c.Models.push_back(id);
    for (const auto& [name, prefix] : prefixes)
      if (startsWith(id, prefix + "/")) c.Subscriptions[name].push_back(id);
  }
  return c;
}

base::Error App::Catalog(const base::Context& ctx, engine::Catalog& out) {
  std::lock_guard<std::mutex> lock(mu_);
  // out is emptied first, so any early error leaves the caller with an empty catalogue.
  out = engine::Catalog{};
  Json list;
  if (auto err = gateway(ctx, "/v1/models", list)) return err;
  auto data = list.is_object() ? list.find("data") : list.end();
  // Three shapes are accepted: an object with no "data", with null "data", or with an array. The
  // first two give an empty catalogue. Any other shape is an error.
  if (!list.is_object() || (data != list.end() && !data->is_null() && !data->is_array()))
    return base::Error::New("读不懂 Magpie 网关的模型清单");
  std::vector<std::string> ids;
  if (data != list.end() && data->is_array()) {
    for (const auto& e : *data) {
      if (!e.is_object()) return base::Error::New("读不懂 Magpie 网关的模型清单");
      auto id = e.find("id");
      // An object entry without a string id is skipped, but a non-object entry fails the whole
      // list.
      if (id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
  }
  // A fixture's own subscription names stand in for the real ones.
  out = catalogOf(ids, isolated() && !standIns_.empty() ? standIns_ : subscriptionPrefixes());
  return {};
}

base::Error App::ChainReady(const base::Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  // The readiness check runs under the same mutex as the chain commands, against the minimum
  // version that has chains.
  return ready(ctx, kChainsSince);
}

// The caller must already hold mu_. A failed "group <id>" whose output mentions "no group" means
// found stays false and no error is returned.
base::Error App::chain(const base::Context& ctx, const std::string& path, const std::string& id, engine::Chain& out,
                       bool& found) {
  out = engine::Chain{};
  found = false;
  std::string said;
  if (auto err = output(ctx, 20s, path, {"group", id}, said)) {
    if (contains(said, "no group")) return {};
    return base::Error::WithCause(failure(err, said), err);
  }
  out = parseChain(id, said);
  found = true;
  return {};
}

base::Error App::GetChain(const base::Context& ctx, const std::string& id, engine::Chain& out, bool& found) {
  std::lock_guard<std::mutex> lock(mu_);
  out = engine::Chain{};
  found = false;
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  return chain(ctx, path, id, out, found);
}

base::Error App::SaveChain(const base::Context& ctx, const engine::Chain& c) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  engine::Chain existing;
  bool found = false;
  // The lookup decides whether the chain has to be added before it is set.
  if (auto err = chain(ctx, path, c.ID, existing, found)) return err;
  std::string models = "models=";
  // Members are joined with commas: {"a/x","b/y"} gives "models=a/x,b/y", and no members give
  // "models=".
  for (std::size_t i = 0; i < c.Members.size(); ++i) models += (i ? "," : "") + c.Members[i];
  std::string said;
  if (!found) {
    // A new chain is created here without its name. The set below then runs for new and existing
    // chains alike and applies the name, members and order routing.
    if (auto err = output(ctx, 30s, path, {"group", "add", c.ID, models, "routing=order"}, said))
      return base::Error::WithCause("没能在 Magpie 里建路由组：" + failure(err, said), err);
  }
  if (auto err = output(ctx, 30s, path, {"group", "set", c.ID, "name=" + c.Name, models, "routing=order"}, said))
    return base::Error::WithCause("没能设置 Magpie 的路由组：" + failure(err, said), err);
  return {};
}

base::Error App::RemoveChain(const base::Context& ctx, const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  std::string said;
  if (auto err = output(ctx, 30s, path, {"group", "rm", id}, said)) {
    if (contains(said, "no group")) return {};  // already gone is what was asked for
    return base::Error::WithCause("没能删掉 Magpie 的路由组：" + failure(err, said), err);
  }
  return {};
}

base::Error App::SetTool(const base::Context& ctx, const std::string& agent, const std::string& model) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!harnessOf(agent)) return base::Error::New("不认识这个工具");
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  // An empty model means the tool's default.
  const std::string chosen = model.empty() ? "default" : model;
  // This agent is handled by editing its desktop profiles, not by the generic command. Choosing
  // the default undoes those edits.
  if (agent == "claude-desktop")
    return chosen == "default" ? restoreClaudeDesktop(ctx, path) : configureClaudeDesktop(ctx, path, chosen);
  std::string said;
  // Every other agent is set by running the binary with the agent name and the chosen model as
  // arguments.
  if (auto err = output(ctx, 30s, path, {agent, chosen}, said))
    return base::Error::WithCause("没能设置 " + agent + "：" + failure(err, said), err);
  return {};
}

base::Error App::Restore(const base::Context& ctx, const std::string& agent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!harnessOf(agent)) return base::Error::New("不认识这个工具");
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  // This restores exactly as SetTool does with an empty model: profile restore for the desktop
  // agent, "default" for the rest.
  if (agent == "claude-desktop") return restoreClaudeDesktop(ctx, path);
  std::string said;
  if (auto err = output(ctx, 30s, path, {agent, "default"}, said))
    return base::Error::WithCause("没能还原：" + failure(err, said), err);
  return {};
}

}  // namespace magpie
