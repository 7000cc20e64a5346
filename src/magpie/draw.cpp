// The image tool for coding agents: Magpie's image model ("imageGen" in its
// settings file), the "magpie-image" MCP server and its agents, the note in
// Magpie's shared instructions, undoing all three exactly, and one picture
// drawn through the gateway.
#include "magpie/draw.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/os.h"
#include "base/sniff.h"
#include "base/text.h"
#include "magpie/app.h"
#include "magpie/harness.h"
#include "magpie/keys.h"
#include "magpie/settings.h"

namespace magpie {
namespace {

using namespace std::chrono_literals;

// U+2192, the right arrow that the library listing puts before an entry's agent list.
constexpr std::string_view kArrow = "\u2192";
// Read cap for Magpie's settings file, 8 MiB.
constexpr std::size_t kSettingsCap = 8 << 20;
constexpr std::size_t kPictureCap = 64 << 20;  // an answer beyond this is not read

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Joins ids with sep between them and none at the end; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& ids, std::string_view sep) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += sep;
    out += id;
  }
  return out;
}

// The agent list argument of Magpie's commands; "none" for no agents.
std::string agentsArg(const std::vector<std::string>& ids) { return ids.empty() ? "none" : joined(ids, ","); }

// Order-free comparison: equal sizes and every item of a found somewhere in b.
bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& x : a)
    if (!contains(b, x)) return false;
  return true;
}

// A comma-separated agent list: entries trimmed, empty ones and "no agent" dropped.
std::vector<std::string> agentIds(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs while start is at most the size, so the piece after the last comma is read too:
  // " codex, no agent,,claude " gives codex and claude.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string id = base::TrimSpace(text.substr(start, comma - start));
    if (!id.empty() && id != "no agent") out.push_back(std::move(id));
    start = comma + 1;
  }
  return out;
}

// Calls line(section, text) for each indented line of the listing, with the
// heading of the section it sits in.
template <class F>
void eachEntry(std::string_view listing, F line) {
  std::string section;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    if (nl == std::string_view::npos) nl = listing.size();
    std::string_view l = listing.substr(start, nl - start);
    start = nl + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (base::TrimSpace(l).empty()) continue;
    // An unindented line is a section heading, with colour codes stripped, trimmed and its
    // trailing colon dropped, so "MCP servers:" becomes MCP servers. Indented lines before any
    // heading get an empty section.
    if (l[0] != ' ' && l[0] != '\t') {
      section = base::TrimSpace(stripANSI(l));
      if (!section.empty() && section.back() == ':') section.pop_back();
      continue;
    }
    // The callback returns false to end the walk early.
    if (!line(section, l)) return;
  }
}

// Trims only line feeds at both ends; carriage returns and spaces stay.
std::string trimLineFeeds(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && s[a] == '\n') ++a;
  while (b > a && s[b - 1] == '\n') --b;
  return std::string(s.substr(a, b - a));
}

}  // namespace

// ---- pure parts ------------------------------------------------------------------

bool validImageModel(std::string_view model) {
  // A provider part of lowercase letters, digits and dashes (1 to 101 characters), a slash, then a
  // model part of 1 to 128 characters starting with a letter or digit: "prov/img-2.1" matches,
  // "Prov/x" does not.
  static const std::regex pattern("^[a-z0-9][a-z0-9-]{0,100}/[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$");
  return std::regex_match(model.begin(), model.end(), pattern);
}

