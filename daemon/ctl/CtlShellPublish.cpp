// The headless job's sync folder for the file manager's extensions: the registry value and the
// configuration centre's block, the same two records the desktop application keeps.
#include "daemon/ctl/CtlShellPublish.h"

#include "base/DiskUtilString.h"
#include "common/ConfigCenter.h"
#include "common/SyncPathRegistry.h"

namespace tavlenctl {

ShellPublication::ShellPublication() = default;

ShellPublication::~ShellPublication() {
  if (centre_) centre_->DeleteShareMemory();
}

bool ShellPublication::Publish(uint64_t uin, const std::string& folder) {
  const std::wstring path = VurUrar::DiskUtil::Utf8ToWS(folder);
  const std::wstring name = L"SyncPath_" + std::to_wstring(static_cast<unsigned long long>(uin));
  // No account known (a start without `signin` in its chain, whose daemon answers no number):
  // there is no account's record to write, and that is no failure; the block below still tells
  // the file manager of the folder.
  const bool recorded =
      uin == 0 || VurUrar::CExternAppInterface().SaveSyncPathToReg(name, path) != 0;
  // The centre of this process (the controller has none of its own otherwise).
  if (!centre_ && VurUrar::CConfigCenter::GetSingletonPtr() == nullptr)
    centre_.reset(new VurUrar::CConfigCenter);
  VurUrar::CConfigCenter* centre = VurUrar::CConfigCenter::GetSingletonPtr();
  const bool shared = centre != nullptr && centre->ShareSyncPathToShell(path) != 0;
  return recorded && shared;
}

}  // namespace tavlenctl
