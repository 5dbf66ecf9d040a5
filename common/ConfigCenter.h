#pragma once
// The configuration centre: the process-wide holder of the signed-in account's state (account
// number and nickname, quota and membership figures, the service's user-information and
// sync-folder replies, progress flags, the sync folder, the device id, the texts of the
// service's error codes and values of the cloud configuration).  A process has at most one
// instance, created at sign-in and reached through GetSingletonPtr (null before the first
// sign-in); Initialize then opens the account's option file ("<uin>.cfg" in the product's data
// folder).  The command framework reads the command start delay: the delay after which a
// command's delayed progress notification is raised.
//
// Besides keeping state, the centre keeps the error texts in "ErrorBundleServer.xml", derives
// the device id from the first network adapter's hardware address (kept in "tavc.db"), and
// publishes the sync folder to the shell extensions in the named shared block
// kShellShareName: 520 bytes, the path as UTF-16LE from byte 0, zero-filled and always
// terminated.
//
// Locks: error texts, device id, and the option file's opening.  The plain state fields carry
// no lock: each is written by the component that owns the matching event.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/CloudRecords.h"
#include "common/ConfigBase.h"
#include "common/Singleton.h"
#include "common/shared_export.h"

namespace VurUrar {

class CCommonDB;

// An error-code tip of the cloud configuration: name, parts and the last part.
struct _ParamsErrTips {
  std::wstring strName;
  std::vector<std::wstring> vecParams;
  std::wstring strLast;
};

class TAVLEN_SHARED_EXPORT CConfigCenter : public CConfigBase, public Singleton<CConfigCenter> {
 public:
  static constexpr uint32_t kDefaultCommandStartDelay = 3000;
  static constexpr size_t kShellShareBytes = 520;
  static const wchar_t kShellShareName[];
  static const wchar_t kErrorBundleName[];

  CConfigCenter();
  virtual ~CConfigCenter();
  CConfigCenter(const CConfigCenter&) = delete;
  CConfigCenter& operator=(const CConfigCenter&) = delete;

  // Resets the account state and opens "<uin>.cfg": 0 when it opened, -1 otherwise.
  int Initialize(int64_t uin, const std::wstring& nickName);

  // --- error texts ---
  // 1 when the code has a text (copied out and remembered for the bundle), else 0.
  int GetErrCodeInfo(int code, std::wstring& text);
  void SetErrCodeInfo(int code, const std::wstring& text);
  // Reads the bundle, then sets the built-in texts over it.
  void LoadErrCodeOfServer();
  // Writes the texts asked for since the load to the bundle and drops the loaded texts.
  void SaveErrCodeOfServer();
  // <application data>/Zenvoro/TavlenDesk/ErrorBundleServer.xml
  static std::wstring GetErrorBundlePath();

  // --- device id ---
  std::wstring GetDeviceID();
  void SetDeviceID(const std::wstring& id) { m_strDeviceID = id; }
  // Hardware addresses of the network adapters in system order (tests replace the source).
  typedef std::vector<std::vector<unsigned char>> (*AdapterLister)();
  static void SetAdapterListerForTesting(AdapterLister lister);

  // --- the sync folder for the shell extensions ---
  // 1 when published; a path of 260 UTF-16 units or more is refused (block zeroed, 0).
  int ShareSyncPathToShell(const std::wstring& path);
  // Lets go of the block: it is gone once no process holds it (sign-out, quit).
  void DeleteShareMemory();
  int GetSyncPath(std::wstring& path) { return GetUserOption(L"sync_path", path); }
  // 1 on the first call for this user (the marker key is then created), else 0.
  int IsRunnngFirstly();
  // The create-link flag of the product key (1 when unset, which is then written).  These two
  // and SaveSyncPathToReg go through CExternAppInterface, the registry's sync-path helpers,
  // and are defined beside them (ConfigCenterLinks.cpp).
  int IsNeedCreateFolderLink();
  void SetNeedCreateFolderLink(int create);

  // --- cloud configuration ---
  void SetCloudConfigKeyValue(std::vector<NetAPI::CCloudConfigItem> items);
  const _ParamsErrTips* GetParamsKeyValue(std::wstring name);
  int ShowErrorTipsYellowBar(std::wstring name);

  // --- identifier ---
  void SetID(uint32_t n);
  const unsigned char* GetID() const { return m_ID; }

