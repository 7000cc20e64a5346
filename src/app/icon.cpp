// The provider icon the gateway shows for a group: the program's own mark
// and the vendor's mark composed into one SVG document.
#include <string>
#include <string_view>

#include "app/targets.h"
#include "base/ascii.h"
#include "base/embedded.h"

namespace app {

namespace {

// The vendor mark file of a platform, or nullptr when it has none.
const char* vendorMark(const std::string& platform) {
  if (platform == "anthropic") return "claude-color";
  if (platform == "openai") return "openai";
  if (platform == "gemini" || platform == "antigravity") return "gemini-color";
  if (platform == "grok") return "xai";
  return nullptr;
}

bool isWordChar(char c) { return base::IsAsciiAlnum(c) || c == '_'; }

// The value of the first `d="…"` attribute that follows white space.
bool firstPathData(std::string_view svg, std::string& out) {
  for (std::size_t i = 0; i + 4 <= svg.size(); ++i) {
    if (!base::IsAsciiSpace(svg[i]) || svg.substr(i + 1, 3) != "d=\"") continue;
    const std::size_t start = i + 4;
    const std::size_t end = svg.find('"', start);
    if (end == std::string_view::npos) return false;  // no later attribute can close either
    out = std::string(svg.substr(start, end - start));
    return true;
  }
  return false;
}

// The opening svg tag at the start of the file (after white space), up to its first ">".
bool openingTag(std::string_view svg, std::string_view& tag) {
  std::size_t i = 0;
  while (i < svg.size() && base::IsAsciiSpace(svg[i])) ++i;
  if (svg.substr(i, 4) != "<svg") return false;
  if (i + 4 < svg.size() && isWordChar(svg[i + 4])) return false;  // "<svgx" is another element
  const std::size_t close = svg.find('>', i + 4);
  if (close == std::string_view::npos) return false;
  tag = svg.substr(i, close + 1 - i);
  return true;
}

bool attribute(std::string_view tag, std::string_view name, std::string& out) {
  const std::string key = std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return false;
  const std::size_t start = at + key.size();
  const std::size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return false;
  out = std::string(tag.substr(start, end - start));
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && base::IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && base::IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The vendor file's content after its opening tag: trimmed, without its
// closing tag and without title elements (a badge needs no tooltip of its own).
std::string vendorBody(std::string_view rest) {
  std::string_view body = trimmed(rest);
  constexpr std::string_view kClose = "</svg>";
  if (body.size() >= kClose.size() && body.substr(body.size() - kClose.size()) == kClose)
    body.remove_suffix(kClose.size());
  std::string out(body);
  for (std::size_t at = out.find("<title>"); at != std::string::npos; at = out.find("<title>", at)) {
    const std::size_t end = out.find("</title>", at);
    if (end == std::string::npos) break;
    out.erase(at, end + 8 - at);
  }
  return out;
}

constexpr const char* kStyle =
    "<style>.ink{fill:#1c1c21}.disc{fill:#fff;stroke:rgba(0,0,0,.14)}.mono{fill:#1c1c21}"
    "@media (prefers-color-scheme:dark){.ink{fill:#ededf1}.disc{fill:#2c2c31;stroke:rgba(255,255,255,.16)}"
    ".mono{fill:#ededf1}}</style>";

std::string siteMark(const std::string& path, int x, int y, int size) {
  const std::string n = std::to_string(size);
  return "<svg x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + n + "\" height=\"" + n +
         "\" viewBox=\"-6 -4 108 108\"><path class=\"ink\" fill-rule=\"evenodd\" d=\"" + path + "\"/></svg>";
}

std::string vendorMarkAt(const std::string& body, const std::string& viewBox, bool mono, int x, int y, int size) {
  const std::string n = std::to_string(size);
  return "<svg x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" + n + "\" height=\"" + n +
         "\" viewBox=\"" + viewBox + "\"" + (mono ? " class=\"mono\"" : "") + ">" + body + "</svg>";
}

}  // namespace

std::string providerIcon(const base::EmbeddedTree* icons, bool vendorFirst, const platform::Group& group) {
  if (!icons) return "";
  const base::EmbeddedFile* site = icons->Find("korvelin.svg");
  if (!site) return "";
  const std::string plain(site->bytes);
  const char* vendor = vendorMark(group.Platform);
  if (!vendor) return plain;
  const base::EmbeddedFile* mark = icons->Find(std::string("vendors/") + vendor + ".svg");
  if (!mark) return plain;
  std::string path, viewBox;
  std::string_view tag;
  if (!firstPathData(site->bytes, path) || !openingTag(mark->bytes, tag) || !attribute(tag, "viewBox", viewBox))
    return plain;
  const std::string body = vendorBody(mark->bytes.substr(tag.data() + tag.size() - mark->bytes.data()));
  const bool mono = tag.find("fill=\"currentColor\"") != std::string_view::npos;

  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">";
  out += kStyle;
  const std::string disc = "<circle class=\"disc\" cx=\"73\" cy=\"73\" r=\"26\" stroke-width=\"2\"/>";
  if (vendorFirst) {
    out += vendorMarkAt(body, viewBox, mono, 4, 4, 70) + disc + siteMark(path, 56, 57, 34);
  } else {
    out += siteMark(path, 0, 0, 84) + disc + vendorMarkAt(body, viewBox, mono, 57, 57, 32);
  }
  out += "</svg>";
  return out;
}

}  // namespace app
