// A main job that goes in a way its script's traps never see leaves neither its controller nor
// its daemon behind: the script killed with SIGKILL, the controller hung up while the script
// cannot act, the job's terminal closed under it.  A plain watch whose terminal closes just
// ends: the daemon it watches is not its to quit.  A signal that reaches only the script (the
// hang-up of the terminal whose session it leads, SIGTERM) ends the job at once, and a job
// started with hang-ups ignored (nohup) runs on when its terminal goes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>

#include "main_jobs.h"
#include "terminal.h"

using namespace daemon_test;

namespace {

// How long a job's controller and daemon may take to go once the job has gone: the daemon's
// quit on a busy machine included, far more than it takes when the controller sees its job go.
constexpr std::chrono::seconds kGoneBound{30};

class KilledJob : public MainJobs {
 protected:
  void TearDown() override {
    // What this test started on a terminal and what outlived it is ended here (a daemon left
    // behind is said and ended by the fixture).
    if (scriptStopped > 0) kill(scriptStopped, SIGCONT);
    if (spawned > 0) {
      kill(-spawned, SIGKILL);
      WaitExit(spawned);
    }
    // A job outside the process groups this test started (nohup's): its script and controller
    // (its daemon is said and ended by the fixture).
    const std::vector<pid_t> daemons = DaemonPids(user->home);
    for (pid_t pid : ProcessesOf(user->home)) {
      const pid_t group = getpgid(pid);
      if (std::find(daemons.begin(), daemons.end(), pid) == daemons.end() &&
          group != jobA.pid && group != jobB.pid)
        kill(pid, SIGKILL);
    }
    MainJobs::TearDown();
  }

  pid_t StartOn(const Terminal& terminal, const std::vector<std::string>& argv) {
    return SpawnOnTerminal(terminal, argv, user->Env(), user->log);
  }
  std::vector<std::string> JobArgv(const std::string& folder) const {
    return {"/bin/sh", std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) + "/daemon/run-main-job.sh",
            fs::path(BinaryDir()).parent_path().string(), folder};
  }

  // The job's own controller (the one that watches for it): its process id, or -1.
  pid_t JobController() {
    const std::vector<pid_t> found = ProcessesOf(user->home, "/tavlenctl");
    EXPECT_EQ(1u, found.size());
    return found.size() == 1 ? found[0] : -1;
  }
  // Waits, at most kGoneBound, until no controller and no daemon of the user is left.
  ::testing::AssertionResult NothingLeft() {
    if (PollUntil([&] { return ProcessesOf(user->home, "/tavlenctl").empty(); }, kGoneBound) &&
        PollUntil([&] { return DaemonPids(user->home).empty(); }, kGoneBound))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << ProcessesOf(user->home, "/tavlenctl").size() << " controllers and "
           << DaemonPids(user->home).size() << " daemons outlived the job\n"
           << ReadFile(user->log);
  }
  // Starts job A and waits until its first sync has ended.
  void StartA() {
    WriteFile(folderA + "/first.txt", "synced at the start");
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
    ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();
    ASSERT_EQ(1u, DaemonPids(user->home).size());
  }
  // The job's script is gone: its output closes once its controller has gone too.
  void Forget(Job& job) {
    job.pid = -1;
    for (pid_t ctl : ProcessesOf(user->home, "/tavlenctl")) kill(ctl, SIGKILL);
    job.output.reset();
  }

  // Whether `pid` has a socket open: a controller that has connected to its daemon.
  static bool HasSocket(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    boost::system::error_code ec;
    for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
      char target[256] = {0};
      if (readlink(it->path().c_str(), target, sizeof target - 1) > 0 &&
          std::string(target).compare(0, 7, "socket:") == 0)
        return true;
    }
    return false;
  }
  // Job B, started on A's folder, syncs with a daemon that runs: one written file ends a second
  // sync in its output.  Then Ctrl-C ends it, and no daemon is left.
  void ExpectBSyncsThenEnds() {
    ASSERT_TRUE(jobB.output->WaitForTimes(" ended: ", 1)) << jobB.output->Text()
                                                          << ReadFile(user->log);
    // A daemon started as the old one ended, which found the new one running, is ending.
    EXPECT_TRUE(PollUntil([&] { return DaemonPids(user->home).size() == 1; }, kGoneBound))
        << DaemonPids(user->home).size() << " daemons\n" << ReadFile(user->log);
    WriteFile(folderA + "/after.txt", "written once the new job runs");
    EXPECT_TRUE(jobB.output->WaitForTimes(" ended: ", 2)) << jobB.output->Text();
    kill(-jobB.pid, SIGINT);
    EXPECT_EQ(0, WaitExit(jobB.pid)) << jobB.output->Text() << ReadFile(user->log);
    jobB.pid = -1;
    jobB.output.reset();
    EXPECT_TRUE(NothingLeft());
  }

  pid_t scriptStopped = -1;  // a script this test stopped
  pid_t spawned = -1;        // a job or watch this test started on a terminal
};

