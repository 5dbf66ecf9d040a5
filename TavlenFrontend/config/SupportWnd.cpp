/*
 * Hosts a web page in a dialog. CreateInternal loads the layout, connects a script bridge to the
 * web control and opens the support address; Show centres and displays the window, and a close
 * request ends in the view's Close.
 */
#include "TavlenFrontend/config/SupportWnd.h"

#include "TavlenFrontend/CommonCtrls/WebCtrl/JSHandler.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "platform/veld/VeldUtil.h"

namespace VurUrar {
namespace GUI {

CUserAdivceWndV2::CUserAdivceWndV2(const CZentStringW& id)
    : CVeldView(id), m_bridge(new JSHandler) {}

CUserAdivceWndV2::~CUserAdivceWndV2() {
  m_events.RemoveAllListeners();
  // The bridge's callbacks point at this object, so it goes before the window that hosts the page.
  m_bridge.reset();
  if (m_root) m_root->Destroy();
}

void CUserAdivceWndV2::GetRootElement(IVeldElement** root) {
  if (root && m_root) m_root.CopyTo(root);
}

void CUserAdivceWndV2::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:SupportWnd.xml|SupprotWnd2", &m_root);
  m_web = configui::FindChild<IVeldWebCtrl>(m_root, L"SupportContent");
  if (m_web) {
    // Callbacks and context are set before Navigate, so the page's scripts can find them from the
    // start.
    m_bridge->AddCallback(L"GetClientLog", &CUserAdivceWndV2::OnGetClientLog, this);
    m_bridge->AddCallback(L"JSCloseWnd", &CUserAdivceWndV2::OnJSCloseWnd, this);
    m_bridge->SetContextWebkit(m_web);
    CFmtString fmt;
    Url::GetSignFmt(fmt);
    const CZentStringW url = fmt.DoFormat(Url::LoadURLString(L"URLJumpSupport").GetString());
    m_web->Navigate(url.GetString());
  }
  if (m_root) m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CUserAdivceWndV2::OnCloseRequest);
}

void CUserAdivceWndV2::OnCloseRequest(IZentData* data) {
  if (data) data->PutInt(L"bCancelClose", 1);
  Close(0);
}

HRESULT CUserAdivceWndV2::OnGetClientLog(DISPPARAMS*, VARIANT*) { return S_OK; }
HRESULT CUserAdivceWndV2::OnJSCloseWnd(DISPPARAMS*, VARIANT*) { return S_OK; }

void CUserAdivceWndV2::Show(int command) {
  if (!m_root) return;
  CZentComPtr<IVeldStandardWin> win;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&win));
  if (!win) return;
  // Only SW_SHOW (5) and SW_SHOWNORMAL (1) centre the window; hiding or minimising leaves its
  // position alone.
  if (command == 5 || command == 1) win->CenterWindow(nullptr);
  win->ShowWindow(command);
}

}  // namespace GUI
}  // namespace VurUrar
