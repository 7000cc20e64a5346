/*
 * Tests the base::fs helpers: capped reads, atomic writes and the modes they leave, folder
 * creation and removal, lexical path helpers, CanonicalPath, the cross-process FileLock, and home
 * and config folder lookup. ModeOf, List and Real query the file system with plain POSIX calls, so
 * the checks do not go through the code under test. The lock test starts this same binary again
 * with KORVEL_FILES_TEST_LOCK set. In that child, LockHelper runs during static initialization,
 * before any test, and exits with a status that the parent reads.
 */
#include "base/files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "base/process.h"
#include "support/test_support.h"

using base::Error;
using namespace base::fs;

namespace {

// Started again by the lock test: try the lock from another process and
// answer with the exit status (0 acquired, 3 locked elsewhere, 4 other error).
int LockHelper() {
  const char* path = std::getenv("KORVEL_FILES_TEST_LOCK");
  // Without the variable this is an ordinary test run, and the helper does nothing.
  if (path == nullptr) return 0;
  FileLock lock;
  Error e = FileLock::Acquire(path, lock);
  // _exit skips static destructors and the test runner, so the child only reports the lock
  // attempt: 0 acquired, 3 ErrLocked, 4 any other error.
  _exit(!e ? 0 : e.Is(ErrLocked()) ? 3 : 4);
}
// Initializing a namespace-scope constant makes LockHelper run before main in every process
// started from this binary.
[[maybe_unused]] const int kLockHelper = LockHelper();

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  // A failed stat yields 0, which matches no expected mode.
  return st.st_mode & 07777;
}

std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // readdir also lists "." and "..". Dropping them lets the tests compare exact sets of what a
      // folder holds.
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

