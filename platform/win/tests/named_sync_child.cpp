// Helper process for the named object tests.
//   named_sync_child event <name>        exit 1 when the event existed already, 0 when created
//   named_sync_child mutex-try <name>    exit 1 when the mutex is owned elsewhere, 0 when taken
#include <cstring>
#include <string>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/named_sync.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::wstring name = winplat::Utf8ToWide(argv[2]);
  if (std::strcmp(argv[1], "event") == 0) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    if (h == nullptr) return 3;
    return GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0;
  }
  if (std::strcmp(argv[1], "mutex-try") == 0) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    if (h == nullptr) return 3;
    DWORD r = WaitForSingleObject(h, 0);
    if (r == WAIT_OBJECT_0) ReleaseMutex(h);
    return r == WAIT_OBJECT_0 ? 0 : 1;
  }
  return 2;
}
