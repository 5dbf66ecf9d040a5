/*
 * Drives the settings panel, which appears either as a menu of the main window (mode 0) or near
 * the tray (mode 1). CreateInternal builds the layout and registers the clickable entries;
 * ShowNearTray then sets the mode and size, refills the texts through Fill and places the window.
 * Clicks arrive in OnPreMessage, which hides the panel before RunEntry acts. Account data is read
 * from CConfigCenter at fill time, while the sync status is kept in members because it can arrive
 * before the layout exists.
 */
#include "TavlenFrontend/config/ConfigView.h"

#include <cstdlib>
#include <functional>
#include <memory>

#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkFormat.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/loginui/AvatarDownload.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "base/DiskUtilPath.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/clock.h"
#include "platform/zentcommon/ZentDiag.h"

namespace VurUrar {
namespace GUI {

using configui::FindChild;

namespace {

const wchar_t kLayout[] = L"platformxtml:MainFrame.xml|ConfigWnd";
const wchar_t kRedBar[] = L"platformtheme:Config\\progress_storage_red.gft";
const wchar_t kBlueBar[] = L"platformtheme:Config\\progress_storage_blue.gft";
// The fill colours that go with the two bar images, for a backend that draws the bar itself.
const wchar_t kRedFill[] = L"#E53935";
const wchar_t kBlueFill[] = L"#2B7CE9";
// In thousandths of the drive: position 900, 90 % used, is the first red one and 899 is still
// blue.
constexpr long kRedFrom = 900;
// The space bar runs from 0 to this many thousandths of the drive.
constexpr long kSpaceBarRange = 1000;

struct Hooks {
  std::function<POINT()> cursor;
  std::function<RECT()> workArea;
};
// The hooks are shared by all panels in the process. An empty workArea falls back on the screen
// under the anchor; an empty cursor means the toggle test in OnPreMessage is skipped.
Hooks& TheHooks() {
  static Hooks hooks;
  return hooks;
}

// COM identity: two interface pointers to one object can differ in value, but QueryInterface for
// IUnknown gives the same pointer for it. A null on either side is no match, so an entry missing
// from the layout cannot be taken for the sender.
bool Same(IUnknown* a, IUnknown* b) {
  if (!a || !b) return false;
  CZentComPtr<IUnknown> x, y;
  a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&x));
  b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&y));
  return x.p() == y.p();
}

// "%d-%02d-%02d" of a service time in milliseconds; empty when it cannot be converted.
CZentStringW DateOf(uint64_t utcMs) {
  const FILETIME local = Tavkit::UtcToFileTime(static_cast<int64_t>(utcMs));
  SYSTEMTIME st{};
  // The empty result leaves a gap in the caller's sentence, "会员到期", rather than a false date.
  if (!FileTimeToSystemTime(&local, &st)) return CZentStringW();
  CZentStringW text;
  text.Format(L"%d-%02d-%02d", st.wYear, st.wMonth, st.wDay);
  return text;
}

// A signed address of the service: "WHERE" and, when given, "AID" into a template.
void OpenSigned(const wchar_t* templateKey, unsigned long where, const wchar_t* aid) {
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  fmt.PropertyDWord(L"WHERE", where, L"%lu");
  if (aid) fmt.PropertyStr(L"AID", aid);
  const CZentStringW url = fmt.DoFormat(Url::LoadURLString(templateKey).GetString());
  Url::OpenUrl(url.GetString(), Url::URL_MODIFY_ALL);
}

}  // namespace

void CConfigView::SetCursorSource(std::function<POINT()> source) {
  TheHooks().cursor = std::move(source);
}
void CConfigView::SetWorkAreaSource(std::function<RECT()> source) {
  TheHooks().workArea = std::move(source);
}

