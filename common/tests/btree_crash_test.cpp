// A process killed in the middle of a commit leaves the store at its last commit once the
// journal has been played back at the next open.

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "btree_crash_rows.h"
#include "btree_test_util.h"
#include "common/BTree.h"
#include "common/BTreeEngine.h"

extern char** environ;

using namespace VurUrar;
using namespace btree_test;

namespace {

std::string childPath() {
  const char* dir = getenv("TAVLEN_TEST_BINARY_DIR");
  std::string base;
  if (dir) {
    base = dir;
  } else {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    base = self;
    base = base.substr(0, base.rfind('/'));
  }
  return base + "/common_btree_crash_child";
}

// Runs the helper; returns its wait status.
int runChild(const std::string& store, const std::string& point, long count) {
  std::string exe = childPath(), n = std::to_string(count);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(store.c_str()),
                  const_cast<char*>(point.c_str()), const_cast<char*>(n.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::map<std::string, std::string> readRows(const std::string& path) {
  std::map<std::string, std::string> out;
  CBTree db;
  EXPECT_EQ(0, db.Open(W(path)));
  CBtreeDomain* d = db.GetDomain(L"rows");
  EXPECT_NE(nullptr, d);
  if (!d) return out;
  EXPECT_EQ(0, d->SetKeyOperator(crashrows::Compare, crashrows::KeyOf));
  unsigned int len;
  int64_t id;
  for (auto r = d->First(len, &id); r; r = d->Next(len, &id)) {
    std::string row(reinterpret_cast<const char*>(r), len);
    out[row.substr(0, 8)] = row;
    // Every row is reachable through its key as well.
    unsigned int l2;
    int64_t id2;
    EXPECT_NE(nullptr, d->Get(8, r, l2, &id2)) << row.substr(0, 8);
  }
  return out;
}

void checkStructure(const std::string& path) {
  FileChecker chk(path);
  chk.tree(1);
  chk.tree(2);
  chk.tree(3);
  chk.freeList();
  EXPECT_TRUE(chk.complete()) << chk.error;
}

}  // namespace

TEST(BtreeCrash, KilledCommitLeavesTheLastCommittedState) {
  struct Case {
    const char* point;
    long count;
  } cases[] = {
      {"journal", 0},  // journal on disk, no data page overwritten
      {"page", 1},     // page 1 written: its new page count must be undone too
      {"page", 7},     // in the middle of the data writes
      {"synced", 0},   // every data page written, journal not yet cut
      {"spill", 0},    // cache overflow writes early, before any commit
  };
  const auto first = crashrows::FirstState();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + std::to_string(c.count));
    TempDir dir;
    std::string store = dir.file("crash.db");
    int status = runChild(store, c.point, c.count);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    ASSERT_EQ(SIGKILL, WTERMSIG(status));
    EXPECT_GT(readAll(BtJournalPath(store)).size(), 0u) << "the killed commit left its journal";
    EXPECT_EQ(first, readRows(store));
    EXPECT_FALSE(exists(BtJournalPath(store))) << "played back, emptied and removed at close";
    checkStructure(store);
  }
}

TEST(BtreeCrash, UninterruptedRunReachesTheSecondState) {
  TempDir dir;
  std::string store = dir.file("done.db");
  int status = runChild(store, "none", 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(0, WEXITSTATUS(status));
  auto rows = readRows(store);
  EXPECT_NE(crashrows::FirstState(), rows);
  EXPECT_EQ(size_t(crashrows::kFirst - crashrows::kFirst / 4 + 300), rows.size());
  EXPECT_EQ(crashrows::Row(1, 2), rows["00000001"]);
  checkStructure(store);
}
