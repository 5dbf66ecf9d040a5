#pragma once
// Two main jobs (daemon/run-main-job.sh) on two folders A and B of one drive, as a user runs them
// in two terminals, with the controller of each folder's own daemon beside them and waits on
// what each job prints.
//
//   class MyTest : public daemon_test::MainJobs {};
//   TEST_F(MyTest, ...) {
//     ASSERT_NO_FATAL_FAILURE(StartWithManyFiles());   // both jobs agree on "many" (40 files)
//     ASSERT_NO_FATAL_FAILURE(RemoveMostFilesInA());   // A's sync waits for an answer
//     Ctl(folderA, {"answer", "continue"});
//   }
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <functional>

#include "daemon_test_env.h"

namespace daemon_test {

// One main job: the script in a process group of its own, as a terminal runs it, so that an
// interrupt reaches the script and its controller together as Ctrl-C does.
struct Job {
  pid_t pid = -1;
  std::unique_ptr<ProcessOutput> output;
};

class MainJobs : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kSyncBound{120};
  static constexpr const char* kWaits = "waits for an answer: a large change";
  // The last line of what a job says about a sync that waits.
  static constexpr const char* kHowToAnswer = "answer: `";

  void SetUp() override {
    root = MakeTempRoot("mainjobs");
    ASSERT_FALSE(root.empty());
    root = fs::canonical(root).string();
    user.reset(new Instance(root, "user", root + "/drive"));
    // The engine's pauses while the machine is busy are tested on their own.
    user->extraEnv["TAVLEN_TEST_CPU_LOAD"] = "0";
    folderA = root + "/A";
    folderB = root + "/B";
    fs::create_directories(folderA);
    fs::create_directories(folderB);
  }
  void TearDown() override {
    if (watchPid > 0) {
      kill(watchPid, SIGTERM);
      WaitExit(watchPid);
    }
    watch.reset();
    for (Job* job : {&jobA, &jobB}) {
      if (job->pid <= 0) continue;
      kill(-job->pid, SIGINT);  // Ctrl-C: the script asks its daemon to quit
      const int code = WaitExit(job->pid, std::chrono::seconds(60));
      EXPECT_EQ(0, code) << (job->output ? job->output->Text() : "");
      if (code < 0) {
        kill(-job->pid, SIGKILL);
        WaitExit(job->pid);
      }
      job->output.reset();
    }
    if (!user) return;
    for (pid_t daemon : DaemonPids(user->home)) {
      ADD_FAILURE() << "a daemon outlived its job";
      kill(daemon, SIGKILL);
    }
    EndProcessesOf(user->home);
    boost::system::error_code ec;
    if (!HasFailure()) fs::remove_all(root, ec);
  }

