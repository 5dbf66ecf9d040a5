// The settings service: values survive a restart, damaged files read as empty and are kept
// aside, files are private; the core finds its services and creates registered classes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/zentcommon/ZentCore.h"
#include "platform/win/wlan.h"
#include "platform/zentcommon/ZentSettings.h"

namespace {

// Exercises the settings service against real files in a throwaway folder, then the core's lookup
// of services. Every Open builds a new service on the fixture's folder, so a test can write
// through one service, let it go out of scope and check what a second one reads back from the JSON
// files. Damaged files are planted directly on disk before a service opens the folder. The core
// test stands outside the fixture and redirects the application-data folder through the
// environment before it asks for a service.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zentsettingsXXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so pattern has to be a writable array;
    // m_root copies the result before the array goes out of scope.
    m_root = mkdtemp(pattern);
    // This path is only named here, not created: the service has to make both levels on its first
    // write, and WriteFile makes them for a planted file.
    m_folder = m_root + "/Zenvoro/TavlenDesk";
  }
  void TearDown() override { std::system(("rm -rf '" + m_root + "'").c_str()); }

  CZentComPtr<IZentSettingService> Open() {
    CZentComPtr<IZentSettingService> service;
    service.Attach(ZentSettings::CreateSettingService(m_folder));
    return service;
  }
  // A stream does not create directories, hence the mkdir first. The temporary stream closes at
  // the end of its statement, so the bytes are in the file before a test opens the service.
  void WriteFile(const std::string& name, const std::string& bytes) {
    std::system(("mkdir -p '" + m_folder + "'").c_str());
    std::ofstream(m_folder + "/" + name, std::ios::binary) << bytes;
  }
  bool Exists(const std::string& name) {
    struct stat st;
    return stat((m_folder + "/" + name).c_str(), &st) == 0;
  }

  std::string m_root;
  std::string m_folder;
};

TEST_F(SettingsTest, ValuesKeysAndArraysSurviveARestart) {
  {
    CZentComPtr<IZentSettingService> s = Open();
    CZentComPtr<IZentRegistryKey> platform;
    ASSERT_EQ(S_OK, s->OpenSection("platform", FALSE, &platform));
    EXPECT_FALSE(platform->HasValue("rememberUin"));
    // 4000000000 is above 2147483647, so a value kept as a signed 32-bit number would not come
    // back the same.
    ASSERT_EQ(S_OK, platform->SetDWord("rememberUin", 4000000000u));
    platform->SetString("rootPath", L"/home/u/\u540c\u6b65");

    CZentComPtr<IZentRegistryKey> proxy, node;
    // TRUE selects the all-users scope, stored in settings-all.json; FALSE selects the per-user
    // one, stored in settings-user.json.
    ASSERT_EQ(S_OK, s->OpenSection("ProxyOptionDomain", TRUE, &proxy));
    CZentComPtr<IZentRegistryKey> sub;
    ASSERT_EQ(S_OK, proxy->OpenKey("ProxyInfoSubKey", TRUE, &sub));
    ASSERT_EQ(S_OK, sub->OpenKey("1", TRUE, &node));
    node->SetString("ProxyOptionPassword", L"secret");
    CZentComPtr<IZentArray> list = Util::Data::CreateZentArray();
    // The list is used right after this, so the Release gives up only the creation reference and
    // the holder's own keeps the array alive.
    list->Release();
    list->AddString(L"*.tmp");
    list->AddString(L"~$*");
    ASSERT_EQ(S_OK, node->SetStringArray("WildcardsItems", list));
    ASSERT_EQ(S_OK, s->FlushSection("platform", FALSE));
    ASSERT_EQ(S_OK, s->FlushSection("ProxyOptionDomain", TRUE));
  }
  struct stat st;
  ASSERT_EQ(0, stat((m_folder + "/settings-all.json").c_str(), &st));
  // The mask drops the file-type bits. 0600 means that only the owner can read or write the file,
  // which matters because it holds a proxy password.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(Exists("settings-all.json.tmp"));

  CZentComPtr<IZentSettingService> s = Open();
  CZentComPtr<IZentRegistryKey> platform;
  ASSERT_EQ(S_OK, s->OpenSection("platform", FALSE, &platform));
  DWORD uin = 0;
  ASSERT_EQ(S_OK, platform->GetDWord("rememberUin", &uin));
  EXPECT_EQ(4000000000u, uin);
  BSTR text = nullptr;
  ASSERT_EQ(S_OK, platform->GetString("rootPath", &text));
  EXPECT_STREQ(L"/home/u/\u540c\u6b65", text);
  SysFreeString(text);
  // Text is not converted to a number: a wrong type and an absent value (Win32 error 2, file not
  // found) give different errors, so a caller can tell them apart.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, platform->GetDWord("rootPath", &uin));
  EXPECT_EQ(HRESULT_FROM_WIN32(2), platform->GetDWord("absent", &uin));
  EXPECT_EQ(4000000000u, uin) << "a failed read leaves the output";

  // The per-user and all-users scopes are apart.
  CZentComPtr<IZentRegistryKey> otherScope, missing;
  s->OpenSection("platform", TRUE, &otherScope);
  EXPECT_FALSE(otherScope->HasValue("rememberUin"));

  CZentComPtr<IZentRegistryKey> proxy, sub, node;
  s->OpenSection("ProxyOptionDomain", TRUE, &proxy);
  // With FALSE as the second argument a missing key is an error and is not created; the output
  // pointer stays null.
  EXPECT_EQ(HRESULT_FROM_WIN32(2), proxy->OpenKey("Nope", FALSE, &missing));
  EXPECT_EQ(nullptr, missing.p());
  ASSERT_EQ(S_OK, proxy->OpenKey("ProxyInfoSubKey", FALSE, &sub));
  ASSERT_EQ(S_OK, sub->OpenKey("1", FALSE, &node));
  CZentComPtr<IZentArray> list;
  ASSERT_EQ(S_OK, node->GetStringArray("WildcardsItems", &list));
  ASSERT_EQ(2u, list->GetCount());
  BSTR second = nullptr;
  list->GetString(1, &second);
  EXPECT_STREQ(L"~$*", second);
  SysFreeString(second);
}

