/*
 * Holds one account's settings in memory and spreads them over an option file per account,
 * registry values for the sync folder and mode, and the "platform" settings section. Initialize
 * comes first, because the file and key names are formed from the account number; Serialize(0)
 * then loads the options and hot keys. Several setters come in pairs: with a value they change the
 * member and set m_nDirty, without one they write the member to the option file. Serialize(1)
 * writes a fixed group of options when m_nDirty is set.
 */
#include "TavlenFrontend/settings/ConfigData.h"

#include <cwchar>

#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/settings/SettingsSection.h"
#include "TavlenFrontend/settings/WildcardsConfig.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"
#include "platform/win/session.h"
#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentDiag.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {

namespace {

const char kPlatformSection[] = "platform";
// This exact spelling is the name of the stored option; a changed one would no longer find hot
// keys already saved.
const wchar_t kClipboardHotKey[] = L"ClipbordHotKey";
constexpr uint16_t kDefaultHotKeyModifiers = 2;  // control
constexpr uint16_t kDefaultHotKey = 0x44;        // D

}  // namespace

CConfigData::CConfigData() : m_strFolderName(ZentLoadString(L"SyncRootPath", L"platform")) {}

CConfigData::~CConfigData() {
  WithdrawSyncFolder();
  CExternAppInterface().UndoModifyCommDlgIcon();
  DestroyUserConfigDb();
}

// ---- binding ----------------------------------------------------------------------------

int CConfigData::Initialize(int64_t uin, const CZentStringW& nickname) {
  // Must be set before anything below: the registry keys and the option file name are formed from
  // it.
  m_llUin = uin;
  m_strNickName = nickname;
  CExternAppInterface reg;
  std::wstring path;
  reg.GetSyncPathFromReg(GetSyncPathKey().Std(), path);
  Tavkit::FrontendLog(1, L"read reg", L"CConfigData::Initialize", L"config data reg path: %ls",
                      path.c_str());
  m_strSyncPath = path;

  // The registry call works on 32 bits, so the mode passes through a copy that starts with the
  // current value.
  uint32_t mode = static_cast<uint32_t>(m_ulSyncMode);
  const int read = reg.GetSyncModeFromReg(GetSyncModeKey().Std(), mode);
  m_ulSyncMode = mode;
  // No mode could be read for this account, yet memory holds a non-zero one, perhaps from an
  // account bound earlier. It falls back to 0, and the 0 is stored for the next start.
  if (!read && m_ulSyncMode != 0) {
    m_ulSyncMode = 0;
    m_nDirty = 1;
    reg.SaveSyncModeToReg(GetSyncModeKey().Std(), 0);
  }
  // The sync folder is linked and published even if the option file did not open; the caller
  // learns of that failure from the -1.
  const int opened = InitUserConfigDB();
  LinkSyncFolder(m_strSyncPath);
  PublishSyncFolder();
  return opened ? 0 : -1;
}

int CConfigData::InitUserConfigDB() {
  // Options and hot keys read for an account signed in before belong to that account's file.
  m_mapIntCache.clear();
  m_mapStringCache.clear();
  m_mapHotKeys.clear();
  // Account 12345 gets "12345.cfg" in the user data folder, so m_llUin must already be set.
  m_strOptionFileName.Format(L"%llu.cfg", static_cast<unsigned long long>(m_llUin));
  const std::wstring folder = GetTavlenUserDataPath();
  return CConfigBase::InitUserConfigDB(folder + L"/" + m_strOptionFileName.Std());
}

// Account 12345 gives "SyncPath_12345", which keeps the folders of several accounts apart.
// GetSyncModeKey follows the same scheme.
CZentStringW CConfigData::GetSyncPathKey() const {
  CZentStringW key;
  key.Format(L"%ls_%llu", L"SyncPath", static_cast<unsigned long long>(m_llUin));
  return key;
}

CZentStringW CConfigData::GetSyncModeKey() const {
  CZentStringW key;
  key.Format(L"%ls_%llu", L"SyncMode", static_cast<unsigned long long>(m_llUin));
  return key;
}

