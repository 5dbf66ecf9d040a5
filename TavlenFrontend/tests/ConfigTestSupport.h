#pragma once
// Shared by the settings-side tests and pictures: turning the UI loop until something holds,
// and the membership badge a test server hands out.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "TavlenFrontend/helpers/TkImageMask.h"
#include "platform/win/message_queue.h"

namespace configtest {

// Turns this thread's UI loop from inside a task until done() holds (a bound of 5 s).
inline void TurnUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

// A 16x16 membership badge as PNG bytes: a gold disc with a darker rim and a white "V".
inline std::string BadgePng() {
  Tavkit::RgbaImage badge;
  badge.width = badge.height = 16;
  badge.pixels.assign(16 * 16 * 4, 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int dx = 2 * x - 15, dy = 2 * y - 15, d = dx * dx + dy * dy;
      if (d > 15 * 15) continue;
      uint8_t* p = &badge.pixels[(y * 16 + x) * 4];
      const bool rim = d > 12 * 12;
      // The "V": two strokes from the top corners to the bottom middle.
      const int row = y - 4, left = 4 + row / 2, right = 11 - row / 2;
      const bool v = row >= 0 && row <= 7 && (x == left || x == right);
      p[0] = v ? 0xFF : rim ? 0xC8 : 0xF5;
      p[1] = v ? 0xFF : rim ? 0x86 : 0xB3;
      p[2] = v ? 0xFF : rim ? 0x00 : 0x1A;
      p[3] = 0xFF;
    }
  const std::string path = std::string(getenv("HOME")) + "/badge-source.png";
  if (!Tavkit::GetEncoderAndSave(badge, CZentStringW(std::wstring(path.begin(), path.end()))))
    return std::string();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace configtest
