#pragma once
// Per-thread message queues, message-only windows and their window procedures, timers.
//
// Each thread gets its queue on first use.  A window belongs to the thread that created it; its
// procedure runs on that thread only: SendMessage from another thread queues the call and waits
// (dispatching the messages sent to the waiting thread meanwhile), PostMessage queues a message
// for GetMessage/PeekMessage.  Retrieval order follows the familiar one: messages sent from other
// threads are delivered first (inside PeekMessage/GetMessage/WaitMessage), then posted messages in
// posting order, then WM_QUIT (PostQuitMessage), then due WM_TIMER messages.  When a thread ends,
// its windows are destroyed and callers still waiting in SendMessage for it get 0.
#include <string>

#include "platform/win/kernel_object.h"

struct HWND__;
typedef HWND__* HWND;
typedef WORD ATOM;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  void* hIcon;
  void* hCursor;
  void* hbrBackground;
  const wchar_t* lpszMenuName;
  const wchar_t* lpszClassName;
  void* hIconSm;
};

struct CREATESTRUCTW {
  void* lpCreateParams;
  HINSTANCE hInstance;
  void* hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  const wchar_t* lpszName;
  const wchar_t* lpszClass;
  DWORD dwExStyle;
};

// WM_COPYDATA's lParam: a number and a block of bytes that the sender owns during the send.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  void* lpData;
};

#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))
// As the target of PostMessage or SendMessage: every window of this process.
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<intptr_t>(0xffff)))

// Messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_COPYDATA = 0x004A;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYFIRST = 0x0100;
constexpr UINT WM_KEYLAST = 0x0109;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MOUSEFIRST = 0x0200;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_MOUSEHWHEEL = 0x020E;
constexpr UINT WM_MOUSELAST = 0x020E;
constexpr UINT WM_POWERBROADCAST = 0x0218;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

// PeekMessage.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr UINT PM_NOYIELD = 0x0002;

// Queue status and wake masks.
constexpr UINT QS_KEY = 0x0001;
constexpr UINT QS_MOUSEMOVE = 0x0002;
constexpr UINT QS_MOUSEBUTTON = 0x0004;
constexpr UINT QS_POSTMESSAGE = 0x0008;
constexpr UINT QS_TIMER = 0x0010;
constexpr UINT QS_PAINT = 0x0020;
constexpr UINT QS_SENDMESSAGE = 0x0040;
constexpr UINT QS_HOTKEY = 0x0080;
constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;
constexpr UINT QS_RAWINPUT = 0x0400;
constexpr UINT QS_TOUCH = 0x0800;
constexpr UINT QS_POINTER = 0x1000;
constexpr UINT QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr UINT QS_INPUT = QS_MOUSE | QS_KEY | QS_RAWINPUT | QS_TOUCH | QS_POINTER;
constexpr UINT QS_ALLEVENTS = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY;
constexpr UINT QS_ALLINPUT =
    QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE;

constexpr DWORD MWMO_WAITALL = 0x0001;
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

constexpr int GWLP_WNDPROC = -4;
constexpr int GWLP_USERDATA = -21;

// The module handle used for class registration (any non-null value for the program itself).
HMODULE GetModuleHandleW(const wchar_t* moduleName);

ATOM RegisterClassExW(const WNDCLASSEXW* wc);
// Fails (ERROR_CLASS_HAS_WINDOWS) while windows of the class exist.
BOOL UnregisterClassW(const wchar_t* className, HINSTANCE instance);
// Creates a window of a registered class on the calling thread; WM_NCCREATE and WM_CREATE are
// sent to it (lParam: the CREATESTRUCTW) before it returns.
HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* windowName,
                     DWORD style, int x, int y, int width, int height, HWND parent, void* menu,
                     HINSTANCE instance, void* param);
// Destroys a window of the calling thread: WM_DESTROY and WM_NCDESTROY are sent, its timers are
// killed, and messages still queued for it are dropped.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// The window of this process that is to receive the user's input next (a menu about to open
// over it): the last one set that still exists.  No other program's window is ever reached.
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
// The id of the thread that owns the window (0 when there is none); *processId gets this process.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);
// A message number unique in this process for the name, from 0xC000 upwards.
UINT RegisterWindowMessageW(const wchar_t* name);

// hwnd null posts to the calling thread's queue, as PostThreadMessage does; HWND_BROADCAST posts
// to every window of the process (there are no other top-level windows to reach).
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Fails (ERROR_INVALID_THREAD_ID) when the thread has no queue.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// HWND_BROADCAST sends to every window of the process in turn and returns 0.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// 0 for WM_QUIT, -1 for an invalid window filter, else non-zero.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
LRESULT DispatchMessageW(const MSG* msg);
BOOL TranslateMessage(const MSG* msg);
// High word: the kinds of messages in the queue; low word: kinds that arrived since the last call
// of GetQueueStatus, PeekMessage or GetMessage.  Both restricted to flags.
DWORD GetQueueStatus(UINT flags);
// Blocks until new input arrives in the queue (sent messages are delivered meanwhile).
BOOL WaitMessage();
// WAIT_OBJECT_0 + i for a signalled handle, WAIT_OBJECT_0 + count when the queue has input of
// wakeMask (new input, or any input with MWMO_INPUTAVAILABLE), WAIT_TIMEOUT, WAIT_FAILED.
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                  DWORD wakeMask, DWORD flags);
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask);

// Timers of a window of the calling thread, identified by (window, id); setting an existing one
// restarts it with the new period.  WM_TIMER: wParam the id, lParam the procedure.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

inline BOOL PostMessage(HWND h, UINT m, WPARAM w, LPARAM l) { return PostMessageW(h, m, w, l); }
inline BOOL PostThreadMessage(DWORD t, UINT m, WPARAM w, LPARAM l) {
  return PostThreadMessageW(t, m, w, l);
}
inline LRESULT SendMessage(HWND h, UINT m, WPARAM w, LPARAM l) { return SendMessageW(h, m, w, l); }
inline BOOL PeekMessage(MSG* msg, HWND h, UINT a, UINT b, UINT r) {
  return PeekMessageW(msg, h, a, b, r);
}
inline BOOL GetMessage(MSG* msg, HWND h, UINT a, UINT b) { return GetMessageW(msg, h, a, b); }
inline LRESULT DispatchMessage(const MSG* msg) { return DispatchMessageW(msg); }
inline LRESULT DefWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  return DefWindowProcW(h, m, w, l);
}

namespace winplat {

// The period of a live timer, for inspection; false when no such timer exists.
bool QueryTimer(HWND hwnd, UINT_PTR id, UINT* elapse);
// Number of posted messages waiting in the calling thread's queue.
size_t PostedMessageCount();

}  // namespace winplat
