// The sign-in: the sign-in control on the local drive service, the login manager against a
// daemon end that records each request, the failure notices, the second password, the daemon
// start's retries, log-out, restarts and the autostart entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "FrontendTestSupport.h"
#include "LoginTestSupport.h"
#include "RecordingDaemon.h"
#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/login/DaemonMessageText.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/login/LoginViews.h"
#include "TavlenFrontend/login/MgrSSOLogin.h"
#include "TavlenFrontend/login/ShareLogin.h"
#include "TavlenFrontend/login/Verify2ndPswMgr.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "TavlenFrontend/settings/UinMutex.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "TavlenFrontend/stores/KvStoreDB.h"
#include "base/DiskUtilFile.h"
#include "common/AccountFacts.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/gatewise/AxHost.h"
#include "platform/gatewise/GatewiseData.h"
#include "platform/zentcommon/ZentText.h"
#include "platform/zentcommon/ZentTimer.h"

using namespace VurUrar;
using namespace linktest;
using logintest::FakeSecondPanel;

namespace {

// The login panel as the manager sees it.
class FakePanel : public GUI::CDiskView, public GUI::ILoginPanelView {
 public:
  // The id is what the tests match on: a panel built with "LoginPanel@LoginViewPanel" takes the
  // place of the real login panel once it is added to the view manager.
  explicit FakePanel(const wchar_t* id) : CDiskView(id) {}
  void Show(int command) override { shows.push_back(command); }
  void CreateInternal(void*) override {}
  void OnCreated() override {}
  // Failure tests wait on the length of this list: one more entry means the manager has come back
  // to the panel after a refused sign-in.
  void Refresh(int code) override { refreshed.push_back(code); }
  void StopHangMonitor() override { ++stopped; }
  // Slots connect straight to the fake's own signal; boost runs lower group numbers first, so the
  // caller's group keeps its meaning.
  boost::signals2::connection SubscribeOnKyxLoginFin(const KyxLoginFinSignal::slot_type& slot,
                                                     int group) override {
    return kyx.connect(group, slot);
  }
  std::vector<int> shows, refreshed;
  int stopped = 0;
  KyxLoginFinSignal kyx;
};

std::wstring TextOf(IVeldElement* window, const wchar_t* name) {
  CZentComPtr<IVeldElement> child;
  window->GetChildByName(name, __uuidof(IVeldElement), reinterpret_cast<void**>(&child));
  if (!child) return L"<none>";
  BSTR text = nullptr;
  child->GetText(&text);
  std::wstring result = veld::TextOf(text);
  SysFreeString(text);
  return result;
}

// Opened in binary so that CR LF endings reach the comparison unchanged. A file that cannot be
// opened yields an empty string, not an error, so a comparison with expected text still fails
// visibly.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string DataFolder() { return DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true); }

// Fixture for the sign-in tests. SetUp prepares the drive service, the layouts and the daemon
// starter, but no UI object; a test calls StartLogin inside InLoop, because those objects live on
// the UI loop, and then usually waits with Spin until m_runSync or a fake panel shows that the
// flow has come to its end.
class LoginTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    Util::Veld::Initialize();
    const std::string layouts = TAVLEN_FRONTEND_LAYOUTS;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(layouts.begin(), layouts.end()).c_str(),
                      L"platformxtml:");
    veld::testing::ClearModalScripts();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer; a string
    // literal would not do.
    std::string pattern = std::string(getenv("HOME")) + "/driveXXXXXX";
    m_driveDir = mkdtemp(&pattern[0]);
    m_service = drivesvc::LocalDriveService::open({m_driveDir});
    ASSERT_TRUE(m_service);
    drivesvc::setSharedService(m_service);
    // The one account this service is given: 10001 with the password "hunter2". Any other password
    // or account name used by the tests is therefore refused by the service itself.
    ASSERT_EQ(0, m_service->setPassword(10001, drivesvc::PasswordKind::kSignIn,
                                        drivesvc::passwordDigest("hunter2")));
    gatewise::GatewiseInjector::Reset();
    // The own account is process-wide state, so one left over from an earlier test has to be
    // cleared here.
    Util::Contact::SetSelfUin(0);
    // One test compares the whole trace file and another creates a FIFO under the same name, which
    // mkfifo refuses if the name is taken; both need the file gone first.
    std::remove((DataFolder() + "/stLog.dat").c_str());
    // Stands in for launching the daemon. It counts the starts and keeps the completion callback,
    // then either reports failure or connects the client. The lambda captures this fixture, which
    // is why TearDown must take it out again.
    GUI::CDiskLoginMgr::SetDaemonStarter([this](const std::function<void(int)>& done) {
      ++m_spawned;
      m_done = done;
      if (m_startFails) {
        // The failure is posted, not called directly, so it reaches the manager on a later turn of
        // the loop and never inside the start call. The connection returned is empty, as there is
        // nothing to disconnect.
        m_loop->PostTask(new Later([done] { done(1); }), 0);
        return boost::signals2::connection();
      }
      return m_client->StartupOmbrix([done](int code) { done(code); }, 0);
    });
  }
  // The login manager goes first, while the views, the starter and the service it was set up with
  // still exist; the service is released last. Deleting a null pointer does nothing, so tests that
  // never called StartLogin, or that deleted the manager themselves, pass through here unharmed.
  void TearDown() override {
    delete m_login;
    m_login = nullptr;
    delete CVerify2ndPswMgr::GetSingletonPtr();  // the process keeps it; each test its own
    delete m_views;
    m_views = nullptr;
    GUI::CDiskLoginMgr::SetDaemonStarter(nullptr);
    GUI::CDiskLoginMgr::SetRetryPoster(nullptr);
    GUI::CDiskLoginMgr::SetProgramPath(CZentStringW());
    veld::testing::ClearModalScripts();
    RecordingTest::TearDown();
    gatewise::GatewiseInjector::Reset();
    drivesvc::setSharedService(nullptr);
    m_service.reset();
  }

  // The UI's objects on the UI loop, a daemon end that records, the login manager.
  void StartLogin(bool daemon = true) {
    // Without a daemon end the client has nothing to connect to; tests that pass false either
    // script the start as failing or look only at the control's windows.
    if (daemon) {
      StartRecordingDaemon();
      StartUiEnd(false);
    } else {
      StartUiEndWithoutDaemon();
    }
    m_views = new GUI::CDiskViewMgr;
    m_login = new GUI::CDiskLoginMgr;
    m_login->InitData();
    // Subscribed after InitData and before any sign-in, so no completion is missed. The nickname
    // is stored as std::wstring so that Completed can be compared and kept after the signal
    // returns.
    m_login->SubscribeOnLoginComplete(
        [this](unsigned long uin, CZentStringW nick, int update) {
          m_completed.push_back({uin, nick.Std(), update});
        },
        0);
    m_login->SubscribeOnRunYomoSyncStart([this] { ++m_runSync; }, 0);
  }
  // The notices shown under that id: their text, answered with OK or the second button.
  void AnswerNotices(const wchar_t* id, bool ok) {
    // The text is read before the click, because the click closes the window. Texts pile up in
    // m_notices until a test clears them. Calling this again with the same id changes the answer,
    // as the log-out test does when it first declines and then confirms.
    veld::testing::SetModalHook(id, [this, ok](IVeldStandardWin* window) {
      m_notices.push_back(TextOf(window, L"WndTips"));
      EXPECT_EQ(S_OK, veld::testing::RunScript(window, ok ? L"click OKBtn" : L"click CancelBtn"));
    });
  }
  // LoginWithPwd receives the raw digest bytes without a length, not the password and not a hex
  // text. The pointer refers to a local string and is valid only for the duration of the call.
  void SignIn(const std::string& password) {
    const std::string digest = drivesvc::passwordDigest(password);
    m_login->LoginWithPwd(L"10001", reinterpret_cast<const unsigned char*>(digest.data()));
  }

  struct Completed {
    unsigned long uin;
    std::wstring nickname;
    int update;
    bool operator==(const Completed& o) const {
      return uin == o.uin && nickname == o.nickname && update == o.update;
    }
  };
  std::string m_driveDir;
  std::shared_ptr<drivesvc::LocalDriveService> m_service;
  GUI::CDiskViewMgr* m_views = nullptr;
  GUI::CDiskLoginMgr* m_login = nullptr;
  int m_spawned = 0;
  // Looked at on each start, so it has to be set before the sign-in whose starts should fail.
  bool m_startFails = false;
  // The callback of the latest start. Calling it again with 0 plays a daemon channel that has
  // connected anew; it is empty until the first start has been asked for.
  std::function<void(int)> m_done;
  std::vector<Completed> m_completed;
  // Counts the start of the sync, the last step of a successful sign-in, so waiting for 1 means
  // that the requests before it have been made.
  int m_runSync = 0;
  std::vector<std::wstring> m_notices;
};

