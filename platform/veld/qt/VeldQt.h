#pragma once
// Real windows for the element tree, drawn with Qt 6 Widgets.
//
//   veld::qt::Install();        // the host, once, on the UI thread after its UI loop exists
//
// Once installed, every window element that is shown appears as a top-level widget whose
// children mirror the element tree (rectangles, texts, colours "bkcolor"/"color", images from
// theme references, check and progress states, list rows and the list's scroll bar, tree
// items); changes to the tree are drawn on the next turn of the UI loop.  What the user does
// becomes the tree's own calls: a click is message 109 (so a button fires 4099, a check box 352
// and 4099), typing is TypeText (448), the close box is Close (256, vetoable), a window whose
// layout says popup="1" is a frameless popup (Escape is its close request, a press outside it
// message 908 and then, if it still shows, its hiding; that press goes no further), the pointer
// entering and leaving is 102 and 103, a context click 110, Enter 203; scrolling a list moves
// its rows and asks for fills; the wheel scrolls the nearest list view or reaches the nearest
// element that takes message 111 (a list made of panels).  A menu pops up as a QMenu (an item with a sub-menu as a Qt
// sub-menu), the tray icon is a QSystemTrayIcon where the desktop has one, a bubble tip shows as a
// tool tip, and a web control never opens its page by itself: it shows a placeholder with an
// "open in browser" link, and only the user's click on it opens the page in the browser (xdg-open
// with an argument vector, http and https only), which is recorded.  Page calls still come only
// through the control's bridge.  Qt's events are processed by a repeating task of the
// UI loop and on every turn of a modal loop.
#include <functional>
#include <string>
#include <vector>

#include "platform/veld/VeldInterfaces.h"

class QLocale;
class QWidget;

namespace veld {
namespace qt {

// Installs the backend when a display is there ($DISPLAY, $WAYLAND_DISPLAY or a
// $QT_QPA_PLATFORM such as "offscreen"); false without one (the tree then works headless).
bool Install();
void Uninstall();
// The language of Qt's own windows (the pickers): the desktop's where Qt has it (English, or
// a language with Qt's translation file installed), else the language of the program's windows.
// Install sets it from the desktop's locale; tests give another (VeldQtTexts.cpp).
void SetDialogLanguage(const QLocale& desktop);
// The tray icon as a QSystemTrayIcon where the desktop has a tray (Install and Uninstall do
// this; the model alone keeps the state elsewhere).
void InstallTray();
void UninstallTray();
// Whether the icon is shown in a tray of the desktop (a tray host took it).
bool TrayOnDesktop();
// Where the desktop's tray shows the icon; false when no tray shows it.
bool TrayIconScreenRect(RECT* rect);
bool IsInstalled();

// Draws pending changes and processes Qt's waiting events now.
void PumpOnce();
// New widgets one turn of the UI loop's pump makes at most: rows appearing at once are made
// over a few turns rather than in one long turn.  Showing a window, PumpOnce and RenderToPng
// make all.
constexpr int kWidgetsPerTurn = 24;
// What the UI loop's repeating pump does each turn: PumpOnce within kWidgetsPerTurn; a window
// left with widgets to make is drawn further on the next turn.
void PumpTurn();

// The widget that shows an element (null when none does); for tests and diagnostics.
QWidget* WidgetOf(IVeldElement* element);
// Draws a shown window into a PNG file; false when it has no widget or the file fails.
bool RenderToPng(IVeldElement* window, const std::string& path);

// Pages that web controls handed to the browser, in order.
const std::vector<std::wstring>& OpenedPages();
// What the user's click on a web control's "open in browser" link does; false when the
// element is no shown web control.
bool FollowBrowserLink(IVeldElement* web);
// Replaces the browser launch (tests); null restores xdg-open.
void SetBrowserForTesting(std::function<bool(const std::wstring& url)> open);

}  // namespace qt
}  // namespace veld