// Non-zero saves, zero loads. A save writes only the options listed here; the sync folder and mode
// went to the registry in their setters, and the window rectangle and unsynced paths have writers
// of their own.
void CConfigData::Serialize(int save) {
  if (save) {
    if (m_nDirty) {
      SetUserOption(L"QuitOnClose", m_nQuitOnClose);
      SetUserOption(L"FirstTime", m_nFirstTime);
      SetUserOption(L"NoConfirmOnClose", m_nNoConfirmOnClose);
      SetUserOption(L"AutoSync", m_nAutoSync);
      SetUserOption(L"TavlenRootPath", m_strRootPath.Std());
      m_nDirty = 0;
    }
    // Raised even when nothing was dirty, so a listener hears of each save. Loading does not raise
    // it.
    m_evSerializeComplete(0);
    return;
  }
  GetUserOption(L"QuitOnClose", m_nQuitOnClose);
  GetUserOption(L"NoConfirmOnClose", m_nNoConfirmOnClose);
  GetUserOption(L"AutoSync", m_nAutoSync);
  m_strHostName = GetLocalHostName();
  // Starts at 0 so that a missing value or an unavailable settings section counts as never run
  // before.
  int firstRun = 0;
  ReadAllUserValue("FirstRun", firstRun);
  m_nNeverRunBefore = firstRun == 0 ? 1 : 0;
  // A root path that is empty or no longer a folder is replaced by the default one. The
  // replacement reaches the option file with the next save that finds m_nDirty set.
  ReadValue("rootPath", m_strRootPath);
  if (m_strRootPath.IsEmpty() || !DiskUtil::IsFolder(m_strRootPath.Std()))
    m_strRootPath = BuildDefaultSyncPath();
  InitHotkeys();
}

// ---- sync folder and mode ----------------------------------------------------------------

int CConfigData::GetSyncPath(CZentStringW& path) const {
  path = m_strSyncPath;
  return 1;
}

void CConfigData::SetSyncPath(const CZentStringW& path) {
  // An equal path ends here, so the registry is not rewritten and the folder is not published
  // again.
  if (path == m_strSyncPath) return;
  m_strSyncPath = path;
  m_nDirty = 1;
  CExternAppInterface().SaveSyncPathToReg(GetSyncPathKey().Std(), path.Std());
  PublishSyncFolder();
}

// Copies the member to the option file, skipping the write when the stored text is already equal.
// With no stored option the comparison is against an empty text, so an empty path is not written
// either.
int CConfigData::SetSyncPath() {
  CZentStringW stored;
  ReadText(L"sync_path", stored);
  if (stored == m_strSyncPath) return 0;
  return WriteText(L"sync_path", m_strSyncPath);
}

int CConfigData::GetSyncMode(unsigned long& mode) const {
  mode = m_ulSyncMode;
  return 1;
}

void CConfigData::SetSyncMode(unsigned long& mode) {
  if (mode == m_ulSyncMode) return;
  m_ulSyncMode = mode;
  m_nDirty = 1;
  // The registry gets the mode at once, under this account's key; it does not wait for Serialize.
  CExternAppInterface().SaveSyncModeToReg(GetSyncModeKey().Std(), static_cast<uint32_t>(mode));
}

int CConfigData::TavlenMirrorPathHasChanged() {
  CAutoLock guard(m_lock);
  CZentStringW moved;
  ReadText(L"SyncPathHasMoved", moved);
  // Only the exact text "1" counts as moved; a missing option leaves the text empty and gives 0.
  return moved == L"1" ? 1 : 0;
}

// ---- cached options -----------------------------------------------------------------------

void CConfigData::SetAutoSync(int value) {
  // An unchanged value must not set m_nDirty, or the next save would write the options for
  // nothing. The setters for closing and unsynced paths below keep the same guard.
  if (value == m_nAutoSync) return;
  m_nAutoSync = value;
  m_nDirty = 1;
}
int CConfigData::SetAutoSync() { return SetUserOption(L"AutoSync", m_nAutoSync); }

void CConfigData::SetNoConfirmOnClose(int value) {
  if (value == m_nNoConfirmOnClose) return;
  m_nNoConfirmOnClose = value;
  m_nDirty = 1;
}
int CConfigData::SetNoConfirmOnClose() {
  return SetUserOption(L"NoConfirmOnClose", m_nNoConfirmOnClose);
}

