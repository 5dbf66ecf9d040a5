// The product key's per-user values: sync folders and modes, installation id, switches, and
// the list of sync folders with their engine database folders.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "common/SyncPathRegistry.h"
#include "platform/win/error_codes.h"
#include "platform/win/tests/registry_env.h"

using VurUrar::CExternAppInterface;

namespace {

// Raw, PutDword and MakeKey open this subkey directly, around the class under test, so it has to
// be the same key the class uses. If the two drift apart, the raw checks look in the wrong place.
const wchar_t kProductSub[] = L"Software\\Zenvoro\\TavlenDesk";

// The tests count on starting without the product key: several expect the "no key" results before
// they save anything.
class SyncPathReg : public RegistryEnv {
 protected:
  // The raw value as the registry keeps it.
  bool Raw(const std::wstring& name, DWORD* type, std::vector<BYTE>* data) {
    // Opening for read doesn't create the key, so a look at a missing key returns false and leaves
    // the registry as it was.
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kProductSub, 0, KEY_READ, &k) != ERROR_SUCCESS)
      return false;
    DWORD size = 0;
    // With a null data pointer the call reports only the type and the size in bytes; the second
    // call then fills a buffer of exactly that size.
    bool ok = RegQueryValueExW(k, name.c_str(), nullptr, type, nullptr, &size) == ERROR_SUCCESS;
    if (ok) {
      data->assign(size, 0);
      ok = RegQueryValueExW(k, name.c_str(), nullptr, type, data->data(), &size) == ERROR_SUCCESS;
    }
    RegCloseKey(k);
    return ok;
  }
  // Creates the key when it is absent. A failed ASSERT here leaves only this helper, and the
  // calling test runs on.
  void PutDword(const std::wstring& name, DWORD value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, kProductSub, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // An existing key without values is a state of its own: the readers answer differently for it
  // than for a missing key.
  void MakeKey() {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, kProductSub, &k), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  CExternAppInterface app_;
};

TEST_F(SyncPathReg, ProductKeyHoldsPathModeAndGuidAsTheyAreStored) {
  const std::wstring folder = L"/home/ann/Tavlen Box";
  ASSERT_EQ(app_.SaveSyncPathToReg(L"SyncPath_12345", folder), 1);
  ASSERT_EQ(app_.SaveSyncModeToReg(L"SyncMode_12345", 1), 1);
  ASSERT_EQ(CExternAppInterface::CreateGuidToReg(), 1);

  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(Raw(L"SyncPath_12345", &type, &data));
  EXPECT_EQ(type, REG_SZ);
  ASSERT_EQ(data.size(), folder.size() * sizeof(wchar_t));  // no terminating NUL
  // The length is passed explicitly because the stored bytes have no terminator to stop at.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(data.data()), folder.size()), folder);

  ASSERT_TRUE(Raw(L"SyncMode_12345", &type, &data));
  EXPECT_EQ(type, REG_DWORD);
  ASSERT_EQ(data.size(), 4u);
  // A DWORD is stored low byte first, so 1 reads back as the bytes 1, 0, 0, 0.
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[1] | data[2] | data[3], 0);

  std::wstring path;
  EXPECT_EQ(app_.GetSyncPathFromReg(L"SyncPath_12345", path), 1);
  EXPECT_EQ(path, folder);

  std::wstring guid = CExternAppInterface::GetGuidFromReg();
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters.
  ASSERT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), L'{');
  EXPECT_EQ(guid.back(), L'}');
  for (size_t i = 1; i < 37; ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits after the opening brace put the hyphens at 9, 14, 19 and
    // 24. Digits must be upper case; 0 to 9 pass because they aren't lower case.
    if (i == 9 || i == 14 || i == 19 || i == 24)
      EXPECT_EQ(guid[i], L'-');
    else
      EXPECT_TRUE(std::iswxdigit(guid[i]) && !std::iswlower(guid[i])) << i;
  }
  // Creating again replaces the stored id instead of keeping it, so a caller that wants a stable
  // id must check for one first.
  ASSERT_EQ(CExternAppInterface::CreateGuidToReg(), 1);
  std::wstring second = CExternAppInterface::GetGuidFromReg();
  EXPECT_EQ(second.size(), 38u);
  EXPECT_NE(second, guid);
}

TEST_F(SyncPathReg, SyncPathReadsAndRefusals) {
  // The marker text shows that a refused read leaves the caller's string alone.
  std::wstring path = L"untouched";
  EXPECT_EQ(app_.GetSyncPathFromReg(L"SyncPath_1", path), 0);  // no key
  EXPECT_EQ(path, L"untouched");
  EXPECT_EQ(app_.GetSyncPathFromReg(L"", path), 0);
  EXPECT_EQ(CExternAppInterface::GetGuidFromReg(), L"");

  EXPECT_EQ(app_.SaveSyncPathToReg(L"SyncPath_1", L""), 0);
  EXPECT_EQ(app_.SaveSyncPathToReg(L"", L"/x"), 0);
  MakeKey();
  // Once the key exists, a missing value counts as success and empties the string, so callers must
  // check the path as well as the result.
  EXPECT_EQ(app_.GetSyncPathFromReg(L"SyncPath_1", path), 1);  // value missing
  EXPECT_EQ(path, L"");

  // A long folder reads back whole.
  std::wstring longFolder = L"/" + std::wstring(3000, L'x');
  ASSERT_EQ(app_.SaveSyncPathToReg(L"SyncPath_2", longFolder), 1);
  EXPECT_EQ(app_.GetSyncPathFromReg(L"SyncPath_2", path), 1);
  EXPECT_EQ(path, longFolder);
}