  // `more` adds variables to the job's environment.
  void StartJob(Job* job, const std::string& folder, const std::vector<std::string>& more = {}) {
    const std::string script =
        std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) + "/daemon/run-main-job.sh";
    const std::string build = fs::path(BinaryDir()).parent_path().string();
    const std::vector<std::string> argv = {"/bin/sh", script, build, folder};
    std::vector<std::string> env = user->Env();
    env.insert(env.end(), more.begin(), more.end());
    int out = -1, error = 0;
    job->pid = SpawnJob(argv, env, user->log, &out, &error);
    if (job->pid < 0) FAIL() << "the main job cannot be started: " << strerror(error);
    job->output.reset(new ProcessOutput(out, kSyncBound));
  }

  // The controller for a folder's own daemon, as the user runs it beside the job.
  CtlResult Ctl(const std::string& folder, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--instance", folder});
    return user->Ctl(args);
  }

  // `tavlenctl watch` of a folder's daemon started beside its job, read as it prints.
  void StartWatch(const std::string& folder) {
    int out = -1;
    watchPid = Spawn({BinaryDir() + "/tavlenctl", "--instance", folder, "watch", folder},
                     user->Env(), user->log, &out);
    ASSERT_GT(watchPid, 0);
    watch.reset(new ProcessOutput(out, kSyncBound));
  }
  // Waits until what a stopped watch (or job) printed ends with its last line, which says
  // whether the folder agrees with the drive; that line.  Nothing follows it: once it is read,
  // the output is whole.
  static std::string LastLineOf(ProcessOutput& output) {
    static const char* const kLastLines[] = {
        "the daemon has stopped",
        "the folder does not agree with the drive yet: ",
        "stopped during sync ",
        "this watch did not see all of the last sync: ",
        "no sync has ended yet: ",
        "the folder agrees with the drive (",
        "the last sync applied its changes; ",
        "not known whether the folder agrees with the drive: ",
        // A job whose daemon another start gave another folder names the folder it speaks of.
        "the folder /",
    };
    std::string last;
    output.WaitFor([&](const std::string& all) {
      if (all.empty() || all.back() != '\n') return false;
      const size_t end = all.size() - 1;
      const size_t start = end == 0 ? std::string::npos : all.rfind('\n', end - 1);
      last = all.substr(start == std::string::npos ? 0 : start + 1,
                        end - (start == std::string::npos ? 0 : start + 1));
      for (const char* opening : kLastLines)
        if (last.compare(0, strlen(opening), opening) == 0) return true;
      return false;
    });
    return last;
  }

  // Ends the watch as Ctrl-C does; its exit status.
  int StopWatch() {
    kill(watchPid, SIGINT);
    const int code = WaitExit(watchPid);
    watchPid = -1;
    return code;
  }

  // Waits until both folders hold the tree of the changed one.
  ::testing::AssertionResult Converge(const std::string& changed, const std::string& other) {
    const auto want = Tree(changed);
    if (WaitForChange(
            other, [&] { return Tree(other) == want && Tree(changed) == want; }, kSyncBound))
      return ::testing::AssertionSuccess();
    const auto got = Tree(other);
    std::string diff = other + Differences(want, got);
    // The changed folder's tree is taken when the wait begins: one that changed since (its sync
    // still applied what the other side did) is told apart from two folders that differ now.
    const auto now = Tree(changed);
    if (now != want)
      diff += "\n" + changed + " changed during the wait; now " + other +
              (now == got ? " holds its tree" : Differences(now, got));
    return ::testing::AssertionFailure() << diff << "\nA's job:\n"
                                         << jobA.output->Text() << "\nB's job:\n"
                                         << jobB.output->Text();
  }

  // Waits until the two folders hold one tree, each looked at afresh: for two folders whose
  // syncs both still carry the other side's changes, where neither one's tree at the start of
  // the wait is the one both end with (Converge takes the changed folder's at the start).
  // `meanwhile` runs before each look (answering a question a sync asks, say).
  ::testing::AssertionResult Agree(const std::string& one, const std::string& other,
                                   const std::function<void()>& meanwhile = nullptr) {
    const auto agree = [&] {
      if (meanwhile) meanwhile();
      return Tree(one) == Tree(other);
    };
    if (PollUntil(agree, kSyncBound))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << other << Differences(Tree(one), Tree(other)) << "\nA's job:\n"
           << jobA.output->Text() << "\nB's job:\n" << jobB.output->Text();
  }

  // What `got` lacks or holds otherwise than `want`, and what it holds beyond it: a few of each.
  static std::string Differences(const std::map<std::string, std::string>& want,
                                 const std::map<std::string, std::string>& got) {
    std::string diff;
    size_t shown = 0;
    for (const auto& e : want)
      if ((!got.count(e.first) || got.at(e.first) != e.second) && shown++ < 5)
        diff += " missing or different: " + e.first;
    for (const auto& e : got)
      if (!want.count(e.first) && shown++ < 10) diff += " extra: " + e.first;
    return diff;
  }

  // Runs A until its first run has ended (its history file is written then), then B, and waits
  // until both folders agree and B's first run has ended: a pause while that run still records
  // downloads already in place would leave them to the next run as files new here.
  void StartBoth() {
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
    ASSERT_TRUE(WaitForPath(folderA + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
        << jobA.output->Text();
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderB));
    ASSERT_TRUE(Converge(folderA, folderB));
    ASSERT_TRUE(jobB.output->WaitForTimes(" ended: ", 1)) << jobB.output->Text();
  }

  // Both jobs run and agree on a folder "many" of 40 files beside two other files.
  void StartWithManyFiles() {
    fs::create_directories(folderA + "/many");
    for (int i = 0; i < 40; ++i)
      WriteFile(folderA + "/many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    WriteFile(folderA + "/keep.txt", "kept");
    WriteFile(folderA + "/also.txt", "also kept");
    ASSERT_NO_FATAL_FAILURE(StartBoth());
  }

  // Checks that `said` tells, `times` times, that a sync waits: what the change is, what
  // happened where (`where`: "here" for A's own removals, "on the drive" for those B hears of)
  // and how to answer.
  void ExpectWaitSaid(const std::string& said, const std::string& folder, size_t times,
                      const std::string& where) {
    EXPECT_EQ(times, ProcessOutput::Occurrences(
                         said, "a large change would remove, move or replace 35 of the "))
        << said;
    const std::string there = where == "here" ? "on the drive" : "here";
    EXPECT_NE(std::string::npos,
              said.find("  removed " + where + ", would be removed " + there + ": many/f"))
        << said;
    EXPECT_NE(std::string::npos, said.find("  and 30 more")) << said;
    EXPECT_NE(std::string::npos,
              said.find(std::string(kHowToAnswer) + BinaryDir() + "/tavlenctl --instance " +
                        folder + " answer continue` applies it"))
        << said;
  }
  // Waits until the job has said `times` times that its sync waits.
  void ExpectAsked(Job& job, const std::string& folder, size_t times, const std::string& where) {
    ASSERT_TRUE(job.output->WaitForTimes(kHowToAnswer, times)) << job.output->Text();
    ExpectWaitSaid(job.output->Text(), folder, times, where);
  }

  // Removes 35 of the 40 files in A: A's sync waits.  A is paused meanwhile, so that one sync
  // sees all of them.
  void RemoveMostFilesInA() {
    ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
    for (int i = 0; i < 35; ++i) fs::remove(folderA + "/many/f" + std::to_string(i) + ".txt");
    ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
    ASSERT_NO_FATAL_FAILURE(ExpectAsked(jobA, folderA, 1, "here"));
  }

  void Answer(const std::string& folder, const char* answer) {
    CtlResult r = Ctl(folder, {"answer", answer});
    ASSERT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("answered")) << r.out;
  }

  std::string root, folderA, folderB;
  std::unique_ptr<Instance> user;  // one user's home, data and runtime folders
  Job jobA, jobB;
  pid_t watchPid = -1;
  std::unique_ptr<ProcessOutput> watch;
};

}  // namespace daemon_test
