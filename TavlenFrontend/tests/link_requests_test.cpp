// The delegate's requests to the daemon: the start-up chain 22233 -> 22219 -> 22212 (a refused
// folder said in a notice), the folder filter, the retries of the notice, cloud-configuration
// and configuration requests, and the run controls that answer the views without the daemon.
#include <fstream>
#include <sstream>

#include "RecordingDaemon.h"
#include "TavlenFrontend/bus/MessageMgr.h"
#include "TavlenFrontend/clip/ClipMon.h"
#include "TavlenFrontend/runtime/TavlenMirrorUi.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "base/Thread.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "platform/win/mm_timer.h"
#include "platform/win/shell_places.h"

using namespace VurUrar;
using namespace linktest;

namespace {

// Drives the delegate against a scripted daemon, which records the requests it gets and returns
// the codes queued for an id with Script().Answer. Each test enters the UI loop, starts its ends,
// calls the delegate, and turns the loop with WaitFor, Spin or Settle before it looks at the
// recorded ids, the stored configuration, the events or the bus messages gathered here. The
// configuration singletons and the delegate's static hooks are shared between tests, so the
// fixture sets them afresh before each test and takes its hooks out afterwards.
struct BusSpy : IListener {
  void OnMessage(IListener*, uint32_t id, void*) override { ids.push_back(id); }
  std::vector<uint32_t> ids;
};

// Gives each test account 10001 with known folder keys, a stored folder and sync mode 0, with
// which the start-up chain sends that folder.
class RequestsTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    Util::Contact::SetSelfUin(10001);
    // The singleton is created once and kept by later tests, so the values a test depends on are
    // set again below and not assumed to be fresh.
    if (CConfigCenter::GetSingletonPtr() == nullptr) new CConfigCenter;
    CConfigCenter::GetSingleton().Initialize(10001, L"local");
    // Both marks go back to 0 because tests wait for them to become 1, or check that they stayed
    // 0.
    CConfigCenter::GetSingleton().SetInitComplete(0);
    CConfigCenter::GetSingleton().SetMountComplete(0);
    CConfigCenter::GetSingleton().user_info().main_dir_key = "main-key";
    CConfigCenter::GetSingleton().user_info().root_dir_key = "root-key";
    if (CConfigData::GetSingletonPtr() == nullptr) new CConfigData;
    CConfigData::GetSingleton().Initialize(10001, L"local");
    // The folder's name is not plain ASCII, so a wrong conversion between wide text and UTF-8
    // shows up in the paths compared later.
    m_syncPath = CZentStringW(Util::Convert::Utf8ToWS(std::string(getenv("HOME")) + "/同步"));
    CConfigData::GetSingleton().SetSyncPath(m_syncPath);
    unsigned long mode = 0;
    CConfigData::GetSingleton().SetSyncMode(mode);
    CMessageMgr::GetInstance()->AddListener(&m_bus);
    m_bus.ids.clear();
    // Notes the delay asked for but posts the task at once, so retries meant to be seconds apart
    // run without waiting while m_delays still shows their spacing.
    GUI::CDiskDelegate::SetDelayedPoster([this](CTask* task, int delayMs) {
      m_delays.push_back(delayMs);
      m_loop->PostTask(task, 0);
    });
  }
  // The bus holds a pointer to a member of this fixture and the delayed poster captures it, so
  // both must be detached before the fixture goes.
  void TearDown() override {
    CMessageMgr::GetInstance()->DelListener(&m_bus);
    GUI::CDiskDelegate::SetDelayedPoster(nullptr);
    GUI::CDiskDelegate::SetLoginSteps(nullptr, nullptr);
    RecordingTest::TearDown();
  }

  CZentStringW m_syncPath;
  BusSpy m_bus;
  std::vector<int> m_delays;
};

