// The application's daemon given another folder by another start (`tavlenctl start OTHER`) while
// the UI runs: told that the daemon was given a folder (23208 with state 10), the delegate asks
// which (22217) and, when it is not the one the daemon took for the UI, stores it as the folder
// synced, moves the bookmark, tells the windows (SyncFolderFollowed) and says so in a notice that
// names both folders.  Its own folder given again, or a folder chosen in the UI that the daemon
// has not taken yet, changes nothing.
#include <fstream>
#include <sstream>

#include "StateAnswers.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/win/shell_places.h"

using namespace VurUrar;
using namespace linktest;

namespace {

class FollowedFolderTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    Util::Contact::SetSelfUin(10001);
    if (CConfigCenter::GetSingletonPtr() == nullptr) new CConfigCenter;
    CConfigCenter::GetSingleton().Initialize(10001, L"local");
    CConfigCenter::GetSingleton().SetInitComplete(0);
    CConfigCenter::GetSingleton().SetCurrentSyncPath(L"");
    CConfigCenter::GetSingleton().user_info().main_dir_key = "main-key";
    if (CConfigData::GetSingletonPtr() == nullptr) new CConfigData;
    CConfigData::GetSingleton().Initialize(10001, L"local");
    home = getenv("HOME");
    desk = home + "/DeskOther";
    other = home + "/OtherD";
    CConfigData::GetSingleton().SetSyncPath(CZentStringW(Util::Convert::Utf8ToWS(desk)));
    unsigned long mode = 0;
    CConfigData::GetSingleton().SetSyncMode(mode);
    SetDaemonFolder(desk);
    followed.clear();
    GUI::CDiskDelegate::SetShowViewHandler([this](const CZentStringW& id, int, IZentData* bag) {
      EXPECT_EQ(L"VurUrarMain@notifyView", id.Std());
      CZentBSTR text;
      bag->GetString(L"NotifyViewTips", &text);
      tips.push_back(static_cast<BSTR>(text));
    });
  }
  void TearDown() override {
    shown.disconnect();
    RecordingTest::TearDown();
  }
  // The daemon's end answering 22217 with the folder set, the UI's end connected to it, and the
  // folders the delegate follows gathered in `followed`.  Called in the UI loop.
  void StartBothEnds() {
    StartDaemonEnd(new WithStateAnswers<RecordingFactory>);
    StartUiEnd(true);
    shown = m_delegate->SubscribeOnSyncFolderFollowed(
        [this](const std::wstring& folder) { followed.push_back(folder); }, 0);
  }
  // The folder the daemon names in its answers to 22217 from now on.
  static void SetDaemonFolder(const std::string& folder) {
    ipc::CSyncStateGetRsp state;
    state.sync_folder = folder;
    DaemonStates().Answer(state);
  }
  // The next answer alone names `folder`.
  static void AnswerOnce(const std::string& folder) {
    ipc::CSyncStateGetRsp state;
    state.sync_folder = folder;
    DaemonStates().AnswerOnce(state);
  }
  static std::wstring Stored() {
    CZentStringW stored;
    CConfigData::GetSingleton().GetSyncPath(stored);
    return stored.Std();
  }
  static std::string Bookmarks() {
    std::ifstream in(winplat::PlacesBookmarksPath());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The daemon says that it was given a folder, as it does after 22219, and the UI asks which.
  void FolderGiven() {
    const int asked = Script().Count(22217);
    ipc::CNotifySyncStateReq given;
    given.sync_state = 10;
    m_daemon->GetCmdMgr()->m_cmdNotifySyncState(given);
    ASSERT_TRUE(WaitFor(22217, asked + 1));
    Settle();
  }
  // Another start gives the daemon `other`: the UI follows it once, stores it as the folder
  // synced, takes it as the daemon's and moves the bookmark.
  void OtherFolderGiven() {
    SetDaemonFolder(other);
    ASSERT_NO_FATAL_FAILURE(FolderGiven());
    otherW = Util::Convert::Utf8ToWS(other).Std();
    EXPECT_EQ(std::vector<std::wstring>{otherW}, followed);
    EXPECT_EQ(otherW, Stored());
    EXPECT_EQ(otherW, CConfigCenter::GetSingleton().GetCurrentSyncPath());
    EXPECT_NE(std::string::npos, Bookmarks().find("OtherD")) << Bookmarks();
  }

  std::string home, desk, other;
  std::wstring otherW;
  std::vector<std::wstring> tips;
  std::vector<std::wstring> followed;
  boost::signals2::scoped_connection shown;
};

}  // namespace

