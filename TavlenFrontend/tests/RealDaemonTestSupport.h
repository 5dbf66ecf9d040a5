#pragma once
// What the tests against the real daemon program and the local drive service share: each test
// its own drive service (account 10001 with the sign-in password "hunter2"), the UI's end with
// its daemon client set to start the daemon program, the view registry and the login manager,
// and the requests this process sends to the daemon recorded in order.
//
//   TEST_F(RealDaemonTest, ...) {
//     InLoop([&] {
//       StartLogin();
//       SignIn("hunter2");
//       ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 60000));
//     });
//   }
#include <signal.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/login/Verify2ndPswMgr.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "daemon/tests/daemon_test_env.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/ipc/IpcFrame.h"

namespace realdaemon {

using namespace VurUrar;

inline std::string DaemonProgram() {
  const char* bin = std::getenv("TAVLEN_TEST_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/../daemon/tavlen_daemon";
}

// The requests this process sent (replies and notices left out), in order: their ids and
// their message bytes.
struct Sent {
  std::mutex lock;
  std::vector<int> ids;
  std::vector<std::string> messages;
  std::vector<int> Take() {
    std::lock_guard<std::mutex> g(lock);
    return ids;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock);
    ids.clear();
    messages.clear();
  }
  // The bodies of the requests with this id, in order.
  std::vector<ipc::MsgBody> Bodies(int id) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<ipc::MsgBody> bodies;
    for (size_t i = 0; i < ids.size(); ++i) {
      ipc::MsgHead head;
      ipc::MsgBody body;
      if (ids[i] == id && ipcframe::DecodeMessage(messages[i], &head, &body))
        bodies.push_back(body);
    }
    return bodies;
  }
};

class RealDaemonTest : public linktest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    struct stat st {};
    if (stat(DaemonProgram().c_str(), &st) != 0) GTEST_SKIP() << "no daemon program";
    Util::Veld::Initialize();
    const std::string layouts = TAVLEN_FRONTEND_LAYOUTS;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(layouts.begin(), layouts.end()).c_str(),
                      L"platformxtml:");
    m_home = getenv("HOME");
    // Each test its own drive service (accounts, passwords).
    std::string pattern = m_home + "/driveXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    const std::string drive = pattern;
    setenv("TAVLEN_DRIVE_FOLDER", drive.c_str(), 1);
    m_service = drivesvc::LocalDriveService::open({drive});
    ASSERT_TRUE(m_service);
    drivesvc::setSharedService(m_service);
    ASSERT_EQ(0, m_service->setPassword(10001, drivesvc::PasswordKind::kSignIn,
                                        drivesvc::passwordDigest("hunter2")));
    CIpcMgrBase::SetSendObserver([this](const std::string& message) {
      ipc::MsgHead head;
      if (!ipcframe::DecodeHead(message, &head) || head.type() == ipc::MsgHead::RspMsg) return;
      if (head.cmd() < 22200 || head.cmd() > 22299 || head.cmd() == 22230) return;
      std::lock_guard<std::mutex> g(m_sent.lock);
      m_sent.ids.push_back(static_cast<int>(head.cmd()));
      m_sent.messages.push_back(message);
    });
  }
  void TearDown() override {
    CIpcMgrBase::SetSendObserver(nullptr);
    if (m_client) m_client->CloseOmbrix(5000);
    for (pid_t pid : daemon_test::DaemonPids(m_home)) kill(pid, SIGKILL);
    delete m_login;
    m_login = nullptr;
    delete CVerify2ndPswMgr::GetSingletonPtr();
    delete m_views;
    m_views = nullptr;
    LinkTest::TearDown();
    drivesvc::setSharedService(nullptr);
    m_service.reset();
  }

  // The UI's end with its daemon client set to start the daemon program, the view registry and
  // the login manager, its ends counted.
  void StartLogin() {
    StartUiEnd(false);
    Helper()->SetCommandLine({DaemonProgram(), "vivizodu", "1"});
    Helper()->SetOutputFile(m_home + "/daemon.out");
    m_client->GetCmdMgr()->SetReconnectBackoff(10, 200);
    m_views = new GUI::CDiskViewMgr;
    m_login = new GUI::CDiskLoginMgr;
    m_login->InitData();
    m_login->SubscribeOnRunYomoSyncStart([this] { ++m_runSync; }, 0);
    m_login->SubscribeOnLoginComplete(
        [this](unsigned long uin, CZentStringW, int) { m_completed.push_back(uin); }, 0);
  }
  CExeHelperBase* Helper() { return m_client->GetCmdMgr()->GetExeDaemonHelperPtr(); }
  void SignIn(const std::string& password) {
    const std::string digest = drivesvc::passwordDigest(password);
    m_login->LoginWithPwd(L"10001", reinterpret_cast<const unsigned char*>(digest.data()));
  }

  std::string m_home;
  int m_runSync = 0;
  std::vector<unsigned long> m_completed;
  std::shared_ptr<drivesvc::LocalDriveService> m_service;
  GUI::CDiskViewMgr* m_views = nullptr;
  GUI::CDiskLoginMgr* m_login = nullptr;
  Sent m_sent;
};

}  // namespace realdaemon
