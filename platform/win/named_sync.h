#pragma once
// Mutexes (unnamed and named) and the naming of events and mutexes across processes.
//
// A named object is a lock file "<runtime folder>/<kind>.<name>.lock" (runtime folder: see
// special_folders.h).  Every open handle holds a shared flock on it, so that a creator can tell
// whether any process of the user has it open (ERROR_ALREADY_EXISTS).  A named mutex is owned by
// holding an exclusive flock on a second file "<kind>.<name>.owner"; inside one process the owning
// thread is tracked as well, and the owner may acquire it again (each wait needs its release).
#include <string>

#include "platform/win/kernel_object.h"

HANDLE CreateMutexW(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, const wchar_t* name);
HANDLE CreateMutexA(SECURITY_ATTRIBUTES* attributes, BOOL initialOwner, const char* name);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name);
BOOL ReleaseMutex(HANDLE mutex);

constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;

namespace winplat {

// Any object name as one plain file-name component: letters, digits, '-', '_', '{', '}' and '.'
// (not at the start) stay, every other byte of the UTF-8 form becomes %XX; a long result keeps
// its first 160 bytes and ends with '~' and a hash of the whole name.
std::string NameAsFileComponent(const std::wstring& name);

// Path of the lock file of a named object of the given kind ("event", "mutex"); the name is
// encoded so that any text (slashes, "Global\\" prefixes) gives one plain file name.
std::string NamedObjectPath(const char* kind, const std::wstring& name);

// Opens (create: creates) the lock file of a named object and takes a shared lock on it; *existed
// tells whether some handle, in this process or another, held it open already.  Without create,
// a name that nobody holds open counts as missing.  -1 on failure.
int OpenNamedLock(const char* kind, const std::wstring& name, bool create, bool* existed);

}  // namespace winplat
