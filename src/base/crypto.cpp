/*
 * Wraps OpenSSL for one-shot and streamed SHA-256/512 digests, Ed25519 signature checks and random
 * bytes. A digest failure aborts the process instead of returning an error, a bad key or signature
 * gives false, and a random-source failure gives an Error. Hasher keeps an EVP_MD_CTX behind an
 * untyped pointer that Final frees and nulls, after which Update and Final do nothing. RandomUUID
 * builds on RandomBytes and HexEncode.
 */
#include "base/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"

namespace base {

// ---- Digests ---------------------------------------------------------------

namespace {

// Sha256 picks SHA-256; the only other kind, Sha512, picks SHA-512.
const EVP_MD* DigestOf(Hasher::Kind kind) {
  return kind == Hasher::Kind::Sha256 ? EVP_sha256() : EVP_sha512();
}

std::string Digest(const EVP_MD* md, std::string_view bytes) {
  // EVP_MAX_MD_SIZE fits the largest digest OpenSSL knows; len reports the real size, 32 or 64
  // here.
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), buf, &len, md, nullptr) != 1) {
    // Only a broken crypto library gets here; a wrong digest must never pass
    // for a right one.
    std::fputs("korvelin: OpenSSL digest failed\n", stderr);
    std::abort();
  }
  return std::string(reinterpret_cast<char*>(buf), len);
}

}  // namespace

std::string Sha256(std::string_view bytes) { return Digest(EVP_sha256(), bytes); }
std::string Sha512(std::string_view bytes) { return Digest(EVP_sha512(), bytes); }

Hasher::Hasher(Kind kind) : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, DigestOf(kind), nullptr) != 1) {
    std::fputs("korvelin: OpenSSL digest setup failed\n", stderr);
    std::abort();
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::Update(std::string_view bytes) {
  // A null ctx_ means Final already ran, so later input is dropped; empty input never reaches
  // OpenSSL.
  if (ctx_ == nullptr || bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    std::fputs("korvelin: OpenSSL digest update failed\n", stderr);
    std::abort();
  }
}

std::string Hasher::Final() {
  if (ctx_ == nullptr) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(ctx, buf, &len) != 1) {
    std::fputs("korvelin: OpenSSL digest final failed\n", stderr);
    std::abort();
  }
  // Freed and nulled here so the destructor and any later Update or Final find nothing to use.
  EVP_MD_CTX_free(ctx);
  ctx_ = nullptr;
  return std::string(reinterpret_cast<char*>(buf), len);
}

// ---- Ed25519 ---------------------------------------------------------------

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Wrong sizes are refused before OpenSSL is asked to build a key from them.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  if (key == nullptr) {
    ERR_clear_error();
    return false;
  }
  bool ok = false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null digest argument and the one-shot
  // EVP_DigestVerify over the whole message.
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // A refused signature leaves entries on this thread's OpenSSL error queue;
  // clear them so a later TLS call on the thread does not report them.
  if (!ok) ERR_clear_error();
  return ok;
}

// ---- Randomness ------------------------------------------------------------

Error RandomBytes(std::size_t n, std::string& out) {
  std::string buf(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so larger requests are filled in chunks of at most INT_MAX
    // bytes.
    std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data() + done), static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return Error::New("the system random source failed");
    }
    done += chunk;
  }
  // out is replaced only on success; a failure leaves it as it was.
  out = std::move(buf);
  return {};
}

std::string RandomUUID() {
  std::string b;
  if (auto e = RandomBytes(16, b)) {
    // Handing out a predictable identifier would be worse than stopping.
    std::fprintf(stderr, "korvelin: %s\n", e.Message().c_str());
    std::abort();
  }
  // Sets the version nibble to 4: a random byte 0xff becomes (0xff & 0x0f) | 0x40 = 0x4f.
  b[6] = static_cast<char>((static_cast<std::uint8_t>(b[6]) & 0x0f) | 0x40);
  // Sets the top two bits to 10, the RFC 4122 variant: 0xff becomes 0xbf.
  b[8] = static_cast<char>((static_cast<std::uint8_t>(b[8]) & 0x3f) | 0x80);
  // The 32 hex digits are cut 8-4-4-4-12; byte 6 is digits 12-13, so the third group always starts
  // with "4".
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace base