// SIGKILL skips the script's traps: its controller, left alone, quits the daemon itself.
TEST_F(KilledJob, AJobWhoseScriptIsKilledLeavesNoControllerAndNoDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  ASSERT_GT(JobController(), 0);
  ASSERT_EQ(0, kill(jobA.pid, SIGKILL));
  EXPECT_EQ(128 + SIGKILL, WaitExit(jobA.pid));
  EXPECT_TRUE(NothingLeft());
  Forget(jobA);
}

// The controller hung up while its script cannot act (stopped): the controller quits the daemon
// and ends as hung up; the script, let go, ends with the controller's status.
TEST_F(KilledJob, AJobsControllerHungUpQuitsTheDaemonItself) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  const pid_t controller = JobController();
  ASSERT_GT(controller, 0);
  ASSERT_EQ(0, kill(jobA.pid, SIGSTOP));
  scriptStopped = jobA.pid;
  ASSERT_EQ(0, kill(controller, SIGHUP));
  EXPECT_TRUE(NothingLeft());
  kill(jobA.pid, SIGCONT);
  scriptStopped = -1;
  EXPECT_EQ(128 + SIGHUP, WaitExit(jobA.pid)) << jobA.output->Text();
  jobA.pid = -1;
  EXPECT_NE(std::string::npos, ReadFile(user->log).find("the daemon is asked to quit"))
      << ReadFile(user->log);
}

// A job whose controller has quit its daemon leaves alone the daemon that a new job on the same
// folder started meanwhile: its script, held stopped until then, quits nothing once it goes on.
TEST_F(KilledJob, AJobStartedWhileAnEndedJobWindsUpRunsOn) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  const pid_t controller = JobController();
  ASSERT_GT(controller, 0);
  ASSERT_EQ(0, kill(jobA.pid, SIGSTOP));
  scriptStopped = jobA.pid;
  ASSERT_EQ(0, kill(controller, SIGHUP));
  ASSERT_TRUE(NothingLeft());
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderA));
  ASSERT_TRUE(jobB.output->WaitForTimes(" ended: ", 1)) << jobB.output->Text();
  kill(jobA.pid, SIGCONT);
  scriptStopped = -1;
  EXPECT_EQ(128 + SIGHUP, WaitExit(jobA.pid)) << jobA.output->Text();
  jobA.pid = -1;
  // A quit of the old script's would have been answered before the script ended.
  EXPECT_EQ(1u, DaemonPids(user->home).size()) << jobB.output->Text();
  EXPECT_EQ(std::string::npos, jobB.output->Text().find("the daemon has stopped"))
      << jobB.output->Text();
}

