// The selective-sync choice against the real daemon program and the local drive service: the
// first-run view opens the folder tree, the tree lists the account's cloud folders through the
// daemon (below the top too), a person unchecks a top folder and one further down and presses
// OK; the daemon starts again with the choice, syncs, and the unchecked folders never reach the
// sync folder while the others arrive.  A tree closed with Cancel leaves the whole drive syncing.
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "TavlenFrontend/SourcePaths.h"
#include "DecideTestSupport.h"
#include "RealDaemonTestSupport.h"
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/decide/BeginnerView.h"
#include "TavlenFrontend/decide/CloudDirTree.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/stores/ServerFilterPathDB.h"
#include "ipc/IpcConverters.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/veld/VeldNode.h"

namespace {

using namespace VurUrar;
using linktest::Spin;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class SelectiveSyncDaemonTest : public realdaemon::RealDaemonTest {
 protected:
  void SetUp() override {
    RealDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Tavkit::RegisterControlClasses();
    const std::string theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
    veld::testing::ClearModalScripts();
    // A notice (a listing that failed, say) is taken down at once and kept.
    veld::testing::SetModalHook(L"VurUrarMain@notifyView", [this](IVeldStandardWin* w) {
      m_notices.push_back(
          GUI::decide::TextOf(GUI::decide::Child<IVeldElement>(w, L"WndTips")));
      veld::testing::RunScript(w, L"click OKBtn");
    });
    // Another device of the account put one file into each cloud folder: A, B and C at the
    // top, A/Deep and A/Keep below A, A/Keep/Inner below that.
    drivesvc::DeviceClient phone(*m_service, 10001);
    std::map<std::string, std::string> keys{{"", phone.mainKey()}};
    for (const char* path : {"A", "B", "C", "A/Deep", "A/Keep", "A/Keep/Inner"}) {
      const std::string p = path;
      const size_t slash = p.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : p.substr(0, slash);
      const std::string name = p.substr(slash == std::string::npos ? 0 : slash + 1);
      ASSERT_EQ(0, phone.createDir(keys[parent], name, &keys[p]));
      ASSERT_EQ(0, phone.putFile(keys[p], name + ".txt", "made in " + p));
    }
  }
  void TearDown() override {
    RealDaemonTest::TearDown();
    m_factory.reset();
    FS::RemoveFileSystem(L"platformtheme:");
    veld::testing::ClearModalScripts();
  }

  // The view registry makes the main window as a plain window (the tree shows it after OK).
  void UsePlainMainWindow() {
    auto* delegate = new GUI::CVeldViewFactory;
    delegate->AddCreator(L"VurUrarMain",
                         &GUI::CVeldViewFactory::CreateOf<decidetest::CFakeMain>);
    m_factory.reset(new GUI::CDiskViewFactory(delegate));
  }

  // A person's click on the expand button or the check box of the cloud tree's item at path
  // (the expand button fills the row's first 16 pixels, the check box follows 2 pixels later).
  enum Part { kExpand, kCheckBox };
  static void Click(GUI::CCloudDirTree* tree, const std::wstring& path, Part part) {
    HVELDITEM item = 0;
    ASSERT_TRUE(tree->FindItemByPath(path, &item)) << Util::Convert::Utf8FromWS(path).Std();
    IDiskTreeCtrl* control = tree->CloudTree();
    RECT row{};
    ASSERT_EQ(S_OK, control->GetItemRect(item, &row));
    const LONG middle = row.top + control->GetItemHeight() / 2;
    const POINT at{row.left + (part == kExpand ? 8 : 16 + 3 - 1 + 7), middle};
    CZentComPtr<IVeldMessageSupporter> messages;
    control->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&messages));
    messages->SendVeldMessage(VeldMsg::kMouseMove, static_cast<WPARAM>(at.x), at.y);
    messages->SendVeldMessage(VeldMsg::kLButtonDown, static_cast<WPARAM>(at.x), at.y);
    veld::NodeOf(control)->UserClickTree(at);
    messages->SendVeldMessage(VeldMsg::kLButtonUp, static_cast<WPARAM>(at.x), at.y);
  }

  std::unique_ptr<GUI::CDiskViewFactory> m_factory;
  std::vector<std::wstring> m_notices;
};

