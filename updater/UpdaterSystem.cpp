/*
 * Carries out the updater's actions on the system through the platform layer's process and shell
 * calls. Handles opened here are closed before the method returns, and both ending a process and
 * running the installer block the caller.
 */
#include "updater/UpdaterSystem.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "base/DiskUtilProcess.h"
#include "platform/win/error_codes.h"
#include "platform/win/process.h"
#include "platform/win/shell.h"

namespace VurUrar {
namespace Update {

// An empty name means there is nothing to close and skips the search.
DWORD CUpdaterSystem::FindProcess(const std::wstring& name) {
  return name.empty() ? 0 : DiskUtil::GetProcessId(name);
}

// A failed SIGTERM skips the first wait and goes straight to the kill. Each wait lasts up to
// m_waitMs, so with 5000 the call can take about ten seconds.
bool CUpdaterSystem::EndProcess(DWORD processId) {
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, processId);
  if (!process) return true;  // gone already
  // The process may save its state on SIGTERM; only one that outlives the wait is killed.
  bool ended = kill(static_cast<pid_t>(processId), SIGTERM) == 0 &&
               WaitForSingleObject(process, m_waitMs) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(process, 0);
    ended = WaitForSingleObject(process, m_waitMs) == WAIT_OBJECT_0;
  }
  CloseHandle(process);
  return ended;
}

int CUpdaterSystem::Run(const std::vector<std::string>& argv) {
  HANDLE process = winplat::SpawnProcess(argv);
  if (!process) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "updater: %s cannot be started: %s\n",
                 argv.empty() ? "(nothing)" : argv[0].c_str(),
                 winplat::Win32ErrorText(error).c_str());
    return kNotStarted;
  }
  DWORD code = 0;
  bool ended = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
               GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return ended ? static_cast<int>(code) : kNotStarted;
}

bool CUpdaterSystem::IsUserAdmin() { return geteuid() == 0; }

bool CUpdaterSystem::OpenPage(const std::wstring& url) {
  // ShellExecuteW reports success as a value above 32; smaller values are error codes.
  return reinterpret_cast<intptr_t>(
             ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, 5)) > 32;
}

}  // namespace Update
}  // namespace VurUrar
