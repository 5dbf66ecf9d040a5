#pragma once
// The tray's view of the login manager (login/DiskLoginMgr.h): the adapter the host installs
// with SetTrayLogin, asking the manager's singleton at each call (none: signed out).
#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/tray/TrayLinks.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CTrayLoginLink : public ITrayLogin {
 public:
  bool HasLogin() override;
  bool HasAccountLogin() override;
  bool IsLoginInProgress() override;
  void AutoReLogin(int reason) override;
  void ReLoginWhenUpdateTGTError() override;
  void FreshYomoTicket() override;
  int QuitOmbrix() override;
  void OpenLocal() override;
  int LogoutWithConfirm() override;
  boost::signals2::connection SubscribeOnLoginAllComplete(
      const LoginAllComplete::slot_type& slot) override;
  // Whether auto-start is on, for the usage reports.
  static bool AutoRunEnabled();
};

}  // namespace GUI
}  // namespace VurUrar
