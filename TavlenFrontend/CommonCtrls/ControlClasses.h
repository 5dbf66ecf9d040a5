#pragma once
// The library's class table: the custom controls and the message box by class id, registered
// with the process's class tables so that layouts and callers create them by id.
#include "TavlenFrontend/frontend_export.h"

namespace Tavkit {

// Registers every class once; later calls do nothing.  Starts the toolkit first.
TAVLEN_FRONTEND_EXPORT void RegisterControlClasses();

}  // namespace Tavkit
