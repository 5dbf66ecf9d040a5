// `tavlenctl launch` and the daemon's output file in the log folder: what stands there must be a
// regular file.  A FIFO (which would hold the start until someone read it), a folder or a link
// (whose target may lie outside the log folder) there is refused at once with the reason, and no
// daemon is started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

const std::chrono::seconds kRefusedWithin(10);

class CtlLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("ctllaunch");
    ASSERT_FALSE(root.empty());
    instance.reset(new Instance(root, "a", root + "/drive"));
    logs = instance->data + "/Zenvoro/Logs";
    fs::create_directories(logs);
  }
  void TearDown() override {
    // A controller held in its start (before the mend) and its child are ended here.
    for (pid_t pid : ProcessesOf(instance->home)) kill(pid, SIGKILL);
    instance->Ctl({"quit"});
    boost::system::error_code ec;
    if (!HasFailure()) fs::remove_all(root, ec);
  }
  // A name outside the log folder.
  std::string Outside() const { return root + "/outside.out"; }
  std::string root, logs;
  std::unique_ptr<Instance> instance;
};

TEST_F(CtlLaunch, WhatIsNotARegularFileAtTheDaemonsOutputIsRefusedAtOnceWithItsReason) {
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }},
      // Its target does not exist: followed, the output would be made there.
      {"a symbolic link",
       [this](const std::string& p) { return symlink(Outside().c_str(), p.c_str()) == 0; }},
  };
  const std::string output = logs + "/tavlen_daemon.out";
  for (const auto& c : cases) {
    ASSERT_TRUE(c.make(output)) << c.what;
    WriteFile(instance->log, "");
    int out = -1;
    const pid_t pid =
        Spawn({BinaryDir() + "/tavlenctl", "launch"}, instance->Env(), instance->log, &out);
    ASSERT_GT(pid, 0);
    const int code = WaitExit(pid, kRefusedWithin);
    close(out);
    EXPECT_EQ(1, code) << c.what << (code < 0 ? ": still running after 10 s" : "");
    const std::string said = ReadFile(instance->log);
    EXPECT_NE(std::string::npos, said.find("the daemon is not started: its output file " + output +
                                           " is " + c.what + ", not a regular file"))
        << c.what << ": " << said;
    EXPECT_TRUE(DaemonPids(instance->home).empty()) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Outside()))) << c.what;
    if (code < 0) return;  // held: TearDown ends it
    boost::system::error_code ec;
    fs::remove(output, ec);
  }
  // A regular file there, or none, and the daemon starts with its output appended to it.
  WriteFile(output, "earlier output\n");
  const CtlResult r = instance->Ctl({"launch", "status"});
  EXPECT_EQ(0, r.code) << r.out << ReadFile(instance->log);
  EXPECT_EQ(0u, ReadFile(output).find("earlier output\n"));
}

// Two launches at once for one data folder, one from a shell without XDG_RUNTIME_DIR (its
// runtime folder is then under ~/.local/state): one daemon runs, and both controllers reach it
// and sign in, whichever daemon won the start.
TEST_F(CtlLaunch, TwoLaunchesAtOnceFromTwoEnvironmentsBothReachTheOneDaemon) {
  std::vector<std::string> bare;
  for (const std::string& entry : instance->Env())
    if (entry.compare(0, 16, "XDG_RUNTIME_DIR=") != 0) bare.push_back(entry);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string> argv = {BinaryDir() + "/tavlenctl", "launch", "signin"};
    int outs[2] = {-1, -1};
    const pid_t pids[2] = {Spawn(argv, instance->Env(), instance->log, &outs[0]),
                           Spawn(argv, bare, instance->log, &outs[1])};
    int codes[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_GT(pids[i], 0);
      codes[i] = WaitExit(pids[i], kRefusedWithin);
      close(outs[i]);
    }
    EXPECT_EQ(0, codes[0]) << ReadFile(instance->log);
    EXPECT_EQ(0, codes[1]) << ReadFile(instance->log);
    // The daemon that lost the start ends at once.
    EXPECT_TRUE(PollUntil([&] { return DaemonPids(instance->home).size() == 1; }))
        << DaemonPids(instance->home).size() << " daemons\n" << ReadFile(instance->log);
    // Either environment's controller quits it.
    int out = -1;
    const pid_t quit = Spawn({BinaryDir() + "/tavlenctl", "quit"}, round % 2 ? bare : instance->Env(),
                             instance->log, &out);
    ASSERT_GT(quit, 0);
    EXPECT_EQ(0, WaitExit(quit));
    close(out);
    ASSERT_TRUE(PollUntil([&] { return DaemonPids(instance->home).empty(); }))
        << ReadFile(instance->log);
    if (HasFailure()) return;
  }
}

}  // namespace
