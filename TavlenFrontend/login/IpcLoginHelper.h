#pragma once
// CIpcLoginHelper: the host's entry for login commands arriving as text.  It does nothing with
// them: the controller's login (20201) goes through the delegate to the login manager.
#include "TavlenFrontend/frontend_export.h"
#include "common/Singleton.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CIpcLoginHelper : public Singleton<CIpcLoginHelper> {
 public:
  CIpcLoginHelper() = default;
  ~CIpcLoginHelper() = default;
  CIpcLoginHelper& operator=(const CIpcLoginHelper&) { return *this; }
  void HandleIPCCmd(const CZentStringW&) {}
};

}  // namespace GUI
}  // namespace VurUrar
