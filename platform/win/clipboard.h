#pragma once
// The clipboard: one text (or "something that is not text") shared by the process, opened by
// one window at a time, with the viewer chain that tells windows of changes.
//
//   if (OpenClipboard(hwnd)) { std::wstring text; GetClipboardText(&text); CloseClipboard(); }
//   HWND next = SetClipboardViewer(hwnd);   // hwnd gets WM_DRAWCLIPBOARD at once and on changes
//
// Headless the clipboard lives in memory.  A backend (the Qt one, where there is a display)
// mirrors it: it hears every write (SetWriteHook) and reports the desktop's changes
// (winplat::clipboard::ExternalChange), which reach the viewer as WM_DRAWCLIPBOARD, posted to
// the viewer's thread.  Any thread.
#include <functional>
#include <string>

#include "platform/win/message_queue.h"
#include "platform/win/win_types.h"

constexpr UINT WM_DRAWCLIPBOARD = 0x0308;
constexpr UINT WM_CHANGECBCHAIN = 0x030D;
constexpr UINT CF_UNICODETEXT = 13;

// FALSE while another window has it open (ERROR_ACCESS_DENIED).
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Empties the clipboard; the caller must have it open.
BOOL EmptyClipboard();
// The text on the clipboard; FALSE (and an empty text) when it holds no text or is not open.
BOOL GetClipboardText(std::wstring* text);
// Puts the text on the clipboard; the caller must have it open.
BOOL SetClipboardText(const std::wstring& text);
BOOL IsClipboardFormatAvailable(UINT format);
// Joins the viewer chain in front; returns the window that was first before.
HWND SetClipboardViewer(HWND viewer);
BOOL ChangeClipboardChain(HWND removed, HWND next);

namespace winplat {
namespace clipboard {

// The desktop's clipboard changed: the text, or no text (hasText false).
void ExternalChange(const std::wstring& text, bool hasText);
// Hears every write of this process (the backend hands it to the desktop).
void SetWriteHook(std::function<void(const std::wstring& text)> hook);
// Tests: the next `count` opens fail, as while another program holds the clipboard.
void FailNextOpens(int count);
void ResetForTesting();

}  // namespace clipboard
}  // namespace winplat
