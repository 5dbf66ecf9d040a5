// The settings side of the UI on real files in a temporary home: the settings model (registry
// stand-in, option file, settings service, default folder, hot keys), the sync folder's
// bookmark, the proxy and wildcard settings, and the per-account login mutex across processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FrontendTestSupport.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "TavlenFrontend/settings/UinMutex.h"
#include "TavlenFrontend/settings/WildcardsConfig.h"
#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "common/ConfigCenter.h"
#include "platform/win/registry.h"
#include "platform/win/shell_places.h"
#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentSettings.h"
#include "platform/zentcommon/ZentText.h"

// Runs the settings classes against real files in a temporary home and checks what they leave
// behind, not just what they return. The fixture gives each test its own account number and a new
// settings folder, and the tests then write through one object and read back through a second one,
// the registry helpers, a settings section or the plain file. For the settings model the order is
// Initialize for an account, then Serialize(0) to load and Serialize(1) to save. The login mutex
// needs a second process, so a helper program is started and steered through two pipes.
extern char** environ;

using VurUrar::CConfigData;
using VurUrar::ProxyConfig::_STPROXYOPTION;
using VurUrar::ProxyConfig::CProxyConfig;

namespace {

const wchar_t kProductKey[] = L"Software\\Zenvoro\\TavlenDesk";

// Returns the bytes unchanged, so a stray \r shows up in a comparison. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A number under the product key; -1 when it is absent.
int64_t RegistryNumber(const std::wstring& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
  DWORD type = 0, value = 0, size = sizeof value;
  const LSTATUS rc =
      RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // The wider return type keeps -1 apart from every stored number: 0xFFFFFFFF comes back as
  // 4294967295. A value of another type also counts as absent.
  return rc == ERROR_SUCCESS && type == REG_DWORD ? static_cast<int64_t>(value) : -1;
}

// ASSERT_EQ needs a void function and leaves only this helper when it fails; the calling test is
// marked failed but runs on.
void SetRegistryNumber(const std::wstring& name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                 sizeof value);
  RegCloseKey(key);
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frontendtest::UseTemporaryHome();
    home_ = winplat::HomeFolder();
    // A settings service of its own for every test, over a fresh folder.
    static int round = 0;
    // The counter lasts for the whole process, so the first test gets "/settings-1", the next
    // "/settings-2", and no test reads sections stored by an earlier one.
    settings_folder_ = home_ + "/settings-" + std::to_string(++round);
    service_.Attach(ZentSettings::CreateSettingService(settings_folder_));
    // The classes under test are not handed the service. They find it through the platform core,
    // so it has to be registered before any of them is used.
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), service_);
    static int64_t next = 770000;
    uin_ = ++next;
    // Some tests check that no bookmarks file exists, so one left by an earlier test must go. When
    // there is none, remove just fails and the result is ignored.
    std::remove(winplat::PlacesBookmarksPath().c_str());
  }
  void TearDown() override {
    // The observers set by the tests write into a vector local to the test body, which is gone by
    // now. Clearing the observer first keeps later log lines away from it.
    Tavkit::SetLogObserverForTesting(nullptr);
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), nullptr);
  }
  // The result of OpenSection is not checked here. Callers must pass the same flag as the code
  // that stored the value: "rootPath" is read with FALSE, "FirstRun" with TRUE.
  CZentComPtr<IZentRegistryKey> Section(const char* name, BOOL allUsers) {
    CZentComPtr<IZentRegistryKey> section;
    service_->OpenSection(name, allUsers, &section);
    return section;
  }
  std::string RootFolder() const {
    return home_ + "/" + VurUrar::DiskUtil::Utf8FromWS(ZentLoadString(L"SyncRootPath").Std());
  }

  std::string home_;
  std::string settings_folder_;
  CZentComPtr<IZentSettingService> service_;
  // Starts at 770001 and grows by one per test. Tests that need a further account derive it with a
  // large step, such as uin_ + 50000, to stay clear of the numbers given to other tests.
  int64_t uin_ = 0;
};

