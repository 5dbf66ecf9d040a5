// The daemon as a process: it starts and serves its channels, keeps a second start out (from an
// environment with another runtime folder too, whose controller reaches the first), answers
// the keep-alive, paused and shell requests, announces a named sync folder once, quits on the
// quit request and on SIGTERM, and a new daemon starts after it; `tavlenctl launch` starts it
// detached from its caller, and one controller launches, signs in and starts a first run; the
// leftovers of a killed daemon go at start; its own output file stays within its bound; the
// files it makes for the account are the user's alone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <vector>

#include "daemon/DaemonOs.h"
#include "daemon/ctl/CtlClient.h"
#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

class DaemonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("startup");
    ASSERT_FALSE(root.empty());
    instance.reset(new Instance(root, "a", root + "/drive"));
    // The test process is the daemon's client: it looks for the daemon where the daemon is.
    setenv("HOME", instance->home.c_str(), 1);
    setenv("XDG_DATA_HOME", instance->data.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", instance->run.c_str(), 1);
    setenv("TAVLEN_DRIVE_FOLDER", instance->drive.c_str(), 1);
  }
  void TearDown() override {
    client.reset();
    for (pid_t pid : started) {
      if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        WaitExit(pid);
      }
    }
    boost::system::error_code ec;
    fs::remove_all(root, ec);
  }

  pid_t Start() {
    pid_t pid = instance->StartDaemon();
    if (pid > 0) started.push_back(pid);
    return pid;
  }

  // A client connected to the running daemon, recording the notifications it is sent.
  // Connects once the daemon accepts connections (a slow start on a loaded machine is not yet
  // listening when the client looks).
  void ConnectClient() {
    client.reset(new tavlenctl::Client);
    client->OnNotification([this](uint32_t cmd, const ipc::MsgBody& body) {
      std::lock_guard<std::mutex> g(lock);
      if (cmd == 23208) {
        ipc::CNotifySyncStateReq s;
        ipc::UnpackReqBody(s, body);
        states.push_back(s.sync_state);
        changed.notify_all();
      }
    });
    ASSERT_TRUE(WaitAnswering(instance->SocketPath())) << ReadFile(instance->log);
    ASSERT_EQ(0, client->Connect(false));
  }

  size_t CountStates(uint64_t state) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (uint64_t s : states) n += s == state;
    return n;
  }
  bool WaitForState(uint64_t state) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, kBound, [&] {
      for (uint64_t s : states)
        if (s == state) return true;
      return false;
    });
  }

  std::string root;
  std::unique_ptr<Instance> instance;
  std::vector<pid_t> started;
  std::unique_ptr<tavlenctl::Client> client;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint64_t> states;
};

TEST_F(DaemonProcess, ServesItsChannelsQuitsOnRequestAndStartsAgain) {
  const pid_t first = Start();
  ASSERT_GT(first, 0);
  ConnectClient();

  // A second start finds the first and ends quietly; the first goes on serving.
  const pid_t second = Start();
  ASSERT_GT(second, 0);
  EXPECT_EQ(0, WaitExit(second));

  auto alive =
      client->Call(client->Mgr()->Member<tavlenctl::CheckAliveCmd>(), ipc::CCheckAliveReq());
  EXPECT_EQ(0, alive.retcode);
  EXPECT_EQ(1, alive.status);  // before any sign-in
  auto paused = client->Call(client->Mgr()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq());
  EXPECT_EQ(0, paused.retcode);
  EXPECT_EQ(0u, paused.is_sync_paused);

  ASSERT_EQ(0, client->ConnectShell());
  auto dir =
      client->Call(client->Shell()->Member<tavlenctl::GetSyncDirCmd>(), ipc::CGetSyncDirReq());
  EXPECT_EQ(0, dir.retcode);
  EXPECT_EQ("", dir.path_name);

  // Naming a sync folder is answered and announced once; the same folder again is not announced.
  const std::string folder = root + "/Sync";
  fs::create_directories(folder);
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = folder;
  change.main_dir_key = "main-key";
  EXPECT_EQ(0, client->Call(client->Mgr()->m_cmdSyncPathChange, change).retcode);
  ASSERT_TRUE(WaitForState(10));
  EXPECT_EQ(0, client->Call(client->Mgr()->m_cmdSyncPathChange, change).retcode);
  client->Call(client->Mgr()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq());
  EXPECT_EQ(1u, CountStates(10));

  // The quit request is answered, then the daemon ends with 0 and a new one can start.
  EXPECT_EQ(0, client->Call(client->Mgr()->m_cmdQuit, ipc::CQuitReq()).retcode);
  EXPECT_EQ(0, WaitExit(first)) << ReadFile(instance->log);
  client.reset();
  const pid_t third = Start();
  ASSERT_GT(third, 0);
  ConnectClient();
  EXPECT_EQ(0,
            client->Call(client->Mgr()->Member<tavlenctl::CheckAliveCmd>(), ipc::CCheckAliveReq())
                .retcode);
  EXPECT_EQ(0, client->Call(client->Mgr()->m_cmdQuit, ipc::CQuitReq()).retcode);
  EXPECT_EQ(0, WaitExit(third)) << ReadFile(instance->log);
}

