#pragma once
// The support and feedback window ("AdviceSupport@AdviceSupport", layout
// "SupportWnd.xml|SupprotWnd2"): the service's support page in a web control, reached through
// the page bridge; the page's "GetClientLog" and "JSCloseWnd" answer success and do nothing.
// The close box destroys the view, so the next opening loads the page afresh.  UI thread only.
#include <memory>

#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldEvents.h"

class JSHandler;

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CUserAdivceWndV2 : public CVeldView {
 public:
  explicit CUserAdivceWndV2(const CZentStringW& id);
  ~CUserAdivceWndV2() override;

  void Show(int command) override;
  void CreateInternal(void* parameter) override;
  void GetRootElement(IVeldElement** root) override;
  void OnCloseRequest(IZentData* data);

  HRESULT OnGetClientLog(DISPPARAMS* params, VARIANT* result);
  HRESULT OnJSCloseWnd(DISPPARAMS* params, VARIANT* result);

 private:
  CZentComPtr<IVeldWebCtrl> m_web;
  CZentComPtr<IVeldElement> m_root;
  veld::CVeldEventListenerHelper<CUserAdivceWndV2> m_events{this};
  std::unique_ptr<JSHandler> m_bridge;
};

}  // namespace GUI
}  // namespace VurUrar
