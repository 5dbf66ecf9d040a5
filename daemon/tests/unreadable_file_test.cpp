// A local file that the daemon cannot read fails alone: the daemon runs without the right to
// override file permissions (as an ordinary user's daemon does), one of its files is closed to
// everyone, and a file made in the other folder still arrives; the run reports the one failure
// to a watching UI and ends with the failed-items error.
#include <gtest/gtest.h>

#include <signal.h>

#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

const std::chrono::seconds kSyncBound(90);

class UnreadableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    setpriv = WithoutOverride();
    if (setpriv.empty()) GTEST_SKIP() << "no setpriv on this machine";
    root = MakeTempRoot("unreadable");
    ASSERT_FALSE(root.empty());
    a.reset(new Instance(root, "a", root + "/drive"));
    b.reset(new Instance(root, "b", root + "/drive"));
    folderA = root + "/A";
    folderB = root + "/B";
    fs::create_directories(folderA);
    fs::create_directories(folderB);
    // A's daemon cannot read what its permissions close to its owner.
    pidA = Spawn({setpriv, "--inh-caps=-dac_override,-dac_read_search",
                  "--bounding-set=-dac_override,-dac_read_search", BinaryDir() + "/tavlen_daemon",
                  "vivizodu", "1"},
                 a->Env(), a->log);
    pidB = b->StartDaemon();
    ASSERT_GT(pidA, 0);
    ASSERT_GT(pidB, 0);
    ASSERT_NO_FATAL_FAILURE(SignInAndStart(*a, folderA));
    ASSERT_NO_FATAL_FAILURE(SignInAndStart(*b, folderB));
  }
  void TearDown() override {
    if (watchPid > 0) {
      kill(watchPid, SIGTERM);
      WaitExit(watchPid);
    }
    watch.reset();
    for (auto* inst : {a.get(), b.get()})
      if (inst) inst->Ctl({"quit"});
    for (pid_t pid : {pidA, pidB}) {
      if (pid <= 0) continue;
      const int code = WaitExit(pid, std::chrono::seconds(30));
      EXPECT_EQ(0, code);
      if (code < 0) {
        kill(pid, SIGKILL);
        WaitExit(pid);
      }
    }
    boost::system::error_code ec;
    if (!HasFailure() && !root.empty()) fs::remove_all(root, ec);
  }

  static void SignInAndStart(const Instance& inst, const std::string& folder) {
    ASSERT_TRUE(WaitAnswering(inst.SocketPath())) << ReadFile(inst.log);
    CtlResult in = inst.Ctl({"signin"});
    ASSERT_EQ(0, in.code) << in.out << ReadFile(inst.log);
    CtlResult start = inst.Ctl({"start", folder});
    ASSERT_EQ(0, start.code) << start.out << ReadFile(inst.log);
  }

  void Watch(const Instance& inst, const std::string& folder) {
    int out = -1;
    watchPid = Spawn({BinaryDir() + "/tavlenctl", "watch", folder}, inst.Env(), inst.log, &out);
    ASSERT_GT(watchPid, 0);
    watch.reset(new ProcessOutput(out, kSyncBound));
  }

  std::string setpriv, root, folderA, folderB;
  std::unique_ptr<Instance> a, b;
  pid_t pidA = -1, pidB = -1, watchPid = -1;
  std::unique_ptr<ProcessOutput> watch;
};

TEST_F(UnreadableFile, TheCloudsFileStillArrivesAndTheRunReportsTheOneFailure) {
  ASSERT_NO_FATAL_FAILURE(Watch(*a, folderA));
  WriteFile(folderA + "/locked.txt", "nobody may read this");
  ASSERT_EQ(0, chmod((folderA + "/locked.txt").c_str(), 0));
  WriteFile(folderA + "/open.txt", "made on A");
  WriteFile(folderB + "/from-b.txt", "made on B");

  // B's file reaches A, and A's readable file reaches B, in spite of the locked one.
  EXPECT_TRUE(WaitForChange(
      folderA, [&] { return Tree(folderA)["from-b.txt"] == "made on B"; }, kSyncBound))
      << ReadFile(a->log).substr(0, 4000);
  EXPECT_TRUE(WaitForChange(
      folderB, [&] { return Tree(folderB)["open.txt"] == "made on A"; }, kSyncBound))
      << ReadFile(b->log).substr(0, 4000);
  // The watching UI heard the one failure and the run's failed-items end.
  const std::string failed = "failed: locked.txt: ";
  EXPECT_TRUE(watch->WaitFor([&](const std::string& text) {
    return text.find(failed) != std::string::npos &&
           text.find("error 10002333") != std::string::npos;
  })) << watch->Text();
  EXPECT_FALSE(fs::exists(folderB + "/locked.txt"));
}

}  // namespace
