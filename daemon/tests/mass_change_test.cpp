// The main job (daemon/run-main-job.sh) on two folders of one drive, as a user runs it in two
// terminals: a removal of more than 30 files in one folder makes its sync wait for an answer,
// which the job's progress says (what the change is and how to answer) and `tavlenctl answer`
// gives: "continue" carries the removal to the drive, where the other folder's sync asks the same
// before it removes them there; "stop" cancels the sync and pauses syncing, and `resume` asks
// again.  A large folder renamed in one folder arrives in the other under its new name without
// any wait, also when the rename lands while a run lists the folder and when files inside it
// were edited: the renaming side takes it as a move, and the other side takes the removals it
// hears of as moves.  A rename with so many edits inside that the sync waits is asked about as
// what it is, on both sides: the folder moved, the edited files' contents replaced, nothing
// removed; a folder removed with its content is one line in either side's wait and job.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <ctime>

#include "main_jobs.h"

using namespace daemon_test;

namespace {

class MassChange : public MainJobs {
 protected:
  // Answers A's waiting sync "continue": the removal reaches the drive, and B's sync, which
  // would remove the files there, asks as well.  B is paused while A removes them one by one
  // from the drive, so that one sync of B sees all of them.
  void ContinueInAAndInB() {
    ASSERT_EQ(0, Ctl(folderB, {"pause"}).code);
    ASSERT_NO_FATAL_FAILURE(Answer(folderA, "continue"));
    ASSERT_TRUE(jobA.output->WaitForTimes(" ended: 35 changes applied", 1)) << jobA.output->Text();
    EXPECT_TRUE(fs::exists(folderB + "/many/f0.txt"));
    ASSERT_EQ(0, Ctl(folderB, {"resume"}).code);
    ASSERT_NO_FATAL_FAILURE(ExpectAsked(jobB, folderB, 1, "on the drive"));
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

  // Both jobs run and agree on the 300 files in 20 folders of `dir` (a folder of A) and two
  // files beside it: with `dir` and the top folder, 324 items synced.
  void StartWithProjectFolder(const std::string& dir) {
    ASSERT_NO_FATAL_FAILURE(MakeProjectFolder(folderA + "/" + dir));
    WriteFile(folderA + "/keep.txt", "kept");
    WriteFile(folderA + "/also.txt", "also kept");
    ASSERT_NO_FATAL_FAILURE(StartBoth());
  }

  // Makes a change in A while both are paused, lets A's sync find it and wait, answers
  // "continue", then lets B's sync find it on the drive and wait; what each job said of its
  // wait, from the question to the line that says how to answer.
  void ChangeAndAskBoth(const std::function<void()>& change, std::string* saidA,
                        std::string* saidB) {
    ASSERT_EQ(0, Ctl(folderB, {"pause"}).code);
    ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
    change();
    ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
    ASSERT_TRUE(jobA.output->WaitForTimes(kHowToAnswer, 1)) << jobA.output->Text();
    *saidA = WaitSaid(jobA.output->Text());
    ASSERT_NO_FATAL_FAILURE(Answer(folderA, "continue"));
    ASSERT_TRUE(jobA.output->WaitFor([](const std::string& text) {
      return text.find(" ended: ", text.find(kHowToAnswer)) != std::string::npos;
    })) << jobA.output->Text();
    ASSERT_EQ(0, Ctl(folderB, {"resume"}).code);
    ASSERT_TRUE(jobB.output->WaitForTimes(kHowToAnswer, 1)) << jobB.output->Text();
    *saidB = WaitSaid(jobB.output->Text());
    ASSERT_NO_FATAL_FAILURE(Answer(folderB, "continue"));
    EXPECT_TRUE(Converge(folderA, folderB));
  }

  static std::string WaitSaid(const std::string& text) {
    const size_t from = text.find("waits for an answer");
    const size_t to = text.find(kHowToAnswer, from);
    return from == std::string::npos ? text : text.substr(from, to - from);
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

};

TEST_F(MassChange, ALargeRemovalWaitsUntilItIsAnsweredAndThenCrosses) {
  ASSERT_NO_FATAL_FAILURE(StartWithManyFiles());
  ASSERT_NO_FATAL_FAILURE(RemoveMostFilesInA());

  ASSERT_NO_FATAL_FAILURE(ContinueInAAndInB());
  EXPECT_EQ(8u, Tree(folderB).size()) << "many/ with 5 files, keep.txt, also.txt";
  // A change made afterwards crosses as before.
  WriteFile(folderB + "/later.txt", "made on B after the answer");
  EXPECT_TRUE(Converge(folderB, folderA));
}

TEST_F(MassChange, ALargeRemovalAnsweredStopCrossesNothingAndAsksAgainOnResume) {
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
  ASSERT_NO_FATAL_FAILURE(ExpectAsked(jobA, folderA, 2, "here"));
  ASSERT_NO_FATAL_FAILURE(ContinueInAAndInB());
}

// A folder renamed in A at once after B received it: the rename lands inside A's next run, which
// the test holds before it lists anything (A's daemon waits at the gate while the file stands), so
// that the run's listing sees the old name gone and not the new one.  The run lists again where
// the folder changed meanwhile, takes the rename as a move and carries it to the drive as one;
// B moves its files, which keep their inodes, and neither job waits.
TEST_F(MassChange, AFolderRenamedWhileARunListsItArrivesAsAMoveWithoutAnyWait) {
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
  // Each job says it in one line: the move it sent, and the move it received.
  EXPECT_TRUE(jobA.output->WaitFor([](const std::string& text) {
    return text.find("folder moved on the drive: Projekte -> Projekte 2026") != std::string::npos;
  })) << jobA.output->Text();
  EXPECT_TRUE(jobB.output->WaitFor([](const std::string& text) {
    return text.find("folder moved here: Projekte -> Projekte 2026") != std::string::npos;
  })) << jobB.output->Text();
  EXPECT_EQ(std::string::npos, jobB.output->Text().find("removed here")) << jobB.output->Text();
}

// A folder renamed with ten of its files edited while A is paused is one move and ten edits:
// nothing waits, and B gets the edited files under the new name.  A carries it to the drive in
// steps (the edited folders' files one by one); B is paused until A's run has ended, so that
// B's run meets the change whole, as one that starts after the drive's first notice of it
// does only by chance.
TEST_F(MassChange, AFolderRenamedWithEditsInsideCrossesWithoutAnyWait) {
  ASSERT_NO_FATAL_FAILURE(MakeProjectFolder(folderA + "/Projekte"));
  for (int i = 0; i < 25; ++i) WriteFile(folderA + "/n" + std::to_string(i) + ".txt", "note");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(WaitForPath(folderA + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
      << jobA.output->Text();
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderB));
  ASSERT_TRUE(Converge(folderA, folderB));
  ASSERT_TRUE(jobB.output->WaitForTimes(" ended: ", 1)) << jobB.output->Text();

  ASSERT_EQ(0, Ctl(folderB, {"pause"}).code);
  ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
  fs::rename(folderA + "/Projekte", folderA + "/Projekte 2026");
  for (int d = 0; d < 10; ++d)
    WriteFile(folderA + "/Projekte 2026/d" + std::to_string(d * 2) + "/f4.txt", "edited");
  const size_t resumedAt = jobA.output->Text().size();
  ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
  ASSERT_TRUE(jobA.output->WaitFor([resumedAt](const std::string& text) {
    return text.find(" changes applied", resumedAt) != std::string::npos;
  })) << jobA.output->Text();
  ASSERT_EQ(0, Ctl(folderB, {"resume"}).code);
  ASSERT_NO_FATAL_FAILURE(ExpectMovedWithoutAnyWait("Projekte", "Projekte 2026"));
  EXPECT_EQ("edited", ReadFile(folderB + "/Projekte 2026/d18/f4.txt"));
}

// A 300-file folder renamed with 100 of its files (in all 20 folders) edited is a large change,
// and both syncs wait: each says the folder moved in one line and the edited files' contents
// replaced at their new place, and nothing removed, since nothing is.
TEST_F(MassChange, ARenameWithManyEditsInsideIsAskedAboutAsAMoveAndReplacedContents) {
  ASSERT_NO_FATAL_FAILURE(StartWithProjectFolder("E4"));
  std::string saidA, saidB;
  ASSERT_NO_FATAL_FAILURE(ChangeAndAskBoth(
      [this] {
        fs::rename(folderA + "/E4", folderA + "/E4X");
        for (int d = 0; d < 20; ++d)
          for (int f = 0; f < 15; f += 3)
            WriteFile(folderA + "/E4X/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                      "edited");
      },
      &saidA, &saidB));
  EXPECT_NE(std::string::npos,
            saidA.find("a large change would remove, move or replace 101 of the 324 items"))
      << saidA;
  const struct {
    const std::string& said;
    std::string here, there;
  } sides[] = {{saidA, "here", "on the drive"}, {saidB, "on the drive", "here"}};
  for (const auto& s : sides) {
    EXPECT_EQ(1u, ProcessOutput::Occurrences(s.said, "  folder moved " + s.here +
                                                         ", would be moved " + s.there +
                                                         ": E4 -> E4X\n"))
        << s.said;
    EXPECT_NE(std::string::npos, s.said.find("  replaced " + s.here + ", would be replaced " +
                                             s.there + ": E4X/d"))
        << s.said;
    EXPECT_NE(std::string::npos, s.said.find("  and 95 more replaced " + s.here)) << s.said;
    EXPECT_EQ(std::string::npos, s.said.find("removed")) << s.said;
  }
  EXPECT_EQ("edited", ReadFile(folderB + "/E4X/d19/f12.txt"));
  EXPECT_FALSE(fs::exists(folderB + "/E4"));
}

// A folder removed with its 300 files in 20 folders: the removing side says it in one line in
// its wait and its job; the side that hears of each removed item from the drive says the same in
// one line, in its wait and in its job.
TEST_F(MassChange, AFolderRemovedWithItsContentIsOneLineInEitherWaitAndJob) {
  ASSERT_NO_FATAL_FAILURE(StartWithProjectFolder("G"));
  std::string saidA, saidB;
  ASSERT_NO_FATAL_FAILURE(
      ChangeAndAskBoth([this] { fs::remove_all(folderA + "/G"); }, &saidA, &saidB));
  EXPECT_NE(std::string::npos,
            saidA.find("\n  removed here with its content, would be removed on the drive: G\n"))
      << saidA;
  EXPECT_NE(std::string::npos,
            saidB.find("\n  removed on the drive with its content, would be removed here: G\n"))
      << saidB;
  for (const std::string* said : {&saidA, &saidB})
    EXPECT_EQ(2u, ProcessOutput::Occurrences(*said, "\n")) << "the question and G: " << *said;
  EXPECT_TRUE(jobB.output->WaitForTimes("folder removed here with its content G\n", 1))
      << jobB.output->Text();
  EXPECT_EQ(std::string::npos, jobB.output->Text().find("removed here G/")) << jobB.output->Text();
  EXPECT_NE(std::string::npos, jobA.output->Text().find("folder removed on the drive with its "
                                                        "content G\n"))
      << jobA.output->Text();
}

}  // namespace
