// The hidden dialog and the quit command inside one process: the test commands send their
// sample notifications to a connected client, OK and Cancel end the main loop, and the
// program's factory serves the quit request only; a shell channel that cannot listen is set up
// again after its pause.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon/MainCommandFactory.h"
#include "daemon/MainDlg.h"
#include "daemon/YomoSyncModule.h"
#include "ipc/IpcEndpointNames.h"
#include "platform/ipc/IpcSocket.h"
#include "ipc/IpcConverters.h"
#include "daemon/ctl/CtlClient.h"
#include "daemon_test_env.h"

using namespace daemon_test;
using namespace VurUrar;

namespace {

// A main loop with the hidden dialog on its own thread, as the daemon runs them.
class DialogLoop {
 public:
  DialogLoop() {
    std::promise<void> ready;
    m_thread = std::thread([this, &ready] {
      m_loop = std::make_shared<CMessageLoopUI>();
      m_dialog.reset(new CMainDlg);
      m_created = m_dialog->Create();
      ready.set_value();
      m_loop->Run();
      m_ended.set_value();
      m_dialog.reset();
    });
    ready.get_future().wait();
  }
  ~DialogLoop() {
    if (m_thread.joinable()) {
      if (Running()) Command(CMainDlg::kIdCancel);
      m_thread.join();
    }
  }
  bool Created() const { return m_created; }
  std::shared_ptr<CMessageLoop> Loop() const { return m_loop; }
  // Sends WM_COMMAND to the window and waits until its thread has handled it.
  void Command(uint16_t id, uint16_t code = 0) {
    SendMessageW(m_dialog->Handle(), WM_COMMAND, (static_cast<WPARAM>(code) << 16) | id, 0);
  }
  bool Running() {
    return m_endedFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }
  bool WaitEnded() { return m_endedFuture.wait_for(kBound) == std::future_status::ready; }

 private:
  std::promise<void> m_ended;
  std::future<void> m_endedFuture = m_ended.get_future();
  std::shared_ptr<CMessageLoop> m_loop;
  std::unique_ptr<CMainDlg> m_dialog;
  bool m_created = false;
  std::thread m_thread;
};

class HiddenDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("dialog");
    ASSERT_FALSE(root.empty());
    fs::create_directories(root + "/run/tavlen");
    chmod((root + "/run").c_str(), 0700);
    chmod((root + "/run/tavlen").c_str(), 0700);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
};

struct Received {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<uint32_t, ipc::MsgBody>> all;
  void Add(uint32_t cmd, const ipc::MsgBody& body) {
    std::lock_guard<std::mutex> g(lock);
    all.emplace_back(cmd, body);
    changed.notify_all();
  }
  bool WaitFor(uint32_t cmd, ipc::MsgBody* out) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, kBound, [&] {
      for (const auto& r : all)
        if (r.first == cmd) {
          *out = r.second;
          return true;
        }
      return false;
    });
  }
};

TEST_F(HiddenDialog, TestCommandsSendTheSampleNotifications) {
  DialogLoop loop;
  ASSERT_TRUE(loop.Created());
  CIpcTavlenDaemonServerProxy server;
  std::promise<int> ready;
  server.Init(loop.Loop(), [&](int code) { ready.set_value(code); });
  ASSERT_EQ(0, ready.get_future().get());

  Received got;
  tavlenctl::Client client;
  client.OnNotification([&](uint32_t cmd, const ipc::MsgBody& body) { got.Add(cmd, body); });
  ASSERT_EQ(0, client.Connect(false));
  // An answered request shows that the server has taken the client in.
  client.Call(client.Mgr()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq());

  loop.Command(CMainDlg::kIdSendProgress, 1);  // not a click: nothing is sent
  loop.Command(CMainDlg::kIdSendProgress);
  loop.Command(CMainDlg::kIdShowNews);
  loop.Command(CMainDlg::kIdShowBubble);
  loop.Command(CMainDlg::kIdAppAbout);

  ipc::MsgBody body;
  ASSERT_TRUE(got.WaitFor(23205, &body));
  ipc::CNotifySyncTotalProgressReq progress;
  ipc::UnpackReqBody(progress, body);
  EXPECT_EQ(10u, progress.upload_count);
  EXPECT_EQ(1u, progress.uploaded_count);
  EXPECT_EQ(20u, progress.download_count);
  EXPECT_EQ(2u, progress.downloaded_count);
  EXPECT_EQ(std::vector<std::string>{"upload"}, progress.curr_upload_file_list);
  EXPECT_EQ(std::vector<std::string>{"download"}, progress.curr_download_file_list);
  EXPECT_EQ(1u, progress.progress_type);

  ASSERT_TRUE(got.WaitFor(23206, &body));
  ipc::CNotifyNewsToMainFrameReq news;
  ipc::UnpackReqBody(news, body);
  EXPECT_EQ("abcd", news.news);
  EXPECT_EQ("aaaaf", news.full_path);
  EXPECT_EQ(3000u, news.display_time);

  ASSERT_TRUE(got.WaitFor(23210, &body));
  ipc::CNotifyShowBubbleTipReq bubble;
  ipc::UnpackReqBody(bubble, body);
  EXPECT_EQ("title", bubble.title);
  EXPECT_EQ("info", bubble.info);
  EXPECT_EQ(3u, bubble.time_out);  // not the structure's 3000

  {
    std::lock_guard<std::mutex> g(got.lock);
    size_t progressCount = 0;
    for (const auto& r : got.all) progressCount += r.first == 23205;
    EXPECT_EQ(1u, progressCount);
  }
  EXPECT_TRUE(loop.Running());
}