// Subscribes before the layout exists; the default text and play icon hold until the first status
// comes. Without a sync list manager at this moment no subscription is made.
CConfigView::CConfigView(const CZentStringW& id)
    : CVeldView(id), m_actionText(L"开始同步"), m_actionIcon(L"MainFrame\\ic_play.png") {
  // The sync entry follows the sync list manager's status.
  if (CSyncFilesUpdateMgr* progress = CSyncFilesUpdateMgr::GetSingletonPtr())
    m_statusConnection = progress->SubscribeOnStatus(
        [this](const CZentStringW& icon, const CZentStringW& text) { OnSyncStatusChanged(icon, text); });
}

CConfigView::~CConfigView() {
  // Handlers go first, so that nothing raised while the root is destroyed calls back into this
  // object.
  m_events.RemoveAllListeners();
  m_messages.RemoveAll();
  if (m_root) m_root->Destroy();
}

void CConfigView::GetRootElement(IVeldElement** root) {
  if (root && m_root) m_root.CopyTo(root);
}

// Gives 50 to 1000. For example, 3 of 100 bytes is 30 and is raised to 50; 45 of 100 is 450; 120
// of 100 is 1200 and is cut to 1000. A total of 0 returns before the division.
long CConfigView::SpacePosition(uint64_t used, uint64_t total) {
  if (total == 0) return 50;
  // used * 1000 would overflow past 2^54 bytes: the product is taken in 128 bits.
  const unsigned __int128 position = static_cast<unsigned __int128>(used) * 1000 / total;
  if (position <= 50) return 50;
  // More used than the drive holds still fills the bar, and no more than that.
  return position > kSpaceBarRange ? kSpaceBarRange : static_cast<long>(position);
}

void CConfigView::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  if (!m_root) return;
  IVeldElement* r = m_root;
  m_background = FindChild<IVeldElement>(r, L"ConfigView");
  m_padding = FindChild<IVeldElement>(r, L"FramePaddingStackPanel");
  m_vipFrame = FindChild<IVeldElement>(r, L"VipPeridFrame");
  m_nickName = FindChild<IVeldText>(r, L"NickNameStatic");
  m_vipPeriod = FindChild<IVeldText>(r, L"VipPeridStatic");
  m_spaceBar = FindChild<IVeldProgressBar>(r, L"SpaceProgressBar");
  m_usedSpace = FindChild<IVeldText>(r, L"UsedSpaceStatic");
  m_visitWeb = FindChild<IVeldElement>(r, L"VisitWebFrame");
  m_changePath = FindChild<IVeldElement>(r, L"ChangeSyncPathFrame");
  m_changeMode = FindChild<IVeldElement>(r, L"ChangeSyncModeFrame");
  m_exit = FindChild<IVeldElement>(r, L"ExitFrame");
  m_syncState = FindChild<IVeldText>(r, L"SyncStateStatic");
  m_syncActionText = FindChild<IVeldText>(r, L"SyncActionStatic");
  m_showMain = FindChild<IVeldElement>(r, L"ShowMainWnd");
  m_syncActionImage = FindChild<IVeldImage>(r, L"SyncActionImageStatic");
  m_syncAction = FindChild<IVeldElement>(r, L"SyncAction");
  m_visitLocal = FindChild<IVeldElement>(r, L"VisitLocalPath");
  m_visitHistory = FindChild<IVeldElement>(r, L"VisitHistory");
  m_advice = FindChild<IVeldElement>(r, L"AdviceFrame");
  m_exitProcess = FindChild<IVeldElement>(r, L"ExitProcess");
  m_update = FindChild<IVeldElement>(r, L"UpdateFrame");
  m_versionFrame = FindChild<IVeldElement>(r, L"CurrentVersionFrame");
  m_vipImage = FindChild<IVeldImage>(r, L"VipImgStatic");
  m_buySpace = FindChild<IVeldText>(r, L"BuySpaceStatic");
  m_buyVip = FindChild<IVeldText>(r, L"BuyVipStatic");
  m_version = FindChild<IVeldText>(r, L"CurrentVersionStatic");
  // These elements are used later without a null check, so a layout lacking one is given up: with
  // m_root null, Fill, UpdateSpaceInfo and ShowNearTray return at once. The other elements may be
  // missing and are tested before use.
  if (!m_background || !m_padding || !m_nickName || !m_vipPeriod || !m_spaceBar ||
      !m_usedSpace || !m_buySpace || !m_buyVip || !m_version || !m_vipImage) {
    ZentAssert(L"the panel's layout holds its elements", L"config\\ConfigView", __LINE__);
    m_root.Release();
    return;
  }
  // The root is registered too because kAutoHide is accepted from it, not from an entry.
  m_messages.AddTo(m_root);
  // A click on an entry's text or icon reaches that element first and then the entry it lies
  // in, as the pointer's click does: only the entries listen, so each click runs its entry once
  // and the pointer moving between an entry's text and its edge does not leave the entry.
  for (IVeldElement* entry : {m_vipFrame.p(), m_visitWeb.p(), m_changePath.p(), m_changeMode.p(),
                              m_exit.p(), m_showMain.p(), m_syncAction.p(), m_visitLocal.p(),
                              m_visitHistory.p(), m_advice.p(), m_exitProcess.p(), m_update.p()})
    if (entry) m_messages.AddTo(entry);
  // The membership link lies inside the membership entry: its click is the link's alone.
  m_messages.AddTo(m_buyVip);
  // IsVisible reads this flag, so the new panel counts as closed until it is shown.
  m_root->SetHidden(TRUE);
  m_version->SetText(
      (L"当前版本(" + Util::Convert::Utf8ToWS(TAVLEN_VERSION_TEXT).Std() + L")").c_str());
  InitViews();
  m_events.AddListener(m_buySpace, VeldEvent::kLinkClick, &CConfigView::OnBuySpaceClick);
  m_events.AddListener(m_buyVip, VeldEvent::kLinkClick, &CConfigView::OnBuyVipClick);
  if (CDiskDelegate* delegate = CDiskDelegate::GetSingletonPtr()) {
    m_pushConnection = delegate->SubscribeOnUserConfigPushGetComplete([this] { InitViews(); }, 0);
    m_netConnection =
        delegate->SubscribeOnNetStatusChanged([this](int s) { OnNetStatusChanged(s); }, 0);
  }
}

