#pragma once
// Global hot keys: a Linux desktop gives its key bindings to the user's own settings, so the
// stand-in takes none.  RegisterHotKey refuses every request (FALSE, ERROR_NOT_SUPPORTED) and
// counts it, so that a test can show that a window asked for none.
#include "platform/win/message_queue.h"

constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT VK_F4 = 0x73;

BOOL RegisterHotKey(HWND window, int id, UINT modifiers, UINT key);
BOOL UnregisterHotKey(HWND window, int id);

namespace winplat {
// How many hot keys were asked for in this process.
int HotKeyRegistrationsForTesting();
}  // namespace winplat
