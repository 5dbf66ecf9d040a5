#include "updater/UpdaterSystem.h"

#include <signal.h>
#include <unistd.h>

#include <cwctype>

#include "platform/win/error_codes.h"
#include "platform/win/process.h"
#include "platform/win/shell.h"

namespace VurUrar {
namespace Update {

namespace {

std::wstring Folded(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring WithoutExe(const std::wstring& name) {
  std::wstring folded = Folded(name);
  if (folded.size() > 4 && folded.compare(folded.size() - 4, 4, L".exe") == 0)
    folded.resize(folded.size() - 4);
  return folded;
}

}  // namespace

DWORD CUpdaterSystem::FindProcess(const std::wstring& name) {
  if (name.empty()) return 0;
  std::wstring wanted = WithoutExe(name);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (!snapshot || snapshot == INVALID_HANDLE_VALUE) return 0;
  DWORD found = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID != GetCurrentProcessId() && WithoutExe(entry.szExeFile) == wanted)
      found = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return found;
}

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

bool CUpdaterSystem::Launch(const std::vector<std::string>& argv) {
  HANDLE process = winplat::SpawnProcess(argv);
  if (!process) return false;
  CloseHandle(process);
  return true;
}

bool CUpdaterSystem::IsUserAdmin() { return geteuid() == 0; }

bool CUpdaterSystem::OpenPage(const std::wstring& url) {
  return reinterpret_cast<intptr_t>(
             ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, 5)) > 32;
}

}  // namespace Update
}  // namespace VurUrar
