/*
 * Builds OS error messages from strerror text and makes temporary-name suffixes from 8 random
 * bytes, hex-encoded to 16 characters, falling back to std::random_device.
 */
#include "install/sys.h"

#include <cerrno>
#include <cstring>
#include <random>

#include "base/codec.h"

namespace install::sys {

namespace {

std::string Reason(int err) {
  std::string r = std::strerror(err);
  // Only a capital followed by a non-capital is lowered, so "No such file" reads "no such file"
  // after the colon, while a text starting with two capitals keeps its case.
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

}  // namespace

base::Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text = std::string(op) + " " + std::string(path) + ": " + Reason(err);
  // Wrapping base::NotFound lets callers recognise a missing path without reading the text.
  if (err == ENOENT) return base::Error::WithCause(std::move(text), base::NotFound());
  return base::Error::New(std::move(text));
}

base::Error RenameError(std::string_view from, std::string_view to, int err) {
  return base::Error::New("rename " + std::string(from) + " " + std::string(to) + ": " + Reason(err));
}

std::string RandomSuffix() {
  std::string bytes;
  if (base::RandomBytes(8, bytes)) {
    // The OS random source failed; a suffix only has to be unlikely to clash
    // (creation is exclusive anyway).
    std::random_device rd;
    bytes.clear();
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(rd() & 0xff);
  }
  return base::HexEncode(bytes);
}

}  // namespace install::sys