// 3 March, 09:05:07.042 UTC.
struct timespec TraceTime() {
  struct tm utc {};
  // struct tm counts years from 1900 and months from 0, so 2026 is stored as 126 and March as 2.
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 3;
  utc.tm_hour = 9;
  utc.tm_min = 5;
  utc.tm_sec = 7;
  // timegm reads the fields as UTC whatever the local zone. The nanosecond part is 42 * 1000000,
  // which is 42 ms and appears as the final "042" of the trace line.
  return {timegm(&utc), 42 * 1000000};
}

// The plain path from start to end: the control accepts the password, the daemon is started once,
// its requests follow in a fixed order, and the account, nickname and lock are in place when the
// sync starts. The trace clock is fixed so that the log can be compared byte for byte.
TEST_F(LoginTest, APasswordSignInRunsTheRequestsInOrderAndEndsWithTheSyncStart) {
  GUI::CMgrSSOLogin::SetLoginTraceClock(&TraceTime);
  InLoop([&] {
    StartLogin();
    SignIn("hunter2");
    EXPECT_EQ(1, m_login->IsStartLogin());
    EXPECT_EQ(0, m_spawned) << "nothing inside the request call";
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 10000))
        << ::testing::PrintToString(Script().Ids());
    EXPECT_EQ(1, m_spawned);
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22203, 22205, 22227}), Script().Ids());
    Script().With([] {
      const ipc::CLyrnLoginReq& r = Script().lyrnLogin;
      EXPECT_EQ(1u, r.login_type);
      EXPECT_EQ(0u, r.auto_login_type);
      EXPECT_EQ(16u, r.st_key.size());
      EXPECT_FALSE(r.st.empty());
      // The control's ticket is sent in both fields; the chat-app sign-in likewise fills both,
      // with its code.
      EXPECT_EQ(r.st, r.open_id);
      EXPECT_EQ(10001u, r.uin);
    });
    ASSERT_EQ(1u, m_completed.size());
    EXPECT_EQ((Completed{10001, L"Local drive", 0}), m_completed[0]);
    EXPECT_EQ(1, m_login->HasLogin());
    EXPECT_EQ(0, m_login->IsStartLogin());
    EXPECT_TRUE(GUI::IsUinLoginIn(L"10001")) << "the account's lock is held";
    // The password request's marker, its time without the year, each line ended by CR LF.
    EXPECT_EQ("03-03-09-05-07-042\r\n22222\r\n\r\n", ReadAll(DataFolder() + "/stLog.dat"));
  });
  GUI::CMgrSSOLogin::SetLoginTraceClock(nullptr);
}

