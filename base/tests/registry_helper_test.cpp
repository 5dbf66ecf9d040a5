// The registry helper: the session user's hive, key trees, the 32-bit view of the machine hive.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/DiskUtilRegistry.h"
#include "platform/win/registry.h"

namespace {

// Runs the registry helper against hives kept in a temporary folder, so that the real ones are not
// touched. The fixture redirects the user and machine hives through environment variables and
// drops open registry files around each test. The tests then write through the helper and read
// back through it or the plain registry calls, or the other way round for the machine hive.
class RegHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-reghelper-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    setenv("TAVLEN_MACHINE_REGISTRY", (root_ + "/machine.db").c_str(), 1);
    // Comes after the variables are set, so that hive files still open from an earlier test are
    // not used in place of the new ones.
    winplat::RegistryCloseFiles();
  }
  void TearDown() override {
    // The hive files are closed before their folder is deleted.
    winplat::RegistryCloseFiles();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

const wchar_t kKey[] = L"SOFTWARE\\Zenvoro\\TavlenDesk";

}  // namespace

TEST_F(RegHelper, UserValuesGoToTheSessionUsersHive) {
  CRegHelper reg;
  reg.WriteHKCUDWORD(kKey, L"Port", 8080);
  reg.WriteHKCUString(kKey, L"Folder", L"/home/u/Sync");
  reg.WriteHKCUString(kKey, L"Empty", L"");
  EXPECT_EQ(reg.ReadHKCUDWORD(kKey, L"Port"), 8080u);
  EXPECT_EQ(reg.ReadHKCUString(kKey, L"Folder"), L"/home/u/Sync");
  // Types are checked.
  EXPECT_EQ(reg.ReadHKCUDWORD(kKey, L"Folder"), 0u);
  EXPECT_EQ(reg.ReadHKCUString(kKey, L"Port"), L"");
  // The same values through HKEY_USERS\<sid> and through the process's own hive.
  HKEY k;
  // The session user's hive is reached by SID; opening the key there shows that the helper's
  // writes landed in that user's hive.
  std::wstring under = winplat::CurrentUserSidString() + L"\\" + kKey;
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, under.c_str(), 0, KEY_READ, &k), 0);
  RegCloseKey(k);
  // The empty text is a REG_SZ of the terminator alone.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &k), 0);
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(k, L"Empty", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof(wchar_t));
  RegCloseKey(k);

  // 258 characters and the terminator fit; 259 do not.
  reg.WriteHKCUString(kKey, L"Long", std::wstring(258, L'a'));
  EXPECT_EQ(reg.ReadHKCUString(kKey, L"Long").size(), 258u);
  reg.WriteHKCUString(kKey, L"Long", std::wstring(259, L'a'));
  EXPECT_EQ(reg.ReadHKCUString(kKey, L"Long"), L"");

  std::vector<std::wstring> names;
  EXPECT_EQ(reg.QueryHKCUKey(kKey, names), 1);
  // Port, Folder, Empty and Long. Long is still listed although its 259 characters read back as an
  // empty text.
  EXPECT_EQ(names.size(), 4u);
  reg.DeleteHKCUValue(kKey, L"Port");
  // Cleared so that the count below reflects this query alone.
  names.clear();
  reg.QueryHKCUKey(kKey, names);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(reg.QueryHKCUKey(L"SOFTWARE\\Missing", names), 0);
}

TEST_F(RegHelper, KeysCreateFindAndDeleteWithTheirTrees) {
  CRegHelper reg;
  EXPECT_EQ(reg.FindHKCUKey(L"SOFTWARE\\Zenvoro\\TavlenDesk\\RunFirstly"), 0);
  EXPECT_EQ(reg.CreateHKCUKey(L"SOFTWARE\\Zenvoro\\TavlenDesk\\RunFirstly", 1), 1);
  EXPECT_EQ(reg.FindHKCUKey(L"SOFTWARE\\Zenvoro\\TavlenDesk\\RunFirstly"), 1);
  // Creating a key that exists succeeds too, with either value of the last argument.
  EXPECT_EQ(reg.CreateHKCUKey(L"SOFTWARE\\Zenvoro\\TavlenDesk\\RunFirstly", 0), 1);

  // Writing a value creates the missing keys on its path, which gives the delete below a tree
  // three levels deep.
  reg.WriteHKCUDWORD(L"SOFTWARE\\T\\a\\b\\c", L"x", 1);
  std::vector<std::wstring> names;
  // The result 1 says that the key was found, not that it holds values.
  EXPECT_EQ(reg.QueryHKCUKey(L"SOFTWARE\\T", names), 1);  // sub-keys only: no names
  EXPECT_TRUE(names.empty());
  reg.DeleteHKCUKey(L"T");  // no backslash: nothing
  reg.DeleteHKCUKey(L"\\T");
  EXPECT_EQ(reg.FindHKCUKey(L"SOFTWARE\\T\\a"), 1);
  // Removes T with a, b and c beneath it, while the parent SOFTWARE stays.
  reg.DeleteHKCUKey(L"SOFTWARE\\T");
  EXPECT_EQ(reg.FindHKCUKey(L"SOFTWARE\\T"), 0);
  EXPECT_EQ(reg.FindHKCUKey(L"SOFTWARE"), 1);
}

TEST_F(RegHelper, MachineValuesAreReadFromThe32BitView) {
  HKEY k;
  // KEY_WOW64_32KEY places the key in the 32-bit view, where the helper's machine reads look.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zenvoro", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k, nullptr),
            0);
  const wchar_t dir[] = L"/opt/tavlen";
  RegSetValueExW(k, L"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof dir);
  // Low byte first: 0x34, 0x12 reads as 0x1234. The read accepts binary data shorter than four
  // bytes and leaves the upper bytes zero.
  BYTE two[2] = {0x34, 0x12};
  RegSetValueExW(k, L"Short", 0, REG_BINARY, two, 2);
  RegCloseKey(k);
  CRegHelper reg;
  EXPECT_EQ(reg.ReadHKLMString(L"SOFTWARE\\Zenvoro", L"InstallDir"), L"/opt/tavlen");
  EXPECT_EQ(reg.ReadHKLMDWord(L"SOFTWARE\\Zenvoro", L"Short"), 0x1234u);
  EXPECT_EQ(reg.ReadHKLMDWord(L"SOFTWARE\\Zenvoro", L"InstallDir"), 0u);  // longer than 4 bytes
  EXPECT_EQ(reg.ReadHKLMString(L"SOFTWARE\\Missing", L"x"), L"");
}
