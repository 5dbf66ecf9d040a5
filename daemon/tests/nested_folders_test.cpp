// Main jobs (daemon/run-main-job.sh) of one user on folders inside one another: a job on a folder
// that lies inside, or holds, a folder another job of the user syncs, running or ended, is refused
// with a line that names both folders, before anything of it is made or downloaded and before a
// daemon starts for it; so are the client's own folders and a move of a running sync onto a
// folder that holds its own.  First among them the default folder's job with a second job one level
// down, as a user tries a second folder inside the first.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <set>

#include "common/SyncFolderList.h"
#include "main_jobs.h"

using namespace daemon_test;

namespace {

class NestedFolders : public MainJobs {
 protected:
  void SetUp() override {
    MainJobs::SetUp();
    syncHome = user->home + "/Tavlen同步盘";
    first = syncHome + "/10001";
    byDefault = ", which the default sync of this user (the desktop application's, and the main "
                "job's on its default folder) ";
    giveAnother = " (to release it, give that sync another folder: 更改目录 in the application, "
                  "or `tavlenctl start OTHER`)";
    moveRunning = " (to release it, give that sync another folder OTHER: 更改目录 in the "
                  "application, or `tavlenctl start OTHER`, which moves that running sync to "
                  "OTHER)";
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

  // The list of synced folders as it stands.
  std::string ListText() const { return ReadFile(user->home + "/.local/state/Zenvoro/sync-folders/list"); }

  std::string syncHome, first, byDefault, giveAnother, moveRunning;
};

}  // namespace

TEST_F(NestedFolders, AJobInsideARunningOneOrHoldingItIsRefusedAndNothingIsCopied) {
  ASSERT_NO_FATAL_FAILURE(StartFirst());
  const std::string keeps = byDefault + "keeps" + moveRunning;

  ExpectRefused(RunJob(first + "/nested"),
                "cannot sync " + first + "/nested: it lies inside " + first + keeps);
  EXPECT_FALSE(fs::exists(first + "/nested"));

  ExpectRefused(RunJob(syncHome), "cannot sync " + syncHome + ": it holds " + first + keeps);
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
                                               first + byDefault + "kept when it last ran" +
                                               giveAnother);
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

  ExpectRefused(RunJob(first), "cannot sync " + first + ": it holds " + inner +
                                   ", which the sync of the instance made for " + inner +
                                   " keeps (to release it, end that sync's job first, then remove "
                                   "that instance's own data folder " +
                                   user->data + "/Zenvoro/instances/");
  EXPECT_EQ((std::set<std::string>{"nested"}), Entries(first));
  EXPECT_EQ(1u, DaemonPids(user->home).size());
}

// A job runs on a folder of its own instance, and what a start reads of it is removed under it:
// the state folder with the list of synced folders, the list alone, the list replaced by lines
// that cannot be read, its instance's data folder (the step the refusal names, taken before the
// job was ended), or that with the instance's mark.  The running job still keeps its folder: a
// job on a folder inside it is refused, nothing of it made, no daemon started; and the next
// start that is taken puts the running job's record back in the list.
TEST_F(NestedFolders, AJobInsideARunningOneIsRefusedWhateverWasRemovedUnderIt) {
  const std::string outer = root + "/B", inner = outer + "/y2";
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, outer));
  ASSERT_TRUE(WaitForPath(outer + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
      << jobB.output->Text();
  const std::string data = user->data + "/Zenvoro/instances/" +
                           VurUrar::InstanceIdOf(VurUrar::PhysicalFolderPath(outer)) + "/data";
  ASSERT_TRUE(fs::is_directory(data));
  const std::string state = user->home + "/.local/state/Zenvoro";
  const std::string list = state + "/sync-folders";
  const std::string mark = list + "/runs-" + VurUrar::InstanceIdOf(VurUrar::PhysicalFolderPath(data));
  ASSERT_TRUE(fs::exists(mark));
  const struct {
    const char* what;
    std::function<void()> remove;
  } cases[] = {
      {"the state folder", [&] { fs::remove_all(state); }},
      {"the list", [&] { fs::remove(list + "/list"); }},
      {"the list replaced by lines that cannot be read",
       [&] { WriteFile(list + "/list", "tavlen sync folders 1\n%ZZ\t/x\nno tab\n"); }},
      {"its data folder", [&] { fs::remove_all(data); }},
      {"its mark and its data folder",
       [&] {
         fs::remove(mark);
         fs::remove_all(data);
       }},
  };
  // Another sync's start, taken: it writes the list again.
  const std::string far = root + "/far-data";
  fs::create_directories(far);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.remove();
    ExpectRefused(RunJob(inner), "cannot sync " + inner + ": it lies inside " + outer +
                                     ", which the sync of the instance made for " + outer +
                                     " keeps (to release it, end that sync's job first, then "
                                     "remove that instance's own data folder " + data + ")");
    EXPECT_FALSE(fs::exists(inner));
    EXPECT_EQ(1u, DaemonPids(user->home).size());
    std::string why;
    ASSERT_EQ(VurUrar::CSyncFolderList::kFree,
              VurUrar::CSyncFolderList(list).Take(far, root + "/Far", &why))
        << why;
    EXPECT_NE(std::string::npos, ListText().find("\t" + outer + "\n")) << ListText();
  }
}

