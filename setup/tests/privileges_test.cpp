// The desktop session's user, programs started as that user, elevated or through the signed
// companion, the version and account answers, and firewall rules.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <pwd.h>

#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../../base/tests/signing_fixture.h"
#include "SetupTestSupport.h"
#include "platform/win/error_codes.h"
#include "setup/DesktopUser.h"
#include "setup/Firewall.h"

DECLARE_EXPORT(RunAsStandardUser)
DECLARE_EXPORT(StartWithRunas)
DECLARE_EXPORT(RestartProcessWithRunas)
DECLARE_EXPORT(IsAdmin)
DECLARE_EXPORT(IsVistaSystemOrLater)
DECLARE_EXPORT(GetWinVersion)
DECLARE_EXPORT(GetRealAccountAppDataPath)
DECLARE_EXPORT(GetRealAccountrStartupPath)
DECLARE_EXPORT(OpenFirewall)
DECLARE_EXPORT(RemoveFirewall)
DECLARE_EXPORT(UnLockWin7Taskbar)

namespace {

using setuptest::SetupTest;

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);

struct Launch {
  std::vector<std::string> argv;
  std::string as;  // the user switched to, "" for none
};

class PrivilegesTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    sessions_ = root_ + "/sessions";
    mkdir(sessions_.c_str(), 0755);
    setup::SetRuntimeRootForTesting(sessions_);
    setup::SetLauncherForTesting(
        [this](const std::vector<std::string>& argv, const setup::DesktopUser* as, bool, int*) {
          launches_.push_back(Launch{argv, as ? as->name : ""});
          return S_OK;
        });
  }
  void TearDown() override {
    setup::SetLauncherForTesting(nullptr);
    setup::SetRuntimeRootForTesting("");
    setup::SetEffectiveUidForTesting(-1);
    setup::SetX11SocketFolderForTesting("");
    setup::SetRunLimitForTesting(std::chrono::milliseconds(0));
    unsetenv("TAVLEN_TRUST_ANCHORS");
    unsetenv("TAVLEN_ROOTS_SECRET");
    SetupTest::TearDown();
  }
  // A session of an account other than root: its runtime folder with a bus socket and, for a
  // graphical one, a Wayland display's socket.
  bool AddSession(uid_t uid, bool graphical = true) {
    std::string folder = sessions_ + "/" + std::to_string(uid);
    mkdir(folder.c_str(), 0700);
    bool ok = MakeSocket(folder + "/bus", uid);
    if (graphical) ok = ok && MakeSocket(folder + "/wayland-0", uid);
    return ok && chown(folder.c_str(), uid, uid) == 0;
  }
  static bool MakeSocket(const std::string& path, uid_t owner) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              chown(path.c_str(), owner, owner) == 0;
    close(fd);
    return ok;
  }
  static std::string NameOf(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : "";
  }
  std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  std::string sessions_;
  std::vector<Launch> launches_;
};

// The account used as "the desktop user": any account other than root that the system knows.
uid_t OtherAccount() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

TEST_F(PrivilegesTest, AsRootTheProgramRunsAsTheSessionsUserOrNotAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a session folder to another account needs root";
  setup::SetEffectiveUidForTesting(0);
  setup::DesktopUser user;
  EXPECT_FALSE(setup::FindDesktopUser(&user));
  // Without a session user, root does not start the user's program as itself.
  EXPECT_EQ(kAccessDenied, setup::RunAppAsUserInternal({"/usr/bin/true"}));
  EXPECT_TRUE(launches_.empty());
  ASSERT_TRUE(AddSession(OtherAccount()));
  ASSERT_TRUE(setup::FindDesktopUser(&user));
  EXPECT_EQ(OtherAccount(), user.uid);
  EXPECT_EQ(sessions_ + "/" + std::to_string(OtherAccount()), user.runtimeFolder);
  EXPECT_EQ(S_OK, setup::RunAppAsUserInternal({"/usr/bin/true"}));
  // An ordinary user starts programs as itself.
  setup::SetEffectiveUidForTesting(OtherAccount());
  EXPECT_EQ(S_OK, setup::RunAppAsUserInternal({"/usr/bin/true"}));
  ASSERT_EQ(2u, launches_.size());
  EXPECT_EQ(NameOf(OtherAccount()), launches_[0].as);
  EXPECT_EQ("", launches_[1].as);
  EXPECT_EQ(E_INVALIDARG, setup::RunAppAsUserInternal({}));
}