// The job's terminal is closed under it while no hang-up reaches the job (its terminal is not
// the job's controlling one, as after the script was killed and the shell took the terminal
// back): the controller's next line cannot be written, and it quits the daemon.  A plain watch
// on such a terminal ends the same way, and leaves the daemon running.
TEST_F(KilledJob, AJobWhoseTerminalClosesLeavesNoDaemonAndAPlainWatchJustEnds) {
  const struct {
    const char* what;
    bool job;  // the main job on the terminal, else a plain watch beside job A
  } cases[] = {{"the main job", true}, {"a plain watch", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Terminal terminal;
    ASSERT_TRUE(terminal.Opened()) << strerror(errno);
    if (c.job) {
      WriteFile(folderA + "/first.txt", "synced at the start");
      spawned = StartOn(terminal, JobArgv(folderA));
      ASSERT_GT(spawned, 0);
      ASSERT_TRUE(terminal.ReadUntil(" ended: ", kSyncBound)) << terminal.Said();
    } else {
      ASSERT_NO_FATAL_FAILURE(StartA());
      spawned = StartOn(terminal, {BinaryDir() + "/tavlenctl", "--instance", folderA, "watch",
                                   folderA});
      ASSERT_GT(spawned, 0);
      // Connected: the daemon's state is asked first, and a pause is said at once.
      ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
      ASSERT_TRUE(terminal.ReadUntil("syncing is paused", kSyncBound)) << terminal.Said();
      ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
    }
    terminal.Close();
    // Something to say: a change that the daemon syncs.
    WriteFile(folderA + std::string("/written-after-") + (c.job ? "job" : "watch") + ".txt",
              "written once the terminal was closed");
    const int code = WaitExit(spawned, kSyncBound + kGoneBound);
    EXPECT_EQ(128 + SIGHUP, code) << ReadFile(user->log);
    if (code < 0) {  // it runs on: ended here
      kill(-spawned, SIGKILL);
      WaitExit(spawned);
    }
    spawned = -1;
    if (c.job) {
      EXPECT_TRUE(NothingLeft());
    } else {
      EXPECT_EQ(1u, DaemonPids(user->home).size()) << "the watch quit a daemon not its own";
    }
  }
}

// A signal that reaches the job's script alone ends the job within the bound, its daemon quit:
// the hang-up of the terminal whose session the script leads (as under `ssh -t` or in a tmux pane
// that runs the job), which the kernel sends to the session's leader only, and SIGTERM.  Nothing
// changes in the folder meanwhile; and with the job's output elsewhere than on the terminal
// (`ssh -t host 'scripts/run.sh ... >job.log'`), no write of the controller can tell it that the
// terminal has gone: only the hang-up can.
TEST_F(KilledJob, ASignalToTheJobsScriptAloneEndsTheJob) {
  enum class End { kHangUp, kTerminate };
  const struct {
    const char* what;
    End end;
    bool outputOnTerminal;  // else on a pipe this test reads
  } cases[] = {
      {"the session's leader hung up, its output on the terminal", End::kHangUp, true},
      {"the session's leader hung up, its output on a pipe", End::kHangUp, false},
      {"SIGTERM to the script", End::kTerminate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(user->log, "");  // what this case's programs say
    WriteFile(folderA + "/first.txt", "synced at the start");
    if (c.end == End::kHangUp) {
      Terminal terminal;
      ASSERT_TRUE(terminal.Opened()) << strerror(errno);
      int out[2] = {-1, -1};
      if (!c.outputOnTerminal) {
        ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
      }
      spawned =
          SpawnLeadingTerminal(terminal, JobArgv(folderA), user->Env(), user->log, root, out[1]);
      if (out[1] >= 0) close(out[1]);
      ASSERT_GT(spawned, 0);
      std::unique_ptr<ProcessOutput> output;
      // A job that runs on is ended before its output is let go, which waits for its end.
      struct EndsRunningJob {
        const pid_t& pid;
        ~EndsRunningJob() {
          if (pid > 0) kill(-pid, SIGKILL);
        }
      } endsRunningJob{spawned};
      if (out[0] >= 0) {
        output.reset(new ProcessOutput(out[0], kSyncBound));
        ASSERT_TRUE(output->WaitForTimes(" ended: ", 1)) << output->Text();
      } else {
        ASSERT_TRUE(terminal.ReadUntil(" ended: ", kSyncBound)) << terminal.Said();
      }
      terminal.Close();
      const int code = WaitExit(spawned, kGoneBound);
      EXPECT_EQ(128 + SIGHUP, code) << ReadFile(user->log);
      if (code >= 0) spawned = -1;
      EXPECT_NE(std::string::npos, ReadFile(user->log).find("the daemon is asked to quit"))
          << ReadFile(user->log);
    } else {
      ASSERT_NO_FATAL_FAILURE(StartA());
      ASSERT_EQ(0, kill(jobA.pid, SIGTERM));
      const int code = WaitExit(jobA.pid, kGoneBound);
      EXPECT_EQ(0, code) << jobA.output->Text();
      if (code >= 0) {
        jobA.pid = -1;
        // Its last line, as after Ctrl-C (whether the folder agrees is for other tests).
        EXPECT_FALSE(LastLineOf(*jobA.output).empty()) << jobA.output->Text();
      }
    }
    const ::testing::AssertionResult left = NothingLeft();
    EXPECT_TRUE(left);
    if (!left) {
      // What ran on is ended, so that the next case starts as the first did.
      for (pid_t pid : ProcessesOf(user->home)) kill(pid, SIGKILL);
      if (spawned > 0) WaitExit(spawned);
      if (jobA.pid > 0) WaitExit(jobA.pid);
      PollUntil([&] { return ProcessesOf(user->home).empty(); }, kGoneBound);
    }
    spawned = -1;
    Forget(jobA);
  }
}

// `nohup` keeps a job when its terminal goes: the user's shell, the terminal's session leader,
// is hung up and hangs up its jobs, and the job, its hang-ups ignored, syncs on.
TEST_F(KilledJob, AJobStartedWithNohupSyncsOnWhenItsTerminalCloses) {
  WriteFile(folderA + "/first.txt", "synced at the start");
  const std::string output = root + "/nohup.out";
  const auto said = [&output](const std::string& text, size_t after = 0) {
    const std::string all = ReadFile(output);
    const size_t at = all.find(text, after);
    return at == std::string::npos ? std::string::npos : at + text.size();
  };
  Terminal terminal;
  ASSERT_TRUE(terminal.Opened()) << strerror(errno);
  spawned = SpawnLeadingTerminal(terminal, {"/bin/bash", "--norc", "--noprofile", "-i"},
                                 user->Env(), user->log, root);
  ASSERT_GT(spawned, 0);
  std::string line = "nohup";
  for (const std::string& word : JobArgv(folderA)) line += " '" + word + "'";
  ASSERT_TRUE(terminal.Type(line + " &\n"));
  ASSERT_TRUE(PollUntil([&] {
    terminal.Drain();
    return said(" ended: ") != std::string::npos;
  }, kSyncBound)) << ReadFile(output) << ReadFile(user->log);
  terminal.Close();
  // The shell has gone once it has hung up its jobs.
  const int shell = WaitExit(spawned, kGoneBound);
  EXPECT_EQ(128 + SIGHUP, shell);
  spawned = shell < 0 ? spawned : -1;
  WriteFile(folderA + "/written-after-the-terminal-closed.txt", "written once it was closed");
  const auto ended = [&] {
    return said(" ended: ", said("up written-after-the-terminal-closed.txt")) != std::string::npos;
  };
  ASSERT_TRUE(PollUntil([&] {
    return ended() || ReadFile(user->log).find("has gone") != std::string::npos ||
           DaemonPids(user->home).empty();
  }, kSyncBound));
  EXPECT_TRUE(ended()) << ReadFile(output) << ReadFile(user->log);
  EXPECT_EQ(std::string::npos, ReadFile(user->log).find("has gone")) << ReadFile(user->log);
  // Ended as a kept job is ended: Ctrl-C to its process group.
  const pid_t controller = JobController();
  ASSERT_GT(controller, 0);
  ASSERT_EQ(0, kill(-getpgid(controller), SIGINT));
  EXPECT_TRUE(NothingLeft());
}

// An ssh reconnect whose old session closes late: a job started on a folder shortly before the
// older job on it hangs up.  Held at a point of its start (a test gate in its controller) while
// the older job quits the daemon both share, it waits for that daemon's end, starts its own and
// syncs; one that met the daemon already quitting (stopped with the quit waiting, so that the
// new job connects to it) does the same.
TEST_F(KilledJob, AJobStartedAsAnOlderJobOnItsFolderHangsUpEndsWithItsOwnDaemonSyncing) {
  const char* const points[] = {"a quitting daemon", "launch", "signin", "start"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(StartA());
    const pid_t old = DaemonPids(user->home)[0];
    const bool quitting = std::string(point) == "a quitting daemon";
    const std::string gate = root + "/gate";
    fs::create_directories(gate);
    if (quitting) {
      ASSERT_EQ(0, kill(old, SIGSTOP));
      ASSERT_EQ(0, kill(jobA.pid, SIGHUP));
      ASSERT_TRUE(PollUntil([&] { return ReadFile(user->log).find("the daemon is asked to quit") !=
                                         std::string::npos; }));
    } else {
      WriteFile(gate + "/" + point, "");
    }
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderA, {"TAVLEN_TEST_STEP_GATE=" + gate}));
    if (quitting) {
      // B has connected to the stopped daemon, its start under way.
      const bool connected = PollUntil([&] {
        for (pid_t ctl : ProcessesOf(user->home, "/tavlenctl"))
          if (getpgid(ctl) == jobB.pid && HasSocket(ctl)) return true;
        return false;
      });
      kill(old, SIGCONT);
      ASSERT_TRUE(connected);
    } else {
      ASSERT_TRUE(WaitForPath(gate + "/" + point + ".reached")) << ReadFile(user->log);
      ASSERT_EQ(0, kill(jobA.pid, SIGHUP));  // the old session's terminal hangs up
    }
    EXPECT_EQ(128 + SIGHUP, WaitExit(jobA.pid)) << jobA.output->Text();
    jobA.pid = -1;
    jobA.output.reset();
    ASSERT_TRUE(PollUntil([&] { return kill(old, 0) != 0; }, kGoneBound));
    fs::remove(gate + "/" + point);
    ASSERT_NO_FATAL_FAILURE(ExpectBSyncsThenEnds());
    // Held before its connection, it simply starts a daemon: the old one has gone.
    if (std::string(point) != "launch") {
      EXPECT_NE(std::string::npos, ReadFile(user->log).find("ended as this chain started"))
          << ReadFile(user->log);
    }
    if (HasFailure()) return;
    WriteFile(user->log, "");
  }
}