// Something other than a file where the login trace goes (here a FIFO with a reader, which an
// open for writing would not wait for) gets nothing, and the sign-in goes on.
TEST_F(LoginTest, AFifoInPlaceOfTheLoginTraceIsLeftAloneAndTheSignInGoesOn) {
  const std::string trace = DataFolder() + "/stLog.dat";
  ASSERT_EQ(0, mkfifo(trace.c_str(), 0600));
  // Opening the read end with O_NONBLOCK returns at once although there is no writer. With a
  // reader present, a non-blocking open for writing would succeed too, so only a check of the
  // file's kind can keep the trace out.
  const int reader = open(trace.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  InLoop([&] {
    StartLogin();
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 10000))
        << ::testing::PrintToString(Script().Ids());
  });
  char byte = 0;
  // With no writer read returns 0, and with a silent writer it returns -1; a result of 1 is the
  // only one that means something was written. Bytes from a writer that has already closed would
  // still be waiting here, because this end stayed open.
  EXPECT_LE(read(reader, &byte, 1), 0) << "the trace went into the FIFO";
  close(reader);
  struct stat st {};
  // Checks that the FIFO is still there and was not replaced by a regular file; lstat looks at the
  // name itself and follows no link.
  ASSERT_EQ(0, lstat(trace.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::remove(trace.c_str());
}

// The chat app's page hands the login panel an authorisation code through the page bridge: the
// panel goes, the daemon is started and its push login carries the code as login type 2 with
// no account yet; the daemon's answer names the account, whose tokens a later push login of
// the process sends instead, as an automatic chat-app login.
TEST_F(LoginTest, AChatAppCodeFromThePanelSignsInAsLoginTypeTwoAndLaterLoginsUseItsTokens) {
  // Whether a push login was sent is remembered for the whole process, so without this the result
  // would depend on which tests ran earlier.
  GUI::CDiskLoginMgr::ForgetPushLoginSent();  // this process's first push login
  InLoop([&] {
    StartLogin();
    m_login->StartLoginPanel(0, 0);
    ASSERT_EQ(S_OK, logintest::ChatAppPageFinishes(m_views, L"{\"code\":\"auth-code-1\"}"));
    EXPECT_FALSE(m_views->FindView(L"LoginPanel@LoginViewPanel")) << "the panel is gone";
    // Unlike the password sign-in, which has started nothing when its call returns, the code from
    // the page starts the daemon before the bridge call is over.
    EXPECT_EQ(1, m_spawned);
    EXPECT_EQ(2, static_cast<int>(Util::Contact::GetLoginType()));
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 10000))
        << ::testing::PrintToString(Script().Ids());
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22203, 22205, 22222, 22227}), Script().Ids());
    Script().With([] {
      const ipc::CLyrnLoginReq& r = Script().lyrnLogin;
      EXPECT_EQ(2u, r.login_type);
      EXPECT_EQ(0u, r.uin) << "the account comes with the answer";
      EXPECT_EQ("auth-code-1", r.open_id);
      EXPECT_EQ("auth-code-1", r.st);
      EXPECT_EQ("", r.nick_name);
      EXPECT_EQ(0u, r.auto_login_type);
    });
    ASSERT_EQ(1u, m_completed.size());
    // The nickname is empty here, whereas the password sign-in reports "Local drive"; the account
    // number is the one the daemon's answer named.
    EXPECT_EQ((Completed{10001, L"", 0}), m_completed[0]);
    EXPECT_EQ(10001, Util::Contact::GetSelfUin());
    EXPECT_EQ(1, m_login->HasAccountLogin()) << "signed in by the chat-app flag";
    EXPECT_EQ(1, m_login->HasLogin());
    EXPECT_TRUE(GUI::IsUinLoginIn(L"10001")) << "the account's lock is held";

    // The daemon channel connects again: the tokens the answer gave, no code any more.
    Script().ClearIds();
    // Calls the kept start callback a second time. The manager is signed in by now, so it sends
    // the push login with the stored tokens and does not query the second password again, which
    // the count of 22203 below confirms after Settle.
    m_done(0);
    ASSERT_TRUE(WaitFor(22219));
    Script().With([] {
      const ipc::CLyrnLoginReq& r = Script().lyrnLogin;
      EXPECT_EQ(2u, r.login_type);
      EXPECT_EQ(10001u, r.uin);
      EXPECT_EQ("open-id-1", r.open_id);
      EXPECT_EQ("refresh-1", r.st);
      EXPECT_EQ("access-1", r.st_key);
      EXPECT_EQ(2u, r.auto_login_type);
    });
    Settle();
    EXPECT_EQ(0, Script().Count(22203));
  });
}

// The sign-in control's hidden host window (subclassed by the test): for each message of
// WM_USER and above, how many time-outs the manager had raised when it arrived.
std::vector<size_t> g_hostMessages;
// Points at a vector local to the test, so it is set only while that vector lives; while it is
// null the window procedure just forwards.
const std::vector<uint32_t>* g_hostTimeouts = nullptr;
WNDPROC g_hostProc = nullptr;

// The count is taken before the message is passed on. A first entry of 0 therefore proves that a
// message reached the host window before the manager raised the time-out, and so that the event
// travelled through it.
LRESULT CountingHostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message >= WM_USER && g_hostTimeouts) g_hostMessages.push_back(g_hostTimeouts->size());
  return g_hostProc(hwnd, message, wParam, lParam);
}

