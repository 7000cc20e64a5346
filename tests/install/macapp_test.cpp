/*
 * Tests the bundle installer against a shell script that stands in for the unpack tool. Archives
 * are built with tar, unpacked by the script next to the archive, and the bundle is then moved or
 * copied into the destination. Each fixture test writes the script into tools_ and points
 * opts_.unpackTool at it. The script appends to a copies file only in its copy form, so a missing
 * copies file proves the bundle was moved. The free-function tests cover choosing the Applications
 * folder and the first-line trimming used in unpack errors.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "install/macapp.h"
#include "support/test_support.h"

namespace install {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

// Stands in for macOS's ditto: "-x -k archive dir" unpacks (our test archives
// are tar files), "src dst" copies and notes that it did.
const char kFakeDitto[] = R"(#!/bin/sh
if [ "$1" = "-x" ] && [ "$2" = "-k" ]; then exec tar -x -f "$3" -C "$4"; fi
if [ $# -eq 2 ]; then echo copy >> "$(dirname "$0")/copies"; exec cp -R "$1" "$2"; fi
echo "usage: ditto" >&2
exit 2
)";

// Prints a padded line and then a second one before failing, so the expected error shows only the
// first line, trimmed.
const char kBrokenDitto[] = "#!/bin/sh\necho '  archive is damaged  '\necho 'second line'\nexit 1\n";

class MacAppTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with the copying script and its options; a test
  // that needs another tool builds its own MacAppOptions.
  void SetUp() override {
    tool_ = tools_ / "ditto";
    testsupport::WriteFile(tool_, kFakeDitto, 0755);
    opts_.unpackTool = tool_;
  }

  // A tar archive in `folder` holding Magpie.app with one file of the given content.
  std::string MakeArchive(const std::string& folder, const std::string& content) {
    TempDir src;
    testsupport::WriteFile(src / "Magpie.app/Contents/Info.plist", content);
    // The .zip name is only a name: the fake tool hands the file to tar -x, so a tar archive
    // works.
    std::string archive = folder + "/magpie.zip";
    fs::create_directories(folder);
    base::proc::Command command;
    command.path = "tar";
    command.args = {"-c", "-f", archive, "-C", src.path(), "Magpie.app"};
    base::proc::Result r;
    // Run returns an error that is falsy on success, so this checks that the archive was built and
    // prints tar's output otherwise.
    EXPECT_FALSE(base::proc::Run(base::Context::Background(), command, r)) << r.out;
    return archive;
  }

  // Collects names starting with a dot, which is how staged bundles and unpack folders appear; an
  // empty result means nothing was left behind.
  static std::vector<std::string> Hidden(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string n = e.path().filename().string();
      if (n[0] == '.') names.push_back(n);
    }
    return names;
  }

  TempDir tools_, work_;
  std::string tool_;
  MacAppOptions opts_;
};

TEST_F(MacAppTest, PlacesTheBundleReplacingTheOldOne) {
  std::string archive = MakeArchive(work_ / "dl", "new");
  std::string dest = work_ / "Applications";
  testsupport::WriteFile(dest + "/Magpie.app/Contents/Info.plist", "old");
  testsupport::WriteFile(dest + "/Magpie.app/Contents/stale", "old");
  // A staged bundle left by an earlier failed run is cleared first.
  testsupport::WriteFile(dest + "/.Magpie.app.new/leftover", "x");

  std::string placed;
  // MacApp returns a falsy error on success and reports the final bundle path through placed.
  ASSERT_FALSE(MacApp(base::Context::Background(), archive, "Magpie.app", dest, placed, opts_));
  EXPECT_EQ(placed, dest + "/Magpie.app");
  EXPECT_EQ(testsupport::ReadFileOrDie(placed + "/Contents/Info.plist"), "new");
  // The stale file shows that the old bundle was replaced whole rather than merged.
  EXPECT_FALSE(fs::exists(placed + "/Contents/stale"));
  EXPECT_TRUE(Hidden(dest).empty());
  EXPECT_TRUE(Hidden(work_ / "dl").empty()) << "the .unpack- folder is removed";
  EXPECT_FALSE(fs::exists(tools_ / "copies")) << "same volume: moved, not copied";
}

TEST_F(MacAppTest, CopiesWhenTheDestinationIsOnAnotherVolume) {
  struct stat a {}, b {};
  // Needs /dev/shm on a different device from the work folder; if either stat fails or the devices
  // match, nothing would cross volumes, so the test skips.
  if (::stat("/dev/shm", &b) != 0 || ::stat(work_.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move across";
  }
  std::string archive = MakeArchive(work_ / "dl", "across");
  // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the name of the folder it created.
  char tmpl[] = "/dev/shm/korvel-apps-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dest = tmpl;

  std::string placed;
  base::Error err = MacApp(base::Context::Background(), archive, "Magpie.app", dest, placed, opts_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(testsupport::ReadFileOrDie(dest + "/Magpie.app/Contents/Info.plist"), "across");
  // Exactly one copy line means the script ran once in its two-argument copy form.
  EXPECT_EQ(testsupport::ReadFileOrDie(tools_ / "copies"), "copy\n");
  EXPECT_TRUE(Hidden(dest).empty());
  EXPECT_TRUE(Hidden(work_ / "dl").empty());
  fs::remove_all(dest);
}

TEST_F(MacAppTest, FailuresNameTheCauseAndLeaveNothingUnpacked) {
  std::string archive = MakeArchive(work_ / "dl", "x");
  std::string placed;

  // An archive without the requested bundle fails with a message naming that bundle, and the
  // destination folder is never created.
  base::Error missing = MacApp(base::Context::Background(), archive, "Other.app", work_ / "Apps", placed, opts_);
  EXPECT_EQ(missing.Message(), "下载的文件里没有 Other.app");
  EXPECT_TRUE(Hidden(work_ / "dl").empty());
  EXPECT_FALSE(fs::exists(work_ / "Apps"));

  testsupport::WriteFile(tools_ / "broken", kBrokenDitto, 0755);
  MacAppOptions broken{tools_ / "broken"};
  base::Error unpack = MacApp(base::Context::Background(), archive, "Magpie.app", work_ / "Apps", placed, broken);
  // The message is the fixed prefix followed by the script's first output line with its padding
  // trimmed.
  EXPECT_EQ(unpack.Message(), "解压失败：archive is damaged");
  EXPECT_TRUE(Hidden(work_ / "dl").empty());

  // A tool that cannot run is checked only for the prefix plus some cause after it, because the
  // cause text comes from the process layer.
  MacAppOptions absent{tools_ / "no-such-tool"};
  base::Error noTool = MacApp(base::Context::Background(), archive, "Magpie.app", work_ / "Apps", placed, absent);
  EXPECT_EQ(noTool.Message().rfind("解压失败：", 0), 0u);
  EXPECT_GT(noTool.Message().size(), std::string("解压失败：").size());
  // None of the three failed calls set placed.
  EXPECT_EQ(placed, "");
}

TEST(Applications, FallsBackToTheHomeFolderWhenTheSystemFolderIsNotWritable) {
  TempDir sys, home;
  // An existing, writable system folder is chosen as it is, and the probe used to test writability
  // must be gone afterwards; a missing one falls back to Applications under home.
  EXPECT_EQ(ApplicationsIn(sys.path(), home.path()), sys.path());
  EXPECT_TRUE(fs::is_empty(sys.path())) << "the probe file is removed";
  EXPECT_EQ(ApplicationsIn(sys / "missing", home.path()), home / "Applications");
}

TEST(FirstLine, TakesTheFirstTrimmedLineOrTheError) {
  base::Error err = base::Error::New("exit status 1");
  struct Case {
    std::string out, want;
  } cases[] = {
      {"  one\ntwo\n", "one"},
      {"one\r\ntwo", "one"},
      {"\n\n  line after blanks \nmore", "line after blanks"},
      {"   \n\t ", "exit status 1"},
      {"", "exit status 1"},
  };
  // firstLine skips blank lines, trims spaces, tabs and the CR of CRLF, and falls back to the
  // error's message when no non-blank line exists.
  for (const auto& c : cases) EXPECT_EQ(firstLine(c.out, err), c.want) << c.out;
}

}  // namespace
}  // namespace install
