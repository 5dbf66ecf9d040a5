/*
 * Hands a file or folder to the shell through one helper, which asks ShellExecuteExW for the new
 * process's handle. That handle goes to the caller that wants to wait, and is otherwise closed at
 * once.
 */
#include "base/ProcessLauncher.h"

#include "platform/win/kernel_object.h"
#include "platform/win/session.h"
#include "platform/win/shell.h"

namespace {

bool Launch(const wchar_t* file, const wchar_t* parameters, unsigned int show, HANDLE* process) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = file;
  info.lpParameters = parameters;
  info.nShow = static_cast<int>(show);
  if (!ShellExecuteExW(&info)) return false;
  // The shell can succeed without giving a process, for instance when a running program takes the
  // document, so the handle may be null even on success.
  if (process)
    *process = info.hProcess;
  else if (info.hProcess)
    CloseHandle(info.hProcess);
  return true;
}

}  // namespace

bool CExecHelper::Exec(const wchar_t* file, const wchar_t* parameters, unsigned int show) {
  if (!file) return false;
  return Launch(file, parameters, show, nullptr);
}

bool CExecHelper::Exec(const wchar_t* file, const wchar_t* parameters, unsigned int show,
                       HANDLE stopEvent, unsigned long timeoutMs) {
  if (!file) return false;
  HANDLE process = nullptr;
  if (!Launch(file, parameters, show, &process)) return false;
  if (process && timeoutMs != 0) {
    HANDLE handles[2] = {process, stopEvent};
    // Where unsigned long has 64 bits, a plain cast would turn 0x100000000 into 0, which is no
    // wait.
    DWORD ms = timeoutMs >= INFINITE ? INFINITE : static_cast<DWORD>(timeoutMs);
    WaitForMultipleObjects(stopEvent ? 2 : 1, handles, FALSE, ms);
  }
  if (process) CloseHandle(process);
  return true;
}

bool CExecHelper::Exec(const wchar_t* target) {
  OSVERSIONINFOW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  // From major version 6 on the shell opens the target itself; before that, explorer gets it as
  // its parameter.
  if (GetVersionExW(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion > 5) {
    if (!target) return false;
    return Launch(target, nullptr, SW_SHOW, nullptr);
  }
  return Launch(L"explorer", target, SW_SHOW, nullptr);
}
