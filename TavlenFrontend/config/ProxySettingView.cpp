/*
 * Builds the proxy dialog from its layout, fills it from CProxyConfig and writes the edits back
 * through configui::ApplyProxy. CreateInternal finds the controls, fills them and attaches the
 * listeners last, so the first fill reaches no handler. From then on the handlers drive the view:
 * a change enables apply, Apply stores the values, and the closing handlers cancel the toolkit's
 * own close and go through the view's Close instead. Show centres the window over the parent view,
 * the login panel or the main window.
 */
#include "TavlenFrontend/config/ProxySettingView.h"

#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/settings/ProxyConfig.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "platform/veld/VeldUtil.h"

namespace VurUrar {
namespace GUI {

using configui::FindChild;
using configui::TextOf;
using ProxyConfig::CProxyConfig;

namespace {
const wchar_t kLayout[] = L"platformxtml:ProxySetting.xml|ProxySettingWnd";
const wchar_t kMessageView[] = L"ViewProxySetting@notifyView";
}  // namespace

CProxySettingView::CProxySettingView(const CZentStringW& id) : CVeldView(id) {}

// The listeners go first, so that destroying the window cannot call a handler on a half-destroyed
// view.
CProxySettingView::~CProxySettingView() {
  m_events.RemoveAllListeners();
  if (m_window) m_window->Destroy();
}

void CProxySettingView::GetRootElement(IVeldElement** root) {
  if (root && m_window) m_window.CopyTo(root);
}

void CProxySettingView::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_window);
  if (!m_window) return;
  m_ok = FindChild<IVeldButton>(m_window, L"SettingSubmitBtn");
  m_cancel = FindChild<IVeldButton>(m_window, L"SettingCancelBtn");
  m_apply = FindChild<IVeldButton>(m_window, L"SettingApplyBtn");
  m_type = FindChild<IVeldComboBox>(m_window, L"SettingProxyTypeCombox");
  m_address = FindChild<IVeldEdit>(m_window, L"SettingProxyAddressEdit");
  m_port = FindChild<IVeldEdit>(m_window, L"SettingProxyPortEdit");
  m_user = FindChild<IVeldEdit>(m_window, L"SettingProxyNameEdit");
  m_password = FindChild<IVeldEdit>(m_window, L"SettingProxyPwdEdit");
  // If one control is missing, no listener is attached. The handlers and Apply can therefore use
  // the controls without null checks.
  if (!m_ok || !m_cancel || !m_apply || !m_type || !m_address || !m_port || !m_user ||
      !m_password)
    return;
  configui::FillProxyTypes(m_type);
  CProxyConfig* proxy = CProxyConfig::GetSingletonPtr();
  // Without the configuration singleton the dialog starts on type 0.
  m_selectedType = proxy ? static_cast<int>(proxy->m_nCurrentProxyType) : 0;
  m_type->SetCurSel(m_selectedType);
  FillEdits(m_selectedType);
  m_apply->SetEnabled(FALSE);
  m_ok->SetEnabled(FALSE);

  typedef CProxySettingView V;
  m_events.AddListener(m_window, VeldEvent::kCloseRequest, &V::OnCloseRequest);
  m_events.AddListener(m_ok, VeldEvent::kClick, &V::OnOk);
  m_events.AddListener(m_cancel, VeldEvent::kClick, &V::OnCancel);
  m_events.AddListener(m_apply, VeldEvent::kClick, &V::OnApply);
  m_events.AddListener(m_type, VeldEvent::kComboChanged, &V::OnTypeChanged);
  m_events.AddListener(m_address, VeldEvent::kEditChanged, &V::OnEditChanged);
  m_events.AddListener(m_port, VeldEvent::kEditChanged, &V::OnEditChanged);
  CenterToParent(m_window);
}

void CProxySettingView::FillEdits(int type) {
  configui::FillProxyEdits({m_type, m_address, m_port, m_user, m_password}, type);
}

// On failure both buttons keep their state, so the user can correct the values and apply again.
bool CProxySettingView::Apply() {
  if (!configui::ApplyProxy({m_type, m_address, m_port, m_user, m_password}, m_type->GetCurSel(),
                            kMessageView))
    return false;
  m_apply->SetEnabled(FALSE);
  m_ok->SetEnabled(TRUE);
  return true;
}

void CProxySettingView::OnOk(IZentData* data) {
  // Apply is enabled again by each change after a successful apply, so OK first stores what was
  // edited since then.
  if (m_apply->IsEnabled()) Apply();
  if (data) data->PutInt(L"bCancelClose", 1);
  Close(0);
}

void CProxySettingView::OnCancel(IZentData* data) {
  if (data) data->PutInt(L"bCancelClose", 1);
  Close(0);
}

void CProxySettingView::OnApply(IZentData*) { Apply(); }

void CProxySettingView::OnCloseRequest(IZentData* data) {
  if (data) data->PutInt(L"bCancelClose", 1);
  m_events.RemoveAllListeners();
  Close(1);
}

void CProxySettingView::OnTypeChanged(IZentData*) {
  m_selectedType = m_type->GetCurSel();
  // GetCurSel may be negative when nothing is selected; the edits are then filled as for type 0.
  FillEdits(m_selectedType < 0 ? 0 : m_selectedType);
  m_apply->SetEnabled(TRUE);
}

void CProxySettingView::OnEditChanged(IZentData*) { m_apply->SetEnabled(TRUE); }

void CProxySettingView::Show(int command) {
  if (!m_window) return;
  CDiskView* parent = m_parent;
  // Holds the view found below, since parent is only a raw pointer, until the end of the call.
  DiskViewPtr found;
  if (!parent) {
    if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr()) {
      found = mgr->FindView(L"LoginPanel@LoginViewPanel");
      if (!found) found = mgr->FindView(L"MainWindow@VurUrarMain");
    }
    parent = found.get();
  }
  CZentComPtr<IVeldStandardWin> win;
  m_window->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&win));
  if (!win) return;
  HWND owner = nullptr;
  // A null parent also gives null here; the window is then shown without being centred.
  if (CVeldView* view = dynamic_cast<CVeldView*>(parent)) {
    CZentComPtr<IVeldElement> root;
    view->GetRootElement(&root);
    if (root) owner = root->GetHWND();
  }
  if (owner) win->CenterWindow(owner);
  win->ShowWindow(5);
  (void)command;
}

}  // namespace GUI
}  // namespace VurUrar
