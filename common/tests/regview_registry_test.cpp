// Registry access through textual key paths, the plain and the 64-bit view operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/RegistryAccess.h"
#include "platform/win/error_codes.h"
#include "platform/win/tests/registry_env.h"

using VurUrar::CSysRegIOCtrl;
using VurUrar::CSysRegIOCtrlEx64;

namespace {

// The tests drive CSysRegIOCtrlEx64 through textual paths under this key, where 1 means success
// and 0 failure, and confirm many results with direct registry calls that bypass the class. They
// count on the key being absent at the start: two of them expect calls to fail before AddKeyForce
// makes it. Plain and 64-bit operations are mixed on the same keys, because both are expected to
// see the same view. The last test needs no registry and follows only the class's instance
// pointer.
const std::wstring kBase = L"HKEY_CURRENT_USER\\Software\\RegViewTest";

class RegView : public RegistryEnv {
 protected:
  // Takes a path below HKEY_CURRENT_USER without the root's name, unlike reg_, and view adds a
  // flag such as KEY_WOW64_32KEY to pick the other view.
  bool RawKeyExists(const std::wstring& sub, REGSAM view = 0) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS)
      return false;
    RegCloseKey(k);
    return true;
  }
  CSysRegIOCtrlEx64 reg_;
};

TEST_F(RegView, UnknownRootNamesFailEverywhere) {
  // The key exists under the right root, so the failures below come from the root's name and not
  // from a missing key.
  ASSERT_EQ(reg_.AddKeyForce(kBase), 1);
  // An abbreviation, a name one part short, one a letter too long and an empty one: only the whole
  // name may match.
  for (const std::wstring root : {L"HKCU", L"HKEY_CURRENT", L"HKEY_CURRENT_USERS", L""}) {
    SCOPED_TRACE(std::string(root.begin(), root.end()));
    std::wstring path = root + L"\\Software\\RegViewTest";
    DWORD type = 0, size = 4, v = 1;
    EXPECT_EQ(reg_.IfKeyExist(path), 0);
    EXPECT_EQ(reg_.IfKeyExistEx64(path), 0);
    EXPECT_EQ(reg_.AddKey(path + L"\\A"), 0);
    EXPECT_EQ(reg_.AddKeyForce(path + L"\\A"), 0);
    EXPECT_EQ(reg_.AddKeyForceEx64(path + L"\\A"), 0);
    EXPECT_EQ(reg_.SetKeyValue(path, L"v", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
    EXPECT_EQ(reg_.SetKeyValueEx64(path, L"v", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
    EXPECT_EQ(reg_.GetKeyValue(path, L"v", &type, reinterpret_cast<BYTE*>(&v), &size), 0);
    EXPECT_EQ(reg_.GetKeyValue64Strictly(path, L"v", &type, reinterpret_cast<BYTE*>(&v), &size), 0);
    EXPECT_EQ(reg_.DeleteValue(path, L"v"), 0);
    HKEY k = nullptr;
    EXPECT_EQ(reg_.GetHKey(path, k), 0);
    // The tree deletions are judged by the check after the loop: a wrong root taken for
    // HKEY_CURRENT_USER would have removed the real key.
    reg_.DeleteKeyTree(path);
    reg_.DeleteKeyTreeEx64(path);
  }
  EXPECT_TRUE(RawKeyExists(L"Software\\RegViewTest"));
  // The long names are matched without regard to case.
  EXPECT_EQ(reg_.IfKeyExist(L"hkey_current_user\\Software\\RegViewTest"), 1);
}

TEST_F(RegView, LenientAndStrictReadsOfAMissingValue) {
  ASSERT_EQ(reg_.AddKeyForce(kBase), 1);
  struct Case {
    const char* what;
    // Lenient and strict readers share one signature, so a member pointer runs them all through
    // the same checks.
    int (CSysRegIOCtrlEx64::*read)(const std::wstring&, const std::wstring&, DWORD*, BYTE*, DWORD*);
    int expected;
  } cases[] = {
      {"lenient", &CSysRegIOCtrlEx64::GetKeyValue, 1},
      {"strict", &CSysRegIOCtrlEx64::GetKeyValueStrictly, 0},
      {"lenient 64", &CSysRegIOCtrlEx64::GetKeyValueEx64, 1},
      {"strict 64", &CSysRegIOCtrlEx64::GetKeyValue64Strictly, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Type, size and data start non-zero, so the zeros expected below must have been written by
    // the reader, even where it returns 0.
    DWORD type = 7, size = 4;
    BYTE data[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ((reg_.*c.read)(kBase, L"absent", &type, data, &size), c.expected);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data[0], 0);
    // A missing key: 0 from every reader.
    EXPECT_EQ((reg_.*c.read)(kBase + L"\\Nope", L"absent", &type, data, &size), 0);
  }
}

TEST_F(RegView, ReadsTypeAndSizeAloneAndNeverWritesPastTheBuffer) {
  ASSERT_EQ(reg_.AddKeyForce(kBase), 1);
  std::wstring text = L"sync folder";
  ASSERT_EQ(reg_.SetKeyValue(kBase, L"Text", REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                             static_cast<DWORD>(text.size() * sizeof(wchar_t))),
            1);
  DWORD type = 0, size = 0;
  // A null buffer asks for type and size alone, so a caller can learn how much to allocate.
  EXPECT_EQ(reg_.GetKeyValue(kBase, L"Text", &type, nullptr, &size), 1);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, text.size() * sizeof(wchar_t));  // stored without a terminating NUL

  // The value is stored without a terminator; the zeroed array supplies it for the comparison
  // below.
  wchar_t back[32] = {};
  // The size goes in as the buffer's capacity and comes out as the value's length, so it is set
  // again before each read.
  size = sizeof back;
  EXPECT_EQ(reg_.GetKeyValueStrictly(kBase, L"Text", &type, reinterpret_cast<BYTE*>(back), &size),
            1);
  EXPECT_EQ(std::wstring(back), text);

  // A buffer of 8 bytes with guards on both sides.
  BYTE guarded[24];
  // The reader gets bytes 8 to 15 only. The text has 11 characters and cannot fit in 8 bytes, so
  // an unchecked copy would run into the guard at 16 to 23.
  std::memset(guarded, 0xAB, sizeof guarded);
  size = 8;
  // The lenient reader returns 1 even though the value did not fit; the size of 0 is what tells
  // the caller that nothing was read. The strict one returns 0.
  EXPECT_EQ(reg_.GetKeyValue(kBase, L"Text", &type, guarded + 8, &size), 1);
  EXPECT_EQ(size, 0u);
  size = 8;
  EXPECT_EQ(reg_.GetKeyValueStrictly(kBase, L"Text", &type, guarded + 8, &size), 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(guarded[i], 0xAB);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(guarded[i], 0xAB);
}

TEST_F(RegView, UnnamedValueThroughTheEmptyName) {
  ASSERT_EQ(reg_.AddKeyForce(kBase), 1);
  DWORD type = 0, v = 0, size = 4;
  // Before it is written, the unnamed value behaves as any missing value does: 0 from the strict
  // reader, 1 from the lenient one.
  EXPECT_EQ(reg_.GetKeyValueStrictly(kBase, L"", &type, reinterpret_cast<BYTE*>(&v), &size), 0);
  EXPECT_EQ(reg_.GetKeyValue(kBase, L"", &type, reinterpret_cast<BYTE*>(&v), &size), 1);
  DWORD seven = 7;
  ASSERT_EQ(reg_.SetKeyValueEx64(kBase, L"", REG_DWORD, reinterpret_cast<BYTE*>(&seven), 4), 1);
  size = 4;
  // Written through the 64-bit call and read through the plain one, so both must reach the same
  // key.
  EXPECT_EQ(reg_.GetKeyValueStrictly(kBase, L"", &type, reinterpret_cast<BYTE*>(&v), &size), 1);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(type, REG_DWORD);
  // It is the key's default value, as the registry itself sees it.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\RegViewTest", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  v = 0;
  size = 4;
  EXPECT_EQ(RegQueryValueExW(k, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  RegCloseKey(k);
}

TEST_F(RegView, AddKeyNeedsTheParentAddKeyForceMakesTheChain) {
  EXPECT_EQ(reg_.AddKey(kBase + L"\\A\\B"), 0);
  EXPECT_EQ(reg_.AddKeyEx64(kBase + L"\\A\\B"), 0);
  // The failed calls must not leave part of the chain behind, not even the first missing key.
  EXPECT_FALSE(RawKeyExists(L"Software\\RegViewTest"));
  EXPECT_EQ(reg_.AddKeyForce(kBase + L"\\A\\B"), 1);
  EXPECT_TRUE(RawKeyExists(L"Software\\RegViewTest\\A\\B"));
  EXPECT_EQ(reg_.AddKey(kBase + L"\\A\\C"), 1);
  EXPECT_EQ(reg_.AddKeyEx64(kBase + L"\\A\\D"), 1);
  EXPECT_EQ(reg_.AddKey(kBase + L"\\A\\C"), 1);  // an existing key opens
  EXPECT_EQ(reg_.AddKeyForceEx64(kBase + L"\\E\\F"), 1);
  EXPECT_TRUE(RawKeyExists(L"Software\\RegViewTest\\E\\F"));
}

TEST_F(RegView, DeleteKeyKeepsParentsDeleteKeyTreeTakesAll) {
  ASSERT_EQ(reg_.AddKeyForce(kBase + L"\\A\\B\\C"), 1);
  ASSERT_EQ(reg_.AddKeyForce(kBase + L"\\A\\D"), 1);
  DWORD v = 1;
  // A value in the deepest key shows that the tree deletion is not stopped by keys that hold data.
  ASSERT_EQ(reg_.SetKeyValue(kBase + L"\\A\\B\\C", L"v", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            1);
  // The key still has children, so this call must leave it alone; the leaf D below does go.
  reg_.DeleteKey(kBase + L"\\A");
  EXPECT_TRUE(RawKeyExists(L"Software\\RegViewTest\\A"));
  reg_.DeleteKey(kBase + L"\\A\\D");
  EXPECT_FALSE(RawKeyExists(L"Software\\RegViewTest\\A\\D"));
  reg_.DeleteKeyTree(kBase + L"\\A\\");  // trailing backslash tolerated in child paths
  reg_.DeleteKeyTree(kBase + L"\\A");
  EXPECT_FALSE(RawKeyExists(L"Software\\RegViewTest\\A"));
  EXPECT_TRUE(RawKeyExists(L"Software\\RegViewTest"));
  reg_.DeleteKeyTree(kBase + L"\\Missing");  // nothing to do

  ASSERT_EQ(reg_.AddKeyForceEx64(kBase + L"\\X\\Y\\Z"), 1);
  reg_.DeleteKeyEx64(kBase + L"\\X");
  EXPECT_TRUE(RawKeyExists(L"Software\\RegViewTest\\X\\Y\\Z"));
  reg_.DeleteKeyTreeEx64(kBase + L"\\X");
  EXPECT_FALSE(RawKeyExists(L"Software\\RegViewTest\\X"));
}

TEST_F(RegView, WritesNeedAnExistingKeyAndReportFailedWrites) {
  DWORD v = 1;
  EXPECT_EQ(reg_.SetKeyValue(kBase, L"v", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
  EXPECT_EQ(reg_.SetKeyValueEx64(kBase, L"v", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
  // Setting a value never makes its key, in either variant.
  EXPECT_FALSE(RawKeyExists(L"Software\\RegViewTest"));
  ASSERT_EQ(reg_.AddKeyForce(kBase), 1);
  // A write that the registry refuses is a failure, not a success.
  EXPECT_EQ(reg_.SetKeyValue(kBase, L"v", REG_BINARY, nullptr, 4), 0);
  // A null pointer with a size of 4 is what the registry refuses here.
  EXPECT_EQ(reg_.SetKeyValueEx64(kBase, L"v", REG_BINARY, nullptr, 4), 0);
  EXPECT_EQ(reg_.SetKeyValueEx64(kBase, L"v", REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 1);
  EXPECT_EQ(reg_.DeleteValue(kBase, L"v"), 1);
  // The value went with the first deletion, so the second has nothing to delete and returns 0.
  EXPECT_EQ(reg_.DeleteValue(kBase, L"v"), 0);
}

TEST_F(RegView, SixtyFourBitViewIsNotTheThirtyTwoBitNamespace) {
  HKEY k = nullptr;
  // Made directly in the 32-bit view, parent included, since reg_ is expected not to reach that
  // view.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\RegViewTest\\Only32", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(reg_.IfKeyExistEx64(kBase + L"\\Only32"), 0);
  // The plain lookup misses the key too: plain calls work in the 64-bit view here, as Only64
  // confirms from the other side.
  EXPECT_EQ(reg_.IfKeyExist(kBase + L"\\Only32"), 0);
  ASSERT_EQ(reg_.AddKeyForceEx64(kBase + L"\\Only64"), 1);
  EXPECT_EQ(reg_.IfKeyExist(kBase + L"\\Only64"), 1);
  EXPECT_FALSE(RawKeyExists(L"Software\\RegViewTest\\Only64", KEY_WOW64_32KEY));
  HKEY h = nullptr;
  ASSERT_EQ(reg_.GetHKey64(kBase + L"\\Only64", h), 1);
  // The caller owns the handle that GetHKey64 gives out and must close it.
  RegCloseKey(h);
  EXPECT_EQ(reg_.GetHKey64(kBase + L"\\Only32", h), 0);
}

TEST(RegViewInstance, LatestConstructionWinsAnyDestructionClears) {
  // Earlier fixtures have left no instance behind: gtest destroys each one after its test, and
  // reg_'s destruction clears the pointer.
  EXPECT_EQ(CSysRegIOCtrl::GetSingletonPtr(), nullptr);
  {
    CSysRegIOCtrl first;
    EXPECT_EQ(CSysRegIOCtrl::GetSingletonPtr(), &first);
    {
      CSysRegIOCtrlEx64 second;
      EXPECT_EQ(CSysRegIOCtrl::GetSingletonPtr(), &second);
    }
    // The end of second clears the pointer and does not put first back, though first is still
    // alive. Code that uses the pointer must expect null even while an instance exists.
    EXPECT_EQ(CSysRegIOCtrl::GetSingletonPtr(), nullptr);
  }
  EXPECT_EQ(CSysRegIOCtrl::GetSingletonPtr(), nullptr);
}

}  // namespace
