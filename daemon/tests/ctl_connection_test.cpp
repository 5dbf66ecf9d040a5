// The controller's connection to the daemon: no daemon (no socket, or one nothing listens on) is
// said at once, a watch whose connection the daemon closes says so and ends, and a watch that
// cannot read the daemon's state as it ends says that it does not know whether the folder agrees.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "daemon_end.h"

using namespace daemon_test;

namespace {

class CtlConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("ctlconn");
    ASSERT_FALSE(root.empty());
    instance.reset(new Instance(root, "a", root + "/drive"));
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(root, ec);
  }
  int ListenAsTheDaemon(HANDLE* running) {
    return daemon_test::ListenAsTheDaemon(*instance, running);
  }
  std::string root;
  std::unique_ptr<Instance> instance;
};

TEST_F(CtlConnection, WithoutADaemonTheControllerSaysSoAtOnce) {
  const struct {
    const char* what;
    bool socketFile;
    const char* said;
  } cases[] = {
      {"no socket", false, "does not exist"},
      {"a socket nothing listens on", true, "refuses connections"},
  };
  for (const auto& c : cases) {
    const int fd = c.socketFile ? BoundSocket(instance->SocketPath(), false) : -1;
    if (c.socketFile) {
      ASSERT_GE(fd, 0) << c.what;
    }
    for (const char* verb : {"status", "watch"}) {
      WriteFile(instance->log, "");
      const auto start = Clock::now();
      const CtlResult r = instance->Ctl({verb});
      const auto took = Clock::now() - start;
      EXPECT_EQ(1, r.code) << c.what << ", " << verb;
      const std::string said = ReadFile(instance->log);
      EXPECT_NE(std::string::npos, said.find("no daemon runs")) << c.what << ": " << said;
      EXPECT_NE(std::string::npos, said.find(c.said)) << c.what << ": " << said;
      // The channel's own patience is ten seconds of tries; none of it is spent here.
      EXPECT_LT(took, std::chrono::seconds(5)) << c.what << ", " << verb;
    }
    if (fd >= 0) close(fd);
    unlink(instance->SocketPath().c_str());
  }
}

// The daemon keeps running but closes the watching controller's connection: the controller
// says so and ends with status 1, rather than printing nothing for ever.
TEST_F(CtlConnection, AWatchWhoseConnectionIsClosedSaysSoAndEnds) {
  HANDLE running = nullptr;
  const int listener = ListenAsTheDaemon(&running);
  ASSERT_NE(nullptr, running);
  ASSERT_GE(listener, 0);

  std::vector<std::string> argv = {BinaryDir() + "/tavlenctl", "watch"};
  int out = -1;
  const pid_t pid = Spawn(argv, instance->Env(), instance->log, &out);
  ASSERT_GT(pid, 0);
  // Its one-try look at the socket, then its connection: both are accepted, then closed.
  std::vector<int> accepted;
  while (accepted.size() < 2) {
    pollfd p = {listener, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 30000)) << "the controller never connected";
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    accepted.push_back(fd);
  }
  for (int fd : accepted) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
  const int code = WaitExit(pid, std::chrono::seconds(30));
  if (code < 0) kill(pid, SIGKILL);
  EXPECT_EQ(1, code);
  const std::string said = ReadFile(instance->log);
  EXPECT_NE(std::string::npos, said.find("connection to the daemon was lost")) << said;
  close(out);
  close(listener);
  CloseHandle(running);
  unsetenv("XDG_RUNTIME_DIR");
}

// The daemon's state, asked as the watch ends, is what tells whether changes wait since the last
// sync: a watch that cannot read it (the connection goes, or the daemon refuses the request)
// says that it does not know whether the folder agrees, though the last sync ended well.
TEST_F(CtlConnection, AWatchThatCannotReadTheStateAsItEndsSaysItDoesNotKnow) {
  const struct {
    const char* how;
    bool closes;      // the connection closes, else the request is refused with a code
  } cases[] = {{"the connection closes", true}, {"the request is refused", false}};
  HANDLE running = nullptr;
  const int listener = ListenAsTheDaemon(&running);
  ASSERT_NE(nullptr, running);
  ASSERT_GE(listener, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    WriteFile(instance->log, "");
    const pid_t pid = Spawn({BinaryDir() + "/tavlenctl", "watch"}, instance->Env(), instance->log);
    ASSERT_GT(pid, 0);
    // Its one-try look at the socket, which it closes, then its connection.
    int fds[2] = {-1, -1};
    for (int& fd : fds) {
      pollfd p = {listener, POLLIN, 0};
      ASSERT_EQ(1, poll(&p, 1, 30000)) << "the controller never connected";
      fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    close(fds[0]);
    DaemonEnd daemon(fds[1]);
    ipc::MsgHead request;
    ASSERT_TRUE(daemon.NextRequest(&request));
    ASSERT_EQ(22217u, request.cmd());
    daemon.Reply(request, ipc::CSyncStateGetRsp());
    // A sync that had nothing to do ends well.
    ipc::CNotifySyncTaskBeginReq began;
    began.sync_sequence = 1;
    daemon.Notify(23201, began);
    ipc::CNotifySyncTaskEndReq ended;
    ended.sync_sequence = 1;
    daemon.Notify(23202, ended);
    ASSERT_TRUE(PollUntil([&] {
      return ReadFile(instance->log).find("sync 1 ended: no differences") != std::string::npos;
    })) << ReadFile(instance->log);

    kill(pid, SIGINT);
    ASSERT_TRUE(daemon.NextRequest(&request));
    ASSERT_EQ(22217u, request.cmd());
    if (c.closes)
      daemon.Close();
    else
      daemon.Reply(request, ipc::CSyncStateGetRsp(), 5);
    const int code = WaitExit(pid, std::chrono::seconds(30));
    if (code < 0) kill(pid, SIGKILL);
    EXPECT_EQ(0, code);
    const std::string said = ReadFile(instance->log);
    EXPECT_NE(std::string::npos,
              said.find("\nnot known whether the folder agrees with the drive: the last sync "
                        "ended well, but the daemon's state could not be read as the watch "
                        "ended (up 0, down 0)\n"))
        << said;
    EXPECT_EQ(std::string::npos, said.find("\nthe folder agrees with the drive")) << said;
  }
  close(listener);
  CloseHandle(running);
  unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