// A daemon that waits logs little; what it has logged reaches its log file while it runs, so a
// person (or a test) reading the file sees its last lines, and a killed daemon leaves them.
TEST_F(DaemonProcess, ItsLogFileFollowsItWhileItRunsQuietly) {
  ASSERT_GT(Start(), 0);
  ConnectClient();
  const std::string folder = root + "/Sync";
  fs::create_directories(folder);
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = folder;
  change.main_dir_key = "main-key";
  EXPECT_EQ(0, client->Call(client->Mgr()->m_cmdSyncPathChange, change).retcode);
  const std::string logFile = instance->data + "/Zenvoro/Logs/tavlen_deamon.tlg";
  EXPECT_TRUE(PollUntil([&] {
    return ReadFile(logFile).find("SyncPathChange is (" + folder + ")") != std::string::npos;
  })) << ReadFile(logFile);
}

TEST_F(DaemonProcess, AnyCommandLineStartsTheSameDaemonAndSigtermStopsIt) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"vivizodu"}, {"vivizodu", "42"}, {"other", "x"}};
  for (const auto& args : lines) {
    const pid_t pid = instance->StartDaemon(args);
    ASSERT_GT(pid, 0);
    started.push_back(pid);
    ConnectClient();
    EXPECT_EQ(0, client->Call(client->Mgr()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).retcode);
    client.reset();
    kill(pid, SIGTERM);
    EXPECT_EQ(0, WaitExit(pid)) << ReadFile(instance->log);
  }
}

// The pid of the daemon whose HOME is `home` (0 when none runs).
pid_t DaemonOf(const std::string& home) {
  pid_t found = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    // The program's name from its command line (its threads rename the main thread).
    const std::string cmdline = ReadFile(dir + "/cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program.size() < 13 || program.compare(program.size() - 13, 13, "tavlen_daemon") != 0)
      continue;
    const std::string env = ReadFile(dir + "/environ");
    if (env.find(std::string("HOME=") + home + '\0') != std::string::npos) found = pid;
  }
  closedir(proc);
  return found;
}

TEST_F(DaemonProcess, ALaunchedDaemonLeavesItsCallersOutputAndSession) {
  // As `out=$(tavlenctl launch)` runs it: the caller reads the output until its end.
  int out = -1;
  const pid_t ctl = Spawn({BinaryDir() + "/tavlenctl", "launch"}, instance->Env(), instance->log,
                          &out);
  ASSERT_GT(ctl, 0);
  pollfd p = {out, POLLIN, 0};
  std::string text;
  const auto end = Clock::now() + kBound;
  bool closed = false;
  while (!closed && Clock::now() < end) {
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) closed = true;
    else text.append(buf, static_cast<size_t>(n));
  }
  close(out);
  EXPECT_TRUE(closed) << "the caller's output stays open while the daemon runs";
  EXPECT_EQ(0, WaitExit(ctl)) << text << ReadFile(instance->log);

  const pid_t daemon = DaemonOf(instance->home);
  ASSERT_GT(daemon, 0);
  started.push_back(daemon);
  EXPECT_NE(getsid(0), getsid(daemon)) << "a Ctrl-C meant for the caller would reach it";
  EXPECT_EQ(daemon, getsid(daemon)) << "a session of its own";
  EXPECT_EQ(0, instance->Ctl({"quit"}).code);
}

