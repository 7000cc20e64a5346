// Where the magpie tests find the executables they run: from CTest's
// environment, or (run by hand) beside this test binary in the build tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace magpie::testpaths {

inline std::filesystem::path selfDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// The Magpie stand-in.
inline std::string standin() {
  if (const char* v = std::getenv("KORVEL_TEST_STANDIN")) return v;
  return (selfDir().parent_path().parent_path() / "tools/magpie-standin/magpie-standin").string();
}

// The process that configures Claude Desktop and stops after its receipt.
inline std::string pauseHelper() {
  if (const char* v = std::getenv("KORVEL_TEST_DESKTOP_HELPER")) return v;
  return (selfDir() / "desktop_pause_helper").string();
}

}  // namespace magpie::testpaths
