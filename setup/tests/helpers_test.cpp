// Instances by named mutex and event, busy files, processes by image name and path.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <vector>

#include "SetupTestSupport.h"
#include "platform/win/event.h"
#include "platform/win/named_sync.h"
#include "platform/win/process.h"
#include "setup/Instances.h"

DECLARE_EXPORT(FindInstanceByMutexName)
DECLARE_EXPORT(FindInstanceByEventName)
DECLARE_EXPORT(KillInstanceByMutexName)
DECLARE_EXPORT(KillInstanceByEventName)
DECLARE_EXPORT(FindInstanceByClassName)
DECLARE_EXPORT(WaitFileCanBeOverwritten)
DECLARE_EXPORT(WaitKillProcRunning)
DECLARE_EXPORT(IsProcRunningByFileName)
DECLARE_EXPORT(WaitForShellExecute)

namespace {

using setuptest::SetupTest;

// A child process that holds a named object open until it is told to quit (SIGTERM).
class Holder {
 public:
  Holder(const char* kind, const std::wstring& name) {
    int ready[2];
    EXPECT_EQ(0, pipe(ready));
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      HANDLE h = std::string(kind) == "mutex" ? CreateMutexW(nullptr, TRUE, name.c_str())
                                              : CreateEventW(nullptr, FALSE, FALSE, name.c_str());
      char ok = h ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(1, read(ready[0], &ok, 1));
    EXPECT_EQ(1, ok);
    close(ready[0]);
  }
  ~Holder() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The signal that ended the child (waits for its end).
  int EndSignal() {
    int status = 0;
    waitpid(pid_, &status, 0);
    ended_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

class HelpersTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    setup::SetSleepForTesting([this](DWORD ms) { sleeps_.push_back(ms); });
  }
  void TearDown() override {
    setup::SetSleepForTesting(nullptr);
    SetupTest::TearDown();
  }
  std::vector<DWORD> sleeps_;
};

TEST_F(HelpersTest, NamedInstancesAreFoundWhileHeldAndNotWhenFree) {
  struct Case {
    NsisPluginFunction find;
    const char* kind;
  } cases[] = {{FindInstanceByMutexName, "mutex"}, {FindInstanceByEventName, "event"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Call(c.find, {L"TavlenTestInstance"});
    EXPECT_EQ(L"0", R0());
    {
      Holder holder(c.kind, L"TavlenTestInstance");
      Call(c.find, {L"TavlenTestInstance"});
      EXPECT_EQ(L"1", R0());
      // The other kind of object under the same name is not the instance.
      Call(c.find == FindInstanceByMutexName ? FindInstanceByEventName : FindInstanceByMutexName,
           {L"TavlenTestInstance"});
      EXPECT_EQ(L"0", R0());
    }
    Call(c.find, {L"TavlenTestInstance"});
    EXPECT_EQ(L"0", R0());
  }
}

TEST_F(HelpersTest, AHeldInstanceIsAskedToQuitAndAFreeNameReportsNone) {
  struct Case {
    NsisPluginFunction kill;
    const char* kind;
  } cases[] = {{KillInstanceByMutexName, "mutex"}, {KillInstanceByEventName, "event"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Call(c.kill, {L"TavlenQuitMe", L"TavlenQuit"});
    EXPECT_EQ(L"0", R0());
    EXPECT_EQ(0u, host_.Depth());
    Holder holder(c.kind, L"TavlenQuitMe");
    EXPECT_EQ(std::vector<pid_t>{holder.pid()}, setup::NamedObjectHolders(c.kind, L"TavlenQuitMe"));
    Call(c.kill, {L"TavlenQuitMe", L"TavlenQuit"});
    EXPECT_EQ(L"1", R0());
    EXPECT_EQ(SIGTERM, holder.EndSignal());
  }
  // Asking leaves no object of the name behind.
  Call(FindInstanceByMutexName, {L"TavlenQuitMe"});
  EXPECT_EQ(L"0", R0());
}

TEST_F(HelpersTest, WindowClassesOfOtherProgramsAreNeverFound) {
  host_.SetVar(INST_R0, L"x");
  Call(FindInstanceByClassName, {L"TavlenDaemonMsgWnd"});
  EXPECT_EQ(L"0", R0());
  EXPECT_NE(std::string::npos,
            LogText().find("FindInstanceByClassName: no top-level window classes"));
}

TEST_F(HelpersTest, AFileIsFreeWhenAbsentAndBusyWhileAnotherHolderLocksIt) {
  std::string file = root_ + "/client.bin";
  std::wstring wide(file.begin(), file.end());
  Call(WaitFileCanBeOverwritten, {wide, L"1000"});
  EXPECT_EQ(L"1", R0());
  EXPECT_EQ(std::vector<DWORD>{200}, sleeps_);

  setuptest::WriteFile(file, "x");
  int held = open(file.c_str(), O_RDONLY);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  sleeps_.clear();
  Call(WaitFileCanBeOverwritten, {wide, L"1000"});
  EXPECT_EQ(L"0", R0());
  EXPECT_EQ(5u, sleeps_.size());  // five checks in 1000 ms
  sleeps_.clear();
  Call(WaitFileCanBeOverwritten, {wide, L"150"});
  EXPECT_EQ(1u, sleeps_.size());
  close(held);
  Call(WaitFileCanBeOverwritten, {wide, L"1000"});
  EXPECT_EQ(L"1", R0());
  // A copy of the file and its contents are untouched by the checks.
  EXPECT_EQ("x", setuptest::ReadFile(file));
}

TEST_F(HelpersTest, ProcessesAreFoundByImageNameAndEndedByImagePath) {
  // A program of our own name, so that no other process of the system matches.
  std::string image = root_ + "/tavsleeper.bin";
  ASSERT_EQ(0, system(("cp /bin/sleep '" + image + "'").c_str()));
  std::wstring wide(image.begin(), image.end());
  Call(IsProcRunningByFileName, {L"TavSleeper"});
  EXPECT_EQ(L"0", host_.Var(INST_R0));
  EXPECT_EQ(L"0", host_.Var(INST_R1));
  Call(WaitKillProcRunning, {wide, L"3000"});
  EXPECT_EQ(L"0", R0());
  EXPECT_EQ(std::vector<DWORD>{10}, sleeps_);

  HANDLE process = winplat::SpawnProcess({image, "60"});
  ASSERT_NE(nullptr, process);
  DWORD pid = GetProcessId(process);
  // The name without its extension, in any letter case, finds it; with the extension it does not.
  Call(IsProcRunningByFileName, {L"TAVSLEEPER"});
  EXPECT_EQ(L"1", host_.Var(INST_R0));
  EXPECT_EQ(std::to_wstring(pid), host_.Var(INST_R1));
  EXPECT_EQ(wide, host_.Var(INST_R2));
  Call(IsProcRunningByFileName, {L"tavsleeper.bin"});
  EXPECT_EQ(L"0", host_.Var(INST_R0));

  sleeps_.clear();
  Call(WaitKillProcRunning, {wide, L"60000"});
  EXPECT_EQ(L"1", R0());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 10000));
  CloseHandle(process);
  EXPECT_LE(sleeps_.size(), 2u);  // ended as soon as the process was gone
}

TEST_F(HelpersTest, AShellLaunchIsWaitedForUntilTheProgramEnds) {
  // The program writes its mark only after a pause: the call returns after that.
  std::string mark = root_ + "/mark";
  std::wstring parameters =
      L"-c \"sleep 0.2; echo done > '" + std::wstring(mark.begin(), mark.end()) + L"'\"";
  Call(WaitForShellExecute, {L"/bin/sh", parameters});
  EXPECT_EQ("done\n", setuptest::ReadFile(mark));
  EXPECT_EQ(0u, host_.Depth());
  Call(WaitForShellExecute, {L"", L"ignored"});  // nothing to start
  EXPECT_EQ(0u, host_.Depth());
}

}  // namespace
