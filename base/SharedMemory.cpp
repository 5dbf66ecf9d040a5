/*
 * Keeps at most one mapping and one view of it: Create and Open first close what was held, and Map
 * replaces the current view. The mutex is separate; the first Lock makes it and the destructor
 * deletes it, so Close leaves it alone.
 */
#include "base/SharedMemory.h"

#include "platform/win/error_codes.h"
#include "platform/win/shared_memory.h"

namespace VurUrar {

CSharedMemory::CSharedMemory() = default;

CSharedMemory::~CSharedMemory() {
  Close();
  delete m_mutex;
}

int CSharedMemory::Create(const std::wstring& name, int failIfExists, int size) {
  Close();  // a block still held is released, not leaked
  m_name = name;
  if (size <= 0) return 0;
  m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                 static_cast<DWORD>(size), name.c_str());
  if (!m_mapping) return 0;
  // An existing block still yields a valid handle, and just the last error tells the cases apart,
  // so it is read before any other call and the handle is closed on refusal.
  if (GetLastError() == ERROR_ALREADY_EXISTS && failIfExists) {
    Close();
    return 0;
  }
  m_size = size;
  return 1;
}

int CSharedMemory::Open(const std::wstring& name) {
  Close();
  m_name = name;
  m_mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (!m_mapping) return 0;
  uint64_t size = winplat::FileMappingSize(m_mapping);
  // Sizes are reported as int: a block of 3221225472 bytes gives 2147483647.
  m_size = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
  return 1;
}

int CSharedMemory::Map(int bytes, int offset) {
  if (!m_mapping || bytes < 0 || offset < 0) return 0;
  UnMap();
  m_view = MapViewOfFile(m_mapping, FILE_MAP_ALL_ACCESS, 0, static_cast<DWORD>(offset),
                         static_cast<size_t>(bytes));
  return m_view ? 1 : 0;
}

int CSharedMemory::UnMap() {
  if (!m_view) return 0;
  UnmapViewOfFile(m_view);
  m_view = nullptr;
  return 1;
}

void CSharedMemory::Close() {
  UnMap();
  if (m_mapping) {
    CloseHandle(m_mapping);
    m_mapping = nullptr;
  }
  m_size = 0;
}

void CSharedMemory::Lock() {
  if (!m_mutex) {
    // The name is taken at this moment, so Create or Open must come first; "cache" gives
    // "cachelock".
    m_mutex = new winplat::SharedMutex(m_name + L"lock");
    if (!m_mutex->Valid()) {
      delete m_mutex;
      m_mutex = nullptr;
      return;
    }
  }
  m_mutex->Lock();
}

void CSharedMemory::Unlock() {
  if (m_mutex) m_mutex->Unlock();
}

}  // namespace VurUrar