TEST_F(RequestsTest, TheChainSendsTheSelectionThenTheFolderThenStartsTheSync) {
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    CConfigCenter::GetSingleton().SetServerSyncPathChanged(1);
    m_delegate->SyncPathChange();
    // Checked before the loop turns, so the mark is cleared by the call itself and not by the
    // daemon's answer.
    EXPECT_EQ(0, CConfigCenter::GetSingleton().GetServerSyncPathChanged())
        << "a changed folder is reported once, right after the send";
    ASSERT_TRUE(WaitFor(22212));
    // The order is the point: each request goes out only after the one before it was answered, so
    // the selection is in place before the folder and the folder before the start.
    EXPECT_EQ((std::vector<int>{22233, 22219, 22212}), Script().Ids());
    Script().With([&] {
      EXPECT_TRUE(Script().filterPath.new_set_flag);
      EXPECT_EQ("main-key", Script().filterPath.main_key);
      EXPECT_EQ("", Script().syncPath.old_sync_path);
      EXPECT_EQ(Util::Convert::Utf8FromWS(m_syncPath.Std()).Std(), Script().syncPath.new_sync_path);
      EXPECT_EQ("main-key", Script().syncPath.main_dir_key);
      EXPECT_EQ("root-key", Script().syncPath.root_dir_key);
      EXPECT_EQ(-1, Script().syncStart.sync_times) << "all 64 bits";
    });
    // Arrival of 22212 at the daemon does not mean that the UI has finished its own part, so the
    // mark is awaited separately.
    ASSERT_TRUE(Spin(*m_loop, [] { return CConfigCenter::GetSingleton().IsMountComplete() == 1; }));
    EXPECT_EQ(1, CConfigCenter::GetSingleton().IsInitComplete());
    EXPECT_EQ(m_syncPath.Std(), CConfigCenter::GetSingleton().GetCurrentSyncPath());
    // Message 13 must go out once and not once per step of the chain.
    EXPECT_EQ(1, std::count(m_bus.ids.begin(), m_bus.ids.end(), 13u));
    EXPECT_NE(nullptr, CClipMon::GetInstance()->GetMonitorWindow()) << "the clipboard is watched";

    // The second call finds the flag cleared.
    Script().ClearIds();
    m_delegate->SyncPathChange();
    ASSERT_TRUE(WaitFor(22212));
    Script().With([] { EXPECT_FALSE(Script().filterPath.new_set_flag); });
  });
}

TEST_F(RequestsTest, InTheTestModeTheControllerStartsTheSyncYetTheStartUpStillRuns) {
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    m_delegate->SetInDebug(GUI::WORK_MODE_TEST);
    m_delegate->SyncPathChange();
    ASSERT_TRUE(WaitFor(22219));
    ASSERT_TRUE(Spin(*m_loop, [] { return CConfigCenter::GetSingleton().IsMountComplete() == 1; }));
    EXPECT_EQ(1, std::count(m_bus.ids.begin(), m_bus.ids.end(), 13u));
    // Gives a 22212 sent by mistake the time to arrive; without this the count of 0 could be read
    // too early.
    Settle();
    EXPECT_EQ(0, Script().Count(22212));
  });
}

TEST_F(RequestsTest, AFailedStepEndsTheChainAndASyncModeOtherThanZeroOrOneSendsNoFolder) {
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    // Queues one failing code for the folder request. The chain must stop there, with no 22212, no
    // completed start and no clipboard window.
    Script().Answer(22219, {5});
    m_delegate->SyncPathChange();
    ASSERT_TRUE(WaitFor(22219));
    Settle();
    EXPECT_EQ(0, Script().Count(22212));
    EXPECT_EQ(0, CConfigCenter::GetSingleton().IsInitComplete());
    EXPECT_EQ(nullptr, CClipMon::GetInstance()->GetMonitorWindow());

    // Empties the record, so the comparison below covers only the second run.
    Script().ClearIds();
    // Mode 2 lies outside the two modes that send a folder, so the chain ends after the answer to
    // 22233.
    unsigned long mode = 2;
    CConfigData::GetSingleton().SetSyncMode(mode);
    m_delegate->SyncPathChange();
    ASSERT_TRUE(WaitFor(22233));
    Settle();
    EXPECT_EQ((std::vector<int>{22233}), Script().Ids());
  });
}

