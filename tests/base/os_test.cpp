/*
 * Checks the thin operating-system layer: the reported system and architecture names, errno texts
 * and the path and rename errors built from them, full writes through a file descriptor, the
 * owning descriptor wrapper, and random temporary-name suffixes. Each test stands alone. The only
 * shared state is the process locale, which the errno test puts back after its checks.
 */
#include "base/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <set>
#include <string>

#include "base/ascii.h"
#include "base/files.h"
#include "support/test_support.h"

namespace {

TEST(OSFacts, NamesTheRunningSystemAsDriversStoreIt) {
  EXPECT_EQ(base::os::RunningOS(), "linux");
  const std::string arch = base::os::RunningArch();
  EXPECT_TRUE(arch == "amd64" || arch == "arm64") << arch;
}

TEST(OSFacts, ErrnoTextIsEnglishWhateverTheLocale) {
  // The window switches to the user's locale; our texts must not follow it.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // The empty name takes the locale from the environment, the same switch a program makes at
  // start-up. The expected English texts must still come out unchanged.
  std::setlocale(LC_ALL, "");
  EXPECT_EQ(base::os::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(base::os::ErrnoText(EACCES), "permission denied");
  // Put back straight after the two locale-sensitive checks, so the following checks and later
  // tests run under the locale they started with.
  std::setlocale(LC_ALL, before.c_str());

  base::Error missing = base::os::PathError("open", "/nowhere/x", ENOENT);
  EXPECT_EQ(missing.Message(), "open /nowhere/x: no such file or directory");
  EXPECT_TRUE(base::IsNotFound(missing));
  EXPECT_FALSE(base::IsNotFound(base::os::PathError("open", "/x", EACCES)));
  // A rename error names both paths, source first, and then the errno text.
  EXPECT_EQ(base::os::RenameError("/a", "/b", EXDEV).Message(), "rename /a /b: invalid cross-device link");
}

TEST(OSFacts, WriteAllWritesEverythingOrSaysWhy) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "out";
  base::os::UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.Valid());
  // 1 << 20 is 1048576 bytes, so WriteAll must keep writing until every byte is out even if the
  // kernel takes fewer bytes per call.
  const std::string big(1 << 20, 'x');
  // WriteAll and Close return an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::os::WriteAll(fd.Get(), big, path));
  ASSERT_FALSE(fd.Close(path));
  EXPECT_EQ(testsupport::ReadFileOrDie(path), big);

  base::os::UniqueFd readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  base::Error err = base::os::WriteAll(readOnly.Get(), "y", path);
  // Writing to a descriptor opened read-only fails with EBADF, and the message names the operation
  // and the path passed in.
  EXPECT_EQ(err.Message(), "write " + path + ": bad file descriptor");
}

TEST(OSFacts, UniqueFdClosesOnceWhenItGoes) {
  int raw = -1;
  {
    base::os::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    raw = fd.Get();
    ASSERT_GE(raw, 0);
    base::os::UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.Valid());
    EXPECT_EQ(moved.Get(), raw);
    // fcntl with F_GETFD succeeds only on an open descriptor, so this shows the move kept it open.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  // After the scope fcntl fails with EBADF, so the destructor of moved closed the descriptor, and
  // fd, emptied by the move, did not need to.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed with its owner";
  EXPECT_EQ(errno, EBADF);
}

TEST(OSFacts, TempSuffixesAreHexAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string s = base::os::TempSuffix();
    // Each suffix is 16 lowercase hex characters, and the set size at the end proves all 200 draws
    // in this run were distinct.
    ASSERT_EQ(s.size(), 16u) << s;
    for (char c : s) EXPECT_TRUE(base::IsAsciiHex(c) && !base::IsAsciiUpper(c)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
