// Per-user values in the session user's hive, the full-path registry class, the places bar and
// the mail add-in repair.
#include <cstring>

#include "SetupTestSupport.h"
#include "setup/PlacesBar.h"
#include "setup/UserRegistry.h"

// Drives the setup plug-in's registry exports through the test host and checks their effect with
// direct registry reads. The per-user tests write through an export, then read back through
// another export, through HKEY_USERS plus the user's SID, or through CSysRegIOCtrl, so the
// redirection of HKEY_CURRENT_USER is covered from both sides. The places bar and add-in tests go
// the other way: they seed values with CSysRegIOCtrl, call the export with no arguments, and
// inspect what remains. Keys persist between calls within a test, so the order of the steps
// matters.
DECLARE_EXPORT(ReadHKCUString)
DECLARE_EXPORT(WriteHKCUString)
DECLARE_EXPORT(WriteHKCUDWORD)
DECLARE_EXPORT(DeleteHKCUValue)
DECLARE_EXPORT(DeleteHKCUKey)
DECLARE_EXPORT(GetWardlyPath)
DECLARE_EXPORT(ModifyCommDlgIcon)
DECLARE_EXPORT(RepairOutlookAddin)

namespace {

using setup::CSysRegIOCtrl;
using setuptest::SetupTest;

// Adds two registry probes to the shared fixture. PlacesBarTest derives from it as well.
class RegistryTest : public SetupTest {
 protected:
  // A value under the session user's own hive, read past the plug-in.
  static DWORD UserDword(const std::wstring& subkey, const std::wstring& name, bool* found) {
    // Callers must look at found, not only at the number: a missing key, a missing value and a
    // stored 0 can all come back as 0.
    HKEY key = nullptr;
    *found = false;
    std::wstring path = winplat::CurrentUserSidString() + L"\\" + subkey;
    if (RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &key) != 0) return 0;
    // The size limits the read to four bytes. Data of another type that fits would still land in
    // value, which is why found also requires REG_DWORD.
    DWORD value = 0, size = sizeof value, type = 0;
    *found = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value),
                              &size) == 0 &&
             type == REG_DWORD;
    RegCloseKey(key);
    return value;
  }
  static bool KeyExists(const std::wstring& full) { return CSysRegIOCtrl().IsKeyExist(full); }
};

TEST_F(RegistryTest, PerUserValuesAreWrittenReadAndDeleted) {
  Call(ReadHKCUString, {L"Software\\Zenvoro\\TavlenDesk", L"InstallDir"});
  // A missing value reads as an empty string in R0.
  EXPECT_EQ(L"", R0());
  Call(WriteHKCUString, {L"Software\\Zenvoro\\TavlenDesk", L"InstallDir", L"/usr/lib/tavlen"});
  Call(WriteHKCUDWORD, {L"Software\\Zenvoro\\TavlenDesk", L"FirstRun", L"7"});
  // Nothing may be left on the host's stack after the calls: neither arguments nor a stray result.
  EXPECT_EQ(0u, host_.Depth());
  Call(ReadHKCUString, {L"Software\\Zenvoro\\TavlenDesk", L"InstallDir"});
  EXPECT_EQ(L"/usr/lib/tavlen", R0());
  bool found = false;
  // The export takes the number as text, "7", but must store it as a REG_DWORD.
  EXPECT_EQ(7u, UserDword(L"Software\\Zenvoro\\TavlenDesk", L"FirstRun", &found));
  EXPECT_TRUE(found);
  // A number is not text.
  Call(ReadHKCUString, {L"Software\\Zenvoro\\TavlenDesk", L"FirstRun"});
  EXPECT_EQ(L"", R0());
  // What the HKCU path names is the session user's hive.
  EXPECT_TRUE(KeyExists(L"HKEY_USERS\\" + winplat::CurrentUserSidString() +
                        L"\\Software\\Zenvoro\\TavlenDesk"));
  Call(DeleteHKCUValue, {L"Software\\Zenvoro\\TavlenDesk", L"InstallDir"});
  Call(ReadHKCUString, {L"Software\\Zenvoro\\TavlenDesk", L"InstallDir"});
  EXPECT_EQ(L"", R0());
}

