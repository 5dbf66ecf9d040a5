#pragma once
// CExecHelper: starts a program or document through the shell, optionally waiting for it, and
// opens a folder in the file manager.

#include "base/base_export.h"
#include "platform/win/win_types.h"

class TAVLEN_BASE_EXPORT CExecHelper {
 public:
  static bool Exec(const wchar_t* file, const wchar_t* parameters, unsigned int show);
  // With timeoutMs not 0, waits until the program ends, the time passes or stopEvent (when not
  // null) is signalled.  True once it was started, whatever the wait's outcome.
  static bool Exec(const wchar_t* file, const wchar_t* parameters, unsigned int show,
                   HANDLE stopEvent, unsigned long timeoutMs);
  static bool Exec(const wchar_t* target);
};