void CConfigData::SetQuitOnClose(int value) {
  if (value == m_nQuitOnClose) return;
  m_nQuitOnClose = value;
  m_nDirty = 1;
}
int CConfigData::SetQuitOnClose() { return SetUserOption(L"QuitOnClose", m_nQuitOnClose); }

void CConfigData::SetUnSyncPaths(const CZentStringW& paths) {
  if (paths == m_strUnSyncPaths) return;
  m_strUnSyncPaths = paths;
  m_nDirty = 1;
}
int CConfigData::SetUnSyncPaths() { return WriteText(L"UnSyncPaths", m_strUnSyncPaths); }

void CConfigData::SetMainFrameRect(int left, int right, int top, int bottom) {
  // One negative edge refuses the whole rectangle, so the four stored edges always belong
  // together; zero is accepted. The order is left, right, top, bottom, unlike the Windows RECT.
  if (left < 0 || right < 0 || top < 0 || bottom < 0) return;
  m_nMainFrameLeft = left;
  m_nMainFrameRight = right;
  m_nMainFrameTop = top;
  m_nMainFrameBottom = bottom;
  m_nDirty = 1;
}

int CConfigData::SetMainFrameRect() {
  SetUserOption(L"MainFrameLeft", m_nMainFrameLeft);
  SetUserOption(L"MainFrameRight", m_nMainFrameRight);
  SetUserOption(L"MainFrameTop", m_nMainFrameTop);
  SetUserOption(L"MainFrameBottom", m_nMainFrameBottom);
  return 1;
}

// Asks the option store rather than the members, so a rectangle that was set but not yet written
// is not what comes back.
int CConfigData::GetMainFrameRect(int& left, int& right, int& top, int& bottom) {
  GetUserOption(L"MainFrameLeft", left);
  GetUserOption(L"MainFrameRight", right);
  GetUserOption(L"MainFrameTop", top);
  GetUserOption(L"MainFrameBottom", bottom);
  return 1;
}

// ---- options through the store ------------------------------------------------------------

int CConfigData::ReadText(const wchar_t* option, CZentStringW& value) {
  // The caller's text goes in as the starting value and is replaced only on success, so a default
  // placed there survives a failed read.
  std::wstring text = value.Std();
  const int result = GetUserOption(option, text);
  if (result) value = text;
  return result;
}

int CConfigData::WriteText(const wchar_t* option, const CZentStringW& value) {
  return SetUserOption(option, value.Std());
}

// From here on the accessors work on the option store directly. They leave the members and
// m_nDirty alone, so GetAutoSync can differ from m_nAutoSync until that member is written.
int CConfigData::GetAutoSync(int& value) { return GetUserOption(L"AutoSync", value); }
int CConfigData::GetFirstTime(int& value) { return GetUserOption(L"FirstTime", value); }
int CConfigData::SetFirstTime(int value) { return SetUserOption(L"FirstTime", value); }
int CConfigData::GetNoConfirmOnClose(int& value) {
  return GetUserOption(L"NoConfirmOnClose", value);
}
int CConfigData::GetQuitOnClose(int& value) { return GetUserOption(L"QuitOnClose", value); }
int CConfigData::GetShowLoginWizard(int& value) { return GetUserOption(L"ShowLoginWizard", value); }
int CConfigData::SetShowLoginWizard(int value) { return SetUserOption(L"ShowLoginWizard", value); }
int CConfigData::GetYellowBarTipsId(int& value) { return GetUserOption(L"YellowBarTipsId", value); }
int CConfigData::SetYellowBarTipsId(int value) { return SetUserOption(L"YellowBarTipsId", value); }
int CConfigData::GetDisableList(CZentStringW& v) { return ReadText(L"DS_disable_list", v); }
int CConfigData::SetDisableList(const CZentStringW& v) { return WriteText(L"DS_disable_list", v); }
int CConfigData::GetSwitchClip(CZentStringW& v) { return ReadText(L"SwitchClip", v); }
int CConfigData::SetSwitchClip(const CZentStringW& v) { return WriteText(L"SwitchClip", v); }
int CConfigData::GetTryClip(CZentStringW& v) { return ReadText(L"TryClip", v); }
int CConfigData::SetTryClip(const CZentStringW& v) { return WriteText(L"TryClip", v); }
int CConfigData::GetSyncCompleteBubbleOn(CZentStringW& v) {
  return ReadText(L"SyncCompleteBubbleOn", v);
}
int CConfigData::SetSyncCompleteBubbleOn(const CZentStringW& v) {
  return WriteText(L"SyncCompleteBubbleOn", v);
}
int CConfigData::GetSyncPathHasMoved(CZentStringW& v) { return ReadText(L"SyncPathHasMoved", v); }
int CConfigData::SetSyncPathHasMoved(const CZentStringW& v) {
  return WriteText(L"SyncPathHasMoved", v);
}
int CConfigData::GetUnSyncPaths(CZentStringW& v) { return ReadText(L"UnSyncPaths", v); }
int CConfigData::GetTavlenRootPath(CZentStringW& v) { return ReadText(L"TavlenRootPath", v); }
int CConfigData::SetTavlenRootPath(const CZentStringW& v) {
  return WriteText(L"TavlenRootPath", v);
}

