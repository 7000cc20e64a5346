// File helpers: atomic replace, capped reads, the canonical-path rule,
// containment, an exclusive lock held for the life of an open file, and
// the per-user folders.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::fs {

// Reads a whole file. A missing file wraps NotFound(). cap > 0 refuses a file
// longer than cap bytes with ErrTooLarge.
Error ReadFile(const std::string& path, std::string& out, std::size_t cap = 0);
const Error& ErrTooLarge();

// How WriteAtomic sets the permission bits of the result.
struct WriteOptions {
  // Mode for the file; nullopt keeps the mode of the file being replaced, or
  // uses 0600 when there is none.
  std::optional<unsigned> mode;
  // Prefix of the temporary file's name in the same folder.
  std::string tempPrefix = ".tmp-";
};

// Writes data to a temporary file in the same folder, flushes it to disk,
// renames it over path and flushes the folder. Nothing half-written remains
// after a failure.
Error WriteAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});

// Creates the folder and its parents with the given mode for new folders.
Error MakeDirs(const std::string& path, unsigned mode = 0700);

// Removes a file; a missing file is not an error.
Error RemoveFile(const std::string& path);

bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegular(const std::string& path);

// Lexical clean-up: "." and ".." and doubled separators resolved, no trailing "/".
std::string Clean(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
std::string Dir(std::string_view path);
std::string Base(std::string_view path);
bool IsAbs(std::string_view path);

// Clean the path; resolve symbolic links on the longest prefix that exists,
// then join the not-yet-existing remainder. Errors other than "does not
// exist" are returned.
Error CanonicalPath(const std::string& path, std::string& out);

// True when path relative to root can be computed and does not climb out of
// root; a path equal to root is within it. Both should be clean and absolute.
bool Within(const std::string& path, const std::string& root);

// An exclusive, non-blocking lock on a file, held until Release or destruction.
class FileLock {
 public:
  FileLock();
  ~FileLock();
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;

  // Opens (creating with mode 0600) and locks path. Another holder — in this
  // or another process — gives ErrLocked.
  static Error Acquire(const std::string& path, FileLock& out);
  bool Held() const;
  void Release();
  int fd() const;

 private:
  int fd_ = -1;
};
const Error& ErrLocked();

// The user's home folder ($HOME, else the password database).
std::string HomeDir();
// The per-user configuration folder ($XDG_CONFIG_HOME, else home/.config).
std::string ConfigDir();

// A fresh private temporary folder (mode 0700) under the system's temp folder.
Error MakeTempDir(const std::string& prefix, std::string& out);
// Removes a folder tree; a missing tree is not an error.
Error RemoveAll(const std::string& path);

}  // namespace base::fs
