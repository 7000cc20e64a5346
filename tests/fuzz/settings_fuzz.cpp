// Fuzzes the in-place writer of Magpie's settings file, its member reader,
// the chain listing reader, the tool library listing reader and the note
// block of the shared instructions. An input is "file", or
// "file\0key\0value"; the first byte chooses between setting and removing.
// The file also serves as listing and instructions, the value as the note.
//
// What must hold, besides never crashing:
//   - the member reader takes exactly the texts the program's JSON reader
//     takes as an object, and each member's raw bytes read as that member;
//   - from a valid object (or a blank file) the writer always answers, its
//     answer is a valid object again, the byte-order mark stays, and the only
//     difference is the one member: set to the value, or gone;
//   - from anything else the writer refuses and answers nothing;
//   - agent ids read from a listing are trimmed, non-empty, without commas
//     and never "no agent";
//   - the instructions with the note end in exactly one line feed (or are
//     empty); from a text without the program's begin marker, writing the
//     same note again changes nothing and an empty note gives back the text
//     as it was before the note, outer line feeds aside.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "magpie/chains.h"
#include "magpie/draw.h"
#include "magpie/settings.h"

namespace {

using Json = base::json::Value;

[[noreturn]] void broken(const char* what, std::string_view file) {
  std::fprintf(stderr, "property broken: %s (%zu bytes of input)\n", what, file.size());
  std::abort();
}

bool parseObject(std::string_view text, Json& out) { return !base::json::Parse(text, out) && out.is_object(); }

bool blankText(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Objects compared as sets of members, the last of a repeated name counting.
nlohmann::json unordered(const Json& v) { return nlohmann::json::parse(v.dump()); }

void checkMembers(std::string_view doc) {
  std::vector<magpie::member> ms;
  std::size_t open = 0, close = 0;
  base::Error err = magpie::members(doc, ms, open, close);
  Json whole;
  std::size_t first = doc.find_first_not_of(" \t\r\n");
  bool valid = parseObject(doc, whole) && first != std::string_view::npos && doc[first] == '{';
  if (valid != !err) broken("member reader and JSON reader disagree", doc);
  if (err) return;
  if (open == 0 || open > close || close >= doc.size() || doc[close] != '}') broken("object bounds", doc);
  Json rebuilt = Json::object();
  std::size_t last = open;
  for (const auto& m : ms) {
    if (m.start < last || m.value <= m.start || m.end <= m.value || m.end > close) broken("member positions", doc);
    last = m.end;
    Json v;
    if (base::json::Parse(doc.substr(m.value, m.end - m.value), v)) broken("raw value is not JSON", doc);
    rebuilt[m.key] = v;
  }
  if (unordered(rebuilt) != unordered(whole)) broken("members do not rebuild the object", doc);
}

void checkSetKey(std::string_view file, std::string key, const std::string& value) {
  // Keys are names the program spells itself: take the key as the JSON text
  // the writer puts into the file would read back.
  Json k;
  if (base::json::Parse(base::json::Encode(Json(key), false), k)) return;
  key = k.get<std::string>();

  std::string out;
  base::Error err = magpie::setKey(file, key, value, out);
  std::string_view doc = file;
  bool bom = doc.substr(0, 3) == "\xEF\xBB\xBF";
  if (bom) doc.remove_prefix(3);
  Json before;
  bool valid = blankText(doc) || (parseObject(doc, before) && doc[doc.find_first_not_of(" \t\r\n")] == '{');
  if (!valid) {
    if (!err || !out.empty()) broken("writer accepted a file that is not a JSON object", file);
    return;
  }
  if (err) broken("writer refused a valid object", file);
  if (bom != (std::string_view(out).substr(0, 3) == "\xEF\xBB\xBF")) broken("byte-order mark", file);
  std::string_view after = out;
  if (bom) after.remove_prefix(3);
  if (blankText(doc) && value.empty()) {
    if (out != file) broken("removing from a blank file changed it", file);
    return;
  }
  if (blankText(doc)) before = Json::object();
  Json now;
  if (!parseObject(after, now)) broken("answer is not a JSON object", file);
  Json want = before;
  if (value.empty()) {
    want.erase(key);
  } else {
    Json v;
    (void)base::json::Parse(base::json::Encode(Json(value), false), v);  // always JSON: the writer's own encoding
    want[key] = v;
  }
  if (unordered(now) != unordered(want)) broken("more than the one member changed", file);
  if (value.empty() && now.contains(key)) broken("a copy of the removed member is left", file);
}

void checkChain(std::string_view listing) {
  engine::Chain c = magpie::parseChain("r1", listing);
  if (c.ID != "r1" || c.Name.find('\n') != std::string::npos) broken("chain name", listing);
  for (const auto& m : c.Members)
    if (m.empty() || m.find_first_of(" \t\r\n\f\v") != std::string::npos) broken("chain member", listing);
}

void checkIds(const std::vector<std::string>& ids, std::string_view listing) {
  for (const auto& id : ids)
    if (id.empty() || id == "no agent" || id.find(',') != std::string::npos || base::TrimSpace(id) != id)
      broken("agent id", listing);
}

void checkLibrary(std::string_view listing) {
  bool exists = false;
  std::vector<std::string> tools;
  magpie::parseImageTool(listing, exists, tools);
  if (!exists && !tools.empty()) broken("agents of a missing tool", listing);
  checkIds(tools, listing);
  checkIds(magpie::parseReaders(listing), listing);
}

void checkNote(std::string_view doc, std::string_view note) {
  std::string once = magpie::withNote(doc, note);
  if (!once.empty() && (once.back() != '\n' || (once.size() > 1 && once[once.size() - 2] == '\n')))
    broken("instructions end", doc);
  bool markers = note.find(magpie::kNoteBegin) != std::string_view::npos ||
                 note.find(magpie::kNoteEnd) != std::string_view::npos;
  if (doc.find(magpie::kNoteBegin) != std::string_view::npos || markers) return;
  if (magpie::withNote(once, note) != once) broken("the same note twice changed the text", doc);
  if (magpie::withNote(once, "") != magpie::withNote(doc, "")) broken("removing the note left a trace", doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool remove = !input.empty() && (input[0] & 1);
  if (!input.empty()) input.remove_prefix(1);
  std::string_view file = input;
  std::string key = "imageGen", value = remove ? "" : "v/x";
  if (auto cut = input.find('\0'); cut != std::string_view::npos) {
    file = input.substr(0, cut);
    std::string_view rest = input.substr(cut + 1);
    auto cut2 = rest.find('\0');
    key = std::string(rest.substr(0, cut2));
    if (!remove) value = cut2 == std::string_view::npos ? "" : std::string(rest.substr(cut2 + 1));
  }
  checkMembers(file);
  checkSetKey(file, key, value);
  checkChain(input);
  checkLibrary(input);
  checkNote(file, value);
  return 0;
}