// Another local user makes a second desktop with one socket in the X displays' folder, which
// anyone may write: then there is no user to start the program as, and root starts nothing.
// A user found once is acted on, whatever sessions came meanwhile.
TEST_F(PrivilegesTest, AsRootTheStandardUsersProgramNeverRunsAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "giving session folders to other accounts needs root";
  setup::SetEffectiveUidForTesting(0);
  struct passwd* daemonAccount = getpwnam("daemon");
  const uid_t second = daemonAccount ? daemonAccount->pw_uid : 1;
  const std::string x11 = root_ + "/x11";
  mkdir(x11.c_str(), 01777);
  setup::SetX11SocketFolderForTesting(x11);
  const std::string program = root_ + "/tavlen_daemon";
  ASSERT_TRUE(AddSession(OtherAccount()));
  setup::DesktopUser found;
  ASSERT_TRUE(setup::FindDesktopUser(&found));
  // The other user's login (no display of its own yet), then its one socket.
  ASSERT_TRUE(AddSession(second, false));
  ASSERT_TRUE(MakeSocket(x11 + "/X5", second));
  const struct {
    const char* what;
    bool sessionsGone;
  } cases[] = {
      {"two desktop users", false},
      {"no desktop user", true},
  };
  for (const auto& c : cases) {
    if (c.sessionsGone) std::filesystem::remove_all(sessions_);
    mkdir(sessions_.c_str(), 0755);
    const std::string logBefore = LogText();
    Call(RunAsStandardUser, {W(program)});
    EXPECT_TRUE(launches_.empty()) << c.what << ": " << launches_.size() << " started";
    const std::string log = LogText().substr(logBefore.size());
    EXPECT_NE(std::string::npos,
              log.find("RunAsStandardUser " + program +
                       " refused: no single desktop session user to start it as"))
        << c.what << ": " << log;
  }
  EXPECT_EQ(S_OK, setup::RunAsDesktopUser(found, {program}));
  ASSERT_EQ(1u, launches_.size());
  EXPECT_EQ(NameOf(OtherAccount()), launches_[0].as);
}

TEST_F(PrivilegesTest, TheDesktopUserIsTheOneWithADisplayAndNeverAGuess) {
  if (geteuid() != 0) GTEST_SKIP() << "giving session folders to other accounts needs root";
  struct passwd* daemonAccount = getpwnam("daemon");
  uid_t second = daemonAccount ? daemonAccount->pw_uid : 1;
  std::string x11 = root_ + "/x11";
  mkdir(x11.c_str(), 01777);
  setup::SetX11SocketFolderForTesting(x11);
  setup::DesktopUser user;
  // An ssh login has a runtime folder with a bus socket, but no display.
  ASSERT_TRUE(AddSession(second, false));
  EXPECT_FALSE(setup::FindDesktopUser(&user)) << "an ssh login is no desktop";
  // A Wayland session beside it: its user.
  ASSERT_TRUE(AddSession(OtherAccount()));
  ASSERT_TRUE(setup::FindDesktopUser(&user));
  EXPECT_EQ(OtherAccount(), user.uid);
  // The ssh user starts an X display of its own as well: two desktops, no guess.
  ASSERT_TRUE(MakeSocket(x11 + "/X1", second));
  EXPECT_FALSE(setup::FindDesktopUser(&user));
  // With the Wayland session gone, the X display's owner is the desktop user.
  std::filesystem::remove_all(sessions_ + "/" + std::to_string(OtherAccount()));
  ASSERT_TRUE(setup::FindDesktopUser(&user));
  EXPECT_EQ(second, user.uid);
  setup::SetX11SocketFolderForTesting("");
}