TEST_F(DaemonProcess, OneControllerLaunchesSignsInAndStartsAFirstRun) {
  // As run-main-job.sh starts the main job: every step over one connection.
  const std::string folder = root + "/Sync";
  CtlResult chain = instance->Ctl({"launch", "signin", "start", folder});
  ASSERT_EQ(0, chain.code) << chain.out << ReadFile(instance->log);
  const pid_t daemon = DaemonOf(instance->home);
  ASSERT_GT(daemon, 0);
  started.push_back(daemon);
  EXPECT_NE(std::string::npos, chain.out.find("signed in as 10001")) << chain.out;
  EXPECT_NE(std::string::npos, chain.out.find("syncing " + folder)) << chain.out;
  EXPECT_TRUE(WaitForPath(folder + "/.kalder/10001/.kalder/synchist.db")) << ReadFile(instance->log);
  // A refused step ends the chain with its failure; the steps after it do not run.
  CtlResult refused = instance->Ctl({"signin", "4242", "status"});
  EXPECT_EQ(1, refused.code) << refused.out;
  EXPECT_EQ(std::string::npos, refused.out.find("alive")) << refused.out;
  EXPECT_EQ(0, instance->Ctl({"status", "quit"}).code);
}

TEST_F(DaemonProcess, PartialDownloadsAndTheHistoryCopyOfAKilledDaemonGoAtStart) {
  const std::string folder = root + "/Sync";
  const std::string work = folder + "/.kalder/10001";
  auto run = [&](const std::function<void()>& whileRunning) {
    const pid_t pid = Start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitAnswering(instance->SocketPath())) << ReadFile(instance->log);
    ASSERT_EQ(0, instance->Ctl({"signin"}).code) << ReadFile(instance->log);
    ASSERT_EQ(0, instance->Ctl({"start", folder}).code) << ReadFile(instance->log);
    whileRunning();
    EXPECT_EQ(0, instance->Ctl({"quit"}).code);
    EXPECT_EQ(0, WaitExit(pid));
  };
  // A first run makes the folder's work folder and identity.
  boost::system::error_code ec;
  run([&] {
    EXPECT_TRUE(WaitForPath(work + "/.kalder/synchist.db")) << ReadFile(instance->log);
  });
  // What a killed daemon leaves behind.
  WriteFile(work + "/temp/7f3a.download", "half a file");
  WriteFile(work + "/.kalder/synchist.db.tmp", "[]");
  run([&] {
    EXPECT_TRUE(WaitForChange(work, [&] {
      return !fs::exists(work + "/temp/7f3a.download", ec) &&
             !fs::exists(work + "/.kalder/synchist.db.tmp", ec);
    })) << ReadFile(instance->log);
  });
}

