// The sign-in against the real daemon program and the local drive service: a password sign-in
// spawns the daemon and runs its requests in order; a daemon killed while signed in is started
// again and gets the folder, without a second-password check or a user-information request; a
// second password kept in the drive service is asked for and checked by the daemon; a daemon that
// already runs at the first sign-in carries it; a chat-app sign-in is resumed by a restarted
// daemon with its tokens until log-out revokes them; no log line of either process holds the
// ticket, its key or the password's digest.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include "FrontendTestSupport.h"
#include "LoginTestSupport.h"
#include "RealDaemonTestSupport.h"
#include "TavlenFrontend/login/MgrSSOLogin.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "base/DiskUtilString.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "common/SyncPathRegistry.h"
#include "common/DiskLog.h"
#include "ipc/IpcConverters.h"
#include "platform/com/object.h"
#include "platform/gatewise/Gatewise.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldTesting.h"
#include "platform/win/codepage.h"
#include "platform/win/shared_memory.h"

using namespace VurUrar;
using namespace linktest;

namespace {

// The log files under a folder (this process's and the daemon's), one after another, or one file.
void ReadLogs(const std::string& folder, std::string* all) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    std::ifstream in(folder, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    *all += text.str();
    return;
  }
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ReadLogs(path, all);
    } else if (S_ISREG(st.st_mode) &&
               (name.find(".tlg") != std::string::npos || name.find(".log") != std::string::npos ||
                name == "daemon.out")) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      *all += text.str();
    }
  }
  closedir(dir);
}

std::string Hex(const std::string& bytes, const char* digits) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Where the logs show the secret, or any 8 bytes of it, raw or as hex text of either case;
// empty when nowhere.
std::string Leak(const std::string& logs, const std::string& secret) {
  const size_t window = std::min<size_t>(8, secret.size());
  for (size_t at = 0; at + window <= secret.size(); ++at) {
    const std::string part = secret.substr(at, window);
    for (const std::string& form :
         {part, Hex(part, "0123456789abcdef"), Hex(part, "0123456789ABCDEF")}) {
      const size_t found = logs.find(form);
      if (found != std::string::npos)
        return logs.substr(logs.rfind('\n', found) == std::string::npos ? 0 : logs.rfind('\n', found) + 1,
                           200);
    }
  }
  return std::string();
}

class LoginDaemonTest : public realdaemon::RealDaemonTest {
 protected:
  // The first push login of this process: the chat app's page hands the login panel its code and
  // the sign-in runs to the sync start.
  void SignInThroughTheChatApp() {
    GUI::CDiskLoginMgr::ForgetPushLoginSent();
    StartLogin();
    m_login->StartLoginPanel(0, 0);
    ASSERT_EQ(S_OK, logintest::ChatAppPageFinishes(m_views, L"{\"code\":\"chat-code-1\"}"));
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());
  }
};

TEST_F(LoginDaemonTest, ASignInSpawnsTheDaemonAndARestartedDaemonGetsTheFolderOnly) {
  InLoop([&] {
    StartLogin();
    EXPECT_TRUE(daemon_test::DaemonPids(m_home).empty());

    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());
    const std::vector<pid_t> first = daemon_test::DaemonPids(m_home);
    ASSERT_EQ(1u, first.size()) << "the daemon was spawned";
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22203, 22205, 22227}), m_sent.Take());
    EXPECT_EQ(std::vector<unsigned long>{10001}, m_completed);
    EXPECT_EQ(1, m_login->HasLogin());

    m_sent.Clear();
    kill(first[0], SIGKILL);
    ASSERT_TRUE(Spin(*m_loop, [&] {
      std::vector<int> ids = m_sent.Take();
      return std::find(ids.begin(), ids.end(), 22219) != ids.end();
    }, 60000)) << ::testing::PrintToString(m_sent.Take());
    std::vector<int> ids = m_sent.Take();
    ids.resize(std::find(ids.begin(), ids.end(), 22219) - ids.begin() + 1);
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22233, 22219}), ids);
    EXPECT_EQ(1, m_runSync) << "no second sign-in end";
    ids = m_sent.Take();
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 22203));
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 22205));
  });
}