// ---- settings service ----------------------------------------------------------------------

void CConfigData::ReadValue(const char* name, CZentStringW& value) {
  CZentComPtr<IZentRegistryKey> section;
  section.Attach(settings::OpenSettingsKey(kPlatformSection, FALSE));
  if (!section) return;
  // A missing value is created as an empty text and then read like any other. If it cannot be
  // created, the caller's value stays as it was.
  if (!section->HasValue(name) && FAILED(section->SetString(name, L""))) {
    ZENT_ASSERT(!"a settings value");
    return;
  }
  CZentBSTR text;
  if (SUCCEEDED(section->GetString(name, &text))) value = CZentStringW(static_cast<BSTR>(text));
}

void CConfigData::ReadAllUserValue(const char* name, int& value) {
  CZentComPtr<IZentRegistryKey> section;
  section.Attach(settings::OpenSettingsKey(kPlatformSection, TRUE));
  if (!section) return;
  // As in ReadValue, a missing value is created first, here as 0. The number is passed on only
  // when the read succeeds.
  if (!section->HasValue(name) && FAILED(section->SetDWord(name, 0))) {
    ZENT_ASSERT(!"a settings value");
    return;
  }
  DWORD number = 0;
  if (SUCCEEDED(section->GetDWord(name, &number))) value = static_cast<int>(number);
}

// ---- hot keys ------------------------------------------------------------------------------

int CConfigData::GetHotKey(const CZentStringW& name, uint16_t& modifiers, uint16_t& key) {
  // The map answers first; a hot key found in the option file is added to it, so later calls skip
  // the store. InitUserConfigDB empties the map when the account changes.
  auto it = m_mapHotKeys.find(name);
  if (it != m_mapHotKeys.end()) {
    modifiers = it->second.modifiers;
    key = it->second.key;
    return 1;
  }
  // -1 marks "nothing stored", and the outputs then keep the caller's values. The pair 0xFFFF and
  // 0xFFFF packs to the same number and would read as absent.
  int stored = -1;
  GetUserOption(name.Std(), stored);
  if (stored == -1) return 0;
  HotKey record;
  record.name = name;
  // The modifiers sit in the upper 16 bits and the key in the lower: 131140 is 0x20044, which
  // gives modifiers 2 and key 0x44.
  record.modifiers = static_cast<uint16_t>(static_cast<uint32_t>(stored) >> 16);
  record.key = static_cast<uint16_t>(stored & 0xFFFF);
  m_mapHotKeys[name] = record;
  modifiers = record.modifiers;
  key = record.key;
  return 1;
}

int CConfigData::SetHotKey(const CZentStringW& name, uint16_t modifiers, uint16_t key) {
  // A pair equal to the cached one is not written again and counts as success.
  auto it = m_mapHotKeys.find(name);
  if (it != m_mapHotKeys.end() && it->second.modifiers == modifiers && it->second.key == key)
    return 1;
  HotKey& record = m_mapHotKeys[name];
  record.name = name;
  record.modifiers = modifiers;
  record.key = key;
  // Packs the pair the way GetHotKey unpacks it: modifiers 2 and key 0x44 become 0x20044. The
  // shift is done unsigned, so a high modifier bit cannot overflow a signed int.
  return SetUserOption(name.Std(),
                       static_cast<int>((static_cast<uint32_t>(modifiers) << 16) | key));
}

