#pragma once
// CConfigData: the settings of the signed-in account in the UI process.  The login manager makes
// it once (new, when GetSingletonPtr() is null), binds it with Initialize at each sign-in and then
// fills the nine service texts; it lives to the end of the process.
//
// Where each setting lives:
// - the sync folder and sync mode of each account: the product key
//   "HKEY_CURRENT_USER\Software\Zenvoro\TavlenDesk", values "SyncPath_<uin>" and
//   "SyncMode_<uin>" (CExternAppInterface);
// - the account's UI options: the per-account option file "<uin>.cfg" in the product's data
//   folder (the object is itself a CConfigBase with its own connection to it);
// - "rootPath" (per user) and "FirstRun" (all users) in section "platform" of the settings
//   service; the wildcard list of the account (WildcardsConfig.h);
// - the sync folder's place in the file manager: a GTK bookmark (LinkSyncFolder and its kin,
//   ConfigDataLinks.cpp), and the configuration centre's block that the file manager's menu
//   reads, published at sign-in and at every new folder (PublishSyncFolder).
//
// The default sync folder is "$HOME/<text SyncRootPath>/<uin>"; its parent is the root path.
// Getters of stored options start from the caller's value, which stays when nothing is stored.
// Setters with an argument change the cached value (and mark it for the next save) only when it
// differs; their forms without argument write the cached value at once.  UI thread only.
#include <boost/signals2.hpp>

#include <cstdint>
#include <map>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "base/TimeLockEvent.h"
#include "common/ConfigBase.h"
#include "common/Singleton.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

