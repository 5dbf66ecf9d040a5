// A main job whose controller is stopped (as Ctrl-Z stops it) for longer than any bound while the
// daemon's notices flow: the daemon drops what it may not hold for it instead of closing its
// connection, and a watch beside it is served all along.  Let go, the job says how many notices it
// did not show, shows the daemon's state and goes on printing; its last line says what it knows,
// Ctrl-C ends it and no daemon is left.
#include <gtest/gtest.h>

#include <signal.h>

#include "main_jobs.h"

using namespace daemon_test;

namespace {

class StoppedWatch : public MainJobs {
 protected:
  // The job's own controller (the one that watches for it), beside the watch this test starts.
  pid_t JobController() {
    pid_t found = -1;
    for (pid_t pid : ProcessesOf(user->home, "/tavlenctl")) {
      if (pid == watchPid) continue;
      EXPECT_EQ(-1, found) << "two controllers besides the watch";
      found = pid;
    }
    return found;
  }
};

TEST_F(StoppedWatch, AJobWhoseControllerWasStoppedGoesOnWhenLetGoAndEndsOnCtrlC) {
  const int files = 2000;
  // What the daemon may owe a connection, its socket's unread bytes as the kernel counts them
  // included, is a few hundred notices here: a stopped reader passes it within a fraction of a
  // second, while a reader that keeps up, however slowly, stays under it.
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA, {"TAVLEN_TEST_IPC_OWED_BYTES=262144"}));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();
  // Paused while the files are made, so that one sync takes them all; a watch that connects
  // during the pause says so, which tells that it is connected.
  ASSERT_EQ(0, Ctl(folderA, {"pause"}).code);
  ASSERT_NO_FATAL_FAILURE(StartWatch(folderA));
  ASSERT_TRUE(watch->WaitForTimes("syncing is paused", 1)) << watch->Text();
  const pid_t controller = JobController();
  ASSERT_GT(controller, 0);
  ASSERT_EQ(0, kill(controller, SIGSTOP));
  struct Resumer {
    pid_t pid;
    ~Resumer() { kill(pid, SIGCONT); }
  } resumer{controller};
  fs::create_directories(folderA + "/many");
  for (int i = 0; i < files; ++i)
    WriteFile(folderA + "/many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  ASSERT_EQ(0, Ctl(folderA, {"resume"}).code);
  // The watch beside it is served meanwhile and sees the sync end.
  ASSERT_TRUE(watch->WaitFor([](const std::string& all) {
    const size_t at = all.find("syncing resumed");
    return at != std::string::npos && all.find(" ended: ", at) != std::string::npos;
  })) << watch->Text();
  const std::string beforeLetGo = jobA.output->Text();

  ASSERT_EQ(0, kill(controller, SIGCONT));
  ASSERT_TRUE(jobA.output->WaitForTimes("not shown: ", 1)) << jobA.output->Text();
  ASSERT_TRUE(jobA.output->WaitFor([](const std::string& all) {
    return all.find("no sync runs now") != std::string::npos ||
           all.find(" is under way") != std::string::npos;
  })) << jobA.output->Text();
  EXPECT_EQ(std::string::npos, beforeLetGo.find("not shown: ")) << beforeLetGo;
  // It goes on: a file written now is synced and said.
  WriteFile(folderA + "/after.txt", "written once the job went on");
  ASSERT_TRUE(jobA.output->WaitForTimes("up after.txt", 1)) << jobA.output->Text();
  ASSERT_TRUE(jobA.output->WaitFor([](const std::string& all) {
    const size_t at = all.find("up after.txt");
    return at != std::string::npos && all.find(" ended: ", at) != std::string::npos;
  })) << jobA.output->Text();

  kill(-jobA.pid, SIGINT);
  EXPECT_EQ(0, WaitExit(jobA.pid, std::chrono::seconds(60))) << jobA.output->Text();
  jobA.pid = -1;
  const std::string last = LastLineOf(*jobA.output);
  EXPECT_NE(std::string::npos, last.find("notices not shown)")) << jobA.output->Text();
  EXPECT_EQ(std::string::npos, last.find("no sync has ended yet")) << last;
  EXPECT_EQ(std::string::npos, ReadFile(user->log).find("connection to the daemon was lost"));
  // No daemon outlives the job (the fixture checks once the watch beside it has gone too).
}

}  // namespace