// The sync folder in the configuration centre's block, as the file manager's menu reads it; ""
// when no block is there.
std::wstring PublishedSyncFolder() {
  HANDLE block = OpenFileMappingW(FILE_MAP_READ, FALSE, CConfigCenter::kShellShareName);
  if (!block) return std::wstring();
  std::wstring folder;
  if (const void* view =
          MapViewOfFile(block, FILE_MAP_READ, 0, 0, CConfigCenter::kShellShareBytes)) {
    const std::string bytes(static_cast<const char*>(view), CConfigCenter::kShellShareBytes);
    folder = winplat::FromUtf16LEBytes(bytes).c_str();  // up to the terminating NUL
    UnmapViewOfFile(view);
  }
  CloseHandle(block);
  return folder;
}

TEST_F(LoginDaemonTest, TheSignedInAccountsSyncFolderIsPublishedToTheFileManagerUntilSignOut) {
  const std::wstring first = DiskUtil::Utf8ToWS(m_home + "/Tavlen/10001");
  const std::wstring chosen = DiskUtil::Utf8ToWS(m_home + "/\u540c\u6b65/10001");
  ASSERT_EQ(1, CExternAppInterface().SaveSyncPathToReg(L"SyncPath_10001", first));
  InLoop([&] {
    StartLogin();
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());
    EXPECT_EQ(first, PublishedSyncFolder()) << "the account's folder at sign-in";
    CConfigData::GetSingleton().SetSyncPath(CZentStringW(chosen));
    EXPECT_EQ(chosen, PublishedSyncFolder()) << "a new folder chosen";
    m_login->Logout(0);
    EXPECT_EQ(L"", PublishedSyncFolder()) << "signed out";
  });
}

// The second password is the drive service's: the daemon says there is one, the panel is asked
// for; a wrong one is the daemon's 1913 and the panel again; the right one lets the sign-in go on.
TEST_F(LoginDaemonTest, ASecondPasswordKeptInTheDriveServiceIsAskedForAndCheckedByTheDaemon) {
  ASSERT_EQ(0, m_service->setPassword(10001, drivesvc::PasswordKind::kSecond,
                                      drivesvc::passwordDigest("second")));
  auto panel = boost::make_shared<logintest::FakeSecondPanel>();
  InLoop([&] {
    StartLogin();
    m_views->AddView(panel);
    // The process's one second-password manager, which the login manager takes up.
    auto* verify = new CVerify2ndPswMgr(10001);
    std::vector<int> queried;
    std::vector<std::pair<int, int>> verified;
    verify->SubscribeOnQueryComplete([&](int code) { queried.push_back(code); }, 1);
    verify->SubscribeOnVerifyComplete([&](int code, int value) { verified.push_back({code, value}); },
                                      1);
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return !panel->shows.empty(); }, 60000))
        << ::testing::PrintToString(m_sent.Take());
    EXPECT_EQ(std::vector<int>{1}, queried);
    EXPECT_EQ(std::vector<int>{0}, panel->lastResults);
    EXPECT_EQ(0, m_login->HasLogin());
    EXPECT_EQ(0, m_runSync);

    const std::string wrong = drivesvc::passwordDigest("hunter2");
    verify->Verify2ndPswValid(reinterpret_cast<const unsigned char*>(wrong.data()), 16);
    ASSERT_TRUE(Spin(*m_loop, [&] { return panel->shows.size() == 2; }, 30000));
    EXPECT_EQ((std::vector<std::pair<int, int>>{{4, 1913}}), verified);
    EXPECT_EQ((std::vector<int>{0, 4}), panel->lastResults);
    EXPECT_EQ(0, m_login->HasLogin());
    EXPECT_EQ(0, panel->closes) << "a wrong password keeps the panel";

    const std::string right = drivesvc::passwordDigest("second");
    verify->Verify2ndPswValid(reinterpret_cast<const unsigned char*>(right.data()), 16);
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 30000))
        << ::testing::PrintToString(m_sent.Take());
    EXPECT_EQ((std::vector<std::pair<int, int>>{{4, 1913}, {3, 0}}), verified);
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22203, 22204, 22204, 22205, 22227}),
              m_sent.Take());
    EXPECT_EQ(1, m_login->HasLogin());
    EXPECT_EQ(1, panel->closes) << "the panel goes once the password is accepted";
    EXPECT_FALSE(m_views->FindView(L"LoginView@Query2ndPwdPanel"));
  });
}