TEST_F(RegistryTest, DeletingAKeyRemovesItsTreeAndKeepsItsParent) {
  // The write also has to create the missing keys on the way, here down to Accounts\a1.
  Call(WriteHKCUString, {L"Software\\Zenvoro\\TavlenDesk\\Accounts\\a1", L"Path", L"/x"});
  Call(WriteHKCUString, {L"Software\\Zenvoro\\Other", L"Keep", L"1"});
  Call(DeleteHKCUKey, {L"Software"});  // no parent named: nothing happens
  EXPECT_TRUE(KeyExists(L"HKEY_CURRENT_USER\\Software\\Zenvoro\\TavlenDesk\\Accounts\\a1"));
  Call(DeleteHKCUKey, {L"Software\\Zenvoro\\TavlenDesk"});
  EXPECT_FALSE(KeyExists(L"HKEY_CURRENT_USER\\Software\\Zenvoro\\TavlenDesk"));
  // The sibling key proves that only the named tree went and the shared parent stayed.
  EXPECT_TRUE(KeyExists(L"HKEY_CURRENT_USER\\Software\\Zenvoro\\Other"));
}

TEST_F(RegistryTest, TheRegistryClassResolvesRootNamesAndRedirectsTheCurrentUser) {
  CSysRegIOCtrl reg;
  EXPECT_FALSE(reg.CreateKey(L"HKEY_CURRENT_USER\\A\\B"));  // its parent is missing
  // The root name is matched without regard to case. A, B and C are created in one call, so the
  // plain CreateKey of D below then finds its parent.
  EXPECT_TRUE(reg.CreateKeyRecursive(L"hkey_current_user\\A\\B\\C"));
  EXPECT_TRUE(reg.CreateKey(L"HKEY_CURRENT_USER\\A\\B\\D"));
  EXPECT_TRUE(reg.IsKeyExist(L"HKEY_USERS\\" + winplat::CurrentUserSidString() + L"\\A\\B\\C"));
  // Unknown roots make every operation fail.
  EXPECT_FALSE(reg.IsKeyExist(L"HKEY_NOWHERE\\A"));
  EXPECT_FALSE(reg.CreateKeyRecursive(L"HKEY_NOWHERE\\A"));
  // 99 is a marker: REG_NONE after the query shows that QueryValue itself set the type.
  DWORD v = 5, type = 99, size = sizeof v;
  EXPECT_FALSE(
      reg.SetValue(L"HKEY_NOWHERE\\A", L"v", REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v));
  // A missing value of an existing key: the query answers, with no type.
  EXPECT_TRUE(reg.QueryValue(L"HKEY_CURRENT_USER\\A\\B", L"missing", &type, nullptr, &size));
  // Success from QueryValue means only that the key could be read. Whether the value exists has to
  // be told from the type.
  EXPECT_EQ(REG_NONE, type);
  EXPECT_FALSE(reg.QueryValue(L"HKEY_CURRENT_USER\\A\\Missing", L"v", &type, nullptr, &size));
  // A key with sub-keys stays on DeleteKey; DeleteKeyRecursive removes the tree.
  reg.DeleteKey(L"HKEY_CURRENT_USER\\A\\B");
  EXPECT_TRUE(reg.IsKeyExist(L"HKEY_CURRENT_USER\\A\\B"));
  // A trailing backslash is accepted and names the same key A.
  reg.DeleteKeyRecursive(L"HKEY_CURRENT_USER\\A\\");
  EXPECT_FALSE(reg.IsKeyExist(L"HKEY_CURRENT_USER\\A"));
  EXPECT_EQ(L"HKEY_CURRENT_USER\\A", CSysRegIOCtrl::GetParentPath(L"HKEY_CURRENT_USER\\A\\B"));
  // A bare root has nothing after it, so its sub-key path is empty.
  EXPECT_EQ(L"", CSysRegIOCtrl::GetSubKeyPath(L"HKEY_USERS"));
}

TEST_F(RegistryTest, TheSecurityManagersFolderIsReadFromTheUsersValues) {
  Call(GetWardlyPath, {});
  // This export hands its result back on the stack, so it is popped rather than read from R0.
  EXPECT_EQ(L"", PopResult());
  Call(WriteHKCUString, {L"SOFTWARE\\Zenvoro\\YomoWardly", L"InstallDir", L"/opt/wardly"});
  Call(GetWardlyPath, {});
  EXPECT_EQ(L"/opt/wardly", PopResult());
}

