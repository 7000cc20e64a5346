#include "base/sniff.h"

#include <array>

#include "base/text.h"

namespace base {
namespace {

// Tags that make a text markup when they start it (after white space),
// followed by a blank or ">". Compared without regard to ASCII case.
constexpr std::array<std::string_view, 17> kHTMLTags{
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--"};

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Signatures at the very first byte. A byte-order mark names its encoding
// exactly: a page read as the wrong UTF-16 order shows nothing but noise.
constexpr std::array<Exact, 23> kExact{{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
    {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
    {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8), "image/png"},
    {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
    {"ID3", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {std::string_view("\x1A\x45\xDF\xA3", 4), "video/webm"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"OTTO", "font/otf"},
    {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
    {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
    {std::string_view("PK\x03\x04", 4), "application/zip"},
    {"Rar!\x1A\x07", "application/x-rar-compressed"},
    {std::string_view("\x00" "asm", 4), "application/wasm"},
}};

// "RIFF", four bytes of length, then the container's kind.
struct Riff {
  std::string_view kind;
  std::string_view type;
};
constexpr std::array<Riff, 3> kRiff{{
    {"WEBPVP", "image/webp"},
    {"WAVE", "audio/wave"},
    {"AVI ", "video/avi"},
}};

bool IsHTMLSpace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool HTMLTagAt(std::string_view text, std::string_view tag) {
  if (text.size() < tag.size() + 1) return false;
  if (!AsciiEqualFold(text.substr(0, tag.size()), tag)) return false;
  const char after = text[tag.size()];
  return after == ' ' || after == '>';
}

// Control bytes that plain text never holds (tab, line breaks, form feed
// and escape are allowed).
bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view content) {
  const std::string_view data = content.substr(0, 512);

  std::size_t start = 0;
  while (start < data.size() && IsHTMLSpace(data[start])) ++start;
  const std::string_view text = data.substr(start);
  for (auto tag : kHTMLTags)
    if (HTMLTagAt(text, tag)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const auto& e : kExact)
    if (data.starts_with(e.prefix)) return std::string(e.type);
  if (data.size() >= 12 && data.starts_with("RIFF"))
    for (const auto& r : kRiff)
      if (data.substr(8).starts_with(r.kind)) return std::string(r.type);

  for (unsigned char c : data)
    if (IsBinary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace base
