#pragma once
// What every export of the installer plug-in shares: the call context each export stores on
// entry, arguments taken from the engine's stack and results given back, the installer log.
//
//   SETUP_EXPORT(DoLog) {
//     StoreContext(Group::kHelpers, SETUP_CONTEXT);
//     std::wstring text = PopString(Group::kHelpers, 1024);
//     ...
//   }
//
// There are three sets of context: the skin and page exports, the system helpers, and the
// message box of its own; the outer window handle is one for all.  Two exports of one group must
// not run at once (the installer script calls them one at a time).
#include <string>

#include "platform/nsis/nsis_plugin.h"

#define SETUP_EXPORT(name)                                                            \
  NSIS_PLUGIN_EXPORT void name(HWND hwndParent, int string_size, NSISCHAR* variables, \
                               nsis_stack_t** stacktop, extra_parameters* extra)
#define SETUP_CONTEXT hwndParent, string_size, variables, stacktop

namespace setup {

enum class Group { kPages = 0, kHelpers = 1, kMessageBox = 2 };

// Capacities of the argument buffers, in UTF-16 units with the terminator.
constexpr int kPageArgument = 261;
constexpr int kLongArgument = 1024;

void StoreContext(Group group, HWND outer, int stringSize, NSISCHAR* variables,
                  nsis_stack_t** stacktop);
HWND OuterWindow();

// The top entry cut to capacity - 1 units; an empty text when the stack is empty.
std::wstring PopString(Group group, int capacity = kPageArgument);
// PopString, then a decimal number as wcstol reads it (0 for text that is not a number).
long PopInt(Group group, int capacity = kPageArgument);
// True while the stack holds another entry (a count taken from the script is bounded by it).
bool HasArgument(Group group);
void PushString(Group group, const std::wstring& text);
void PushInt(Group group, int value);
// Writes a variable (at most string size - 1 units); $R0 is index 10.
void SetUserVariable(Group group, int index, const std::wstring& text);
inline void SetUserVariableR0(Group group, const std::wstring& text) {
  SetUserVariable(group, INST_R0, text);
}

// Text as the engine holds it, cut to a capacity in UTF-16 units (a pair is never split).
std::wstring CutToUnits(const std::wstring& text, size_t units);
size_t CountUnits(const std::wstring& text);

// True on every system this runs on (the version record reports 10.0).
bool IsVistaOrLater();

class CFuncHelper {
 public:
  virtual ~CFuncHelper() = default;
  // Appends "[HH:MM:SS] message\r\n" to <data folder>/Zenvoro/Logs/<file>, creating the folders;
  // the message is cut to 10240 characters; nothing is reported when the file cannot be opened.
  static void WriteLog(const wchar_t* file, const wchar_t* format, ...);
};

constexpr wchar_t kInstallLog[] = L"tavlenInst.log";
// <data folder>/Zenvoro/Logs/tavlenInst.log ("" when the data folder cannot be determined).
std::string InstallLogPath();

}  // namespace setup
