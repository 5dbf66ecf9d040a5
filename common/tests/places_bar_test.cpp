// The product's entry in the Places bar of the file dialogs.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/SyncPathRegistry.h"
#include "platform/win/error_codes.h"
#include "platform/win/tests/registry_env.h"

using VurUrar::CExternAppInterface;

namespace {

// Checks how ModifyCommDlgIcon puts one text value among the numbered places of a per-user
// registry key, and how UndoModifyCommDlgIcon takes it out again. A test lays out a starting bar
// with Put, calls app_, then reads the key back through Read; EntryNames narrows the result to the
// places that hold exactly kEntry. The helpers share the key kPlacesSub under HKEY_CURRENT_USER,
// so the checks on the number of places count on no values being left over from elsewhere.
const wchar_t kPlacesSub[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\comdlg32\\Placesbar";
const std::wstring kEntry =
    L"::{F64236A3-62C7-472E-8E3E-C129171A27D5}\\::{51A48CE2-10EC-4F31-B16D-09338C1D2FDF}";

// A place as read back: a number, or a text with its stored size in characters.
struct Place {
  DWORD type = 0;
  DWORD number = 0;
  std::wstring text;
  size_t chars = 0;
};

class PlacesBar : public RegistryEnv {
 protected:
  void Put(const std::wstring& name, DWORD number) {
    HKEY k = Open();
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void Put(const std::wstring& name, const std::wstring& text) {
    HKEY k = Open();
    ASSERT_EQ(
        RegSetValueExW(k, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    RegCloseKey(k);
  }
  HKEY Open() {
    HKEY k = nullptr;
    // Creates the key or opens it if it is there. EXPECT is used because ASSERT can't return from
    // a function that gives back a value.
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, kPlacesSub, &k), ERROR_SUCCESS);
    return k;
  }
  std::map<std::wstring, Place> Read() {
    std::map<std::wstring, Place> out;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kPlacesSub, 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[64];
      // The call below overwrites length with the name's real length, so it has to be set to the
      // buffer size again for every value.
      DWORD length = 64, type = 0, size = 0;
      if (RegEnumValueW(k, i, name, &length, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        break;
      // One extra zeroed character keeps the text terminated even if the value was stored without
      // its NUL.
      std::vector<BYTE> data(size + sizeof(wchar_t), 0);
      RegQueryValueExW(k, name, nullptr, &type, data.data(), &size);
      Place p;
      p.type = type;
      if (type == REG_DWORD) {
        p.number = *reinterpret_cast<DWORD*>(data.data());
      } else {
        p.chars = size / sizeof(wchar_t);
        p.text = reinterpret_cast<const wchar_t*>(data.data());
      }
      out[std::wstring(name, length)] = p;
    }
    RegCloseKey(k);
    return out;
  }
  // Returns names in sorted order. Comparing the whole list with a single name also proves that
  // there is no second entry.
  std::vector<std::wstring> EntryNames() {
    std::vector<std::wstring> names;
    for (const auto& e : Read())
      if (e.second.type == REG_SZ && e.second.text == kEntry) names.push_back(e.first);
    return names;
  }
  CExternAppInterface app_;
};

TEST_F(PlacesBar, MissingKeyGetsTheDefaultsWithTheProductInPlace4) {
  EXPECT_EQ(app_.ModifyCommDlgIcon(), 1);
  auto places = Read();
  ASSERT_EQ(places.size(), 5u);
  // With no key to start from, the call writes these four numbers itself, and the entry takes the
  // fifth place.
  const DWORD expected[4] = {8, 0, 5, 17};
  for (int i = 0; i < 4; ++i) {
    const Place& p = places[L"Place" + std::to_wstring(i)];
    EXPECT_EQ(p.type, REG_DWORD) << i;
    EXPECT_EQ(p.number, expected[i]) << i;
  }
  EXPECT_EQ(places[L"Place4"].type, REG_SZ);
  EXPECT_EQ(places[L"Place4"].text, kEntry);
  // Each braced id has 38 characters and its "::" makes 40; two of them, the backslash and the NUL
  // give 40 + 1 + 40 + 1 = 82.
  EXPECT_EQ(places[L"Place4"].chars, 82u);  // written with its terminating NUL
}

TEST_F(PlacesBar, FullBarGivesUpNetworkFirstThenRecentItems) {
  // All five places are taken, so one must go. 18 is given up first, wherever it stands: the first
  // case loses Place2 although Place0 holds 8. Without 18 it is 8, then 5, where the first of two
  // is taken (Place1, not Place3). If none of these is present, Place0 is replaced.
  struct Case {
    const char* what;
    DWORD numbers[5];
    const wchar_t* replaced;
  } cases[] = {
      {"network present", {8, 0, 18, 5, 17}, L"Place2"},
      {"recent items, no network", {0, 5, 17, 8, 0}, L"Place3"},
      {"only documents and computer", {17, 5, 17, 5, 17}, L"Place1"},
      {"no special folder of the list", {30, 31, 32, 33, 34}, L"Place0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeW(HKEY_CURRENT_USER, kPlacesSub);
    for (int i = 0; i < 5; ++i) Put(L"Place" + std::to_wstring(i), c.numbers[i]);
    app_.ModifyCommDlgIcon();
    auto places = Read();
    ASSERT_EQ(places.size(), 5u);
    EXPECT_EQ(EntryNames(), std::vector<std::wstring>{c.replaced});
    for (int i = 0; i < 5; ++i) {
      std::wstring name = L"Place" + std::to_wstring(i);
      if (name != c.replaced) {
        EXPECT_EQ(places[name].number, c.numbers[i]) << i;
      }
    }
  }
}

TEST_F(PlacesBar, FreePlaceIsFilledAndRepeatedCallsKeepOneEntry) {
  Put(L"Place0", 8);
  Put(L"Place1", L"/home/ann/Music");
  Put(L"Place3", 5);
  Put(L"Place4", 17);
  app_.ModifyCommDlgIcon();
  // The gap at Place2 is used, so no existing place is given up.
  EXPECT_EQ(EntryNames(), std::vector<std::wstring>{L"Place2"});
  app_.ModifyCommDlgIcon();
  EXPECT_EQ(EntryNames(), std::vector<std::wstring>{L"Place2"});
  auto places = Read();
  EXPECT_EQ(places.size(), 5u);
  EXPECT_EQ(places[L"Place1"].text, L"/home/ann/Music");
}

TEST_F(PlacesBar, StaleProductEntriesAreRemovedBeforeWriting) {
  // An older entry of the product (same prefix, other folder) and the current one elsewhere.
  const std::wstring older =
      L"::{F64236A3-62C7-472E-8E3E-C129171A27D5}\\::{00000000-0000-0000-0000-000000000000}";
  Put(L"Place0", older);
  Put(L"Place1", 0);
  Put(L"Place2", 5);
  app_.ModifyCommDlgIcon();
  auto places = Read();
  // The old entry is deleted, but its place stays empty: the new entry goes to Place3, not to the
  // Place0 that has just become free.
  EXPECT_EQ(places.count(L"Place0"), 0u);
  EXPECT_EQ(EntryNames(), std::vector<std::wstring>{L"Place3"});
}

TEST_F(PlacesBar, UndoRemovesOnlyTheProductEntry) {
  Put(L"Place0", 8);
  Put(L"Place1", 0);
  app_.ModifyCommDlgIcon();
  ASSERT_EQ(EntryNames(), std::vector<std::wstring>{L"Place2"});
  EXPECT_EQ(app_.UndoModifyCommDlgIcon(), 1);
  auto places = Read();
  EXPECT_EQ(places.size(), 2u);
  EXPECT_EQ(places[L"Place0"].number, 8u);
  EXPECT_EQ(places[L"Place1"].number, 0u);

  // The remembered place now holds something else: Undo leaves it.
  Put(L"Place2", 18);
  // Still reports 1 although nothing is removed.
  EXPECT_EQ(app_.UndoModifyCommDlgIcon(), 1);
  EXPECT_EQ(Read().size(), 3u);
}

}  // namespace
