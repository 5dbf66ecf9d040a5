// The screens windows are placed on and the rules that keep windows and menus inside them.
#include "platform/veld/VeldScreen.h"

#include <algorithm>
#include <cstdint>

namespace veld {

namespace {

// Chooses a screen for a point or rectangle and computes where a window or popup goes. Screens
// asks the installed source again on each call, drops unusable entries and falls back to the
// default screen; ScreenAt and ScreenOf then choose by whole-screen geometry. KeptInside,
// CentredOn and PopupAt know nothing of screens and work on whatever area the caller passes. Right
// and bottom edges count as outside a rectangle throughout.
std::function<std::vector<ScreenArea>()>& Source() {
  static std::function<std::vector<ScreenArea>()> source;
  return source;
}

ScreenArea DefaultScreen() {
  const RECT whole{0, 0, kDefaultScreenWidth, kDefaultScreenHeight};
  return ScreenArea{whole, whole};
}

int64_t Overlap(const RECT& a, const RECT& b) {
  const int64_t w = std::min<int64_t>(a.right, b.right) - std::max<int64_t>(a.left, b.left);
  const int64_t h = std::min<int64_t>(a.bottom, b.bottom) - std::max<int64_t>(a.top, b.top);
  // Both sides must be positive: rectangles apart on both axes, say by 10 and 10, would otherwise
  // multiply to an overlap of 100.
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance from a point to the nearest point of a rectangle (0 inside it).
int64_t DistanceSquared(POINT p, const RECT& r) {
  // The right edge is already outside, hence the + 1: with r spanning 0 to 1000, x = 999 gives 0
  // and x = 1000 gives 1.
  const int64_t dx = p.x < r.left ? r.left - p.x : p.x >= r.right ? p.x - r.right + 1 : 0;
  const int64_t dy = p.y < r.top ? r.top - p.y : p.y >= r.bottom ? p.y - r.bottom + 1 : 0;
  return dx * dx + dy * dy;
}

// One axis of KeptInside: the start of a span [lo, lo + size) moved into [areaLo, areaHi).
LONG KeepSpan(LONG lo, LONG size, LONG areaLo, LONG areaHi) {
  // The far edge is handled first so that the near edge wins. In an area 0 to 1000, a span of 300
  // at 900 moves to 700; a span of 1200 goes to -200 and then back to 0.
  if (static_cast<int64_t>(lo) + size > areaHi) lo = static_cast<LONG>(areaHi - size);
  if (lo < areaLo) lo = areaLo;  // too large: the start edge shows
  return lo;
}

}  // namespace

void SetScreenSource(std::function<std::vector<ScreenArea>()> source) {
  Source() = std::move(source);
}

std::vector<ScreenArea> Screens() {
  std::vector<ScreenArea> screens;
  if (Source()) screens = Source()();
  // A screen without an area would place everything at its corner: it does not count.
  screens.erase(std::remove_if(screens.begin(), screens.end(),
                               [](const ScreenArea& s) {
                                 return s.available.right <= s.available.left ||
                                        s.available.bottom <= s.available.top;
                               }),
                screens.end());
  // ScreenAt calls front() without a check and depends on this fallback.
  if (screens.empty()) screens.push_back(DefaultScreen());
  return screens;
}

ScreenArea ScreenAt(POINT point) {
  const std::vector<ScreenArea> screens = Screens();
  const ScreenArea* best = &screens.front();
  int64_t bestDistance = DistanceSquared(point, best->geometry);
  for (const ScreenArea& s : screens) {
    const int64_t d = DistanceSquared(point, s.geometry);
    // The strict comparison leaves ties with the earlier screen, so the first listed wins among
    // equals.
    if (d < bestDistance) best = &s, bestDistance = d;
  }
  return *best;
}

ScreenArea ScreenOf(const RECT& rect) {
  const std::vector<ScreenArea> screens = Screens();
  const ScreenArea* best = nullptr;
  // Starting at 0 means a screen that merely touches the rectangle is not chosen, and the centre
  // decides instead.
  int64_t most = 0;
  for (const ScreenArea& s : screens) {
    const int64_t o = Overlap(rect, s.geometry);
    if (o > most) best = &s, most = o;
  }
  if (best) return *best;
  const POINT centre{static_cast<LONG>((static_cast<int64_t>(rect.left) + rect.right) / 2),
                     static_cast<LONG>((static_cast<int64_t>(rect.top) + rect.bottom) / 2)};
  return ScreenAt(centre);
}

RECT KeptInside(const RECT& rect, const RECT& area) {
  const LONG w = rect.right - rect.left, h = rect.bottom - rect.top;
  const LONG x = KeepSpan(rect.left, w, area.left, area.right);
  const LONG y = KeepSpan(rect.top, h, area.top, area.bottom);
  return RECT{x, y, x + w, y + h};
}

RECT CentredOn(const RECT& rect, const RECT& area) {
  const LONG w = rect.right - rect.left, h = rect.bottom - rect.top;
  const LONG x =
      static_cast<LONG>(area.left + (static_cast<int64_t>(area.right) - area.left - w) / 2);
  const LONG y =
      static_cast<LONG>(area.top + (static_cast<int64_t>(area.bottom) - area.top - h) / 2);
  return RECT{x, y, x + w, y + h};
}

RECT PopupAt(POINT at, LONG width, LONG height, const RECT& area) {
  LONG x = at.x, y = at.y;
  // Flips only if the popup fits on the other side. In an area 0 to 1000, a width of 200 at 900
  // flips to 700; a width of 950 cannot flip, and KeptInside slides it to 50.
  if (static_cast<int64_t>(x) + width > area.right && at.x - width >= area.left) x = at.x - width;
  if (static_cast<int64_t>(y) + height > area.bottom && at.y - height >= area.top)
    y = at.y - height;
  return KeptInside(RECT{x, y, x + width, y + height}, area);
}

}  // namespace veld
