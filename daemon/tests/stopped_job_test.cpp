// The last line of the main job stopped as Ctrl-C stops it: it says the folder agrees with the
// drive only when no change is known to wait, and a file written just before the stop, here or
// on another device that the drive has told of, is a change made since the last sync that was
// not synced yet.  However the job ends, its daemon does not outlive it.
#include <gtest/gtest.h>

#include <signal.h>


#include "daemon/ctl/CtlClient.h"
#include "daemon/ctl/CtlInstance.h"
#include "main_jobs.h"

using namespace daemon_test;

namespace {

class StoppedJob : public MainJobs {
 protected:
  // Stops a job as Ctrl-C does; its last line.
  std::string Stop(Job& job) {
    kill(-job.pid, SIGINT);
    EXPECT_EQ(0, WaitExit(job.pid, std::chrono::seconds(60))) << job.output->Text();
    job.pid = -1;
    return LastLineOf(*job.output);
  }
  std::string StopA() { return Stop(jobA); }
  // How many changes A's daemon says wait (22217's changes_waiting), asked by this process as
  // a client of A's instance; 0 also when it cannot be asked.
  int64_t ChangesWaitingInA() {
    if (!clientOfA) {
      tavlenctl::InstanceFolders folders;
      const std::vector<std::string> env = user->Env();
      auto lookup = [&env](const char* name) -> const char* {
        const std::string prefix = std::string(name) + "=";
        for (const std::string& e : env)
          if (e.compare(0, prefix.size(), prefix) == 0) return e.c_str() + prefix.size();
        return nullptr;
      };
      if (!tavlenctl::InstanceFoldersOf(folderA, lookup, &folders)) return 0;
      setenv("HOME", user->home.c_str(), 1);
      setenv("XDG_DATA_HOME", folders.data.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", folders.run.c_str(), 1);
      setenv("TAVLEN_DRIVE_FOLDER", folders.drive.c_str(), 1);
      clientOfA.reset(new tavlenctl::Client);
      if (clientOfA->Connect(false) != 0) {
        clientOfA.reset();
        return 0;
      }
    }
    auto& stateCmd = clientOfA->Mgr()->Member<tavlenctl::SyncStateCmd>();
    const ipc::CSyncStateGetRsp state = clientOfA->Call(stateCmd, ipc::CSyncStateGetReq());
    return state.retcode == 0 ? state.changes_waiting : 0;
  }
  // B writes `path` while A is paused: once A's daemon has heard of it from the drive, A's job
  // stopped says that a change waits, and A holds no such file.
  void ExpectBsFileToWaitInPausedA(const std::string& path) {
    WriteFile(folderB + "/" + path, "written on B");
    ASSERT_TRUE(jobB.output->WaitForTimes("up " + path, 1)) << jobB.output->Text();
    ASSERT_TRUE(PollUntil([&] { return ChangesWaitingInA() != 0; }, kSyncBound))
        << "A's daemon says nothing waits\nA's job:\n"
        << jobA.output->Text() << "\nB's job:\n"
        << jobB.output->Text();
    clientOfA.reset();
    const std::string last = StopA();
    EXPECT_EQ(0u, last.find("the folder does not agree with the drive yet: changes made since the "
                            "last sync were not synced yet ("))
        << jobA.output->Text();
    EXPECT_FALSE(fs::exists(folderA + "/" + path)) << "A was paused";
  }
  std::unique_ptr<tavlenctl::Client> clientOfA;
};

// The job's sync and the run that verifies it have ended, so that nothing runs when the file is
// written: the file waits for the quiet after a change, and the stop comes well within it.
TEST_F(StoppedJob, AJobStoppedRightAfterAWriteSaysTheChangeWasNotSyncedYet) {
  WriteFile(folderA + "/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
      << jobA.output->Text();

  WriteFile(folderA + "/written.txt", "written just before Ctrl-C");
  const std::string last = StopA();
  EXPECT_EQ(0u, last.find("the folder does not agree with the drive yet: changes to 1 item made "
                          "since the last sync were not synced yet ("))
      << jobA.output->Text();
  EXPECT_EQ(std::string::npos, last.find("agrees")) << last;
}

// Stopped with nothing written since its last sync, the job says the folder agrees.
TEST_F(StoppedJob, AJobStoppedWithNothingChangedSaysTheFolderAgrees) {
  WriteFile(folderA + "/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
      << jobA.output->Text();
  EXPECT_EQ("the folder agrees with the drive (up 1, down 0)", StopA()) << jobA.output->Text();
}

// A new, empty folder: the job is stopped as soon as its first sync has ended, before any
// later run.  The drive's change feed, opened as the daemon starts, reports no change and asks
// for no look at the whole drive (the first sync lists all of it after the feed's position was
// taken), so the job says the folder agrees.
TEST_F(StoppedJob, AJobOnANewEmptyFolderStoppedRightAfterItsFirstSyncSaysTheFolderAgrees) {
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
      << jobA.output->Text();
  EXPECT_EQ("the folder agrees with the drive (up 0, down 0)", StopA()) << jobA.output->Text();
}

// B downloads A's new files and is stopped as soon as it says so: the files B's daemon wrote and
// moved into place, and a folder it made for one (new to B, given the mode it has on the drive),
// are no change of B's user, and B's job says the folder agrees.  Each row ends with a stop; B
// starts again for the next.  A file is written on A only once B's run that checks its last
// download has ended, so that no run of B lists the drive while A's upload lands: the drive's
// notice of it would then come after the run that took the file down.
TEST_F(StoppedJob, AJobStoppedRightAfterADownloadSaysTheFolderAgrees) {
  const struct {
    const char* what;
    std::vector<std::string> files;  // written on A one after the other; B stops after the last
  } rows[] = {
      {"into the top folder", {"second.txt", "third.txt"}},
      {"into a folder new to this device", {"fresh/fourth.txt"}},
  };
  const auto checked = [](const std::string& all) {
    const size_t down = all.rfind("\ndown ");
    return down == std::string::npos ||
           all.find(" ended: no differences", down) != std::string::npos;
  };
  WriteFile(folderA + "/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (jobB.pid <= 0) {
      ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderB));
      ASSERT_TRUE(Converge(folderA, folderB));
      ASSERT_TRUE(jobB.output->WaitForTimes(" ended: ", 1)) << jobB.output->Text();
    }
    for (const std::string& name : row.files) {
      ASSERT_TRUE(jobB.output->WaitFor(checked)) << jobB.output->Text();
      fs::create_directories(fs::path(folderA + "/" + name).parent_path());
      WriteFile(folderA + "/" + name, "written on A: " + name);
      ASSERT_TRUE(jobB.output->WaitFor([&name](const std::string& all) {
        const size_t at = all.find("down " + name);
        return at != std::string::npos && all.find(" ended: ", at) != std::string::npos;
      })) << jobB.output->Text();
    }
    const std::string last = Stop(jobB);
    EXPECT_NE(std::string::npos, last.find("the folder agrees with the drive")) << last;
    EXPECT_EQ(std::string::npos, last.find("not synced yet")) << jobB.output->Text();
    EXPECT_EQ(std::string::npos, last.find("does not agree")) << jobB.output->Text();
  }
}

// The job's controller ends otherwise than by Ctrl-C: killed, or with the terminal closed
// (SIGHUP to the job's process group, which the controller does not take).  The script quits
// the daemon it started all the same, and ends with the controller's status.
TEST_F(StoppedJob, AJobWhoseControllerEndsOtherwiseLeavesNoDaemon) {
  const struct {
    const char* how;
    bool wholeJob;  // the signal goes to the job's process group, else to the controller alone
    int signal;
  } cases[] = {
      {"the controller killed", false, SIGKILL},
      {"the terminal closed", true, SIGHUP},
  };
  WriteFile(folderA + "/first.txt", "synced at the start");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
    ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
        << jobA.output->Text();
    ASSERT_EQ(1u, DaemonPids(user->home).size());
    if (c.wholeJob) {
      kill(-jobA.pid, c.signal);
    } else {
      const std::vector<pid_t> controllers = ProcessesOf(user->home, "/tavlenctl");
      ASSERT_EQ(1u, controllers.size());
      kill(controllers[0], c.signal);
    }
    EXPECT_EQ(128 + c.signal, WaitExit(jobA.pid, std::chrono::seconds(90)))
        << jobA.output->Text();
    jobA.pid = -1;
    jobA.output.reset();
    // The script waits for the daemon to go before it ends; a daemon just gone may still be
    // listed for a moment while it is reaped.
    EXPECT_TRUE(PollUntil([&] { return DaemonPids(user->home).empty(); }, std::chrono::seconds(10)))
        << "the daemon outlived its job";
    for (pid_t daemon : DaemonPids(user->home)) kill(daemon, SIGKILL);
  }
}

