// The main job (daemon/run-main-job.sh) on two folders of one drive, as a user runs it in two
// terminals: a removal of more than 30 files in one folder makes its sync wait for an answer,
// which the job's progress says (what the change is and how to answer) and `tavlenctl answer`
// gives: "continue" carries the removal to the drive, where the other folder's sync asks the same
// before it removes them there; "stop" cancels the sync and pauses syncing, and `resume` asks
// again.  A large folder renamed in one folder arrives in the other under its new name without
// any wait, also when the rename lands while a run lists the folder and when files inside it
// were edited: the renaming side takes it as a move, and the other side takes the removals it
// hears of as moves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <ctime>

#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

const std::chrono::seconds kSyncBound(120);
const char kWaits[] = "waits for an answer: a large change";
// The last line of what a job says about a sync that waits.
const char kHowToAnswer[] = "answer: `";

// One main job: the script in a process group of its own, as a terminal runs it, so that an
// interrupt reaches the script and its controller together as Ctrl-C does.
struct Job {
  pid_t pid = -1;
  std::unique_ptr<ProcessOutput> output;
};

class MainJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("masschange");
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
    for (pid_t daemon : DaemonPids(user->home)) {
      ADD_FAILURE() << "a daemon outlived its job";
      kill(daemon, SIGKILL);
    }
    boost::system::error_code ec;
    if (!HasFailure()) fs::remove_all(root, ec);
  }

  // `more` adds variables to the job's environment.
  void StartJob(Job* job, const std::string& folder, const std::vector<std::string>& more = {}) {
    const std::string script = std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) +
                               "/daemon/run-main-job.sh";
    const std::string build = fs::path(BinaryDir()).parent_path().string();
    const std::vector<std::string> argv = {"/bin/sh", script, build, folder};
    std::vector<std::string> env = user->Env();
    env.insert(env.end(), more.begin(), more.end());
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, user->log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&job->pid, argv[0].c_str(), &actions, &attr, args.data(),
                               envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      job->pid = -1;
      FAIL() << "the main job cannot be started: " << strerror(rc);
    }
    job->output.reset(new ProcessOutput(fds[0], kSyncBound));
  }

  // The controller for a folder's own daemon, as the user runs it beside the job.
  CtlResult Ctl(const std::string& folder, std::vector<std::string> args) const {
    args.insert(args.begin(), {"--instance", folder});
    return user->Ctl(args);
  }

  // Waits until both folders hold the tree of the changed one.
  ::testing::AssertionResult Converge(const std::string& changed, const std::string& other) {
    const auto want = Tree(changed);
    if (WaitForChange(
            other, [&] { return Tree(other) == want && Tree(changed) == want; }, kSyncBound))
      return ::testing::AssertionSuccess();
    std::string diff;
    const auto got = Tree(other);
    size_t shown = 0;
    for (const auto& e : want)
      if ((!got.count(e.first) || got.at(e.first) != e.second) && shown++ < 5)
        diff += " missing or different: " + e.first;
    for (const auto& e : got)
      if (!want.count(e.first) && shown++ < 10) diff += " extra: " + e.first;
    return ::testing::AssertionFailure() << other << diff << "\nA's job:\n"
                                         << jobA.output->Text() << "\nB's job:\n"
                                         << jobB.output->Text();
  }

  // Both jobs run and agree on a folder "many" of 40 files beside two other files.
  void StartWithManyFiles() {
    fs::create_directories(folderA + "/many");
    for (int i = 0; i < 40; ++i)
      WriteFile(folderA + "/many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    WriteFile(folderA + "/keep.txt", "kept");
    WriteFile(folderA + "/also.txt", "also kept");
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
    ASSERT_TRUE(WaitForPath(folderA + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
        << jobA.output->Text();
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderB));
    ASSERT_TRUE(Converge(folderA, folderB));
  }

  // Waits until the job has said `times` times that its sync waits: what the change is, where
  // it goes (`where`: "on the drive" or "here") and how to answer.
  void ExpectAsked(Job& job, const std::string& folder, size_t times, const std::string& where) {
    ASSERT_TRUE(job.output->WaitForTimes(kHowToAnswer, times)) << job.output->Text();
    const std::string said = job.output->Text();
    EXPECT_EQ(times, ProcessOutput::Occurrences(said, "a large change would remove 35 of the "))
        << said;
    EXPECT_NE(std::string::npos, said.find("  removed " + where + " many/f")) << said;
    EXPECT_NE(std::string::npos, said.find("  and 30 more")) << said;
    EXPECT_NE(std::string::npos, said.find(kHowToAnswer + BinaryDir() + "/tavlenctl --instance " +
                                           folder + " answer continue` applies it"))
        << said;
  }

  // Removes 35 of the 40 files in A: A's sync waits.  A is paused meanwhile, so that one sync
  // sees all of them.
  void RemoveMostFilesInA() {
    ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
    for (int i = 0; i < 35; ++i) fs::remove(folderA + "/many/f" + std::to_string(i) + ".txt");
    ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
    ASSERT_NO_FATAL_FAILURE(ExpectAsked(jobA, folderA, 1, "on the drive"));
  }

  // Answers A's waiting sync "continue": the removal reaches the drive, and B's sync, which
  // would remove the files there, asks as well.  B is paused while A removes them one by one
  // from the drive, so that one sync of B sees all of them.
  void ContinueInAAndInB() {
    ASSERT_EQ(0, Ctl(folderB, {"pause"}).code);
    ASSERT_NO_FATAL_FAILURE(Answer(folderA, "continue"));
    ASSERT_TRUE(jobA.output->WaitForTimes(" ended: 35 changes applied", 1)) << jobA.output->Text();
    EXPECT_TRUE(fs::exists(folderB + "/many/f0.txt"));
    ASSERT_EQ(0, Ctl(folderB, {"resume"}).code);
    ASSERT_NO_FATAL_FAILURE(ExpectAsked(jobB, folderB, 1, "here"));
    EXPECT_TRUE(fs::exists(folderB + "/many/f0.txt"));
    ASSERT_NO_FATAL_FAILURE(Answer(folderB, "continue"));
    EXPECT_TRUE(Converge(folderA, folderB));
    EXPECT_FALSE(fs::exists(folderB + "/many/f0.txt"));
  }

  // 300 files in 20 folders below `dir`.
  void MakeProjectFolder(const std::string& dir) {
    for (int d = 0; d < 20; ++d) {
      const std::string sub = dir + "/d" + std::to_string(d);
      ASSERT_TRUE(fs::create_directories(sub));
      for (int f = 0; f < 15; ++f)
        WriteFile(sub + "/f" + std::to_string(f) + ".txt",
                  "file " + std::to_string(f) + " of folder " + std::to_string(d));
    }
  }

  static ino_t Inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Waits until A's daemon holds a run that is to list the folder `name` of A, and not the
  // whole of A, at the gate file `gate` (started by A's job with TAVLEN_TEST_SCAN_GATE): the
  // folder's time is changed, as a program that opens it may do, so that a run covers it, and
  // runs over all of A that come first (after a change the drive reported) are let through.
  ::testing::AssertionResult HoldARunOf(const std::string& gate, const std::string& name) {
    const std::string held = gate + ".held";
    WriteFile(gate, "");
    for (int run = 1; run <= 5; ++run) {
      fs::last_write_time(folderA + "/" + name, std::time(nullptr) - 60 * run);
      if (!WaitForPath(held, kSyncBound))
        return ::testing::AssertionFailure() << "no run of A started:\n" << jobA.output->Text();
      const std::string scope = "\n" + ReadFile(held);
      if (scope.find("\n" + name + "\n") != std::string::npos &&
          scope.find("\n/\n") == std::string::npos)
        return ::testing::AssertionSuccess();
      fs::remove(gate);
      if (!WaitForChange(root, [&] { return !fs::exists(held); }, kSyncBound))
        return ::testing::AssertionFailure() << "A's run was not let through";
      WriteFile(gate, "");
    }
    return ::testing::AssertionFailure() << "no run of A over " << name << " alone";
  }

  // Both folders come to hold `to` and not `from`, and neither job waits for an answer on the
  // way: the first wait either job tells of ends the waiting.
  void ExpectMovedWithoutAnyWait(const std::string& from, const std::string& to) {
    const auto done = [&] {
      for (Job* job : {&jobA, &jobB})
        if (job->output->Text().find(kWaits) != std::string::npos) return true;
      return !fs::exists(folderB + "/" + from) && fs::exists(folderB + "/" + to) &&
             Tree(folderA) == Tree(folderB);
    };
    PollUntil(done, kSyncBound);
    for (Job* job : {&jobA, &jobB})
      ASSERT_EQ(std::string::npos, job->output->Text().find(kWaits)) << job->output->Text();
    EXPECT_TRUE(Converge(folderA, folderB));
    EXPECT_FALSE(fs::exists(folderB + "/" + from));
    EXPECT_FALSE(fs::exists(folderA + "/" + from));
  }

  void Answer(const std::string& folder, const char* answer) {
    CtlResult r = Ctl(folder, {"answer", answer});
    ASSERT_EQ(0, r.code) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("answered")) << r.out;
  }

  std::string root, folderA, folderB;
  std::unique_ptr<Instance> user;  // one user's home, data and runtime folders
  Job jobA, jobB;
};