// A daemon left running (by an earlier UI process) answers before the first sign-in of this
// one: the sign-in connects to it and goes on, and no second daemon is started.
TEST_F(LoginDaemonTest, ADaemonAlreadyRunningAtTheFirstSignInCarriesIt) {
  InLoop([&] {
    StartLogin();
    ASSERT_TRUE(Helper()->StartDaemon());
    ASSERT_TRUE(Spin(*m_loop, [&] { return Helper()->FindTavlenWnd() != nullptr; }, 30000));
    const std::vector<pid_t> running = daemon_test::DaemonPids(m_home);
    ASSERT_EQ(1u, running.size());

    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 30000))
        << "the sign-in stalled: " << ::testing::PrintToString(m_sent.Take());
    EXPECT_EQ(running, daemon_test::DaemonPids(m_home)) << "the running daemon, no second one";
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22203, 22205, 22227}), m_sent.Take());
    EXPECT_EQ(std::vector<unsigned long>{10001}, m_completed);
    EXPECT_EQ(1, m_login->HasLogin());
  });
}

// The chat app's page hands the panel its authorisation code: the daemon is started and signs
// the account in as login type 2, naming it in its answer.
TEST_F(LoginDaemonTest, AChatAppCodeSignsInThroughTheDaemonAsLoginTypeTwo) {
  Util::Authorize::GetAuthorizeInfo()->ticket.clear();
  InLoop([&] {
    ASSERT_NO_FATAL_FAILURE(SignInThroughTheChatApp());
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22203, 22205, 22222, 22227}), m_sent.Take());
    // The account's login ticket, asked for as soon as the account was known, as hex text.
    const std::string& ticket = Util::Authorize::GetAuthorizeInfo()->ticket;
    ASSERT_TRUE(Spin(*m_loop, [&] { return !ticket.empty(); }, 30000));
    EXPECT_EQ(std::string::npos, ticket.find_first_not_of("0123456789abcdef")) << ticket.size();
    EXPECT_GE(ticket.size(), 32u);
    EXPECT_EQ(std::vector<unsigned long>{10001}, m_completed);
    EXPECT_EQ(1, m_login->HasLogin());
    EXPECT_EQ(10001, Util::Contact::GetSelfUin());
    EXPECT_FALSE(m_views->FindView(L"LoginPanel@LoginViewPanel")) << "the panel is gone";
  });
}

