#pragma once
// Real windows for the protected input: with a display, each started Vaultedit module shows a
// Qt password field (QLineEdit, echo mode Password) laid over the control's rectangle inside
// the widget of its host toolkit window (veld::qt).  What the user types there reaches the
// module through its typing action; focus, Enter and Tab become the module's sink codes.
//
//   gatewise::qt::Install();     // after veld::qt::Install(), on the UI thread
#include "platform/veld/VeldInterfaces.h"

namespace gatewise {
namespace qt {

// False when the toolkit has no Qt backend (headless: the module has no window).
bool Install();
void Uninstall();

}  // namespace qt
}  // namespace gatewise
