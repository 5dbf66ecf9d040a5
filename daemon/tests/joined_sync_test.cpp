// A controller that joins a sync under way, as a main job does when its daemon already syncs,
// on a terminal: the progress of that sync goes by the number the daemon's state gives, never
// "sync 0", and the chain's own lines stand on lines of their own, never glued to the progress
// line in place.  The test plays the daemon, so that progress comes before the sign-in's answer.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon_end.h"
#include "ipc_message.pb.h"
#include "terminal.h"

using namespace daemon_test;

namespace {

class JoinedSync : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("joined");
    ASSERT_FALSE(root.empty());
    instance.reset(new Instance(root, "a", root + "/drive"));
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      WaitExit(pid);
    }
    if (listener >= 0) close(listener);
    if (running) CloseHandle(running);
    unsetenv("XDG_RUNTIME_DIR");
    boost::system::error_code ec;
    fs::remove_all(root, ec);
  }
  static ipc::CNotifySyncTotalProgressReq Counting(uint64_t done, const std::string& path) {
    ipc::CNotifySyncTotalProgressReq p;
    p.progress_type = 1;
    p.scaned_count = done;
    p.scan_path = path;
    return p;
  }
  // The daemon's state while its sync 5 runs.
  static ipc::CSyncStateGetRsp SyncFiveRuns() {
    ipc::CSyncStateGetRsp s;
    s.retcode = 0;
    s.sync_sequence = 5;
    return s;
  }
  // The account's answer to 22205.
  static ipc::MsgBody Account(uint64_t uin) {
    ipc::MsgBody body;
    body.mutable_rspmsg_body()
        ->MutableExtension(ipc::IPCControlUserInfoGetMsgRsp_body)
        ->mutable_user_disk_info()
        ->set_uin(uin);
    return body;
  }
  std::string root;
  std::unique_ptr<Instance> instance;
  HANDLE running = nullptr;
  int listener = -1;
  pid_t pid = -1;
};

TEST_F(JoinedSync, AJobJoiningASyncNamesItByItsNumberAndKeepsItsLinesOffTheProgressLine) {
  listener = ListenAsTheDaemon(*instance, &running);
  ASSERT_NE(nullptr, running);
  ASSERT_GE(listener, 0);
  Terminal terminal;
  ASSERT_TRUE(terminal.Opened()) << strerror(errno);
  pid = SpawnOnTerminal(terminal, {BinaryDir() + "/tavlenctl", "signin", "watch"},
                        instance->Env(), instance->log);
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
  // The daemon answers whatever is asked; the sync under way reports progress just before the
  // sign-in and the account are answered, so that a progress line stands as they are said.
  std::thread daemon([fd = fds[1]] {
    DaemonEnd end(fd);
    ipc::MsgHead request;
    while (end.NextRequest(&request)) {
      switch (request.cmd()) {
        case 22202:
          end.Notify(23205, Counting(0, "many/m1308.txt"));
          end.Reply(request, ipc::CLyrnLoginRsp());
          break;
        case 22205:
          end.Notify(23205, Counting(1, "many/m1309.txt"));
          end.ReplyBody(request, Account(10001));
          break;
        case 22217:
          end.Reply(request, SyncFiveRuns());
          end.Notify(23205, Counting(2, "many/m1310.txt"));
          break;
        default: ADD_FAILURE() << "unexpected request " << request.cmd(); return;
      }
    }
  });
  const bool watching = terminal.ReadUntil("signed in", kBound) &&
                        terminal.ReadUntil("2 many/m1310.txt", kBound);
  kill(pid, SIGINT);
  EXPECT_EQ(0, WaitExit(pid));
  pid = -1;
  daemon.join();
  terminal.Drain();
  ASSERT_TRUE(watching) << terminal.Said();

  const std::string& said = terminal.Said();
  EXPECT_EQ(std::string::npos, said.find("sync 0")) << said;
  EXPECT_NE(std::string::npos, said.find("sync 5: counting (up 0, down 0)  2 many/m1310.txt"))
      << said;
  const size_t signedIn = said.find("signed in as 10001");
  ASSERT_NE(std::string::npos, signedIn) << said;
  const std::string before = said.substr(0, signedIn);
  const bool lineStart = before.empty() || before.back() == '\n' ||
                         (before.size() >= 4 && before.compare(before.size() - 4, 4, "\r\033[K") == 0);
  EXPECT_TRUE(lineStart) << "glued to the line before it: " << said;
}

