/*
 * Guesses a content type from at most the first 512 bytes of a body. It tries, in turn, a fixed
 * table of leading byte signatures, a WebP RIFF header, an HTML tag or XML opening after leading
 * whitespace, and finally a scan for binary control bytes. The first test that matches decides, so
 * a body that starts with a byte-order mark counts as text even if HTML follows. Anything left
 * over is plain UTF-8 text.
 */
#include "startup/sniff.h"

#include <array>
#include <cctype>

namespace startup {
namespace {

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Each entry pairs leading bytes with the type they yield. Entries are checked in order against
// the raw start of the data, before any whitespace is skipped.
constexpr std::array<Exact, 16> kExact{{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {std::string_view("\xFE\xFF", 2), "text/plain; charset=utf-16be"},
    {std::string_view("\xFF\xFE", 2), "text/plain; charset=utf-16le"},
    {std::string_view("\xEF\xBB\xBF", 3), "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {std::string_view("\x89PNG\x0D\x0A\x1A\x0A", 8), "image/png"},
    {std::string_view("\xFF\xD8\xFF", 3), "image/jpeg"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
    {std::string_view("PK\x03\x04", 4), "application/zip"},
    {std::string_view("\x00" "asm", 4), "application/wasm"},
}};

constexpr std::array<std::string_view, 17> kHTMLTags{
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--"};

bool isSpace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Matches the tag case-insensitively by upper-casing the data, then demands one more byte that is
// a space or '>'. So "<b>" matches "<B" but "<body" does not, and a tag that ends the data never
// matches.
bool htmlTagAt(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

// Control bytes other than tab, line feed, form feed, carriage return and 0x1B mark the data as
// binary.
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string sniffContentType(std::string_view content) {
  std::string_view data = content.substr(0, 512);
  for (const auto& e : kExact)
    if (data.starts_with(e.prefix)) return std::string(e.type);
  // Bytes 4 to 7 hold the RIFF size and are skipped; the signature continues at offset 8.
  if (data.size() >= 14 && data.substr(0, 4) == "RIFF" && data.substr(8, 6) == "WEBPVP") return "image/webp";

  std::size_t start = 0;
  while (start < data.size() && isSpace(static_cast<unsigned char>(data[start]))) ++start;
  std::string_view text = data.substr(start);
  for (auto tag : kHTMLTags)
    if (htmlTagAt(text, tag)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (unsigned char c : data)
    if (isBinary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace startup
