/*
 * Keeps one clipboard text for the whole process in a single state behind a mutex. Reading,
 * emptying and writing the text work only between OpenClipboard and CloseClipboard, and the open
 * flag decides this, not the owner. SetClipboardText and ExternalChange both store the text under
 * the lock and notify the first viewer after releasing it. Only SetClipboardText calls the write
 * hook, so a change reported from outside is not echoed back.
 */
#include "platform/win/clipboard.h"

#include <mutex>

#include "platform/win/error_codes.h"

namespace winplat {
namespace clipboard {
namespace {

struct State {
  std::mutex lock;
  HWND owner = nullptr;
  // Kept apart from owner, because a null owner can open the clipboard too.
  bool open = false;
  std::wstring text;
  // Tells an empty text that was set from having no text.
  bool hasText = false;
  HWND viewer = nullptr;  // the first window of the chain
  int failOpens = 0;
  std::function<void(const std::wstring&)> writeHook;
};

State& S() {
  // Never deleted, so calls made while the process exits still find a live lock.
  static State* state = new State;  // lives as long as the process's clipboard
  return *state;
}

void TellViewer(HWND viewer) {
  // Posting doesn't wait for the viewer's thread.
  if (viewer && IsWindow(viewer)) PostMessageW(viewer, WM_DRAWCLIPBOARD, 0, 0);
}

}  // namespace

void ExternalChange(const std::wstring& text, bool hasText) {
  HWND viewer;
  {
    std::lock_guard<std::mutex> g(S().lock);
    S().text = hasText ? text : std::wstring();
    S().hasText = hasText;
    viewer = S().viewer;
  }
  TellViewer(viewer);
}

void SetWriteHook(std::function<void(const std::wstring&)> hook) {
  std::lock_guard<std::mutex> g(S().lock);
  S().writeHook = std::move(hook);
}

void FailNextOpens(int count) {
  std::lock_guard<std::mutex> g(S().lock);
  S().failOpens = count;
}

void ResetForTesting() {
  std::lock_guard<std::mutex> g(S().lock);
  S().owner = nullptr;
  S().open = false;
  S().text.clear();
  S().hasText = false;
  S().viewer = nullptr;
  S().failOpens = 0;
}

}  // namespace clipboard
}  // namespace winplat

using winplat::clipboard::S;

BOOL OpenClipboard(HWND owner) {
  std::lock_guard<std::mutex> g(S().lock);
  // A second open fails even for the same owner. Each forced failure uses up one count.
  if (S().failOpens > 0 || S().open) {
    if (S().failOpens > 0) --S().failOpens;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  S().open = true;
  S().owner = owner;
  return TRUE;
}

BOOL CloseClipboard() {
  std::lock_guard<std::mutex> g(S().lock);
  if (!S().open) return FALSE;
  S().open = false;
  S().owner = nullptr;
  return TRUE;
}

BOOL EmptyClipboard() {
  std::lock_guard<std::mutex> g(S().lock);
  if (!S().open) return FALSE;
  S().text.clear();
  S().hasText = false;
  return TRUE;
}

BOOL GetClipboardText(std::wstring* text) {
  std::lock_guard<std::mutex> g(S().lock);
  if (text) text->clear();
  if (!S().open || !S().hasText) return FALSE;
  if (text) *text = S().text;
  return TRUE;
}

BOOL SetClipboardText(const std::wstring& text) {
  std::function<void(const std::wstring&)> hook;
  HWND viewer;
  {
    std::lock_guard<std::mutex> g(S().lock);
    if (!S().open) return FALSE;
    S().text = text;
    S().hasText = true;
    // Copied so that it runs without the lock. The mutex is not recursive, so a hook calling back
    // into the clipboard would otherwise deadlock.
    hook = S().writeHook;
    viewer = S().viewer;
  }
  if (hook) hook(text);
  winplat::clipboard::TellViewer(viewer);
  return TRUE;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  std::lock_guard<std::mutex> g(S().lock);
  return format == CF_UNICODETEXT && S().hasText;
}

HWND SetClipboardViewer(HWND viewer) {
  HWND previous;
  {
    // The lock must end before SendMessageW, which waits for a handler that may use the clipboard.
    std::lock_guard<std::mutex> g(S().lock);
    previous = S().viewer;
    S().viewer = viewer;
  }
  // Joining tells the new viewer at once, as the system does.
  if (viewer && IsWindow(viewer)) SendMessageW(viewer, WM_DRAWCLIPBOARD, 0, 0);
  return previous;
}

BOOL ChangeClipboardChain(HWND removed, HWND next) {
  std::lock_guard<std::mutex> g(S().lock);
  // Only the first window is stored, so removing a later one changes nothing here.
  if (S().viewer == removed) S().viewer = next;
  return TRUE;
}
