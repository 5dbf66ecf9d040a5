/*
 * Runs the page where the user picks the local sync folder and starts syncing, with a begin frame
 * and a settings frame in one layout. Create loads the layout, lets InitViews fill in the account
 * pictures and the folder, and then connects the clicks. A newly picked folder is stored at once,
 * and OnStartSyncClick works from the stored path, not from the text on the page. The daemon is
 * told through the hooks of decide::Daemon(). When the page is done it hides itself and sets
 * m_finished to 1.
 */
#include "TavlenFrontend/decide/BeginnerView.h"

#include <sys/stat.h>

#include "TavlenFrontend/decide/DecideLink.h"
#include "TavlenFrontend/decide/FolderSelectDlg.h"
#include "TavlenFrontend/decide/TakenFolder.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/shell.h"

using Util::Convert::Utf8FromWS;
using Util::Convert::Utf8ToWS;

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kLayout[] = L"platformxtml:MainFrame.xml|SyncDirSetFrame";

// True for a directory as well as a file; a stat that fails for whatever reason counts as missing.
bool Exists(const std::wstring& path) {
  struct stat st;
  return stat(Utf8FromWS(path).GetString(), &st) == 0;
}

}  // namespace

CBeginnerView::CBeginnerView() = default;

// The timer and the listeners are taken off before the root is destroyed, so neither can call into
// a view that is going away.
CBeginnerView::~CBeginnerView() {
  ZentTimer::EraseTimerCallback(&m_timer);
  m_events.RemoveAllListeners();
  if (m_root) m_root->Destroy();
}

// Returns 0 whether or not the layout loaded. Elements the layout lacks stay null and are tested
// where they are used. Without a container the root gets no parent and m_owner is not set.
int CBeginnerView::Create(IVeldElement* container, void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  if (!m_root) return 0;
  m_beginFrame = decide::Child<IVeldElement>(m_root, L"BeginFrame");
  m_userHead = decide::Child<IVeldElement>(m_root, L"UserHeadImg");
  m_vip = decide::Child<IVeldElement>(m_root, L"VipImg");
  m_vipBegin = decide::Child<IVeldElement>(m_root, L"VipBeginImg");
  m_setting = decide::Child<IVeldElement>(m_root, L"SettingStatic");
  m_settingFrame = decide::Child<IVeldElement>(m_root, L"SettingFrame");
  m_localPathText = decide::Child<IVeldElement>(m_root, L"SelectedLocalPathStatic");
  m_alterLocal = decide::Child<IVeldElement>(m_root, L"AlterLocalPath");
  m_serverPath = decide::Child<IVeldElement>(m_root, L"ServerPathStatic");
  m_alterServer = decide::Child<IVeldElement>(m_root, L"AlterServerPathStatic");
  m_settingBack = decide::Child<IVeldElement>(m_root, L"SettingbackStatic");
  m_start = decide::Child<IVeldElement>(m_root, L"StartSyncBtn");
  if (container) {
    container->InsertChild(m_root, 0);
    m_owner = container->GetHWND();
  }
  // Has to follow the lookups above, since it fills the elements they found.
  InitViews();
  auto link = [this](IVeldElement* e, void (CBeginnerView::*method)(IZentData*)) {
    if (e) m_events.AddListener(e, VeldEvent::kLinkClick, method);
  };
  link(m_alterLocal, &CBeginnerView::OnAlterLocalSyncPathClick);
  link(m_alterServer, &CBeginnerView::OnAlterServerPathClick);
  link(m_setting, &CBeginnerView::OnSettingClick);
  link(m_settingBack, &CBeginnerView::OnSettingBackClick);
  link(m_localPathText, &CBeginnerView::OnOpenLocalClick);
  if (m_start) m_events.AddListener(m_start, VeldEvent::kClick, &CBeginnerView::OnStartSyncClick);
  return 0;
}

void CBeginnerView::Show(BOOL show) {
  if (m_root) m_root->SetHidden(show ? FALSE : TRUE);
}