  static int IsInitComplete2();

  // --- plain state ---
  int64_t GetUin() const { return m_llUin; }
  std::wstring GetNickName() const { return m_strNickName; }
  std::string Get2ndSignature() const { return m_str2ndSignature; }
  void Set2ndSignature(const std::string& s) { m_str2ndSignature = s; }
  uint32_t GetUserStatus() const { return m_dwUserStatus; }
  void SetUserStatus(uint32_t v) { m_dwUserStatus = v; }
  uint32_t GetUserLeftDays() const { return m_dwUserLeftDays; }
  void SetUserLeftDays(uint32_t v) { m_dwUserLeftDays = v; }
  int IsVip() const { return m_bVip; }
  void SetVip(int v) { m_bVip = v; }
  int IsSuperVip() const { return m_bSuperVip; }
  void SetSuperVip(int v) { m_bSuperVip = v; }
  int64_t GetUsedSpace() const { return m_llUsedSpace; }
  void SetUsedSpace(int64_t v) { m_llUsedSpace = v; }
  int64_t GetTotalSpace() const { return m_llTotalSpace; }
  void SetTotalSpace(int64_t v) { m_llTotalSpace = v; }
  int IsInitComplete() const { return m_bInitComplete; }
  void SetInitComplete(int v) { m_bInitComplete = v; }
  int IsMountComplete() const { return m_bMountComplete; }
  void SetMountComplete(int v) { m_bMountComplete = v; }
  int IsSyncComplete() const { return m_bSyncComplete; }
  void SetSyncComplete(int v) { m_bSyncComplete = v; }
  int GetStartCMD() const { return m_nStartCMD; }
  void SetStartCMD(int v) { m_nStartCMD = v; }
  int GetServerSyncPathChanged() const { return m_bServerSyncPathChanged; }
  void SetServerSyncPathChanged(int v) { m_bServerSyncPathChanged = v; }
  int IsOlderDbWithoutConfig() const { return m_bOlderDbWithoutCfg; }

  tavlen::mobox::__tag_user_info_get_rsp GetDiskUserInfo() const { return m_diskUserInfo; }
  void SetDiskUserInfo(const tavlen::mobox::__tag_user_info_get_rsp& info) {
    m_diskUserInfo = info;
  }
  tavlen::mobox::__tag_file_max_info& file_max_info() { return m_diskUserInfo.file_max_info; }
  tavlen::mobox::__tag_user_info& user_info() { return m_diskUserInfo.user_info; }
  tavlen::mobox::__tag_batch_max_info& batch_max_info() { return m_diskUserInfo.batch_max_info; }
  tavlen::mobox::__tag_tavlen_vip_info& tavlen_vip_info() { return m_diskUserInfo.tavlen_vip_info; }
  tavlen::mobox::__tag_terminal_info& vip_terminal_info() {
    return m_diskUserInfo.vip_terminal_info;
  }
  tavlen::mobox::__tag_terminal_info& terminal_info() { return m_diskUserInfo.terminal_info; }
  // The members' record for a member of the paid service, else the other.
  tavlen::mobox::__tag_terminal_info& cur_terminal_info() {
    return m_diskUserInfo.tavlen_vip_info.tavlen_vip ? m_diskUserInfo.vip_terminal_info
                                                     : m_diskUserInfo.terminal_info;
  }
  tavlen::mobox::__tag_sync_dir_create_rsp& GetDirCreateInfo() { return m_dirCreateInfo; }
  void SetDirCreateInfo(const tavlen::mobox::__tag_sync_dir_create_rsp& info) {
    m_dirCreateInfo = info;
  }

  std::wstring GetCurrentSyncPath() const { return m_strCurrentSyncPath; }
  void SetCurrentSyncPath(const std::wstring& path) { m_strCurrentSyncPath = path; }
  void GetUnsyncPath(std::vector<std::wstring>& out) const { out = m_vecUnsyncPath; }
  void SetUnsyncPath(const std::vector<std::wstring>& paths) { m_vecUnsyncPath = paths; }
  uint32_t GetProviderId() const { return m_dwProviderId; }
  std::wstring GetProviderDeviceId() const { return m_strProviderDeviceId; }
  void SetProviderDeviceId(const std::wstring& id) { m_strProviderDeviceId = id; }

