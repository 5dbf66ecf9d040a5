/*
 * Forwards each tray request to the disk delegate singleton, which is looked up anew on every
 * call, so these functions keep no state of their own.
 */
#include "TavlenFrontend/tray/TrayDaemonCalls.h"

#include "TavlenFrontend/delegate/DiskDelegate.h"

namespace VurUrar {
namespace GUI {

void TrayNotifyNetworkConnectStatus(int connected) {
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->NotifyNetworkConnectStatus(connected);
}

void TraySyncStartImmediately() {
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->SyncStartImmediately();
}

void TrayDeviceArrival(unsigned long a, unsigned long b) {
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->DeviceArrival(a, b);
}

// Zero selects normal mode and every other value test mode, so 2 acts like 1.
void TraySetWorkMode(int mode) {
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr())
    d->SetInDebug(mode ? WORK_MODE_TEST : WORK_MODE_NORMAL);
}

}  // namespace GUI
}  // namespace VurUrar