// For both pictures a file already on disk wins, and a download starts only when there is none. An
// empty cache folder switches both off.
void CBeginnerView::InitViews() {
  CConfigCenter* center = CConfigCenter::GetSingletonPtr();
  if (center && (center->IsVip() || center->IsSuperVip()) && m_vipBegin)
    m_vipBegin->SetHidden(FALSE);
  // Without a config centre this stays in its default state, and its empty addresses keep the
  // downloads below from starting.
  tavlen::mobox::__tag_user_info_get_rsp info;
  if (center) info = center->GetDiskUserInfo();
  const std::wstring folder = GetAvatarCacheDir().Std();
  const uint64_t uin = Util::Contact::GetSelfUin();
  // The account's picture, under the name the sign-in list gives the account's number.
  const CZentStringW account(std::to_wstring(uin));
  const std::wstring round = AvatarFilePath(CZentStringW(folder), account, true).Std();
  if (!folder.empty() && Exists(round)) {
    decide::SetImage(m_userHead, L"OSRoot:" + round);
  } else if (!folder.empty() && !info.user_info.head_img_url.empty()) {
    m_headPath = AvatarFilePath(CZentStringW(folder), account, false).Std();
    Download(m_headDownload, CAvatarHttpDownload::Form::kRound, m_userHead,
             info.user_info.head_img_url, m_headPath);
  }
  // For account 930001 the file is Level_930001.png in the avatar folder. A file found there is
  // shown without looking at the membership flags; they matter only for the download.
  const std::wstring level = folder + L"/Level_" + std::to_wstring(uin) + L".png";
  const tavlen::mobox::__tag_tavlen_vip_info& vip = info.tavlen_vip_info;
  if (!folder.empty() && Exists(level)) {
    decide::SetImage(m_vip, L"OSRoot:" + level);
  } else if (!folder.empty() && (vip.tavlen_vip || vip.old_tavlen_vip) &&
             !vip.tavlen_vip_img_url.empty()) {
    m_levelPath = level;
    Download(m_levelDownload, CAvatarHttpDownload::Form::kAsIs, m_vip, vip.tavlen_vip_img_url,
             m_levelPath);
  }
  CConfigData* config = CConfigData::GetSingletonPtr();
  // The default folder is stored as well as shown, because a start without a new choice reads the
  // stored path.
  m_localPath = decide::StoredSyncPath();
  if (m_localPath.empty() && config) {
    m_localPath = config->GetDefaultFolderPath(0).Std();
    config->SetSyncPath(CZentStringW(m_localPath));
    config->SetSyncPath();
    Tavkit::FrontendLog(1, L"read reg", L"", L"sycnpath:%ls", m_localPath.c_str());
  }
  decide::SetTextAndTip(m_localPathText, m_localPath);
}

// The caller must pass a PictureDownload that is a member of the view, as the done callback keeps
// a reference to it. An element that is null or no image does not stop the transfer; it is started
// with an empty image pointer.
void CBeginnerView::Download(PictureDownload& picture, CAvatarHttpDownload::Form form,
                             IVeldElement* element, const std::string& address,
                             const std::wstring& path) {
  if (picture.running) return;  // one transfer at a time; a later fill tries again
  CZentComPtr<IVeldImage> image;
  if (element)
    element->QueryInterface(__uuidof(IVeldImage), reinterpret_cast<void**>(&image));
  // Replacing the old transfer is fine here because the check above has ruled out one that is
  // still running.
  picture.transfer.reset(new CAvatarHttpDownload(form));
  picture.transfer->SetImage(image);
  // Set before the transfer starts: if the callback ran inside Download, setting it afterwards
  // would leave it true and block later attempts.
  picture.running = true;
  const wchar_t* what = form == CAvatarHttpDownload::Form::kAsIs ? L"badge" : L"avatar";
  picture.transfer->SetDoneCallback([&picture, what](bool shown) {
    picture.running = false;
    if (!shown) Tavkit::FrontendLog(1, L"BeginnerView", L"", L"the %ls was not downloaded", what);
  });
  picture.transfer->Download(CZentStringW(Utf8ToWS(address).Std()), CZentStringW(path));
}

// Cancelling, an unacceptable folder and a taken folder each return before anything changes. A
// folder that passes is shown first, then compared with the stored one, and stored only if it
// differs.
void CBeginnerView::OnAlterLocalSyncPathClick(IZentData*) {
  CFolderSelectDlg picker;
  // The picker opens in the folder the page shows (home when there is none yet).
  if (!picker.OpenDlg(m_owner, L"选择本地同步目录", m_localPath.c_str())) return;
  const std::wstring chosen = picker.GetSelectedPath().Std();
  if (!IsAcceptableSyncFolder(chosen)) {
    decide::ShowNotice(L"不支持设置根目录，请重新选择。", L"Hide", L"ERROR");
    return;
  }
  // A folder another sync keeps is neither shown nor stored: the user chooses again.
  const std::wstring taken = decide::TakenFolderReason(chosen);
  if (!taken.empty()) {
    decide::ShowNotice(taken + decide::kChooseAgain, L"Hide", L"ERROR");
    return;
  }
  m_localPath = chosen;
  decide::SetTextAndTip(m_localPathText, m_localPath);
  const std::wstring stored = decide::StoredSyncPath();
  // Picking the stored folder again stops here, so it does not raise the sync-path-changed flag or
  // mark the path as moved.
  if (SameFolder(chosen, stored)) return;
  if (CConfigCenter* center = CConfigCenter::GetSingletonPtr()) center->SetServerSyncPathChanged(1);
  CConfigData* config = CConfigData::GetSingletonPtr();
  if (!config) return;
  // The bookmark moves once the daemon has taken the folder (the delegate).
  config->SetSyncPathHasMoved(L"1");
  config->SetSyncPath(CZentStringW(chosen));
  config->SetSyncPath();
  Tavkit::FrontendLog(1, L"read reg", L"", L"OnAlterLocalSyncPathClick sycnpath:%ls", chosen.c_str());
}

