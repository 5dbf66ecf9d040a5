#include "platform/win/hotkey.h"

#include <atomic>

#include "platform/win/error_codes.h"

namespace {
std::atomic<int> g_requests{0};
}  // namespace

BOOL RegisterHotKey(HWND, int, UINT, UINT) {
  ++g_requests;
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL UnregisterHotKey(HWND, int) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

namespace winplat {
int HotKeyRegistrationsForTesting() { return g_requests.load(); }
}  // namespace winplat
