#pragma once
// The desktop client's per-user facts under the product key
// "HKEY_CURRENT_USER\Software\Zenvoro\TavlenDesk": the sync folder ("SyncPath_<account>",
// text) and sync mode ("SyncMode_<account>", number) of each account, the installation id
// ("Guid"), and the "CreateLink" and "FirstUse" switches; the list of sync folders with the
// folders of their engine databases; and the product's entry in the Places bar of the file
// dialogs.
//
// Every method works through the process-wide registry accessor (CSysRegIOCtrl), made on
// first use and kept for the life of the process.  Results are 1 for success, 0 for failure.
#include <cstdint>
#include <string>
#include <vector>

#include "common/RegistryAccess.h"
#include "common/SharedConstants.h"
#include "common/shared_export.h"

namespace VurUrar {

// One value of the Places bar as read.
struct TAVLEN_SHARED_EXPORT _REG_VALUE_ {
  DWORD type;                // registry type (REG_SZ 1, REG_DWORD 4)
  DWORD number;              // data of a REG_DWORD value
  unsigned char text[1024];  // data of any other type; zero when it exceeds 1024 bytes
  DWORD size;                // data size in bytes (0 for REG_DWORD)
  char name[1024];           // the value name, UTF-8, NUL-terminated
};

class TAVLEN_SHARED_EXPORT CExternAppInterface {
 public:
  CExternAppInterface();
  ~CExternAppInterface();

  static int CreateGuidToReg();
  static std::wstring GetGuidFromReg();
  static int SetCreatLinkToReg(int value);
  // Strict: a missing value gives 0 with value 0; a stored 2 or more gives 0, value untouched.
  static int GetCreateLinkFromReg(int& value);
  static int SetFirstUseToReg(int value);
  // Lenient: a missing value gives 1 with value 0; a missing key 0 with value 0.
  static int GetFirstUseFromReg(int& value);

  int SaveSyncPathToReg(const std::wstring& name, const std::wstring& path);
  // 0 when name is empty or the key is missing (path untouched); else 1, with path the value's
  // text or empty when there is none.
  int GetSyncPathFromReg(const std::wstring& name, std::wstring& path);
  int SaveSyncModeToReg(const std::wstring& name, const uint32_t& mode);
  // A missing value gives 1 and leaves mode at 0; a stored 2 or more gives 0 with mode set.
  int GetSyncModeFromReg(const std::wstring& name, uint32_t& mode);

  // One entry in each list per "SyncPath..." value: the folder of the engine's databases and
  // the sync folder in lower case.  0 when the product key does not open.
  int EnumSyncPathsFromReg(std::vector<std::wstring>& dbFolders,
                           std::vector<std::wstring>& syncFolders);
  // syncFolder + "/.kalder/" + the account part of the value name + "/.kalder/"; empty for a
  // name of 9 characters or fewer.
  std::wstring GetWholeDBPath(const std::wstring& name, const std::wstring& syncFolder);

  // Puts the product's entry into the Places bar; always 1.
  int ModifyCommDlgIcon();
  // Removes the entry that ModifyCommDlgIcon wrote in this process; 0 when no accessor exists.
  int UndoModifyCommDlgIcon();

 private:
  int ModifyCommDlgIconWow32(const std::wstring& key);
  int ModifyCommDlgIconWow64(const std::wstring& key);
  int ReplaceCommDlgIcon32(CSysRegIOCtrl* reg, const std::wstring& key);
  int ReplaceCommDlgIcon64(CSysRegIOCtrlEx64* reg, const std::wstring& key);
  int SetDefualCommDlgIcon32(CSysRegIOCtrl* reg, const std::wstring& key);
  int SetDefualCommDlgIcon64(CSysRegIOCtrlEx64* reg, const std::wstring& key);
  int GetOldCommDlgIcon32(CSysRegIOCtrl* reg, const std::wstring& key,
                          std::vector<_REG_VALUE_>& records);
  int GetOldCommDlgIcon64(CSysRegIOCtrlEx64* reg, const std::wstring& key,
                          std::vector<_REG_VALUE_>& records);
  int DeleteTavIconKey(CSysRegIOCtrl* reg, const std::vector<_REG_VALUE_>& records,
                       const std::wstring& key);
  int IsExistTavCommDlgIcon(const std::vector<_REG_VALUE_>& records, int& index);
  int IsExistSpecifyValue(const std::vector<_REG_VALUE_>& records, DWORD number, int& index);
  int FindReplaceIndex(const std::vector<_REG_VALUE_>& records);
  std::wstring FindDeficiencySubItem(const std::vector<_REG_VALUE_>& records);
  int RegSetTavKeyValue(CSysRegIOCtrl* reg, const std::wstring& key, const std::wstring& name);

  // Shared by the two views.
  int ReadPlaces(CSysRegIOCtrl* reg, bool view64, const std::wstring& key,
                 std::vector<_REG_VALUE_>& records);
  int ReplacePlaces(CSysRegIOCtrl* reg, bool view64, const std::wstring& key);
  int WriteDefaultPlaces(CSysRegIOCtrl* reg, bool view64, const std::wstring& key);
};

namespace regkeys {
// The product key and the Places bar key.
extern TAVLEN_SHARED_EXPORT const wchar_t kProductKey[];
using SharedNames::kPlacesBarKey;
// The Places bar entry of the product (81 characters) and the prefix that marks any entry of it.
extern TAVLEN_SHARED_EXPORT const wchar_t kProductPlace[];
extern TAVLEN_SHARED_EXPORT const wchar_t kProductPlacePrefix[];
}  // namespace regkeys

// The registry accessor of these classes: the registered instance, or one made here (and kept
// for the life of the process).  view64 is set when the 64-bit view operations are to be used
// (the process runs under WOW64); the result is then a CSysRegIOCtrlEx64 or null.
CSysRegIOCtrl* TakeRegistryAccessor(bool* view64);

}  // namespace VurUrar
