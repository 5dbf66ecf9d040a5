// The controller's connection to the daemon: no daemon (no socket, or one nothing listens on) is
// said at once, and a watch whose connection the daemon closes says so and ends.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "daemon_test_env.h"
#include "ipc/IpcEndpointNames.h"
#include "platform/win/event.h"
#include "platform/win/kernel_object.h"

using namespace daemon_test;

namespace {

// A Unix socket bound at path; listening when `listen` is set (else connections are refused).
int BoundSocket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listening && listen(fd, 8) != 0) return -1;
  return fd;
}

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
  // The daemon's instance event, held by this process: for the controller, the daemon runs.
  setenv("XDG_RUNTIME_DIR", instance->run.c_str(), 1);
  HANDLE running =
      CreateEventW(nullptr, FALSE, FALSE, VurUrar::DaemonEndpointNames().instanceEventName.c_str());
  ASSERT_NE(nullptr, running);
  const int listener = BoundSocket(instance->SocketPath(), true);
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

}  // namespace
