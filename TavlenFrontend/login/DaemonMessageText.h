#pragma once
// The text of a daemon message code (23207): the service's own text for the code when the
// configuration centre has one, else "ET_EXCEED_BUSY" with the code.  The pointer stays valid
// until the next call.  UI thread only.
#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {
namespace GUI {

TAVLEN_FRONTEND_EXPORT const wchar_t* GetDaemonMessageText(int code);

}  // namespace GUI
}  // namespace VurUrar