// ---- settings model ------------------------------------------------------------------------

TEST_F(SettingsTest, FirstInitializeStoresSyncModeZeroAndLogsTheStoredPath) {
  std::vector<std::wstring> lines;
  Tavkit::SetLogObserverForTesting(
      [&](const std::wstring&, const std::wstring& text) { lines.push_back(text); });
  const std::wstring modeName = L"SyncMode_" + std::to_wstring(uin_);
  // Precondition: without it, a 0 found after Initialize could be an old value and not one that
  // Initialize stored.
  ASSERT_EQ(RegistryNumber(modeName), -1);
  CConfigData config;
  EXPECT_EQ(CConfigData::GetSingletonPtr(), &config);
  EXPECT_EQ(config.Initialize(uin_, L"nick"), 0);
  EXPECT_EQ(RegistryNumber(modeName), 0);
  // 9 is a mode that no check expects, so a getter that failed to write its output would be
  // noticed. Other tests use 77, -7 and -1 in the same way.
  unsigned long mode = 9;
  config.GetSyncMode(mode);
  EXPECT_EQ(mode, 0u);
  // find compares whole lines, so the expected line ends right after the colon and space: no sync
  // path is stored yet.
  EXPECT_NE(std::find(lines.begin(), lines.end(), L"config data reg path: "), lines.end());
  // The option file of the account is open.
  EXPECT_TRUE(VurUrar::DiskUtil::FileExists(
      VurUrar::DiskUtil::GetProductFolder(VurUrar::DiskUtil::kProductDataFolder, false) + "/" +
      std::to_string(uin_) + ".cfg"));
}

TEST_F(SettingsTest, StoredSyncModeIsKeptOrResetByItsValue) {
  // Of the values tried, 1 and 0 are kept while 2 and 7 turn into 0. The loop checks both the
  // model and the registry, so the reset has to be written back.
  const struct {
    DWORD stored;
    unsigned long expected;
  } cases[] = {{1, 1}, {0, 0}, {2, 0}, {7, 0}};
  for (const auto& c : cases) {
    // Gives each case its own value name: for uin_ 770002 and a stored 7 the account is 7700027.
    const int64_t uin = uin_ * 10 + c.stored;
    const std::wstring name = L"SyncMode_" + std::to_wstring(uin);
    SetRegistryNumber(name, c.stored);
    CConfigData config;
    config.Initialize(uin, L"");
    unsigned long mode = 9;
    config.GetSyncMode(mode);
    EXPECT_EQ(mode, c.expected) << c.stored;
    EXPECT_EQ(RegistryNumber(name), static_cast<int64_t>(c.expected)) << c.stored;
  }
}

TEST_F(SettingsTest, SyncPathIsWrittenOnlyWhenItChanges) {
  CConfigData config;
  config.Initialize(uin_, L"");
  // No Serialize call follows and this object is still alive when the second one reads, so the
  // setter itself must store the path at once.
  config.SetSyncPath(CZentStringW(L"/data/sync"));
  CZentStringW path;
  config.GetSyncPath(path);
  EXPECT_EQ(path.Std(), L"/data/sync");
  CConfigData again;  // a new sign-in reads it back from the product key
  again.Initialize(uin_, L"");
  again.GetSyncPath(path);
  EXPECT_EQ(path.Std(), L"/data/sync");
  EXPECT_EQ(again.SetSyncPath(), 1);  // to the option "sync_path"
  EXPECT_EQ(again.SetSyncPath(), 0);  // nothing left to write
}