TEST_F(SelectiveSyncDaemonTest, AFolderUncheckedInTheTreeNeverReachesTheSyncFolder) {
  std::string syncFolder;
  std::vector<std::string> filter;
  InLoop([&] {
    StartLogin();
    UsePlainMainWindow();
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());

    // The first-run view, as the main window shows it after the sign-in: it stores the default
    // folder; its settings page opens the folder tree.
    CZentComPtr<IVeldElement> container;
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:DialogWnd.xml|MessageWnd", &container);
    ASSERT_TRUE(container);
    CZentComPtr<IVeldStandardWin> window;
    container->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    window->ShowWindow(5);
    auto view = std::make_shared<GUI::CBeginnerView>();
    view->Create(container, nullptr);
    syncFolder = Util::Convert::Utf8FromWS(GUI::decide::StoredSyncPath()).Std();
    ASSERT_FALSE(syncFolder.empty());
    veld::testing::RunScript(container, L"click SettingStatic");
    veld::testing::RunScript(container, L"click AlterServerPathStatic");
    auto* tree = dynamic_cast<GUI::CCloudDirTree*>(
        m_views->FindView(L"SyncDirTree@SyncDirTree").get());
    ASSERT_NE(tree, nullptr);
    CZentComPtr<IVeldElement> root;
    tree->GetRootElement(&root);
    CZentComPtr<IVeldElement> ok = GUI::decide::Child<IVeldElement>(root, L"OkBtn");
    // The daemon lists the account's folders, and the folders below one a person opens.
    auto listed = [&](const wchar_t* path) {
      return Spin(*m_loop, [&] {
        HVELDITEM item = 0;
        return tree->PendingCount() == 0 && ok->IsEnabled() && tree->FindItemByPath(path, &item);
      }, 60000);
    };
    ASSERT_TRUE(listed(L"C")) << ::testing::PrintToString(m_sent.Take());
    Click(tree, L"A", kExpand);
    ASSERT_TRUE(listed(L"A\\Keep")) << ::testing::PrintToString(m_sent.Take());
    ASSERT_TRUE(m_notices.empty()) << Util::Convert::Utf8FromWS(m_notices.front()).Std();
    Click(tree, L"A\\Keep", kExpand);
    ASSERT_TRUE(listed(L"A\\Keep\\Inner")) << ::testing::PrintToString(m_sent.Take());
    ASSERT_TRUE(m_notices.empty()) << Util::Convert::Utf8FromWS(m_notices.front()).Std();

    // Nothing was chosen yet: everything is ticked.  B and A\Deep off.
    Click(tree, L"B", kCheckBox);
    Click(tree, L"A\\Deep", kCheckBox);
    auto* helper = tree->CloudTree()->GetSelectionHelper();
    auto state = [&](const wchar_t* path) {
      HVELDITEM item = 0;
      tree->FindItemByPath(path, &item);
      return helper->GetCheckState(item);
    };
    ASSERT_EQ(2, state(L"A"));
    ASSERT_EQ(0, state(L"A\\Deep"));
    ASSERT_EQ(1, state(L"A\\Keep"));
    ASSERT_EQ(0, state(L"B"));
    ASSERT_EQ(1, state(L"C"));
    m_sent.Clear();
    veld::testing::RunScript(root, L"click OkBtn");
    container->Destroy();

    // The daemon quits, is started again and is given the choice and the folder.
    ASSERT_TRUE(Spin(*m_loop, [&] {
      std::vector<int> ids = m_sent.Take();
      return std::find(ids.begin(), ids.end(), 22219) != ids.end();
    }, 60000)) << ::testing::PrintToString(m_sent.Take());
    std::vector<int> ids = m_sent.Take();
    EXPECT_EQ(1, std::count(ids.begin(), ids.end(), 22221)) << ::testing::PrintToString(ids);
    const std::vector<ipc::MsgBody> filters = m_sent.Bodies(22233);
    ASSERT_EQ(1u, filters.size()) << ::testing::PrintToString(ids);
    ipc::CFilterPathInfoReq request;
    ASSERT_EQ(0, ipc::UnpackReqBody(request, filters[0]));
    filter = request.filter_files;
    EXPECT_TRUE(request.new_set_flag);

    // The run after the restart: the checked folders' files arrive, and the run ends.
    auto arrived = [&] {
      for (const char* file : {"/A/A.txt", "/A/Keep/Keep.txt", "/A/Keep/Inner/Inner.txt", "/C/C.txt"})
        if (!Exists(syncFolder + file)) return false;
      return true;
    };
    bool endedAfterArrival = false;
    boost::signals2::scoped_connection ends = m_delegate->SubscribeOnNotifySyncTaskEnd(
        [&](const ipc::CNotifySyncTaskEndReq&) {
          if (arrived()) endedAfterArrival = true;
        },
        0);
    EXPECT_TRUE(Spin(*m_loop, [&] { return endedAfterArrival; }, 90000))
        << ::testing::PrintToString(daemon_test::Tree(syncFolder));
  });
  EXPECT_TRUE(m_notices.empty()) << Util::Convert::Utf8FromWS(m_notices.front()).Std();
  std::sort(filter.begin(), filter.end());
  EXPECT_EQ((std::vector<std::string>{"A/Deep", "B"}), filter);
  for (const char* path : {"A", "A/Keep", "A/Keep/Inner", "C"}) {
    const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
    EXPECT_EQ(std::string("made in ") + path,
              daemon_test::ReadFile(syncFolder + "/" + path + "/" + name + ".txt"));
  }
  EXPECT_FALSE(Exists(syncFolder + "/B")) << "B reached the sync folder";
  EXPECT_FALSE(Exists(syncFolder + "/A/Deep")) << "A/Deep reached the sync folder";
}

