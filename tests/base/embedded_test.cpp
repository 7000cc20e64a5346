/*
 * Checks that the tree returned by frontendTree() holds exactly the files under the source tree's
 * frontend folder, byte for byte. FilesOnDisk builds the expected name-to-content map from disk.
 * The test builds a second map from tree.Files(), checking on the way that names are unique,
 * non-empty, relative and followed by a zero byte. It then compares the two maps in both
 * directions and checks that Find returns each file by name and returns null for an unknown one.
 */
#include "assets/frontend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The files the build embeds: everything under frontend/ except source maps
// and anything inside node_modules or .git.
std::map<std::string, std::string> FilesOnDisk(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  // Matches a node_modules or .git component, at the start or after a slash, or any name ending in
  // ".map". So "lib/node_modules/x.js" and "app.js.map" are skipped, but "my_node_modules/x.js" is
  // kept.
  const std::regex skipped("(^|/)(node_modules|\\.git)/|\\.map$");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    // Generic separators keep the keys in the same "css/app.css" form as the embedded names.
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (std::regex_search(rel, skipped)) continue;
    out[rel] = testsupport::ReadFileOrDie(it->path().string());
  }
  return out;
}

TEST(EmbeddedFrontend, HoldsExactlyTheFrontendFilesByteForByte) {
  const auto onDisk = FilesOnDisk(fs::path(testsupport::SourceDir()) / "frontend");
  const base::EmbeddedTree& tree = frontendTree();

  std::map<std::string, std::string> embedded;
  for (const auto& f : tree.Files()) {
    // emplace reports false for a name already inserted, so a file embedded twice is caught here.
    EXPECT_TRUE(embedded.emplace(std::string(f.name), std::string(f.bytes)).second) << "twice: " << f.name;
    EXPECT_FALSE(f.name.empty());
    EXPECT_NE(f.name.front(), '/') << f.name;
    // Each file is followed by a zero byte, so a text can be handed to C APIs.
    EXPECT_EQ(f.bytes.data()[f.bytes.size()], '\0') << f.name;
  }
  // Equal counts rule out extra files on either side; the loops below name the files that differ.
  EXPECT_EQ(embedded.size(), onDisk.size());
  for (const auto& [name, bytes] : onDisk) {
    auto it = embedded.find(name);
    if (it == embedded.end()) {
      ADD_FAILURE() << "not embedded: " << name;
      continue;
    }
    EXPECT_TRUE(it->second == bytes) << "bytes differ: " << name;
    const base::EmbeddedFile* found = tree.Find(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name, name);
  }
  for (const auto& [name, bytes] : embedded) EXPECT_TRUE(onDisk.count(name)) << "not on disk: " << name;
  EXPECT_EQ(tree.Find("no/such/file.txt"), nullptr);
}

}  // namespace