TEST_F(SettingsTest, LoadStoresTheDefaultHotKeyAndFindsTheRootFolder) {
  CConfigData config;
  config.Initialize(uin_, L"");
  uint16_t modifiers = 77, key = 77;
  EXPECT_EQ(config.GetHotKey(L"ClipbordHotKey", modifiers, key), 0);
  EXPECT_EQ(modifiers, 77);
  config.Serialize(0);
  int stored = 0;
  EXPECT_EQ(config.GetUserOption(L"ClipbordHotKey", stored), 1);
  // The two halves of a hot key share one number, modifiers in the high 16 bits and key in the low
  // 16: 2 * 65536 + 0x44 = 131072 + 68 = 131140. GetHotKey splits it again below.
  EXPECT_EQ(stored, 131140);
  ASSERT_EQ(config.GetHotKey(L"ClipbordHotKey", modifiers, key), 1);
  EXPECT_EQ(modifiers, 2);
  EXPECT_EQ(key, 0x44);

  // "rootPath" was created empty, so the root is the folder in the home, made now.
  CZentBSTR rootPath;
  ASSERT_EQ(Section("platform", FALSE)->GetString("rootPath", &rootPath), S_OK);
  EXPECT_EQ(std::wstring(static_cast<BSTR>(rootPath)), L"");
  EXPECT_TRUE(VurUrar::DiskUtil::IsDirectoryPath(RootFolder()));
  EXPECT_EQ(config.NeverRunBefore(), 1);  // "FirstRun" created with 0
  DWORD firstRun = 9;
  EXPECT_EQ(Section("platform", TRUE)->GetDWord("FirstRun", &firstRun), S_OK);
  EXPECT_EQ(firstRun, 0u);

  CZentStringW expected;
  // The default folder is the root folder, a slash and the account number. The cast matches the
  // argument to %llu, which int64_t does not do by itself.
  expected.Format(L"%ls/%llu", VurUrar::DiskUtil::Utf8ToWS(RootFolder()).c_str(),
                  static_cast<unsigned long long>(uin_));
  EXPECT_EQ(config.GetDefaultFolderPath(0).Std(), expected.Std());
  EXPECT_EQ(config.GetDefaultFolderPath(1).Std(), L"");
}

TEST_F(SettingsTest, FileInPlaceOfTheRootFolderIsRefused) {
  // A directory of this name may be there already, and the stream on the next line could not open
  // it for writing. The quotes keep a path with spaces as one shell word.
  std::system(("rm -rf '" + RootFolder() + "'").c_str());
  std::ofstream(RootFolder()) << "not a folder";
  CConfigData config;
  config.Initialize(uin_, L"");  // a new account: its sync mode is reset, so a save writes
  config.Serialize(0);
  config.Serialize(1);
  CZentStringW root = L"unchanged";
  // The call returns 1 although the path it hands back is empty, so a caller has to look at the
  // path and not at the return value.
  EXPECT_EQ(config.GetTavlenRootPath(root), 1);
  EXPECT_EQ(root.Std(), L"");
  EXPECT_EQ(ReadFile(RootFolder()), "not a folder");
  std::remove(RootFolder().c_str());
}

TEST_F(SettingsTest, FirstRunMarkAndSavedFlags) {
  // The stored number is the reverse of the answer: with 1 NeverRunBefore gives 0, and with the 0
  // that a first load creates it gives 1.
  Section("platform", TRUE)->SetDWord("FirstRun", 1);
  SetRegistryNumber(L"SyncMode_" + std::to_wstring(uin_), 0);  // nothing to reset, nothing dirty
  CConfigData config;
  config.Initialize(uin_, L"");
  int completions = 0;
  config.SubscribeOnSerializeComplete([&](int code) {
    EXPECT_EQ(code, 0);
    ++completions;
  });
  config.Serialize(0);
  EXPECT_EQ(config.NeverRunBefore(), 0);

  // Another connection to the same option file, with caches of its own.
  const std::wstring file =
      VurUrar::CConfigBase::GetTavlenUserDataPath() + L"/" + std::to_wstring(uin_) + L".cfg";
  config.SetMainFrameRect(1, -2, 3, 4);  // refused: nothing to save
  config.Serialize(1);
  {
    VurUrar::CConfigBase reader;
    ASSERT_EQ(reader.InitUserConfigDB(file), 1);
    int64_t quit = -7;
    EXPECT_EQ(reader.GetUserOption(L"QuitOnClose", quit), 0);  // absent
  }
  config.SetQuitOnClose(1);
  config.Serialize(1);
  // Serialize has run three times since the subscription but only two completions are expected, so
  // one of the calls ends without notifying.
  EXPECT_EQ(completions, 2);
  VurUrar::CConfigBase reader;
  ASSERT_EQ(reader.InitUserConfigDB(file), 1);
  int quit = -7;
  reader.GetUserOption(L"QuitOnClose", quit);
  EXPECT_EQ(quit, 1);
  EXPECT_EQ(config.IsMinimizeOnClose(), 0);
}