// A chat-app sign-in hands the UI the account's open id and tokens (kept by the service only as
// hashes); a daemon killed while signed in is started again and signs the account in with them,
// getting the folder without a second-password check or a user-information request.  Once
// log-out has revoked them, the next restarted daemon refuses them and the UI asks for a new
// sign-in.
TEST_F(LoginDaemonTest, AChatAppSignInIsResumedByARestartedDaemonUntilItsTokensAreRevoked) {
  GUI::CDiskLoginMgr::SetProgramPath(L"/opt/tavlen/tavlendesk");
  std::vector<std::wstring> notices;
  veld::testing::SetModalHook(L"DiskLoginMgr@notifyView", [&](IVeldStandardWin* window) {
    CZentComPtr<IVeldElement> tips;
    window->GetChildByName(L"WndTips", __uuidof(IVeldElement), reinterpret_cast<void**>(&tips));
    BSTR text = nullptr;
    if (tips) tips->GetText(&text);
    notices.push_back(veld::TextOf(text));
    SysFreeString(text);
    EXPECT_EQ(S_OK, veld::testing::RunScript(window, L"click OKBtn"));
  });
  auto restartDaemon = [&] {
    const std::vector<pid_t> running = daemon_test::DaemonPids(m_home);
    ASSERT_EQ(1u, running.size());
    m_sent.Clear();
    kill(running[0], SIGKILL);
  };
  InLoop([&] {
    ASSERT_NO_FATAL_FAILURE(SignInThroughTheChatApp());
    const Util::Authorize::AuthorizeInfo* authorize = Util::Authorize::GetAuthorizeInfo();
    const drivesvc::ChatTokens tokens{authorize->credential2, authorize->credential3,
                                      authorize->access_token};
    EXPECT_FALSE(tokens.openId.empty());
    EXPECT_EQ(64u, tokens.refreshToken.size());
    EXPECT_EQ(64u, tokens.accessToken.size());
    EXPECT_NE(tokens.refreshToken, tokens.accessToken);
    EXPECT_EQ(0, m_service->checkChatTokens(10001, tokens));
    {
      std::ifstream in(m_service->credentialStore().path(), std::ios::binary);
      std::stringstream kept;
      kept << in.rdbuf();
      EXPECT_EQ("", Leak(kept.str(), drivesvc::fromHex(tokens.refreshToken))) << "refresh token";
      EXPECT_EQ("", Leak(kept.str(), drivesvc::fromHex(tokens.accessToken))) << "access token";
    }

    restartDaemon();
    ASSERT_TRUE(Spin(*m_loop, [&] {
      std::vector<int> ids = m_sent.Take();
      return std::find(ids.begin(), ids.end(), 22219) != ids.end() || !notices.empty();
    }, 60000)) << ::testing::PrintToString(m_sent.Take());
    ASSERT_EQ(std::vector<std::wstring>{}, notices) << "the restarted daemon refused the sign-in";
    std::vector<int> ids = m_sent.Take();
    ids.resize(std::find(ids.begin(), ids.end(), 22219) - ids.begin() + 1);
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22233, 22219}), ids);
    ids = m_sent.Take();
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 22203));
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 22205));
    EXPECT_EQ(1, m_runSync) << "no second sign-in end";
    EXPECT_EQ(1, m_login->HasLogin());
    const std::vector<ipc::MsgBody> logins = m_sent.Bodies(22202);
    ASSERT_EQ(1u, logins.size());
    ipc::CLyrnLoginReq presented;
    ASSERT_EQ(0, ipc::UnpackReqBody(presented, logins[0]));
    EXPECT_EQ(2u, presented.login_type);
    EXPECT_EQ(2u, presented.auto_login_type);
    EXPECT_EQ(10001u, presented.uin);
    EXPECT_EQ(tokens.openId, presented.open_id);
    EXPECT_EQ(tokens.refreshToken, presented.st);
    EXPECT_EQ(tokens.accessToken, presented.st_key);
    EXPECT_EQ(0, m_service->checkChatTokens(10001, tokens)) << "the tokens stay live";

    // Log-out revokes them: the next restarted daemon refuses them.
    ASSERT_EQ(0, m_service->logOut(10001));
    EXPECT_NE(0, m_service->checkChatTokens(10001, tokens));
    restartDaemon();
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_login->GetRestartRecord().requested == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());
    ASSERT_EQ(1u, notices.size());
    EXPECT_NE(std::wstring::npos, notices[0].find(L"遇到错误,请重新登录")) << notices[0];
    EXPECT_EQ(L"switchaccount", m_login->GetRestartRecord().programArgument.Std());
    ids = m_sent.Take();
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 22219)) << ::testing::PrintToString(ids);
  });
  veld::testing::ClearModalScripts();
}

// The login panel's messenger QR code, confirmed for the account with its password (what
// "tavlenctl qr-confirm" does): the confirmation reaches the panel as event 20, its ticket goes to
// the sign-in control in mode 6, which trades it for a service ticket, and the sign-in runs
// against the daemon to its end.  No password is typed into the panel.
TEST_F(LoginDaemonTest, AConfirmedQrCodeSignsInThroughItsTicketToTheSyncStart) {
  InLoop([&] {
    StartLogin();
    std::vector<uint32_t> tickets;
    GUI::CMgrSSOLogin::GetSingletonPtr()->SubscribeOnSSOLoginComplete(
        [&](uint32_t uin, const CZentStringW&, const std::string&, const std::string&) {
          tickets.push_back(uin);
        },
        1);
    m_login->StartLoginPanel(0, 0);
    ASSERT_TRUE(m_views->FindView(L"LoginPanel@LoginViewPanel"));
    std::string code;
    ASSERT_TRUE(Spin(*m_loop, [&] {
      code = gatewise::GatewiseQrInjector::CurrentCode();
      return !code.empty();
    }, 10000)) << "the panel shows a code";
    // A wrong password confirms nothing.
    EXPECT_NE(0, m_service->confirmQrCode(code, "10001", drivesvc::passwordDigest("wrong")));
    ASSERT_EQ(0, m_service->confirmQrCode(code, "10001", drivesvc::passwordDigest("hunter2")));
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());
    EXPECT_EQ(std::vector<uint32_t>{10001}, tickets);
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22203, 22205, 22227}), m_sent.Take());
    EXPECT_EQ(std::vector<unsigned long>{10001}, m_completed);
    EXPECT_EQ(1, m_login->HasLogin());
    EXPECT_FALSE(m_views->FindView(L"LoginPanel@LoginViewPanel")) << "the panel is gone";
    EXPECT_EQ("", gatewise::GatewiseQrInjector::CurrentCode()) << "the code is used up";
  });
}

