#pragma once
// The UI's one message and confirmation dialog.  The caller describes it in a data bag, shows
// it through the view registry and reads the answers from the same bag once ShowView returns:
//
//   bag->PutString(L"NotifyViewTips", L"...");
//   bag->PutString(L"NotifyViewCancelText", L"Hide");           // OK only
//   CDiskViewMgr::GetSingletonPtr()->ShowView(L"VurUrarMain@notifyView", 1, nullptr, bag);
//   if (bag->GetIntOr(L"NotifyViewOKRst") == 1) ...
//
// In:  "NotifyRichMode" ("TRUE": a go-to button for the first web address in the text instead
//      of Cancel and the check box), "NotifyViewTips", "NotifyViewTipsType", "NotifyViewTitle",
//      "NotifyViewOKText", "NotifyViewCancelText" ("Hide" hides a button), "NotifyViewCheck"
//      ("FALSE" shows the check box), "NotifyViewCheckTips", "NotifyViewCancelWidth",
//      "NotifyViewCancelHeight".
// Out: "NotifyViewOKRst", "NotifyViewCancelRst", "NotifyViewCheckRst".
//
// Layouts "DialogWnd.xml|MessageWnd" (normal) and "DialogWnd.xml|RichMessageWnd" (rich).
#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldEvents.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CNotifyView : public CVeldView {
 public:
  explicit CNotifyView(const CZentStringW& id);
  ~CNotifyView() override;

  // Modes 5 and 1 run the dialog modally over its owner, then write the answers to the bag.
  void Show(int command) override;
  // Builds the dialog from the bag (a IZentData*); nothing without one.
  void CreateInternal(void* parameter) override;
  void GetRootElement(IVeldElement** root) override;

  void OnOKClick(IZentData* data);
  void OnCancelClick(IZentData* data);
  void OnCheckChanged(IZentData* data);
  void OnGoToClick(IZentData* data);
  void OnCloseRequest(IZentData* data);

  // The first http or https address in the text, without a closing ".", ",", ":", ";", "?"
  // or "!"; empty when there is none.  Other schemes (file, ftp...) are never taken: the
  // address is opened in the user's browser.
  static CZentStringW ExtractUrl(const CZentStringW& text);

 private:
  CZentComPtr<IVeldElement> m_root;
  veld::CVeldEventListenerHelper<CNotifyView> m_events{this};
  int m_okResult = 0;
  int m_cancelResult = 0;
  int m_checkResult = 0;
  CZentComPtr<IZentData> m_data;
  CZentStringW m_goToUrl;
};

}  // namespace GUI
}  // namespace VurUrar