TEST_F(SettingsTest, ClearHotKeyReportsEveryKnownHotKeyAsNone) {
  CConfigData config;
  config.Initialize(uin_, L"");
  config.Serialize(0);
  std::vector<std::wstring> cleared;
  // The vector is checked straight after ClearHotKey, so the callback must run before that call
  // returns. Clearing is reported as modifiers 0 and key 0.
  config.SubscribeOnSetHotKey([&](CZentStringW name, unsigned long mods, unsigned long key, int&) {
    EXPECT_EQ(mods, 0u);
    EXPECT_EQ(key, 0u);
    cleared.push_back(name.Std());
  });
  config.ClearHotKey();
  EXPECT_EQ(cleared, std::vector<std::wstring>{L"ClipbordHotKey"});
}

// A second account signing in within the same process sees its own options, not the cached
// ones of the first.
TEST_F(SettingsTest, OptionsFollowTheAccountOfTheLatestSignIn) {
  CConfigData config;
  config.Initialize(uin_, L"");
  ASSERT_EQ(config.SetFirstTime(5), 1);
  ASSERT_EQ(config.SetHotKey(L"ClipbordHotKey", 4, 0x51), 1);
  int first = 0;
  config.GetFirstTime(first);
  ASSERT_EQ(first, 5);

  // The same object changes account, so values cached for the first one must not answer for the
  // second. Missing options leave the output alone, which is why -1 survives below.
  config.Initialize(uin_ + 50000, L"");
  first = -1;
  config.GetFirstTime(first);
  EXPECT_EQ(first, -1);
  uint16_t modifiers = 0, key = 0;
  EXPECT_EQ(config.GetHotKey(L"ClipbordHotKey", modifiers, key), 0);

  // Going back to the first account has to bring its values back, although Serialize was never
  // called to save them.
  config.Initialize(uin_, L"");
  config.GetFirstTime(first);
  EXPECT_EQ(first, 5);
  ASSERT_EQ(config.GetHotKey(L"ClipbordHotKey", modifiers, key), 1);
  EXPECT_EQ(modifiers, 4);
  EXPECT_EQ(key, 0x51);
}

// ---- the sync folder's bookmark ------------------------------------------------------------

TEST_F(SettingsTest, LinkingPutsOneBookmarkAndUnlinkingTakesOnlyItAway) {
  VurUrar::CConfigCenter centre;
  const std::string folder = home_ + "/My Sync/" + std::to_string(uin_);
  ASSERT_TRUE(VurUrar::DiskUtil::MakePrivateFolder(home_ + "/My Sync"));
  ASSERT_TRUE(VurUrar::DiskUtil::MakePrivateFolder(folder));
  const std::string bookmarks = winplat::PlacesBookmarksPath();
  EXPECT_EQ(bookmarks, home_ + "/config/gtk-3.0/bookmarks");
  ASSERT_EQ(std::system(("mkdir -p '" + home_ + "/config/gtk-3.0'").c_str()), 0);
  // The old entries hold a \r\n ending and a label, so the test can tell whether rewriting the
  // file damages them.
  std::ofstream(bookmarks) << "file:///home/u/Music Music\r\nfile:///srv\n";
  std::ofstream(folder + "/desktop.ini") << "[.ShellClassInfo]\r\n";  // the user's own file

  CConfigData config;
  config.Initialize(uin_, L"");
  config.LinkSyncFolder(VurUrar::DiskUtil::Utf8ToWS(folder));
  config.LinkSyncFolder(VurUrar::DiskUtil::Utf8ToWS(folder));  // linking twice: one entry
  const std::string label =
      VurUrar::DiskUtil::Utf8FromWS(ZentLoadString(L"IDS_YOMOSYNCTITLE").Std());
  // In a bookmark line the first space ends the address and starts the label, so the space in "My
  // Sync" has to be written as %20.
  const std::string entry = "file://" + home_ + "/My%20Sync/" + std::to_string(uin_) + " " + label;
  // Old entries keep their order, the \r is dropped and the new entry comes last.
  EXPECT_EQ(ReadFile(bookmarks), "file:///home/u/Music Music\nfile:///srv\n" + entry + "\n");
  EXPECT_EQ(config.IsSyncFolderNamespaceExists(), 1);

  config.UnlinkSyncFolder();
  EXPECT_EQ(ReadFile(bookmarks), "file:///home/u/Music Music\nfile:///srv\n");
  EXPECT_EQ(config.IsSyncFolderNamespaceExists(), 0);
  EXPECT_EQ(ReadFile(folder + "/desktop.ini"), "[.ShellClassInfo]\r\n");
  EXPECT_FALSE(VurUrar::DiskUtil::PathExists(home_ + "/Links"));
}

