#pragma once
// The screens that windows and menus are placed on, and the placing rules.
//
// A backend with a display tells the toolkit its screens (the Qt backend: each QScreen's
// geometry and available geometry, the primary screen first); headless, or before a backend,
// there is one screen of kDefaultScreenWidth x kDefaultScreenHeight, and tests set their own:
//
//   veld::SetScreenSource([] { return std::vector<veld::ScreenArea>{
//       {RECT{0, 0, 1000, 700}, RECT{0, 0, 1000, 660}}}; });
//
// Rules: a window belongs to the screen it overlaps most (the nearest one when it overlaps
// none); a centred window is centred on its screen's available area (or over its owner) and a
// shown window always lies inside that area, as does a popup menu, which opens right of and below
// its point and flips left or up where the screen has no room.  Rectangles larger than the area
// keep their left and top edges on the area's, so that the title and the first controls show.
#include <functional>
#include <vector>

#include "platform/veld/VeldInterfaces.h"

namespace veld {

struct ScreenArea {
  RECT geometry{0, 0, 0, 0};   // the whole screen
  RECT available{0, 0, 0, 0};  // without the desktop's panels: where windows go
};

constexpr LONG kDefaultScreenWidth = 1920;
constexpr LONG kDefaultScreenHeight = 1080;

// Where the screens come from; null restores the one default screen.  UI thread only.
void SetScreenSource(std::function<std::vector<ScreenArea>()> source);
// The screens now, the primary first; never empty (an empty answer of the source counts as the
// default screen).
std::vector<ScreenArea> Screens();
// The screen holding the point, else the one nearest to it.
ScreenArea ScreenAt(POINT point);
// The screen a rectangle belongs to: the one it overlaps most, else the one nearest its centre.
ScreenArea ScreenOf(const RECT& rect);

// The rectangle moved (never resized) by the least amount that puts it inside the area.
RECT KeptInside(const RECT& rect, const RECT& area);
// The rectangle's size centred on the area (an owner window's, or a screen's); it may stick out
// of an area smaller than itself, so callers keep the result inside the screen.
RECT CentredOn(const RECT& rect, const RECT& area);
// A popup of the given size opened at a point: right of and below it where the area has room,
// else left of or above it, then kept inside the area.
RECT PopupAt(POINT at, LONG width, LONG height, const RECT& area);

}  // namespace veld