std::string Real(const std::string& path) {
  char buf[4096];
  // Resolves every link. An empty string means realpath failed.
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

TEST(FilesRead, CapAndMissing) {
  testsupport::TempDir tmp;
  testsupport::WriteFile(tmp / "ten", "0123456789");
  std::string out;
  ASSERT_FALSE(ReadFile(tmp / "ten", out));
  EXPECT_EQ(out, "0123456789");
  // The cap is inclusive: a 10-byte file is read in full under a cap of 10.
  ASSERT_FALSE(ReadFile(tmp / "ten", out, 10));
  EXPECT_EQ(out, "0123456789");

  // Ten bytes against a cap of 9 fails with ErrTooLarge, and out is left empty rather than holding
  // a partial read.
  Error e = ReadFile(tmp / "ten", out, 9);
  EXPECT_TRUE(e.Is(ErrTooLarge()));
  EXPECT_EQ(out, "");

  e = ReadFile(tmp / "missing", out);
  EXPECT_TRUE(base::IsNotFound(e));
  EXPECT_EQ(e.Message(), "open " + (tmp / "missing") + ": no such file or directory");

  // A folder cannot be read as a file, but that failure must not be reported as "not found".
  e = ReadFile(tmp.path(), out);
  EXPECT_TRUE(e);
  EXPECT_FALSE(base::IsNotFound(e));

  // Not a regular file: the cap still holds while reading.
  e = ReadFile("/dev/zero", out, 100000);
  EXPECT_TRUE(e.Is(ErrTooLarge()));
}

TEST(FilesWriteAtomic, ModesAndReplacement) {
  testsupport::TempDir tmp;
  const std::string p = tmp / "settings.json";

  ASSERT_FALSE(WriteAtomic(p, "first"));
  EXPECT_EQ(testsupport::ReadFileOrDie(p), "first");
  // With no existing file and no mode in the options, the file is created private (0600).
  EXPECT_EQ(ModeOf(p), 0600u);  // a new file is private

  chmod(p.c_str(), 0644);
  // Replacing an existing file keeps that file's mode, here 0644, instead of resetting it to 0600.
  ASSERT_FALSE(WriteAtomic(p, "second"));
  EXPECT_EQ(testsupport::ReadFileOrDie(p), "second");
  EXPECT_EQ(ModeOf(p), 0644u);  // the replaced file's mode is kept

  WriteOptions o;
  o.mode = 0640;
  // An explicit mode wins over the kept one, and an empty content is written as an empty file.
  ASSERT_FALSE(WriteAtomic(p, "", o));
  EXPECT_EQ(testsupport::ReadFileOrDie(p), "");
  EXPECT_EQ(ModeOf(p), 0640u);

  // Not subject to the umask either.
  mode_t old = umask(077);
  o.mode = 0755;
  ASSERT_FALSE(WriteAtomic(tmp / "tool", "#!/bin/sh\n", o));
  umask(old);
  EXPECT_EQ(ModeOf(tmp / "tool"), 0755u);

  // Only the two target files remain, so no temporary file was left in the folder.
  EXPECT_EQ(List(tmp.path()), (std::set<std::string>{"settings.json", "tool"}));
}

TEST(FilesWriteAtomic, FailuresLeaveNothingBehind) {
  testsupport::TempDir tmp;
  // The rename fails after the temporary file was written: the target is a
  // non-empty folder.
  testsupport::WriteFile(tmp / "target/inside", "keep");
  WriteOptions o;
  // A custom prefix for the temporary file. Any leftover temporary would show up in the listing
  // below.
  o.tempPrefix = ".partial-";
  Error e = WriteAtomic(tmp / "target", "data", o);
  EXPECT_TRUE(e);
  EXPECT_EQ(List(tmp.path()), (std::set<std::string>{"target"}));
  EXPECT_EQ(testsupport::ReadFileOrDie(tmp / "target/inside"), "keep");

  // The folder is a regular file, or missing.
  testsupport::WriteFile(tmp / "plain", "x");
  // A parent that is a regular file is an error, but not a "not found" one; only the
  // missing-parent case below is.
  e = WriteAtomic(tmp / "plain/file", "data");
  EXPECT_TRUE(e);
  EXPECT_FALSE(base::IsNotFound(e));
  e = WriteAtomic(tmp / "missing/file", "data");
  EXPECT_TRUE(base::IsNotFound(e));
  // Neither failed write created anything next to the existing entries.
  EXPECT_EQ(List(tmp.path()), (std::set<std::string>{"target", "plain"}));
  EXPECT_EQ(testsupport::ReadFileOrDie(tmp / "plain"), "x");
}

TEST(FilesFolders, MakeRemoveAndQueries) {
  testsupport::TempDir tmp;
  // Intermediate folders get the given mode too, which is why "a/b" is checked for 0700.
  ASSERT_FALSE(MakeDirs(tmp / "a/b/c", 0700));
  EXPECT_TRUE(IsDir(tmp / "a/b/c"));
  EXPECT_EQ(ModeOf(tmp / "a/b"), 0700u);
  // An existing folder is success, not an error.
  EXPECT_FALSE(MakeDirs(tmp / "a/b/c"));  // already there
  testsupport::WriteFile(tmp / "a/file", "x");
  // A regular file in the way makes MakeDirs fail, both below it and at its own path.
  EXPECT_TRUE(MakeDirs(tmp / "a/file/sub"));
  EXPECT_TRUE(MakeDirs(tmp / "a/file"));

  struct Case {
    std::string path;
    bool exists, dir, regular;
  };
  // /dev/null exists but is neither a folder nor a regular file, so the three queries can
  // disagree.
  const Case cases[] = {
      {tmp / "a", true, true, false},
      {tmp / "a/file", true, false, true},
      {tmp / "nothing", false, false, false},
      {"/dev/null", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Exists(c.path), c.exists);
    EXPECT_EQ(IsDir(c.path), c.dir);
    EXPECT_EQ(IsRegular(c.path), c.regular);
  }

  EXPECT_FALSE(RemoveFile(tmp / "a/file"));
  EXPECT_FALSE(Exists(tmp / "a/file"));
  // Removing a missing file counts as success.
  EXPECT_FALSE(RemoveFile(tmp / "a/file"));  // missing is fine
  EXPECT_TRUE(RemoveFile(tmp / "a/b"));      // a folder is not a file

  // RemoveAll takes a link away without following it out of the tree.
  testsupport::WriteFile(tmp / "outside/precious", "x");
  // A link inside the tree points to a folder outside it. RemoveAll must delete the link, not the
  // folder it leads to.
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "a/b/link").c_str()), 0);
  testsupport::WriteFile(tmp / "a/b/c/deep/file", "y");
  EXPECT_FALSE(RemoveAll(tmp / "a"));
  EXPECT_FALSE(Exists(tmp / "a"));
  EXPECT_EQ(testsupport::ReadFileOrDie(tmp / "outside/precious"), "x");
  EXPECT_FALSE(RemoveAll(tmp / "a"));  // missing is fine

  std::string t;
  // MakeTempDir returns an absolute path whose base name starts with the prefix, with mode 0700.
  // Each call gives a new folder, and a prefix containing a slash is refused.
  ASSERT_FALSE(MakeTempDir("korvel-files-test-", t));
  EXPECT_TRUE(IsAbs(t));
  EXPECT_EQ(Base(t).rfind("korvel-files-test-", 0), 0u);
  EXPECT_EQ(ModeOf(t), 0700u);
  std::string t2;
  ASSERT_FALSE(MakeTempDir("korvel-files-test-", t2));
  EXPECT_NE(t, t2);
  EXPECT_FALSE(RemoveAll(t));
  EXPECT_FALSE(RemoveAll(t2));
  EXPECT_FALSE(Exists(t));
  EXPECT_TRUE(MakeTempDir("bad/prefix", t));
}

