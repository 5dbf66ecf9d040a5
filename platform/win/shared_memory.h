#pragma once
// Named shared memory (file mappings backed by the paging file) over files mapped into memory,
// and a robust process-shared recursive mutex.
//
// A named block is the file "<runtime folder>/shm.<encoded name>": the runtime folder is the
// user's alone (0700, a memory file system as a rule), so no other user can take a block's name
// before its owner, and a session with a runtime folder of its own has blocks of its own.  Like
// a Win32 mapping, a block lives as long as some handle, in any process, refers to it: every
// handle holds a shared lock on the file, and the last one to close removes it (a block left by
// a process that died is found unheld and counts as absent).  Creation, opening and closing are
// serialised through a lock file beside it.  A private block (no name) is a memfd.
#include <string>

#include "platform/win/kernel_object.h"

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;

// file must be INVALID_HANDLE_VALUE (the paging file).  A name that exists already opens the
// existing block with GetLastError() == ERROR_ALREADY_EXISTS.  A null name makes a private block.
HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, const wchar_t* name);
// Null with ERROR_FILE_NOT_FOUND when no handle holds the name.
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, const wchar_t* name);
// bytes 0 maps from the offset to the end of the block.  The offset is a multiple of the page
// size.
void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                    size_t bytes);
BOOL UnmapViewOfFile(const void* address);

namespace winplat {

// The size of the block behind a mapping handle (0 for an invalid handle).
uint64_t FileMappingSize(HANDLE mapping);
// The file that holds the block of a name (empty when there is no runtime folder).
std::string SharedMemoryObjectPath(const std::wstring& name);

// A mutex that processes of the user share by name: robust (when its owner dies, the next
// locker obtains it and learns that it was abandoned) and recursive for its owning thread.
class SharedMutex {
 public:
  explicit SharedMutex(const std::wstring& name);
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  bool Valid() const { return state_ != nullptr; }
  // Waits without limit.  WAIT_OBJECT_0, WAIT_ABANDONED when the previous owner died holding
  // it (the caller owns it either way), WAIT_FAILED when the mutex could not be made.
  DWORD Lock();
  bool Unlock();

 private:
  struct State;
  State* state_ = nullptr;
  HANDLE mapping_ = nullptr;
};

}  // namespace winplat
