/*
 * Loads an Ed25519 private key from a PEM file, builds the release JSON text from the inputs plus
 * each installer's size and SHA-256, and wraps that text and its signature into a manifest. The
 * Key owns the OpenSSL key handle and the 32-byte raw public key. That public key lets Manifest
 * check its own output with update::Open before handing it out. ReleaseText runs first, and its
 * exact text is what Manifest signs and embeds.
 */
#include "sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "update/manifest.h"

namespace releasesign {

namespace {

// Private key files larger than this are not PEM keys.
constexpr std::size_t kKeyFileCap = 64 << 10;

// Size and SHA-256 of a file, read in pieces (installers may be large).
base::Error fileFacts(const std::string& path, std::int64_t& size, std::string& sha256) {
  // O_CLOEXEC keeps the descriptor out of any child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::New("cannot open installer " + path);
  struct stat st {};
  // Directories, devices and pipes are refused; every error path closes the descriptor before
  // returning.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error::New("installer " + path + " is not a regular file");
  }
  base::Hasher h(base::Hasher::Kind::Sha256);
  std::string buf(1 << 16, '\0');
  std::int64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // Interrupted reads are retried rather than treated as failures.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::Error::New("cannot read installer " + path);
    }
    if (n == 0) break;
    // The size is the count of bytes actually hashed rather than st_size, so size and checksum
    // always describe the same bytes.
    total += n;
    h.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  size = total;
  sha256 = base::HexEncode(h.Final());
  return {};
}

}  // namespace

Key::~Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

base::Error Key::Load(const std::string& path, std::unique_ptr<Key>& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Error::New("cannot read the private key " + path);
  // Any group or other permission bit (mask 077) rejects the key before it is read: 0640 fails,
  // while 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0)
    return base::Error::New("the private key " + path + " is readable by others; run: chmod 600 " + path);
  std::string pem;
  if (base::fs::ReadFile(path, pem, kKeyFileCap)) return base::Error::New("cannot read the private key " + path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // A failed buffer allocation takes the same error path as an unparseable key.
  EVP_PKEY* pkey = bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The PEM text held the secret; do not leave it in freed memory.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (pkey == nullptr) return base::Error::New(path + " is not a PEM private key");
  std::unique_ptr<Key> key(new Key());
  // Ownership moves to the Key at once, so its destructor frees the handle on the error returns
  // below.
  key->pkey_ = pkey;
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519)
    return base::Error::New(path + " is not an Ed25519 key (make one with: openssl genpkey -algorithm ed25519)");
  std::size_t len = 32;
  key->pub_.assign(32, '\0');
  // An Ed25519 public key is exactly 32 bytes; any other length counts as failure.
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(key->pub_.data()), &len) != 1 || len != 32)
    return base::Error::New("cannot read the public half of " + path);
  out = std::move(key);
  return {};
}

base::Error Key::Sign(const std::string& message, std::string& signature) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 signs the message whole, so no digest is named; anything but a 64-byte result fails,
  // and signature is left untouched on failure.
  bool ok = md != nullptr &&
            EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_)) == 1 &&
            EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
            len == 64;
  EVP_MD_CTX_free(md);
  if (!ok) return base::Error::New("signing failed");
  signature = std::move(sig);
  return {};
}

base::Error ReleaseText(const ReleaseInput& in, std::string& out) {
  base::json::Value r = base::json::Value::object();
  r["version"] = in.version;
  // Optional members are left out when empty rather than written as empty strings.
  if (!in.date.empty()) r["date"] = in.date;
  if (!in.notes.empty()) r["notes"] = in.notes;
  if (!in.minVersion.empty()) r["min_version"] = in.minVersion;
  r["assets"] = base::json::Value::object();
  for (const auto& [platform, path] : in.assets) {
    std::int64_t size = 0;
    std::string sha256;
    // The first unreadable installer aborts the whole release.
    if (auto e = fileFacts(path, size, sha256)) return e;
    base::json::Value a = base::json::Value::object();
    // Only the base name is published, not the path given on the command line.
    a["name"] = base::fs::Base(path);
    a["size"] = size;
    a["sha256"] = sha256;
    r["assets"][platform] = std::move(a);
  }
  // This exact text is what gets signed, so it must reach Manifest unchanged.
  out = base::json::Encode(r, false);
  return {};
}

base::Error Manifest(const Key& key, const std::string& release, std::string& out) {
  std::string signature;
  if (auto e = key.Sign(release, signature)) return e;
  base::json::Value env = base::json::Value::object();
  // The release is embedded as a JSON string rather than an object, so verifiers check the
  // signature over the very bytes that were signed.
  env["release"] = release;
  env["signature"] = base::Base64Encode(signature);
  std::string text = base::json::Encode(env, false) + "\n";
  // Hand out only what the program itself will accept.
  update::Release checked;
  if (auto e = update::Open(text, key.PublicKey(), checked))
    return base::Error::Wrap("the manifest would be refused by the program", e);
  out = std::move(text);
  return {};
}

}  // namespace releasesign
