// The settings side over the real daemon link: the reset of the sync state and the wildcard
// list, from the window to the daemon's end of the channel in this process.
#include <mutex>

#include "TavlenFrontend/SourcePaths.h"
#include "LinkTestSupport.h"
#include "TavlenFrontend/config/SettingWnd.h"
#include "TavlenFrontend/config/WildcardsWnd.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentSettings.h"

namespace {

using namespace linktest;
using namespace VurUrar::GUI;

// What the daemon's end received, in order: the command ids and the last filter's patterns.
struct Received {
  std::mutex lock;
  std::vector<int> ids;
  std::vector<std::string> wildcards;
  // Returns a copy taken under the lock, so the test can compare it while the daemon's end goes on
  // adding.
  std::vector<int> Ids() {
    std::lock_guard<std::mutex> g(lock);
    return ids;
  }
  void Add(int id) {
    std::lock_guard<std::mutex> g(lock);
    ids.push_back(id);
  }
};
Received& Seen() {
  static Received received;
  return received;
}

// Handles one command of the daemon's end: notes the id, keeps the patterns if the request is a
// filter, and reports success. Id must be the number the command is registered under, which Serve
// sees to by using one Id for both.
template <class Req, class Rsp, int Id>
struct Answer : TavLenIPC::CServerActionBase {
  int DoServerAction(TavLenIPC::CIPCServerCommandPBBase* command) override {
    auto* c = static_cast<TavLenIPC::CIPCRspCommand<Req, Rsp, Answer>*>(command);
    // Add takes and gives back the lock before the block below takes it again; a std::mutex must
    // not be locked twice by one thread.
    Seen().Add(Id);
    // The wildcards are read from the filter request alone; if constexpr drops the block for the
    // other types, where a plain if would still have to compile.
    if constexpr (std::is_same<Req, ipc::CFilterPathInfoReq>::value) {
      std::lock_guard<std::mutex> g(Seen().lock);
      Seen().wildcards = c->GetReq().wildcards;
    }
    c->GetRsp().retcode = 0;
    c->OnComplete(0);
    return 0;
  }
};

template <class Req, class Rsp, int Id>
void Serve(TavLenIPC::CCommandFactoryBase* factory) {
  factory->RegisterCmd(Id, boost::make_shared<TavLenIPC::CCmdCreator<
                               TavLenIPC::CIPCRspCommand<Req, Rsp, Answer<Req, Rsp, Id>>>>());
}

class ConfigDaemonFactory : public DaemonFactory {
 public:
  ConfigDaemonFactory() {
    Serve<ipc::CResetSyncReq, ipc::CResetSyncRsp, 22234>(this);
    Serve<ipc::CQuitReq, ipc::CQuitRsp, 22221>(this);
    Serve<ipc::CFilterPathInfoReq, ipc::CFilterPathInfoRsp, 22233>(this);
  }
};

class ConfigLinkTest : public LinkTest {
 protected:
  // The account and the toolkit, once both ends are connected.
  void SignIn() {
    Util::Veld::Initialize();
    const std::string folder = TAVLEN_FRONTEND_LAYOUTS;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(folder.begin(), folder.end()).c_str(),
                      L"platformxtml:");
    // round sets each sign-in apart: the first uses folder link-settings-1 and account 530001, the
    // second link-settings-2 and 530002, so options stored by an earlier test do not show up.
    static int round = 0;
    m_settings.Attach(ZentSettings::CreateSettingService(winplat::HomeFolder() + "/link-settings-" +
                                                         std::to_string(++round)));
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), m_settings);
    const int64_t uin = 530000 + round;
    Util::Contact::SetSelfUin(uin);
    m_centre.reset(new CConfigCenter);
    m_centre->Initialize(uin, L"");
    m_data.reset(new CConfigData);
    m_data->Initialize(uin, L"");
  }
  void SetUp() override {
    LinkTest::SetUp();
    // The record is static and lasts over the tests of the process, so it is emptied here.
    Seen().ids.clear();
    Seen().wildcards.clear();
  }
  void TearDown() override {
    veld::testing::ClearModalScripts();
    m_data.reset();
    m_centre.reset();
    // A test that stopped before SignIn has no settings service to withdraw. The stores that were
    // set up after the service are gone by now.
    if (m_settings)
      Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), nullptr);
    LinkTest::TearDown();
  }
  CZentComPtr<IZentSettingService> m_settings;
  std::unique_ptr<CConfigCenter> m_centre;
  std::unique_ptr<CConfigData> m_data;
};