// The folder keys are 16 bytes of any value.  The UI's log file names the main folder's key as
// hexadecimal digits: the line read back holds no control byte and no replacement character,
// while the daemon still receives the key's own bytes.
TEST_F(RequestsTest, TheLogNamesABinaryFolderKeyInHexadecimal) {
  // The length is given because the key holds a zero byte in 15th place; without it the string
  // would end after 14 bytes.
  const std::string key("\x1b[2J\x7f\xff\xfe\x80\x0a\x0d\xc3\x28\x01\x9b\x00\x08", 16);
  CConfigCenter::GetSingleton().user_info().main_dir_key = key;
  // The log gets a thread of its own, which must be running before InitDeskLog is handed its
  // message loop.
  CThreadDefault logThread("log");
  ASSERT_EQ(1, logThread.StartThread());
  CDiskLog::InitDeskLog(logThread.GetMsgLoop().get(), nullptr);
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    m_delegate->SyncPathChange();
    ASSERT_TRUE(WaitFor(22212));
    Script().With([&] { EXPECT_EQ(key, Script().syncPath.main_dir_key); });
  });
  // The thread is stopped and the log flushed before the file is opened, so that the line looked
  // for has been written.
  logThread.StopThread();
  CDiskLog::FlushDiskLog();

  std::ifstream in(Util::Convert::Utf8FromWS(CDiskLog::GetLogFilePath()).Std() + "/tavlendesk.tlg",
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string line;
  // Keeps the last matching line, since the file may also hold lines of earlier folder changes.
  for (std::string l; std::getline(text, l);)
    if (l.find("execute syncpathChange") != std::string::npos) line = l;
  // getline removes only the line feed. A carriage return left at the end would be counted as a
  // control byte below.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  ASSERT_FALSE(line.empty()) << "no line of the folder change in the log";
  std::string controls;
  // Read as unsigned, because a plain char may be negative for bytes from 0x80 up, and these would
  // then pass for values below 0x20.
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f) controls += std::to_string(c) + " ";
  EXPECT_EQ("", controls) << "control bytes in " << line;
  // These three bytes are the UTF-8 form of the replacement character, which would show that the
  // raw key had been converted as text.
  EXPECT_EQ(std::string::npos, line.find("\xef\xbf\xbd")) << line;
  EXPECT_NE(std::string::npos, line.find("maindir(1b5b324a7ffffe800a0dc328019b0008)")) << line;
}

TEST_F(RequestsTest, TheFolderFilterKeepsThePartsUnderTheRootInOrder) {
  // Each option is a list separated by bars. A path counts only when it starts with the root, so
  // the root in the middle yields nothing; the root alone yields one empty entry; empty parts
  // yield none; and blanks around a path are cut off.
  const struct {
    const wchar_t* option;
    std::vector<std::string> sent;
  } cases[] = {
      {L"\\Root\\a|\\Root\\b\\c|\\Other\\d", {"a", "b\\c"}},
      {L"", {}},
      {L"|||", {}},
      {L"\\Root\\", {""}},
      {L"  \\Root\\x  | \\Root\\é ", {"x", "é"}},
      {L"a\\Root\\b", {}},
  };
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    CConfigData::GetSingleton().SetRootName(L"Root");
    // Counts the requests so far: WaitFor gets the total expected, so each round waits for its own
    // request and is not satisfied by an earlier one.
    int sent = 0;
    for (const auto& c : cases) {
      m_delegate->SyncFilterSet(c.option);
      ASSERT_TRUE(WaitFor(22218, ++sent));
      Script().With([&] { EXPECT_EQ(c.sent, Script().filterSet.no_sync_dir_path) << c.option; });
    }
    // Without arguments: the account's option "UnSyncPaths".
    CConfigData::GetSingleton().SetUnSyncPaths(L"\\Root\\a|\\Root\\b\\c|\\Other\\d");
    CConfigData::GetSingleton().SetUnSyncPaths();
    m_delegate->SyncFilterSet();
    ASSERT_TRUE(WaitFor(22218, ++sent));
    Script().With([&] {
      EXPECT_EQ((std::vector<std::string>{"a", "b\\c"}), Script().filterSet.no_sync_dir_path);
    });
  });
}

