#pragma once
// The ignore confirmation ("IgnoreDialog@IgnoreDialog", layout "DialogWnd.xml|IgnoreConfirmWnd"):
// asks before a file's sync error is ignored or no longer ignored.  The caller passes a bag with
// "IgnoreMessage" (the question) and "IgnoreType" (owner: 1 the main window, 2 the history
// window, else none), shows the view with 1 and reads "IgnoreResult" (1 confirmed, else 0).
// The dialog only asks; the ignore list is the caller's business.  UI thread only.
#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/src/ViewVeld.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT IgnoreDialogWnd : public CVeldView {
 public:
  explicit IgnoreDialogWnd(const CZentStringW& id);
  ~IgnoreDialogWnd() override;
  void CreateInternal(void* parameter) override;
  void Show(int command) override;
  void GetRootElement(IVeldElement** root) override;

 private:
  void OnCancel(IZentData*);
  void OnConfirm(IZentData*);
  void OnCloseRequest(IZentData*);

  CZentComPtr<IVeldElement> m_root;
  veld::CVeldEventListenerHelper<IgnoreDialogWnd> m_events{this};
  CZentComPtr<IZentData> m_data;
  int m_ownerKind = 0;
  int m_result = 0;
};

}  // namespace GUI
}  // namespace VurUrar