// The link is disabled for kAlterServerBlockMs so that quick repeated clicks do not open the
// folder tree again. The timer is set before the manager is tested, so the link comes back even if
// no tree could be shown.
void CBeginnerView::OnAlterServerPathClick(IZentData*) {
  if (m_alterServer) m_alterServer->SetEnabled(FALSE);
  ZentTimer::SetTimeout(kAlterServerBlockMs, &m_timer, kAlterServerTimer);
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  if (!mgr) return;
  DiskViewPtr main = mgr->FindView(L"MainWindow@VurUrarMain");
  mgr->ShowView(L"SyncDirTree@SyncDirTree", 5, main.get(), nullptr);
}

// Enables the link when the time is up, whether or not the folder tree has been closed.
void CBeginnerView::OnTimer(UINT id) {
  if (id == kAlterServerTimer && m_alterServer) m_alterServer->SetEnabled(TRUE);
}

void CBeginnerView::OnSettingClick(IZentData*) {
  if (m_beginFrame) m_beginFrame->SetHidden(TRUE);
  if (m_settingFrame) m_settingFrame->SetHidden(FALSE);
}

// Goes back to where the settings were opened from. If the page was hidden before
// ShowSettingsPage, the whole page hides again and counts as finished; otherwise the begin frame
// returns.
void CBeginnerView::OnSettingBackClick(IZentData*) {
  if (m_hiddenAtSettings) {
    if (m_root) m_root->SetHidden(TRUE);
    m_finished = 1;
    return;
  }
  if (m_settingFrame) m_settingFrame->SetHidden(TRUE);
  if (m_beginFrame) m_beginFrame->SetHidden(FALSE);
}

void CBeginnerView::ShowSettingsPage() {
  if (!m_root) return;
  // Must be read before the root is shown below; afterwards it would be 0 every time, and going
  // back would land on the begin frame.
  m_hiddenAtSettings = m_root->IsHidden() ? 1 : 0;
  decide::SetTextAndTip(m_localPathText, decide::StoredSyncPath());
  // Stays 0 when there are no settings, which reads as full sync; a mode other than 0 reads as
  // selective sync.
  unsigned long mode = 0;
  if (CConfigData* config = CConfigData::GetSingletonPtr()) config->GetSyncMode(mode);
  if (m_serverPath) m_serverPath->SetText(mode ? L"选择性同步" : L"全盘同步");
  m_root->SetHidden(FALSE);
  if (m_beginFrame) m_beginFrame->SetHidden(TRUE);
  if (m_settingFrame) m_settingFrame->SetHidden(FALSE);
}

// Three outcomes: a taken folder shows a notice and keeps the page open, an empty stored path
// calls SyncPathChange, and a usable one calls UserSyncPathChange. A hook that is not set is
// skipped, and the page still finishes.
void CBeginnerView::OnStartSyncClick(IZentData*) {
  const std::wstring stored = decide::StoredSyncPath();
  // The folder offered (the default one) may lie in or hold a folder another sync keeps: the
  // view stays, and the user chooses another folder before anything starts.
  const std::wstring taken = stored.empty() ? std::wstring() : decide::TakenFolderReason(stored);
  if (!taken.empty()) {
    decide::ShowNotice(taken + decide::kChooseAgain, L"Hide", L"ERROR");
    return;
  }
  if (stored.empty()) {
    // Here the page is hidden and marked finished before the hook runs; in the case below the hook
    // runs first.
    if (m_root) m_root->SetHidden(TRUE);
    m_finished = 1;
    if (decide::Daemon().SyncPathChange) decide::Daemon().SyncPathChange();
    return;
  }
  if (decide::Daemon().UserSyncPathChange) decide::Daemon().UserSyncPathChange();
  if (m_root) m_root->SetHidden(TRUE);
  m_finished = 1;
}

// Opens the stored folder, checked at the moment of the click: if it has been deleted, or the path
// is now a file, the click does nothing.
void CBeginnerView::OnOpenLocalClick(IZentData*) {
  const std::wstring path = decide::StoredSyncPath();
  struct stat st;
  if (!path.empty() && stat(Utf8FromWS(path).GetString(), &st) == 0 && S_ISDIR(st.st_mode))
    ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, 1);
}

}  // namespace GUI
}  // namespace VurUrar