// A job ended, its folder was removed: its record no longer counts, and a job on a folder inside
// where it was is taken and syncs; the record does not come back when the new job makes its
// folder, and nothing is made for that folder before it is taken.
TEST_F(NestedFolders, AJobWhereAnEndedJobsFolderWasRemovedSyncsAndTheOldRecordGoes) {
  const std::string gone = root + "/C", inner = gone + "/inner";
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, gone));
  ASSERT_TRUE(WaitForPath(gone + "/.kalder/10001/.kalder/synchist.db", kSyncBound))
      << jobA.output->Text();
  kill(-jobA.pid, SIGINT);  // Ctrl-C
  ASSERT_EQ(0, WaitExit(jobA.pid)) << jobA.output->Text();
  jobA.pid = -1;
  ASSERT_NE(std::string::npos, ListText().find("\t" + gone + "\n")) << ListText();
  fs::remove_all(gone);

  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, inner));
  ASSERT_TRUE(jobB.output->WaitFor([&](const std::string& all) {
    return all.find("syncing " + inner) != std::string::npos;
  })) << jobB.output->Text();
  EXPECT_EQ(std::string::npos, ListText().find("\t" + gone + "\n")) << ListText();
  EXPECT_NE(std::string::npos, ListText().find("\t" + inner + "\n")) << ListText();
  EXPECT_EQ(1u, DaemonPids(user->home).size());
}

// A link whose target is not made yet, into a folder another job syncs, is that target: refused
// before the folder, an instance or a daemon is made for it.
TEST_F(NestedFolders, ADanglingLinkIntoARunningJobsFolderIsRefusedBeforeAnythingIsMade) {
  ASSERT_NO_FATAL_FAILURE(StartFirst());
  fs::create_directory_symlink(first + "/nested", root + "/link");

  ExpectRefused(RunJob(root + "/link"), "cannot sync " + first + "/nested: it lies inside " +
                                            first + byDefault + "keeps" + moveRunning);
  EXPECT_FALSE(fs::exists(first + "/nested"));
  EXPECT_FALSE(fs::exists(user->data + "/Zenvoro/instances"));
  EXPECT_EQ(1u, DaemonPids(user->home).size());
}

// The client's own folders, and the folders that hold them, are refused by every start while the
// default job runs: `tavlenctl start` to its daemon, a start in an instance of its own and a main
// job; so is a move of the running sync onto the folder that holds its own, whose files it would
// upload a second time.  Nothing is recorded or made, no daemon starts, and the running sync goes
// on with its folder: nothing says it was let go.
TEST_F(NestedFolders, TheClientsOwnFoldersAndAFolderHoldingTheRunningOneAreRefusedByEveryStart) {
  ASSERT_NO_FATAL_FAILURE(StartFirst());
  const std::string data = user->data + "/Zenvoro", inside = data + "/Logs/x";
  const std::string dataIs =
      "the client's data folder (its drive store TavlenDrive, settings, logs and instances)";
  const auto own = [&](const std::string& folder, const std::string& where) {
    return "cannot sync " + folder + ": " + where +
           "; a sync there would upload the client's own files, which change as it syncs, and "
           "download them into themselves (choose a folder that neither holds nor lies inside " +
           data + ")";
  };
  const std::string list = ListText();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"the home", {"start", user->home}, own(user->home, "it holds " + data + ", " + dataIs)},
      {"the data home", {"start", user->data}, own(user->data, "it holds " + data + ", " + dataIs)},
      {"the data folder", {"start", data}, own(data, "it is " + dataIs)},
      // (With `launch`: a start alone with no daemon of its own running would change nothing.)
      {"a folder inside it, in an instance of its own",
       {"--instance", inside, "launch", "start", inside},
       own(inside, "it lies inside " + data + ", " + dataIs)},
      {"the folder holding the running sync's", {"start", syncHome},
       "cannot sync " + syncHome + ": it holds " + first + byDefault + "keeps; moved to " +
           syncHome + ", that sync would upload the files of " + first + " a second time, inside " +
           syncHome + " (to move it, choose a folder that neither holds nor lies inside " + first +
           "; it goes on syncing " + first + ")"},
  };
  size_t said = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CtlResult r = user->Ctl(c.args);
    EXPECT_EQ(1, r.code) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("syncing ")) << r.out;
    // Its standard error goes to the instance's log.
    const std::string log = ReadFile(user->log);
    EXPECT_EQ(++said, ProcessOutput::Occurrences(log, "tavlenctl: cannot sync ")) << log;
    EXPECT_NE(std::string::npos, log.find("tavlenctl: " + c.line + "\n")) << log;
  }
  // The main job on the data folder, as a user names it.
  ExpectRefused(RunJob(data), own(data, "it is " + dataIs));

  EXPECT_EQ(list, ListText());
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(data + "/instances"));
  EXPECT_EQ((std::set<std::string>{"10001"}), Entries(syncHome));
  EXPECT_EQ(1u, DaemonPids(user->home).size());
  // The running sync goes on with its folder: a file written there starts a sync of it, and its
  // job never said it let that folder go.
  const size_t ended = ProcessOutput::Occurrences(jobA.output->Text(), " ended: ");
  WriteFile(first + "/after-the-refusals.txt", "still synced");
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", ended + 1)) << jobA.output->Text();
  EXPECT_EQ(std::string::npos, jobA.output->Text().find("no longer synced")) << jobA.output->Text();
  EXPECT_EQ(std::string::npos, jobA.output->Text().find("now syncs")) << jobA.output->Text();
}
