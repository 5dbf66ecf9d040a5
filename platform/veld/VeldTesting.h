#pragma once
// What a user does, for tests and backends: scripts that answer modal windows, and the user
// actions that both scripts and the Qt backend call.
//
//   veld::testing::SetModalScript(L"notifyView", L"check NoAsk 1; click OKBtn");
//   view->ShowModal(owner, 0, &code);      // returns once the script's click closed it
//
// A script is keyed by the window's layout ("platformxtml:Notify.xml|NotifyWnd"), its tree
// name ("NotifyWnd"), its element name or its "viewid" attribute (views set it to their id).
// When a window starts a modal run and a key matches, the script runs on a later turn of the
// nested loop, as a user would act once the window is up.  Commands, separated by ";" or lines:
//   click <name>            a click on the named element (the window's own name: itself)
//   check <name> <0|1>      a check box set by the user (352, then 4099)
//   type <name> <text>      typing into an edit (448, 417 for an account edit)
//   choose <name> <index>   a drop-down row of an account edit picked (416)
//   select <name> <index>  a combo box choice (384)
//   treeclick <name> <x> <y>  a click on a tree at a point (1222 when the selection moves, 1218)
//   link <name> <index>    a click on a link of a rich text (704)
//   message <name> <number> [wParam] [lParam]   a toolkit message (102 enter, 109 click...)
//   close [code]            the close box (256, vetoable); code 2 when not given
// An unknown command or name fails the script: the window is closed with code -1 so that a
// test sees the mistake instead of hanging.
#include <functional>
#include <string>

#include "platform/veld/VeldInterfaces.h"

namespace veld {
namespace testing {

typedef std::function<void(IVeldStandardWin* window)> ModalHook;

void SetModalScript(const std::wstring& key, const std::wstring& script);
void SetModalHook(const std::wstring& key, ModalHook hook);
void ClearModalScripts();
// Whether a script or hook waits for windows of this key.
bool HasModalScript(const std::wstring& key);
// Runs a script on a window now; E_INVALIDARG for an unknown command or element.
HRESULT RunScript(IVeldElement* window, const std::wstring& script);
// The menu that popped up last, while it is open; null when none is (menus are short-lived:
// do not keep the pointer past the current call).
IVeldMenu* OpenMenu();
// Keys of the modal runs started so far, in order (the window's first matching key).
const std::vector<std::wstring>& ModalRunsForTesting();

}  // namespace testing
}  // namespace veld
