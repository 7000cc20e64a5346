/*
 * Checks content-type sniffing from a file's leading bytes: a table of signatures for images,
 * audio, fonts, archives, markup and text, the rule that a byte-order mark settles the text
 * encoding before any markup is looked for, and the limit to the first 512 bytes. HTML is
 * recognised only from a fixed set of tags, in any letter case and after leading white space.
 */
#include "base/sniff.h"

#include <gtest/gtest.h>

namespace {

TEST(SniffContentType, NamesPageFileKindsByTheirFirstBytes) {
  struct Case {
    std::string bytes, type;
  } cases[] = {
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"BM\x36\x10", "image/bmp"},
      {std::string("\x00\x00\x01\x00\x01\x00", 6), "image/x-icon"},
      {"  \n<!doctype html><html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not one of the recognised tags
      {"<bx>", "text/plain; charset=utf-8"},   // a tag must end at a blank or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"plain words", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"wOF2....", "font/woff2"},
      {std::string("\x00\x01\x00\x00\x00\x10", 6), "font/ttf"},
      {"OTTO\x00\x0b", "font/otf"},
      {std::string("OggS\x00\x02", 6), "application/ogg"},
      {"\x1A\x45\xDF\xA3\x9f", "video/webm"},
      {std::string("\x00" "asm\x01\x00\x00\x00", 8), "application/wasm"},
      {"PK\x03\x04....", "application/zip"},
  };
  // Streaming the bytes into the failure message shows which case went wrong.
  for (const auto& c : cases) EXPECT_EQ(base::SniffContentType(c.bytes), c.type) << c.bytes;
}

TEST(SniffContentType, AByteOrderMarkNamesItsEncodingExactly) {
  // Markup after a mark is not markup to a browser: the mark comes first.
  EXPECT_EQ(base::SniffContentType("\xEF\xBB\xBF<html>"), "text/plain; charset=utf-8");
  // Each mark names its encoding, big- or little-endian UTF-16, even though the text after it
  // starts with '<'.
  EXPECT_EQ(base::SniffContentType(std::string("\xFE\xFF\x00<", 4)), "text/plain; charset=utf-16be");
  EXPECT_EQ(base::SniffContentType(std::string("\xFF\xFE<\x00", 4)), "text/plain; charset=utf-16le");
}

TEST(SniffContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // A control byte at index 512 lies just past the window, so the text still counts as plain.
  EXPECT_EQ(base::SniffContentType(text + std::string(1, '\x01')), "text/plain; charset=utf-8");
  text[511] = '\x01';
  // The same byte at index 511, the last one inside the window, makes the data binary.
  EXPECT_EQ(base::SniffContentType(text), "application/octet-stream");
}

}  // namespace