// Mend: the tree's listing stored every folder as unticked before anyone chose, so a Cancel
// made the daemon's next start leave every folder out of the sync.
TEST_F(SelectiveSyncDaemonTest, ATreeClosedWithCancelLeavesEveryFolderSyncing) {
  std::string syncFolder;
  InLoop([&] {
    StartLogin();
    UsePlainMainWindow();
    SignIn("hunter2");
    ASSERT_TRUE(Spin(*m_loop, [&] { return m_runSync == 1; }, 60000))
        << ::testing::PrintToString(m_sent.Take());
    // The account's first start: no choice is stored (an earlier test of this process may have
    // stored one for the same account).
    if (!GUI::CServerFilterPathDB::GetInstance()) new GUI::CServerFilterPathDB;
    ASSERT_TRUE(GUI::CServerFilterPathDB::GetInstance()->DeleteAll());
    CZentComPtr<IVeldElement> container;
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:DialogWnd.xml|MessageWnd", &container);
    ASSERT_TRUE(container);
    CZentComPtr<IVeldStandardWin> window;
    container->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    window->ShowWindow(5);
    auto view = std::make_shared<GUI::CBeginnerView>();
    view->Create(container, nullptr);
    syncFolder = Util::Convert::Utf8FromWS(GUI::decide::StoredSyncPath()).Std();
    ASSERT_FALSE(syncFolder.empty());
    veld::testing::RunScript(container, L"click SettingStatic");
    veld::testing::RunScript(container, L"click AlterServerPathStatic");
    auto* tree = dynamic_cast<GUI::CCloudDirTree*>(
        m_views->FindView(L"SyncDirTree@SyncDirTree").get());
    ASSERT_NE(tree, nullptr);
    CZentComPtr<IVeldElement> root;
    tree->GetRootElement(&root);
    CZentComPtr<IVeldElement> ok = GUI::decide::Child<IVeldElement>(root, L"OkBtn");
    ASSERT_TRUE(Spin(*m_loop, [&] {
      HVELDITEM item = 0;
      return tree->PendingCount() == 0 && ok->IsEnabled() && tree->FindItemByPath(L"C", &item);
    }, 60000)) << ::testing::PrintToString(m_sent.Take());
    // The daemon's listing is in: every folder shows ticked.
    auto* helper = tree->CloudTree()->GetSelectionHelper();
    for (const wchar_t* path : {L"", L"A", L"B", L"C"}) {
      HVELDITEM item = 0;
      ASSERT_TRUE(tree->FindItemByPath(path, &item));
      EXPECT_EQ(1, helper->GetCheckState(item)) << Util::Convert::Utf8FromWS(path).Std();
    }
    veld::testing::RunScript(root, L"click CancelBtn");
    ASSERT_TRUE(Spin(*m_loop, [&] { return !m_views->FindView(L"SyncDirTree@SyncDirTree"); }));

    // The sync starts: the daemon starts again, is given no filter, and every folder arrives.
    m_sent.Clear();
    veld::testing::RunScript(container, L"click SettingbackStatic");
    veld::testing::RunScript(container, L"click StartSyncBtn");
    container->Destroy();
    ASSERT_TRUE(Spin(*m_loop, [&] {
      std::vector<int> ids = m_sent.Take();
      return std::find(ids.begin(), ids.end(), 22219) != ids.end();
    }, 60000)) << ::testing::PrintToString(m_sent.Take());
    for (const ipc::MsgBody& body : m_sent.Bodies(22233)) {
      ipc::CFilterPathInfoReq request;
      ASSERT_EQ(0, ipc::UnpackReqBody(request, body));
      EXPECT_TRUE(request.filter_files.empty()) << ::testing::PrintToString(request.filter_files);
    }
    auto arrived = [&] {
      for (const char* file : {"/A/A.txt", "/A/Deep/Deep.txt", "/B/B.txt", "/C/C.txt"})
        if (!Exists(syncFolder + file)) return false;
      return true;
    };
    EXPECT_TRUE(Spin(*m_loop, arrived, 90000))
        << ::testing::PrintToString(daemon_test::Tree(syncFolder));
  });
  EXPECT_TRUE(m_notices.empty()) << Util::Convert::Utf8FromWS(m_notices.front()).Std();
}

}  // namespace