TEST_F(RequestsTest, UnsentNoticeRequestsAreSentThreeMoreTimesTwoSecondsApartThenDropped) {
  InLoop([&] {
    StartUiEndWithoutDaemon();
    int fired = 0;
    m_delegate->SubscribeOnActGetNotionComplete(
        [&](const tavlen::act::__tag_act_get_notion_rsp&) { ++fired; }, 0);
    m_delegate->ActGetNotionRequest();
    // Three noted delays mean that three retries were posted. Settle then gives a fourth the
    // chance to show up before the list is compared.
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_delays.size() >= 3; }));
    Settle();
    EXPECT_EQ((std::vector<int>{2000, 2000, 2000}), m_delays);
    EXPECT_EQ(0, fired);

    // A later -3 is dropped at once; the count lives on.
    m_delegate->ActGetNotionRequest();
    Settle();
    EXPECT_EQ(3u, m_delays.size());
    EXPECT_EQ(0, fired);

    // The cloud-configuration request keeps a count of its own: the notice has used up its
    // retries, yet this request gets three again.
    m_delays.clear();
    int cloud = 0;
    m_delegate->SubscribeOnCloudConfigGetComplete(
        [&](const NetAPI::CCloudConfigGetReq& req, const NetAPI::CCloudConfigGetRsp&) {
          ++cloud;
          EXPECT_EQ("TAV_SERVICE_TERMS_AGREED", req.items.at(0).key);
        },
        0);
    m_delegate->CloudConfigGetRequest();
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_delays.size() >= 3; }));
    Settle();
    EXPECT_EQ((std::vector<int>{2000, 2000, 2000}), m_delays);
    EXPECT_EQ(0, cloud);
  });
}

