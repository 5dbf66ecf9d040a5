// The library's class table.
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "TavlenFrontend/CommonCtrls/DiskKeyFrameAnima.h"
#include "TavlenFrontend/CommonCtrls/DiskPathCtrl.h"
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/DiskTreeCtrl.h"
#include "TavlenFrontend/CommonCtrls/TkMessageBox.h"
#include "platform/com/registry.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace Tavkit {

namespace {

// The file of this library, the module its registration rows name.
std::string ThisModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&RegisterControlClasses), &info) && info.dli_fname)
    return info.dli_fname;
  return std::string();
}

}  // namespace

void RegisterControlClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    Util::Veld::Initialize();
    // The tree is the first class of the table; each class has a versioned ProgID
    // ("Name.Name.1") and a version-independent one ("Name.Name").
    const struct {
      const CLSID& (*id)();
      IClassFactory* (*factory)();
      const char* name;
    } classes[] = {
        {VurUrar::GUI::ClsidDiskTreeCtrl, VurUrar::GUI::CreateDiskTreeCtrlFactory, "CDiskTreeCtrl"},
        {ClsidTkMessageBox, CreateMessageBoxFactory, "CTkMessageBox"},
        {VurUrar::GUI::ClsidDiskKeyFrameAnima, VurUrar::GUI::CreateDiskKeyFrameAnimaFactory,
         "CDiskKeyFrameAnima"},
        {VurUrar::GUI::ClsidDiskPathCtrl, VurUrar::GUI::CreateDiskPathCtrlFactory, "CDiskPathCtrl"},
        {VurUrar::GUI::ClsidDiskPathStatic, VurUrar::GUI::CreateDiskPathStaticFactory,
         "CDiskPathStatic"},
    };
    std::vector<com::ClassRow> rows;
    const std::string module = ThisModulePath();
    for (const auto& c : classes) {
      CZentComPtr<IClassFactory> factory;
      factory.Attach(c.factory());
      com::RegisterClassFactory(c.id(), factory);
      com::ClassRow row;
      row.clsid = com::IdText(c.id());
      row.versionIndependentProgId = std::string(c.name) + "." + c.name;
      row.progId = row.versionIndependentProgId + ".1";
      row.modulePath = module;
      rows.push_back(row);
    }
    com::RegisterClassRows(rows);
  });
}

}  // namespace Tavkit