// The defaults go in as the starting values and survive when nothing is stored; SetHotKey then
// writes them. A stored pair is in the map by then, so SetHotKey returns without writing.
void CConfigData::InitHotkeys() {
  uint16_t modifiers = kDefaultHotKeyModifiers;
  uint16_t key = kDefaultHotKey;
  GetHotKey(kClipboardHotKey, modifiers, key);
  SetHotKey(kClipboardHotKey, modifiers, key);
}

void CConfigData::ClearHotKey() {
  // Announces each cached hot key with modifiers and key 0, while the map and the stored options
  // keep their values. A slot must not lead to InitUserConfigDB, which would clear the map during
  // this walk.
  for (const auto& entry : m_mapHotKeys) {
    int result = 0;
    m_evSetHotKey(entry.first, 0, 0, result);
  }
}

// ---- other values --------------------------------------------------------------------------

CZentStringW CConfigData::BuildDefaultSyncPath() {
  const std::string home = winplat::SpecialFolder(CSIDL_PROFILE);
  // An empty folder name would make the profile folder itself the sync folder, so both parts are
  // required.
  if (home.empty() || m_strFolderName.IsEmpty()) return CZentStringW();
  const std::wstring root = DiskUtil::Utf8ToWS(home) + L"/" + m_strFolderName.Std();
  // A file of that name is no place for the sync folder.
  DiskUtil::CreateAllDirectory(root);
  return DiskUtil::IsFolder(root) ? CZentStringW(root) : CZentStringW();
}

// Only index 0 has a folder: profile, folder name and account number, as in "<profile>/<folder
// name>/12345". The path is only composed; unlike BuildDefaultSyncPath, nothing is created on
// disk.
CZentStringW CConfigData::GetDefaultFolderPath(int index) {
  if (index != 0) return CZentStringW();
  const std::string home = winplat::SpecialFolder(CSIDL_PROFILE);
  if (home.empty()) return CZentStringW();
  CZentStringW path;
  path.Format(L"%ls/%ls/%llu", DiskUtil::Utf8ToWS(home).c_str(), m_strFolderName.GetString(),
              static_cast<unsigned long long>(m_llUin));
  return path;
}

const CZentStringW& CConfigData::GetRootName() {
  // Loaded on first use and kept. An empty load is tried again at the next call. The result refers
  // to the member, so it must not outlive this object.
  if (m_strRootName.IsEmpty()) m_strRootName = ZentLoadString(L"VurUrarRootName", L"platform");
  return m_strRootName;
}

CZentStringW CConfigData::GetLocalHostName() const {
  wchar_t name[260] = {0};
  // In characters: the buffer's capacity on the way in, the name's length on the way out.
  DWORD size = 260;
  if (!GetComputerNameW(name, &size)) return CZentStringW();
  return CZentStringW(name);
}

std::vector<CZentStringW> CConfigData::GetWildcardsConfig() {
  CZentStringW account;
  account.Format(L"%llu", static_cast<unsigned long long>(m_llUin));
  // The qualifier is needed: inside the class the bare name finds this member function, not the
  // free one that takes the account. SetWildcardsConfig does likewise.
  return VurUrar::GetWildcardsConfig(account);
}

void CConfigData::SetWildcardsConfig(const std::vector<CZentStringW>& patterns) {
  CZentStringW account;
  account.Format(L"%llu", static_cast<unsigned long long>(m_llUin));
  VurUrar::SetWildcardsConfig(account, patterns);
}

boost::signals2::connection CConfigData::SubscribeOnSerializeComplete(
    const SerializeCompleteEvent::slot_type& slot) {
  // Connected without a group, so the slots run in the order they were connected. The caller keeps
  // the returned connection if it needs to disconnect later.
  return m_evSerializeComplete.connect(slot);
}

boost::signals2::connection CConfigData::SubscribeOnSetHotKey(
    const SetHotKeyEvent::slot_type& slot) {
  return m_evSetHotKey.connect(slot);
}

}  // namespace VurUrar
