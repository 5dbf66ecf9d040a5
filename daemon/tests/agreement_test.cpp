// Two daemons on one drive service end in agreement, every file compared by content, when the
// second starts after the first has uploaded everything and when it starts while the first is
// still uploading.  Folder listings are slowed (a test seam of the drive service: 20 folders
// take the second daemon at least 2 s to list), so that files land while it lists the folders
// they go to.  The 20,000-file case is the agree20k case of bench/main_job_vs_syncthing.sh.
#include <gtest/gtest.h>

#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

const int kFolders = 20;
const int kFilesPerFolder = 15;
const std::chrono::seconds kAgreementBound(300);

class Agreement : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("agree");
    ASSERT_FALSE(root.empty());
    for (const char* name : {"a", "b"}) {
      auto inst = std::make_unique<Instance>(root, name, root + "/drive");
      inst->extraEnv["TAVLEN_TEST_LISTING_DELAY_MS"] = "100";
      // The engine's pauses while the machine is busy are tested on their own; here they would
      // only measure the other tests running beside this one (15 ms a file and a transfer).
      inst->extraEnv["TAVLEN_TEST_CPU_LOAD"] = "0";
      instances.push_back(std::move(inst));
    }
    folderA = root + "/A";
    folderB = root + "/B";
    fs::create_directories(folderA);
    fs::create_directories(folderB);
  }
  void TearDown() override {
    // Both quit at once: each waits until its daemon has gone.
    std::vector<std::thread> quits;
    for (auto& inst : instances) quits.emplace_back([&inst] { inst->Ctl({"quit"}); });
    for (auto& q : quits) q.join();
    for (pid_t pid : pids) {
      const int code = WaitExit(pid, std::chrono::seconds(60));
      EXPECT_EQ(0, code);
      if (code < 0) {
        kill(pid, SIGKILL);
        WaitExit(pid);
      }
    }
    boost::system::error_code ec;
    if (!HasFailure()) fs::remove_all(root, ec);
  }

  void Fill(const std::string& folder) {
    for (int d = 0; d < kFolders; ++d) {
      const std::string dir = folder + "/d" + std::to_string(d);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f)
        WriteFile(dir + "/f" + std::to_string(f) + ".txt",
                  "file " + std::to_string(f) + " of folder " + std::to_string(d));
    }
  }
  void Start(Instance& inst, const std::string& folder) {
    const pid_t pid = inst.StartDaemon();
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    ASSERT_TRUE(WaitAnswering(inst.SocketPath())) << ReadFile(inst.log);
    CtlResult in = inst.Ctl({"signin"});
    ASSERT_EQ(0, in.code) << in.out << ReadFile(inst.log);
    CtlResult start = inst.Ctl({"start", folder});
    ASSERT_EQ(0, start.code) << start.out << ReadFile(inst.log);
  }
  // Waits until B holds A's tree, every file with A's content; says what differs when not.
  ::testing::AssertionResult Agree() {
    const auto want = Tree(folderA);
    if (want.size() != static_cast<size_t>(kFolders * (kFilesPerFolder + 1)))
      return ::testing::AssertionFailure() << "A holds " << want.size() << " entries";
    if (WaitForChange(
            folderB, [&] { return Tree(folderB) == want; }, kAgreementBound))
      return ::testing::AssertionSuccess();
    const auto got = Tree(folderB);
    size_t missing = 0, different = 0, extra = 0;
    std::string first;
    for (const auto& e : want) {
      auto it = got.find(e.first);
      if (it == got.end()) ++missing;
      else if (it->second != e.second) ++different;
      else continue;
      if (first.empty()) first = e.first;
    }
    for (const auto& e : got) extra += want.count(e.first) == 0;
    return ::testing::AssertionFailure() << "B misses " << missing << ", differs in " << different
                                         << ", has " << extra << " extra (first: " << first
                                         << ")";
  }

  std::string root, folderA, folderB;
  std::vector<std::unique_ptr<Instance>> instances;
  std::vector<pid_t> pids;
};

TEST_F(Agreement, TheSecondDaemonStartedAfterTheFirstUploadedEverythingEndsIdentical) {
  Fill(folderA);
  ASSERT_NO_FATAL_FAILURE(Start(*instances[0], folderA));
  // A's first run uploads everything; its history file is written when that run ends.
  ASSERT_TRUE(WaitForPath(folderA + "/.kalder/10001/.kalder/synchist.db", kAgreementBound))
      << ReadFile(instances[0]->log).substr(0, 4000);
  ASSERT_NO_FATAL_FAILURE(Start(*instances[1], folderB));
  EXPECT_TRUE(Agree()) << ReadFile(instances[1]->log).substr(0, 4000);
}

TEST_F(Agreement, TheSecondDaemonStartedWhileTheFirstUploadsEndsIdentical) {
  Fill(folderA);
  ASSERT_NO_FATAL_FAILURE(Start(*instances[0], folderA));
  // A has 300 files to upload: B lists the drive while they arrive.
  ASSERT_NO_FATAL_FAILURE(Start(*instances[1], folderB));
  EXPECT_TRUE(Agree()) << ReadFile(instances[1]->log).substr(0, 4000);
}

}  // namespace