// The session's user by name: the process runs as that user, or as another account.
TEST_F(PrivilegesTest, IsAdminAnswersWhetherTheProcessRunsAsTheSessionsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a session folder to another account needs root";
  ASSERT_TRUE(AddSession(OtherAccount()));
  const struct {
    long euid;
    const wchar_t* answer;
  } cases[] = {
      {static_cast<long>(OtherAccount()), L"1"},  // the session's own user
      {0, L"0"},                                  // root, elevated by another account
  };
  for (const auto& c : cases) {
    setup::SetEffectiveUidForTesting(c.euid);
    Call(IsAdmin, {});
    EXPECT_EQ(c.answer, PopResult()) << c.euid;
  }
}

TEST_F(PrivilegesTest, AProgramStartedAsTheSessionsUserReallyRunsAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  setup::SetLauncherForTesting(nullptr);
  setup::SetEffectiveUidForTesting(0);
  ASSERT_TRUE(AddSession(OtherAccount()));
  chmod(root_.c_str(), 0711);  // the other account reaches its output file
  std::string out = root_ + "/whoami.txt";
  int fd = open(out.c_str(), O_CREAT | O_WRONLY, 0666);
  close(fd);
  chmod(out.c_str(), 0666);
  int code = -1;
  ASSERT_EQ(S_OK,
            setup::RunAppAsUserInternal(
                {"/bin/sh", "-c", "id -u > \"$0\"; echo \"$HOME\" >> \"$0\"", out}, true, &code));
  EXPECT_EQ(0, code);
  std::string text = setuptest::ReadFile(out);
  EXPECT_EQ(0u, text.find(std::to_string(OtherAccount()) + "\n")) << text;
  // A program that cannot be started is reported, not taken for started.
  EXPECT_NE(S_OK, setup::RunAppAsUserInternal({"/nonexistent/program"}, true, &code));
}

// What the stand-in program reports of itself: its pid, its session and where its descriptors 0
// to 2 lead, one line into the file named by its $0.
const char kReportSelf[] =
    "set -- \"$0\" $(cat /proc/$$/stat); out=$1; "
    "echo \"$$ $7 $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\""
    " > \"$out\"; echo relayed; echo relayed-error >&2";

// Reads the FIFO at path until its writer closes it (at most the bound); "" when none came.
std::string ReadFifo(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::string text;
  if (fd < 0) return text;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n == 0 || (p.revents & POLLHUP && n <= 0)) break;
  }
  close(fd);
  return text;
}

// A program started for the session's user, waited for or not, never shares the starter's
// session or terminal: it leads a session of its own, reads from /dev/null, and writes to
// /dev/null, or, when waited for, to pipes whose bytes reach the starter's own output.
TEST_F(PrivilegesTest, AStartedProgramHasASessionOfItsOwnAndNoneOfTheStartersDescriptors) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  setup::SetLauncherForTesting(nullptr);
  setup::SetEffectiveUidForTesting(0);
  chmod(root_.c_str(), 0711);  // the other account reaches its report
  const struct {
    const char* what;
    bool sessionUser, wait;
  } cases[] = {
      {"as the starter, not waited for", false, false},  // before any session is there
      {"as the session's user, not waited for", true, false},
      {"as the session's user, waited for", true, true},
  };
  bool sessionAdded = false;
  for (const auto& c : cases) {
    if (c.sessionUser && !sessionAdded) {
      ASSERT_TRUE(sessionAdded = AddSession(OtherAccount()));
    }
    // Root starts programs only for the session's user; the starter's own start is an ordinary
    // user's.
    setup::SetEffectiveUidForTesting(c.sessionUser ? 0 : static_cast<long>(OtherAccount()));
    const std::string report = root_ + "/report";
    unlink(report.c_str());
    ASSERT_EQ(0, mkfifo(report.c_str(), 0666));
    chmod(report.c_str(), 0666);
    // The waited program's output and errors land in a file standing in for this process's own.
    const std::string relayed = root_ + "/relayed";
    const int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
    const int capture = open(relayed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(capture, 0);
    dup2(capture, STDOUT_FILENO);
    dup2(capture, STDERR_FILENO);
    close(capture);
    std::promise<std::string> line;
    std::thread reader([&] { line.set_value(ReadFifo(report)); });
    int code = -1;
    const HRESULT started =
        setup::RunAppAsUserInternal({"/bin/sh", "-c", kReportSelf, report}, c.wait, &code);
    const std::string text = line.get_future().get();
    reader.join();
    fflush(stdout);
    dup2(saved[0], STDOUT_FILENO);
    dup2(saved[1], STDERR_FILENO);
    close(saved[0]);
    close(saved[1]);
    ASSERT_EQ(S_OK, started) << c.what;
    std::istringstream in(text);
    long pid = 0, session = 0;
    std::string fd0, fd1, fd2;
    ASSERT_TRUE(in >> pid >> session >> fd0 >> fd1 >> fd2) << c.what << ": " << text;
    EXPECT_EQ(pid, session) << c.what << ": the program leads a session of its own";
    EXPECT_NE(static_cast<long>(getsid(0)), session) << c.what;
    EXPECT_EQ("/dev/null", fd0) << c.what;
    if (c.wait) {
      EXPECT_EQ(0, code) << c.what;
      EXPECT_EQ(0u, fd1.rfind("pipe:", 0)) << c.what << ": " << fd1;
      EXPECT_EQ(0u, fd2.rfind("pipe:", 0)) << c.what << ": " << fd2;
      const std::string copied = setuptest::ReadFile(relayed);
      EXPECT_NE(std::string::npos, copied.find("relayed\n")) << copied;
      EXPECT_NE(std::string::npos, copied.find("relayed-error\n")) << copied;
    } else {
      EXPECT_EQ("/dev/null", fd1) << c.what;
      EXPECT_EQ("/dev/null", fd2) << c.what;
    }
  }
}