void CConfigView::InitViews() { Fill(0); }
void CConfigView::InitViewsForTray() { Fill(1); }

// themePath begins with "theme:" and gets "platform" put before it, giving for example
// "platformtheme:Config\bg_vip.gft". When the picture cannot be created or loaded, the element
// keeps its former background.
void CConfigView::SetBackground(IVeldElement* element, const wchar_t* themePath) {
  CZentComPtr<IVeldPicture> picture;
  Util::Veld::CreateObject(veld::ClsidPicture(), __uuidof(IVeldPicture),
                           reinterpret_cast<void**>(&picture));
  if (!picture) return;
  if (FAILED(picture->Load((std::wstring(L"platform") + themePath).c_str()))) return;
  element->SetBackground(picture);
}

// super_vip is tested before tavlen_vip, so an account with both is shown as a super member. The
// two modes differ in padding, background and wording: a post-pay member reads about the running
// payment in mode 0 but gets the end date in mode 1.
void CConfigView::Fill(int mode) {
  if (!m_root) return;
  const RECT padding = mode == 0 ? RECT{10, 0, 0, 10} : RECT{10, 10, 10, 10};
  m_padding->SetPadding(&padding);
  tavlen::mobox::__tag_tavlen_vip_info vip;
  if (CConfigCenter* centre = CConfigCenter::GetSingletonPtr())
    vip = centre->GetDiskUserInfo().tavlen_vip_info;
  if (mode == 0)
    TAVLOG(1, L"ConfigView", L"设置菜单VIP会员情况:svip:%d ,vip:%d,old svip:%d, old vip:%d",
           vip.super_vip, vip.tavlen_vip ? 1 : 0, vip.old_super_vip ? 1 : 0,
           vip.old_tavlen_vip ? 1 : 0);
  CZentStringW text;
  if (vip.super_vip != 0) {
    SetBackground(m_background, mode == 0 ? L"theme:Config\\bg_svip.gft"
                                          : L"theme:Config\\taskbar_bg_svip.gft");
    if (mode == 0 && vip.is_post_pay)
      text = L"超级会员(话费续费中)";
    else
      text.Format(L"超级会员%ls到期", DateOf(vip.super_vip_end_time).GetString());
  } else if (vip.tavlen_vip) {
    SetBackground(m_background, mode == 0 ? L"theme:Config\\bg_vip.gft"
                                          : L"theme:Config\\taskbar_bg_vip.gft");
    if (mode == 0 && vip.is_post_pay)
      text = L"会员(话费续费中)";
    else
      text.Format(L"会员%ls到期", DateOf(vip.tavlen_end_time).GetString());
  } else {
    text = L"开通会员";
    m_buyVip->SetHidden(TRUE);
    SetBackground(m_background,
                  mode == 0 ? L"theme:Config\\bg_menu.gft" : L"theme:Config\\taskbar_bg.gft");
  }
  m_vipPeriod->SetText(text.GetString());
  UpdateUserInfoViews();
}