TEST_F(MainJobs, ALargeRemovalWaitsUntilItIsAnsweredAndThenCrosses) {
  ASSERT_NO_FATAL_FAILURE(StartWithManyFiles());
  ASSERT_NO_FATAL_FAILURE(RemoveMostFilesInA());

  ASSERT_NO_FATAL_FAILURE(ContinueInAAndInB());
  EXPECT_EQ(8u, Tree(folderB).size()) << "many/ with 5 files, keep.txt, also.txt";
  // A change made afterwards crosses as before.
  WriteFile(folderB + "/later.txt", "made on B after the answer");
  EXPECT_TRUE(Converge(folderB, folderA));
}

TEST_F(MainJobs, ALargeRemovalAnsweredStopCrossesNothingAndAsksAgainOnResume) {
  ASSERT_NO_FATAL_FAILURE(StartWithManyFiles());
  ASSERT_NO_FATAL_FAILURE(RemoveMostFilesInA());

  ASSERT_NO_FATAL_FAILURE(Answer(folderA, "stop"));
  // The sync is cancelled and A's daemon paused: nothing reached the drive, B keeps its files.
  ASSERT_TRUE(jobA.output->WaitFor([](const std::string& text) {
    return text.find(" ended: error ", text.find(kWaits)) != std::string::npos;
  })) << jobA.output->Text();
  CtlResult status = Ctl(folderA, {"status"});
  EXPECT_NE(std::string::npos, status.out.find("paused 1")) << status.out;
  EXPECT_TRUE(fs::exists(folderB + "/many/f0.txt"));

  // Resumed, the same change is asked about again; answered, it crosses.
  ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
  ASSERT_NO_FATAL_FAILURE(ExpectAsked(jobA, folderA, 2, "on the drive"));
  ASSERT_NO_FATAL_FAILURE(ContinueInAAndInB());
}