// What a started program reports of its place, one line written whole into the file named by
// its $0: its pid, its session, its controlling terminal (0: none), whether /dev/tty opens for
// it, and where its descriptors 0 to 2 lead.
const char kReportPlace[] =
    "set -- \"$0\" $(cat /proc/$$/stat); out=$1; tty=none; "
    "if (: </dev/tty) 2>/dev/null; then tty=/dev/tty; fi; "
    "echo \"$$ $7 $8 $tty $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
    "$(readlink /proc/$$/fd/2)\" > \"$out.new\" && mv \"$out.new\" \"$out\"";

// The text of a file once it is there, waited for up to 30 s; "" when it did not come.
std::string WaitForFile(const std::string& path) {
  for (int tries = 0; tries < 3000; ++tries) {
    if (access(path.c_str(), F_OK) == 0) return setuptest::ReadFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// Whether process pid ended within 30 s (reaped here), with exit status 0.
bool EndsWell(pid_t pid) {
  for (int tries = 0; tries < 3000; ++tries) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

// Root's shell in a terminal starts a program for the session's user, waited for or not.  That
// user may trace the program and push lines into any terminal it reaches, to be read by root's
// shell: it has no controlling terminal, a session of its own, and no descriptor on the
// terminal.
TEST_F(PrivilegesTest, AProgramStartedFromRootsTerminalCannotReachIt) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  setup::SetLauncherForTesting(nullptr);
  setup::SetEffectiveUidForTesting(0);
  ASSERT_TRUE(AddSession(OtherAccount()));
  chmod(root_.c_str(), 0711);  // the other account reaches its report
  const std::string reports = root_ + "/reports";
  mkdir(reports.c_str(), 0777);
  chmod(reports.c_str(), 0777);
  for (bool wait : {true, false}) {
    const std::string what = wait ? "waited for" : "not waited for";
    const std::string report = reports + (wait ? "/waited" : "/started");
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
      // A session whose controlling terminal is on descriptors 0 to 2.
      const int master = posix_openpt(O_RDWR | O_NOCTTY);
      if (setsid() < 0 || master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(2);
      const int terminal = open(ptsname(master), O_RDWR);
      if (terminal < 0) _exit(2);
      for (int fd = 0; fd < 3; ++fd) dup2(terminal, fd);
      int code = -1;
      const HRESULT started =
          setup::RunAppAsUserInternal({"/bin/sh", "-c", kReportPlace, report}, wait, &code);
      _exit(started == S_OK && (!wait || code == 0) ? 0 : 1);
    }
    EXPECT_TRUE(EndsWell(shell)) << what;
    std::istringstream in(WaitForFile(report));
    long pid = 0, session = 0, tty = -1;
    std::string devTty, fd0, fd1, fd2;
    ASSERT_TRUE(in >> pid >> session >> tty >> devTty >> fd0 >> fd1 >> fd2) << what;
    EXPECT_EQ(pid, session) << what << ": the program leads a session of its own";
    EXPECT_NE(static_cast<long>(shell), session) << what << ": it is in root's session";
    EXPECT_EQ(0, tty) << what << ": it has a controlling terminal";
    EXPECT_EQ("none", devTty) << what;
    EXPECT_EQ("/dev/null", fd0) << what;
    for (const std::string& fd : {fd1, fd2})
      EXPECT_TRUE(fd == "/dev/null" || fd.rfind("pipe:", 0) == 0) << what << ": " << fd;
  }
}

// The user may stop what root waits for (or keep it busy): root waits until its limit, then
// ends the program.
TEST_F(PrivilegesTest, RootWaitsForTheUsersStoppedProgramOnlyUntilItsLimit) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  setup::SetLauncherForTesting(nullptr);
  setup::SetEffectiveUidForTesting(0);
  setup::SetRunLimitForTesting(std::chrono::milliseconds(500));
  ASSERT_TRUE(AddSession(OtherAccount()));
  chmod(root_.c_str(), 0711);  // the other account reaches its file
  const std::string pidFile = root_ + "/pid";
  close(open(pidFile.c_str(), O_CREAT | O_WRONLY, 0666));
  chmod(pidFile.c_str(), 0666);
  int code = -1;
  auto run = std::async(std::launch::async, [&] {
    return setup::RunAppAsUserInternal({"/bin/sh", "-c", "echo $$ > \"$0\"; kill -STOP $$", pidFile},
                                       true, &code);
  });
  const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const pid_t pid = static_cast<pid_t>(std::atol(setuptest::ReadFile(pidFile).c_str()));
  if (!ended && pid > 0) kill(pid, SIGKILL);  // the wait ends, for the test to go on
  EXPECT_TRUE(ended) << "root still waits for the stopped program";
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_TIMEOUT), run.get());
  ASSERT_GT(pid, 0);
  EXPECT_NE(0, kill(pid, 0)) << "the stopped program still runs";
}