// A folder the daemon refuses because another sync of the user keeps a folder near it is said in
// a notice in the window's words (not the daemon's English line).  A folder this process synced
// until then is stored again and handed back to the daemon, the sync going on there and the
// bookmark left where it was; without one the chain ends and the choice is offered again.
class RefusedFolderTest : public RequestsTest {
 protected:
  // What differs between the two outcomes. An empty syncedBefore means that there is no folder to
  // go back to, so the refused one stays stored.
  struct Case {
    std::wstring syncedBefore;  // the folder this process synced until the change, or ""
    std::wstring ending;        // of the notice, after the reason
    std::vector<int> ids;
    size_t offeredAgain;
  };
  static std::string Bookmarks() {
    std::ifstream in(winplat::PlacesBookmarksPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void RefuseTheStoredFolder(const Case& c) {
    const std::wstring refused = m_syncPath.Std();
    std::vector<std::wstring> tips;
    GUI::CDiskDelegate::SetShowViewHandler([&](const CZentStringW& id, int, IZentData* bag) {
      EXPECT_EQ(L"VurUrarMain@notifyView", id.Std());
      CZentBSTR text;
      bag->GetString(L"NotifyViewTips", &text);
      tips.push_back(static_cast<BSTR>(text));
    });
    std::vector<std::wstring> offered;
    InLoop([&] {
      StartRecordingDaemon();
      StartUiEnd(true);
      boost::signals2::scoped_connection again = m_delegate->SubscribeOnSyncFolderRefused(
          [&](const std::wstring& folder) { offered.push_back(folder); }, 0);
      // The current sync path is how the delegate learns which folder was synced until now; it is
      // set after the UI's end has started and before the change.
      CConfigCenter::GetSingleton().SetCurrentSyncPath(c.syncedBefore);
      CConfigData::GetSingleton().SetSyncPathHasMoved(L"1");
      // Read before the change, so the comparison at the end shows whether the refusal moved the
      // bookmark.
      const std::string bookmarks = Bookmarks();
      // A single code is queued, so only the first 22219 is refused; a second one, handing back
      // the earlier folder, gets through.
      Script().Answer(22219, {148});
      Script().With([&] {
        // An English text names the folder and the reason, so the comparison of the notice below
        // would show if it leaked into the window.
        Script().syncPathText = "cannot sync " + Util::Convert::Utf8FromWS(refused).Std() +
                                ": it lies inside /h, which another sync of this user keeps";
      });
      m_delegate->SyncPathChange();
      ASSERT_TRUE(Spin(*m_loop, [&] { return !tips.empty(); }));
      // The list of expected ids tells whether the chain goes on: only where it ends with 22212 is
      // there a start to wait for.
      if (c.ids.back() == 22212) {
        ASSERT_TRUE(WaitFor(22212));
      }
      Settle();
      EXPECT_EQ((std::vector<std::wstring>{L"不支持设置该目录：" + refused + L" 与另一个同步目录重叠" +
                                           c.ending}),
                tips);
      EXPECT_EQ(c.ids, Script().Ids());
      // The folder sent last and the folder stored must agree: the earlier one if there was any,
      // otherwise the refused one.
      const std::wstring kept = c.syncedBefore.empty() ? refused : c.syncedBefore;
      Script().With([&] {
        EXPECT_EQ(Util::Convert::Utf8FromWS(kept).Std(), Script().syncPath.new_sync_path);
      });
      CZentStringW stored;
      CConfigData::GetSingleton().GetSyncPath(stored);
      EXPECT_EQ(kept, stored.Std());
      EXPECT_EQ(c.offeredAgain, offered.size());
      EXPECT_EQ(bookmarks, Bookmarks()) << "the bookmark stays";
      // The start counts as complete only where the earlier folder was taken back; after a refusal
      // with nothing to return to it stays 0.
      EXPECT_EQ(c.syncedBefore.empty() ? 0 : 1, CConfigCenter::GetSingleton().IsInitComplete());
    });
  }
};

TEST_F(RefusedFolderTest, WithNothingSyncedBeforeTheChainEndsAndTheChoiceIsOfferedAgain) {
  RefuseTheStoredFolder({L"", L"，请重新选择。", {22233, 22219}, 1});
}

TEST_F(RefusedFolderTest, TheFolderSyncedBeforeIsStoredAndTakenBackByTheDaemon) {
  const std::wstring before = Util::Convert::Utf8ToWS(std::string(getenv("HOME")) + "/before").Std();
  // The second 22219 hands the earlier folder back, and its success leads on to 22212. No choice
  // is offered again.
  RefuseTheStoredFolder({before, L"，继续同步原目录 " + before + L"。", {22233, 22219, 22219, 22212}, 0});
}

TEST_F(RequestsTest, TheConfigurationIsAskedThreeTimesThenTheNoticeAndItsOkEndsDaemonAndUi) {
  std::vector<std::wstring> tips;
  int quits = 0;
  GUI::CDiskDelegate::SetShowViewHandler(
      [&](const CZentStringW& id, int, IZentData* bag) {
        EXPECT_EQ(L"VurUrarMain@notifyView", id.Std());
        CZentBSTR text, ok, cancel;
        bag->GetString(L"NotifyViewTips", &text);
        bag->GetString(L"NotifyViewOKText", &ok);
        bag->GetString(L"NotifyViewCancelText", &cancel);
        tips.push_back(static_cast<BSTR>(text));
        EXPECT_EQ(std::wstring(L"确认"), static_cast<BSTR>(ok));
        EXPECT_EQ(std::wstring(L"Hide"), static_cast<BSTR>(cancel));
        // The lock stands for a running daemon. Dropping it here lets the delegate find the daemon
        // gone once the notice is confirmed.
        ReleaseInstanceLock();  // the daemon goes at once
        // Writes the result into the bag, as if the user had pressed OK; the quit counted below
        // follows from it.
        bag->PutInt(L"NotifyViewOKRst", 1);
      });
  GUI::CDiskDelegate::SetLoginSteps(nullptr, [&] { ++quits; });
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    // Three failures cover the first request and its two resends. The notice then appears with the
    // code in brackets, here [5].
    Script().Answer(22227, {5, 5, 5});
    m_delegate->ConfigGet();
    ASSERT_TRUE(Spin(*m_loop, [&] { return quits > 0; }));
    EXPECT_EQ(3, Script().Count(22227)) << "two immediate resends";
    EXPECT_EQ((std::vector<std::wstring>{L"[5]拉取配置失败，请检查网络后重试。"}), tips);
  });
}

TEST_F(RequestsTest, AConfigurationAnswerWithACleanInfoValueGoesNowhereAndResetsBoth) {
  int continued = 0, pushed = 0;
  // The first hook stands for going on with the sign-in, the second for quitting; this test needs
  // only the first.
  GUI::CDiskDelegate::SetLoginSteps([&] { ++continued; }, nullptr);
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    m_delegate->SubscribeOnUserConfigPushGetComplete([&] { ++pushed; }, 0);
    m_delegate->SetUserConfigCleanInfo(5);
    m_delegate->ConfigGet();
    ASSERT_TRUE(WaitFor(22227));
    // Both checks below expect nothing to have happened, so the loop must first turn long enough
    // for a wrong call to show.
    Settle();
    EXPECT_EQ(0, continued);
    EXPECT_EQ(0, pushed);
    // Both values were consumed: the next answer continues the sign-in.
    m_delegate->ConfigGet();
    ASSERT_TRUE(Spin(*m_loop, [&] { return continued == 1; }));
    // A waiting push: the event, then the daemon quits to take the change.
    m_delegate->SetUserConfigPush(1);
    m_delegate->ConfigGet();
    ASSERT_TRUE(WaitFor(22221));
    EXPECT_EQ(1, pushed);
    // Still 1: an answer taken as a push raises the event and makes the daemon quit, but does not
    // continue the sign-in a second time.
    EXPECT_EQ(1, continued);
  });
}

