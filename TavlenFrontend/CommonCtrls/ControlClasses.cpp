// The library's class table.
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"

#include <mutex>

#include "TavlenFrontend/CommonCtrls/DiskKeyFrameAnima.h"
#include "TavlenFrontend/CommonCtrls/DiskPathCtrl.h"
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/DiskTreeCtrl.h"
#include "TavlenFrontend/CommonCtrls/TkMessageBox.h"
#include "platform/com/registry.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace Tavkit {

void RegisterControlClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    Util::Veld::Initialize();
    const struct {
      const CLSID& (*id)();
      IClassFactory* (*factory)();
    } classes[] = {
        {VurUrar::GUI::ClsidDiskTreeCtrl, VurUrar::GUI::CreateDiskTreeCtrlFactory},
        {ClsidTkMessageBox, CreateMessageBoxFactory},
        {VurUrar::GUI::ClsidDiskKeyFrameAnima, VurUrar::GUI::CreateDiskKeyFrameAnimaFactory},
        {VurUrar::GUI::ClsidDiskPathCtrl, VurUrar::GUI::CreateDiskPathCtrlFactory},
        {VurUrar::GUI::ClsidDiskPathStatic, VurUrar::GUI::CreateDiskPathStaticFactory},
    };
    for (const auto& c : classes) {
      CZentComPtr<IClassFactory> factory;
      factory.Attach(c.factory());
      com::RegisterClassFactory(c.id(), factory);
    }
  });
}

}  // namespace Tavkit