// The text of a file under /proc ("" when its process has gone meanwhile).
std::string ReadProcFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The process whose command line is exactly args, waited for up to 30 s; 0 when none came.
pid_t FindProcess(const std::vector<std::string>& args) {
  std::string wanted;
  for (const auto& a : args) wanted += a + '\0';
  for (int tries = 0; tries < 3000; ++tries) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (ReadProcFile("/proc/" + name + "/cmdline") == wanted) return std::stoi(name);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Waits up to 30 s until process pid sleeps in its timer wait: its start-up (the loader's
// descriptors) is over.
bool WaitUntilAsleep(pid_t pid) {
  for (int tries = 0; tries < 3000; ++tries) {
    std::istringstream in(ReadProcFile("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    if (in >> number && (number == SYS_clock_nanosleep || number == SYS_nanosleep)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The descriptors a process holds, by number.
std::set<int> DescriptorsOf(pid_t pid) {
  std::set<int> fds;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    fds.insert(std::stoi(entry.path().filename()));
  return fds;
}

// A process's environment, by name.
std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::map<std::string, std::string> env;
  std::istringstream in(ReadProcFile("/proc/" + std::to_string(pid) + "/environ"));
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    const size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  return env;
}

// What an installer run as root holds reaches none of the programs it starts: no descriptor
// above 2 (its open files), and for the session's user no variable of root's environment but an
// environment of that user's own.
TEST_F(PrivilegesTest, AStartedProgramGetsNoneOfTheStartersOpenFilesNorItsEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  setup::SetLauncherForTesting(nullptr);
  setup::SetEffectiveUidForTesting(0);
  const std::string x11 = root_ + "/x11";
  mkdir(x11.c_str(), 0755);
  setup::SetX11SocketFolderForTesting(x11);
  // Root's open file (no close-on-exec, as a shell's redirection leaves it) and a secret of its
  // environment.
  const int secret = open((root_ + "/root-only").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(secret, 0);
  const int high = fcntl(secret, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  setenv("TAVLEN_ROOTS_SECRET", "root-only", 1);
  const struct {
    const char* what;
    bool sessionUser, wait;
  } cases[] = {
      {"as the starter, not waited for", false, false},  // before any session is there
      {"as the session's user, not waited for", true, false},
      {"as the session's user, waited for", true, true},
  };
  bool sessionAdded = false;
  int round = 0;
  for (const auto& c : cases) {
    if (c.sessionUser && !sessionAdded) {
      ASSERT_TRUE(sessionAdded = AddSession(OtherAccount()));
      ASSERT_TRUE(MakeSocket(x11 + "/X7", OtherAccount()));
    }
    setup::SetEffectiveUidForTesting(c.sessionUser ? 0 : static_cast<long>(OtherAccount()));
    // A stand-in that waits to be looked at; its arguments make it unique.
    const std::vector<std::string> program = {
        "/bin/sleep", "86400." + std::to_string(getpid()) + std::to_string(++round)};
    int code = -1;
    auto started = std::async(std::launch::async, [&] {
      return setup::RunAppAsUserInternal(program, c.wait, &code);
    });
    const pid_t pid = FindProcess(program);
    ASSERT_NE(0, pid) << c.what;
    EXPECT_TRUE(WaitUntilAsleep(pid)) << c.what;
    const std::set<int> fds = DescriptorsOf(pid);
    const std::map<std::string, std::string> env = EnvironmentOf(pid);
    kill(pid, SIGKILL);
    EXPECT_EQ(S_OK, started.get()) << c.what;
    EXPECT_EQ((std::set<int>{0, 1, 2}), fds) << c.what;
    if (!c.sessionUser) continue;
    EXPECT_EQ(0u, env.count("TAVLEN_ROOTS_SECRET")) << c.what;
    const std::string runtime = sessions_ + "/" + std::to_string(OtherAccount());
    struct passwd* pw = getpwuid(OtherAccount());
    ASSERT_NE(nullptr, pw);
    const std::map<std::string, std::string> expected = {
        {"HOME", pw->pw_dir},
        {"USER", pw->pw_name},
        {"LOGNAME", pw->pw_name},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"XDG_RUNTIME_DIR", runtime},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"DISPLAY", ":7"},
    };
    EXPECT_EQ(expected, env) << c.what;
  }
  close(secret);
  close(high);
}

TEST_F(PrivilegesTest, RunAsAdministratorGoesThroughPkexecWithAnArgumentVector) {
  Call(StartWithRunas, {L"/opt/Tavlen Desk/tool; rm -rf ~"});
  EXPECT_EQ(L"1", R0());
  ASSERT_EQ(1u, launches_.size());
  EXPECT_EQ((std::vector<std::string>{"pkexec", "/opt/Tavlen Desk/tool; rm -rf ~"}),
            launches_[0].argv);
  EXPECT_NE(std::string::npos, LogText().find("ShellExecute /opt/Tavlen Desk/tool; rm -rf ~ 1"));
  Call(StartWithRunas, {L""});
  EXPECT_EQ(L"0", R0());
  Call(RestartProcessWithRunas, {});
  EXPECT_EQ(L"0", R0());
  EXPECT_EQ(1u, launches_.size());
}

// The installer runs as an ordinary user in these: root starts no program without a desktop
// user to start it as.
TEST_F(PrivilegesTest, TheCompanionBesideTheProgramRunsOnlyWhenItsSignatureIsTrusted) {
  setup::SetEffectiveUidForTesting(OtherAccount());
  std::string folder = root_ + "/client";
  mkdir(folder.c_str(), 0755);
  std::string companion = folder + "/RunAsStandardUser";
  setuptest::WriteFile(companion, "#!/bin/sh\n");
  chmod(companion.c_str(), 0755);
  std::string program = folder + "/tavlen_daemon";

  // Unsigned: the program is started for the session user directly, not through the companion.
  Call(RunAsStandardUser, {L"\"" + W(program) + L"\""});
  ASSERT_EQ(1u, launches_.size());
  EXPECT_EQ(std::vector<std::string>{program}, launches_[0].argv);
  EXPECT_NE(std::string::npos, LogText().find("signature is not trusted"));

  // Signed by a signer the trust anchors accept: the companion gets the program's path.
  TestCert ca, signer, stranger;
  MakeCert(ca, "Test Root", nullptr, true);
  MakeCert(signer, "Zenvoro", &ca, false);
  ASSERT_TRUE(WritePem(ca, root_ + "/anchors.pem"));
  setenv("TAVLEN_TRUST_ANCHORS", (root_ + "/anchors.pem").c_str(), 1);
  MakeCert(stranger, "Stranger", nullptr, false);
  ASSERT_TRUE(SignFile(companion, stranger));
  Call(RunAsStandardUser, {W(program)});
  ASSERT_EQ(2u, launches_.size());
  EXPECT_EQ(std::vector<std::string>{program}, launches_[1].argv);

  ASSERT_TRUE(SignFile(companion, signer));
  Call(RunAsStandardUser, {L"'" + W(program) + L"'"});
  ASSERT_EQ(3u, launches_.size());
  EXPECT_EQ((std::vector<std::string>{companion, program}), launches_[2].argv);
  // A changed companion no longer matches its signature.
  setuptest::WriteFile(companion, "#!/bin/sh\necho changed\n");
  Call(RunAsStandardUser, {W(program)});
  ASSERT_EQ(4u, launches_.size());
  EXPECT_EQ(std::vector<std::string>{program}, launches_[3].argv);
}

// A trusted authority is not enough: the certificate must be made for code and name the maker.
TEST_F(PrivilegesTest, TheCompanionNeedsACodeSigningCertificateInTheMakersName) {
  setup::SetEffectiveUidForTesting(OtherAccount());
  std::string folder = root_ + "/client";
  mkdir(folder.c_str(), 0755);
  std::string companion = folder + "/RunAsStandardUser", program = folder + "/tavlen_daemon";
  setuptest::WriteFile(companion, "#!/bin/sh\n");
  chmod(companion.c_str(), 0755);
  TestCert ca, otherName, mailOnly, maker;
  MakeCert(ca, "Public Root", nullptr, true);
  ASSERT_TRUE(WritePem(ca, root_ + "/anchors.pem"));
  setenv("TAVLEN_TRUST_ANCHORS", (root_ + "/anchors.pem").c_str(), 1);
  MakeCert(otherName, "Some Shop Ltd.", &ca, false);
  MakeCert(mailOnly, "Zenvoro", &ca, false);
  // The same name, but a certificate for mail: its usage is replaced and it is signed again.
  X509_EXTENSION_free(X509_delete_ext(
      mailOnly.cert, X509_get_ext_by_NID(mailOnly.cert, NID_ext_key_usage, -1)));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.cert, mailOnly.cert, nullptr, nullptr, 0);
  X509_EXTENSION* mail = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "emailProtection");
  X509_add_ext(mailOnly.cert, mail, -1);
  X509_EXTENSION_free(mail);
  X509_sign(mailOnly.cert, ca.key, EVP_sha256());
  MakeCert(maker, "Zenvoro", &ca, false);
  const struct {
    const char* what;
    TestCert* signer;
    bool companionRuns;
  } cases[] = {
      {"another company's certificate", &otherName, false},
      {"the maker's name on a mail certificate", &mailOnly, false},
      {"the maker's code-signing certificate", &maker, true},
  };
  for (const auto& c : cases) {
    launches_.clear();
    ASSERT_TRUE(SignFile(companion, *c.signer)) << c.what;
    Call(RunAsStandardUser, {W(program)});
    ASSERT_EQ(1u, launches_.size()) << c.what;
    EXPECT_EQ(c.companionRuns ? (std::vector<std::string>{companion, program})
                              : std::vector<std::string>{program},
              launches_[0].argv)
        << c.what;
  }
}

TEST_F(PrivilegesTest, VersionAndAccountAnswers) {
  Call(IsVistaSystemOrLater, {});
  EXPECT_EQ(L"1", R0());
  Call(GetWinVersion, {});
  EXPECT_EQ(L"win10", PopResult());
  Call(IsAdmin, {});
  EXPECT_EQ(L"1", PopResult()) << "no other session: the process's own user";
  EXPECT_NE(std::string::npos, LogText().find("IsAdmin: strSysUserName = "));
  // The process's own user: its own folders.
  setup::SetEffectiveUidForTesting(-1);
  Call(GetRealAccountAppDataPath, {});
  EXPECT_EQ(W(root_ + "/data"), PopResult());
  Call(GetRealAccountrStartupPath, {});
  EXPECT_EQ(W(root_ + "/config/autostart"), PopResult());
}

TEST_F(PrivilegesTest, AsRootTheSessionUsersFoldersAreUnderThatUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a session folder to another account needs root";
  ASSERT_TRUE(AddSession(OtherAccount()));
  setup::SetEffectiveUidForTesting(0);
  struct passwd* pw = getpwuid(OtherAccount());
  ASSERT_NE(nullptr, pw);
  Call(GetRealAccountAppDataPath, {});
  EXPECT_EQ(W(std::string(pw->pw_dir) + "/data"), PopResult());
}

// ---- firewall ----

class MemoryPolicy : public setup::FirewallPolicy {
 public:
  std::vector<setup::FirewallRule> rules;
  std::vector<setup::FirewallRule> Rules() override { return rules; }
  HRESULT Add(const setup::FirewallRule& rule) override {
    rules.push_back(rule);
    return S_OK;
  }
  HRESULT Remove(const std::wstring& name) override {
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].name == name) {
        rules.erase(rules.begin() + i);
        return S_OK;
      }
    }
    return S_FALSE;
  }
};

