// The default sync given another folder while its main job runs (`tavlenctl start OTHER`, the
// release step the refusal of a nested folder names): the step says what it did to the sync, the
// job says at once that its daemon now syncs OTHER and follows it, and its last line never says
// that the folder it began with agrees, as what is written there is no longer synced.  A start
// when no daemon runs changes nothing: no record, no folder, no instance; one that fails before
// its daemon took the folder leaves no folder it made and no record of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "main_jobs.h"

using namespace daemon_test;

namespace {

class ReleasedFolder : public MainJobs {
 protected:
  void SetUp() override {
    MainJobs::SetUp();
    first = user->home + "/Tavlen同步盘/10001";
    other = user->home + "/OtherD";
  }

  // The list of synced folders as it stands (empty when there is none).
  std::string ListText() const {
    boost::system::error_code ec;
    const std::string list = user->home + "/.local/state/Zenvoro/sync-folders/list";
    return fs::exists(list, ec) ? ReadFile(list) : std::string();
  }

  std::string first, other;
};

}  // namespace

TEST_F(ReleasedFolder, TheDefaultJobGivenAnotherFolderSaysSoFollowsItAndNeverSaysTheOldOneAgrees) {
  fs::create_directories(first);
  WriteFile(first + "/on-the-drive.txt", "uploaded by the job");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, first));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();

  const CtlResult moved = user->Ctl({"start", other});
  ASSERT_EQ(0, moved.code) << moved.out;
  EXPECT_NE(std::string::npos, moved.out.find("the daemon no longer syncs " + first)) << moved.out;
  EXPECT_NE(std::string::npos, moved.out.find("syncing " + other)) << moved.out;

  // The job says so at once, naming both folders, and follows the new one: its first sync
  // brings the drive's file there.
  const std::string said = "the daemon now syncs " + other;
  ASSERT_TRUE(jobA.output->WaitFor([&](const std::string& all) {
    return all.find(said) != std::string::npos;
  })) << jobA.output->Text();
  EXPECT_NE(std::string::npos, jobA.output->Text().find(first + " is no longer synced"))
      << jobA.output->Text();
  ASSERT_TRUE(WaitForPath(other + "/on-the-drive.txt", kSyncBound)) << jobA.output->Text();
  ASSERT_TRUE(jobA.output->WaitFor([&](const std::string& all) {
    const size_t at = all.find(said);
    return at != std::string::npos && all.find(" ended: ", at) != std::string::npos;
  })) << jobA.output->Text();

  // A file written into the folder the job began with is no longer synced; Ctrl-C's last line
  // speaks of the folder followed and says the first one is no longer synced.
  WriteFile(first + "/after-release.txt", "written after the release");
  kill(-jobA.pid, SIGINT);
  const std::string last = LastLineOf(*jobA.output);
  EXPECT_EQ(0, WaitExit(jobA.pid, std::chrono::seconds(60))) << jobA.output->Text();
  jobA.pid = -1;
  EXPECT_NE(std::string::npos, last.find("the folder " + other + " ")) << last;
  EXPECT_NE(std::string::npos, last.find(first + " is no longer synced")) << last;
  EXPECT_EQ(std::string::npos, last.find("the folder agrees")) << last;
  // Nothing the job said after the move says that the first folder agrees: a sync of it that
  // ended after the move is said as that folder's, and not as agreeing.
  const std::string all = jobA.output->Text();
  std::istringstream after(all.substr(all.find(said) + said.size()));
  for (std::string line; std::getline(after, line);) {
    const bool ofFirst = line.find(first) != std::string::npos &&
                         line.find(first + " is no longer synced") == std::string::npos;
    if (ofFirst) {
      EXPECT_EQ(std::string::npos, line.find("agrees")) << line;
    }
  }
}