// ---- places bar ----

struct Place {
  DWORD type;  // REG_DWORD number or REG_SZ path; 0 missing
  // For REG_SZ this selects the text: 1 stands for setup::kClientPlace, anything else for an
  // unrelated folder.
  DWORD number;
};

// Seeds and reads back the values Place0 to Place4. Write turns a Place into a registry value and
// Read turns each value into a short tag, so a test can compare whole bars as lists.
class PlacesBarTest : public RegistryTest {
 protected:
  CSysRegIOCtrl reg_;
  void Prepare(const std::vector<Place>& places) {
    // The assertion leaves only Prepare when it fails; the calling test goes on. A list shorter
    // than five leaves the later places missing.
    ASSERT_TRUE(reg_.CreateKeyRecursive(setup::kPlacesBarKey));
    for (size_t i = 0; i < places.size(); ++i) Write(i, places[i]);
  }
  // A type of 0 matches no branch, so nothing is written and the place stays missing.
  void Write(size_t i, const Place& p) {
    std::wstring name = L"Place" + std::to_wstring(i);
    if (p.type == REG_DWORD) {
      reg_.SetValue(setup::kPlacesBarKey, name, REG_DWORD, reinterpret_cast<const BYTE*>(&p.number),
                    sizeof p.number);
    } else if (p.type == REG_SZ && p.number == 1) {
      reg_.SetValue(setup::kPlacesBarKey, name, REG_SZ,
                    reinterpret_cast<const BYTE*>(setup::kClientPlace),
                    static_cast<DWORD>((std::wcslen(setup::kClientPlace) + 1) * sizeof(wchar_t)));
    } else if (p.type == REG_SZ) {
      // An array rather than a pointer, so sizeof gives the bytes of all 16 characters and the
      // terminator.
      const wchar_t folder[] = L"/home/u/Projects";
      reg_.SetValue(setup::kPlacesBarKey, name, REG_SZ, reinterpret_cast<const BYTE*>(folder),
                    sizeof folder);
    }
  }
  // "n8" for a number, "own" for the client's folder, "path" for another path, "-" for missing.
  std::vector<std::string> Read() {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) {
      std::wstring name = L"Place" + std::to_wstring(i);
      // Reset for each place, so that a type from the previous one cannot carry over.
      DWORD type = 0, size = 0;
      // With no buffer the query yields just type and size, which choose the branch and the buffer
      // below.
      reg_.QueryValue(setup::kPlacesBarKey, name, &type, nullptr, &size);
      if (type == REG_DWORD) {
        DWORD n = 0, s = sizeof n;
        reg_.QueryValue(setup::kPlacesBarKey, name, &type, reinterpret_cast<BYTE*>(&n), &s);
        out.push_back("n" + std::to_string(n));
      } else if (type == REG_SZ) {
        // One extra zero element keeps the text terminated even if the stored data is not.
        std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, 0);
        DWORD s = size;
        reg_.QueryValue(setup::kPlacesBarKey, name, &type, reinterpret_cast<BYTE*>(text.data()),
                        &s);
        out.push_back(std::wstring(text.data()) == setup::kClientPlace ? "own" : "path");
      } else {
        // Also reached by any type other than a number or REG_SZ.
        out.push_back("-");
      }
    }
    return out;
  }
};

TEST_F(PlacesBarTest, WithoutThePolicyKeyTheDefaultPlacesAreWritten) {
  // Prepare is not called here, so the export has to create the key itself.
  Call(ModifyCommDlgIcon, {});
  EXPECT_EQ((std::vector<std::string>{"n8", "n0", "n5", "n17", "own"}), Read());
}

