/*
 * Sets up and tears down the state of the signed-in account. Construction applies defaults, reads
 * the provider from the registry and loads the error texts; signing in resets the account state,
 * stores the account number and opens the option file named after it. That number also goes into
 * the identifier, which therefore has to be built after sign-in. Destruction saves the error texts
 * before their maps are cleared.
 */
#include "common/ConfigCenter.h"

#include <cinttypes>
#include <cstdio>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "platform/win/error_codes.h"
#include "platform/win/registry.h"

namespace VurUrar {

namespace {

// The option file's opening, shared by every instance.
std::mutex& InitLock() {
  static std::mutex lock;
  return lock;
}

bool FileExists(const std::wstring& path) {
  return DiskUtil::FileExists(DiskUtil::Utf8FromWS(path));
}

}  // namespace

CConfigCenter::CConfigCenter() {
  ResetConfig();
  // The provider comes from the machine's product key; a value of another type counts as 1.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zenvoro\\TavlenDesk", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof(value);
    // Data longer than the four bytes offered makes the query fail, and the 1 set by ResetConfig
    // stays.
    if (RegQueryValueExW(key, L"Provider", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) == ERROR_SUCCESS) {
      m_dwProviderId = type == REG_DWORD ? value : 1;
    }
    RegCloseKey(key);
  }
  std::lock_guard<std::recursive_mutex> guard(m_errLock);
  m_mapErrCode.clear();
  m_mapUsedErrCode.clear();
  LoadErrCodeOfServer();
}

CConfigCenter::~CConfigCenter() {
  {
    std::lock_guard<std::recursive_mutex> guard(m_errLock);
    // The bundle is written from the remembered texts, so this must precede the clearing below.
    if (m_bErrCodeLoaded) SaveErrCodeOfServer();
  }
  DestroyUserConfigDb();
  DeleteShareMemory();
  std::lock_guard<std::recursive_mutex> guard(m_errLock);
  m_mapErrCode.clear();
  m_mapUsedErrCode.clear();
}

void CConfigCenter::ResetConfig() {
  // The reply's numbers go back to their defaults; its result, strings and the fields the
  // service sends only once keep their values.
  tavlen::mobox::__tag_user_info_get_rsp& r = m_diskUserInfo;
  const tavlen::mobox::__tag_user_info_get_rsp fresh;
  r.file_max_info = fresh.file_max_info;
  tavlen::mobox::__tag_user_info& u = r.user_info;
  u.server_time = 0;
  u.user_ctime = u.user_mtime = u.index_number = u.used_space = 0;
  u.total_space = u.dir_total = u.file_total = 0;
  u.is_pwd_open = u.is_new_user = false;
  r.batch_max_info = fresh.batch_max_info;
  tavlen::mobox::__tag_tavlen_vip_info& v = r.tavlen_vip_info;
  v.tavlen_vip = v.old_tavlen_vip = v.old_super_vip = v.is_post_pay = false;
  v.tavlen_begin_time = v.tavlen_end_time = v.super_vip_begin_time = v.super_vip_end_time = 0;
  v.super_vip = 0;
  v.level = 0;
  r.vip_terminal_info = fresh.vip_terminal_info;
  r.terminal_info = fresh.terminal_info;

  m_llUin = 0;
  m_strNickName.clear();
  m_bInitComplete = 0;
  m_bMountComplete = 0;
  m_dwProviderId = 1;
  // With the cached id gone, the next GetDeviceID goes back to the device database.
  m_strDeviceID.clear();
  m_dwCommandStartDelay = kDefaultCommandStartDelay;
}

int CConfigCenter::Initialize(int64_t uin, const std::wstring& nickName) {
  // The reset zeroes the account number and nickname, so it must run before they are stored; the
  // file name is then built from the new number.
  ResetConfig();
  m_llUin = uin;
  m_strNickName = nickName;
  const int opened = InitUserConfigDB();
  TAVLOG(1, L"OmbrixCommon", L"Init user config db result(%d)", opened);
  return opened ? 0 : -1;
}

int CConfigCenter::InitUserConfigDB() {
  std::lock_guard<std::mutex> guard(InitLock());
  wchar_t name[64];
  std::swprintf(name, 64, L"%llu.cfg", static_cast<unsigned long long>(m_llUin));
  m_strFileName = name;
  const std::wstring folder = GetTavlenUserDataPath();
  const std::wstring path = folder + L"/" + m_strFileName;
  std::swprintf(name, 64, L"/%llu.db", static_cast<unsigned long long>(m_llUin));
  const std::wstring uiDb = folder + name;
  // Tested before the open below, which creates the missing .cfg file. For account 10001 the flag
  // is set when 10001.db exists without 10001.cfg.
  if (!FileExists(path) && FileExists(uiDb)) m_bOlderDbWithoutCfg = 1;
  // The qualifier is needed because this class's InitUserConfigDB hides the base's one. The base
  // takes the option lock inside InitLock, so code needing both must keep that order.
  return CConfigBase::InitUserConfigDB(path);
}

int CConfigCenter::IsInitComplete2() {
  CConfigCenter* centre = GetSingletonPtr();
  return centre && centre->m_bInitComplete ? 1 : 0;
}

void CConfigCenter::SetID(uint32_t n) {
  // The second group is a fixed mix of n, the same wherever the identifier is built.
  const uint32_t mixed = n * 2654435761u + 0x7F4A7C15u;
  char first[32];
  // Only the low 32 bits of the account number are used, padded or cut to eight characters: 12345
  // gives "00012345" and 1234567890 gives "12345678".
  std::snprintf(first, sizeof(first), "%08lu",
                static_cast<unsigned long>(static_cast<uint32_t>(m_llUin)));
  first[8] = '\0';
  char text[48];
  std::snprintf(text, sizeof(text), "%s%08lu", first, static_cast<unsigned long>(mixed));
  // Both groups have at least eight digits, so 16 characters are always there to copy. m_ID gets
  // no terminator and must be read by length.
  for (int i = 0; i < 16; ++i) m_ID[i] = static_cast<unsigned char>(text[i]);
}

int CConfigCenter::IsRunnngFirstly() {
  const wchar_t kKey[] = L"SOFTWARE\\Zenvoro\\TavlenDesk\\RunFirstly";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    return 0;
  }
  // A failed creation still returns 1, and the next call then finds no key and returns 1 again.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  return 1;
}

}  // namespace VurUrar