std::string withNote(std::string_view doc, std::string_view note) {
  std::string out(doc);
  // An old note runs from the begin marker to the first end marker after it. When both are found
  // the block is cut out and the text around it is rejoined with one blank line; a begin marker
  // with no end after it stays in the text.
  if (auto b = doc.find(kNoteBegin); b != std::string_view::npos) {
    if (auto e = doc.find(kNoteEnd, b + kNoteBegin.size()); e != std::string_view::npos) {
      std::string_view before = doc.substr(0, b), after = doc.substr(e + kNoteEnd.size());
      while (!before.empty() && before.back() == '\n') before.remove_suffix(1);
      while (!after.empty() && after.front() == '\n') after.remove_prefix(1);
      out = std::string(before) + (!before.empty() && !after.empty() ? "\n\n" : "") + std::string(after);
    }
  }
  // With an empty note the result is just the text with its note removed, so withNote(doc, "") is
  // how the note is taken out.
  out = trimLineFeeds(out);
  // The new note goes last, after a blank line, trimmed and wrapped in the markers on lines of
  // their own: "Intro" plus note "new" gives Intro, a blank line, the begin marker, new and the
  // end marker. A non-empty result always ends in exactly one newline.
  if (!note.empty()) {
    if (!out.empty()) out += "\n\n";
    out += kNoteBegin;
    out += "\n" + base::TrimSpace(note) + "\n";
    out += kNoteEnd;
  }
  if (!out.empty()) out += "\n";
  return out;
}

void parseImageTool(std::string_view listing, bool& exists, std::vector<std::string>& agents) {
  exists = false;
  agents.clear();
  eachEntry(listing, [&](const std::string& section, std::string_view line) {
    // Only the MCP servers section is searched, and an entry matches when its first word is the
    // image tool's name.
    if (section != "MCP servers") return true;
    std::string text = base::TrimSpace(line);
    std::size_t end = text.find_first_of(" \t");
    if (text.substr(0, end) != kImageTool) return true;
    exists = true;
    // Agents follow the last arrow on the line; an entry with no arrow still counts as existing,
    // with no agents. Returning false stops at the first match.
    if (auto arrow = text.rfind(kArrow); arrow != std::string::npos)
      agents = agentIds(std::string_view(text).substr(arrow + kArrow.size()));
    return false;
  });
}

std::vector<std::string> parseReaders(std::string_view listing) {
  std::vector<std::string> out;
  eachEntry(listing, [&](const std::string& section, std::string_view line) {
    if (section != "Instructions") return true;
    auto arrow = line.find(kArrow);
    // The first Instructions entry with both an arrow and " lines" names the readers, taken after
    // its first arrow; without such an entry the list is empty.
    if (arrow == std::string_view::npos || line.find(" lines") == std::string_view::npos) return true;
    out = agentIds(line.substr(arrow + kArrow.size()));
    return false;
  });
  return out;
}

