// Processes: spawn, wait with a stop event, terminate, exit codes; children reaped once nobody
// holds their handle, also those of a program that ran itself again; a detached program's
// output file, refused without waiting when it is no regular file; Win32 command-line splitting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/process.h"

extern char** environ;

TEST(Process, SpawnWaitWithStopEventTerminateAndExitCode) {
  HANDLE p = winplat::SpawnProcess({"sleep", "30"});
  ASSERT_NE(p, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  // A wait on the process and a stop event ends through the event.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE both[2] = {p, stop};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
  CloseHandle(stop);

  // The process list shows it by its program name, with its image path.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == GetProcessId(p)) {
      found = true;
      EXPECT_STREQ(e.szExeFile, L"sleep");
      EXPECT_EQ(e.th32ParentProcessID, GetCurrentProcessId());
    }
  EXPECT_TRUE(found);
  CloseHandle(snap);
  wchar_t image[512];
  DWORD len = 512;
  ASSERT_TRUE(QueryFullProcessImageNameW(p, 0, image, &len));
  EXPECT_EQ(std::wstring(image).substr(std::wstring(image).rfind(L'/')), L"/sleep");

  ASSERT_TRUE(TerminateProcess(p, 7));
  EXPECT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
  // Ended (not yet reaped, its handle is open): no longer in the process list.
  snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    EXPECT_NE(e.th32ProcessID, GetProcessId(p));
  CloseHandle(snap);
  ASSERT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(p);

  HANDLE t = winplat::SpawnProcess({"/bin/sh", "-c", "exit 3"});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  GetExitCodeProcess(t, &code);
  EXPECT_EQ(code, 3u);
  CloseHandle(t);

  EXPECT_EQ(winplat::SpawnProcess({"/nonexistent/program"}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
}

namespace {

// The state letter of /proc/<pid>/stat ('Z' for an ended child nobody reaped), or 0 when there
// is no such process any more.
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// Whether the process is gone (reaped) within the bound; the state is looked at again every
// few milliseconds, as nothing signals a reap made by another thread.
bool GoneWithin(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (StateOf(pid) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling interval
  }
  return true;
}

}  // namespace

// A started program whose handle was closed while it ran has nobody to wait for it: it is reaped
// when it ends (the updater and the daemon are started so), not left a zombie until the next
// start.  A child this process started by other means keeps its exit status for its own wait.
TEST(Process, AChildWhoseHandleWasClosedIsReapedWhenItEndsAndNoOtherChildLosesItsStatus) {
  const std::vector<std::string> sleeper = {"sleep", "60"};
  pid_t own = -1;
  std::vector<char*> args = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  ASSERT_EQ(0, posix_spawnp(&own, "sleep", nullptr, nullptr, args.data(), nullptr));

  pid_t closed[3] = {};
  for (pid_t& pid : closed) {
    HANDLE p = winplat::SpawnProcess(sleeper);
    ASSERT_NE(p, nullptr);
    pid = static_cast<pid_t>(GetProcessId(p));
    CloseHandle(p);
  }
  // One ends soon after the close, one much later, one with the other child: each goes.
  ASSERT_EQ(0, kill(closed[0], SIGKILL));
  EXPECT_TRUE(GoneWithin(closed[0], std::chrono::seconds(10))) << StateOf(closed[0]);
  ASSERT_EQ(0, kill(closed[1], SIGTERM));
  EXPECT_TRUE(GoneWithin(closed[1], std::chrono::seconds(10))) << StateOf(closed[1]);
  ASSERT_EQ(0, kill(own, SIGTERM));
  ASSERT_EQ(0, kill(closed[2], SIGKILL));
  EXPECT_TRUE(GoneWithin(closed[2], std::chrono::seconds(10))) << StateOf(closed[2]);

  int status = 0;
  ASSERT_EQ(own, waitpid(own, &status, 0)) << "the other child's status was taken";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // A child whose handle is still open stays for its holder, who reads its code.
  HANDLE kept = winplat::SpawnProcess({"/bin/sh", "-c", "exit 5"});
  ASSERT_NE(kept, nullptr);
  const pid_t keptPid = static_cast<pid_t>(GetProcessId(kept));
  HANDLE another = winplat::SpawnProcess(sleeper);  // the reaper runs meanwhile
  ASSERT_NE(another, nullptr);
  const pid_t anotherPid = static_cast<pid_t>(GetProcessId(another));
  CloseHandle(another);
  EXPECT_EQ(WaitForSingleObject(kept, 10000), WAIT_OBJECT_0);
  kill(anotherPid, SIGKILL);
  EXPECT_TRUE(GoneWithin(anotherPid, std::chrono::seconds(10)));
  EXPECT_EQ('Z', StateOf(keptPid)) << "ended, left for its holder";
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(kept, &code));
  EXPECT_EQ(5u, code);
  CloseHandle(kept);
  EXPECT_EQ(0, StateOf(keptPid));
}

// A program that ran itself again (exec) keeps the children of its former program, which nothing
// in it started: once it has taken them over, each is reaped when it ends.  A shell stands in for
// the former program: it starts a child and then becomes the new one.
TEST(Process, ChildrenOfTheFormerProgramAreReapedOnceTheNewProgramTookThemOver) {
  const char* bin = getenv("TAVLEN_TEST_BINARY_DIR");
  const std::string program = std::string(bin ? bin : ".") + "/platform_win_restarted_child";
  int in[2], out[2];
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                             const_cast<char*>("sleep 60 >/dev/null & echo $!; exec \"$0\""),
                             const_cast<char*>(program.c_str()), nullptr};
  pid_t restarted = -1;
  ASSERT_EQ(0, posix_spawn(&restarted, "/bin/sh", &actions, nullptr, args.data(), environ));
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  FILE* said = fdopen(out[0], "r");
  ASSERT_NE(nullptr, said);
  char line[64] = {};
  ASSERT_NE(nullptr, fgets(line, sizeof line, said));
  const pid_t former = static_cast<pid_t>(std::atoi(line));
  ASSERT_GT(former, 0);
  ASSERT_NE(nullptr, fgets(line, sizeof line, said)) << "the new program never started";
  EXPECT_STREQ("ready\n", line);

  ASSERT_EQ(0, kill(former, SIGKILL));
  EXPECT_TRUE(GoneWithin(former, std::chrono::seconds(10))) << StateOf(former);
  close(in[1]);
  int status = 0;
  ASSERT_EQ(restarted, waitpid(restarted, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fclose(said);
}

TEST(Process, CommandLineSplitsByTheWin32Rules) {
  struct Case {
    std::wstring line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"a b  c", {L"a", L"b", L"c"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"a\\\\\"b c\"", {L"a\\b c"}},
      {L"a\\\"b", {L"a\"b"}},
      {L"a\\b", {L"a\\b"}},
      {L"\"x\"\"y\"", {L"x\"y"}},
      {L"-tavlen; rm -rf /", {L"-tavlen;", L"rm", L"-rf", L"/"}},
      {L"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(winplat::CommandLineToArgs(c.line), c.args) << c.line.size();
}

namespace {

// A temporary folder for one test, removed with what it holds.
struct TempFolder {
  TempFolder() {
    char pattern[] = "/tmp/process_outXXXXXX";
    const char* made = mkdtemp(pattern);
    path = made ? made : "";
  }
  ~TempFolder() {
    if (path.empty()) return;
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  std::string path;
};

}  // namespace

// A detached program's output goes to a regular file only.  A FIFO there is refused at once:
// opened for writing by the child before its program ran, it held the starting process inside
// its spawn, deaf to signals, until someone read it.  A regular file gets the output appended.
TEST(Process, ADetachedProgramsOutputIsARegularFileAndAFifoThereIsRefusedWithoutWaiting) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string fifo = temp.path + "/out.fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  auto spawned = std::async(std::launch::async, [&] {
    HANDLE p = winplat::SpawnDetached({"/bin/true"}, fifo);
    const DWORD error = GetLastError();
    if (p) CloseHandle(p);
    return std::make_pair(p != nullptr, error);
  });
  const bool refused = spawned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(refused) << "held for 10 s by a FIFO nobody reads";
  if (!refused) {
    // Lets the held child's open end, so that the spawn returns and the test can finish.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    spawned.wait();
    if (reader >= 0) close(reader);
  } else {
    const auto result = spawned.get();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(ERROR_NOT_SUPPORTED, result.second);
  }

  const std::string file = temp.path + "/out.txt";
  std::ofstream(file) << "before\n";
  HANDLE p = winplat::SpawnDetached({"/bin/sh", "-c", "echo out; echo err >&2"}, file);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
  CloseHandle(p);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ("before\nout\nerr\n", text);
}

// A detached program starts with the signals a shell ignores for its background commands
// (SIGINT, SIGQUIT) at their defaults, whoever started it in the background.
TEST(Process, ADetachedProgramStartsWithoutTheBackgroundsIgnoredSignals) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string file = temp.path + "/ignored.txt";
  struct sigaction ignore = {}, oldInt = {}, oldQuit = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &oldInt);
  sigaction(SIGQUIT, &ignore, &oldQuit);
  HANDLE p = winplat::SpawnDetached({"/bin/sh", "-c", "exec grep ^SigIgn: /proc/self/status"}, file);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
  CloseHandle(p);
  std::ifstream in(file);
  std::string label, mask;
  ASSERT_TRUE(in >> label >> mask) << "nothing read from " << file;
  const unsigned long long ignored = std::stoull(mask, nullptr, 16);
  for (int sig : {SIGINT, SIGQUIT})
    EXPECT_EQ(0ull, ignored & (1ull << (sig - 1))) << strsignal(sig) << " ignored: " << mask;
}

