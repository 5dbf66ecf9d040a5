/*
 * Answers the tray's sign-in questions by passing each call to the login manager singleton,
 * fetched anew every time because it may not exist yet. Without a manager, queries give false or 0
 * and commands do nothing.
 */
#include "TavlenFrontend/tray/TrayLoginLink.h"

#include "TavlenFrontend/login/DiskLoginMgr.h"

namespace VurUrar {
namespace GUI {

namespace {
CDiskLoginMgr* Mgr() { return CDiskLoginMgr::GetSingletonPtr(); }
}  // namespace

bool CTrayLoginLink::HasLogin() { return Mgr() && Mgr()->HasLogin(); }
bool CTrayLoginLink::HasAccountLogin() { return Mgr() && Mgr()->HasAccountLogin(); }
bool CTrayLoginLink::IsLoginInProgress() { return Mgr() && Mgr()->IsStartLogin(); }
void CTrayLoginLink::AutoReLogin(int reason) {
  if (Mgr()) Mgr()->AutoReLogin(reason);
}
void CTrayLoginLink::ReLoginWhenUpdateTGTError() {
  if (Mgr()) Mgr()->ReLoginWhenUpdateTGTError();
}
void CTrayLoginLink::FreshYomoTicket() {
  if (Mgr()) Mgr()->FreshYomoTicket();
}
int CTrayLoginLink::QuitOmbrix() { return Mgr() ? Mgr()->QuitOmbrix() : 0; }
void CTrayLoginLink::OpenLocal() {
  if (Mgr()) Mgr()->OpenLocal();
}
int CTrayLoginLink::LogoutWithConfirm() { return Mgr() ? Mgr()->LogoutWithConfirm(nullptr) : 0; }

boost::signals2::connection CTrayLoginLink::SubscribeOnLoginAllComplete(
    const LoginAllComplete::slot_type& slot) {
  // The empty connection means nothing was subscribed, so the caller has to subscribe again once
  // the manager exists.
  if (!Mgr()) return boost::signals2::connection();
  // The manager's own signal of the same shape; the tray's slot forwarded to it.
  auto forward = std::make_shared<LoginAllComplete>();
  // The lambda shares ownership of this private signal, which keeps the tray's slot reachable for
  // as long as the manager holds the lambda.
  forward->connect(slot);
  return Mgr()->SubscribeOnLoginAllComplete([forward](unsigned long code) { (*forward)(code); }, 0);
}

bool CTrayLoginLink::AutoRunEnabled() {
  int enabled = 0;
  return Mgr() && Mgr()->GetAutoRun(&enabled) == 0 && enabled != 0;
}

}  // namespace GUI
}  // namespace VurUrar