// Image and colour change together, so both kinds of backend agree. With lowerKeepsImage, a
// position of 850 after 920 leaves the bar red; without it, 850 turns the bar blue.
void CConfigView::SetBarImage(long position, bool lowerKeepsImage) {
  const bool red = position >= kRedFrom;
  if (!red && lowerKeepsImage) return;
  m_spaceBar->SetAttribute(L"image", red ? kRedBar : kBlueBar);
  m_spaceBar->SetAttribute(L"color", red ? kRedFill : kBlueFill);
}

void CConfigView::UpdateUserInfoViews() {
  const int64_t uin = Util::Contact::GetSelfUin();
  m_nickName->SetText(Util::Contact::GetPublicName(uin).c_str());
  m_spaceBar->SetRange(0, kSpaceBarRange);
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  const uint64_t used = centre ? static_cast<uint64_t>(centre->GetUsedSpace()) : 0;
  const uint64_t total = centre ? static_cast<uint64_t>(centre->GetTotalSpace()) : 0;
  const long position = SpacePosition(used, total);
  SetBarImage(position, false);
  m_spaceBar->SetPos(position);
  // The text gives the true figures while the bar position is clamped: with nothing used, the bar
  // still stands at 50.
  CZentStringW usedText, totalText, text;
  Tavkit::FormatFileSize1(used, usedText);
  Tavkit::FormatFileSize1(total, totalText);
  text.Format(L"容量 %ls/%ls", usedText.GetString(), totalText.GetString());
  m_usedSpace->SetText(text.GetString());

  // The membership-level icon: the one a download left in the head-image folder, else a
  // download of the badge address (https only), shown when it arrives.
  tavlen::mobox::__tag_tavlen_vip_info vip;
  if (centre) vip = centre->GetDiskUserInfo().tavlen_vip_info;
  const std::wstring folder = GetAvatarCacheDir().Std();
  // Stays empty for an account with no membership or without a cache folder, and both branches
  // below are then skipped. The account number in the name keeps accounts apart: super member 42
  // gets svip_Level_42.png.
  CZentStringW icon;
  if (!folder.empty() && vip.super_vip != 0)
    icon.Format(L"%ls/svip_%ls_%llu.png", folder.c_str(), L"Level",
                static_cast<unsigned long long>(uin));
  else if (!folder.empty() && vip.tavlen_vip)
    icon.Format(L"%ls/vip_%ls_%llu.png", folder.c_str(), L"Level",
                static_cast<unsigned long long>(uin));
  if (!icon.IsEmpty() && DiskUtil::IsFileExist(icon.Std())) {
    m_vipImage->SetImage((L"OSRoot:" + icon.Std()).c_str());
  } else if (!icon.IsEmpty() && (vip.tavlen_vip || vip.old_tavlen_vip) &&
             !vip.tavlen_vip_img_url.empty()) {
    m_levelIconPath = icon;
    DownloadLevelIcon(Util::Convert::Utf8ToWS(vip.tavlen_vip_img_url));
  }

  const std::wstring buy = centre ? centre->GetSpaceBuyStr() : std::wstring();
  // The first character decides: "1" or "12" keeps the link, while "0", "x" or an empty text hides
  // it, since wcstol gives 0 for what is not a digit.
  if (buy.empty() || std::wcstol(buy.substr(0, 1).c_str(), nullptr, 10) != 1)
    m_buySpace->SetHidden(TRUE);
  if (m_syncActionText) m_syncActionText->SetText(m_actionText.GetString());
  if (m_syncActionImage)
    m_syncActionImage->SetImage((L"platformtheme:" + m_actionIcon.Std()).c_str());
}