TEST_F(ConfigLinkTest, AnAgreedResetReachesTheDaemonAndItsSuccessMakesTheDaemonQuit) {
  // Set before the click, as the question opens and is answered inside UserClick.
  veld::testing::SetModalScript(L"VurUrarMain@notifyView", L"click OKBtn");
  InLoop([&] {
    StartDaemonEnd(new ConfigDaemonFactory);
    StartUiEnd(true);
    SignIn();
    CDiskViewMgr views;
    DiskViewPtr settings = views.CreateView(L"VurUrarSetting@VurUrarSetting", nullptr, nullptr);
    ASSERT_TRUE(settings);
    settings->Show(5);
    CZentComPtr<IVeldElement> root;
    static_cast<CVeldView*>(settings.get())->GetRootElement(&root);
    CZentComPtr<IVeldElement> reset;
    root->GetChildByName(L"ResetSyncButton", __uuidof(IVeldElement),
                         reinterpret_cast<void**>(&reset));
    veld::NodeOf(reset)->UserClick();
    // Two ids are awaited: the reset 22234 and, after its answer 0, the quit 22221. The vector
    // compared at the end also fixes their order.
    ASSERT_TRUE(Spin(*m_loop, [] { return Seen().Ids().size() >= 2; }));
    views.DestroyView(L"");
  });
  EXPECT_EQ((std::vector<int>{22234, 22221}), Seen().Ids());
}

TEST_F(ConfigLinkTest, AChangedWildcardListRestartsTheDaemonAndTheNextFilterCarriesIt) {
  veld::testing::SetModalScript(L"VurUrarMain@notifyView", L"click OKBtn");
  InLoop([&] {
    StartDaemonEnd(new ConfigDaemonFactory);
    StartUiEnd(true);
    SignIn();
    // Zeroed first, so that the 1 read after the submit comes from the submit.
    m_centre->SetServerSyncPathChanged(0);
    CDiskViewMgr views;
    DiskViewPtr editor = views.CreateView(L"VurUrarMain@WildcardsWnd", nullptr, nullptr);
    ASSERT_TRUE(editor);
    editor->Show(5);
    CZentComPtr<IVeldElement> root;
    static_cast<CVeldView*>(editor.get())->GetRootElement(&root);
    auto child = [&](const std::wstring& name) {
      CZentComPtr<IVeldElement> e;
      root->GetChildByName(name.c_str(), __uuidof(IVeldElement), reinterpret_cast<void**>(&e));
      return e;
    };
    for (int i = 0; i < 3; ++i) veld::NodeOf(child(L"AddWildcardsConfigStatic"))->UserClick();
    // Of the four texts the third equals the first and the fourth is blank, so two go to the
    // daemon. The second stays, as its leading blank makes it a different pattern.
    const wchar_t* typed[] = {L"*.tmp", L" *.tmp", L"*.tmp", L"  "};
    for (int i = 0; i < 4; ++i) {
      CZentComPtr<IVeldEdit> edit;
      child(L"WildcardsEdit" + std::to_wstring(i))
          ->QueryInterface(__uuidof(IVeldEdit), reinterpret_cast<void**>(&edit));
      edit->TypeText(typed[i]);
    }
    veld::NodeOf(child(L"SubmitBtn"))->UserClick();
    // The submit itself sends the quit 22221; the list travels later, in the filter 22233 that
    // follows SyncPathChange.
    ASSERT_TRUE(Spin(*m_loop, [] { return !Seen().Ids().empty(); }));
    EXPECT_EQ(1, m_centre->GetServerSyncPathChanged());
    // The daemon starts again and the start-up chain sends the filter with the list.
    m_delegate->SyncPathChange();
    ASSERT_TRUE(Spin(*m_loop, [] { return Seen().Ids().size() >= 2; }));
    views.DestroyView(L"");
  });
  EXPECT_EQ((std::vector<int>{22221, 22233}), Seen().Ids());
  EXPECT_EQ((std::vector<std::string>{"*.tmp", " *.tmp"}), Seen().wildcards);
}

}  // namespace