TEST_F(SettingsTest, NoBookmarkWhenTheEntryIsNotWantedOrThePathIsEmpty) {
  VurUrar::CConfigCenter centre;
  CConfigData config;
  config.Initialize(uin_, L"");
  config.LinkSyncFolder(CZentStringW());
  EXPECT_FALSE(VurUrar::DiskUtil::PathExists(winplat::PlacesBookmarksPath()));
  // config is never given centre, so the switch reaches it through shared state. That is also why
  // it is turned on again at the end of the test.
  centre.SetNeedCreateFolderLink(0);
  config.LinkSyncFolder(L"/data/sync");
  EXPECT_EQ(config.IsSyncFolderNamespaceExists(), 0);
  // CreateSyncFolderNamespace takes no path of its own, so one has to be set first.
  config.SetSyncPath(CZentStringW(L"/data/sync"));
  config.CreateSyncFolderNamespace();  // the settings window asks for it: made all the same
  EXPECT_EQ(config.IsSyncFolderNamespaceExists(), 1);
  config.DeleteSyncFolderNamespace();
  EXPECT_EQ(config.IsSyncFolderNamespaceExists(), 0);
  centre.SetNeedCreateFolderLink(1);
}

// ---- proxy ---------------------------------------------------------------------------------

TEST_F(SettingsTest, NothingStoredMeansNoProxy) {
  CProxyConfig proxy;
  EXPECT_EQ(proxy.Initialize(), 0);
  EXPECT_EQ(proxy.m_nCurrentProxyType, 0u);
  std::vector<_STPROXYOPTION> handed;
  CProxyConfig::SetProxyReceiver([&](const _STPROXYOPTION& o) { handed.push_back(o); });
  // Having no proxy is also passed on, as one option of type 0 with blank address and port.
  EXPECT_EQ(proxy.SetOmbrixNetProxy(), 1);
  CProxyConfig::SetProxyReceiver(nullptr);
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].nType, 0);
  EXPECT_TRUE(handed[0].strAddress.IsEmpty() && handed[0].strPort.IsEmpty());
  _STPROXYOPTION untouched;
  untouched.strAddress = L"keep";
  proxy.GetProxyOption(VurUrar::ProxyConfig::PROXY_TYPE_HTTP, untouched);
  EXPECT_EQ(untouched.strAddress.Std(), L"keep");
}

