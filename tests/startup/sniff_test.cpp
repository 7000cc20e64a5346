/*
 * Checks that sniffContentType names a MIME type from the leading bytes. Image and font signatures
 * are recognised, HTML by known leading tags after white space, and XML by its declaration. Other
 * readable text is plain text, and control bytes are an octet stream.
 */
#include "startup/sniff.h"

#include <gtest/gtest.h>

namespace {

TEST(SniffContentType, NamesPageFileKindsByTheirFirstBytes) {
  struct Case {
    std::string bytes, type;
  } cases[] = {
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"  \n<!doctype html><html>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not one of the recognised tags
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"wOF2....", "font/woff2"},
  };
  // An explicit length is needed where the bytes hold zeros, as in the RIFF case; otherwise the
  // string would stop at the first zero.
  for (const auto& c : cases) EXPECT_EQ(startup::sniffContentType(c.bytes), c.type) << c.bytes;
}

}  // namespace
