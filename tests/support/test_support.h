// Small helpers shared by the test binaries.
#pragma once

#include <string>

namespace testsupport {

// A private temporary folder removed with everything in it at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The source tree and the build tree (set by CTest; fall back to the working folder).
std::string SourceDir();
std::string BinaryDir();

// Writes a file (creating parents) or fails the test.
void WriteFile(const std::string& path, const std::string& data, unsigned mode = 0644);
std::string ReadFileOrDie(const std::string& path);

}  // namespace testsupport