// The older job hangs up once the new one's start is over: the daemon they share is quit, and
// the new job's last line says who ended it, as a failure.  The start is over once the job says
// it syncs: the daemon syncs the folder as soon as it takes it, so the first sync's end may come
// while the start still asks the daemon to sync, and for a daemon that ends then the job starts
// one of its own.
TEST_F(KilledJob, AJobWhoseDaemonAnOlderJobQuitsSaysWhoEndedIt) {
  ASSERT_NO_FATAL_FAILURE(StartA());
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, folderA));
  ASSERT_TRUE(jobB.output->WaitForTimes("syncing " + folderA + "; Ctrl-C stops", 1))
      << jobB.output->Text();
  ASSERT_EQ(0, kill(jobA.pid, SIGHUP));
  EXPECT_EQ(128 + SIGHUP, WaitExit(jobA.pid)) << jobA.output->Text();
  jobA.pid = -1;
  EXPECT_EQ(1, WaitExit(jobB.pid)) << jobB.output->Text();
  jobB.pid = -1;
  const std::string said = jobB.output->Text();
  const size_t last = said.rfind('\n', said.size() - 2);
  EXPECT_NE(std::string::npos,
            said.find("this job's sync has ended: its daemon (pid ", last) == std::string::npos
                ? std::string::npos
                : said.find("was asked to quit by the main job of " + folderA +
                                ", whose script or terminal went",
                            last))
      << said;
  EXPECT_TRUE(NothingLeft());
  jobB.output.reset();
}