TEST_F(SettingsTest, HttpProxyWithoutPortBecomesNoProxy) {
  {
    // The inner block ends this object before the next one loads, so what the second reads can
    // only come from the store.
    CProxyConfig proxy;
    _STPROXYOPTION http;
    http.nType = 1;
    http.strAddress = L"proxy.example";
    proxy.m_nCurrentProxyType = 1;
    proxy.SetProxyOption(VurUrar::ProxyConfig::PROXY_TYPE_HTTP, http);
  }
  CProxyConfig proxy;
  EXPECT_EQ(proxy.Initialize(), 1);
  EXPECT_EQ(proxy.m_nCurrentProxyType, 0u);
  CZentComPtr<IZentRegistryKey> key, current;
  // FALSE opens without creating, so these asserts prove that the nodes were really stored.
  ASSERT_EQ(Section("ProxyOptionDomain", TRUE)->OpenKey("ProxyInfoSubKey", FALSE, &key), S_OK);
  ASSERT_EQ(key->OpenKey("CurrentProxyOption", FALSE, &current), S_OK);
  DWORD type = 9;
  current->GetDWord("CurrentProxyOptionValue", &type);
  EXPECT_EQ(type, 0u);
  EXPECT_TRUE(key->HasKey("0"));  // a save writes both nodes
  EXPECT_TRUE(key->HasKey("1"));
}

TEST_F(SettingsTest, LoadStopsAtAMissingNodeKeepingWhatItRead) {
  CZentComPtr<IZentRegistryKey> key, node;
  ASSERT_EQ(Section("ProxyOptionDomain", TRUE)->OpenKey("ProxyInfoSubKey", TRUE, &key), S_OK);
  ASSERT_EQ(key->OpenKey("0", TRUE, &node), S_OK);
  node->SetString("ProxyOptionUrl", L"direct");
  CProxyConfig proxy;
  // A 0 here does not mean that nothing was read: node "0" was loaded before the missing part
  // stopped the load, and its address is kept.
  EXPECT_EQ(proxy.Initialize(), 0);
  _STPROXYOPTION none;
  proxy.GetProxyOption(VurUrar::ProxyConfig::PROXY_TYPE_NONE, none);
  EXPECT_EQ(none.strAddress.Std(), L"direct");
}

TEST_F(SettingsTest, ProxyPasswordStaysInThePrivateFileAndOutOfTheLog) {
  std::vector<std::wstring> lines;
  Tavkit::SetLogObserverForTesting(
      [&](const std::wstring&, const std::wstring& text) { lines.push_back(text); });
  const wchar_t kPassword[] = L"s3cret-proxy-pw";
  {
    CProxyConfig proxy;
    proxy.Initialize();
    _STPROXYOPTION http;
    http.nType = 1;
    http.strAddress = L"proxy.example";
    http.strPort = L"3128";
    http.strUser = L"bob";
    http.strPassword = kPassword;
    proxy.m_nCurrentProxyType = 1;
    proxy.SetProxyOption(VurUrar::ProxyConfig::PROXY_TYPE_HTTP, http);
    proxy.SetOmbrixNetProxy();
  }
  CProxyConfig proxy;
  EXPECT_EQ(proxy.Initialize(), 1);
  EXPECT_EQ(proxy.m_nCurrentProxyType, 1u);
  _STPROXYOPTION http;
  proxy.GetProxyOption(VurUrar::ProxyConfig::PROXY_TYPE_HTTP, http);
  EXPECT_EQ(http.strPassword.Std(), kPassword);
  EXPECT_EQ(http.strPort.Std(), L"3128");

  struct stat st;
  const std::string file = settings_folder_ + "/settings-all.json";
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::wstring& line : lines) EXPECT_EQ(line.find(kPassword), std::wstring::npos);
}

// ---- wildcards -----------------------------------------------------------------------------

TEST_F(SettingsTest, WildcardListsOfAccountsStayApart) {
  EXPECT_TRUE(VurUrar::GetWildcardsConfig(L"1001").empty());
  ASSERT_TRUE(VurUrar::SetWildcardsConfig(L"1001", {L"*.tmp", L"~$*"}));
  ASSERT_TRUE(VurUrar::SetWildcardsConfig(L"1002", {L"*.bak"}));
  EXPECT_EQ(VurUrar::GetWildcardsConfig(L"1001"), (std::vector<CZentStringW>{L"*.tmp", L"~$*"}));
  EXPECT_EQ(VurUrar::GetWildcardsConfig(L"1002"), std::vector<CZentStringW>{L"*.bak"});
  ASSERT_TRUE(VurUrar::SetWildcardsConfig(L"1002", {}));
  EXPECT_TRUE(VurUrar::GetWildcardsConfig(L"1002").empty());
  EXPECT_EQ(VurUrar::GetWildcardsConfig(L"1001").size(), 2u);

  CConfigData config;  // the settings model's list is its own account's
  config.Initialize(1001, L"");
  EXPECT_EQ(config.GetWildcardsConfig().size(), 2u);
}