TEST(FilesPaths, LexicalHelpers) {
  // Clean collapses repeated slashes, drops "." elements and removes each ".." together with the
  // element before it. A ".." that has nothing to remove is kept in relative paths and dropped at
  // the root. An empty result becomes ".". Example: "abc/../../././../def" becomes "../../def".
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},           {"abc", "abc"},          {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},  {".", "."},              {"..", ".."},
      {"../..", "../.."},  {"../../abc", "../../abc"}, {"/abc", "/abc"},
      {"/", "/"},          {"abc/", "abc"},         {"/abc/def/", "/abc/def"},
      {"//abc", "/abc"},   {"abc//def//ghi", "abc/def/ghi"}, {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"}, {"abc/.", "abc"}, {"abc/def/..", "abc"},
      {"abc/def/../..", "."}, {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"}, {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
      {"/../x", "/x"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << "Clean(" << in << ")";

  struct Join3 {
    const char *a, *b, *want;
  };
  // Join drops empty parts and cleans the result, so "a" + "../b" gives "b". Two empty parts give
  // "" rather than ".".
  const Join3 joins[] = {{"", "", ""},      {"a", "", "a"},     {"", "b", "b"},
                         {"a", "b", "a/b"}, {"/", "a", "/a"},   {"a/", "b", "a/b"},
                         {"a", "../b", "b"}, {"/a", "/b", "/a/b"}};
  for (const auto& j : joins) EXPECT_EQ(Join(j.a, j.b), j.want) << j.a << " + " << j.b;

  // Dir keeps the text before the last slash and cleans it, so "x/" gives "x" and a name without a
  // slash gives ".". Dots inside the last element do not matter.
  const std::pair<const char*, const char*> dirs[] = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"},
      {"x/", "x"}, {"abc", "."}, {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c.", "a/b"},
      {"a/b/c.x", "a/b"}};
  for (const auto& [in, want] : dirs) EXPECT_EQ(Dir(in), want) << "Dir(" << in << ")";

  // Base ignores trailing slashes. A path of only slashes gives "/", and an empty path gives ".".
  const std::pair<const char*, const char*> bases[] = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"},
      {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}};
  for (const auto& [in, want] : bases) EXPECT_EQ(Base(in), want) << "Base(" << in << ")";

  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("./a"));
}

TEST(FilesPaths, Within) {
  struct Case {
    const char *path, *root;
    bool within;
  };
  // Within compares whole cleaned path elements. "/a/bc" is not under "/a/b", "/a/b/../c" cleans
  // to "/a/c" and falls outside, and "..c" is an ordinary name. An absolute path and a relative
  // one are never within each other.
  const Case cases[] = {
      {"/a/b", "/a/b", true},     {"/a/b/c", "/a/b", true},   {"/a/b/c/d", "/a/b", true},
      {"/a/bc", "/a/b", false},   {"/a", "/a/b", false},      {"/x/y", "/a/b", false},
      {"/a/b/../c", "/a/b", false}, {"/a/b/..c", "/a/b", true}, {"/", "/", true},
      {"/anything", "/", true},   {"/a/b", "/a/b/", true},    {"a/b", "/a", false},
      {"/a/b", "a", false},       {"a/b", "a", true},         {"../a", "a", false},
      {"../a/x", "..", true},    {"x", ".", true},           {"..", ".", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Within(c.path, c.root), c.within) << c.path << " in " << c.root;
  }
}