// A bind mount of the default folder shows its files under another path: a job on it is another
// folder's job, refused as the same folder, and the default job runs on with its daemon (taken
// for the default folder, it moved the daemon's record to the mount and its end quit the other
// job).  Needs the right to mount (root).
TEST_F(KilledJob, AJobOnABindMountOfTheDefaultFolderLeavesTheDefaultJobAlone) {
  const std::string defaultFolder = user->home + "/Tavlen同步盘/10001";
  const std::string mounted = root + "/M";
  fs::create_directories(defaultFolder);
  fs::create_directories(mounted);
  if (mount(defaultFolder.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount: " << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mounted};
  WriteFile(defaultFolder + "/first.txt", "synced at the start");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, defaultFolder));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();
  const std::vector<pid_t> daemons = DaemonPids(user->home);
  ASSERT_EQ(1u, daemons.size());
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobB, mounted));
  const int code = WaitExit(jobB.pid, std::chrono::seconds(20));
  EXPECT_EQ(1, code) << jobB.output->Text() << ReadFile(user->log);
  if (code < 0) {
    // Taken for the default folder, it runs: ended here, as its Ctrl-C would.
    kill(-jobB.pid, SIGINT);
    WaitExit(jobB.pid);
  }
  jobB.pid = -1;
  // Not the default folder's job, and refused as the default sync's folder.
  EXPECT_EQ(std::string::npos, jobB.output->Text().find("daemon log: " + user->data))
      << jobB.output->Text();
  EXPECT_NE(std::string::npos, ReadFile(user->log).find("cannot sync " + mounted +
                                                        ": the default sync of this user"))
      << ReadFile(user->log);
  EXPECT_EQ(daemons, DaemonPids(user->home)) << ReadFile(user->log);
  EXPECT_EQ(0, kill(jobA.pid, 0)) << jobA.output->Text();
  // The default job still syncs its folder.
  WriteFile(defaultFolder + "/after.txt", "written after the refused job");
  EXPECT_TRUE(jobA.output->WaitForTimes(" ended: ", 2)) << jobA.output->Text();
  EXPECT_EQ(std::string::npos, jobA.output->Text().find("the daemon has stopped"))
      << jobA.output->Text();
  jobB.output.reset();
}

}  // namespace