// Every level of both processes' logs written during a sign-in: the UI's own file
// ("tavlendesk.tlg") and the daemon's ("tavlen_deamon.tlg") each hold their process's lines, and
// the service ticket, its key, the password's digest and the remembered credential appear in
// none of the files, whole or in part, raw or as hex text.
TEST_F(LoginDaemonTest, NoLogLineOfEitherProcessHoldsTheTicketItsKeyOrThePasswordDigest) {
  {
    std::ofstream ini(Util::Convert::Utf8FromWS(CDiskLog::GetLogIniPath()).Std());
    ini << "[LogConfig]\nLogLevel=3\n";
  }
  CThreadDefault logThread("log");
  ASSERT_EQ(1, logThread.StartThread());
  CDiskLog::InitDeskLog(logThread.GetMsgLoop().get(), nullptr);
  std::string ticket, key;
  InLoop([&] {
    StartLogin();
    GUI::CMgrSSOLogin::GetSingletonPtr()->SubscribeOnSSOLoginComplete(
        [&](uint32_t, const CZentStringW&, const std::string& st, const std::string& stKey) {
          ticket = st;
          key = stKey;
        },
        1);
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());
    // The daemon ends through its quit request, its log written; this process's log thread has
    // written what was queued once a task posted after it has run.
    m_client->CloseOmbrix(5000);
    ASSERT_TRUE(Spin(*m_loop, [&] { return daemon_test::DaemonPids(m_home).empty(); }, 30000));
    std::atomic<bool> written{false};
    logThread.GetMsgLoop()->PostTask(new Later([&] { written = true; }), 0);
    ASSERT_TRUE(Spin(*m_loop, [&] { return written.load(); }));
  });
  logThread.StopThread();
  CDiskLog::FlushDiskLog();
  ASSERT_GE(ticket.size(), 16u);
  ASSERT_EQ(16u, key.size());
  // The remembered credential the sign-in stored in the control's account store.
  std::string token;
  {
    gatewise::RegisterClasses();
    CZentComPtr<IGatewiseUiCtrl> control;
    GUID clsid{};
    ASSERT_TRUE(com::IdFromText(gatewise::kClsidGatewiseUiCtrl, &clsid));
    ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, 1, __uuidof(IGatewiseUiCtrl),
                                     reinterpret_cast<void**>(&control)));
    CZentComPtr<IGatewiseAccountStore> store;
    ASSERT_EQ(S_OK, control->GetAccountStore(&store));
    CZentComPtr<IZentSSOData> list, record;
    ASSERT_EQ(S_OK, store->LoadAccountList(3, GUI::CMgrSSOLogin::kServiceId, &list));
    ASSERT_EQ(S_OK, list->GetAt(0, &record));
    token = gatewise::ReadBytes(record, L"pSC");
  }
  ASSERT_FALSE(token.empty());

  const std::string folder = Util::Convert::Utf8FromWS(CDiskLog::GetLogFilePath()).Std();
  std::string ui, daemon, logs;
  ReadLogs(folder + "/tavlendesk.tlg", &ui);
  ReadLogs(folder + "/tavlen_deamon.tlg", &daemon);
  ReadLogs(m_home, &logs);
  // Each process's sign-in lines are in its own file.
  EXPECT_NE(std::string::npos, ui.find("CDiskLoginMgr::loginSucceed")) << ui.substr(0, 2000);
  EXPECT_NE(std::string::npos, ui.find("Extract signature")) << ui.substr(0, 2000);
  EXPECT_EQ(std::string::npos, daemon.find("CDiskLoginMgr::loginSucceed"));
  EXPECT_NE(std::string::npos, daemon.find("OnTavlenDaemonServerConnectedComplete"));
  EXPECT_EQ(std::string::npos, ui.find("OnTavlenDaemonServerConnectedComplete"));
  for (const std::string* text : {&ui, &daemon, &logs}) {
    EXPECT_EQ("", Leak(*text, ticket)) << "the ticket";
    EXPECT_EQ("", Leak(*text, key)) << "the ticket's key";
    EXPECT_EQ("", Leak(*text, drivesvc::passwordDigest("hunter2"))) << "the password's digest";
    EXPECT_EQ("", Leak(*text, token)) << "the remembered credential";
  }
}

}  // namespace
