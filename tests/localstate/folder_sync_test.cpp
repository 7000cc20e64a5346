// A record write whose rename went through is reported as written even when
// the folder cannot be flushed afterwards. The folder flush is made to fail
// at the system-call boundary (this binary is linked with fsync wrapped);
// everything else is the real file system.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <gtest/gtest.h>

#include "base/files.h"
#include "localstate/store.h"
#include "localstate/store_impl.h"
#include "support/test_support.h"

namespace {
std::atomic<bool> failFolderSync{false};
std::atomic<int> folderSyncs{0};
}  // namespace

extern "C" int __real_fsync(int fd);
// Fails the flush of a folder with an I/O error while failFolderSync is set.
extern "C" int __wrap_fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ++folderSyncs;
    if (failFolderSync) {
      errno = EIO;
      return -1;
    }
  }
  return __real_fsync(fd);
}

namespace {

struct FailingFolderSync {
  FailingFolderSync() { failFolderSync = true; }
  ~FailingFolderSync() { failFolderSync = false; }
};

TEST(FolderSync, WriteAfterTheRenameCountsAsWritten) {
  testsupport::TempDir tmp;
  std::string path = tmp / "choice.json";
  testsupport::WriteFile(path, "old");
  FailingFolderSync failing;
  int before = folderSyncs;
  EXPECT_FALSE(base::fs::WriteAtomic(path, "new"));
  EXPECT_GT(folderSyncs, before) << "the folder flush was tried";
  EXPECT_EQ(testsupport::ReadFileOrDie(path), "new");
}

TEST(FolderSync, StoreReportsTheRecordSaved) {
  testsupport::TempDir tmp;
  std::unique_ptr<localstate::Store> store;
  ASSERT_FALSE(localstate::Store::Open(tmp / "data", store));
  base::json::Value rec = base::json::Value::object();
  rec["group_id"] = 3;
  rec["off"] = base::json::Value::array({"gpt-x"});
  {
    FailingFolderSync failing;
    EXPECT_FALSE(store->WriteJSON("models-u1-g3.json", rec)) << "the choice is on disk: it was saved";
  }
  base::json::Value back;
  ASSERT_FALSE(store->ReadJSON("models-u1-g3.json", back));
  EXPECT_EQ(back, rec);
  EXPECT_FALSE(store->Close());
}

}  // namespace
