/*
 * Implements the test Signer and the release record its manifests carry. The constructor makes a
 * fresh Ed25519 key pair through OpenSSL and keeps the 32-byte raw public key; key_ owns the key
 * until the destructor frees it. Sign returns a 64-byte signature over a message. Manifest wraps a
 * release record together with its Base64 signature, and ReleaseJson builds that record.
 */
#include "update/signer.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"

namespace testsupport {

Signer::Signer() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  // Any OpenSSL failure aborts the test binary rather than leaving a half-built signer.
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key) <= 0) std::abort();
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
  // len is in/out: it gives the buffer size and receives the written length, so a key of any other
  // length aborts.
  std::size_t len = 32;
  pub_.resize(len);
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub_.data()), &len) <= 0 || len != 32) {
    std::abort();
  }
}

Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Signer::Sign(const std::string& message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 signs the whole message in one call with no separate digest, hence the null digest
  // argument and a single EVP_DigestSign.
  if (md == nullptr || EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) <= 0 ||
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) <= 0) {
    std::abort();
  }
  EVP_MD_CTX_free(md);
  return sig;
}

std::string Signer::Manifest(const std::string& release) const {
  base::json::Value env = base::json::Value::object();
  env["release"] = release;
  env["signature"] = base::Base64Encode(Sign(release));
  return base::json::Encode(env, false);
}

std::string ReleaseJson(const std::string& version, const std::string& platform, const std::string& name,
                        const std::string& installer, const std::string& notes, const std::string& minVersion) {
  base::json::Value r = base::json::Value::object();
  r["version"] = version;
  r["date"] = "2026-12-01";
  // Empty notes or min version leave the member out entirely instead of writing an empty string.
  if (!notes.empty()) r["notes"] = notes;
  if (!minVersion.empty()) r["min_version"] = minVersion;
  r["assets"] = base::json::Value::object();
  // The size and hex SHA-256 are computed from the installer bytes themselves, so any served copy
  // differing by one bit no longer matches the record.
  r["assets"][platform] = {{"name", name},
                           {"size", installer.size()},
                           {"sha256", base::HexEncode(base::Sha256(installer))}};
  return base::json::Encode(r, false);
}

}  // namespace testsupport
