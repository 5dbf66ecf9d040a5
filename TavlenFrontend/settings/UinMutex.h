#pragma once
// The per-account login mutex: a named mutex "CD2D9F66-A181-46A8-AC8C-CE35E8575813__<uin>"
// marks that a UI process of the user is signed in with that account.  The login manager holds
// one (CUinMutex) from its sign-in on; the login panel asks IsUinLoginIn for each remembered
// account.  Named mutexes are the platform's lock files in the user's runtime folder, so the
// test sees every process of the same user.
#include <string>

#include "TavlenFrontend/frontend_export.h"
#include "platform/win/win_types.h"

namespace VurUrar {
namespace GUI {

extern TAVLEN_FRONTEND_EXPORT const wchar_t kUinMutexPrefix[];

class TAVLEN_FRONTEND_EXPORT CUinMutex {
 public:
  CUinMutex() = default;
  ~CUinMutex() = default;  // the holder calls Close
  CUinMutex(const CUinMutex&) = delete;
  CUinMutex& operator=(const CUinMutex&) = delete;

  // Creates (or opens, when it exists) the account's mutex, owned by the calling thread, and
  // keeps it: true when a handle was obtained.
  bool CreateUinMutex(const std::wstring& uin);
  // Lets the kept mutex go.
  void Close();

 private:
  HANDLE m_hMutex = nullptr;
};

// True when the account's mutex exists (another holder) or cannot be made; false when this call
// was the first to make it.  Keeps nothing: the mutex made here is gone again afterwards.
TAVLEN_FRONTEND_EXPORT bool IsUinLoginIn(const std::wstring& uin);

}  // namespace GUI
}  // namespace VurUrar
