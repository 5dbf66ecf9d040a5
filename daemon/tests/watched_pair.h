#pragma once
// Two daemons on one drive service, with folders A and B: A's daemon runs without the rights
// that let root read any file (as an ordinary user's daemon does) where the machine has setpriv,
// and a `tavlenctl watch` of a folder can be started and read.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "daemon_test_env.h"

namespace daemon_test {

class WatchedPair : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kSyncBound{90};

  void StartPair(const char* tag) {
    root = MakeTempRoot(tag);
    ASSERT_FALSE(root.empty());
    a.reset(new Instance(root, "a", root + "/drive"));
    b.reset(new Instance(root, "b", root + "/drive"));
    folderA = root + "/A";
    folderB = root + "/B";
    fs::create_directories(folderA);
    fs::create_directories(folderB);
    setpriv = WithoutOverride();
    if (setpriv.empty())
      pidA = a->StartDaemon();
    else
      pidA = Spawn({setpriv, "--inh-caps=-dac_override,-dac_read_search",
                    "--bounding-set=-dac_override,-dac_read_search",
                    BinaryDir() + "/tavlen_daemon", "vivizodu", "1"},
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
    if (!HasFailure() && !root.empty()) {
      chmod((folderA + "/locked.txt").c_str(), 0600);  // a test's file closed to everyone
      fs::remove_all(root, ec);
    }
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

}  // namespace daemon_test
