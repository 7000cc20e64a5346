// Signing a release: the makers' Ed25519 private key read from a PEM file,
// the release record built from the installers on disk, and the "latest.json"
// envelope carrying that record's exact bytes and their signature.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace releasesign {

// The makers' private key. Only ever read from a file of the publisher's,
// never written anywhere by this tool.
class Key {
 public:
  // Reads a PEM private key ("openssl genpkey -algorithm ed25519"). The file
  // must not be readable by group or others.
  [[nodiscard]] static base::Error Load(const std::string& path, std::unique_ptr<Key>& out);
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  const std::string& PublicKey() const { return pub_; }  // 32 raw bytes
  [[nodiscard]] base::Error Sign(const std::string& message, std::string& signature) const;  // 64 raw bytes

 private:
  Key() = default;
  void* pkey_ = nullptr;
  std::string pub_;
};

struct ReleaseInput {
  std::string version;                        // "1.2.3"
  std::string date;                           // shown as is; may be empty
  std::string notes;                          // may be empty
  std::string minVersion;                     // may be empty
  std::map<std::string, std::string> assets;  // platform key → installer path
};

// The release record's text: the members in their usual order, each asset
// with its file name, size and lower-case SHA-256 read from the file.
[[nodiscard]] base::Error ReleaseText(const ReleaseInput& in, std::string& out);

// The envelope {"release", "signature"} for the record text, checked the way
// the updater checks it (signature, version texts, asset names and sizes)
// before it is handed out.
[[nodiscard]] base::Error Manifest(const Key& key, const std::string& release, std::string& out);

}  // namespace releasesign