TEST_F(SyncPathReg, NumberReadersFollowTheirTables) {
  // The readers disagree on purpose-built edge rows. For a missing value, CreateLink gives 0 while
  // FirstUse and the mode give 1. For a stored 2, all give 0, but the switches keep the caller's 9
  // and the mode reader still hands out 2.
  struct Row {
    const char* state;
    int createLinkResult, createLinkValue;
    int firstUseResult, firstUseValue;
    int modeResult;
    uint32_t modeValue;
  };
  // Callers start with value 9 (mode 0, as the UI passes it).
  const Row rows[] = {
      {"key missing", 0, 0, 0, 0, 0, 0}, {"value missing", 0, 0, 1, 0, 1, 0},
      {"value 1", 1, 1, 1, 1, 1, 1},     {"value 0", 1, 0, 1, 0, 1, 0},
      {"value 2", 0, 9, 0, 9, 0, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    // Each row starts from no key, or values of the row before would leak in. The result is
    // ignored since the key may not exist.
    RegDeleteTreeW(HKEY_CURRENT_USER, kProductSub);
    std::string state = r.state;
    if (state != "key missing") MakeKey();
    if (state.compare(0, 6, "value ") == 0 && state != "value missing") {
      // The digit follows the six characters of "value ", so "value 2" gives 2. "value missing" is
      // excluded above, as its 'm' would give 61.
      DWORD v = static_cast<DWORD>(state[6] - '0');
      PutDword(L"CreateLink", v);
      PutDword(L"FirstUse", v);
      PutDword(L"SyncMode_7", v);
    }
    int value = 9;
    EXPECT_EQ(CExternAppInterface::GetCreateLinkFromReg(value), r.createLinkResult);
    EXPECT_EQ(value, r.createLinkValue);
    // Reset, so that a value left by the previous reader can't pass for this one's.
    value = 9;
    EXPECT_EQ(CExternAppInterface::GetFirstUseFromReg(value), r.firstUseResult);
    EXPECT_EQ(value, r.firstUseValue);
    uint32_t mode = 0;
    EXPECT_EQ(app_.GetSyncModeFromReg(L"SyncMode_7", mode), r.modeResult);
    EXPECT_EQ(mode, r.modeValue);
  }
  uint32_t mode = 5;
  EXPECT_EQ(app_.GetSyncModeFromReg(L"", mode), 0);
  EXPECT_EQ(mode, 5u);
}

TEST_F(SyncPathReg, SwitchesWriteNumbers) {
  EXPECT_EQ(CExternAppInterface::SetCreatLinkToReg(1), 1);
  EXPECT_EQ(CExternAppInterface::SetFirstUseToReg(1), 1);
  int v = 0;
  EXPECT_EQ(CExternAppInterface::GetCreateLinkFromReg(v), 1);
  EXPECT_EQ(v, 1);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(Raw(L"FirstUse", &type, &data));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data.size(), 4u);
  // An empty name writes the key's unnamed value.
  EXPECT_EQ(app_.SaveSyncModeToReg(L"", 1), 1);
  // Saving a mode accepts an empty name, unlike saving a path or reading a mode, which both return
  // 0 for it.
  ASSERT_TRUE(Raw(L"", &type, &data));
  EXPECT_EQ(type, REG_DWORD);
}

TEST_F(SyncPathReg, WholeDatabasePathOfAnAccount) {
  // The text after the underscore, here 12345, becomes the folder between the two .kalder parts.
  // Without an underscore, or with nothing after it, the result is empty.
  EXPECT_EQ(app_.GetWholeDBPath(L"SyncPath_12345", L"/home/ann/box"),
            L"/home/ann/box/.kalder/12345/.kalder/");
  EXPECT_EQ(app_.GetWholeDBPath(L"SyncPath", L"/home/ann/box"), L"");
  EXPECT_EQ(app_.GetWholeDBPath(L"SyncPath_", L"/home/ann/box"), L"");
}

TEST_F(SyncPathReg, EnumeratesEverySyncPathValue) {
  std::vector<std::wstring> db, sync;
  EXPECT_EQ(app_.EnumSyncPathsFromReg(db, sync), 0);
  EXPECT_TRUE(db.empty() && sync.empty());

  // Only names that begin with SyncPath count: SyncMode_1 and OtherSyncPath_2 are passed over,
  // which leaves two entries.
  ASSERT_EQ(app_.SaveSyncPathToReg(L"SyncPath", L"/home/Ann/Plain"), 1);
  ASSERT_EQ(app_.SaveSyncPathToReg(L"SyncPath_1", L"/home/Ann/Box"), 1);
  ASSERT_EQ(app_.SaveSyncModeToReg(L"SyncMode_1", 1), 1);
  ASSERT_EQ(app_.SaveSyncPathToReg(L"OtherSyncPath_2", L"/elsewhere"), 1);
  ASSERT_EQ(app_.EnumSyncPathsFromReg(db, sync), 1);
  ASSERT_EQ(sync.size(), 2u);
  ASSERT_EQ(db.size(), 2u);
  // Registry enumeration order is the registry's; pair them up by folder.
  for (size_t i = 0; i < 2; ++i) {
    if (sync[i] == L"/home/ann/plain") {
      // A name without an account still takes a slot with an empty database folder, so both lists
      // stay aligned by index.
      EXPECT_EQ(db[i], L"");
    } else {
      EXPECT_EQ(sync[i], L"/home/ann/box");
      // The database folder keeps the folder's spelling: the file system tells case.
      EXPECT_EQ(db[i], L"/home/Ann/Box/.kalder/1/.kalder/");
    }
  }
  // Without this, the same entry listed twice would pass the loop.
  EXPECT_NE(sync[0], sync[1]);
}

}  // namespace
