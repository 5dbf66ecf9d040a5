#pragma once
// What the login manager asks of the login windows.  The windows are views of the registry
// (src/DiskViewMgr.h); the manager finds them by id and reaches them through these interfaces
// (a dynamic_cast of the registered view), so the windows implement them beside CVeldView:
//
//   class CLoginViewPanel : public CVeldView, public VurUrar::GUI::ILoginPanelView { ... };
//
// Ids: "LoginPanel@LoginViewPanel" (the panel of the first start; created with an int* whose
// value is 1 when the fast-login list is not empty), "LoginView@LoginViewPanel" (the panel of a
// later start) and "LoginView@Query2ndPwdPanel" (the second-password panel).  UI thread only.
#include <string>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT ILoginPanelView {
 public:
  // The chat app's authorisation code, once its QR login finished.
  typedef boost::signals2::signal<void(const std::string& code)> KyxLoginFinSignal;

  virtual ~ILoginPanelView() = default;
  // Shows the panel's state again (a failed sign-in; code is the failure's code).
  virtual void Refresh(int code) = 0;
  // Ends the panel's hang monitor (before the panel is destroyed).
  virtual void StopHangMonitor() = 0;
  virtual boost::signals2::connection SubscribeOnKyxLoginFin(
      const KyxLoginFinSignal::slot_type& slot, int group) = 0;
};

class TAVLEN_FRONTEND_EXPORT ISecondPasswordPanel {
 public:
  virtual ~ISecondPasswordPanel() = default;
  // The result the panel shows when it is shown next: 0 nothing, 4 the wrong-password tip.
  virtual void SetLastResult(int result) = 0;
  // Whether the panel's window is visible now.
  virtual bool IsPanelVisible() = 0;
  // A verification failed with the daemon's result: show the general error and get ready for
  // another try.
  virtual void OnVerifyError(int daemonResult) = 0;
};

}  // namespace GUI
}  // namespace VurUrar
