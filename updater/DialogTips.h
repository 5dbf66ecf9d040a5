#pragma once
// The confirmation dialog: a question with Confirm (1013) and Cancel (1014), shown modally over
// the main window.  Only the two buttons end it; the close box does nothing.  Each showing
// starts unanswered.
//
//   CDialogTips tips;
//   tips.SetInfo(UpdaterText(Text::kForcedQuestion));
//   bool confirmed = tips.DoModal(mainWindowHandle);
#include <string>

#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace VurUrar {
namespace Update {

constexpr int kTipsConfirm = 1013;
constexpr int kTipsCancel = 1014;
constexpr wchar_t kTipsLayout[] = L"platformxtml:Updater.xml|UpdaterTipsDlg";

class CDialogTips {
 public:
  void SetInfo(const std::wstring& message) { m_message = message; }
  // Shows the dialog over the owner's window (centred on it when it is visible); true when the
  // user confirmed.
  bool DoModal(IVeldElement* owner);

 private:
  HRESULT OnConfirm(IZentData*);
  HRESULT OnCancel(IZentData*);
  HRESULT OnCloseRequest(IZentData* data);

  std::wstring m_message;
  bool m_confirmed = false;
  CZentComPtr<IVeldStandardWin> m_window;
  CVeldEventListenerHelper<CDialogTips> m_events{this};
};

}  // namespace Update
}  // namespace VurUrar