// The device store and the account's option file, made by the daemon at its start and sign-in
// as a controller drives it, are the user's alone, though it runs with the usual mask 022.
TEST_F(DaemonProcess, TheFilesItMakesForTheAccountAreTheUsersAlone) {
  const mode_t mask = umask(022);
  const pid_t pid = Start();
  umask(mask);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitAnswering(instance->SocketPath())) << ReadFile(instance->log);
  ASSERT_EQ(0, instance->Ctl({"signin"}).code) << ReadFile(instance->log);
  const std::string folder = instance->data + "/Zenvoro/TavlenDesk/";
  for (const char* name : {"tavc.db", "10001.cfg"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(0, stat((folder + name).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }
  EXPECT_EQ(0, instance->Ctl({"quit"}).code);
  EXPECT_EQ(0, WaitExit(pid));
}

// A shell without XDG_RUNTIME_DIR (sudo -u, su, cron) has another runtime folder than the
// desktop session of the same user, so the instance event and the socket are elsewhere; the
// data folder is the same.  Whichever starts first, the other start ends at once saying which
// daemon runs, and a controller from either environment reaches that daemon.
TEST_F(DaemonProcess, OneDaemonRunsForADataFolderWhateverRuntimeFolderEachStartIsGiven) {
  const std::vector<std::string> session = instance->Env();
  std::vector<std::string> bare;
  for (const std::string& e : session)
    if (e.compare(0, 16, "XDG_RUNTIME_DIR=") != 0) bare.push_back(e);
  const std::string bareSocket =
      instance->home + "/.local/state/tavlen-run/TavlenDaemonConnectPipname";
  const struct {
    const char* what;
    const std::vector<std::string>& first;
    std::string firstSocket;
    const std::vector<std::string>& second;
  } orders[] = {
      {"the session's first", session, instance->SocketPath(), bare},
      {"the bare shell's first", bare, bareSocket, session},
  };
  const std::string daemon = BinaryDir() + "/tavlen_daemon";
  const std::string ctl = BinaryDir() + "/tavlenctl";
  for (const auto& order : orders) {
    SCOPED_TRACE(order.what);
    const pid_t first = Spawn({daemon, "vivizodu", "1"}, order.first, instance->log);
    ASSERT_GT(first, 0);
    started.push_back(first);
    ASSERT_TRUE(WaitAnswering(order.firstSocket)) << ReadFile(instance->log);

    const std::string said = root + "/second.out";
    const pid_t second = Spawn({daemon, "vivizodu", "1"}, order.second, said);
    ASSERT_GT(second, 0);
    const int ended = WaitExit(second);
    if (ended < 0) started.push_back(second);  // still running: TearDown ends it
    EXPECT_EQ(0, ended) << ReadFile(said);
    EXPECT_NE(std::string::npos,
              ReadFile(said).find("tavlen_daemon: a daemon already runs for the data folder " +
                                  instance->data + "/Zenvoro/TavlenDesk (pid " +
                                  std::to_string(first) + ")"))
        << ReadFile(said);
    EXPECT_EQ(std::vector<pid_t>{first}, DaemonPids(instance->home));

    // The controller of the other environment launches none and reaches the one that runs.
    const Ran launched =
        RunWithFiles({ctl, "launch", "status"}, order.second, "/dev/null", root + "/ctl.out");
    EXPECT_EQ(0, launched.code) << launched.out << ReadFile(instance->log);
    EXPECT_EQ(std::vector<pid_t>{first}, DaemonPids(instance->home));
    const Ran quit = RunWithFiles({ctl, "quit"}, order.second, "/dev/null", root + "/ctl.out");
    EXPECT_EQ(0, quit.code) << quit.out;
    EXPECT_EQ(0, WaitExit(first)) << ReadFile(instance->log);
    fs::remove(said);
  }
}

ino_t InodeOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_ino : 0;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void Append(int fd, size_t bytes, char c) {
  const std::string text(bytes, c);
  ASSERT_EQ(static_cast<ssize_t>(bytes), write(fd, text.data(), text.size()));
}

// Standard output and error on one file, as `tavlenctl launch` starts the daemon.
TEST(OutputFile, PastItsLimitItBecomesTheCopyAndANewFileTakesEveryDescriptorThatWroteToIt) {
  const std::string root = MakeTempRoot("outcap");
  ASSERT_FALSE(root.empty());
  const std::string path = root + "/tavlen_daemon.out";
  WriteFile(path + ".1", "an older copy");
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(out, 0);
  const int err = dup(out);
  const int other = open((root + "/other.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));

  // Up to the limit nothing moves.
  Append(out, 200, 'a');
  Append(pipeFds[1], 300, 'p');
  EXPECT_FALSE(daemonos::CapOutputFile({out, err, pipeFds[1]}, 200));
  EXPECT_EQ(std::string(200, 'a'), ReadFile(path));
  EXPECT_EQ("an older copy", ReadFile(path + ".1"));

  // One byte more: the file is the copy now, and both descriptors write to a new file.
  Append(err, 1, 'b');
  Append(other, 10, 'o');
  EXPECT_TRUE(daemonos::CapOutputFile({out, err, pipeFds[1], other}, 200));
  EXPECT_EQ(std::string(200, 'a') + "b", ReadFile(path + ".1"));
  EXPECT_EQ("", ReadFile(path));
  EXPECT_EQ(InodeOf(path), InodeOf(out));
  EXPECT_EQ(InodeOf(path), InodeOf(err));
  Append(out, 1, 'c');
  Append(err, 1, 'd');
  EXPECT_EQ("cd", ReadFile(path));
  EXPECT_EQ(std::string(10, 'o'), ReadFile(root + "/other.out")) << "a file under the limit stays";

  // A file that no longer goes by its name is emptied where it is.
  ASSERT_EQ(0, rename(path.c_str(), (root + "/moved.out").c_str()));
  Append(out, 300, 'e');
  EXPECT_TRUE(daemonos::CapOutputFile({out, err}, 200));
  EXPECT_EQ("", ReadFile(root + "/moved.out"));
  EXPECT_FALSE(fs::exists(path));

  for (int fd : {out, err, other, pipeFds[0], pipeFds[1]}) close(fd);
  boost::system::error_code ec;
  fs::remove_all(root, ec);
}

// Whoever starts the daemon (here the test, with its output appended to a file), an output
// file left past its bound by earlier runs is set aside before the daemon writes to it.
TEST_F(DaemonProcess, ADaemonStartedOnABigOutputFileSetsItAsideFirst) {
  const std::string big(static_cast<size_t>(daemonos::kOutputFileLimit) + 1, 'x');
  WriteFile(instance->log, big);
  const pid_t pid = Start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitAnswering(instance->SocketPath())) << "the daemon does not listen";
  EXPECT_EQ(big.size(), ReadFile(instance->log + ".1").size());
  EXPECT_LT(ReadFile(instance->log).size(), big.size());
  kill(pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(pid));
}

}  // namespace