void CConfigView::DownloadLevelIcon(const CZentStringW& url) {
  // Also keeps the reset below from destroying a downloader that is still at work.
  if (m_levelIconLoading) return;  // one transfer at a time; a later fill tries again
  m_levelIcon.reset(new CAvatarHttpDownload(CAvatarHttpDownload::Form::kAsIs));
  m_levelIcon->SetImage(m_vipImage);
  // Set before Download is called: if the callback came during that call, setting it afterwards
  // would leave the flag true and block later downloads.
  m_levelIconLoading = true;
  m_levelIcon->SetDoneCallback([this](bool shown) {
    m_levelIconLoading = false;
    if (!shown) TAVLOG(1, L"ConfigView", L"the membership icon was not downloaded");
  });
  m_levelIcon->Download(url, m_levelIconPath);
}

void CConfigView::UpdateSpaceInfo(uint64_t used, uint64_t total) {
  if (!m_root) return;
  m_spaceBar->SetRange(0, kSpaceBarRange);
  const long position = SpacePosition(used, total);
  SetBarImage(position, true);  // a lower share keeps the red image until the next full fill
  m_spaceBar->SetPos(position);
  // Stored so that a later Fill, which reads CConfigCenter, shows these figures and not the older
  // ones.
  if (CConfigCenter* centre = CConfigCenter::GetSingletonPtr()) {
    centre->SetUsedSpace(static_cast<int64_t>(used));
    centre->SetTotalSpace(static_cast<int64_t>(total));
  }
  CZentStringW usedText, totalText, text;
  Tavkit::FormatFileSize1(used, usedText);
  Tavkit::FormatFileSize1(total, totalText);
  text.Format(L"容量 %ls/%ls", usedText.GetString(), totalText.GetString());
  m_usedSpace->SetText(text.GetString());
}

// Keeps icon and text even when the elements are not there yet; UpdateUserInfoViews applies them
// later. The icon is a theme-relative path: "MainFrame\ic_play.png" becomes
// "platformtheme:MainFrame\ic_play.png".
void CConfigView::OnSyncStatusChanged(const CZentStringW& icon, const CZentStringW& text) {
  m_actionIcon = icon;
  m_actionText = text;
  if (m_syncActionText) m_syncActionText->SetText(text.GetString());
  if (m_syncActionImage) m_syncActionImage->SetImage((L"platformtheme:" + icon.Std()).c_str());
}

