#pragma once
// What the headless job tells the file manager about its sync folder, as the desktop
// application does: the account's folder in the product key ("SyncPath_<uin>", where the
// overlay finds the folders whose emblems it shows) and the configuration centre's shared block
// (where the context menu finds the folder) for as long as the controller runs.
//
//   ShellPublication shell;
//   shell.Publish(uin, "/home/me/Tavlen");   // after the daemon took the folder
//   ...                                      // watch; the block goes with the object
#include <cstdint>
#include <memory>
#include <string>

namespace VurUrar {
class CConfigCenter;
}

namespace tavlenctl {

class ShellPublication {
 public:
  ShellPublication();
  ~ShellPublication();
  ShellPublication(const ShellPublication&) = delete;
  ShellPublication& operator=(const ShellPublication&) = delete;

  // Records the folder for the account (none when `uin` is 0: no account is known) and
  // publishes it; false when either failed.
  bool Publish(uint64_t uin, const std::string& folder);

 private:
  std::unique_ptr<VurUrar::CConfigCenter> centre_;
};

}  // namespace tavlenctl
