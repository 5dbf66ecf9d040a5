#pragma once
// A named block of memory that other processes open by the same name, this process's view of
// it, and a named mutex ("<name>lock") that serialises access to it across processes.

#include <string>

#include "base/base_export.h"
#include "platform/win/win_types.h"

namespace winplat {
class SharedMutex;
}

namespace VurUrar {

class TAVLEN_BASE_EXPORT CSharedMemory {
 public:
  CSharedMemory();
  ~CSharedMemory();
  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // 1 when the block was created, or opened because it existed and failIfExists is 0.
  int Create(const std::wstring& name, int failIfExists, int size);
  // 1 when a block of that name exists; GetSize then gives its size.
  int Open(const std::wstring& name);
  // Maps bytes (0: the whole block) from offset, a multiple of the page size.
  int Map(int bytes, int offset);
  int UnMap();
  void* Memory() const { return m_view; }
  int GetSize() const { return m_size; }
  void Close();

  // Recursive for the owning thread; a lock left by a thread or process that ended is
  // obtained by the next Lock.
  void Lock();
  void Unlock();

 private:
  std::wstring m_name;
  HANDLE m_mapping = nullptr;
  void* m_view = nullptr;
  int m_size = 0;
  winplat::SharedMutex* m_mutex = nullptr;
};

}  // namespace VurUrar