// The manager keeps the control in an invisible host window owned by its own hidden window;
// the control's events reach the manager through that window's queue, on a later turn of the
// UI loop; both windows go with the manager.
TEST_F(LoginTest, TheControlLivesInAHiddenHostWindowThroughWhichItsEventsCome) {
  // The time-out makes the manager try a remembered credential of an earlier test, which this
  // test's service refuses; on a slow machine that refusal's notice comes before the end.
  AnswerNotices(L"LoginError@notifyView", true);
  InLoop([&] {
    StartLogin(false);
    GUI::CMgrSSOLogin* sso = GUI::CMgrSSOLogin::GetSingletonPtr();
    ASSERT_TRUE(sso);
    const HWND login = sso->GetLoginWnd();
    const HWND host = sso->GetHostWnd();
    ASSERT_TRUE(IsWindow(login));
    ASSERT_TRUE(IsWindow(host));
    EXPECT_NE(login, host);
    CZentComPtr<IUnknown> held;
    ASSERT_EQ(S_OK, gatewise::AxGetControl(host, &held));
    CZentComPtr<IGatewiseUiCtrl> control;
    EXPECT_EQ(S_OK, held->QueryInterface(__uuidof(IGatewiseUiCtrl),
                                         reinterpret_cast<void**>(&control)));

    std::vector<uint32_t> timeouts;
    sso->SubscribeOnSSOLoginTimeout([&](uint32_t uin) { timeouts.push_back(uin); }, 1);
    g_hostMessages.clear();
    g_hostTimeouts = &timeouts;
    // The subclass goes in just before the event is raised and comes out again before the manager
    // is deleted, so the messages of the window's destruction do not run through the test's
    // procedure.
    g_hostProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountingHostProc)));
    gatewise::GatewiseInjector::RaiseTimeout(10001);
    EXPECT_TRUE(timeouts.empty()) << "nothing inside the call";
    ASSERT_TRUE(Spin(*m_loop, [&] { return !timeouts.empty(); }, 10000));
    EXPECT_EQ(std::vector<uint32_t>{10001}, timeouts);
    ASSERT_FALSE(g_hostMessages.empty());
    EXPECT_EQ(0u, g_hostMessages.front()) << "the event came through the host window";
    SetWindowLongPtrW(host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_hostProc));
    g_hostTimeouts = nullptr;

    delete m_login;
    // Cleared so that TearDown does not delete the manager a second time.
    m_login = nullptr;
    EXPECT_FALSE(IsWindow(host));
    EXPECT_FALSE(IsWindow(login));
  });
}

TEST_F(LoginTest, WithAutostartOnTheDaysAutostartReportFollowsTheFolderSelectionOnce) {
  CDataReportSupport::SetAutoRunQuery([] { return true; });
  InLoop([&] {
    StartLogin();
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 10000))
        << ::testing::PrintToString(Script().Ids());
    // Same order as the plain password sign-in, with 22211 added between 22218 and 22203.
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22211, 22203, 22205, 22227}), Script().Ids());
  });
  // Reported today: the next sign-in of the day sends none.
  EXPECT_FALSE(CDataReportSupport::IsNeedReportAutoStartInfo());
  CDataReportSupport::SetAutoRunQuery(nullptr);
}

TEST_F(LoginTest, AWrongPasswordStartsNoDaemonAndAnUnknownAccountSaysSo) {
  auto panel = boost::make_shared<FakePanel>(L"LoginPanel@LoginViewPanel");
  AnswerNotices(L"LoginError@notifyView", true);
  InLoop([&] {
    StartLogin();
    // The fake can be added only after StartLogin, which creates the view manager.
    m_views->AddView(panel);
    SignIn("wrong");
    ASSERT_TRUE(Spin(*m_loop, [&] { return !panel->refreshed.empty(); }));
    EXPECT_EQ(0, m_spawned);
    EXPECT_EQ(0, m_login->IsStartLogin());
    EXPECT_EQ(1u, m_notices.size()) << "the control's reason";

    m_notices.clear();
    // The right password with an unknown account name, so the name is the only possible reason for
    // the refusal. The notices were cleared above, so the comparison sees this attempt's text
    // alone.
    const std::string digest = drivesvc::passwordDigest("hunter2");
    m_login->LoginWithPwd(L"nobody", reinterpret_cast<const unsigned char*>(digest.data()));
    ASSERT_TRUE(Spin(*m_loop, [&] { return panel->refreshed.size() == 2; }));
    EXPECT_EQ(std::vector<std::wstring>{ZentLoadString(L"LoginPanel_AccountNotExist").Std()},
              m_notices);
    EXPECT_EQ(0, m_spawned);
  });
}

