// The local state directory: one owner at a time, record names, damaged
// records and atomic writes, with real files and real processes.
#include "localstate/store.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "localstate/store_impl.h"
#include "support/test_support.h"

namespace {

using localstate::Store;
using testsupport::TempDir;

std::unique_ptr<Store> mustOpen(const std::string& dir) {
  std::unique_ptr<Store> s;
  auto e = Store::Open(dir, s);
  EXPECT_FALSE(e) << e.Message();
  return s;
}

// Runs fn in a forked child and returns its exit status.
template <class Fn>
int inChild(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = testsupport::WaitChild(pid, "a child using the data directory to end");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// 0 when the child could open the directory, 1 when it was in use, 2 otherwise.
int openFromAnotherProcess(const std::string& dir) {
  return inChild([&] {
    std::unique_ptr<Store> s;
    auto e = Store::Open(dir, s);
    if (!e) return 0;
    return e.Message() == "此数据目录已被另一个Korvelin进程使用" ? 1 : 2;
  });
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoreOpen, RefusesRelativeOrEmptyDirectory) {
  for (std::string dir : {"", "relative/dir", "./x"}) {
    std::unique_ptr<Store> s;
    auto e = Store::Open(dir, s);
    ASSERT_TRUE(e) << dir;
    EXPECT_EQ(e.Message(), "本地数据目录必须是绝对路径");
  }
}

TEST(StoreOpen, CreatesOwnerOnlyDirectoryWithLockFile) {
  TempDir tmp;
  std::string dir = tmp / "a/b/state";
  auto s = mustOpen(dir);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/.owner.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(StoreOpen, OneOwnerAtATimeAcrossProcesses) {
  TempDir tmp;
  std::string dir = tmp / "state";
  auto s = mustOpen(dir);
  EXPECT_EQ(openFromAnotherProcess(dir), 1);

  // A second open in this very process is refused too.
  std::unique_ptr<Store> again;
  auto e = Store::Open(dir, again);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(localstate::ErrInUse()));

  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());  // twice is harmless
  EXPECT_EQ(openFromAnotherProcess(dir), 0);
}

TEST(StoreOpen, LockDiesWithItsProcess) {
  TempDir tmp;
  std::string dir = tmp / "state";
  // The child takes the lock and is killed without closing.
  int status = inChild([&] {
    std::unique_ptr<Store> s;
    if (Store::Open(dir, s)) return 2;
    raise(SIGKILL);
    return 3;
  });
  EXPECT_EQ(status, 100 + SIGKILL);
  auto s = mustOpen(dir);
  EXPECT_TRUE(s);
}

TEST(StoreNames, BadNamesAreRefusedEverywhere) {
  TempDir tmp;
  auto s = mustOpen(tmp / "state");
  for (std::string name : {"", ".", "..", "a/b", "../x", "a\\b", "/abs"}) {
    base::json::Value v;
    EXPECT_EQ(s->ReadJSON(name, v).Message(), "无效的本地记录名称") << name;
    EXPECT_EQ(s->WriteJSON(name, base::json::Value::object()).Message(), "无效的本地记录名称") << name;
    EXPECT_EQ(s->Remove(name).Message(), "无效的本地记录名称") << name;
  }
  EXPECT_FALSE(s->WriteJSON("prefer.json", base::json::Value::object()));
  EXPECT_EQ(entries(tmp / "state"), (std::vector<std::string>{".owner.lock", "prefer.json"}));
}

TEST(StoreRecords, WriteThenReadRoundTripsCompactJSON) {
  TempDir tmp;
  auto s = mustOpen(tmp / "state");
  base::json::Value v = {{"version", "1.2.3"}, {"note", "<b>&"}};
  ASSERT_FALSE(s->WriteJSON("update-later.json", v));
  EXPECT_EQ(testsupport::ReadFileOrDie(tmp / "state/update-later.json"),
            R"({"version":"1.2.3","note":"\u003cb\u003e\u0026"})");
  base::json::Value back;
  ASSERT_FALSE(s->ReadJSON("update-later.json", back));
  EXPECT_EQ(back, v);
  struct stat st {};
  ASSERT_EQ(stat((tmp / "state/update-later.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the record and the lock is left behind.
  EXPECT_EQ(entries(tmp / "state"), (std::vector<std::string>{".owner.lock", "update-later.json"}));
}

TEST(StoreRecords, MissingRecordIsNotFoundAndRemovingItIsFine) {
  TempDir tmp;
  auto s = mustOpen(tmp / "state");
  base::json::Value v;
  auto e = s->ReadJSON("device.json", v);
  ASSERT_TRUE(e);
  EXPECT_TRUE(base::IsNotFound(e));
  EXPECT_FALSE(s->Remove("device.json"));
  ASSERT_FALSE(s->WriteJSON("device.json", base::json::Value::object()));
  EXPECT_FALSE(s->Remove("device.json"));
  EXPECT_TRUE(base::IsNotFound(s->ReadJSON("device.json", v)));
}

TEST(StoreRecords, DamagedContentIsReportedNotRepaired) {
  struct Case {
    const char* what;
    std::string content;
    const char* message;  // nullptr: reads fine
  };
  std::string big = "{\"pad\":\"" + std::string(262144, 'x') + "\"}";
  std::vector<Case> cases = {
      {"one object and a line feed", "{\"a\":1}\n", nullptr},
      {"two objects", "{\"a\":1}{\"b\":2}", "本地操作记录包含多余内容"},
      {"object and garbage", "{\"a\":1} x", "本地操作记录包含多余内容"},
      {"cut off", "{\"a\":", "本地操作记录损坏，未继续写入"},
      {"empty file", "", "本地操作记录损坏，未继续写入"},
      {"not JSON", "hello", "本地操作记录损坏，未继续写入"},
      {"over 256 KiB", big, "本地操作记录损坏，未继续写入"},
  };
  TempDir tmp;
  auto s = mustOpen(tmp / "state");
  for (const auto& c : cases) {
    testsupport::WriteFile(tmp / "state/rec.json", c.content, 0600);
    base::json::Value v;
    auto e = s->ReadJSON("rec.json", v);
    if (!c.message) {
      EXPECT_FALSE(e) << c.what << ": " << e.Message();
    } else {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(e.Message(), c.message) << c.what;
    }
    // Reading never touches the file.
    EXPECT_EQ(testsupport::ReadFileOrDie(tmp / "state/rec.json"), c.content) << c.what;
  }
}

struct Later {
  std::string Version;
};
base::Error fromJson(base::json::Reader& r, Later& out) { return r.Field("version", out.Version).Finish(); }
base::json::Value toJson(const Later& l) { return base::json::Object().Put("version", l.Version).Build(); }

TEST(StoreRecords, TypedReadRefusesWrongTypesAsDamage) {
  TempDir tmp;
  auto s = mustOpen(tmp / "state");
  ASSERT_FALSE(s->Write("later.json", Later{"2.0.0"}));
  Later l;
  ASSERT_FALSE(s->Read("later.json", l));
  EXPECT_EQ(l.Version, "2.0.0");
  testsupport::WriteFile(tmp / "state/later.json", R"({"version":7})", 0600);
  Later bad{"kept"};
  auto e = s->Read("later.json", bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "本地操作记录损坏，未继续写入");
  EXPECT_EQ(bad.Version, "kept");
}

TEST(StoreRecords, FailedWriteLeavesPreviousVersionAndNoJournal) {
  TempDir tmp;
  std::string dir = tmp / "state";
  {
    auto s = mustOpen(dir);
    ASSERT_FALSE(s->WriteJSON("order-u1-2.json", base::json::Value{{"state", "old"}}));
  }
  // The child may write files of at most 64 bytes: the write fails half-way.
  int status = inChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {64, 64};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::unique_ptr<Store> s;
    if (Store::Open(dir, s)) return 2;
    auto e = s->WriteJSON("order-u1-2.json", base::json::Value{{"state", std::string(4096, 'n')}});
    return e ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the oversized write should have failed";
  EXPECT_EQ(testsupport::ReadFileOrDie(dir + "/order-u1-2.json"), R"({"state":"old"})");
  EXPECT_EQ(entries(dir), (std::vector<std::string>{".owner.lock", "order-u1-2.json"}));
}

TEST(StoreRecords, JournalsLeftByACrashAreSweptByTheNextOwnerOnly) {
  TempDir tmp;
  std::string dir = tmp / "state";
  {
    auto s = mustOpen(dir);
    ASSERT_FALSE(s->WriteJSON("order-u1-2.json", base::json::Value{{"state", "old"}}));
  }
  // Children die in the middle of a write (the file-size limit kills them
  // there), each leaving its temporary file behind; each next owner sweeps
  // what the one before left, so only the last leftover is ever there.
  std::string previous;
  for (int i = 0; i < 3; ++i) {
    int status = inChild([&] {
      struct rlimit lim {64, 64};
      setrlimit(RLIMIT_FSIZE, &lim);
      struct rlimit noCore {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      std::unique_ptr<Store> s;
      if (Store::Open(dir, s)) return 2;
      // The write never returns: the signal ends the process half-way.
      (void)s->WriteJSON("order-u1-2.json", base::json::Value{{"state", std::string(4096, 'n')}});
      return 3;
    });
    ASSERT_EQ(status, 100 + SIGXFSZ);
    auto left = entries(dir);
    ASSERT_EQ(left.size(), 3u) << "one leftover beside the lock and the record";
    EXPECT_EQ(left[0].rfind(".journal-order-u1-2.json-", 0), 0u) << left[0];
    EXPECT_NE(left[0], previous) << "the crashed owner's leftover was not swept by the next";
    previous = left[0];
  }
  // Names that are not our temporary files stay, whatever they look like.
  const std::vector<std::string> foreign = {".journal-", ".journal-notes.txt", ".journal-x-ABCDEF0123456789",
                                            "journal-x-0123456789abcdef"};
  for (const auto& name : foreign) testsupport::WriteFile(dir + "/" + name, "keep");
  ASSERT_EQ(mkdir((dir + "/.journal-d-0123456789abcdef").c_str(), 0700), 0);

  {
    auto s = mustOpen(dir);
    ASSERT_TRUE(s);
    // While this process owns the directory, another that is refused the
    // lock must not sweep: such a file may be a write in progress.
    testsupport::WriteFile(dir + "/.journal-prefer.json-0123456789abcdef", "{");
    EXPECT_EQ(openFromAnotherProcess(dir), 1);
    EXPECT_TRUE(base::fs::Exists(dir + "/.journal-prefer.json-0123456789abcdef"));
  }
  auto s = mustOpen(dir);
  std::vector<std::string> want = {".journal-", ".journal-d-0123456789abcdef", ".journal-notes.txt",
                                   ".journal-x-ABCDEF0123456789", ".owner.lock", "journal-x-0123456789abcdef",
                                   "order-u1-2.json"};
  EXPECT_EQ(entries(dir), want);
  EXPECT_EQ(testsupport::ReadFileOrDie(dir + "/order-u1-2.json"), R"({"state":"old"})");
}

}  // namespace
