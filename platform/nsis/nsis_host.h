#pragma once
// The engine's side of the plug-in interface, so that an installer script's call sequence can be
// played against a plug-in library: the variable block, the string stack, the outer window and
// its page dialogs, and calls of exports by name.
//
//   nsis::Host host;                        // string size 1024, an outer window on this thread
//   nsis::Library setup("libTavlenSetup.so");
//   host.Push(L"Title"); host.Push(L"/skin");  // the last pushed is the first argument taken
//   host.Call(setup, "InitSkin");
//   std::wstring r0 = host.Var(INST_R0);
//
// Texts cross as UTF-16 (the engine's units); the helpers here convert from and to wstring.
// The outer window records every message it receives; a handler can answer the engine's own
// messages (1032 next page, WM_COMMAND 2 cancel, WM_CLOSE) as the script's page flow would.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/nsis/nsis_plugin.h"

namespace nsis {

std::u16string ToUnits(const std::wstring& text);
std::wstring FromUnits(const NSISCHAR* units);

struct Message {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// A plug-in library opened with dlopen; exports are looked up by their exact names.
class Library {
 public:
  explicit Library(const std::string& path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  bool IsLoaded() const { return handle_ != nullptr; }
  NsisPluginFunction Find(const char* name) const;
  const std::string& Error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

class Host {
 public:
  explicit Host(int stringSize = 1024);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  int StringSize() const { return stringSize_; }
  NSISCHAR* Variables() { return variables_.data(); }
  nsis_stack_t** StackTop() { return &top_; }
  HWND Outer() const { return outer_; }

  void Push(const std::wstring& text);
  // Pops the top entry; false (and an empty text) when the stack is empty.
  bool Pop(std::wstring* text);
  size_t Depth() const;
  void ClearStack();
  std::wstring Var(int index) const;
  void SetVar(int index, const std::wstring& text);

  // Calls an export with this host's context; false when the library lacks it.
  bool Call(const Library& library, const char* name);
  void Call(NsisPluginFunction function);

  // A new page dialog (a child of the outer window); destroyed with the host.
  HWND NewPage();
  void DestroyPage(HWND page);

  // The engine's own controls that plug-ins read: a progress bar (answers PBM_GETRANGE 1031 with
  // a {low, high} pair of ints and PBM_GETPOS 1032) and a status text (answers WM_GETTEXT).
  HWND AddProgressBar(HWND dialog, int id, int low, int high);
  void SetProgress(int position) { progressPos_ = position; }
  HWND AddStatusText(HWND dialog, int id);
  void SetStatusText(const std::wstring& text) { statusText_ = text; }

  // The engine's answers: the handler sees every message of the outer window first.
  void SetOuterHandler(std::function<LRESULT(const Message&)> handler) {
    handler_ = std::move(handler);
  }
  const std::vector<Message>& OuterMessages() const { return messages_; }
  void ClearOuterMessages() { messages_.clear(); }
  // Dispatches the messages posted to this thread's windows (the engine's window loop).
  void PumpPosted();

 private:
  static LRESULT OuterProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  int stringSize_;
  std::vector<NSISCHAR> variables_;
  nsis_stack_t* top_ = nullptr;
  HWND outer_ = nullptr;
  std::vector<HWND> pages_;
  std::vector<HWND> controls_;
  HWND progressBar_ = nullptr;
  int progressLow_ = 0, progressHigh_ = 0, progressPos_ = 0;
  std::wstring statusText_;
  std::vector<Message> messages_;
  std::function<LRESULT(const Message&)> handler_;
};

// Child controls of a dialog by id, as the engine's GetDlgItem instruction finds them.  A plug-in
// that creates a control registers it here.
void SetDlgItem(HWND dialog, int id, HWND control);
HWND GetDlgItem(HWND dialog, int id);
void ForgetDlgItems(HWND dialog);

}  // namespace nsis
