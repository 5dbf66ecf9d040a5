#pragma once
// The small proxy dialog ("LoginPanel@ProxySetting", layout "ProxySetting.xml|ProxySettingWnd"),
// open also before sign-in: it edits CProxyConfig and does not tell the daemon (the proxy goes
// to it at the next sign-in).  OK and apply start disabled; a change enables apply, and only a
// successful apply enables OK.  UI thread only.
#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldEvents.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CProxySettingView : public CVeldView {
 public:
  explicit CProxySettingView(const CZentStringW& id);
  ~CProxySettingView() override;

  void Show(int command) override;
  void CreateInternal(void* parameter) override;
  void GetRootElement(IVeldElement** root) override;

 private:
  void FillEdits(int type);
  bool Apply();
  void OnCloseRequest(IZentData* data);
  void OnOk(IZentData* data);
  void OnCancel(IZentData* data);
  void OnApply(IZentData* data);
  void OnTypeChanged(IZentData* data);
  void OnEditChanged(IZentData* data);

  veld::CVeldEventListenerHelper<CProxySettingView> m_events{this};
  CZentComPtr<IVeldElement> m_window;
  CZentComPtr<IVeldButton> m_ok, m_cancel, m_apply;
  CZentComPtr<IVeldComboBox> m_type;
  CZentComPtr<IVeldEdit> m_address, m_port, m_user, m_password;
  int m_selectedType = 0;
};

}  // namespace GUI
}  // namespace VurUrar
