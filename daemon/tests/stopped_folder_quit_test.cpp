// A main job whose folder lies on a mount whose server stopped answering, ended by Ctrl-C: its
// last step, the quit of the folder's daemon, ends within its bound whatever waits on that
// mount, says what did not answer and what it waits for, and a second Ctrl-C ends its wait.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "common/tests/stopped_mount.h"
#include "main_jobs.h"

using namespace daemon_test;
using tavlen_test::StoppedMount;

namespace {

class StoppedFolderQuit : public MainJobs {};

}  // namespace

TEST_F(StoppedFolderQuit, AJobsQuitEndsWithinItsBoundWhenItsFolderStoppedAnswering) {
  if (geteuid() != 0) GTEST_SKIP() << "a FUSE mount is made by root here";
  struct Case {
    const char* name;
    bool secondCtrlC;   // given once the quit says what it waits for
    std::chrono::seconds within;
  } cases[] = {
      // The quit gives the folder a few seconds, asks the daemon (stuck there itself) to quit,
      // and gives up on its end after its wait.
      {"left to give up", false, std::chrono::seconds(75)},
      {"stopped by a second Ctrl-C", true, std::chrono::seconds(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = root + "/" + (c.secondCtrlC ? "second" : "first");
    fs::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folder));
    ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();
    const size_t logged = ReadFile(user->log).size();
    auto said = [&](const std::string& text) {
      return ReadFile(user->log).find(text, logged) != std::string::npos;
    };
    int code = -1;
    {
      StoppedMount mount(folder);
      if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount can be made here";
      kill(-jobA.pid, SIGINT);
      const std::string notAnswering = "tavlenctl: quit: the file system of " + folder +
                                       " does not answer (no answer within 3 s); its daemon is "
                                       "looked for as " + folder + "\n";
      if (c.secondCtrlC) {
        // The daemon keeps its work folder in the folder: its quit waits on the mount too.
        EXPECT_TRUE(PollUntil([&] { return said("tavlenctl: quit: waiting for the daemon (pid "); },
                              c.within))
            << ReadFile(user->log).substr(logged);
        kill(-jobA.pid, SIGINT);
      }
      code = WaitExit(jobA.pid, c.within);
      EXPECT_LE(0, code) << "the job still runs " << c.within.count() << " s after Ctrl-C:\n"
                         << ReadFile(user->log).substr(logged);
      const std::string lines = ReadFile(user->log).substr(logged);
      EXPECT_NE(std::string::npos, lines.find(notAnswering)) << lines;
      // Every failure the quit says, says why.
      for (size_t at = lines.find(" failed: "); at != std::string::npos;
           at = lines.find(" failed: ", at + 1)) {
        const size_t from = at + strlen(" failed: ");
        const std::string rest = lines.substr(from, lines.find('\n', from) - from);
        EXPECT_NE(std::string::npos, rest.find_first_of("abcdefghijklmnopqrstuvwxyz")) << lines;
      }
      if (code < 0) kill(-jobA.pid, SIGKILL);
    }
    // Once the mount's server ended, what waited there ends: the job, and the daemon, which was
    // asked to quit.
    if (code < 0) WaitExit(jobA.pid);
    jobA.pid = -1;
    jobA.output.reset();
    EXPECT_TRUE(PollUntil([&] { return DaemonPids(user->home).empty(); }))
        << ReadFile(user->log).substr(logged);
  }
}

// A start on a folder whose file system stopped answering, a running job's sync moved there or a
// job's own chain: the controller gives the look a few seconds, says so and ends, with nothing
// made or recorded, where a look of its own would have held it (and the user's terminal) where
// even a kill waits.
TEST_F(StoppedFolderQuit, AStartOnAFolderWhoseFileSystemStoppedAnsweringIsRefusedWithinItsBound) {
  if (geteuid() != 0) GTEST_SKIP() << "a FUSE mount is made by root here";
  const std::string folderA = root + "/A", mounted = root + "/mounted";
  fs::create_directories(folderA);
  fs::create_directories(mounted);
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: ", 1)) << jobA.output->Text();
  const std::string list = user->home + "/.local/state/Zenvoro/sync-folders/list";
  const std::string listBefore = ReadFile(list);
  struct Case {
    const char* name;
    std::string folder;
    bool ownInstance;  // the chain of a job on the folder, not a move of A's sync
  } cases[] = {
      {"A moved onto the mount itself", mounted, false},
      {"A moved into a folder inside it", mounted + "/inner", false},
      {"a job's chain on the mount", mounted, true},
  };
  StoppedMount mount(mounted);
  if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount can be made here";
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {BinaryDir() + "/tavlenctl"};
    if (c.ownInstance)
      argv.insert(argv.end(), {"--instance", c.folder, "launch", "signin"});
    else
      argv.insert(argv.end(), {"--instance", folderA});
    argv.insert(argv.end(), {"start", c.folder});
    const Ran ran = RunWithFiles(argv, user->Env(), "/dev/null",
                                 root + "/start-" + std::to_string(row++) + ".out", "",
                                 std::chrono::seconds(30));
    EXPECT_EQ(1, ran.code) << ran.out;
    EXPECT_NE(std::string::npos,
              ran.out.find("tavlenctl: start: the file system of " + c.folder +
                           " does not answer (no answer within 3 s): nothing was made and no "
                           "sync was started\n"))
        << ran.out;
    EXPECT_EQ(listBefore, ReadFile(list));
  }
  // The running job goes on, told of nothing.
  const std::string more = "after.txt";
  WriteFile(folderA + "/" + more, "written after the refused starts");
  EXPECT_TRUE(jobA.output->WaitForTimes("up " + more, 1)) << jobA.output->Text();
  EXPECT_EQ(std::string::npos, jobA.output->Text().find("no longer syncs")) << jobA.output->Text();
}