// A sign-in failure that the control reports with a notice stops the transfer list's updates
// before its notice shows: no timer of the list runs behind it.
TEST_F(LoginTest, FailureNoticesStopTheProgressTimersBeforeTheyShow) {
  struct Case {
    int32_t noticeType;
    const wchar_t* button;
  } cases[] = {
      {gatewise::kErrorNetwork, L"click OKBtn"},
      {gatewise::kErrorReason, L"click OKBtn"},
      {51, L"click CancelBtn"},  // the limit; OK would open its page
      {gatewise::kErrorCredentialExpired, L"click OKBtn"},
  };
  std::vector<size_t> timersAtNotice;
  // The hook below is registered once and captures this pointer by reference, so each case only
  // has to store its own button here before it signs in.
  const wchar_t* button = nullptr;
  veld::testing::SetModalHook(L"LoginError@notifyView", [&](IVeldStandardWin* window) {
    // Counted while the notice is open and before it is answered; a count taken afterwards could
    // not tell whether the timer had stopped before or after the notice showed.
    timersAtNotice.push_back(ZentTimer::TimerCountForTesting());
    EXPECT_EQ(S_OK, veld::testing::RunScript(window, button));
  });
  InLoop([&] {
    StartLogin();
    GUI::CSyncFilesUpdateMgr progress;
    for (const Case& c : cases) {
      // Other windows (the login panel a failure brings back) keep timers of their own.
      const size_t idle = ZentTimer::TimerCountForTesting();
      progress.StartListUpdate();
      // Waits until the list's timer really exists. Otherwise a count equal to idle at the notice
      // would prove nothing.
      ASSERT_TRUE(Spin(*m_loop, [&] { return ZentTimer::TimerCountForTesting() > idle; }));
      button = c.button;
      gatewise::GatewiseInjector::ScriptNotice(c.noticeType, L"refused");
      const size_t shown = timersAtNotice.size();
      SignIn("hunter2");
      ASSERT_TRUE(Spin(*m_loop, [&] { return timersAtNotice.size() > shown; }, 10000))
          << c.noticeType;
      EXPECT_EQ(idle, timersAtNotice.back()) << "notice type " << c.noticeType;
      Settle();
    }
  });
}

TEST_F(LoginTest, FailedDaemonStartsRetryFromTasksAndEveryHundredthShowsTheNotice) {
  m_startFails = true;
  std::vector<int> delays;
  // The retries run at once; the one after the 99th failure waits until the test looks.
  CTask* held = nullptr;
  // The poster owns the task it is given and must post, keep or delete it. Retries 1 to 98 are
  // posted at once whatever their delay, the 99th is held, and the one asked for after the 100th
  // failure is deleted, which ends the chain.
  GUI::CDiskLoginMgr::SetRetryPoster([&](CTask* task, int delayMs) {
    delays.push_back(delayMs);
    if (delays.size() == 99 && held == nullptr) held = task;
    else if (delays.size() < 100) m_loop->PostTask(task, 0);
    else delete task;
  });
  long clock = 0;
  // Every reading is 10000 later than the one before, so time seems to pass between tries although
  // the retries run without waiting.
  GUI::CDiskDelegate::SetLivenessClock([&] { return clock += 10000; });
  AnswerNotices(L"LoginError@notifyView", true);
  InLoop([&] {
    StartLogin(false);
    std::vector<int> failIpc;
    m_delegate->SubscribeOnNotifyFailIPC([&](int code) { failIpc.push_back(code); }, 0);
    // The longest gap between two turns of the UI loop meanwhile.
    struct Gaps {
      long longest = 0;
      bool measuring = true;
      std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    };
    auto gaps = std::make_shared<Gaps>();
    // The failure counter belongs to the process and may already have moved in an earlier test, so
    // only differences from this value are compared.
    const int before = GUI::CDiskLoginMgr::GetDaemonStartFailures();
    // A task that posts itself again every millisecond and records the longest pause between two
    // runs. It holds itself through a weak pointer, since a strong one would form a cycle that is
    // never freed; the chain ends when measuring is switched off or when tick goes out of scope.
    std::shared_ptr<std::function<void()>> tick = std::make_shared<std::function<void()>>();
    *tick = [gaps, before, loop = m_loop.get(), weak = std::weak_ptr<std::function<void()>>(tick)] {
      auto now = std::chrono::steady_clock::now();
      // From the first failure on: the sign-in before it does its own work on this loop.
      if (GUI::CDiskLoginMgr::GetDaemonStartFailures() != before)
        gaps->longest = std::max<long>(
            gaps->longest,
            std::chrono::duration_cast<std::chrono::milliseconds>(now - gaps->last).count());
      gaps->last = now;
      if (auto again = weak.lock())
        if (gaps->measuring) loop->PostTask(new Later(*again), 1);
    };
    m_loop->PostTask(new Later(*tick), 1);
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return held != nullptr; }));
    Settle();
    gaps->measuring = false;
    // A try that slept on the loop would take 100 ms at least; the bound leaves room for a
    // loaded machine.
    EXPECT_LT(gaps->longest, 100) << "no turn of the UI loop waits between the tries";
    EXPECT_EQ(99, GUI::CDiskLoginMgr::GetDaemonStartFailures() - before);
    EXPECT_TRUE(m_notices.empty());
    EXPECT_TRUE(failIpc.empty());
    // The transfer list's updates stop before the notice.
    GUI::CSyncFilesUpdateMgr progress;
    const size_t idle = ZentTimer::TimerCountForTesting();
    progress.StartListUpdate();
    ASSERT_TRUE(Spin(*m_loop, [&] { return ZentTimer::TimerCountForTesting() > idle; }));
    // Releases the held retry. It produces the 100th failure, the one that shows the notice and
    // passes code 9 to the IPC failure subscribers.
    m_loop->PostTask(held, 0);
    ASSERT_TRUE(Spin(*m_loop, [&] { return !m_notices.empty(); }));
    EXPECT_EQ(idle, ZentTimer::TimerCountForTesting());
    Settle();
    EXPECT_EQ(100, GUI::CDiskLoginMgr::GetDaemonStartFailures() - before);
    EXPECT_EQ(std::vector<std::wstring>{ZentLoadString(L"LoginPanel_IPC").Std()}, m_notices);
    EXPECT_EQ(std::vector<int>{9}, failIpc);
    ASSERT_GE(delays.size(), 8u);
    // The delay starts at 100 and doubles with each failure up to a ceiling of 5000: after 3200
    // the next would be 6400, so 5000 is used, and it stays there.
    EXPECT_EQ((std::vector<int>{100, 200, 400, 800, 1600, 3200, 5000, 5000}),
              std::vector<int>(delays.begin(), delays.begin() + 8));
  });
  // The clock lambda refers to a local variable, so it must be removed before the test returns.
  GUI::CDiskDelegate::SetLivenessClock(nullptr);
}