TEST_F(RequestsTest, RunControlsAnswerTheViewsAsTheyShould) {
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    std::vector<uint32_t> paused;
    m_delegate->SubscribeOnSyncIsPausedGet(
        [&](const ipc::CIsSyncPausedRsp& rsp) { paused.push_back(rsp.is_sync_paused); }, 0);
    // Going on reports no pause. Only the false answer does, and it does so inside the call, which
    // is why no Spin stands before the check.
    m_delegate->SyncInterruptCallBack(true);
    EXPECT_TRUE(paused.empty());
    m_delegate->SyncInterruptCallBack(false);
    EXPECT_EQ(std::vector<uint32_t>{1}, paused) << "at once, before the daemon answers";
    // Both answers go to the daemon, the one that continues and the one that stops.
    ASSERT_TRUE(WaitFor(22231, 2));

    Script().Answer(22226, {7});
    m_delegate->SyncIsPausedGet();
    ASSERT_TRUE(WaitFor(22226));
    Settle();
    EXPECT_EQ(1u, paused.size()) << "a failed answer changes nothing";

    // The network comes back while the sync is paused: no start, the event all the same.
    std::vector<int> net;
    m_delegate->SubscribeOnNetStatusChanged([&](int s) { net.push_back(s); }, 0);
    CConfigCenter::GetSingleton().SetInitComplete(1);
    // Of the three calls that follow, the first comes while paused, the second after the pause is
    // lifted and the third reports the network gone. All three raise the event, but only the
    // second may send 22213.
    CTavlenMirror::GetSingleton().SetSyncPause(1);
    m_delegate->NotifyNetworkConnectStatus(1);
    CTavlenMirror::GetSingleton().SetSyncPause(0);
    m_delegate->NotifyNetworkConnectStatus(1);
    m_delegate->NotifyNetworkConnectStatus(0);
    // 22216 belongs to the last call, so once it has arrived the earlier 22213 can be counted.
    ASSERT_TRUE(WaitFor(22216));
    EXPECT_EQ((std::vector<int>{1, 1, 0}), net);
    EXPECT_EQ(1, Script().Count(22213));

    m_delegate->ResetSyncInfo();
    ASSERT_TRUE(WaitFor(22221)) << "a successful reset quits the daemon";
  });
}

TEST_F(RequestsTest, WithoutADaemonTheInterruptAnswerStillShowsThePause) {
  InLoop([&] {
    StartUiEndWithoutDaemon();
    int paused = 0;
    m_delegate->SubscribeOnSyncIsPausedGet([&](const ipc::CIsSyncPausedRsp&) { ++paused; }, 0);
    // With no daemon to answer, the event can come only from the call itself; the check follows
    // without turning the loop.
    m_delegate->SyncInterruptCallBack(false);
    EXPECT_EQ(1, paused);
  });
}

