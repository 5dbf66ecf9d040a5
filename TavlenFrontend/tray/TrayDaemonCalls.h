#pragma once
// The daemon requests the tray makes, in one place: each goes through the delegate when it
// exists and does nothing otherwise.
#include <cstdint>

namespace VurUrar {
namespace GUI {

// Non-zero: the network is back (a sync may start); zero: it is gone (the sync stops).
void TrayNotifyNetworkConnectStatus(int connected);
void TraySyncStartImmediately();
void TrayDeviceArrival(unsigned long a, unsigned long b);
// 1 test mode, 0 normal mode.
void TraySetWorkMode(int mode);

}  // namespace GUI
}  // namespace VurUrar
