/*
 * Builds a modal message dialog from a data bag, runs it and writes the answers back into the same
 * bag. CreateInternal picks the layout, fills the controls and attaches the handlers. Show then
 * blocks in the modal call while the handlers record results in members and close the view; once
 * the call returns, Show copies those members to the bag. The bag is therefore kept in m_data
 * after creation, and without a bag there is no root element and nothing to show.
 */
#include "TavlenFrontend/src/ViewNotify.h"

#include <cwctype>

#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/DiskLog.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentDiag.h"

namespace VurUrar {
namespace GUI {

namespace {

const wchar_t kNormalLayout[] = L"platformxtml:DialogWnd.xml|MessageWnd";
const wchar_t kRichLayout[] = L"platformxtml:DialogWnd.xml|RichMessageWnd";
const wchar_t kInfoIcon[] = L"platformtheme:Dialog\\s_ic_info.png";
const wchar_t kWarnIcon[] = L"platformtheme:Dialog\\s_ic_warn.png";
const wchar_t kHide[] = L"Hide";

// Views a parentless dialog goes over, in order of preference.
const wchar_t* const kOwnerViews[] = {L"LoginPanel@LoginViewPanel",
                                      L"VurUrarSetting@VurUrarSetting", L"MainWindow@VurUrarMain"};

bool IsUrlChar(wchar_t c) {
  // Only ASCII letters and digits count, so an accented letter right after an address ends it.
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         std::wcschr(L"-+&@#/%?=~_|!:,.;", c) != nullptr;
}
// A character that may end an address: an address character but none of "?!:,.;".
bool IsUrlEndChar(wchar_t c) { return IsUrlChar(c) && !std::wcschr(L"?!:,.;", c); }

// Length of "http://" or "https://" at position i (any case), 0 when neither starts there.
size_t SchemeAt(const std::wstring& text, size_t i) {
  for (const wchar_t* scheme : {L"https://", L"http://"}) {
    const size_t n = std::wcslen(scheme);
    if (i + n > text.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n && same; ++k)
      same = static_cast<wchar_t>(std::towlower(text[i + k])) == scheme[k];
    if (same) return n;
  }
  return 0;
}

template <class I>
CZentComPtr<I> FindChild(IVeldElement* root, const wchar_t* name) {
  CZentComPtr<I> child;
  root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
  return child;
}

}  // namespace

CNotifyView::CNotifyView(const CZentStringW& id) : CVeldView(id) {}

CNotifyView::~CNotifyView() {
  // The listeners call back into this object, so they go before the element tree is destroyed.
  m_events.RemoveAllListeners();
  if (m_root) m_root->Destroy();
}

CZentStringW CNotifyView::ExtractUrl(const CZentStringW& text) {
  // A scan of its own rather than a regular expression: the tip may be long, and a
  // backtracking matcher would recurse once per character.
  const std::wstring& s = text.Std();
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t scheme = SchemeAt(s, i);
    if (!scheme) continue;
    size_t end = i + scheme;
    while (end < s.size() && IsUrlChar(s[end])) ++end;
    // Back up to the last character that may end an address; at least one before it.
    while (end > i + scheme + 1 && !IsUrlEndChar(s[end - 1])) --end;
    if (end >= i + scheme + 2 && IsUrlEndChar(s[end - 1])) return CZentStringW(s.substr(i, end - i));
  }
  return CZentStringW();
}

void CNotifyView::CreateInternal(void* parameter) {
  IZentData* bag = static_cast<IZentData*>(parameter);
  if (!bag) return;
  m_data = bag;
  const bool rich = bag->GetStringOr(L"NotifyRichMode", L"FALSE").CompareNoCase(L"TRUE") == 0;
  Util::Veld::RawCreateVeldElementByXtml(rich ? kRichLayout : kNormalLayout, &m_root);
  // Show returns at once without a root element, so a failed layout shows no dialog and writes no
  // results.
  if (!m_root) {
    ZentAssert(L"the dialog's layout builds", L"src\\ViewNotify", __LINE__);
    return;
  }
  auto ok = FindChild<IVeldButton>(m_root, L"OKBtn");
  if (!ok) return;
  auto second = FindChild<IVeldButton>(m_root, rich ? L"GoToBtn" : L"CancelBtn");
  if (!second) return;
  auto tips = FindChild<IVeldText>(m_root, L"WndTips");
  if (!tips) return;
  auto icon = FindChild<IVeldImage>(m_root, L"TipcIcon");
  if (!icon) return;
  // Stays empty in rich mode; the later uses sit in the branches for the normal layout.
  CZentComPtr<IVeldCheckBox> check;
  if (!rich) {
    check = FindChild<IVeldCheckBox>(m_root, L"WarningCbx");
    if (!check) return;
    if (bag->GetStringOr(L"NotifyViewCheck").CompareNoCase(L"FALSE") == 0) {
      check->SetHidden(FALSE);
      check->SetText(bag->GetStringOr(L"NotifyViewCheckTips"));
    } else {
      check->SetHidden(TRUE);
    }
  }
  const bool warning = bag->GetStringOr(L"NotifyViewTipsType").CompareNoCase(L"WARNING") == 0;
  icon->SetImage(warning ? kInfoIcon : kWarnIcon);
  const CZentStringW tipText = bag->GetStringOr(L"NotifyViewTips");
  tips->SetText(tipText);
  if (rich) {
    m_goToUrl = ExtractUrl(tipText);
    if (m_goToUrl.IsEmpty()) second->SetHidden(TRUE);
  }
  const CZentStringW title = bag->GetStringOr(L"NotifyViewTitle");
  CZentComPtr<IVeldStandardWin> window;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  if (!title.IsEmpty() && window) window->SetTitle(title);

  // Lives to the end of the method, so the sizing, the button margin and the centring below all
  // run under it.
  CDPIScaleIgnoreHelper noScaling;
  SIZE size{0, 0};
  m_root->GetSize(&size);
  int32_t value = 0;
  // Despite the key's name this is the width of the whole dialog. Width and height are replaced
  // separately: with a 420 by 200 layout and only a width of 500 in the bag, the dialog becomes
  // 500 by 200.
  if (bag->GetInt(L"NotifyViewCancelWidth", &value) == S_OK) size.cx = value;
  if (bag->GetInt(L"NotifyViewCancelHeight", &value) == S_OK) size.cy = value;
  m_root->SetSize(size.cx, size.cy);

  const CZentStringW okText = bag->GetStringOr(L"NotifyViewOKText");
  if (okText == kHide)
    ok->SetHidden(TRUE);
  else if (!okText.IsEmpty())
    ok->SetText(okText);
  if (!rich) {
    const CZentStringW cancelText = bag->GetStringOr(L"NotifyViewCancelText");
    if (cancelText == kHide) {
      second->SetHidden(TRUE);
      // With Cancel hidden, OK gets a margin of 20 on the right and 13 at the bottom.
      const RECT margin{0, 0, 20, 13};
      ok->SetMargin(&margin);
    } else if (!cancelText.IsEmpty()) {
      second->SetText(cancelText);
    }
  }

  m_events.AddListener(ok, VeldEvent::kClick, &CNotifyView::OnOKClick);
  if (rich) {
    m_events.AddListener(second, VeldEvent::kClick, &CNotifyView::OnGoToClick);
  } else {
    m_events.AddListener(second, VeldEvent::kClick, &CNotifyView::OnCancelClick);
    m_events.AddListener(check, VeldEvent::kCheckChanged, &CNotifyView::OnCheckChanged);
  }
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CNotifyView::OnCloseRequest);
  // Comes after SetSize because the position is worked out from the element's current size. The
  // parent it centres on was stored by Create before this method ran.
  CenterToParent(m_root);
}

