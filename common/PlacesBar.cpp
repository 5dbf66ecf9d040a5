// The product's entry in the Places bar of the file dialogs.
#include <cstring>
#include <cwchar>
#include <mutex>

#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"

namespace VurUrar {
namespace {

// Special-folder numbers of the places: recent items, desktop, documents, computer, network.
constexpr DWORD kRecent = 8, kDesktop = 0, kDocuments = 5, kComputer = 17, kNetwork = 18;

// The product entry is always written with its terminating NUL (82 characters).
const size_t kPlaceChars = std::wcslen(regkeys::kProductPlace) + 1;
// The size counts the terminating NUL: 82 characters make 164 bytes where wchar_t takes two.
// IsExistTavCommDlgIcon compares a record's size with exactly this number.
const DWORD kPlaceBytes = static_cast<DWORD>(kPlaceChars * sizeof(wchar_t));

std::mutex g_placeLock;
std::wstring g_placeName;  // the value that last received the product entry in this process

void Remember(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(g_placeLock);
  g_placeName = name;
}

// Returns a copy made under the lock, so no caller holds the lock during its registry calls.
std::wstring Remembered() {
  std::lock_guard<std::mutex> lock(g_placeLock);
  return g_placeName;
}

std::wstring PlaceName(int i) { return L"Place" + std::to_wstring(i); }

// The characters of a string record, up to its first NUL.
std::wstring RecordText(const _REG_VALUE_& r) {
  // ReadPlaces keeps the real size even when the value was too long to copy, so the length is
  // capped at the array here. Such a record yields an empty text, because its buffer stayed
  // zeroed.
  size_t chars = std::min<size_t>(r.size, sizeof r.text) / sizeof(wchar_t);
  std::wstring text(chars, L'\0');
  std::memcpy(&text[0], r.text, chars * sizeof(wchar_t));
  return std::wstring(text.c_str());
}

std::wstring RecordName(const _REG_VALUE_& r) {
  std::wstring w;
  DiskUtil::MByteToWChar(r.name, w);
  return w;
}

// The prefix counts wherever it stands in the text, so product entries with a different tail are
// recognised too. IsExistTavCommDlgIcon is narrower and wants the exact bytes.
bool IsProductEntryText(const std::wstring& text) {
  return text.find(regkeys::kProductPlacePrefix) != std::wstring::npos;
}

}  // namespace

// The result is 1 on every path, also without an accessor or after a failed write. The outcome of
// the view-specific call is not passed on.
int CExternAppInterface::ModifyCommDlgIcon() {
  bool view64 = false;
  CSysRegIOCtrl* reg = TakeRegistryAccessor(&view64);
  if (!reg) return 1;
  if (view64)
    ModifyCommDlgIconWow64(regkeys::kPlacesBarKey);
  else
    ModifyCommDlgIconWow32(regkeys::kPlacesBarKey);
  return 1;
}

// An existing key loses at most one place to the product, while a newly created one gets a full
// set of five. A key that exists but holds no places takes the first way and receives just Place0.
int CExternAppInterface::ModifyCommDlgIconWow32(const std::wstring& key) {
  CSysRegIOCtrl* reg = TakeRegistryAccessor(nullptr);
  if (!reg) return 0;
  if (reg->IfKeyExist(key)) return ReplaceCommDlgIcon32(reg, key);
  if (!reg->AddKeyForce(key)) return 0;
  return SetDefualCommDlgIcon32(reg, key);
}

int CExternAppInterface::ModifyCommDlgIconWow64(const std::wstring& key) {
  // The cast gives null both for a missing accessor and for one without the 64-bit calls; either
  // ends here with 0.
  auto* reg = dynamic_cast<CSysRegIOCtrlEx64*>(TakeRegistryAccessor(nullptr));
  if (!reg) return 0;
  if (reg->IfKeyExistEx64(key)) return ReplaceCommDlgIcon64(reg, key);
  if (!reg->AddKeyForceEx64(key)) return 0;
  return SetDefualCommDlgIcon64(reg, key);
}

int CExternAppInterface::ReplaceCommDlgIcon32(CSysRegIOCtrl* reg, const std::wstring& key) {
  return ReplacePlaces(reg, false, key);
}

int CExternAppInterface::ReplaceCommDlgIcon64(CSysRegIOCtrlEx64* reg, const std::wstring& key) {
  return ReplacePlaces(reg, true, key);
}

int CExternAppInterface::SetDefualCommDlgIcon32(CSysRegIOCtrl* reg, const std::wstring& key) {
  return WriteDefaultPlaces(reg, false, key);
}

int CExternAppInterface::SetDefualCommDlgIcon64(CSysRegIOCtrlEx64* reg, const std::wstring& key) {
  return WriteDefaultPlaces(reg, true, key);
}

int CExternAppInterface::GetOldCommDlgIcon32(CSysRegIOCtrl* reg, const std::wstring& key,
                                             std::vector<_REG_VALUE_>& records) {
  return ReadPlaces(reg, false, key, records);
}

int CExternAppInterface::GetOldCommDlgIcon64(CSysRegIOCtrlEx64* reg, const std::wstring& key,
                                             std::vector<_REG_VALUE_>& records) {
  return ReadPlaces(reg, true, key, records);
}

// Collects the values that exist among Place0 to Place4. Gaps are left out, so a position in
// records is not a place number: with Place1 missing, records[1] is Place2. Each record therefore
// carries its own name.
int CExternAppInterface::ReadPlaces(CSysRegIOCtrl* reg, bool view64, const std::wstring& key,
                                    std::vector<_REG_VALUE_>& records) {
  records.clear();
  if (!reg) return 0;
  // With view64 set, reg must really be a CSysRegIOCtrlEx64, since the static_cast does not check
  // it.
  auto* wide = view64 ? static_cast<CSysRegIOCtrlEx64*>(reg) : nullptr;
  auto read = [&](const std::wstring& name, DWORD* type, BYTE* data, DWORD* size) {
    return wide ? wide->GetKeyValueEx64(key, name, type, data, size)
                : reg->GetKeyValue(key, name, type, data, size);
  };
  for (int i = 0; i < 5; ++i) {
    std::wstring name = PlaceName(i);
    DWORD type = 0, size = 0;
    // The non-strict read returns success for a missing value and sets its type to 0, so the
    // result alone would let gaps through. The type test is what skips them.
    if (!read(name, &type, nullptr, &size) || type == 0) continue;
    _REG_VALUE_ record;
    std::memset(&record, 0, sizeof record);
    record.type = type;
    int ok;
    if (type == REG_DWORD) {
      DWORD capacity = sizeof record.number;
      ok = read(name, &type, reinterpret_cast<BYTE*>(&record.number), &capacity);
    } else {
      // At least one byte is needed even for an empty value, because a failing read writes a zero
      // to data[0].
      std::vector<BYTE> data(size ? size : 1, 0);
      DWORD got = size;
      ok = read(name, &type, data.data(), &got);
      if (got <= sizeof record.text) std::memcpy(record.text, data.data(), got);
      record.size = got;
    }
    std::string narrow;
    DiskUtil::WCharToMByte(name, narrow);
    // Copying one byte less than the array leaves the last zero from memset in place, so the name
    // stays terminated.
    std::strncpy(record.name, narrow.c_str(), sizeof record.name - 1);
    if (ok) records.push_back(record);
  }
  return 1;
}

// Deletes from the registry but leaves records as it was. ReplacePlaces relies on this: the old
// entry can still be found in the list and its place used again.
int CExternAppInterface::DeleteTavIconKey(CSysRegIOCtrl* reg,
                                          const std::vector<_REG_VALUE_>& records,
                                          const std::wstring& key) {
  if (!reg) return 0;
  for (const _REG_VALUE_& r : records)
    if (r.type == REG_SZ && IsProductEntryText(RecordText(r))) reg->DeleteValue(key, RecordName(r));
  return 1;
}

// Size and bytes must both match, so an entry stored without its NUL or with another tail is not
// found. On failure index is -1 and must not be used as a position.
int CExternAppInterface::IsExistTavCommDlgIcon(const std::vector<_REG_VALUE_>& records,
                                               int& index) {
  for (size_t i = 0; i < records.size(); ++i) {
    const _REG_VALUE_& r = records[i];
    if (r.type == REG_SZ && r.size == kPlaceBytes &&
        std::memcmp(r.text, regkeys::kProductPlace, kPlaceBytes) == 0) {
      index = static_cast<int>(i);
      return 1;
    }
  }
  index = -1;
  return 0;
}

int CExternAppInterface::IsExistSpecifyValue(const std::vector<_REG_VALUE_>& records, DWORD number,
                                             int& index) {
  for (size_t i = 0; i < records.size(); ++i) {
    // The type test matters for number 0, the desktop: string records also have number 0, because
    // ReadPlaces zeroes the record and fills that field for REG_DWORD alone.
    if (records[i].type == REG_DWORD && records[i].number == number) {
      index = static_cast<int>(i);
      return 1;
    }
  }
  index = 0;
  return 0;
}

// Picks the record to give up when the places are full: the product's own entry, else the first
// number found in the order 18, 8, 0, 5, 17, else record 0. With 8, 0, 5, 17 and a foreign string
// there is no 18, so the record holding 8 goes.
int CExternAppInterface::FindReplaceIndex(const std::vector<_REG_VALUE_>& records) {
  int index = -1;
  if (IsExistTavCommDlgIcon(records, index)) return index;
  for (DWORD number : {kNetwork, kRecent, kDesktop, kDocuments, kComputer})
    if (IsExistSpecifyValue(records, number, index)) return index;
  return 0;
}

// Gives the name of the product's exact entry if there is one, else the lowest free name: Place0,
// Place1 and Place3 give Place2. Empty when the five names are taken by others.
std::wstring CExternAppInterface::FindDeficiencySubItem(const std::vector<_REG_VALUE_>& records) {
  int index = -1;
  if (IsExistTavCommDlgIcon(records, index)) return RecordName(records[static_cast<size_t>(index)]);
  for (int i = 0; i < 5; ++i) {
    std::wstring name = PlaceName(i);
    bool taken = false;
    for (const _REG_VALUE_& r : records) taken = taken || RecordName(r) == name;
    if (!taken) return name;
  }
  return std::wstring();
}

// The accessor's real type decides the view written to, not a flag from the caller. The name is
// remembered whatever the write returned; UndoModifyCommDlgIcon reads the value again before it
// deletes.
int CExternAppInterface::RegSetTavKeyValue(CSysRegIOCtrl* reg, const std::wstring& key,
                                           const std::wstring& name) {
  if (!reg) return 0;
  reg->DeleteValue(key, name);
  const BYTE* data = reinterpret_cast<const BYTE*>(regkeys::kProductPlace);
  int ok;
  if (auto* wide = dynamic_cast<CSysRegIOCtrlEx64*>(reg))
    ok = wide->SetKeyValueEx64(key, name, REG_SZ, data, kPlaceBytes);
  else
    ok = reg->SetKeyValue(key, name, REG_SZ, data, kPlaceBytes);
  Remember(name);
  return ok;
}

// The records are read before the deletion, and the choice of the target works on that earlier
// list. Fewer than five records mean a gap can be filled without displacing another place.
int CExternAppInterface::ReplacePlaces(CSysRegIOCtrl* reg, bool view64, const std::wstring& key) {
  std::vector<_REG_VALUE_> records;
  ReadPlaces(reg, view64, key, records);
  DeleteTavIconKey(reg, records, key);
  std::wstring target;
  if (records.size() < 5) {
    target = FindDeficiencySubItem(records);
    if (target.empty()) target = PlaceName(0);
  } else {
    target = RecordName(records[static_cast<size_t>(FindReplaceIndex(records))]);
  }
  return RegSetTavKeyValue(reg, key, target);
}

// Fills a new key: Place0 to Place3 get the numbers 8, 0, 5 and 17, and Place4 gets the product.
// Only the result of the product's write is returned.
int CExternAppInterface::WriteDefaultPlaces(CSysRegIOCtrl* reg, bool view64,
                                            const std::wstring& key) {
  if (!reg) return 0;
  auto* wide = view64 ? static_cast<CSysRegIOCtrlEx64*>(reg) : nullptr;
  auto write = [&](const std::wstring& name, DWORD type, const BYTE* data, DWORD size) {
    return wide ? wide->SetKeyValueEx64(key, name, type, data, size)
                : reg->SetKeyValue(key, name, type, data, size);
  };
  const DWORD defaults[4] = {kRecent, kDesktop, kDocuments, kComputer};
  for (int i = 0; i < 4; ++i)
    write(PlaceName(i), REG_DWORD, reinterpret_cast<const BYTE*>(&defaults[i]), sizeof(DWORD));
  int ok = write(PlaceName(4), REG_SZ, reinterpret_cast<const BYTE*>(regkeys::kProductPlace),
                 kPlaceBytes);
  Remember(PlaceName(4));
  return ok;
}

int CExternAppInterface::UndoModifyCommDlgIcon() {
  CSysRegIOCtrl* reg = TakeRegistryAccessor(nullptr);
  if (!reg) return 0;
  // The name lives in this process alone, so without an earlier write here there is nothing to
  // undo, and that counts as success.
  std::wstring name = Remembered();
  if (name.empty()) return 1;
  // Only the product's own entry goes: the value may have been given to another place since.
  DWORD type = 0, size = 0;
  // The strict read is needed because the ordinary one reports success for a missing value.
  if (!reg->GetKeyValueStrictly(regkeys::kPlacesBarKey, name, &type, nullptr, &size) ||
      type != REG_SZ)
    return 1;
  // One extra zeroed element ends the text even if the value was stored without a NUL.
  std::vector<wchar_t> text(size / sizeof(wchar_t) + 1, 0);
  DWORD capacity = size;
  if (reg->GetKeyValueStrictly(regkeys::kPlacesBarKey, name, &type,
                               reinterpret_cast<BYTE*>(text.data()), &capacity) &&
      IsProductEntryText(text.data()))
    reg->DeleteValue(regkeys::kPlacesBarKey, name);
  return 1;
}

}  // namespace VurUrar