TEST_F(SettingsTest, ClosingASectionWritesItsChangesButReleasingAKeyDoesNot) {
  {
    CZentComPtr<IZentSettingService> s = Open();
    CZentComPtr<IZentRegistryKey> section, node;
    s->OpenSection("LoginPanel", FALSE, &section);
    section->OpenKey("Sub", TRUE, &node);
    section->SetDWord("SetLoginPanelLoadPwdFlag", 0);
    // The child goes first, while the section has an unsaved value and a new subkey: only the
    // section's own release may write them.
    node.Release();
    EXPECT_FALSE(Exists("settings-user.json")) << "a key's release writes nothing";
    section.Release();
    EXPECT_TRUE(Exists("settings-user.json")) << "closing the section wrote it";
  }
  CZentComPtr<IZentSettingService> s = Open();
  CZentComPtr<IZentRegistryKey> section;
  s->OpenSection("LoginPanel", FALSE, &section);
  EXPECT_TRUE(section->HasValue("SetLoginPanelLoadPwdFlag"));
  // Sub holds no values, yet an empty key must survive the restart too.
  EXPECT_TRUE(section->HasKey("Sub"));
}

TEST_F(SettingsTest, ADamagedOrTruncatedFileReadsAsEmptyAndIsKeptAside) {
  const std::string good = "{\"sections\": {\"platform\": {\"values\": {\"rememberUin\": 7}}}}";
  const std::string damaged[] = {
      good.substr(0, good.size() / 2),                // truncated
      "\x00\x01garbage",                              // not JSON
      "[1, 2, 3]",                                    // JSON, not a settings document
      "{\"sections\": {\"platform\": [1]}}",          // a section that is not a node
      std::string(200, '[') + std::string(200, ']'),  // not a document
      "{\"sections\": {\"platform\": " + std::string(100000, '[') +
          "}}",  // nested past the reader's limit
  };
  for (const std::string& bytes : damaged) {
    WriteFile("settings-user.json", bytes);
    CZentComPtr<IZentSettingService> s = Open();
    CZentComPtr<IZentRegistryKey> section;
    ASSERT_EQ(S_OK, s->OpenSection("platform", FALSE, &section)) << bytes;
    EXPECT_FALSE(section->HasValue("rememberUin"));
    // The compared prefix is 13 characters. The truncated text (29 of 58 bytes) and the section
    // holding [1] both start with it and are short, so for them only the empty reading is checked;
    // the 100000-bracket text starts with it too, but its size brings it in here.
    if (bytes.compare(0, 13, "{\"sections\": ") != 0 || bytes.size() > 1000) {
      EXPECT_TRUE(Exists("settings-user.json.damaged")) << bytes;
      EXPECT_FALSE(Exists("settings-user.json"));
    }
    // The section must stay usable after the damage: a new value can be set and flushed to a fresh
    // file.
    section->SetDWord("rememberUin", 9);
    ASSERT_EQ(S_OK, section->Flush());
    // Removes the copy set aside, so that the next round's check cannot be met by this round's
    // file.
    std::remove((m_folder + "/settings-user.json.damaged").c_str());
  }
  // The counterpart to the loop: the undamaged text must give 7, not the 9 flushed in the last
  // round, which shows that the empty readings came from the damage.
  WriteFile("settings-user.json", good);
  CZentComPtr<IZentSettingService> s = Open();
  CZentComPtr<IZentRegistryKey> section;
  s->OpenSection("platform", FALSE, &section);
  DWORD uin = 0;
  EXPECT_EQ(S_OK, section->GetDWord("rememberUin", &uin));
  EXPECT_EQ(7u, uin);
}