TEST_F(LoginTest, TheSecondPasswordIsAskedForCheckedAndOnlyThenTheSignInGoesOn) {
  auto panel = boost::make_shared<FakeSecondPanel>();
  InLoop([&] {
    StartLogin();
    m_views->AddView(panel);
    // Makes the daemon answer that a second password is set. The sign-in then stops at the panel:
    // 22205 is not sent and HasLogin stays 0 until a check succeeds.
    Script().pwdOpen = true;
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return !panel->shows.empty(); }));
    EXPECT_EQ(std::vector<int>{0}, panel->lastResults);
    EXPECT_EQ(0, Script().Count(22205));
    EXPECT_EQ(0, m_login->HasLogin());

    // 1913 brings the panel up again with result 4, while 510004 below is reported through the
    // panel's errors and does not show it anew.
    Script().Answer(22204, {1913});
    const std::string wrong = drivesvc::passwordDigest("wrong");
    CVerify2ndPswMgr::GetSingleton().Verify2ndPswValid(
        reinterpret_cast<const unsigned char*>(wrong.data()), 16);
    ASSERT_TRUE(Spin(*m_loop, [&] { return panel->shows.size() == 2; }));
    EXPECT_EQ((std::vector<int>{0, 4}), panel->lastResults);
    Script().With([&] { EXPECT_EQ(wrong, Script().verifyDigest) << "the digest's raw bytes"; });

    Script().Answer(22204, {510004});
    CVerify2ndPswMgr::GetSingleton().Verify2ndPswValid(
        reinterpret_cast<const unsigned char*>(wrong.data()), 16);
    ASSERT_TRUE(Spin(*m_loop, [&] { return !panel->errors.empty(); }));
    EXPECT_EQ(std::vector<int>{510004}, panel->errors);

    // The digest is still that of "wrong". The recording daemon does not judge it: with no
    // scripted answer left, the request is accepted, and that alone lets the sign-in go on.
    CVerify2ndPswMgr::GetSingleton().Verify2ndPswValid(
        reinterpret_cast<const unsigned char*>(wrong.data()), 16);
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }));
    EXPECT_EQ(1, Script().Count(22205));
    EXPECT_EQ(1, m_login->HasLogin());
  });
}

TEST_F(LoginTest, AFailedQueryOrPushLoginShowsItsCodeAndRestartsForANewSignIn) {
  GUI::CDiskLoginMgr::SetProgramPath(L"/opt/tavlen/tavlendesk");
  AnswerNotices(L"LoginError@notifyView", true);
  AnswerNotices(L"DiskLoginMgr@notifyView", true);
  InLoop([&] {
    StartLogin();
    // The answer 510005 to the query becomes code 5, which is why the notice says [5]; the push
    // login in the next test shows the same answer unchanged as [510005].
    Script().Answer(22203, {510005});
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_login->GetRestartRecord().requested == 1; }));
    EXPECT_EQ(std::vector<std::wstring>{L"[5]查询二级密码失败"}, m_notices);
    EXPECT_EQ(L"switchaccount", m_login->GetRestartRecord().programArgument.Std());
  });
}

TEST_F(LoginTest, APushLoginAnswered510005ShowsTheCodeAndRecordsTheRestart) {
  GUI::CDiskLoginMgr::SetProgramPath(L"/opt/tavlen/tavlendesk");
  AnswerNotices(L"DiskLoginMgr@notifyView", true);
  InLoop([&] {
    StartLogin();
    Script().Answer(22202, {510005});
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_login->GetRestartRecord().requested == 1; }));
    EXPECT_EQ(std::vector<std::wstring>{L"[510005]遇到错误,请重新登录"}, m_notices);
    const auto& r = m_login->GetRestartRecord();
    EXPECT_EQ(L"/opt/tavlen/tavlendesk", r.programPath.Std());
    EXPECT_EQ(L"switchaccount", r.programArgument.Std());
    EXPECT_EQ(0, m_login->IsStartLogin());
  });
}

TEST_F(LoginTest, ADaemonThatConnectsAgainWhileSignedInGetsTheFolderButNoSecondCheck) {
  InLoop([&] {
    StartLogin();
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }));
    Script().ClearIds();
    m_done(0);  // the daemon channel connected again (a restarted daemon)
    ASSERT_TRUE(WaitFor(22219));
    std::vector<int> ids = Script().Ids();
    // Requests with id 22212 are left out, so neither their number nor their place affects the
    // comparison of the order.
    ids.erase(std::remove(ids.begin(), ids.end(), 22212), ids.end());
    EXPECT_EQ((std::vector<int>{22201, 22202, 22218, 22233, 22219}), ids);
    // The two counts below expect nothing to have happened, so late requests are first given time
    // to arrive.
    Settle();
    EXPECT_EQ(0, Script().Count(22203));
    EXPECT_EQ(0, Script().Count(22205));
  });
}