void CNotifyView::GetRootElement(IVeldElement** root) {
  if (root && m_root) m_root.CopyTo(root);
}

void CNotifyView::Show(int command) {
  // Hiding is ignored here: Show(0) from the registry leaves the dialog as it is, and only Close
  // takes it down.
  if (!m_root || (command != 5 && command != 1)) return;
  CVeldView* owner = dynamic_cast<CVeldView*>(m_parent);
  // Declared out here so that the registered owner stays referenced until Show ends; owner itself
  // is a bare pointer.
  DiskViewPtr found;
  if (!owner) {
    if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr()) {
      for (const wchar_t* id : kOwnerViews) {
        if ((found = mgr->FindView(id))) break;
      }
    }
    owner = dynamic_cast<CVeldView*>(found.get());
  }
  HWND ownerWindow = nullptr;
  if (owner) {
    CZentComPtr<IVeldElement> ownerRoot;
    owner->GetRootElement(&ownerRoot);
    if (ownerRoot) ownerWindow = ownerRoot->GetHWND();
  }
  CZentComPtr<IVeldStandardWin> window;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  if (window) {
    int code = 0;
    window->ShowModal(ownerWindow, 1, &code);
  }
  if (m_data) {
    m_data->PutInt(L"NotifyViewOKRst", m_okResult);
    m_data->PutInt(L"NotifyViewCancelRst", m_cancelResult);
    m_data->PutInt(L"NotifyViewCheckRst", m_checkResult);
  }
}

void CNotifyView::OnOKClick(IZentData*) {
  // Recorded before Close, so the answer is already in place when the modal call returns and Show
  // reads it.
  m_okResult = 1;
  Close(1);
}

void CNotifyView::OnCancelClick(IZentData*) {
  m_cancelResult = 1;
  Close(1);
}

void CNotifyView::OnCheckChanged(IZentData* data) {
  // Keeps the latest state only; a box that is never touched reports 0.
  if (data) m_checkResult = data->GetIntOr(L"bChecked");
}

void CNotifyView::OnGoToClick(IZentData*) {
  // The dialog stays open and no result changes.
  if (!m_goToUrl.IsEmpty()) Url::OpenUrl(m_goToUrl, Url::URL_MODIFY_NONE);
}

void CNotifyView::OnCloseRequest(IZentData* data) {
  if (!data) return;
  // Refuses the toolkit's own close, and the view closes itself below instead, so that the close
  // signal fires and the registry forgets the view. The OK and Cancel results both stay 0 when
  // neither button was clicked.
  data->PutInt(L"bCancelClose", 1);
  m_events.RemoveAllListeners();
  Close(1);
}

}  // namespace GUI
}  // namespace VurUrar