// Stores the items by hand under the account's node and nothing else, so the reader must not
// accept "WildcardsItems" alone as a valid list.
TEST_F(SettingsTest, WildcardListWithoutTheMarkerReadsEmpty) {
  CZentComPtr<IZentRegistryKey> key, node;
  ASSERT_EQ(Section("WildcardsDomain", TRUE)->OpenKey("WildcardsSubKey", TRUE, &key), S_OK);
  ASSERT_EQ(key->OpenKey("1003", TRUE, &node), S_OK);
  CZentComPtr<IZentArray> items;
  items.Attach(Util::Data::CreateZentArray());
  items->AddString(L"*.log");
  node->SetStringArray("WildcardsItems", items);
  EXPECT_TRUE(VurUrar::GetWildcardsConfig(L"1003").empty());
}

// ---- login mutex ---------------------------------------------------------------------------

// The helper program holding an account's mutex until its input closes.
class Holder {
 public:
  // Any failure leaves pid_ at -1, which makes Ready return false and Stop do nothing.
  explicit Holder(const std::string& uin) {
    // Built beside this test program.
    char self[4096] = {0};
    // readlink adds no terminating zero, so one byte is held back and the length comes from the
    // return value.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    program = program.substr(0, program.rfind('/')) + "/frontend_uinmutex_child";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the parent's ends. With its own copy of in[1] open, its input would
    // never reach the end, and Stop would wait for ever.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(uin.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // Once the parent's copy is closed, the child holds the write end, so a child that dies early
    // ends the read in Ready instead of leaving it blocked.
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Holder() { Stop(); }
  // True once the helper says it holds the mutex.
  bool Ready() {
    char buf[8] = {0};
    return pid_ > 0 && read(output_, buf, 5) == 5 && std::string(buf) == "held\n";
  }
  int Stop() {
    if (pid_ <= 0) return -1;
    // Closing the pipe is the signal to exit, so it must come before waitpid. Clearing pid_
    // afterwards makes the destructor harmless after an explicit Stop.
    close(input_);
    close(output_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // This is the raw wait status; 0 means a normal exit with code 0.
    return status;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

TEST_F(SettingsTest, LoginMutexIsSeenAcrossProcesses) {
  const std::wstring uin = std::to_wstring(uin_);
  EXPECT_FALSE(VurUrar::GUI::IsUinLoginIn(uin));
  EXPECT_FALSE(VurUrar::GUI::IsUinLoginIn(uin));  // the test left no mutex behind

  Holder holder(std::to_string(uin_));
  // Waits for the helper's message, as the mutex may not exist yet right after the process starts.
  ASSERT_TRUE(holder.Ready());
  EXPECT_TRUE(VurUrar::GUI::IsUinLoginIn(uin));
  // One more digit makes a different account, so names must match in full and not by their
  // beginning.
  EXPECT_FALSE(VurUrar::GUI::IsUinLoginIn(uin + L"0"));  // another account
  EXPECT_EQ(holder.Stop(), 0);
  EXPECT_FALSE(VurUrar::GUI::IsUinLoginIn(uin));

  VurUrar::GUI::CUinMutex own;
  ASSERT_TRUE(own.CreateUinMutex(uin));
  EXPECT_TRUE(VurUrar::GUI::IsUinLoginIn(uin));
  own.Close();
  EXPECT_FALSE(VurUrar::GUI::IsUinLoginIn(uin));
  EXPECT_FALSE(VurUrar::GUI::IsUinLoginIn(L""));  // the prefix alone works like any name
}

}  // namespace