TEST(FilesPaths, CanonicalPath) {
  testsupport::TempDir tmp;
  // Expected results are built from the resolved temp folder, since CanonicalPath resolves any
  // link above it as well.
  const std::string real = Real(tmp.path());  // the temp folder may sit behind a link itself
  ASSERT_FALSE(MakeDirs(tmp / "real/sub"));
  ASSERT_EQ(symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  ASSERT_EQ(symlink("real/sub", (tmp / "rel").c_str()), 0);
  testsupport::WriteFile(tmp / "file", "x");

  struct Case {
    std::string in, want;
  };
  // Links in the existing part are resolved, the missing tail is appended as given, and "//", "."
  // and ".." are cleaned.
  const Case cases[] = {
      {tmp / "link/sub", real + "/real/sub"},
      {tmp / "link/sub/new/deeper", real + "/real/sub/new/deeper"},
      {tmp / "link/sub/../sub/./x", real + "/real/sub/x"},
      {tmp.path() + "//rel/", real + "/real/sub"},
      {tmp / "missing/x/y", real + "/missing/x/y"},
      {tmp / "link/../file", real + "/file"},  // lexical first: ".." drops "link"
      {"/", "/"},
  };
  for (const auto& c : cases) {
    std::string out;
    Error e = CanonicalPath(c.in, out);
    EXPECT_FALSE(e) << c.in << ": " << e.Message();
    EXPECT_EQ(out, c.want) << c.in;
  }

  // A regular file in the middle is an error, not a missing part.
  std::string out;
  // A regular file where a folder is needed fails outright. The missing-tail rule does not apply,
  // and out stays empty.
  Error e = CanonicalPath(tmp / "file/below", out);
  EXPECT_TRUE(e);
  EXPECT_FALSE(base::IsNotFound(e));
  EXPECT_EQ(out, "");
}

TEST(FilesLock, ExclusiveInAndAcrossProcesses) {
  testsupport::TempDir tmp;
  const std::string path = tmp / "app.lock";
  // Runs this test binary again through /proc/self/exe, with the lock path in its environment. The
  // result is LockHelper's exit status: 3 while this process holds the lock, 0 once it is free.
  auto otherProcess = [&] {
    base::proc::Command s;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink does not zero-terminate and returns -1 on failure, so only n bytes are taken, or
    // none.
    s.path = std::string(exe, static_cast<std::size_t>(n > 0 ? n : 0));
    s.env = base::proc::Environ();
    // Starts from a copy of the current environment so the child runs as this process does, plus
    // the lock path.
    s.env->push_back("KORVEL_FILES_TEST_LOCK=" + path);
    s.timeout = std::chrono::seconds(60);
    base::proc::Result r;
    // A non-zero exit is an error too; the caller checks the exit status.
    (void)base::proc::Run(base::Context::Background(), s, r);
    return r.exitCode;
  };

  FileLock first;
  // Acquiring creates the lock file, with mode 0600.
  ASSERT_FALSE(FileLock::Acquire(path, first));
  EXPECT_TRUE(first.Held());
  EXPECT_GE(first.fd(), 0);
  EXPECT_EQ(ModeOf(path), 0600u);

  FileLock second;
  // A second FileLock in the same process is refused as well, so the lock is exclusive between
  // objects, not only between processes.
  Error e = FileLock::Acquire(path, second);
  EXPECT_TRUE(e.Is(ErrLocked()));
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(otherProcess(), 3);

  // Moving keeps the lock held.
  FileLock moved = std::move(first);
  EXPECT_FALSE(first.Held());
  EXPECT_TRUE(moved.Held());
  // After the move the lock is still held, so another attempt is still refused.
  EXPECT_TRUE(FileLock::Acquire(path, second).Is(ErrLocked()));

  moved.Release();
  EXPECT_FALSE(moved.Held());
  EXPECT_EQ(otherProcess(), 0);
  EXPECT_FALSE(FileLock::Acquire(path, second));

  {
    FileLock scoped;
    // A failed acquire leaves nothing held, so its destruction at the end of the block must not
    // free the lock held by second.
    EXPECT_TRUE(FileLock::Acquire(path, scoped).Is(ErrLocked()));
  }
  second = FileLock();  // assignment releases the old lock
  EXPECT_EQ(otherProcess(), 0);

  // A lock file in a missing folder is an error, not created on the fly.
  EXPECT_TRUE(FileLock::Acquire(tmp / "missing/app.lock", second));
}

TEST(FilesUserFolders, HomeAndConfig) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // Saves HOME and XDG_CONFIG_HOME, or their absence, so they can be restored after the test.
  Saved saved[] = {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}};
  for (auto& s : saved) {
    if (const char* v = std::getenv(s.name)) s.value = v;
  }

  setenv("HOME", "/home/someone", 1);
  setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(HomeDir(), "/home/someone");
  EXPECT_EQ(ConfigDir(), "/xdg/config");
  // ConfigDir falls back to HOME plus "/.config" when XDG_CONFIG_HOME is relative or unset.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);  // ignored: not absolute
  EXPECT_EQ(ConfigDir(), "/home/someone/.config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(ConfigDir(), "/home/someone/.config");
  unsetenv("HOME");
  EXPECT_TRUE(IsAbs(HomeDir()));  // from the password database
  EXPECT_EQ(ConfigDir(), HomeDir() + "/.config");

  // Restores each variable, unsetting the ones that were absent before.
  for (auto& s : saved) {
    if (s.value) {
      setenv(s.name, s.value->c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

}  // namespace
