// The client's folder in the file dialogs' places column.
#include "setup/PlacesBar.h"

#include <cstring>
#include <cwchar>

namespace setup {

// Puts the client's entry into one of five place values under a per-user registry key. When the
// key is absent it is created and filled with four standard folders plus the client's. When it
// exists, the current values are read into a list, and the client's entry goes to its own earlier
// slot, else to a free name, else over the entry judged easiest to give up. Access goes through
// the registry object passed in, so the same steps can run on another implementation of it.
const wchar_t kPlacesBarKey[] =
    L"HKEY_CURRENT_"
    L"USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\comdlg32\\Placesbar";
const wchar_t kClientPlace[] =
    L"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}\\::{2E395452-CF4D-46CA-A737-1965BC65D2F9}";

namespace {

constexpr int kPlaceCount = 5;
constexpr size_t kEntryChars = sizeof(kClientPlace) / sizeof(wchar_t);  // 82, the NUL included
constexpr DWORD kEntryBytes = static_cast<DWORD>(kEntryChars * sizeof(wchar_t));
constexpr DWORD kDefaults[] = {8, 0, 5, 17};     // recent, desktop, documents, computer
// Order of preference for replacement, not slot order: an entry with a number further left is
// given up first.
constexpr DWORD kGiveWay[] = {18, 8, 0, 5, 17};  // network places first
constexpr int kNone = -1;

std::wstring PlaceName(int i) { return L"Place" + std::to_wstring(i); }

bool WriteEntry(CSysRegIOCtrlBase& reg, const std::wstring& name) {
  return reg.SetValue(kPlacesBarKey, name, REG_SZ, reinterpret_cast<const BYTE*>(kClientPlace),
                      kEntryBytes);
}

int SetDefaultPlaces(CSysRegIOCtrlBase& reg) {
  for (int i = 0; i < 4; ++i) {
    reg.SetValue(kPlacesBarKey, PlaceName(i), REG_DWORD,
                 reinterpret_cast<const BYTE*>(&kDefaults[i]), sizeof(DWORD));
  }
  // Only the write of the fifth value, the client's own, decides the result.
  return WriteEntry(reg, PlaceName(4)) ? 1 : 0;
}

std::vector<PlaceEntry> ReadPlacesEntries(CSysRegIOCtrlBase& reg) {
  std::vector<PlaceEntry> list;
  for (int i = 0; i < kPlaceCount; ++i) {
    PlaceEntry e;
    e.name = PlaceName(i);
    DWORD size = 0;
    // The first query, without a buffer, yields type and size. Absent values are skipped, so an
    // index into the list is not a place number; use the stored name.
    if (!reg.QueryValue(kPlacesBarKey, e.name, &e.type, nullptr, &size) || e.type == REG_NONE)
      continue;
    if (e.type == REG_DWORD) {
      DWORD n = sizeof e.number;
      reg.QueryValue(kPlacesBarKey, e.name, &e.type, reinterpret_cast<BYTE*>(&e.number), &n);
    } else {
      std::vector<BYTE> all(size, 0);
      DWORD n = size;
      reg.QueryValue(kPlacesBarKey, e.name, &e.type, all.data(), &n);
      e.size = n;
      // size keeps the length reported by the query while data holds at most 1024 bytes, so the
      // two can differ for a long value.
      e.data.assign(all.begin(), all.begin() + std::min<size_t>(n, 1024));
    }
    list.push_back(e);
  }
  return list;
}

int FindOwnPlace(const std::vector<PlaceEntry>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const PlaceEntry& e = list[i];
    // The size must match exactly, terminating NUL included, before the bytes are compared.
    if (e.type == REG_SZ && e.size == kEntryBytes && e.data.size() >= kEntryBytes &&
        std::memcmp(e.data.data(), kClientPlace, kEntryBytes) == 0) {
      return static_cast<int>(i);
    }
  }
  return kNone;
}

int FindPlaceToReplace(const std::vector<PlaceEntry>& list) {
  int own = FindOwnPlace(list);
  if (own != kNone) return own;
  // The number loop is outside, so preference beats position: with 8, 0, 5, 17, 18 in the list,
  // index 4 is chosen. If no number matches, the first entry goes, so the list must not be empty.
  for (DWORD number : kGiveWay) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].type == REG_DWORD && list[i].number == number) return static_cast<int>(i);
    }
  }
  return 0;
}

std::wstring FindFreePlaceName(const std::vector<PlaceEntry>& list) {
  // Reusing the own slot keeps a repeated run from adding the entry twice. Otherwise the lowest
  // gap is taken: with Place0 and Place2 present, Place1.
  int own = FindOwnPlace(list);
  if (own != kNone) return list[own].name;
  for (int i = 0; i < kPlaceCount; ++i) {
    bool taken = false;
    for (const auto& e : list) taken = taken || e.name == PlaceName(i);
    if (!taken) return PlaceName(i);
  }
  return L"";
}

void WritePlaceFolder(CSysRegIOCtrlBase& reg, const std::wstring& name) {
  reg.DeleteValue(kPlacesBarKey, name);
  WriteEntry(reg, name);
}

int ReplacePlacesEntry(CSysRegIOCtrlBase& reg) {
  std::vector<PlaceEntry> list = ReadPlacesEntries(reg);
  if (list.size() < static_cast<size_t>(kPlaceCount)) {
    std::wstring name = FindFreePlaceName(list);
    WritePlaceFolder(reg, name.empty() ? PlaceName(0) : name);
    return 1;
  }
  WritePlaceFolder(reg, list[FindPlaceToReplace(list)].name);
  return 1;
}

}  // namespace

int ApplyPlacesBarFolder(CSysRegIOCtrlBase& reg) {
  // The check must come before the creation, or the defaults would overwrite places already set
  // under an existing key.
  if (reg.IsKeyExist(kPlacesBarKey)) return ReplacePlacesEntry(reg);
  if (reg.CreateKeyRecursive(kPlacesBarKey)) return SetDefaultPlaces(reg);
  return 0;
}

int ApplyPlacesBarFolder() {
  CSysRegIOCtrl reg;
  return ApplyPlacesBarFolder(reg);
}

}  // namespace setup