TEST_F(HiddenDialog, OkAndCancelEndTheMainLoop) {
  for (uint16_t id : {CMainDlg::kIdOk, CMainDlg::kIdCancel}) {
    DialogLoop loop;
    ASSERT_TRUE(loop.Created());
    loop.Command(id);
    EXPECT_TRUE(loop.WaitEnded()) << id;
  }
}

TEST_F(HiddenDialog, TheProgramsFactoryServesTheQuitRequestOnly) {
  DialogLoop loop;
  ASSERT_TRUE(loop.Created());
  CDiskMainCommandFactory factory;
  std::string reply;
  PBReplySlot slot([&](const std::string& bytes) {
    reply = bytes;
    return 1;
  });
  ipc::MsgHead head;
  head.set_cmd(static_cast<ipc::Cmd>(22212));
  EXPECT_FALSE(factory.GetFlowCmdByCmdid(slot, head, ipc::MsgBody()));

  head.set_cmd(static_cast<ipc::Cmd>(22221));
  head.set_notify(true);
  boost::shared_ptr<CCommand> quit = factory.GetFlowCmdByCmdid(slot, head, ipc::MsgBody());
  ASSERT_TRUE(quit);
  EXPECT_TRUE(quit->GetNotify());
}

class FnTask : public CTask {
 public:
  explicit FnTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void Run() override { m_fn(); }

 private:
  std::function<void()> m_fn;
};

// A plain listening socket at path: a live endpoint that nobody may replace.
int ListenAt(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 4) != 0)
    return -1;
  return fd;
}

// The retry's pause goes through the module's delayed post, which the test takes: no waiting.
TEST_F(HiddenDialog, AShellChannelThatCannotListenIsSetUpAgainFiveSecondsLater) {
  const std::string shell = ipcsock::EndpointPath(ShellEndpointNames().pipeName);
  ASSERT_FALSE(shell.empty());
  const int holder = ListenAt(shell);  // another server answers there
  ASSERT_GE(holder, 0);

  CThreadDefault mainThread("test-main");
  ASSERT_EQ(1, mainThread.StartThread());
  std::mutex lock;
  std::condition_variable posted;
  std::vector<std::pair<CTask*, int>> later;
  {
    CYomoSyncModule module;
    module.SetDelayedPost([&](CTask* task, int delayMs) {
      std::lock_guard<std::mutex> g(lock);
      later.emplace_back(task, delayMs);
      posted.notify_all();
    });
    module.InitIpcServers(mainThread.GetMsgLoop());
    {
      std::unique_lock<std::mutex> g(lock);
      ASSERT_TRUE(posted.wait_for(g, kBound, [&] { return !later.empty(); }));
      ASSERT_EQ(1u, later.size());
      EXPECT_EQ(5000, later[0].second);
    }
    EXPECT_EQ(CYomoSyncModule::kShellRetryMs, later[0].second);

    // The other server goes; the retry, when its time comes, sets the channel up.
    close(holder);
    unlink(shell.c_str());
    CTask* retry = nullptr;
    {
      std::lock_guard<std::mutex> g(lock);
      retry = later[0].first;
      later.clear();
    }
    mainThread.GetMsgLoop()->PostTask(retry, 0);
    EXPECT_TRUE(WaitForPath(shell));
    EXPECT_TRUE(Connectable(shell));
    // Done on the main loop, after the set-up has answered: nothing more was put off.
    std::promise<void> drained;
    mainThread.GetMsgLoop()->PostTask(new FnTask([&] { drained.set_value(); }), 0);
    ASSERT_EQ(std::future_status::ready, drained.get_future().wait_for(kBound));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_TRUE(later.empty());
  }
  mainThread.StopThread();
  for (auto& l : later) delete l.first;
}

}  // namespace
