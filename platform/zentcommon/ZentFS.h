#pragma once
// Named file systems: a name ending in ":" ("GlobalDataRoot:", "platformtheme:") stands for a
// folder (type 1) or for one file (type 2); "OSRoot:" is the real file system.  A reference is
// a name followed by a relative path ('/' or '\', repeated separators collapse); it resolves to
// a real path only when no component is "." or ".." and so the result stays inside the folder.
#include <cstdint>

#include "platform/com/unknown.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentString.h"

struct IZentFile : IUnknown {
  virtual HRESULT Read(void* buffer, DWORD size, DWORD* read) = 0;
  virtual HRESULT GetSize(ULONGLONG* size) = 0;
  // The rest of the file as a byte block (E_OUTOFMEMORY past 64 MiB).
  virtual HRESULT ReadAll(IZentBuffer** content) = 0;
};
ZENT_DECLARE_IID(IZentFile, IUnknown, "{3F5A7C9E-1B3D-4F5A-8C9E-0A2B4C6D8E88}")

namespace FS {

constexpr int kFolderFileSystem = 1;
constexpr int kSingleFileSystem = 2;

// Registers (or replaces) a name; the three flags are kept for the familiar signature.
HRESULT AddFileSystem(int type, const wchar_t* path, const wchar_t* name, int flag1 = 0,
                      int flag2 = 0, int flag3 = 0);
HRESULT RemoveFileSystem(const wchar_t* name);
// The real path of a reference; FALSE (and an empty path) when its name is unknown or it would
// leave its folder.
BOOL ConvertToPureFile(const wchar_t* reference, CZentStringW& path);
BOOL IsFileExist(const wchar_t* reference);
// Opens a file for reading.
HRESULT CreateFileW(const wchar_t* reference, IZentFile** file);

// Opens a real path for writing (the flags are added to O_WRONLY; never follows a link) only
// when it is a regular file or is created as one: a FIFO, a device or a socket put in the place
// of one of the UI's own files is refused without waiting for a reader (-1, errno EINVAL), so
// the UI thread is never held by it.  The descriptor returned blocks as usual.
int OpenRegularForWriting(const char* path, int flags, unsigned mode);

}  // namespace FS
