#pragma once
// Running instances and processes: named events and mutexes (the lock files of the runtime
// folder) and the processes that hold them, processes by image, files that are still in use.
// A running instance is asked to quit with SIGTERM, the request every client program handles.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/win/win_types.h"

namespace setup {

// kind: "mutex" or "event".  True when some process holds the named object open.
bool NamedObjectExists(const char* kind, const std::wstring& name);
// The processes other than this one that hold the named object open, from /proc/locks.
std::vector<pid_t> NamedObjectHolders(const char* kind, const std::wstring& name);
// Asks the first holder to quit; true when the request was delivered.
bool AskNamedInstanceToQuit(const char* kind, const std::wstring& name);

// True as soon as the file is absent or free to be written (not running, not locked); false
// when it stays busy for timeout milliseconds (checked every 200 ms, the first after 200 ms).
bool WaitFileCanBeOverwritten(const std::string& path, long timeoutMs);

struct ProcessMatch {
  int result = 0;  // 1 found (and not this process)
  DWORD pid = 0;
  std::wstring path;  // the image path, empty when nothing was found
};
// A process whose image's file name without extension equals name, ignoring case.
ProcessMatch FindProcessByBaseName(const std::wstring& name);
// A process running the image at path; false when the path does not exist.
bool FindProcessByImagePath(const std::string& path, DWORD* pid);
// Ends the processes running the image until none is left or the time-out passed; true when one
// ran at the start.
bool WaitKillProcRunning(const std::string& path, long timeoutMs);

// Sleeps of the waiting helpers (tests count them instead of waiting).
void SetSleepForTesting(std::function<void(DWORD ms)> sleep);
void SleepMs(DWORD ms);

}  // namespace setup