TEST_F(ReleasedFolder, AStartWhenNoDaemonRunsChangesNothing) {
  const std::string before = ListText();
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"the default sync", {"start", other}},
      {"an instance of its own", {"--instance", other, "start", other}},
  };
  size_t said = 0;
  for (const auto& c : cases) {
    const CtlResult r = user->Ctl(c.args);
    EXPECT_EQ(1, r.code) << c.what << ": " << r.out;
    // Its standard error goes to the instance's log.
    EXPECT_EQ(++said, ProcessOutput::Occurrences(ReadFile(user->log), "tavlenctl: no daemon runs"))
        << c.what << ": " << ReadFile(user->log);
    EXPECT_FALSE(fs::exists(other)) << c.what;
    EXPECT_EQ(before, ListText()) << c.what;
    EXPECT_FALSE(fs::exists(user->home + "/.local/share/Zenvoro/instances")) << c.what;
  }
  EXPECT_TRUE(DaemonPids(user->home).empty());
}

// A start that fails (its daemon is not signed in) leaves no folder it made and no record of
// its own: a later start near that folder is not refused as if a sync had kept it, whether the
// start made the folder or the user had it; the other syncs' records stay.  A start that
// succeeds without `signin` in its chain says nothing that reads as an error.
TEST_F(ReleasedFolder, AStartThatFailsLeavesNoFolderNorRecordAndOneWithoutSignInSaysNoFailure) {
  fs::create_directories(first);
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, first));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();
  const std::string before = ListText();
  ASSERT_NE(std::string::npos, before.find(first)) << before;
  // A daemon of its own, for an instance with no record yet, that no chain signed in.
  const auto with = [&](const std::string& folder, std::vector<std::string> verbs) {
    verbs.insert(verbs.begin(), {"--instance", folder});
    return user->Ctl(verbs);
  };
  const struct {
    const char* what;
    std::string folder;
    bool usersOwn;
  } cases[] = {
      {"a folder the start made", user->home + "/Lone/Box", false},
      {"the user's folder", user->home + "/Mine/Box", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.usersOwn) {
      fs::create_directories(c.folder);
      WriteFile(c.folder + "/kept.txt", "the user's");
    }
    WriteFile(user->log, "");
    ASSERT_EQ(0, with(c.folder, {"launch"}).code) << ReadFile(user->log);
    const CtlResult failed = with(c.folder, {"start", c.folder});
    EXPECT_EQ(1, failed.code) << failed.out;
    EXPECT_NE(std::string::npos,
              ReadFile(user->log).find("account information (sign in first) failed"))
        << ReadFile(user->log);
    if (c.usersOwn) {
      EXPECT_EQ("the user's", ReadFile(c.folder + "/kept.txt"));
    } else {
      EXPECT_FALSE(fs::exists(fs::path(c.folder).parent_path()))
          << "the failed start left the folder it made";
    }
    EXPECT_EQ(std::string::npos, ListText().find(c.folder)) << ListText();
    EXPECT_NE(std::string::npos, ListText().find(first)) << ListText();
    // Another instance inside that folder is not refused as lying in a sync's folder.
    const std::string inner = c.folder + "/in";
    const CtlResult near = with(inner, {"launch"});
    EXPECT_EQ(0, near.code) << near.out << ReadFile(user->log);
    EXPECT_EQ(std::string::npos, ReadFile(user->log).find("kept when it last ran"))
        << ReadFile(user->log);
    if (near.code == 0) {
      EXPECT_EQ(0, with(inner, {"quit"}).code) << ReadFile(user->log);
    }
    if (c.usersOwn) continue;
    EXPECT_EQ(0, with(c.folder, {"quit"}).code) << ReadFile(user->log);
  }
  // Signed in by a chain of its own, a start alone succeeds and says no failure.
  const std::string lone = cases[1].folder;
  WriteFile(user->log, "");
  ASSERT_EQ(0, with(lone, {"signin"}).code) << ReadFile(user->log);
  const CtlResult started = with(lone, {"start", lone});
  EXPECT_EQ(0, started.code) << started.out << ReadFile(user->log);
  EXPECT_NE(std::string::npos, started.out.find("syncing " + lone)) << started.out;
  EXPECT_EQ(std::string::npos, ReadFile(user->log).find("cannot be told")) << ReadFile(user->log);
  EXPECT_EQ(0, with(lone, {"quit"}).code) << ReadFile(user->log);
}