void CConfigView::ShowNearTray(BOOL show, int mode, const POINT& anchor) {
  if (!m_root) return;
  CDPIScaleIgnoreHelper noScaling;
  m_mode = mode;
  if (m_showMain) m_showMain->SetHidden(mode == 1 ? FALSE : TRUE);
  if (mode == 1) {
    m_root->SetSize(Util::Veld::DPI::ScaleX(250), Util::Veld::DPI::ScaleY(490));
    InitViewsForTray();
  } else {
    m_root->SetSize(Util::Veld::DPI::ScaleX(240), Util::Veld::DPI::ScaleY(450));
    InitViews();
  }
  CZentComPtr<IVeldStandardWin> window;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  LONG x = anchor.x, y = anchor.y;
  // The work area of the screen the anchor is on (a tray at the bottom or the top of it).
  const RECT area = TheHooks().workArea ? TheHooks().workArea() : veld::ScreenAt(anchor).available;
  if (mode == 1) {
    if (window) window->ActivateWindow();
    // With a right edge of 1920 and an anchor at 1800, 1800 + 245 passes the edge and x becomes
    // 1675. KeptInside has the last word: a panel 250 wide would still end at 1925 and is moved to
    // 1670.
    if (x + 245 > area.right) x = area.right - 245;
    if (y < area.top) y = area.top - 5;
  }
  // Whatever the anchor, the whole panel lies inside the work area.
  SIZE size{0, 0};
  m_root->GetSize(&size);
  const RECT placed = veld::KeptInside(RECT{x, y, x + size.cx, y + size.cy}, area);
  m_root->SetPos(placed.left, placed.top);
  if (window) window->ShowWindow(show ? 5 : 0);
  m_root->SetHidden(show ? FALSE : TRUE);
}

BOOL CConfigView::IsVisible() { return m_root && !m_root->IsHidden(); }

void CConfigView::SetPanelVisibility(BOOL panelVisible, BOOL mainEntryVisible) {
  if (m_root) m_root->SetHidden(panelVisible ? FALSE : TRUE);
  if (m_showMain) m_showMain->SetHidden(mainEntryVisible ? FALSE : TRUE);
  // Hiding must reach the window too; showing it is left to ShowNearTray, which calls ShowWindow
  // itself.
  if (m_root && !panelVisible) {
    CZentComPtr<IVeldStandardWin> window;
    m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    if (window) window->ShowWindow(0);
  }
}

// Walks the same twelve entries that CreateInternal registers, so an entry added there belongs
// here too, or its clicks would be ignored. *entry gets the member's own pointer, without a new
// reference, which lets callers compare it with ==.
bool CConfigView::IsEntry(IVeldElement* element, IVeldElement** entry) {
  for (IVeldElement* e : {m_vipFrame.p(), m_visitWeb.p(), m_changePath.p(), m_changeMode.p(),
                          m_exit.p(), m_showMain.p(), m_syncAction.p(), m_visitLocal.p(),
                          m_visitHistory.p(), m_advice.p(), m_exitProcess.p(), m_update.p()}) {
    if (e && Same(e, element)) {
      *entry = e;
      return true;
    }
  }
  return false;
}

// The return value is 0 throughout; what differs is handled, set TRUE for clicks that were taken,
// while hover and auto-hide leave it as it came.
LRESULT CConfigView::OnPreMessage(IVeldElement* sender, UINT message, WPARAM, LPARAM,
                                  BOOL& handled) {
  IVeldElement* entry = nullptr;
  switch (message) {
    case VeldMsg::kMouseEnter:
      if (IsEntry(sender, &entry)) entry->SetStyle(L"ConfigHightLightFrame");
      return 0;
    case VeldMsg::kMouseLeave:
      if (IsEntry(sender, &entry)) entry->SetStyle(L"ConfigNormalFrame");
      return 0;
    case VeldMsg::kClick:
      if (Same(sender, m_buyVip)) {
        // The link takes the click; the membership entry, which hears the same click next,
        // lets it pass.
        handled = TRUE;
        *m_linkTookClick = true;
        std::shared_ptr<bool> took = m_linkTookClick;
        // Clears the mark on a later turn in case the membership entry did not hear the click; a
        // mark left standing would swallow the next real click on that entry. The task holds the
        // shared flag and not this, so it can run after the view is gone.
        configui::PostLater([took] { *took = false; });
        SetPanelVisibility(FALSE, m_mode == 1 ? TRUE : FALSE);
        OnBuyVipClick(nullptr);
        return 0;
      }
      if (!IsEntry(sender, &entry)) return 0;
      if (entry == m_vipFrame.p() && *m_linkTookClick) {
        *m_linkTookClick = false;
        handled = TRUE;
        return 0;
      }
      // The panel goes first because RunEntry may open a dialog or ask a question, and the panel
      // would otherwise stay up meanwhile.
      SetPanelVisibility(FALSE, m_mode == 1 ? TRUE : FALSE);
      handled = TRUE;
      RunEntry(entry);
      return 0;
    case VeldMsg::kAutoHide: {
      if (!Same(sender, m_root) || !IsVisible()) return 0;
      RECT window{0, 0, 0, 0};
      m_root->GetWindowRect(&window);
      // The main window's configuration button: a click there toggles the panel itself.
      bool onToggle = false;
      if (TheHooks().cursor) {
        // For a window with right edge 1000 and top 200 the button spans x 890 to 930 and y 150 to
        // 190, edges included. Hiding the panel on such a click would let the button's own handler
        // open it again.
        const POINT p = TheHooks().cursor();
        onToggle = p.x >= window.right - 110 && p.x <= window.right - 70 &&
                   p.y >= window.top - 50 && p.y <= window.top - 10;
      }
      if (!onToggle) {
        if (m_showMain) m_showMain->SetHidden(FALSE);
        SetPanelVisibility(FALSE, TRUE);
      }
      return 0;
    }
    default:
      return 0;
  }
}