// Signed in with the chat app, a successful user-information reply names the account and keeps
// its login ticket fresh: asked for at once, then once a minute; a failed answer keeps the ticket
// it had.  Signed in otherwise, no ticket is asked for, also when the armed timer ticks.
TEST_F(RequestsTest, AChatAppAccountsLoginTicketIsAskedForAtOnceAndThenEveryMinute) {
  // With a manual clock the test moves the timer by exact milliseconds. The setting is global and
  // is put back at the end.
  winplat::UseManualMmTimerClock(true);
  // The authorisation record is shared by the process, so the fields this test changes are cleared
  // again when it is done.
  Util::Authorize::AuthorizeInfo* authorize = Util::Authorize::GetAuthorizeInfo();
  authorize->credential2 = "open-id-1";
  authorize->ticket.clear();
  Script().With([] { Script().userInfo.user_info.nick_name = "\xe5\x90\x8c\xe6\xad\xa5"; });
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    Util::Contact::SetLoginType(LoginType::TavLoginMessenger);
    m_delegate->UserInfoGet();
    // 22227 serves as the sign that the user-information answer was handled, so a ticket request
    // would have been made by then.
    ASSERT_TRUE(WaitFor(22227));
    EXPECT_EQ(0, Script().Count(22222)) << "a messenger account has no such ticket";

    Util::Contact::SetLoginType(LoginType::TavLoginChat);
    m_delegate->UserInfoGet();
    ASSERT_TRUE(WaitFor(22222));
    ASSERT_TRUE(Spin(*m_loop, [&] { return !authorize->ticket.empty(); }));
    EXPECT_EQ("01ab", authorize->ticket);
    EXPECT_EQ(7u, authorize->reserved);
    Script().With([] {
      EXPECT_EQ("open-id-1", Script().ticketAsked.openid);
      EXPECT_EQ(10001u, Script().ticketAsked.uin);
    });
    EXPECT_EQ(L"\u540c\u6b65", Util::Contact::GetPublicName(10001));
    EXPECT_EQ(L"10001", Util::Contact::GetShownAccount(10001));

    // Makes the next ticket request fail, and the ticket is set to a value the daemon does not
    // send, so any overwriting would be seen.
    Script().Answer(22222, {5});
    authorize->ticket = "kept";
    // 59999 ms must not fire the timer, and the one more that follows must: the period is exactly
    // 60000 ms.
    winplat::AdvanceMmTimerClock(59999);
    Settle();
    EXPECT_EQ(1, Script().Count(22222)) << "not before the minute is up";
    winplat::AdvanceMmTimerClock(1);
    ASSERT_TRUE(WaitFor(22222, 2));
    Settle();
    EXPECT_EQ("kept", authorize->ticket) << "a failed answer keeps the ticket";
    // The failure did not disarm the timer. The third request is answered normally again and
    // replaces the kept ticket.
    winplat::AdvanceMmTimerClock(60000);
    ASSERT_TRUE(WaitFor(22222, 3));
    ASSERT_TRUE(Spin(*m_loop, [&] { return authorize->ticket == "01ab"; }));

    // The timer is still armed, so the login type has to be looked at on each tick; the count
    // stays at 3 after another full minute.
    Util::Contact::SetLoginType(LoginType::TavLoginMessenger);
    winplat::AdvanceMmTimerClock(60000);
    Settle();
    EXPECT_EQ(3, Script().Count(22222));
  });
  winplat::UseManualMmTimerClock(false);
  Util::Contact::SetLoginType(LoginType::TavLoginNone);
  authorize->ticket.clear();
  authorize->reserved = 0;
}

// The user-information failures count for the life of the process: two failures, a success,
// and one more failure make three, which goes to the views instead of being asked again.
TEST_F(RequestsTest, UserInformationFailuresAddUpAcrossASuccess) {
  // The count is static and may hold failures of earlier tests, so it is cleared before this test
  // and again after it.
  GUI::CDiskDelegate::ForgetUserInfoFailures();
  InLoop([&] {
    StartRecordingDaemon();
    StartUiEnd(true);
    std::vector<int> seen;
    m_delegate->SubscribeOnUserInfoGet(
        [&](const tavlen::mobox::__tag_user_info_get_rsp& r) { seen.push_back(r.retcode); }, 0);
    // Two failures are asked again without a word to the views, and the third request succeeds:
    // three requests, but one event with code 0.
    Script().Answer(22205, {5, 5, 0});
    m_delegate->UserInfoGet();
    ASSERT_TRUE(Spin(*m_loop, [&] { return seen.size() == 1; }));
    EXPECT_EQ(std::vector<int>{0}, seen);
    EXPECT_EQ(3, Script().Count(22205));

    // The 6 is the third failure in all, as the success did not reset the count, so it goes to the
    // views. The queued 0 would be used only by a further request, which must not come: 3 + 1 = 4.
    Script().Answer(22205, {6, 0});
    m_delegate->UserInfoGet();
    ASSERT_TRUE(Spin(*m_loop, [&] { return seen.size() == 2; }));
    EXPECT_EQ((std::vector<int>{0, 6}), seen);
    EXPECT_EQ(4, Script().Count(22205)) << "the third failure is not asked again";
  });
  GUI::CDiskDelegate::ForgetUserInfoFailures();
}

}  // namespace