TEST_F(PlacesBarTest, TheClientsFolderTakesAFreeOrTheLeastWantedPlace) {
  const Place n8{REG_DWORD, 8}, n0{REG_DWORD, 0}, n5{REG_DWORD, 5}, n17{REG_DWORD, 17},
      n18{REG_DWORD, 18};
  const Place path{REG_SZ, 0}, own{REG_SZ, 1}, none{0, 0};
  // The cases fix the order of choice. With 8 and 18 both present, 18 in the last place gives way;
  // without 18, the 8 in place 0 does. A gap wins over both: {n8, none, n5} puts the folder in
  // place 1 and leaves places 3 and 4 missing.
  struct Case {
    const char* what;
    std::vector<Place> before;
    std::vector<std::string> after;
  } cases[] = {
      {"network places give way", {n8, n0, n5, n17, n18}, {"n8", "n0", "n5", "n17", "own"}},
      {"then recent files", {n8, n0, n5, n17, path}, {"own", "n0", "n5", "n17", "path"}},
      {"a free place first", {n8, none, n5}, {"n8", "own", "n5", "-", "-"}},
      {"its own place is rewritten", {n8, n0, n5, own, path}, {"n8", "n0", "n5", "own", "path"}},
      {"all paths: the first place",
       {path, path, path, path, path},
       {"own", "path", "path", "path", "path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an absent key. Otherwise the third case, which writes only places 0
    // and 2, would still see places 1, 3 and 4 of the second.
    CSysRegIOCtrl().DeleteKeyRecursive(setup::kPlacesBarKey);
    Prepare(c.before);
    Call(ModifyCommDlgIcon, {});
    EXPECT_EQ(c.after, Read());
  }
}

TEST_F(RegistryTest, DisabledMailAddinsOfTheClientAreRemovedAndOthersKept) {
  std::wstring key =
      L"HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Office\\12.0\\Outlook\\Resiliency\\DisabledItems";
  CSysRegIOCtrl reg;
  ASSERT_TRUE(reg.CreateKeyRecursive(key));
  // Builds a value as the repair expects it: twelve leading bytes, then the wide path with its
  // terminator.
  auto binary = [&](const std::wstring& name, const std::wstring& path, DWORD type) {
    std::vector<BYTE> data(12, 0xAB);
    const BYTE* p = reinterpret_cast<const BYTE*>(path.c_str());
    data.insert(data.end(), p, p + (path.size() + 1) * sizeof(wchar_t));
    reg.SetValue(key, name, type, data.data(), static_cast<DWORD>(data.size()));
  };
  // Spelled in mixed case and in a different folder from the "open" value below; both must go, so
  // the file name decides, whatever its case.
  binary(L"ours", L"/opt/Tavlen/TavOlHelper.DLL", REG_BINARY);
  binary(L"other", L"/opt/x/other.dll", REG_BINARY);
  // The same file name under REG_SZ has to survive, as the repair acts on binary values.
  binary(L"text", L"/opt/Tavlen/tavolhelper.dll", REG_SZ);
  // Damaged values: shorter than their header, and a path without its terminator.
  const BYTE cut[5] = {1, 2, 3, 4, 5};
  reg.SetValue(key, L"cut", REG_BINARY, cut, sizeof cut);
  // Zeros here against 0xAB above: the content of the leading bytes does not affect the match.
  std::vector<BYTE> open(12, 0);
  const wchar_t unterminated[] = L"/opt/x/tavolhelper.dll";
  const BYTE* u = reinterpret_cast<const BYTE*>(unterminated);
  // Drops the terminator and keeps one byte of it, giving 12 + 22 * sizeof(wchar_t) + 1 bytes,
  // which does not end on a whole character.
  open.insert(open.end(), u,
              u + (sizeof unterminated - sizeof(wchar_t)) + 1);  // and half a character
  reg.SetValue(key, L"open", REG_BINARY, open.data(), static_cast<DWORD>(open.size()));
  Call(RepairOutlookAddin, {});
  DWORD type = 0, size = 0;
  // As no data is needed, the type alone tells whether a value is still there: REG_NONE means
  // removed.
  reg.QueryValue(key, L"ours", &type, nullptr, &size);
  EXPECT_EQ(REG_NONE, type);
  reg.QueryValue(key, L"other", &type, nullptr, &size);
  EXPECT_EQ(REG_BINARY, type);
  reg.QueryValue(key, L"text", &type, nullptr, &size);
  EXPECT_EQ(REG_SZ, type);
  reg.QueryValue(key, L"cut", &type, nullptr, &size);
  EXPECT_EQ(REG_BINARY, type);
  reg.QueryValue(key, L"open", &type, nullptr, &size);
  EXPECT_EQ(REG_NONE, type);  // its path still names the add-in
}

}  // namespace
