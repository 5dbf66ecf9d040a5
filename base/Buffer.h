#pragma once
// Byte-memory helpers: a growable serialisation buffer with a cursor, the allocation facade
// used for record buffers, and a ring buffer of bytes.

#include <cstdint>
#include <cstring>
#include <string>

#include "base/base_export.h"

namespace VurUrar {

// A block of memory read and written through one cursor.  Every value occupies its length
// rounded up to a multiple of 4 bytes; strings are a 32-bit count followed by the characters
// (UTF-16 code units for wide strings).  Numbers are stored little-endian.  The buffer does not
// remember how much was written: reads are checked against the capacity only.
class TAVLEN_BASE_EXPORT CMemBuffer {
 public:
  static const int ms_allocUnit = 64;

  CMemBuffer();
  CMemBuffer(const void* data, int length);
  CMemBuffer(const CMemBuffer& other);
  CMemBuffer& operator=(const CMemBuffer& other);
  ~CMemBuffer();

  void SetBytes(const void* data, int length);
  void GetBytes(void* dest, int length);

  // Wide string: count of UTF-16 units, then the units.
  void SetBytes(const std::wstring& s);
  void GetBytes(std::wstring& s);
  // Narrow string: count of bytes, then the bytes.
  void SetBytes(const std::string& s);
  void GetBytes(std::string& s);

  // Origin 1 moves back by offset (to the start at most); origin 0 moves to start + offset,
  // bounded by the capacity.  Other origins do nothing.
  void Seek(int origin, int offset);
  void SeekToBegin() { m_cursor = m_data; }
  void SeekToEnd() { m_cursor = m_data + m_capacity; }

  int GetCursorPos() const { return static_cast<int>(m_cursor - m_data); }
  unsigned char* GetRawData() const { return m_data; }
  int GetSize() const { return m_capacity; }

  // Grows (never shrinks) the block to at least n bytes; the cursor keeps its position.
  void Resize(int n);

 protected:
  void Grow(int length);
  void SeekNext(int length) { m_cursor += Align(length, 4); }
  static int Align(int value, int unit) { return value + (unit - value % unit) % unit; }

 private:
  int Remaining() const { return m_capacity - GetCursorPos(); }

  unsigned char* m_data = nullptr;
  unsigned char* m_cursor = nullptr;
  int m_capacity = 0;
};

// Allocation facade: arrays from new[], released by the caller.
class TAVLEN_BASE_EXPORT CMemPool {
 public:
  static unsigned char* MallocBuffer(uint32_t size);
  static unsigned char* MallocZeroBuffer(uint32_t size);
  static void ReleaseBuffer() {}
};

// Ring buffer of bytes.  Byte i of the content is at index (head + i) % capacity.
class TAVLEN_BASE_EXPORT CRollBuffer {
 public:
  explicit CRollBuffer(uint32_t capacity);
  ~CRollBuffer();
  CRollBuffer(const CRollBuffer&) = delete;
  CRollBuffer& operator=(const CRollBuffer&) = delete;

  void PushBack(const void* data, uint32_t length);
  void PushFront(const void* data, uint32_t length);
  int RemoveFront(uint32_t count);
  int RemoveBack(uint32_t count);

  bool GetDataCopy(uint32_t offset, void* dest, uint32_t& length) const;
  bool GetRowPtr(uint32_t offset, uint32_t length, unsigned char*& first, uint32_t& firstLen,
                 unsigned char*& second, uint32_t& secondLen) const;
  bool InSingleBuffer(uint32_t offset, uint32_t length) const;

  unsigned char& operator[](uint32_t index) { return m_data[(m_head + index) % m_capacity]; }
  uint32_t GetDataSize() const { return m_size; }
  uint32_t GetCapacity() const { return m_capacity; }
  uint32_t GetHead() const { return m_head; }
  void Clear() {
    m_head = 0;
    m_size = 0;
  }
  void Release();

 private:
  void GrowBuffer(uint32_t needed);

  unsigned char* m_data = nullptr;
  uint32_t m_capacity;
  uint32_t m_head = 0;
  uint32_t m_size = 0;
};

}  // namespace VurUrar
