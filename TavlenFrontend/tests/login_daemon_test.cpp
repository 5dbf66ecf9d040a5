// The sign-in against the real daemon program and the local drive service: a password sign-in
// spawns the daemon and runs its requests in order; a daemon killed while signed in is started
// again and gets the folder, without a second-password check or a user-information request.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "FrontendTestSupport.h"
#include "LinkTestSupport.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/login/Verify2ndPswMgr.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/ipc/IpcFrame.h"

using namespace VurUrar;
using namespace linktest;

namespace {

std::string DaemonProgram() {
  const char* bin = std::getenv("TAVLEN_TEST_BINARY_DIR");
  return std::string(bin != nullptr ? bin : ".") + "/../daemon/tavlen_daemon";
}

// The requests this process sent, by id, in order (replies and notices left out).
struct Sent {
  std::mutex lock;
  std::vector<int> ids;
  std::vector<int> Take() {
    std::lock_guard<std::mutex> g(lock);
    return ids;
  }
};

// The daemon processes started for this test's home.
std::vector<pid_t> DaemonPids(const std::string& home) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    char exe[4096] = {0};
    const std::string base = std::string("/proc/") + e->d_name;
    if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) <= 0) continue;
    if (std::string(exe).find("/tavlen_daemon") == std::string::npos) continue;
    std::ifstream env(base + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    if (all.find(std::string("HOME=") + home + '\0') != std::string::npos) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

class LoginDaemonTest : public LinkTest {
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
    const std::string drive = m_home + "/drive";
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
    });
  }
  void TearDown() override {
    CIpcMgrBase::SetSendObserver(nullptr);
    if (m_client) m_client->CloseOmbrix(5000);
    for (pid_t pid : DaemonPids(m_home)) kill(pid, SIGKILL);
    delete m_login;
    m_login = nullptr;
    delete CVerify2ndPswMgr::GetSingletonPtr();
    delete m_views;
    m_views = nullptr;
    LinkTest::TearDown();
    drivesvc::setSharedService(nullptr);
    m_service.reset();
  }

  std::string m_home;
  std::shared_ptr<drivesvc::LocalDriveService> m_service;
  GUI::CDiskViewMgr* m_views = nullptr;
  GUI::CDiskLoginMgr* m_login = nullptr;
  Sent m_sent;
};

TEST_F(LoginDaemonTest, ASignInSpawnsTheDaemonAndARestartedDaemonGetsTheFolderOnly) {
  InLoop([&] {
    StartUiEnd(false);
    m_client->GetCmdMgr()->GetExeDaemonHelperPtr()->SetCommandLine(
        {DaemonProgram(), "vivizodu", "1"});
    m_client->GetCmdMgr()->GetExeDaemonHelperPtr()->SetOutputFile(m_home + "/daemon.out");
    m_client->GetCmdMgr()->SetReconnectBackoff(10, 200);
    m_views = new GUI::CDiskViewMgr;
    m_login = new GUI::CDiskLoginMgr;
    m_login->InitData();
    int runSync = 0;
    std::vector<unsigned long> completed;
    m_login->SubscribeOnRunYomoSyncStart([&] { ++runSync; }, 0);
    m_login->SubscribeOnLoginComplete(
        [&](unsigned long uin, CZentStringW, int) { completed.push_back(uin); }, 0);
    EXPECT_TRUE(DaemonPids(m_home).empty());

    const std::string digest = drivesvc::passwordDigest("hunter2");
    m_login->LoginWithPwd(L"10001", reinterpret_cast<const unsigned char*>(digest.data()));
    ASSERT_TRUE(Spin(*m_loop, [&] { return runSync == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());
    const std::vector<pid_t> first = DaemonPids(m_home);
    ASSERT_EQ(1u, first.size()) << "the daemon was spawned";
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22203, 22205, 22227}), m_sent.Take());
    EXPECT_EQ(std::vector<unsigned long>{10001}, completed);
    EXPECT_EQ(1, m_login->HasLogin());

    {
      std::lock_guard<std::mutex> g(m_sent.lock);
      m_sent.ids.clear();
    }
    kill(first[0], SIGKILL);
    ASSERT_TRUE(Spin(*m_loop, [&] {
      std::vector<int> ids = m_sent.Take();
      return std::find(ids.begin(), ids.end(), 22219) != ids.end();
    }, 60000)) << ::testing::PrintToString(m_sent.Take());
    std::vector<int> ids = m_sent.Take();
    ids.resize(std::find(ids.begin(), ids.end(), 22219) - ids.begin() + 1);
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22233, 22219}), ids);
    EXPECT_EQ(1, runSync) << "no second sign-in end";
    ids = m_sent.Take();
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 22203));
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 22205));
  });
}

}  // namespace