// entry is one of the member pointers from IsEntry and so not null; a missing element's null
// member therefore matches nothing. The panel is already hidden by now, so a branch that declines
// to act shows the user nothing.
void CConfigView::RunEntry(IVeldElement* entry) {
  CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr();
  const bool loggedIn = configui::HasLogin();
  if (entry == m_vipFrame.p()) {
    OpenSigned(L"TAVLENDESK_URL", 7010, L"pc_xintbp_cdkt");
  } else if (entry == m_exit.p()) {
    configui::LogoutWithConfirm();
  } else if (entry == m_changePath.p()) {
    if (mgr) mgr->ShowView(L"VurUrarSetting@VurUrarSetting", 5, nullptr, nullptr);
  } else if (entry == m_visitWeb.p()) {
    OpenSigned(L"TAVLEN_URL", 1002, nullptr);
  } else if (entry == m_syncAction.p()) {
    // Ignored without a login or while m_netStatus is 0.
    if (loggedIn && m_netStatus != 0) configui::DoSyncAction();
  } else if (entry == m_visitLocal.p()) {
    configui::OpenLocal();
  } else if (entry == m_advice.p()) {
    Url::OpenUrl(Url::LoadURLString(L"URLJumpSupport").GetString(), Url::URL_MODIFY_ALL);
  } else if (entry == m_exitProcess.p()) {
    // The click is reported, then the user is asked whether to quit.
    CDataReportSupport::ReportClickQuit();
    configui::QuitWithConfirm();
  } else if (entry == m_showMain.p()) {
    if (loggedIn && mgr)
      if (DiskViewPtr main = mgr->FindView(L"MainWindow@VurUrarMain")) main->Show(1);
  } else if (entry == m_visitHistory.p()) {
    if (mgr) {
      // Looks for an existing history view first, so a second click shows the same window and
      // creates no other.
      DiskViewPtr history = mgr->FindView(L"HistoryPatch@SyncHistoryWnd");
      if (!history) history = mgr->CreateView(L"HistoryPatch@SyncHistoryWnd", nullptr, nullptr);
      if (history) history->Show(1);
    }
  } else if (entry == m_update.p()) {
    configlink::Send(configlink::kCheckForUpdate, 0);
  }
}

void CConfigView::OnBuySpaceClick(IZentData*) {
  OpenSigned(L"TAVLENDESK_URL", 7020, L"pc_xintbp_cdgmrl");
}

// The event data is unused, which lets OnPreMessage call this with a null pointer.
void CConfigView::OnBuyVipClick(IZentData*) {
  OpenSigned(L"TAVLENDESK_URL", 7010, L"pc_xintbp_cdkt");
}

}  // namespace GUI
}  // namespace VurUrar