// What stands at an output file, named when it is not a regular file; nothing is opened for
// writing but a regular file, which is made 0600 when missing.  A link is never followed: one to
// a name that does not exist would have the file made at its target, outside the folder given.
TEST(Process, AnOutputFileIsOpenedOnlyWhenItIsARegularFileOrNone) {
  TempFolder temp;
  ASSERT_FALSE(temp.path.empty());
  const std::string fifo = temp.path + "/fifo", folder = temp.path + "/folder";
  const std::string socketPath = temp.path + "/socket";
  const std::string dangling = temp.path + "/dangling", missing = temp.path + "/elsewhere.out";
  const std::string toFile = temp.path + "/to-file", file = temp.path + "/file.out";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, symlink(missing.c_str(), dangling.c_str()));
  std::ofstream(file) << "kept\n";
  ASSERT_EQ(0, symlink(file.c_str(), toFile.c_str()));
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(0, bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  // A FIFO that someone reads is refused all the same.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const struct {
    std::string path;
    const char* kind;
  } refused[] = {{fifo, "a FIFO"},
                 {folder, "a folder"},
                 {socketPath, "a socket"},
                 {dangling, "a symbolic link"},
                 {toFile, "a symbolic link"}};
  for (const auto& c : refused) {
    const char* kind = nullptr;
    EXPECT_EQ(-1, winplat::OpenOutputFile(c.path, &kind)) << c.path;
    ASSERT_NE(nullptr, kind) << c.path;
    EXPECT_STREQ(c.kind, kind);
  }
  close(reader);
  close(sock);
  // Neither link's target was made or written.
  struct stat target;
  EXPECT_NE(0, lstat(missing.c_str(), &target));
  ASSERT_EQ(0, stat(file.c_str(), &target));
  EXPECT_EQ(5, target.st_size);
  // Nor does a detached program start with its output there.
  EXPECT_EQ(nullptr, winplat::SpawnDetached({"/bin/true"}, dangling));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
  EXPECT_NE(0, lstat(missing.c_str(), &target));

  const char* kind = "unset";
  const std::string made = temp.path + "/made.out";
  const int fd = winplat::OpenOutputFile(made, &kind);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(nullptr, kind);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  kind = "unset";
  EXPECT_EQ(-1, winplat::OpenOutputFile(temp.path + "/no/such/folder/out", &kind));
  EXPECT_EQ(nullptr, kind);
  EXPECT_EQ(ENOENT, errno);
}
