// Digests, Ed25519 verification and the OS random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Raw digests (32 and 64 bytes).
std::string Sha256(std::string_view bytes);
std::string Sha512(std::string_view bytes);

// Incremental digest for streamed data.
class Hasher {
 public:
  enum class Kind { Sha256, Sha512 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view bytes);
  std::string Final();  // raw digest; the hasher cannot be used afterwards

 private:
  void* ctx_;
};

// Pure Ed25519 (no pre-hash). publicKey is 32 raw bytes, signature 64.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// Bytes from the OS random source.
Error RandomBytes(std::size_t n, std::string& out);
// A random RFC 4122 version-4 UUID in lower-case text.
std::string RandomUUID();

}  // namespace base