TEST_F(LoginTest, LogoutConfirmedClearsTheRecordsAndRestartsDeclinedChangesNothing) {
  InLoop([&] {
    StartLogin();
    Util::Contact::SetSelfUin(10001);
    // Created only when no earlier test left one; the object registers itself as the singleton and
    // is not deleted here, so it stays for later tests.
    if (GUI::CKvStoreDB::GetSingletonPtr() == nullptr) new GUI::CKvStoreDB;
    GUI::CKvStoreDB::GetSingleton().SetValue(L"ShowQRCWarning", L"FALSE");
    GUI::WriteShareLoginInfo(1, L"10001");

    AnswerNotices(L"Logout@notifyView", false);
    EXPECT_EQ(0, m_login->LogoutWithConfirm(nullptr));
    EXPECT_EQ(std::vector<std::wstring>{L"是否退出当前账号？"}, m_notices);
    EXPECT_EQ(0, m_login->GetRestartRecord().requested);
    std::wstring value;
    EXPECT_TRUE(GUI::CKvStoreDB::GetSingleton().GetValue(L"ShowQRCWarning", value));

    Settle();  // the closed notice leaves the registry
    AnswerNotices(L"Logout@notifyView", true);
    EXPECT_EQ(1, m_login->LogoutWithConfirm(nullptr)) << "the guard was cleared";
    EXPECT_EQ(2u, m_notices.size());
    CZentStringW uin;
    // Log-out leaves a record with status 0 and no account. A record that is missing altogether
    // would read as 2, as the ShareLogin test shows.
    EXPECT_EQ(0, GUI::ReadShareLoginInfo(uin));
    EXPECT_TRUE(uin.IsEmpty());
    EXPECT_FALSE(GUI::CKvStoreDB::GetSingleton().GetValue(L"ShowQRCWarning", value));
    EXPECT_EQ(1, m_login->GetRestartRecord().requested);
    EXPECT_EQ(1, m_login->GetRestartRecord().loggedOut);
    EXPECT_EQ(L"switchaccount", m_login->GetRestartRecord().programArgument.Std());
  });
}

TEST_F(LoginTest, TheAutostartEntryIsOursAloneAndTheBusyTextCarriesTheCode) {
  const std::string program = std::string(getenv("HOME")) + "/my apps/tavlendesk";
  GUI::CDiskLoginMgr::SetProgramPath(Util::Convert::Utf8ToWS(program));
  const std::string folder = std::string(getenv("XDG_CONFIG_HOME")) + "/autostart";
  InLoop([&] {
    StartLogin();
    int enabled = -1;
    // Without a place for the result the call reports 1; with one it returns 0 and the state goes
    // to the argument.
    EXPECT_EQ(1, m_login->GetAutoRun(nullptr));
    EXPECT_EQ(0, m_login->GetAutoRun(&enabled));
    EXPECT_EQ(0, enabled);

    EXPECT_EQ(0, m_login->SetAutoRun(1));
    EXPECT_EQ(0, m_login->GetAutoRun(&enabled));
    EXPECT_EQ(1, enabled);
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(nullptr, dir);
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(dir);
    ASSERT_EQ(1u, names.size());
    const std::string entry = ReadAll(folder + "/" + names[0]);
    // The path contains a space ("my apps"), so the Exec line has to put it in quotes, with the
    // autorun argument outside them.
    EXPECT_NE(std::string::npos, entry.find("Exec=\"" + program + "\" autorun\n")) << entry;

    // Another entry of ours under another name and a stranger's: only ours go.
    std::ofstream(folder + "/old.desktop") << "[Desktop Entry]\nExec=" << program << "X\n";
    std::ofstream(folder + "/upper.desktop")
        << "[Desktop Entry]\nExec=\"" << std::string(getenv("HOME")) + "/MY APPS/TAVLENDESK"
        << "\" autorun\n";
    std::ofstream(folder + "/other.desktop") << "[Desktop Entry]\nExec=/usr/bin/other\n";
    EXPECT_EQ(0, m_login->SetAutoRun(0));
    struct stat st {};
    EXPECT_NE(0, stat((folder + "/" + names[0]).c_str(), &st));
    EXPECT_NE(0, stat((folder + "/upper.desktop").c_str(), &st)) << "case does not matter";
    EXPECT_EQ(0, stat((folder + "/old.desktop").c_str(), &st));
    EXPECT_EQ(0, stat((folder + "/other.desktop").c_str(), &st));
    EXPECT_EQ(0, m_login->GetAutoRun(&enabled));
    EXPECT_EQ(0, enabled);

    EXPECT_EQ(std::wstring(L"服务繁忙，请稍后重试（错误码：52）"), GUI::GetDaemonMessageText(52));
  });
}