TEST_F(FollowedFolderTest, AFolderGivenByAnotherStartIsStoredShownAndSaid) {
  InLoop([&] {
    ASSERT_NO_FATAL_FAILURE(StartBothEnds());
    // The UI's own chain: the daemon takes the stored folder and says so.
    m_delegate->SyncPathChange();
    ASSERT_TRUE(WaitFor(22212));
    ASSERT_NO_FATAL_FAILURE(FolderGiven());
    EXPECT_TRUE(followed.empty());
    EXPECT_TRUE(tips.empty());
    EXPECT_EQ(Util::Convert::Utf8ToWS(desk).Std(), Stored());

    // A folder chosen in the UI is stored before the daemon takes it: a state that still names
    // the folder the daemon has is no folder given by another start.
    const std::wstring chosen = Util::Convert::Utf8ToWS(home + "/Chosen").Std();
    CConfigData::GetSingleton().SetSyncPath(CZentStringW(chosen));
    const int asked = Script().Count(22217);
    m_delegate->SyncStateGet();
    ASSERT_TRUE(WaitFor(22217, asked + 1));
    Settle();
    EXPECT_TRUE(followed.empty());
    EXPECT_EQ(chosen, Stored());
    CConfigData::GetSingleton().SetSyncPath(CZentStringW(Util::Convert::Utf8ToWS(desk)));

    // `tavlenctl start OTHER` gives the daemon another folder.
    ASSERT_NO_FATAL_FAILURE(OtherFolderGiven());
    ASSERT_EQ(1u, tips.size());
    EXPECT_NE(std::wstring::npos, tips[0].find(otherW)) << tips[0];
    EXPECT_NE(std::wstring::npos, tips[0].find(L"原目录 " + Util::Convert::Utf8ToWS(desk).Std() +
                                               L" 不再同步"))
        << tips[0];

    // Said once: the same folder again changes nothing.
    ASSERT_NO_FATAL_FAILURE(FolderGiven());
    EXPECT_EQ(1u, followed.size());
    EXPECT_EQ(1u, tips.size());
  });
}

// On the first-run view no folder was asked of the daemon: a state that names the folder the
// view offers (a daemon joined on it) changes nothing, and one that names another folder is
// followed, said without an earlier folder, and marks the sync as started.  Once the chain asks
// for the stored folder, a state that names another folder before 22219 answers is no folder of
// another start.
TEST_F(FollowedFolderTest, OnTheFirstRunViewAFolderGivenByAnotherStartIsFollowed) {
  InLoop([&] {
    ASSERT_NO_FATAL_FAILURE(StartBothEnds());
    ASSERT_NO_FATAL_FAILURE(FolderGiven());
    EXPECT_TRUE(followed.empty());
    EXPECT_TRUE(tips.empty());
    EXPECT_EQ(0, CConfigCenter::GetSingleton().IsInitComplete());

    ASSERT_NO_FATAL_FAILURE(OtherFolderGiven());
    EXPECT_NE(0, CConfigCenter::GetSingleton().IsInitComplete());
    ASSERT_EQ(1u, tips.size());
    EXPECT_EQ(L"同步目录已由其他程序设为 " + otherW + L"，该目录正在同步。", tips[0]);
  });
}

TEST_F(FollowedFolderTest, AStateAnsweredWhileTheChainAsksForTheStoredFolderIsNotFollowed) {
  InLoop([&] {
    ASSERT_NO_FATAL_FAILURE(StartBothEnds());
    // A daemon joined on another folder: the chain's 22219 moves it to the stored one, and the
    // state asked right after 22233 (answered before the 22219 that 22233's answer sends) names
    // the folder it had until then.
    AnswerOnce(other);
    m_delegate->SyncPathChange();
    m_delegate->SyncStateGet();
    ASSERT_TRUE(WaitFor(22212));
    Settle();
    EXPECT_TRUE(followed.empty());
    EXPECT_TRUE(tips.empty());
    EXPECT_EQ(Util::Convert::Utf8ToWS(desk).Std(), Stored());
    EXPECT_EQ(Util::Convert::Utf8ToWS(desk).Std(), CConfigCenter::GetSingleton().GetCurrentSyncPath());
  });
}