TEST_F(PrivilegesTest, WithoutAFirewallManagerTheRulesAreSkippedAndLoggedOnce) {
  Call(OpenFirewall, {L"/usr/bin/tavlen_daemon", L"Tavlen"});
  EXPECT_EQ(0u, host_.Depth());
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("Firewall: no firewall manager"));
  EXPECT_EQ(log.find("Firewall:"), log.rfind("Firewall:"));
  std::unique_ptr<setup::CFirewall> firewall(setup::CreateFirewall());
  EXPECT_EQ(static_cast<HRESULT>(0x80004003), firewall->AddApplication(L"n", L"/p", L"d"));
  Call(UnLockWin7Taskbar, {L"/usr/share/applications", L"tavlen.desktop"});
  EXPECT_NE(std::string::npos, LogText().find("UnLockWin7Taskbar: no taskbar pins"));
}

TEST_F(PrivilegesTest, OpeningTheFirewallTwiceKeepsOneRule) {
  auto policy = std::make_shared<MemoryPolicy>();
  setup::SetFirewallPolicySourceForTesting([policy] { return policy; });
  Call(OpenFirewall, {L"/usr/bin/tavlen_daemon", L"Tavlen"});
  Call(OpenFirewall, {L"/usr/bin/tavlen_daemon", L"Tavlen"});
  ASSERT_EQ(1u, policy->rules.size());
  EXPECT_EQ(L"Tavlen", policy->rules[0].name);
  EXPECT_EQ(L"Tavlen", policy->rules[0].description);
  EXPECT_EQ(L"/usr/bin/tavlen_daemon", policy->rules[0].application);
  EXPECT_EQ(7, policy->rules[0].profiles);
  EXPECT_EQ(1, policy->rules[0].action);
  EXPECT_TRUE(policy->rules[0].enabled);
  Call(OpenFirewall, {L"/usr/bin/tavlenctl", L"Tavlen"});  // another program gets its own rule
  EXPECT_EQ(2u, policy->rules.size());
  Call(RemoveFirewall, {L"/usr/bin/tavlen_daemon", L"Tavlen"});
  EXPECT_EQ(1u, policy->rules.size());
  // Over-long arguments are refused before the policy is touched.
  std::unique_ptr<setup::CFirewall> firewall(setup::CreateFirewall());
  std::wstring path(261, L'p'), description(257, L'd');
  EXPECT_EQ(E_INVALIDARG, firewall->AddApplication(L"n", path.c_str(), L"d"));
  EXPECT_EQ(E_INVALIDARG, firewall->AddApplication(L"n", L"/p", description.c_str()));
  EXPECT_EQ(E_INVALIDARG, firewall->RemoveApplication(L"", L"/p"));
  EXPECT_EQ(1u, policy->rules.size());
  setup::SetFirewallPolicySourceForTesting(nullptr);
}

}  // namespace