// A folder renamed in A at once after B received it: the rename lands inside A's next run, which
// the test holds before it lists anything (A's daemon waits at the gate while the file stands), so
// that the run's listing sees the old name gone and not the new one.  The run lists again where
// the folder changed meanwhile, takes the rename as a move and carries it to the drive as one;
// B moves its files, which keep their inodes, and neither job waits.
TEST_F(MainJobs, AFolderRenamedWhileARunListsItArrivesAsAMoveWithoutAnyWait) {
  WriteFile(folderA + "/readme.txt", "beside the folder");
  const std::string gate = root + "/scan-gate";
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA, {"TAVLEN_TEST_SCAN_GATE=" + gate}));
  ASSERT_TRUE(WaitForPath(folderA + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
      << jobA.output->Text();
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderB));
  ASSERT_TRUE(Converge(folderA, folderB));
  ASSERT_NO_FATAL_FAILURE(MakeProjectFolder(folderA + "/Projekte"));
  ASSERT_TRUE(Converge(folderA, folderB));
  const ino_t inode = Inode(folderB + "/Projekte/d7/f3.txt");

  ASSERT_TRUE(HoldARunOf(gate, "Projekte"));
  fs::rename(folderA + "/Projekte", folderA + "/Projekte 2026");
  fs::remove(gate);
  ASSERT_NO_FATAL_FAILURE(ExpectMovedWithoutAnyWait("Projekte", "Projekte 2026"));
  EXPECT_EQ(inode, Inode(folderB + "/Projekte 2026/d7/f3.txt"));
}

// A folder renamed with ten of its files edited while A is paused is one move and ten edits:
// nothing waits, and B gets the edited files under the new name.
TEST_F(MainJobs, AFolderRenamedWithEditsInsideCrossesWithoutAnyWait) {
  ASSERT_NO_FATAL_FAILURE(MakeProjectFolder(folderA + "/Projekte"));
  for (int i = 0; i < 25; ++i) WriteFile(folderA + "/n" + std::to_string(i) + ".txt", "note");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(WaitForPath(folderA + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
      << jobA.output->Text();
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderB));
  ASSERT_TRUE(Converge(folderA, folderB));

  ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
  fs::rename(folderA + "/Projekte", folderA + "/Projekte 2026");
  for (int d = 0; d < 10; ++d)
    WriteFile(folderA + "/Projekte 2026/d" + std::to_string(d * 2) + "/f4.txt", "edited");
  ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
  ASSERT_NO_FATAL_FAILURE(ExpectMovedWithoutAnyWait("Projekte", "Projekte 2026"));
  EXPECT_EQ("edited", ReadFile(folderB + "/Projekte 2026/d18/f4.txt"));
}

}  // namespace