  // The service's notice documents (UTF-8 JSON, empty when none was stored) and the buy-space
  // switch, stored by whoever receives them from the service.
  std::string GetServerFreezingTips() const { return m_strServerFreezingTips; }
  void SetServerFreezingTips(const std::string& v) { m_strServerFreezingTips = v; }
  std::string GetServiceAdjustTips() const { return m_strServiceAdjustTips; }
  void SetServiceAdjustTips(const std::string& v) { m_strServiceAdjustTips = v; }
  std::string GetServiceAdjustTipsVipRenewal() const { return m_strServiceAdjustTipsVipRenewal; }
  void SetServiceAdjustTipsVipRenewal(const std::string& v) { m_strServiceAdjustTipsVipRenewal = v; }
  std::wstring GetSpaceBuyStr() const { return m_strSpaceBuy; }
  void SetSpaceBuyStr(const std::wstring& v) { m_strSpaceBuy = v; }
  // Values the service may configure later; fixed here.
  std::string GetReportStrategy() const { return std::string(); }
  std::string GetRetryConfig() const { return std::string(); }
  std::string GetServerHungConfig() const { return std::string(); }
  std::string GetVipUins() const { return std::string(); }
  uint32_t GetFuctuateCount() const { return 10; }
  uint32_t GetFuctuateRate() const { return 30; }
  uint32_t GetSyncInterval() const { return 3600; }
  uint64_t GetUploadLimitSize() const { return 104857600; }
  uint64_t GetDownloadLimitSize() const { return 104857600; }
  std::wstring GetActiveIp() const { return std::wstring(); }

  // The open-with list of the UI process (nothing is listed in this library).
  void FreeOpenWithList() { m_mapOpenWith.clear(); }
  void GetOpenWithList() {}
  void Save() {}

  // Milliseconds; written at construction and by every reset of the account state.
  uint32_t m_dwCommandStartDelay = kDefaultCommandStartDelay;

 protected:
  // Restores the account state's defaults.
  void ResetConfig();
  int InitUserConfigDB();
  std::wstring GetLocalFirstMacAddr();
  std::wstring GetMacAddrAsDevID();
  std::wstring CreateRandMacAddr();
  // Both on a database opened with InitInTransaction.
  std::wstring ReadDeviceIDFromDB(CCommonDB& db);
  void WriteDeviceIDToDB(CCommonDB& db, const std::wstring& id);
  // Stores the folder above "<...>/<uin>" of the path as the product's "SyncPath" value.
  int SaveSyncPathToReg(const std::wstring& path);

 private:
  int64_t m_llUin = 0;
  std::string m_strServerFreezingTips;
  std::string m_strServiceAdjustTips;
  std::string m_strServiceAdjustTipsVipRenewal;
  std::wstring m_strSpaceBuy;
  std::wstring m_strNickName;
  unsigned char m_ID[16] = {};
  std::string m_str2ndSignature;
  uint32_t m_dwUserStatus = 0;
  uint32_t m_dwUserLeftDays = 0;
  int m_bVip = 0;
  int m_bSuperVip = 0;
  int64_t m_llUsedSpace = 0;
  int64_t m_llTotalSpace = 0;
  int m_bInitComplete = 0;
  int m_bMountComplete = 0;
  int m_bSyncComplete = 0;
  int m_nStartCMD = 0;
  int m_bServerSyncPathChanged = 0;
  int m_bOlderDbWithoutCfg = 0;
  tavlen::mobox::__tag_user_info_get_rsp m_diskUserInfo;
  tavlen::mobox::__tag_sync_dir_create_rsp m_dirCreateInfo;
  std::wstring m_strCurrentSyncPath;
  std::vector<std::wstring> m_vecUnsyncPath;
  std::wstring m_strDeviceID;
  uint32_t m_dwProviderId = 1;
  std::wstring m_strProviderDeviceId;

  std::recursive_mutex m_errLock;
  std::map<int, std::wstring> m_mapErrCode;
  std::map<int, std::wstring> m_mapUsedErrCode;
  int m_bErrCodeLoaded = 0;
  std::map<std::wstring, _ParamsErrTips> m_mapParamsErrTips;
  std::set<std::wstring> m_setYellowBar;

  std::mutex m_deviceLock;
  void* m_hShareMemory = nullptr;  // the named mapping, owned
  std::map<std::wstring, std::vector<void*>> m_mapOpenWith;
};

}  // namespace VurUrar
