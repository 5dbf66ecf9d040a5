#pragma once
// Small pieces the settings windows and the notices share: finding a child by name as a kind,
// a text's content, a message through the notice dialog, showing a dialog over the main window,
// and the service-notify address every notice opens.  UI thread only.
#include <functional>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {
namespace configui {

// What the panel and the frozen-account window ask of the login manager and the sync list
// manager: installed actions go first (tests, the main window's sync action), the login
// manager's own otherwise.
struct LoginActions {
  std::function<bool()> hasLogin;
  std::function<void()> logoutWithConfirm;
  std::function<void()> openLocal;
  std::function<void()> quit;          // log out and quit the UI
  std::function<int()> quitWithConfirm;  // ask the user first; 1 when the UI quits
  std::function<void()> doSyncAction;  // start, pause, resume or retry the sync
};
TAVLEN_FRONTEND_EXPORT void SetLoginActions(const LoginActions& actions);
// Each runs the installed action, else the login manager's own (none without one).
bool HasLogin();
void LogoutWithConfirm();
void OpenLocal();
void QuitUi();
int QuitWithConfirm();
void DoSyncAction();

template <class I>
CZentComPtr<I> FindChild(IVeldElement* root, const wchar_t* name) {
  CZentComPtr<I> child;
  if (root) root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
  return child;
}

CZentStringW TextOf(IVeldElement* element);
// The notice dialog "<viewId>" (mode 1, no parent) with the message and one OK button.
void ShowMessage(const wchar_t* viewId, const CZentStringW& message, const wchar_t* okText);
// The dialog form of the settings windows: only modes 1 and 5 show the window, centred over
// the main window's frame when there is one.
void ShowDialog(IVeldElement* window, int command);
// The window of a view's root element, null when it has none.
HWND WindowOfView(const wchar_t* viewId);
// A notice window shown modally over its owner: a nested run of the UI loop until the window
// closes (the owner disabled meanwhile).  A window already in its run is only shown again.
// Callers keep what the window's handlers use alive across the call.
void ShowModalOver(IVeldElement* window, HWND owner);
// Runs fn on a later turn of the current UI loop (never without one).
void PostLater(std::function<void()> fn);

// The proxy controls the settings window and the proxy dialog share.
struct ProxyEdits {
  IVeldComboBox* type;
  IVeldEdit* address;
  IVeldEdit* port;
  IVeldEdit* user;
  IVeldEdit* password;
};
// Appends "不使用代理" and "HTTP代理" (style "SyncComboxItem") to the combo box.
void FillProxyTypes(IVeldComboBox* combo);
// The stored record of the type (empty texts for none) into the edits, enabled unless type 0;
// true when the record has an address or a port.
bool FillProxyEdits(const ProxyEdits& edits, int type);
// Stores the edits under the type as the type in force; false (with the message in the notice
// dialog "<messageView>") without a proxy configuration or when an HTTP proxy lacks its
// address or port.  Nothing is stored then.
bool ApplyProxy(const ProxyEdits& edits, int type, const wchar_t* messageView);

// The address through which every notice reaches a page of the service: the target goes in
// URL-encoded as "S_URL" with the sign, version and account properties, and only an absolute
// http or https target is taken (empty otherwise).  chatVariant: the template through
// Url::LoadURLString (its chat-app form for such sign-ins), else through ZentLoadString.
TAVLEN_FRONTEND_EXPORT CZentStringW ServiceNotifyUrl(const CZentStringW& target, bool chatVariant,
                                                     bool encodeSpaceAsPlus = false);
// Opens ServiceNotifyUrl in the browser (level 15); nothing for a refused target.
TAVLEN_FRONTEND_EXPORT bool OpenThroughServiceNotify(const CZentStringW& target, bool chatVariant,
                                                     bool encodeSpaceAsPlus = false);
// Whether a text is an absolute http or https address.
TAVLEN_FRONTEND_EXPORT bool IsWebAddress(const CZentStringW& address);
// Sets the client version cookie "tav_client_ver" on a web control.
void SetClientVersionCookie(IVeldWebCtrl* web);

}  // namespace configui
}  // namespace GUI
}  // namespace VurUrar