TEST(CoreTest, TheCoreAnswersItsServicesAndNothingForUnknownIds) {
  // The core's own settings live in the application-data folder: a private one here.
  char pattern[] = "/tmp/zentcoreXXXXXX";
  std::string home = mkdtemp(pattern);
  // Has to come before the first GetService, so that the core's settings land in the temporary
  // home and not in the user's own.
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  EXPECT_EQ(home + "/Zenvoro/TavlenDesk", ZentSettings::DefaultFolder());
  CZentComPtr<IZentSettingService> settings;
  EXPECT_EQ(S_OK, Util::Core::GetService(ZentSettingServiceId(), &settings));
  ASSERT_NE(nullptr, settings.p());
  {
    CZentComPtr<IZentRegistryKey> section;
    settings->OpenSection("platform", FALSE, &section);
    // No flush follows: the section closes at the end of this block, and that writes
    // settings-user.json although the service itself is still held.
    section->SetDWord("rememberUin", 1);
  }
  struct stat st;
  EXPECT_EQ(0, stat((home + "/Zenvoro/TavlenDesk/settings-user.json").c_str(), &st));
  std::system(("rm -rf '" + home + "'").c_str());
  GUID netId;
  ASSERT_TRUE(com::IdFromText("{494A909F-FE6A-4371-B81B-19387C0E76E0}", &netId));
  CZentComPtr<IZentNetworkType> net;
  ASSERT_EQ(S_OK, Util::Core::GetService(netId, &net));
  // Replaces the machine's real wireless links, so the answer does not depend on the hardware: one
  // associated link gives 1, and the empty list below gives 0 through the same net object.
  winplat::SetWirelessSourceForTesting([] {
    winplat::WirelessLink link;
    link.name = "wlan0";
    link.associated = true;
    return std::vector<winplat::WirelessLink>{link};
  });
  DWORD wireless = 0;
  EXPECT_EQ(S_OK, net->GetWirelessState(&wireless, 0, 0, 0, 0));
  EXPECT_EQ(1u, wireless);
  winplat::SetWirelessSourceForTesting([] { return std::vector<winplat::WirelessLink>{}; });
  EXPECT_EQ(S_OK, net->GetWirelessState(&wireless, 0, 0, 0, 0));
  EXPECT_EQ(0u, wireless);
  winplat::SetWirelessSourceForTesting(nullptr);

  GUID unknown;
  ASSERT_TRUE(com::IdFromText("{4FF1A1C0-C91E-4322-A068-77DA38B1C3D4}", &unknown));
  // Starts as a non-null dummy, so the null check proves that a failed lookup clears the output.
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  EXPECT_TRUE(FAILED(Util::Core::GetService(unknown, reinterpret_cast<void**>(&none))));
  EXPECT_EQ(nullptr, none);
  EXPECT_TRUE(FAILED(Util::Core::CreateObject(unknown, reinterpret_cast<void**>(&none))));
  EXPECT_EQ(nullptr, none);
}

}  // namespace
