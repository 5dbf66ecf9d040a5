#pragma once
// The question dialog of a copy onto a taken name (GTK 4, on the file manager's main thread).
#include "shell/nautilus/ClashAsk.h"

namespace VurUrar {
namespace ShellExt {

// Shows the dialog for the request; false when GTK has no display (nothing shown).
bool PresentClashDialog(const ClashRequest& request);

}  // namespace ShellExt
}  // namespace VurUrar