base::Error pictureOf(int status, std::string_view body, engine::Picture& out) {
  out = engine::Picture{};
  // An answer that cannot be read leaves every field empty.
  base::json::Value v;
  // An unreadable body becomes an empty object, so every field below comes out empty.
  if (base::json::Parse(body, v) || !v.is_object()) v = base::json::Value::object();
  auto text = [](const base::json::Value& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string model = text(v, "model"), b64, mime, message;
  // Only the first element of data is used.
  if (auto data = v.find("data"); data != v.end() && data->is_array() && !data->empty() && data->front().is_object()) {
    b64 = text(data->front(), "b64_json");
    mime = text(data->front(), "mime_type");
  }
  if (auto e = v.find("error"); e != v.end() && e->is_object()) message = text(*e, "message");
  // Any status other than 200 fails, reporting the error message through lastLine or, when that
  // gives nothing, the raw body.
  if (status != 200) {
    std::string why = lastLine(message, "");
    if (why.empty()) why = lastLine(body, "");
    return base::Error::New("没有画出来：" + why);
  }
  if (b64.empty()) return base::Error::New("Magpie 没有把图片交回来");
  std::string data;
  if (base::Base64Decode(b64, data)) return base::Error::New("Magpie 交回来的图片损坏了");
  // The declared type is used only when it starts with image/; otherwise the decoded bytes are
  // sniffed, and anything outside image/ is refused.
  std::string type = mime;
  if (!startsWith(type, "image/")) type = base::SniffContentType(data);
  if (!startsWith(type, "image/")) return base::Error::New("Magpie 交回来的不是图片");
  out.Model = model;
  out.Type = type;
  out.Data = std::move(data);
  return {};
}

// ---- the settings file ---------------------------------------------------------------

std::string App::settingsFile() const { return joinFor(goos, configDir(), "settings.json"); }

base::Error App::imageGen(std::string& out) {
  out.clear();
  std::string text;
  if (auto err = base::fs::ReadFile(settingsFile(), text, kSettingsCap)) {
    // A missing settings file means no image model rather than an error, and so does one that is
    // blank after an optional byte order mark.
    if (base::IsNotFound(err)) return {};
    return err;
  }
  std::string_view doc = text;
  if (startsWith(doc, "\xEF\xBB\xBF")) doc.remove_prefix(3);
  if (base::TrimSpace(doc).empty()) return {};
  base::json::Value v;
  if (base::json::Parse(doc, v) || !v.is_object()) return ErrSettings();
  std::string model;
  base::json::Reader r(v, base::json::Mode::Lenient);
  // A failing read of imageGen is reported as ErrSettings; the model comes back trimmed.
  if (r.Field("imageGen", model).Finish()) return ErrSettings();
  out = base::TrimSpace(model);
  return {};
}

base::Error App::setImageGen(const std::string& model) {
  const std::string file = settingsFile();
  std::string old;
  if (auto err = base::fs::ReadFile(file, old, kSettingsCap)) {
    if (!base::IsNotFound(err)) return err;
    // With no file and no model there is nothing to set, so nothing is written; otherwise the file
    // is created with owner-only folder and file modes.
    if (model.empty()) return {};
    std::string fresh;
    if (auto e = setKey("", "imageGen", model, fresh)) return e;
    if (auto e = base::fs::MakeDirs(base::fs::Dir(file), 0700)) return e;
    return base::fs::WriteAtomic(file, fresh, {.mode = 0600u, .tempPrefix = ".korvel-settings-"});
  }
  std::string next;
  if (auto err = setKey(old, "imageGen", model, next)) return err;
  // Unchanged text is not rewritten.
  if (next == old) return {};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return base::os::PathError("stat", file, errno);
  // The existing permission bits, setuid, setgid and sticky included, are reused for both the
  // backup and the new file.
  const unsigned mode = st.st_mode & 07777;
  // The old text is saved beside the file first, and if that fails the settings file is left as it
  // was.
  if (auto err = base::fs::WriteAtomic(file + ".korvel-backup", old, {.mode = mode, .tempPrefix = ".korvel-settings-"}))
    return base::Error::Wrap("没能先备份 Magpie 的设置", err);
  return base::fs::WriteAtomic(file, next, {.mode = mode, .tempPrefix = ".korvel-settings-"});
}

// ---- the tool library ------------------------------------------------------------

base::Error App::imageTool(const base::Context& ctx, const std::string& path, bool& exists,
                           std::vector<std::string>& agents) {
  exists = false;
  agents.clear();
  std::string text;
  // Both lookups run Magpie's library command with a 20-second limit; on failure the last line of
  // its output goes into the error.
  if (auto err = output(ctx, 20s, path, {"library"}, text))
    return base::Error::WithCause("读不到 Magpie 的工具库：" + lastLine(text, ""), err);
  parseImageTool(text, exists, agents);
  return {};
}

base::Error App::readers(const base::Context& ctx, const std::string& path, std::vector<std::string>& agents) {
  agents.clear();
  std::string text;
  if (auto err = output(ctx, 20s, path, {"library"}, text))
    return base::Error::WithCause("读不到 Magpie 的工具库：" + lastLine(text, ""), err);
  agents = parseReaders(text);
  return {};
}

base::Error App::advise(const base::Context& ctx, const std::string& path, const std::string& note,
                        const std::vector<std::string>& agents, std::vector<std::string>& before,
                        std::vector<std::string>& missing) {
  before.clear();
  missing.clear();
  std::string printed;
  // Reads the current shared instructions and builds them again with the note replaced, or removed
  // when note is empty.
  if (auto err = output(ctx, 20s, path, {"library", "instructions"}, printed))
    return base::Error::WithCause("读不到 Magpie 的共享说明：" + lastLine(printed, ""), err);
  const std::string doc = withNote(printed, note);
  const std::string tidy = trimLineFeeds(printed) + "\n";
  // Writes only when the result differs from the printed text both as printed and with its line
  // feeds trimmed to one final newline, so a difference in surrounding newlines alone causes no
  // write.
  if (doc != printed && doc != tidy) {
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    // Falls back to /tmp when no system temp folder can be found.
    if (ec || dir.empty()) dir = "/tmp";
    std::string random;
    if (auto err = base::RandomBytes(8, random)) return err;
    // Eight random bytes, hex-encoded, give a 16-character random part of the file name.
    const std::string file = base::fs::Join(dir, "korvel-instructions-" + base::HexEncode(random) + ".md");
    // Written under a temporary name and renamed, so a file planted under the
    // chosen name in the shared folder is replaced, never written through.
    if (auto err = base::fs::WriteAtomic(file, doc, {.mode = 0600u, .tempPrefix = ".korvel-instructions-"}))
      return err;
    // Removes the copy when advise returns, whether the set command succeeded or failed.
    struct removeFile {
      std::string path;
      ~removeFile() { (void)base::fs::RemoveFile(path); }  // a left-over copy of the note harms nobody
    } cleanup{file};
    std::string out;
    if (auto err = output(ctx, 60s, path, {"library", "instructions", "set", file}, out))
      return base::Error::WithCause("没能写进 Magpie 的共享说明：" + lastLine(out, ""), err);
  }
  // The readers are read after any write; with an empty note advise stops here, which is how
  // Undraw strips the note and learns who reads now.
  base::Error err = readers(ctx, path, before);
  if (err || note.empty()) return err;
  // Adds each requested agent not yet reading; when none is new, no command runs.
  std::vector<std::string> all = before;
  for (const auto& id : agents)
    if (!contains(all, id)) all.push_back(id);
  if (all.size() > before.size()) {
    std::string out;
    // All new readers are tried in one call first; only if that fails is each added singly onto
    // the accepted list, and those refused land in missing.
    if (output(ctx, 60s, path, {"library", "instructions", "agents", joined(all, ",")}, out)) {
      // One agent that refuses shared instructions must not keep the others from them.
      std::vector<std::string> accepted = before;
      for (const auto& id : all) {
        if (contains(before, id)) continue;
        std::vector<std::string> trial = accepted;
        trial.push_back(id);
        if (output(ctx, 60s, path, {"library", "instructions", "agents", joined(trial, ",")}, out))
          missing.push_back(id);
        else
          accepted = std::move(trial);
      }
    }
  }
  return {};
}

std::vector<engine::Result> App::giveImageTool(const base::Context& ctx, const std::string& path,
                                               const std::string& model, const engine::Drawing& before) {
  // detected fills a map keyed by tool name; a harness is eligible when it draws and its name is a
  // key.
  std::map<std::string, std::string> agents;
  if (auto err = detected(ctx, path, agents))
    return {{"magpie-agents", "本机工具", engine::status::Failed, "读不到 Magpie 检测到的工具：" + err.Message()}};
  std::vector<const harness*> eligible;
  for (const auto& h : harnesses)
    if (h.draws && agents.count(std::string(h.name))) eligible.push_back(&h);
  if (eligible.empty())
    return {{"magpie-agents", "本机工具", engine::status::Manual,
             "没有检测到能装 Magpie Image 的编程工具（Codex、Claude Code、Grok Build 等）；装好后点重新接入"}};

  // The list to attach is the previous one plus each eligible id not already in it, so agents that
  // had the tool before keep it.
  std::vector<std::string> all = before.Tools;
  for (const auto* h : eligible)
    if (!contains(all, h->id)) all.emplace_back(h->id);
  std::vector<std::string> attached = before.Tools;
  bool exists = before.Tool;
  // Sets the agent list of an existing server, or adds the server with the command path mcp image
  // and those agents; after the first success exists is true, so later attempts update instead of
  // adding.
  auto attach = [&](const std::vector<std::string>& ids, std::string& out) {
    if (exists) return output(ctx, 60s, path, {"library", "mcp", "agents", kImageTool, joined(ids, ",")}, out);
    return output(ctx, 60s, path,
                  {"library", "mcp", "add", kImageTool, path, "mcp", "image", "agents=" + joined(ids, ",")}, out);
  };
  std::map<std::string, std::string> failures;
  // Runs only when the server is missing or new agents need it.
  if (!exists || all.size() > attached.size()) {
    std::string out;
    if (!attach(all, out)) {
      exists = true;
      attached = all;
    } else {
      // One agent that refuses MCP servers must not keep the others from the tool.
      for (const auto* h : eligible) {
        if (contains(attached, h->id)) continue;
        std::vector<std::string> trial = attached;
        trial.emplace_back(h->id);
        if (auto err = attach(trial, out)) {
          // The refused agent's detail is the last line of the command's output.
          failures[std::string(h->id)] = lastLine(out, "");
        } else {
          exists = true;
          attached = std::move(trial);
        }
      }
    }
  }

  std::vector<engine::Result> rows;
  for (const auto* h : eligible) {
    engine::Result row;
    row.ID = h->id;
    row.Name = h->name;
    row.Command = h->command;
    row.Model = model;
    if (appState) row.App = appState(ctx, row.ID);
    // A recorded failure wins; an attached agent is Already when it had the tool before and
    // Configured when it was added now.
    if (auto f = failures.find(row.ID); f != failures.end()) {
      row.Status = engine::status::Failed;
      row.Detail = f->second;
    } else if (contains(attached, row.ID)) {
      row.Status = contains(before.Tools, row.ID) ? engine::status::Already : engine::status::Configured;
    } else {
      row.Status = engine::status::Failed;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- the Drawer operations ----------------------------------------------------------

base::Error App::DrawReady(const base::Context& ctx) {
  // Each Drawer operation holds mu_ for its whole work, except Sketch, which holds it only while
  // starting the gateway.
  std::lock_guard<std::mutex> lock(mu_);
  return ready(ctx, kDrawSince);
}

std::string App::ImageModel(const base::Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string model;
  // A settings read error shows as no image model.
  if (imageGen(model)) return "";
  return model;
}

base::Error App::GetDrawing(const base::Context& ctx, engine::Drawing& out) {
  std::lock_guard<std::mutex> lock(mu_);
  // Fills out with the same state Draw records in before; a failure to read the model or the tool
  // fails the call.
  out = engine::Drawing{};
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  if (auto err = imageGen(out.Model)) return err;
  if (auto err = imageTool(ctx, path, out.Tool, out.Tools)) return err;
  // Who reads the shared instructions is only needed to put it back later;
  // not knowing it leaves it alone then.
  if (!readers(ctx, path, out.Readers)) out.Advised = true;
  else out.Readers.clear();
  return {};
}

base::Error App::Draw(const base::Context& ctx, const std::string& imageModel, const std::string& note,
                      engine::Drawing& before, std::vector<engine::Result>& rows) {
  std::lock_guard<std::mutex> lock(mu_);
  before = engine::Drawing{};
  rows.clear();
  // The name is checked before anything is touched; the current model and tool are then recorded
  // into before so Undraw can put them back.
  if (!validImageModel(imageModel)) return base::Error::New("生图模型的名字无效");
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  if (auto err = ready(ctx, kDrawSince)) return err;
  if (auto err = imageGen(before.Model)) return err;
  if (auto err = imageTool(ctx, path, before.Tool, before.Tools)) return err;
  // The model is set before any agent changes, so a failure here leaves the tool library
  // untouched.
  if (auto err = setImageGen(imageModel)) return base::Error::Wrap("没能把 Magpie 的生图模型设成它", err);
  rows = giveImageTool(ctx, path, imageModel, before);
  if (!note.empty()) {
    std::vector<std::string> given;
    // Only agents that now have the tool are asked to read the note.
    for (const auto& r : rows)
      if (r.Status == engine::status::Configured || r.Status == engine::status::Already) given.push_back(r.ID);
    std::vector<std::string> readersBefore, missing;
    base::Error err = advise(ctx, path, note, given, readersBefore, missing);
    engine::Result row{"magpie-note", "给 AI 的生图说明", engine::status::Noted, ""};
    if (err) {
      row.Status = engine::status::Failed;
      row.Detail = err.Message();
    } else if (!missing.empty()) {
      std::vector<std::string> names;
      for (const auto& h : harnesses)
        if (contains(missing, h.id)) names.emplace_back(h.name);
      row.Detail = joined(names, "、") + " 读不到给 AI 的生图说明，在它里面要说“用 magpie-image 画”";
    }
    rows.push_back(std::move(row));
    // Readers as they were before the note's agents were added; Advised is set only when advise
    // succeeded, so Undraw leaves the readers alone after a failed note.
    before.Readers = readersBefore;
    before.Advised = !err;
  }
  return {};
}

base::Error App::Undraw(const base::Context& ctx, const std::string& imageModel, const engine::Drawing& before) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string path = binaryPath();
  if (path.empty()) return ErrNotFound();
  std::string current;
  if (auto err = imageGen(current)) return err;
  // A model someone chose since is theirs: only the program's own is put back.
  if (current == imageModel)
    if (auto err = setImageGen(before.Model)) return base::Error::Wrap("没能还原 Magpie 的生图模型", err);

  // An empty note removes the note block and returns who reads the instructions now.
  std::vector<std::string> now, missing;
  if (auto err = advise(ctx, path, "", {}, now, missing)) return err;
  // The reader list is put back only when it was recorded and has changed; agentsArg turns an
  // empty list into none.
  if (before.Advised && !sameSet(now, before.Readers)) {
    std::string out;
    if (auto err = output(ctx, 60s, path, {"library", "instructions", "agents", agentsArg(before.Readers)}, out))
      return base::Error::WithCause("没能把读共享说明的编程工具还原：" + lastLine(out, ""), err);
  }

  bool exists = false;
  std::vector<std::string> attached;
  if (auto err = imageTool(ctx, path, exists, attached)) return err;
  // A tool already gone leaves nothing to do.
  if (!exists) return {};
  std::vector<std::string> args;
  // A tool that did not exist before is removed; otherwise only its agent set is restored, and
  // only when it differs.
  if (!before.Tool) args = {"library", "mcp", "rm", kImageTool};
  else if (!sameSet(attached, before.Tools)) args = {"library", "mcp", "agents", kImageTool, agentsArg(before.Tools)};
  if (args.empty()) return {};
  std::string out;
  if (auto err = output(ctx, 60s, path, args, out))
    return base::Error::WithCause("没能从编程工具里拿掉 Magpie Image：" + lastLine(out, ""), err);
  return {};
}

base::Error App::Sketch(const base::Context& ctx, const std::string& prompt, engine::Picture& out) {
  out = engine::Picture{};
  int p = 0;
  {
    // The lock only covers starting the gateway: drawing takes minutes, and
    // the page's status reads must not wait for it.
    std::lock_guard<std::mutex> lock(mu_);
    std::string path;
    if (auto err = prepare(ctx, path)) return err;
    if (auto err = port(p)) return err;
  }
  base::http::Options opts;
  // Redirects are refused, so the request and its bearer token go only to the loopback port.
  opts.redirects = base::http::Redirects::Refuse;
  opts.maxBody = kPictureCap;
  opts.proxyFromEnvironment = false;  // loopback only; no proxy may see the local token
  base::http::Client client(opts);
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(p) + "/v1/images/generations";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(keys::LocalToken)}};
  // Asks for one image, returned as base64 inside the JSON answer.
  req.body = base::json::Encode(
      base::json::Object().Put("n", 1).Put("prompt", prompt).Put("response_format", "b64_json").Build(), false);
  base::http::Response resp;
  if (auto err = client.Do(ctx, req, resp)) {
    // A cancelled or expired context is reported as such; any other transport failure is taken to
    // mean the gateway is not running.
    if (ctx.Err()) return ctx.Err();
    return ErrNotRunning();
  }
  // A cut-off answer reads as no answer at all.
  if (resp.overCap) resp.body.clear();
  // With status 200, an emptied body ends in the error for no image returned.
  return pictureOf(resp.status, resp.body, out);
}

}  // namespace magpie
