// Main jobs (daemon/run-main-job.sh) of one user on folders inside one another: a job on a folder
// that lies inside, or holds, a folder another job of the user syncs, running or ended, is refused
// with a line that names both folders, before anything of it is made or downloaded and before a
// daemon starts for it.  First among them the default folder's job with a second job one level
// down, as a user tries a second folder inside the first.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>

#include "main_jobs.h"

using namespace daemon_test;

namespace {

class NestedFolders : public MainJobs {
 protected:
  void SetUp() override {
    MainJobs::SetUp();
    syncHome = user->home + "/Tavlen同步盘";
    first = syncHome + "/10001";
    keeps = ", which another sync of this user keeps (its data folder: ";
  }

  // The job on the default folder runs, and its first sync, which put a file on the drive, has
  // ended: a job that got going on another folder of the drive would download that file.
  void StartFirst() {
    fs::create_directories(first);
    WriteFile(first + "/on-the-drive.txt", "uploaded by the first job");
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, first));
    ASSERT_TRUE(WaitForPath(first + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
        << jobA.output->Text();
  }

  // Runs the main job on `folder` as the user does, to its end.
  Ran RunJob(const std::string& folder) {
    const std::string script =
        std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) + "/daemon/run-main-job.sh";
    const std::string build = fs::path(BinaryDir()).parent_path().string();
    return RunWithFiles({"/bin/sh", script, build, folder}, user->Env(), "/dev/null",
                        root + "/refused-job.out", "", kSyncBound);
  }

  void ExpectRefused(const Ran& ran, const std::string& line) {
    EXPECT_EQ(1, ran.code) << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find("tavlenctl: " + line)) << ran.out;
    EXPECT_EQ(std::string::npos, ran.out.find("syncing ")) << ran.out;
  }

  static std::set<std::string> Entries(const std::string& folder) {
    std::set<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
      names.insert(it->path().filename().string());
    return names;
  }

  std::string syncHome, first, keeps;
};

}  // namespace

TEST_F(NestedFolders, AJobInsideARunningOneOrHoldingItIsRefusedAndNothingIsCopied) {
  ASSERT_NO_FATAL_FAILURE(StartFirst());
  const std::string instance = user->data + ")";

  ExpectRefused(RunJob(first + "/nested"),
                "cannot sync " + first + "/nested: it lies inside " + first + keeps + instance);
  EXPECT_FALSE(fs::exists(first + "/nested"));

  ExpectRefused(RunJob(syncHome),
                "cannot sync " + syncHome + ": it holds " + first + keeps + instance);
  EXPECT_EQ((std::set<std::string>{"10001"}), Entries(syncHome));

  // No instance was made for either, and the first job's daemon is the only one.
  EXPECT_FALSE(fs::exists(user->data + "/Zenvoro/instances"));
  EXPECT_EQ(1u, DaemonPids(user->home).size());
}

TEST_F(NestedFolders, AJobInsideOneWhoseJobHasEndedIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartFirst());
  kill(-jobA.pid, SIGINT);  // Ctrl-C
  ASSERT_EQ(0, WaitExit(jobA.pid)) << jobA.output->Text();
  jobA.pid = -1;
  ASSERT_TRUE(DaemonPids(user->home).empty());

  ExpectRefused(RunJob(first + "/nested"), "cannot sync " + first + "/nested: it lies inside " +
                                               first + keeps + user->data + ")");
  EXPECT_FALSE(fs::exists(first + "/nested"));
  EXPECT_FALSE(fs::exists(user->data + "/Zenvoro/instances"));
  EXPECT_TRUE(DaemonPids(user->home).empty());
}

// The other way round: a job runs one level below the default folder, in an instance of its own;
// the default folder's job, which uses the user's own data folder, is refused before its daemon
// starts.
TEST_F(NestedFolders, TheDefaultFolderIsRefusedWhileAJobInsideItRuns) {
  const std::string inner = first + "/nested";
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, inner));
  ASSERT_TRUE(WaitForPath(inner + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
      << jobB.output->Text();

  ExpectRefused(RunJob(first), "cannot sync " + first + ": it holds " + inner + keeps + user->data +
                                   "/Zenvoro/instances/");
  EXPECT_EQ((std::set<std::string>{"nested"}), Entries(first));
  EXPECT_EQ(1u, DaemonPids(user->home).size());
}
