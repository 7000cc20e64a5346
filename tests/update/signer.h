// A throwaway Ed25519 release key made for one test run, and signed
// "latest.json" manifests built with it. No private key is ever stored.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

class Signer {
 public:
  Signer();
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  const std::string& PublicKey() const { return pub_; }  // 32 raw bytes
  std::string Sign(const std::string& message) const;  // 64 raw bytes

  // The envelope {"release": release, "signature": Base64(Sign(release))}.
  std::string Manifest(const std::string& release) const;

 private:
  void* key_ = nullptr;
  std::string pub_;
};

// A release record as the makers would write it, with one installer.
std::string ReleaseJson(const std::string& version, const std::string& platform, const std::string& name,
                        const std::string& installer, const std::string& notes = "",
                        const std::string& minVersion = "");

}  // namespace testsupport
