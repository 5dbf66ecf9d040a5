/*
 * Uses the existence of a named mutex, not its ownership, as the sign that an account is signed
 * in. Creating and testing build the name with the same helper, so both meet on one object.
 */
#include "TavlenFrontend/settings/UinMutex.h"

#include "platform/win/error_codes.h"
#include "platform/win/kernel_object.h"
#include "platform/win/named_sync.h"

namespace VurUrar {
namespace GUI {

const wchar_t kUinMutexPrefix[] = L"CD2D9F66-A181-46A8-AC8C-CE35E8575813__";

namespace {

constexpr DWORD kMutexModifyState = 0x0001;

std::wstring MutexName(const std::wstring& uin) { return kUinMutexPrefix + uin; }

}  // namespace

bool CUinMutex::CreateUinMutex(const std::wstring& uin) {
  m_hMutex = CreateMutexW(nullptr, TRUE, MutexName(uin).c_str());
  return m_hMutex != nullptr;
}

void CUinMutex::Close() {
  if (!m_hMutex) return;
  CloseHandle(m_hMutex);
  m_hMutex = nullptr;
}

bool IsUinLoginIn(const std::wstring& uin) {
  const std::wstring name = MutexName(uin);
  HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str());
  // Denied access still proves that the mutex exists, so a second try asks for fewer rights.
  if (!mutex && GetLastError() == ERROR_ACCESS_DENIED)
    mutex = OpenMutexW(kMutexModifyState, FALSE, name.c_str());
  bool held = mutex != nullptr;
  if (!held) {
    mutex = CreateMutexW(nullptr, TRUE, name.c_str());
    // CreateMutexW also succeeds on an existing mutex; only the last error shows that another
    // holder came in after the failed open. It has to be read before CloseHandle can change it.
    held = !mutex || GetLastError() == ERROR_ALREADY_EXISTS;
  }
  if (mutex) CloseHandle(mutex);
  return held;
}

}  // namespace GUI
}  // namespace VurUrar