class TAVLEN_FRONTEND_EXPORT CConfigData : public Singleton<CConfigData>,
                                           public boost::signals2::trackable,
                                           public CConfigBase {
 public:
  typedef boost::signals2::signal<void(int)> SerializeCompleteEvent;
  typedef boost::signals2::signal<void(CZentStringW, unsigned long, unsigned long, int&)>
      SetHotKeyEvent;

  CConfigData();
  ~CConfigData() override;

  // Binds the object to the account: 0, or -1 when the option file cannot be opened (the sync
  // path and mode are read and the folder's place is written all the same).
  int Initialize(int64_t uin, const CZentStringW& nickname);
  // Non-zero: saves the changed options; 0: loads them (and the root path and hot keys).
  void Serialize(int save);

  // Sync folder and mode.
  int GetSyncPath(CZentStringW& path) const;
  void SetSyncPath(const CZentStringW& path);
  int SetSyncPath();
  int GetSyncMode(unsigned long& mode) const;
  void SetSyncMode(unsigned long& mode);
  // 1 when the option "SyncPathHasMoved" is "1".
  int TavlenMirrorPathHasChanged();

  // Cached options, saved by Serialize or by the forms without argument.
  void SetAutoSync(int value);
  int SetAutoSync();
  void SetNoConfirmOnClose(int value);
  int SetNoConfirmOnClose();
  void SetQuitOnClose(int value);
  int SetQuitOnClose();
  void SetUnSyncPaths(const CZentStringW& paths);
  int SetUnSyncPaths();
  // Ignored when any value is negative.  The order is left, right, top, bottom.
  void SetMainFrameRect(int left, int right, int top, int bottom);
  int SetMainFrameRect();
  int GetMainFrameRect(int& left, int& right, int& top, int& bottom);
  int IsConfirmOnClose() const { return m_nNoConfirmOnClose == 0; }
  int IsMinimizeOnClose() const { return m_nQuitOnClose == 0; }
  int NeverRunBefore() const { return m_nNeverRunBefore; }
  int IsHotKeyEnable() const { return m_nHotKeyEnable; }
  void EnableHotKey(int enable) { m_nHotKeyEnable = enable; }

  // Options read and written straight through the store.
  int GetAutoSync(int& value);
  int GetFirstTime(int& value);
  int SetFirstTime(int value);
  int GetNoConfirmOnClose(int& value);
  int GetQuitOnClose(int& value);
  int GetShowLoginWizard(int& value);
  int SetShowLoginWizard(int value);
  int GetYellowBarTipsId(int& value);
  int SetYellowBarTipsId(int value);
  int GetDisableList(CZentStringW& value);
  int SetDisableList(const CZentStringW& value);
  int GetSwitchClip(CZentStringW& value);
  int SetSwitchClip(const CZentStringW& value);
  int GetTryClip(CZentStringW& value);
  int SetTryClip(const CZentStringW& value);
  int GetSyncCompleteBubbleOn(CZentStringW& value);
  int SetSyncCompleteBubbleOn(const CZentStringW& value);
  int GetSyncPathHasMoved(CZentStringW& value);
  int SetSyncPathHasMoved(const CZentStringW& value);
  int GetUnSyncPaths(CZentStringW& value);
  int GetTavlenRootPath(CZentStringW& value);
  int SetTavlenRootPath(const CZentStringW& value);

  // Hot keys: modifiers in the hot-key control's flags (shift 1, control 2, alt 4), stored as
  // (modifiers << 16) | key under the hot key's name.
  int GetHotKey(const CZentStringW& name, uint16_t& modifiers, uint16_t& key);
  int SetHotKey(const CZentStringW& name, uint16_t modifiers, uint16_t key);
  // Emits the hot-key event with modifiers 0 and key 0 for every known hot key.
  void ClearHotKey();

  // "$HOME/<folder name>/<uin>" for index 0 (the only place there is); empty otherwise.
  CZentStringW GetDefaultFolderPath(int index);
  const CZentStringW& GetRootName();
  void SetRootName(const CZentStringW& name) { m_strRootName = name; }
  CZentStringW GetHostName() const { return m_strHostName; }
  void SetHostName(const CZentStringW& name) { m_strHostName = name; }

  // The sync folder's place in the file manager (ConfigDataLinks.cpp).
  void LinkSyncFolder(const CZentStringW& path);
  void UnlinkSyncFolder();
  // The sync folder in the configuration centre's block for the file manager's menu (let go
  // when there is none); WithdrawSyncFolder lets go of it (sign-out, quit).
  void PublishSyncFolder();
  void WithdrawSyncFolder();
  void CreateSyncFolderNamespace();
  void DeleteSyncFolderNamespace();
  int IsSyncFolderNamespaceExists();

  // The account's wildcard list.
  std::vector<CZentStringW> GetWildcardsConfig();
  void SetWildcardsConfig(const std::vector<CZentStringW>& patterns);

  // Plain values.
  const CZentStringW& GetLocalPath() const { return m_strFolderName; }
  void SetLocalPath(const CZentStringW& name) { m_strFolderName = name; }
  const CZentStringW& GetServerUrl() const { return m_strServerUrl; }
  void SetServerUrl(const CZentStringW& v) { m_strServerUrl = v; }
  const CZentStringW& GetUpgradeServerUrl() const { return m_strUpgradeServerUrl; }
  void SetUpgradeServerUrl(const CZentStringW& v) { m_strUpgradeServerUrl = v; }
  const CZentStringW& GetDownloadUrl() const { return m_strDownloadUrl; }
  void SetDownloadUrl(const CZentStringW& v) { m_strDownloadUrl = v; }
  const CZentStringW& GetDownloadUrlNoPort() const { return m_strDownloadUrlNoPort; }
  void SetDownloadUrlNoPort(const CZentStringW& v) { m_strDownloadUrlNoPort = v; }
  const CZentStringW& GetDownloadReferer() const { return m_strDownloadReferer; }
  void SetDownloadReferer(const CZentStringW& v) { m_strDownloadReferer = v; }
  void SetDownloadExt(const CZentStringW& v) { m_strDownloadExt = v; }
  const CZentStringW& GetCopyPrefix() const { return m_strCopyPrefix; }
  void SetCopyPrefix(const CZentStringW& v) { m_strCopyPrefix = v; }
  const CZentStringW& GetNCopyPrefix() const { return m_strNCopyPrefix; }
  void SetNCopyPrefix(const CZentStringW& v) { m_strNCopyPrefix = v; }
  const CZentStringW& GetCollisonPrefix() const { return m_strCollisonPrefix; }
  void SetCollisonPrefix(const CZentStringW& v) { m_strCollisonPrefix = v; }
  int GetKeyType() const { return m_nKeyType; }
  void SetKeyType(int v) { m_nKeyType = v; }
  int GetRunningState() const { return m_nRunningState; }
  void SetRunningState(int v) { m_nRunningState = v; }
  int64_t GetUin() const { return m_llUin; }

  boost::signals2::connection SubscribeOnSerializeComplete(
      const SerializeCompleteEvent::slot_type& slot);
  boost::signals2::connection SubscribeOnSetHotKey(const SetHotKeyEvent::slot_type& slot);

 protected:
  int InitUserConfigDB();
  CZentStringW GetSyncPathKey() const;
  CZentStringW GetSyncModeKey() const;
  // "$HOME/<folder name>", created when missing; empty when it cannot be a folder.
  CZentStringW BuildDefaultSyncPath();
  CZentStringW GetLocalHostName() const;
  void InitHotkeys();
  // Section "platform" of the settings service, per user (texts) or for all users (numbers); a
  // missing value is created empty (0) first.  A failure leaves the output alone.
  void ReadValue(const char* name, CZentStringW& value);
  void ReadAllUserValue(const char* name, int& value);

 private:
  struct HotKey {
    CZentStringW name;
    uint16_t modifiers = 0;
    uint16_t key = 0;
  };

  int ReadText(const wchar_t* option, CZentStringW& value);
  int WriteText(const wchar_t* option, const CZentStringW& value);

  SerializeCompleteEvent m_evSerializeComplete;
  SetHotKeyEvent m_evSetHotKey;
  int m_nFirstTime = 1;
  int m_nHotKeyEnable = 1;
  int m_nDirty = 0;
  int m_nNeverRunBefore = 1;
  int m_nQuitOnClose = 0;
  int m_nNoConfirmOnClose = 0;
  int m_nAutoSync = 0;  // no meaning before the first load
  CZentStringW m_strSyncPath;
  unsigned long m_ulSyncMode = 0xFFFFFFFFul;
  CZentStringW m_strRootPath;
  CZentStringW m_strHostName;
  int m_nMainFrameLeft = 0;
  int m_nMainFrameRight = 0;
  int m_nMainFrameTop = 0;
  int m_nMainFrameBottom = 0;
  int m_nRunningState = 1;
  int m_nKeyType = 3;
  CZentStringW m_strUnSyncPaths;
  std::map<CZentStringW, HotKey> m_mapHotKeys;
  CZentStringW m_strServerUrl;
  CZentStringW m_strUpgradeServerUrl;
  CZentStringW m_strDownloadUrl;
  CZentStringW m_strDownloadUrlNoPort;
  CZentStringW m_strDownloadReferer;
  CZentStringW m_strDownloadExt;
  CZentStringW m_strCopyPrefix;
  CZentStringW m_strNCopyPrefix;
  CZentStringW m_strCollisonPrefix;
  CZentStringW m_strRootName;
  CZentStringW m_strFolderName;
  CLock m_lock;
  int64_t m_llUin = 0;
  CZentStringW m_strNickName;
  CZentStringW m_strOptionFileName;
};

}  // namespace VurUrar