// B writes a file while A is paused: once A's daemon has heard of it from the drive, A's job
// stopped says that a change waits, not that the folder agrees.
TEST_F(StoppedJob, AJobStoppedAfterItsDaemonHeardOfAChangeOnTheDriveSaysItWasNotSyncedYet) {
  WriteFile(folderA + "/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
      << jobA.output->Text();
  // The drive's reports of A's own upload, and of B's start, taken up by A's syncs.
  ASSERT_TRUE(PollUntil([&] { return ChangesWaitingInA() == 0; }, kSyncBound))
      << jobA.output->Text();
  // Paused, so that no sync of A takes the change up before the stop.
  ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
  ASSERT_TRUE(jobA.output->WaitForTimes("syncing is paused", 1)) << jobA.output->Text();

  ExpectBsFileToWaitInPausedA("from-b.txt");
}

// A's sync uploads into a folder and A is paused at once; B then writes into that folder.  The
// drive's report of B's file comes where the report of A's own upload comes, maybe in the same
// answer: it is a change that waits all the same, and A's job stopped says so.
TEST_F(StoppedJob, AJobStoppedAfterAnotherDeviceWroteWhereItJustUploadedSaysItWasNotSyncedYet) {
  fs::create_directories(folderA + "/shared");
  WriteFile(folderA + "/shared/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_TRUE(PollUntil([&] { return ChangesWaitingInA() == 0; }, kSyncBound))
      << jobA.output->Text();

  WriteFile(folderA + "/shared/from-a.txt", "uploaded by A");
  ASSERT_TRUE(jobA.output->WaitFor([](const std::string& all) {
    const size_t at = all.find("up shared/from-a.txt");
    return at != std::string::npos && all.find(" ended: ", at) != std::string::npos;
  })) << jobA.output->Text();
  ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
  // The echo of A's own upload is no change.
  ASSERT_TRUE(PollUntil([&] { return ChangesWaitingInA() == 0; }, kSyncBound))
      << jobA.output->Text();

  ExpectBsFileToWaitInPausedA("shared/from-b.txt");
}

}  // namespace