// Ctrl-C while a main job's start waits on its daemon, which took the request and does not
// answer (the daemon is played here): the script and its controller, which a shell starts with
// Ctrl-C ignored, end within seconds whatever step waits, the controller saying where it was
// stopped, and the script's last step asks the daemon to quit.
TEST_F(JoinedSync, CtrlCEndsAMainJobWhateverItsStartWaitsFor) {
  const struct {
    const char* step;
    uint32_t held;  // the request the daemon takes and never answers
  } cases[] = {{"signin", 22202}, {"start", 22233}};
  listener = ListenAsTheDaemon(*instance, &running);
  ASSERT_NE(nullptr, running);
  ASSERT_GE(listener, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, quitAsked = false, stop = false;
    // The daemon: every connection served on a thread of its own until the controller closes it.
    std::thread daemon([&] {
      std::vector<std::thread> served;
      for (;;) {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) {
          std::lock_guard<std::mutex> g(lock);
          if (stop) break;
          continue;
        }
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        served.emplace_back([&, fd] {
          DaemonEnd end(fd);
          ipc::MsgHead request;
          while (end.NextRequest(&request)) {
            std::lock_guard<std::mutex> g(lock);
            if (request.cmd() == c.held) {
              held = true;
            } else if (request.cmd() == 22202) {
              end.Reply(request, ipc::CLyrnLoginRsp());
            } else if (request.cmd() == 22205) {
              end.ReplyBody(request, Account(10001));
            } else if (request.cmd() == 22221) {
              quitAsked = true;
              end.Reply(request, ipc::CQuitRsp());
              CloseHandle(running);  // the daemon is gone
              running = nullptr;
            } else {
              end.Reply(request, SyncFiveRuns());
            }
            changed.notify_all();
          }
        });
      }
      for (std::thread& t : served) t.join();
    });
    const std::string script =
        std::string(getenv("TAVLEN_TEST_SOURCE_DIR")) + "/daemon/run-main-job.sh";
    int out = -1, error = 0;
    pid = SpawnJob({"/bin/sh", script, fs::path(BinaryDir()).parent_path().string()},
                   instance->Env(), instance->log, &out, &error);
    ASSERT_GT(pid, 0) << strerror(error);
    {
      std::unique_lock<std::mutex> g(lock);
      EXPECT_TRUE(changed.wait_for(g, kBound, [&] { return held; })) << ReadFile(instance->log);
    }
    kill(-pid, SIGINT);
    const int code = WaitExit(pid, std::chrono::seconds(5));
    EXPECT_EQ(128 + SIGINT, code) << ReadFile(instance->log);
    if (code < 0) {
      kill(-pid, SIGKILL);
      WaitExit(pid);
    }
    pid = -1;
    close(out);
    {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_TRUE(quitAsked) << ReadFile(instance->log);
      stop = true;
    }
    daemon.join();
    EXPECT_NE(std::string::npos, ReadFile(instance->log).find(
                                     std::string("interrupted at `") + c.step + "`, before the "
                                     "sync started"))
        << ReadFile(instance->log);
    if (HasFailure()) return;
    WriteFile(instance->log, "");
    running = CreateEventW(nullptr, FALSE, FALSE,
                           VurUrar::DaemonEndpointNames().instanceEventName.c_str());
  }
}

}  // namespace
