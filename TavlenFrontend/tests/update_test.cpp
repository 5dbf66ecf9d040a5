// The update check: the configuration document served over loopback HTTPS, the entry that fits
// this build and account, the descriptor the updater reads, the updater's start and the forced
// quit; and the version record's daily check.
#include "TavlenFrontend/SourcePaths.h"
#include "TrayTestSupport.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <json/writer.h>

#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFetch/tests/http_test_server.h"
#include "TavlenFetch/tests/tls_authority.h"
#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/tray/DiskTrayMgr.h"
#include "TavlenFrontend/update/VersionMgr.h"
#include "common/ConfigCenter.h"
#include "platform/win/clock.h"
#include "platform/win/ini_file.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldTesting.h"
#include "platform/zentcommon/ZentFS.h"
#include "platform/zentcommon/ZentSettings.h"

namespace traytest {
namespace {

// Builds an entry without force, auto or manual, which on its own yields type 0; each test adds
// the flags it needs. The message carries an ampersand and the $SP$ mark so that the descriptor's
// escaping and line break can be checked later.
Json::Value Entry(const std::string& version) {
  Json::Value e(Json::objectValue);
  e["version"] = version;
  e["url"] = "https://127.0.0.1/pkg/TavlenDeskInstall.deb";
  e["message"] = "a&b$SP$c";
  e["hash"] = "0123456789abcdef0123456789abcdef";
  return e;
}

// Binary mode keeps "\r\n" as two characters, which the descriptor's line count depends on. A file
// that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Stores a value in the "platform" section of the settings service, where the update check finds
// its address. It needs that service to be available, so the tests call it after StartUiEnd.
void SetSetting(const char* name, const std::string& value) {
  CZentComPtr<IZentSettingService> settings;
  CZentComPtr<IZentRegistryKey> section;
  ASSERT_TRUE(SUCCEEDED(Util::Core::GetService(ZentSettingServiceId(), &settings)) && settings);
  ASSERT_TRUE(SUCCEEDED(settings->OpenSection("platform", FALSE, &section)) && section);
  section->SetString(name, Util::Convert::Utf8ToWS(value).GetString());
}

// A new fetcher for each document, so no result can carry over from the one parsed before.
UpdateInfo Parse(const Json::Value& root) {
  UpdateConfigFetcher fetcher;
  return fetcher.ParseConfigs(root);
}

TEST(UpdateConfigTest, TheFirstEntryThatFitsTheBuildAndTheAccountIsChosen) {
  frontendtest::UseTemporaryHome();
  Json::Value root(Json::objectValue);
  Json::Value& list = root["update_info_list"] = Json::Value(Json::arrayValue);
  // The build itself never qualifies; an entry without a flag is passed over.
  Json::Value same = Entry("3.0.0.688");
  // Even a forced entry is skipped when its version is the running build's, 3.0.0.688.
  same["force"] = true;
  list.append(same);
  list.append(Entry("3.1.0.700"));
  Json::Value manual = Entry("3.2.0.1");
  manual["manual"] = true;
  // If the string counted as true, force would win and the type would be 1 instead of the 2
  // expected below.
  manual["force"] = "true";  // not a JSON boolean: ignored
  list.append(manual);
  UpdateInfo info = Parse(root);
  EXPECT_EQ(2, info.type);
  EXPECT_EQ("3.2.0.1", info.version);
  EXPECT_EQ(30200001, info.version_number);
  // force wins over auto, auto over manual.
  const struct {
    bool force, autoUpdate, manual;
    int type;
  } flags[] = {{true, true, true, 1}, {false, true, true, 3}, {false, false, true, 2},
               {false, false, false, 0}};
  for (const auto& f : flags) {
    Json::Value r(Json::objectValue);
    Json::Value e = Entry("3.1.0.700");
    e["force"] = f.force;
    e["auto"] = f.autoUpdate;
    e["manual"] = f.manual;
    r["update_info_list"].append(e);
    EXPECT_EQ(f.type, Parse(r).type);
  }
  // Ranges, and the version number in 64 bits.
  EXPECT_TRUE(UpdateConfigFetcher::CheckVersionRange(L"", L"", L"3.0.0.689"));
  EXPECT_TRUE(UpdateConfigFetcher::CheckVersionRange(L"3.0.0.1", L"3.0.0.688", L"3.1.0.0"));
  // The running build lies below the minimum by one.
  EXPECT_FALSE(UpdateConfigFetcher::CheckVersionRange(L"3.0.0.689", L"", L"3.1.0.0"));
  EXPECT_FALSE(UpdateConfigFetcher::CheckVersionRange(L"", L"2.9.9.9", L"3.1.0.0"));
  // An offered version with fewer than four parts does not qualify, although 3.1 would be newer.
  EXPECT_FALSE(UpdateConfigFetcher::CheckVersionRange(L"", L"", L"3.1"));
  DottedVersion big;
  ASSERT_TRUE(DottedVersion::Parse("300.0.0.1", &big));
  // 300 * 10000000 + 1 is above 2147483647, so the number would overflow a signed 32-bit integer.
  EXPECT_EQ(3000000001LL, UpdateConfigFetcher::VersionNumber(big));
  // A list that is not an array, a root that is not an object.
  Json::Value wrong(Json::objectValue);
  wrong["update_info_list"] = Json::Value(Json::objectValue);
  EXPECT_EQ(0, Parse(wrong).type);
  EXPECT_EQ(0, Parse(Json::Value(Json::arrayValue)).type);
}

TEST(UpdateConfigTest, TheAccountGateTakesTheAccountNumbersModulus) {
  frontendtest::UseTemporaryHome();
  Json::Value e = Entry("3.1.0.700");
  e["force"] = true;
  // The gate compares the account number modulo 10 with the listed results: 10003 leaves 3 and
  // passes, 10004 leaves 4 and does not.
  e["uid_modulus"] = 10;
  e["uid_modulo_result"].append(3);
  UpdateConfigFetcher fetcher;
  // Without a configuration centre there is no account number to test, and an entry with a gate is
  // then refused, not let through.
  EXPECT_EQ(0, fetcher.ParseUpdateConfig(e).type);  // no configuration centre
  {
    // The block ends this centre before the next account's is created. The same fetcher serves
    // both, so the account has to be looked up at each parse and not remembered.
    CConfigCenter centre;
    ASSERT_EQ(0, centre.Initialize(10003, L""));
    EXPECT_EQ(1, fetcher.ParseUpdateConfig(e).type);
  }
  {
    CConfigCenter centre;
    ASSERT_EQ(0, centre.Initialize(10004, L""));
    EXPECT_EQ(0, fetcher.ParseUpdateConfig(e).type);
    e["uid_modulo_result"] = Json::Value(Json::arrayValue);  // no results: every account
    EXPECT_EQ(1, fetcher.ParseUpdateConfig(e).type);
  }
}

TEST(UpdateConfigTest, TheDescriptorHasFifteenLinesAndEscapedValues) {
  UpdateInfo info;
  // The descriptor has its own numbering: the forced type 1 comes out as updatetype 2 together
  // with forcekill 1.
  info.type = 1;
  info.version = "3.1.0.700";
  info.version_number = 30100700;
  info.url = "https://h/p?a=1&b=<2>";
  // All five XML special characters appear in the url or the message. The $SP$ mark turns into a
  // bare "\r\n" inside the description, so this text has one more line break than the format has
  // lines.
  info.message = "a&b$SP$c \"q\" 'r'";
  info.hash = "ff";
  const std::string text = CVersionMgr::DescriptorText(info);
  EXPECT_EQ(
      "<root>\r\n<version>30100700</version>\r\n<vername>3.1.0.700</vername>\r\n"
      "<dlprotocol>0</dlprotocol>\r\n<updatetype>2</updatetype>\r\n<forcekill>1</forcekill>\r\n"
      "<procname></procname>\r\n<url>https://h/p?a=1&amp;b=&lt;2&gt;</url>\r\n"
      "<filename>TavlenDeskInstall_30100700</filename>\r\n<filesize>0</filesize>\r\n"
      "<filemd5>ff</filemd5>\r\n<silence>0</silence>\r\n<showprogress>1</showprogress>\r\n"
      "<description>a&amp;b\r\nc &quot;q&quot; &apos;r&apos;</description>\r\n</root>\r\n",
      text);
  // Nothing offered: an empty descriptor of type 0.
  const std::string none = CVersionMgr::DescriptorText(UpdateInfo());
  // With no offer the elements are still written, holding zeros, so a reader finds the same
  // structure either way.
  EXPECT_NE(std::string::npos, none.find("<version>0</version>\r\n"));
  EXPECT_NE(std::string::npos, none.find("<updatetype>0</updatetype>\r\n"));
}

// The fake wall clock in FILETIME units of 100 nanoseconds, returned by Wall.
uint64_t g_wall;
int64_t Wall() { return static_cast<int64_t>(g_wall); }

TEST(UpdateConfigTest, TheVersionRecordIsKeptAndSaysWhetherTheUpdaterRanToday) {
  frontendtest::UseTemporaryHome();
  SYSTEMTIME st{};
  st.wYear = 2026;
  st.wMonth = 12;
  st.wDay = 14;
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  // Set before the source is installed, because Wall reads this variable on each call.
  g_wall = static_cast<uint64_t>(winplat::FileTimeToInt64(ft));
  winplat::SetWallClockSourceForTesting(&Wall);
  const std::string path = CVersionMgr::VersionFilePath();
  // Starts without a record, so the first query has to create it: it answers false and leaves
  // Build=688 behind.
  std::remove(path.c_str());
  const std::wstring file = Util::Convert::Utf8ToWS(path).Std();
  EXPECT_FALSE(CVersionMgr::IsUpdateCheckedToday());
  EXPECT_NE(std::string::npos, ReadAll(path).find("Build=688"));
  // A record left by another build: the next query must bring Build back to 688 and still use the
  // LastTime stored next to it.
  WritePrivateProfileStringW(L"versioninfo", L"Build", L"687", file.c_str());
  WritePrivateProfileStringW(L"versioninfo", L"LastTime", L"20261214", file.c_str());
  EXPECT_TRUE(CVersionMgr::IsUpdateCheckedToday());
  EXPECT_NE(std::string::npos, ReadAll(path).find("Build=688"));
  // LastTime is year, month and day as eight digits. One day behind the fake clock is enough for
  // the answer to become false.
  WritePrivateProfileStringW(L"versioninfo", L"LastTime", L"20261213", file.c_str());
  EXPECT_FALSE(CVersionMgr::IsUpdateCheckedToday());
  // The clock source is shared by the whole process, so later tests would otherwise keep seeing
  // the fixed time.
  winplat::SetWallClockSourceForTesting(nullptr);
}

TEST(UpdateConfigTest, TheLaunchRulesFollowTheTypeTheRequestAndTheAutoUpgradeOption) {
  frontendtest::UseTemporaryHome();
  std::vector<std::vector<std::string>> launched;
  // Stands in for starting the process: the arguments are recorded and success is reported, so no
  // real updater runs.
  CVersionMgr::SetLauncherForTesting([&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return true;
  });
  // A user's request launches for types 0 to 3, even with nothing offered. A periodic check
  // launches for type 1 whatever the option says, not for 0 or 2, and for 3 unless the option is
  // stored as 0; no stored option counts as on. An unknown type such as 7 launches nothing.
  const struct {
    int type, request, autoUpgrade;  // autoUpgrade -1: no option stored
    bool launch;
  } cases[] = {
      {0, kRequestUser, -1, true},      {0, kRequestPeriodic, -1, false},
      {1, kRequestUser, -1, true},      {1, kRequestPeriodic, 0, true},
      {2, kRequestUser, -1, true},      {2, kRequestPeriodic, 1, false},
      {3, kRequestUser, 0, true},       {3, kRequestPeriodic, 0, false},
      {3, kRequestPeriodic, 1, true},   {3, kRequestPeriodic, -1, true},
      {7, kRequestUser, -1, false},
  };
  std::shared_ptr<CVersionMgr> mgr = CVersionMgr::Create();
  for (const auto& c : cases) {
    CConfigCenter centre;
    // Gives each case its own account, so an option stored for one is not found by another. The
    // option adds 0 to 2 and the type at most 70, which stays below the step of 100 between
    // requests; type 3 with option 1, for example, adds 32.
    ASSERT_EQ(0, centre.Initialize(20000 + c.autoUpgrade + 1 + 10 * c.type + 100 * c.request, L""));
    if (c.autoUpgrade >= 0) centre.SetUserOption(L"bAutoUpgrade", c.autoUpgrade);
    launched.clear();
    UpdateInfo info;
    info.type = c.type;
    mgr->ProcessUpgrade(c.request, info);
    EXPECT_EQ(c.launch ? 1u : 0u, launched.size())
        << "type " << c.type << " request " << c.request << " option " << c.autoUpgrade;
  }
  // The manager goes first, while the launcher that refers to the local vector is still installed.
  mgr.reset();
  CVersionMgr::SetLauncherForTesting(nullptr);
  // The forced ones broadcast "WM_FORCEQUIT": nothing here listens, so drop them.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST(UpdateConfigTest, TheUpdaterIsFoundBesideTheHostOrInTheBuildTreesUpdaterFolder) {
  frontendtest::UseTemporaryHome();
  const std::string root = std::string(getenv("HOME")) + "/trees";
  // The folder of the host is tried first, then the updater folder next to it, so "both" yields
  // the one beside the host. Only a file counts: in the folder case TavlenUpgrader is a directory,
  // because x is created inside it. When neither place has the program, the path beside the host
  // is returned, without a promise that it exists.
  const struct {
    const char* name;
    std::vector<const char*> programs;  // made executable under root
    const char* host;
    const char* expected;
  } cases[] = {
      {"installed",
       {"usr/bin/tavlendesk", "usr/bin/TavlenUpgrader"},
       "usr/bin/tavlendesk",
       "usr/bin/TavlenUpgrader"},
      {"build tree",
       {"build/daemon/tavlendesk", "build/updater/TavlenUpgrader"},
       "build/daemon/tavlendesk",
       "build/updater/TavlenUpgrader"},
      {"both",
       {"both/daemon/TavlenUpgrader", "both/updater/TavlenUpgrader"},
       "both/daemon/tavlendesk",
       "both/daemon/TavlenUpgrader"},
      {"a folder in its place",
       {"dir/bin/tavlendesk", "dir/updater/TavlenUpgrader/x"},
       "dir/bin/tavlendesk",
       "dir/bin/TavlenUpgrader"},
      {"none", {"none/bin/tavlendesk"}, "none/bin/tavlendesk", "none/bin/TavlenUpgrader"},
  };
  for (const auto& c : cases) {
    for (const char* program : c.programs) {
      const std::string path = root + "/" + program;
      std::filesystem::create_directories(path.substr(0, path.rfind('/')));
      std::ofstream(path) << "#!/bin/sh\n";
      // Sets the execute bits, since a file written through a stream is not executable by default.
      chmod(path.c_str(), 0755);
    }
    EXPECT_EQ(root + "/" + c.expected, CVersionMgr::UpdaterProgramPath(root + "/" + c.host))
        << c.name;
  }
}

class UpdateCheckTest : public TrayTest {};

TEST_F(UpdateCheckTest, AUsersCheckWritesTheDescriptorStartsTheUpdaterAndAForcedUpdateQuits) {
  const std::string caFile = std::string(getenv("HOME")) + "/update-ca.pem";
  // The same path is given to ZentSetCaFile below, so the client verifies the loopback server
  // against this test authority instead of the system's list.
  tlstest::Authority authority("update test CA", caFile);
  tlstest::ServerTls tls = authority.Server();
  Json::Value root(Json::objectValue);
  Json::Value forced = Entry("3.1.0.700");
  forced["force"] = true;
  // The entry for the running build comes first, so the check has to go past it to reach the
  // forced one.
  root["update_info_list"].append(Entry("3.0.0.688"));
  root["update_info_list"].append(forced);
  const std::string document = Json::writeString(Json::StreamWriterBuilder(), root);
  fetchtest::HttpTestServer server(
      [&](const fetchtest::Request& r) {
        // Just this one path has the document; a request to a wrong address gets a 404 and so
        // leads to no update.
        return r.target == "/conf/KalderWin" ? fetchtest::Respond(200, document)
                                             : fetchtest::Respond(404, "");
      },
      tls.get());
  std::vector<std::vector<std::string>> launched;
  CVersionMgr::SetLauncherForTesting(
      [&](const std::vector<std::string>& argv) {
        launched.push_back(argv);
        return true;
      });
  CDiskViewMgr* views = nullptr;
  CYomoSyncTrayMgr* tray = nullptr;
  std::shared_ptr<CVersionMgr> mgr;
  // The setup is posted so that it runs inside the message loop, which the asynchronous fetch and
  // the quit message need. The objects are declared outside because they are deleted after Run
  // returns.
  m_loop->PostTask(new linktest::Later([&] {
    StartUiEnd(false);
    TavlenFetchStartup();
    ZentSetCaFile(caFile.c_str());
    // The server picks its port when it is constructed, so the address can only be put together
    // now. It must be stored before the check is sent at the end of this task.
    SetSetting("UpdateConfigUrl", "https://127.0.0.1:" + std::to_string(server.Port()) +
                                      "/conf/KalderWin");
    views = new CDiskViewMgr;
    tray = new CYomoSyncTrayMgr;  // its window ends the loop on "WM_FORCEQUIT"
    mgr = CVersionMgr::Create();
    // The user's "check for updates" (settings, panel) goes through the daemon link.
    GUI::configlink::Send(GUI::configlink::kCheckForUpdate, kRequestUser);
  }));
  m_loop->Run();  // returns when the forced update's quit reached the tray
  // Taken down in the reverse order of creation, and before TavlenFetchCleanup, so that none of
  // these objects outlives the fetch library it works with.
  mgr.reset();
  delete tray;
  delete views;
  ZentSetCaFile(nullptr);
  TavlenFetchCleanup();
  CVersionMgr::SetLauncherForTesting(nullptr);
  ASSERT_EQ(1u, launched.size());
  ASSERT_EQ(2u, launched[0].size());
  // Only the file name is compared, because the folder depends on where the test program itself
  // lies; the next check requires an absolute path.
  EXPECT_EQ("TavlenUpgrader", launched[0][0].substr(launched[0][0].rfind('/') + 1));
  EXPECT_EQ('/', launched[0][0][0]);
  EXPECT_EQ("-tavlen", launched[0][1]);
  const std::string text = ReadAll(CVersionMgr::DescriptorPath());
  size_t lines = 0;
  // Moves on by 2 after each hit to step over the "\r\n" just counted.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(16u, lines);  // the 15 lines of the format; the message adds its inner break
  for (const char* part :
       {"<version>30100700</version>", "<vername>3.1.0.700</vername>",
        "<updatetype>2</updatetype>", "<forcekill>1</forcekill>",
        "<filename>TavlenDeskInstall_30100700</filename>", "<description>a&amp;b\r\nc</description>",
        "<url>https://127.0.0.1/pkg/TavlenDeskInstall.deb</url>"})
    EXPECT_NE(std::string::npos, text.find(part)) << part;
}

// Mend: a check the user asked for with no server to answer said nothing (the updater, had it
// started, would have called the client up to date).  The user now hears that the check failed;
// no updater starts and no descriptor is written.
TEST_F(UpdateCheckTest, AUsersCheckThatGetsNoAnswerSaysSoAndStartsNoUpdater) {
  int port = 0;
  {
    // A port on loopback where nothing listens any more.
    fetchtest::HttpTestServer gone([](const fetchtest::Request&) { return fetchtest::Respond(200, ""); });
    // Taken while the server is alive. Leaving the block closes the server, so the port is a real
    // one that refuses connections.
    port = gone.Port();
  }
  // The notice window is built from the real layout files, so their folder is mounted under the
  // prefix used for them.
  const std::string layouts = TAVLEN_FRONTEND_LAYOUTS;
  FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(layouts.begin(), layouts.end()).c_str(),
                    L"platformxtml:");
  // Drops layouts that may have been loaded before the folder was mounted.
  veld::ClearLayoutCache();
  std::vector<std::vector<std::string>> launched;
  CVersionMgr::SetLauncherForTesting([&](const std::vector<std::string>& argv) {
    launched.push_back(argv);
    return true;
  });
  std::vector<std::wstring> notices;
  // Called when the notice opens as a modal window. It reads the text before the click on OK
  // closes the window, then posts the quit that lets Run return; without the click the modal
  // window would wait for a user.
  veld::testing::SetModalHook(L"VurUrarMain@notifyView", [&](IVeldStandardWin* window) {
    CZentComPtr<IVeldElement> tips;
    window->GetChildByName(L"WndTips", __uuidof(IVeldElement), reinterpret_cast<void**>(&tips));
    BSTR text = nullptr;
    if (tips) tips->GetText(&text);
    notices.push_back(veld::TextOf(text));
    // GetText hands over a string that the caller has to free; it is released after the copy was
    // stored, and a null pointer is allowed here.
    SysFreeString(text);
    veld::testing::RunScript(window, L"click OKBtn");
    CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
  });
  // Removes a descriptor left by an earlier run, so that the last check of this test speaks about
  // this run.
  std::remove(CVersionMgr::DescriptorPath().c_str());
  CDiskViewMgr* views = nullptr;
  std::shared_ptr<CVersionMgr> mgr;
  m_loop->PostTask(new linktest::Later([&] {
    StartUiEnd(false);
    TavlenFetchStartup();
    SetSetting("UpdateConfigUrl", "http://127.0.0.1:" + std::to_string(port) + "/conf/KalderWin");
    views = new CDiskViewMgr;
    mgr = CVersionMgr::Create();
    GUI::configlink::Send(GUI::configlink::kCheckForUpdate, kRequestUser);
  }));
  // A bound: a check that never says anything ends the loop after 30 s and fails below.
  m_loop->PostTask(new linktest::Later([&] {
    if (notices.empty()) CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
  }), 30000);
  m_loop->Run();  // returns once the notice was answered
  mgr.reset();
  delete views;
  TavlenFetchCleanup();
  CVersionMgr::SetLauncherForTesting(nullptr);
  // The hook refers to local variables of this test and must be gone before they are.
  veld::testing::ClearModalScripts();
  // Comparing the whole list also requires that the user is told exactly once.
  EXPECT_EQ(std::vector<std::wstring>{L"检查更新失败，请检查网络连接后重试。"}, notices);
  EXPECT_TRUE(launched.empty());
  struct stat st;
  EXPECT_NE(0, stat(CVersionMgr::DescriptorPath().c_str(), &st)) << "no descriptor is written";
}

// A check that got no usable answer is a failed check, not "nothing offered".
TEST(UpdateConfigTest, NoAnswerOrAnUnreadableOneIsAFailedCheckAndAnAnswerOfferingNothingIsNot) {
  // The same fetcher parses all the cases, so a failed flag that stuck from one answer would show
  // in the next.
  UpdateConfigFetcher fetcher;
  const struct {
    const char* what;
    bool success;
    std::string body;
    bool failed;
  } cases[] = {
      {"no connection", false, "", true},
      {"not a document", true, "<html>", true},
      {"a document offering nothing", true, "{\"update_info_list\": []}", false},
      {"an empty document", true, "{}", false},
  };
  for (const auto& c : cases) {
    // The middle argument is the error code: zero with a completed request, nonzero with a failed
    // one.
    const UpdateInfo info = fetcher.ParseResponse(c.success, c.success ? 0 : 7, c.body);
    EXPECT_EQ(c.failed, info.failed) << c.what;
    // The type is 0 in all four cases, so only the failed flag separates a broken check from one
    // that offers nothing.
    EXPECT_EQ(0, info.type) << c.what;
  }
}

}  // namespace
}  // namespace traytest
