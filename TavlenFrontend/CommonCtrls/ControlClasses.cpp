// The library's class table.
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "TavlenFrontend/loginui/FrontendModule.h"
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
    // Every class of the library's object map that this build has, under its ids and ProgIDs.
    size_t count = 0;
    const VurUrar::GUI::ObjectMapEntry* map = VurUrar::GUI::FrontendObjectMap(&count);
    const auto all = VurUrar::GUI::FrontendRegistrationRows(ThisModulePath());
    std::vector<com::ClassRow> rows;
    for (size_t i = 0; i < count; ++i) {
      // A row names a module that serves the class: only classes this build has get one.
      if (!map[i].createFactory) continue;
      rows.push_back(all[i].row);
      CLSID id;
      if (!com::IdFromText(map[i].clsid, &id)) continue;
      CZentComPtr<IClassFactory> factory;
      factory.Attach(map[i].createFactory());
      com::RegisterClassFactory(id, factory);
    }
    com::RegisterClassRows(rows);
  });
}

}  // namespace Tavkit
