// A read-only tree of files compiled into the program (the pages).
#pragma once

#include <span>
#include <string_view>

namespace base {

struct EmbeddedFile {
  std::string_view name;   // relative path with "/" separators
  std::string_view bytes;
};

class EmbeddedTree {
 public:
  explicit EmbeddedTree(std::span<const EmbeddedFile> files) : files_(files) {}
  // The file at this relative path, or nullptr.
  const EmbeddedFile* Find(std::string_view name) const {
    for (const auto& f : files_)
      if (f.name == name) return &f;
    return nullptr;
  }
  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace base
