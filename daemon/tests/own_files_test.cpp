// The daemon's own files and its connections, against a real daemon process: a FIFO put in the
// place of one of the files of a sync folder's work folder does not hold the daemon (it starts
// the folder, answers status and quits); a watching controller that was there first outlasts a
// flood of connections that each send one message.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "daemon/ctl/CtlClient.h"
#include "daemon_test_env.h"
#include "platform/ipc/IpcFrame.h"

using namespace daemon_test;

namespace {

const std::chrono::seconds kStepBound(60);

// Runs tavlenctl with a bound: its exit code, or -1 when it had not ended by then (it is killed).
int CtlWithin(const Instance& inst, const std::vector<std::string>& args,
              std::chrono::seconds bound = kStepBound) {
  std::vector<std::string> argv = {BinaryDir() + "/tavlenctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(argv, inst.Env(), inst.log);
  if (pid < 0) return -1;
  const int code = WaitExit(pid, bound);
  if (code < 0) {
    kill(pid, SIGKILL);
    WaitExit(pid);
  }
  return code;
}

class DaemonFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("ownfiles");
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override {
    for (pid_t pid : started) {
      if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        WaitExit(pid);
      }
    }
    boost::system::error_code ec;
    if (!HasFailure()) fs::remove_all(root, ec);
  }
  pid_t Start(const Instance& inst) {
    const pid_t pid = inst.StartDaemon();
    if (pid > 0) started.push_back(pid);
    return pid;
  }
  // Starts a daemon, signs in and starts the folder; the daemon's pid.
  pid_t StartSyncing(const Instance& inst, const std::string& folder) {
    const pid_t pid = Start(inst);
    if (pid <= 0) return pid;
    EXPECT_TRUE(WaitAnswering(inst.SocketPath())) << ReadFile(inst.log);
    EXPECT_EQ(0, CtlWithin(inst, {"signin"})) << ReadFile(inst.log);
    EXPECT_EQ(0, CtlWithin(inst, {"start", folder})) << ReadFile(inst.log);
    return pid;
  }

  std::string root;
  std::vector<pid_t> started;
};

// A FIFO in the place of the folder's history or identity record: before, the daemon opened it
// and waited for a writer for ever, answering nothing and not quitting.
TEST_F(DaemonFiles, AFifoInPlaceOfAWorkFileDoesNotHoldTheDaemon) {
  const struct {
    const char* what;
    const char* file;  // below the folder's work folder
  } cases[] = {
      {"history", ".kalder/synchist.db"},
      {"identity record", "guid.ini"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "d" + std::to_string(n++);
    Instance inst(root, name, root + "/drive-" + name);
    const std::string folder = root + "/Sync-" + name;
    const std::string work = folder + "/.kalder/10001";
    fs::create_directories(folder);
    // A first run makes the work folder and its files.
    pid_t pid = StartSyncing(inst, folder);
    ASSERT_GT(pid, 0) << c.what;
    ASSERT_TRUE(WaitForPath(work + "/" + c.file)) << c.what << ReadFile(inst.log);
    ASSERT_EQ(0, CtlWithin(inst, {"quit"})) << c.what;
    ASSERT_EQ(0, WaitExit(pid)) << c.what;

    const std::string fifo = work + "/" + c.file;
    ASSERT_EQ(0, unlink(fifo.c_str())) << c.what;
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600)) << c.what;
    pid = StartSyncing(inst, folder);
    ASSERT_GT(pid, 0) << c.what;
    EXPECT_EQ(0, CtlWithin(inst, {"status"})) << c.what << ReadFile(inst.log);
    EXPECT_EQ(0, CtlWithin(inst, {"quit"})) << c.what << ReadFile(inst.log);
    EXPECT_EQ(0, WaitExit(pid)) << c.what << ReadFile(inst.log);
  }
}

// A connection to the daemon's socket that sends one message and stays.
int OneMessageConnection(const std::string& path, uint64_t seq) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  ipc::MsgHead head;
  head.set_seq(seq);
  head.set_cmd(23299);
  head.set_type(ipc::MsgHead::ReqMsg);
  head.set_notify(true);
  const std::string message = VurUrar::ipcframe::EncodeMessage(head, ipc::MsgBody());
  unsigned char total[4];
  VurUrar::ipcframe::PutFrameTotal(message.size(), total);
  const std::string frame = std::string(reinterpret_cast<char*>(total), 4) + message;
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A controller that watches only listens.  It was there first; a flood of connections that each
// send one message, three times as many as the daemon keeps, must not cut it: it still hears
// what the daemon announces afterwards.
TEST_F(DaemonFiles, AWatcherOutlastsAFloodOfConnectionsThatEachSendOneMessage) {
  Instance inst(root, "w", root + "/drive");
  // The test process is the daemon's client: it looks for the daemon where the daemon is.
  setenv("HOME", inst.home.c_str(), 1);
  setenv("XDG_DATA_HOME", inst.data.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", inst.run.c_str(), 1);
  setenv("TAVLEN_DRIVE_FOLDER", inst.drive.c_str(), 1);
  const pid_t pid = Start(inst);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitAnswering(inst.SocketPath())) << ReadFile(inst.log);

  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint64_t> states;
  {
    tavlenctl::Client watcher;
    watcher.OnNotification([&](uint32_t cmd, const ipc::MsgBody& body) {
      if (cmd != 23208) return;
      ipc::CNotifySyncStateReq s;
      ipc::UnpackReqBody(s, body);
      std::lock_guard<std::mutex> g(lock);
      states.push_back(s.sync_state);
      changed.notify_all();
    });
    ASSERT_EQ(0, watcher.Connect(false));

    std::vector<int> flood;
    for (uint64_t i = 0; i < 192; ++i) {
      const int fd = OneMessageConnection(inst.SocketPath(), i + 1);
      ASSERT_GE(fd, 0) << i;
      flood.push_back(fd);
    }
    // Another client's answer: it came after the flood, so every member was taken in before it.
    tavlenctl::Client other;
    ASSERT_EQ(0, other.Connect(false));
    const std::string folder = root + "/Sync";
    fs::create_directories(folder);
    ipc::CSyncPathChangeReq change;
    change.new_sync_path = folder;
    change.main_dir_key = "main-key";
    EXPECT_EQ(0, other.Call(other.Mgr()->m_cmdSyncPathChange, change).retcode);

    EXPECT_TRUE(watcher.Connected());
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(changed.wait_for(g, kStepBound, [&] {
      for (uint64_t s : states)
        if (s == 10) return true;
      return false;
    })) << "the watcher heard nothing of the new folder";
    g.unlock();
    for (int fd : flood) close(fd);
  }
  EXPECT_EQ(0, CtlWithin(inst, {"quit"}));
  EXPECT_EQ(0, WaitExit(pid));
}

}  // namespace
