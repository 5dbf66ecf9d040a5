/*
 * Keeps bytes in two shapes: a block with one cursor for raw bytes and length-prefixed strings,
 * and a ring that takes and drops bytes at both ends. Writes to the block make room through Grow
 * and Resize, copy, then move the cursor; reads use the same cursor, so a caller must seek back to
 * read what it has just written. The ring is described by a head index and a size, and its pushes
 * allocate or enlarge the storage on demand. Two plain allocation helpers hand their memory to the
 * caller.
 */
#include "base/Buffer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "platform/win/codepage.h"

namespace VurUrar {

// ---------------------------------------------------------------------------------------------
// CMemBuffer

CMemBuffer::CMemBuffer() { Resize(ms_allocUnit); }

// A negative length counts as 0. The cursor ends at the start, so the first read returns the
// copied data and a first write goes over it.
CMemBuffer::CMemBuffer(const void* data, int length) {
  if (length < 0) length = 0;
  Resize(std::max(Align(length, 4), static_cast<int>(ms_allocUnit)));
  if (data && length > 0) std::memcpy(m_data, data, static_cast<size_t>(length));
  m_cursor = m_data;
}

// Copies the other block's whole capacity, not just the part before its cursor, and starts the new
// cursor at 0.
CMemBuffer::CMemBuffer(const CMemBuffer& other) {
  Resize(std::max(other.m_capacity, static_cast<int>(ms_allocUnit)));
  if (other.m_data && other.m_capacity > 0)
    std::memcpy(m_data, other.m_data, static_cast<size_t>(other.m_capacity));
  m_cursor = m_data;
}

CMemBuffer& CMemBuffer::operator=(const CMemBuffer& other) {
  // Without this, self-assignment would free the bytes it is about to copy.
  if (this == &other) return *this;
  std::free(m_data);
  // With the fields cleared, Resize allocates afresh instead of carrying old bytes over, and if it
  // throws, the object is left empty but still destructible.
  m_data = m_cursor = nullptr;
  m_capacity = 0;
  Resize(std::max(other.m_capacity, static_cast<int>(ms_allocUnit)));
  if (other.m_data && other.m_capacity > 0)
    std::memcpy(m_data, other.m_data, static_cast<size_t>(other.m_capacity));
  m_cursor = m_data;
  return *this;
}

CMemBuffer::~CMemBuffer() { std::free(m_data); }

// Takes n as a minimum and does not shrink. Below 1024 bytes the capacity doubles, above that it
// grows by half: from 1000 a request for 1200 gives 2000, from 2048 a request for 2100 gives 3072.
void CMemBuffer::Resize(int n) {
  long long grown;
  if (m_capacity == 0)
    grown = ms_allocUnit;
  else if (m_capacity < 1024)
    grown = 2LL * m_capacity;
  else
    grown = static_cast<long long>(m_capacity) * 3 / 2;
  long long wanted = std::max<long long>(n, grown);
  if (wanted > INT_MAX) wanted = INT_MAX;
  if (wanted <= m_capacity) return;
  // realloc may move the block, so the cursor is kept as an offset and rebuilt afterwards.
  int pos = GetCursorPos();
  void* block = std::realloc(m_data, static_cast<size_t>(wanted));
  if (!block) throw std::bad_alloc();
  m_data = static_cast<unsigned char*>(block);
  m_cursor = m_data + pos;
  m_capacity = static_cast<int>(wanted);
}

void CMemBuffer::Grow(int length) {
  long long need = static_cast<long long>(GetCursorPos()) + Align(length, 4);
  if (need > m_capacity) {
    // Stopping 3 short of INT_MAX leaves room for the alignment in the next line without
    // overflowing int.
    if (need > INT_MAX - 3) throw std::bad_alloc();
    Resize(Align(static_cast<int>(need), 4));
  }
}

void CMemBuffer::SetBytes(const void* data, int length) {
  if (!data || length <= 0) return;
  // Has to precede the copy, because growing may move the block and m_cursor with it.
  Grow(length);
  std::memcpy(m_cursor, data, static_cast<size_t>(length));
  SeekNext(length);
}

void CMemBuffer::GetBytes(void* dest, int length) {
  if (!dest || length <= 0) return;
  // The limit is the capacity, not the amount written. A read that would cross it leaves both dest
  // and the cursor as they were.
  if (static_cast<long long>(GetCursorPos()) + length > m_capacity) return;
  std::memcpy(dest, m_cursor, static_cast<size_t>(length));
  SeekNext(length);
}

void CMemBuffer::SetBytes(const std::wstring& s) {
  // UTF-16LE bytes, independent of the machine's order; the count is in UTF-16 units.
  std::string bytes = winplat::ToUtf16LEBytes(s);
  if (bytes.size() > static_cast<size_t>(INT_MAX - 8)) throw std::bad_alloc();
  // Characters outside the basic plane count as two units. "hi" gives a count of 2 and four bytes
  // of text, eight with the prefix; an empty string is just a zero count.
  int32_t count = static_cast<int32_t>(bytes.size() / 2);
  if (Remaining() < 4) Grow(4);
  std::memcpy(m_cursor, &count, 4);
  SeekNext(4);
  if (count != 0) SetBytes(bytes.data(), count * 2);
}

void CMemBuffer::SetBytes(const std::string& s) {
  if (s.size() > static_cast<size_t>(INT_MAX - 8)) throw std::bad_alloc();
  int32_t count = static_cast<int32_t>(s.size());
  if (Remaining() < 4) Grow(4);
  std::memcpy(m_cursor, &count, 4);
  SeekNext(4);
  if (count != 0) SetBytes(s.data(), count);
}

// A zero, negative or too large count leaves s empty with the four-byte prefix already consumed.
void CMemBuffer::GetBytes(std::wstring& s) {
  s.clear();
  if (Remaining() < 4) return;
  int32_t count = 0;
  std::memcpy(&count, m_cursor, 4);
  SeekNext(4);
  if (count <= 0) return;
  // Doubled in 64 bits, since a corrupt count could overflow int and slip past the capacity check.
  long long bytes = static_cast<long long>(count) * 2;
  if (GetCursorPos() + bytes > m_capacity) return;
  s = winplat::FromUtf16LEBytes(
      std::string(reinterpret_cast<const char*>(m_cursor), static_cast<size_t>(bytes)));
  SeekNext(static_cast<int>(bytes));
}

void CMemBuffer::GetBytes(std::string& s) {
  s.clear();
  if (Remaining() < 4) return;
  int32_t count = 0;
  std::memcpy(&count, m_cursor, 4);
  SeekNext(4);
  if (count <= 0) return;
  if (static_cast<long long>(GetCursorPos()) + count > m_capacity) return;
  s.assign(reinterpret_cast<const char*>(m_cursor), static_cast<size_t>(count));
  SeekNext(count);
}

// Origin 1 moves back from the cursor: at 10, an offset of 4 leads to 6 and -4 to 14. Origin 0 is
// absolute, and other origins change nothing. Results are held within 0 and the capacity.
void CMemBuffer::Seek(int origin, int offset) {
  if (origin == 1) {
    long long pos = static_cast<long long>(GetCursorPos()) - offset;
    if (pos < 0) pos = 0;
    if (pos > m_capacity) pos = m_capacity;
    m_cursor = m_data + pos;
  } else if (origin == 0) {
    // The target is bounded by the capacity on its own.
    if (offset < 0) offset = 0;
    if (offset > m_capacity) offset = m_capacity;
    m_cursor = m_data + offset;
  }
}

// ---------------------------------------------------------------------------------------------
// CMemPool

unsigned char* CMemPool::MallocBuffer(uint32_t size) { return new unsigned char[size]; }

// The trailing parentheses zero the bytes. As with MallocBuffer, the caller releases the result
// with delete[].
unsigned char* CMemPool::MallocZeroBuffer(uint32_t size) { return new unsigned char[size](); }

// ---------------------------------------------------------------------------------------------
// CRollBuffer

CRollBuffer::CRollBuffer(uint32_t capacity) : m_capacity(capacity) {}

CRollBuffer::~CRollBuffer() { delete[] m_data; }

// m_capacity is kept, so the next push allocates the same size again.
void CRollBuffer::Release() {
  m_head = 0;
  m_size = 0;
  delete[] m_data;
  m_data = nullptr;
}

// Half as much again as needed, computed in 64 bits and capped: 100 gives 150.
static uint32_t GrownCapacity(uint32_t needed) {
  uint64_t c = static_cast<uint64_t>(needed) * 3 / 2;
  return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
}

void CRollBuffer::GrowBuffer(uint32_t needed) {
  if (!m_data) {
    // Storage is first allocated here, on the first push. A capacity of 64 serves a need of 10 as
    // it is; a need of 100 raises it to 150.
    if (m_capacity < needed) m_capacity = GrownCapacity(needed);
    m_data = new unsigned char[m_capacity];
    return;
  }
  if (m_size >= needed) return;
  uint32_t capacity = GrownCapacity(needed);
  unsigned char* block = new unsigned char[capacity];
  if (m_size) {
    // Unwraps the ring into the new block, oldest byte first. With capacity 8, head 6 and size 5,
    // bytes 6 and 7 are copied, then 0 to 2, and the head becomes 0.
    uint32_t first = std::min(m_size, m_capacity - m_head);
    std::memcpy(block, m_data + m_head, first);
    std::memcpy(block + first, m_data, m_size - first);
    m_head = 0;
  }
  delete[] m_data;
  m_data = block;
  m_capacity = capacity;
}

void CRollBuffer::PushBack(const void* data, uint32_t length) {
  if (!data || length == 0) return;
  // Keeps m_size + length from wrapping round, which would make the ring look large enough.
  if (length > UINT32_MAX - m_size) throw std::bad_alloc();
  if (!m_data || m_capacity < m_size + length) GrowBuffer(m_size + length);
  const unsigned char* src = static_cast<const unsigned char*>(data);
  uint32_t start = static_cast<uint32_t>((static_cast<uint64_t>(m_head) + m_size) % m_capacity);
  // With capacity 8, head 5 and size 2, writing starts at 7: of three new bytes one goes there and
  // two go to the front.
  uint32_t first = std::min(length, m_capacity - start);
  std::memcpy(m_data + start, src, first);
  std::memcpy(m_data, src + first, length - first);
  m_size += length;
}

void CRollBuffer::PushFront(const void* data, uint32_t length) {
  if (!data || length == 0) return;
  if (length > UINT32_MAX - m_size) throw std::bad_alloc();
  if (!m_data || m_capacity < m_size + length) GrowBuffer(m_size + length);
  const unsigned char* src = static_cast<const unsigned char*>(data);
  // The tail of the data fills the space before the head and the rest goes to the end of the
  // block. With capacity 8, head 2 and five bytes, the last two go to 0 and 1, the first three to
  // 5 to 7, and the head becomes 5.
  uint32_t beforeHead = std::min(length, m_head);
  uint32_t atEnd = length - beforeHead;
  std::memcpy(m_data + (m_head - beforeHead), src + atEnd, beforeHead);
  if (atEnd) {
    std::memcpy(m_data + (m_capacity - atEnd), src, atEnd);
    m_head = m_capacity - atEnd;
  } else {
    m_head -= beforeHead;
  }
  m_size += length;
}

int CRollBuffer::RemoveFront(uint32_t count) {
  // All or nothing: asking for more than is held removes nothing and returns 0.
  if (count == 0 || count > m_size) return 0;
  m_head = static_cast<uint32_t>((static_cast<uint64_t>(m_head) + count) % m_capacity);
  m_size -= count;
  return 1;
}

int CRollBuffer::RemoveBack(uint32_t count) {
  if (count == 0 || count > m_size) return 0;
  m_size -= count;
  return 1;
}

// Copies without removing. length is cut to what is held after offset and tells the caller how
// much was copied; when offset is past the data it stays unchanged.
bool CRollBuffer::GetDataCopy(uint32_t offset, void* dest, uint32_t& length) const {
  if (offset >= m_size) return false;
  length = std::min(length, m_size - offset);
  if (length == 0) return true;
  unsigned char* out = static_cast<unsigned char*>(dest);
  uint32_t start = static_cast<uint32_t>((static_cast<uint64_t>(m_head) + offset) % m_capacity);
  uint32_t first = std::min(length, m_capacity - start);
  std::memcpy(out, m_data + start, first);
  std::memcpy(out + first, m_data, length - first);
  return true;
}

// Gives pointers into the ring itself instead of a copy, so they hold only until a push enlarges
// the storage or Release frees it.
bool CRollBuffer::GetRowPtr(uint32_t offset, uint32_t length, unsigned char*& first,
                            uint32_t& firstLen, unsigned char*& second, uint32_t& secondLen) const {
  first = second = nullptr;
  firstLen = secondLen = 0;
  if (offset >= m_size) return false;
  uint32_t m = std::min(length, m_size - offset);
  uint32_t start = static_cast<uint32_t>((static_cast<uint64_t>(m_head) + offset) % m_capacity);
  first = m_data + start;
  // A run that ends exactly at the capacity takes the other branch and gets a non-null second with
  // secondLen 0, so callers should go by the lengths.
  if (static_cast<uint64_t>(start) + m < m_capacity) {
    firstLen = m;
  } else {
    firstLen = m_capacity - start;
    second = m_data;
    secondLen = m - firstLen;
  }
  return true;
}

bool CRollBuffer::InSingleBuffer(uint32_t offset, uint32_t length) const {
  if (static_cast<uint64_t>(offset) + length > m_size) return false;
  // A run may end exactly at the capacity: head 5, offset 1 and length 2 in a ring of 8 give 8,
  // which still counts as one piece.
  return static_cast<uint64_t>(m_head) + offset + length <= m_capacity;
}

}  // namespace VurUrar