TEST_F(LoginTest, SecondPasswordAnswersBecomeTheirCodes) {
  // What each daemon answer to the query becomes: 0 gives 1 or 2 depending on whether a second
  // password is set, 510005 gives 5, 190051 gives 6, and 510007, which has no code of its own,
  // comes through unchanged.
  const struct {
    int answer;
    bool open;
    int code;
  } queries[] = {{0, true, 1}, {0, false, 2}, {510005, false, 5}, {510007, false, 510007},
                 {190051, false, 6}};
  // For the check, the first number raised is the outcome and the second is the daemon's own code,
  // so 1913 arrives as {4, 1913}.
  const struct {
    int answer;
    std::pair<int, int> raised;
  } verifies[] = {{0, {3, 0}}, {1913, {4, 1913}}, {1911, {7, 1911}}, {510004, {6, 510004}}};
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    CVerify2ndPswMgr mgr(10001);
    std::vector<int> got;
    std::vector<std::pair<int, int>> verified;
    mgr.SubscribeOnQueryComplete([&](int c) { got.push_back(c); }, 0);
    mgr.SubscribeOnVerifyComplete([&](int c, int v) { verified.push_back({c, v}); }, 0);
    for (const auto& q : queries) {
      Script().With([&] { Script().pwdOpen = q.open; });
      Script().Answer(22203, {q.answer});
      mgr.Startup(nullptr, CZentStringW());
      // The element's index plus one is the number of answers due so far: for the third query that
      // is 2 + 1 = 3.
      ASSERT_TRUE(Spin(*m_loop, [&] { return got.size() == static_cast<size_t>(&q - queries + 1); }));
      EXPECT_EQ(q.code, got.back()) << q.answer;
    }
    // The last query that succeeded was the second, with no password set; the three failures after
    // it leave that 0 in place.
    EXPECT_EQ(0, mgr.GetIsOpen2ndPsw()) << "a failed query keeps the last answer";
    for (const auto& v : verifies) {
      Script().Answer(22204, {v.answer});
      mgr.Verify2ndPswValid(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
      ASSERT_TRUE(Spin(*m_loop, [&] { return verified.size() == static_cast<size_t>(&v - verifies + 1); }));
      EXPECT_EQ(v.raised, verified.back());
    }
    mgr.Reset();
    mgr.Startup(nullptr, CZentStringW());
    // Five queries came from the table, so this one is the sixth. The daemon does receive it, yet
    // got stays at five entries.
    ASSERT_TRUE(WaitFor(22203, 6));
    Settle();
    EXPECT_EQ(5u, got.size()) << "an answer after Reset is dropped";
  });
}

TEST(ShareLogin, TheRecordDecidesTheSharedLoginAndAMismatchSwitchesItOff) {
  frontendtest::UseTemporaryHome();
  const struct {
    int status;
    const wchar_t* recorded;
    const wchar_t* candidate;
    bool need;
    int statusAfter;
  } cases[] = {
      {1, L"u1", L"", true, 1},   {1, L"u1", L"u1", true, 1}, {1, L"u1", L"u2", false, 0},
      {2, L"", L"", true, 2},     {2, L"", L"u2", false, 0},  {0, L"u1", L"", false, 0},
      {7, L"u1", L"u1", false, 7},
  };
  for (const auto& c : cases) {
    // Each case writes its own record, so none depends on the one before. With u1 recorded,
    // candidate u2 does not match and the stored status drops from 1 to 0; an empty candidate
    // counts as a match, and status 7 neither asks for the shared login nor is rewritten.
    GUI::WriteShareLoginInfo(c.status, c.recorded);
    CZentStringW recorded;
    EXPECT_EQ(c.need, GUI::IsNeedShareLogin(c.candidate, recorded)) << c.status << c.candidate;
    EXPECT_EQ(std::wstring(c.recorded), recorded.Std());
    CZentStringW after;
    EXPECT_EQ(c.statusAfter, GUI::ReadShareLoginInfo(after)) << c.status << c.candidate;
  }
  // No record at all: never decided.
  std::remove((DataFolder() + "/ShareLogin.ini").c_str());
  CZentStringW none;
  EXPECT_EQ(2, GUI::ReadShareLoginInfo(none));
  // A line break in the account text does not make a second key.
  GUI::WriteShareLoginInfo(1, L"a\nstatus=0");
  EXPECT_EQ(1, GUI::ReadShareLoginInfo(none));
}

// The control's ticket event without its key or ticket is a failed sign-in, never a crash.
TEST(SsoEvents, AnIncompleteTicketIsAFailedSignInAndUnknownCodesAreRefused) {
  frontendtest::UseTemporaryHome();
  GUI::CMgrSSOLogin sso;
  std::vector<uint32_t> failed;
  int completed = 0;
  sso.SubscribeOnSSOLoginFailOther([&](uint32_t uin, uint32_t) { failed.push_back(uin); }, 0);
  sso.SubscribeOnSSOLoginComplete(
      [&](uint32_t, const CZentStringW&, const std::string&, const std::string&) { ++completed; },
      0);
  CZentComPtr<IZentSSOData> event;
  // Attach takes over the reference that CreateData returned without adding another, so the smart
  // pointer's single release frees the event.
  event.Attach(gatewise::CreateData());
  event->PutInt(L"nGatewiseUi_EventSink_nEVENTCode", gatewise::kEventTicket);
  event->PutDWord(L"dwSSO_Account_dwAccountUin", 10001);
  // The ticket is present and only the key is missing, which is enough to make the sign-in fail.
  // The handler is called directly here, without a UI loop, so the outcome can be checked as soon
  // as it returns.
  gatewise::PutBytes(event, L"bufServiceTicket", std::string(32, 't'));
  EXPECT_EQ(S_OK, sso.OnLUIEvent(event));
  EXPECT_EQ(std::vector<uint32_t>{10001}, failed);
  EXPECT_EQ(0, completed);
  EXPECT_EQ(0, sso.HasSSOLogin());

  for (int code : {0, 7, -4}) {
    event->PutInt(L"nGatewiseUi_EventSink_nEVENTCode", code);
    EXPECT_EQ(E_FAIL, sso.OnLUIEvent(event)) << code;
  }
  // These codes are accepted but raise no further failure: the list still holds just the entry
  // from the incomplete ticket. The same event object is reused with only its code replaced.
  for (int code : {-3, -1, 1}) {
    event->PutInt(L"nGatewiseUi_EventSink_nEVENTCode", code);
    EXPECT_EQ(S_OK, sso.OnLUIEvent(event)) << code;
  }
  EXPECT_EQ(1u, failed.size());
}

}  // namespace
