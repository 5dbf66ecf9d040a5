// Domains and catalogue of the B-tree store.

#include "common/BTree.h"

#include <cstring>
#include <vector>

#include "base/DiskUtilString.h"
#include "common/BTreeEngine.h"
#include "platform/win/codepage.h"

namespace VurUrar {

namespace Db {
// A printf pattern that takes an unsigned long, so 7 gives "7.db".
const wchar_t File[] = L"%lu.db";
const wchar_t FileData[] = L":fileData";
const wchar_t Local[] = L":local";
const wchar_t Remote[] = L":remote";
const wchar_t PSCloud[] = L":pscloud";
const wchar_t PSLocal[] = L":pslocal";
const wchar_t Recycle[] = L":recycle";
const wchar_t Task[] = L":task";
const wchar_t Version[] = L":version";
}  // namespace Db

namespace {

const char kSource[] = "src\\BTree";
const wchar_t kSchema[] = L":schema";
// Appended to a table's name to name its key index: ":local" has its key index in ":local:key".
const wchar_t kKeySuffix[] = L":key";

// The catalogue stores names as UTF-16LE bytes.
std::string toUtf16(const std::wstring& s) { return winplat::ToUtf16LEBytes(s); }

// The length is in bytes, two for each UTF-16 unit, not in characters.
std::wstring fromUtf16(const unsigned char* p, size_t bytes) {
  return winplat::FromUtf16LEBytes(std::string(reinterpret_cast<const char*>(p), bytes));
}

// Rows and entries longer than this are not read into a domain buffer (which is sized in int
// and doubled when it grows).
const int64_t kMaxRecord = 0x3FFFFFFF;

// The row id that ends an index entry of n bytes: its varint, then the varint's length.
bool EntryRowId(const unsigned char* e, int64_t n, uint64_t* id) {
  // For a 4-byte key and row id 300 the entry has 7 bytes: the last is 2, so the varint starts at
  // 7 - 1 - 2 = 4. A length outside 1 to 9, or one that doesn't fit in the entry, is refused
  // before anything is read through it.
  int vlen = e[n - 1];
  if (vlen < 1 || vlen > 9 || vlen + 1 > n) return false;
  int pos = int(n - 1 - vlen);
  BufferHelper::GetVarint(*id, e, pos);
  return true;
}

inline void check(int rc, int line) {
  if (rc) throw CBTreeException(rc, __FILE__, line);
}
// Needs a variable rc in the calling scope. The code is stored there before the throw, so that the
// catch block of the calling method can put it into the exception it raises.
#define BT_CHECK(expr)   \
  do {                   \
    rc = (expr);         \
    check(rc, __LINE__); \
  } while (0)

}  // namespace

// ---------------------------------------------------------------------------------------------

CBTreeException::CBTreeException(int code, const char* file, long line)
    : m_code(code), m_line(line), m_file(DiskUtil::Utf8ToWS(file ? file : "")) {}

// Reads big-endian groups of 7 bits, where a set high bit means that another byte follows. Bytes
// 0x82 0x2C give 2, then 2 * 128 + 44 = 300. The caller must make sure the varint lies inside the
// buffer, as no length is passed.
void BufferHelper::GetVarint(uint64_t& value, const unsigned char* buffer, int& position) {
  const unsigned char* p = buffer + position;
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) {
    x = (x << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      value = x;
      position += i + 1;
      return;
    }
  }
  // After eight continued bytes (56 bits) the ninth gives all its 8 bits, which makes 64.
  value = (x << 8) | p[8];
  position += 9;
}

void BufferHelper::SetVarint(uint64_t value, unsigned char* buffer, int& position) {
  unsigned char* p = buffer + position;
  // Any of the top 8 bits set means the value doesn't fit in eight groups of 7 bits, so the
  // nine-byte form is used, with its last byte stored whole.
  if (value & (uint64_t(0xff000000) << 32)) {
    p[8] = static_cast<unsigned char>(value);
    value >>= 8;
    for (int i = 7; i >= 0; --i) {
      p[i] = static_cast<unsigned char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    position += 9;
    return;
  }
  // Groups come out lowest first and are copied in reverse. For 300, tmp holds 0xAC 0x82; clearing
  // the high bit of tmp[0] marks the final byte, and the output is 0x82 0x2C.
  unsigned char tmp[10];
  int n = 0;
  do {
    tmp[n++] = static_cast<unsigned char>((value & 0x7f) | 0x80);
    value >>= 7;
  } while (value);
  tmp[0] &= 0x7f;
  for (int i = 0; i < n; ++i) p[i] = tmp[n - 1 - i];
  position += n;
}

// ---------------------------------------------------------------------------------------------
// CBtreeDomain

CBtreeDomain::CBtreeDomain(CBTree* parent, const std::wstring& name)
    : m_parent(parent), m_name(name), m_next(this), m_prev(this) {}

// Unlinking must happen here, because the neighbours in the ring and any cached key index pointer
// would otherwise still refer to the deleted domain.
CBtreeDomain::~CBtreeDomain() {
  CloseCursor();
  RemoveFromParent();
}

void CBtreeDomain::CloseCursor() {
  if (m_cursor) {
    BtCursorClose(m_cursor);
    m_cursor = nullptr;
  }
}

// A table and its indexes form a circular list, so the walk ends on coming back to this. An index
// without a key maker doesn't count, since no key can be built for it.
bool CBtreeDomain::HasIndexes() const {
  for (const CBtreeDomain* p = m_next; p != this; p = p->m_next)
    if (p->m_index && p->m_keyMaker) return true;
  return false;
}

// Growing drops the old contents and makes earlier pointers into the buffer invalid. Asking for
// 100 allocates 200; a later 150 reuses that, and 201 allocates 402. The capacity is set to 0
// before the allocation, so a failed new leaves a consistent empty state. A size of 0 can return
// null.
unsigned char* CBtreeDomain::GetBuffer(int size) {
  if (size > 0 && size > m_bufferCap) {
    m_buffer.reset();
    m_bufferCap = 0;
    m_buffer.reset(new unsigned char[size_t(size) * 2]);
    m_bufferCap = size * 2;
  }
  return m_buffer.get();
}

unsigned char* CBtreeDomain::GetKeyBuffer(int size) {
  if (size > 0 && size > m_keyBufferCap) {
    m_keyBuffer.reset();
    m_keyBufferCap = 0;
    m_keyBuffer.reset(new unsigned char[size_t(size) * 2]);
    m_keyBufferCap = size * 2;
  }
  return m_keyBuffer.get();
}

// The cursor is opened on first use and then shared by all operations of this domain, so each of
// them moves the position the others see. The comparator is handed over at opening; changing it
// later needs CloseCursor first.
BtCursor* CBtreeDomain::GetCursor() {
  if (m_cursor) return m_cursor;
  BtFile* file = m_parent->m_file;
  int rc = file ? BtCursorOpen(file, m_root, m_compare, &m_cursor) : BT_NOTADB;
  if (rc) {
    m_cursor = nullptr;
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return m_cursor;
}

// A hit is cached, a miss is looked up again next time. The parent name is compared too, because a
// domain may bear the suffixed name without being an index of this table.
CBtreeDomain* CBtreeDomain::GetKeyIndex() {
  if (!m_keyIndex && !m_index) {
    CBtreeDomain* d = m_parent->GetDomain(m_name + kKeySuffix);
    if (d && d->m_index && d->m_parentName == m_name) m_keyIndex = d;
  }
  return m_keyIndex;
}

// The index leaves the ring it was in before it is linked in directly after this domain, so it
// belongs to one table at a time.
void CBtreeDomain::AddIndex(CBtreeDomain* index) {
  if (!index || !index->m_index || index == this) return;
  index->RemoveFromParent();
  index->m_next = m_next;
  index->m_prev = this;
  m_next->m_prev = index;
  m_next = index;
}

// Cached key index pointers to this domain are cleared while the ring can still be walked.
// Afterwards the domain is a ring of one, so a second call changes nothing.
void CBtreeDomain::RemoveFromParent() {
  for (CBtreeDomain* p = m_next; p != this; p = p->m_next)
    if (p->m_keyIndex == this) p->m_keyIndex = nullptr;
  m_prev->m_next = m_next;
  m_next->m_prev = m_prev;
  m_next = m_prev = this;
}

// The key is built in this index's own buffer, so the row passed in may lie in the table's buffer.
// The pointer handed back stays valid until that buffer is used again.
int CBtreeDomain::MakeKey(int length, const unsigned char* data, unsigned char** key) {
  // Room for the key (at most the row's length), the row id's varint and its length byte.
  unsigned char* b = GetBuffer(length + 10);
  int k = 0;
  m_keyMaker(length, data, k, b);
  if (k < 0 || k > length) throw CBTreeException(BT_ERROR, kSource, __LINE__);
  *key = b;
  return k;
}

// Appends the row id to each key, which keeps entries of rows with equal keys distinct. With a
// 4-byte key and row id 300, the varint moves pos from 4 to 6, b[6] becomes 2 and 7 bytes are
// inserted. Indexes without a key maker are skipped, so after Open the operators must be set
// before rows are written.
int CBtreeDomain::InsertIndex(int length, const unsigned char* data, uint64_t rowId) {
  for (CBtreeDomain* p = m_next; p != this; p = p->m_next) {
    if (!p->m_index || !p->m_keyMaker) continue;
    unsigned char* b = nullptr;
    int k = p->MakeKey(length, data, &b);
    int pos = k;
    BufferHelper::SetVarint(rowId, b, pos);
    b[pos] = static_cast<unsigned char>(pos - k);
    pos++;
    int rc = BtInsert(p->GetCursor(), b, pos, nullptr, 0, 0, 0, 0);
    if (rc) throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// Seeks by the key alone, without the row id, so data must yield the same keys as the stored row.
// A key that isn't found is no error.
int CBtreeDomain::DeleteIndex(int length, const unsigned char* data) {
  for (CBtreeDomain* p = m_next; p != this; p = p->m_next) {
    if (!p->m_index || !p->m_keyMaker) continue;
    unsigned char* b = nullptr;
    int k = p->MakeKey(length, data, &b);
    BtCursor* c = p->GetCursor();
    int res = 0;
    int rc = BtMoveTo(c, b, k, 0, &res);
    if (!rc && res == 0) rc = BtDelete(c);
    if (rc) throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// Returns -1 for a missing key, bad arguments, no index or a failed read, while failing to open
// the cursor throws. The entry is read into the index's buffer, so a row held in this table's
// buffer survives the lookup.
int64_t CBtreeDomain::RowIdFromIndex(CBtreeDomain* index, int64_t keyLength,
                                     const unsigned char* key) {
  if (keyLength <= 0 || !key) return -1;
  if (!index) index = GetKeyIndex();
  if (!index) return -1;
  BtCursor* c = index->GetCursor();
  int res = 0;
  if (BtMoveTo(c, key, keyLength, 0, &res) || res != 0) return -1;
  int64_t n = 0;
  if (BtKeySize(c, &n) || n < keyLength || n < 2 || n > kMaxRecord) return -1;
  unsigned char* e = index->GetBuffer(int(n));
  uint64_t id = 0;
  if (BtKey(c, 0, uint32_t(n), e) || !EntryRowId(e, n, &id)) return -1;
  return int64_t(id);
}

// The cursor must already be open and stand on a row; in a table, BtKeySize gives the row id. The
// result points into the domain's buffer and is overwritten by later reads. On failure length and
// rowId stay untouched.
const unsigned char* CBtreeDomain::ReadRow(unsigned int& length, int64_t* rowId) {
  BtCursor* c = m_cursor;
  int64_t id = 0;
  uint32_t n = 0;
  if (BtKeySize(c, &id) || BtDataSize(c, &n) || n > kMaxRecord) return nullptr;
  // At least one byte is asked for, so that an empty row gives a non-null pointer and differs from
  // the null that means no row.
  unsigned char* b = GetBuffer(int(n ? n : 1));
  if (n && BtData(c, 0, n, b)) return nullptr;
  length = n;
  if (rowId) *rowId = id;
  return b;
}

// The bytes returned are the whole entry, including the row id's varint and its length byte. Here
// rowId receives the entry's size in bytes, not a row id.
const unsigned char* CBtreeDomain::ReadEntry(unsigned int& length, int64_t* rowId) {
  BtCursor* c = m_cursor;
  int64_t n = 0;
  if (BtKeySize(c, &n) || n < 0 || n > kMaxRecord) return nullptr;
  unsigned char* b = GetBuffer(int(n ? n : 1));
  if (n && BtKey(c, 0, uint32_t(n), b)) return nullptr;
  length = static_cast<unsigned int>(n);
  if (rowId) *rowId = n;
  return b;
}

// One more than the highest id in use: 42 after 41, and 1 in an empty table. Deleting the last row
// therefore frees its id for the next one. The cursor is left on the last row, which the appending
// inserts build on.
int64_t CBtreeDomain::NextRowId(int& rc, int* wasEmpty) {
  BtCursor* c = GetCursor();
  int empty = 0;
  BT_CHECK(BtLast(c, &empty));
  int64_t id = 0;
  if (!empty) BT_CHECK(BtKeySize(c, &id));
  if (wasEmpty) *wasEmpty = empty;
  return id + 1;
}

// Returns 103 if the id is taken and replace is false. The old index entries are looked up by the
// keys of the new data, so a replacement must keep all its index keys; rows whose key changes go
// through UpdateWithKeyChange.
int CBtreeDomain::PutRow(int64_t id, int length, const unsigned char* data, bool replace, int& rc) {
  BtCursor* c = GetCursor();
  int res = 0;
  BT_CHECK(BtMoveTo(c, nullptr, id, 0, &res));
  bool existed = res == 0 && !BtEof(c);
  if (existed && !replace) return 103;
  BT_CHECK(BtInsert(c, nullptr, id, data, length, 0, 0, res));
  if (existed) DeleteIndex(length, data);
  InsertIndex(length, data, uint64_t(id));
  return 0;
}

int CBtreeDomain::Add(int length, const unsigned char* data, uint64_t* rowId) {
  if (m_index || length < 0) return 1;
  int rc = 0;
  try {
    int empty = 0;
    int64_t id = NextRowId(rc, &empty);
    // NextRowId has left the cursor on the last row, and the -1 says that it stands before the new
    // id. In an empty table there is no such row, hence 0.
    BT_CHECK(BtInsert(GetCursor(), nullptr, id, data, length, 0, 1, empty ? 0 : -1));
    InsertIndex(length, data, uint64_t(id));
    if (rowId) *rowId = uint64_t(id);
  } catch (...) {
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// With a key, the first argument is the key's length; without one it is the row id itself. If the
// key is found at row 7, replace rewrites row 7, and without replace the result is 103 with
// nothing written. If the table has no key index, the key counts as new.
int CBtreeDomain::Add(int64_t idOrKeyLength, const unsigned char* key, int length,
                      const unsigned char* data, int64_t* rowId, int replace) {
  if (m_index || idOrKeyLength < 0 || length < 0) return 1;
  int rc = 0;
  try {
    int64_t id = idOrKeyLength;
    if (key) {
      int64_t found = RowIdFromIndex(nullptr, idOrKeyLength, key);
      if (found != -1 && !replace) return 103;
      if (found != -1) {
        id = found;
      } else {
        // A new key takes the next row id: the cursor already stands on the last row, so the
        // row goes in right after it without another descent.
        int empty = 0;
        id = NextRowId(rc, &empty);
        BT_CHECK(BtInsert(GetCursor(), nullptr, id, data, length, 0, 1, empty ? 0 : -1));
        InsertIndex(length, data, uint64_t(id));
        if (rowId) *rowId = id;
        return 0;
      }
    }
    if (PutRow(id, length, data, replace != 0, rc) != 0) return 103;
    if (rowId) *rowId = id;
  } catch (...) {
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// Also creates the row if the id is free, since PutRow with replace set doesn't insist on an
// existing one.
int CBtreeDomain::Update(int length, const unsigned char* data, uint64_t rowId) {
  if (length < 0) return 1;
  int rc = 0;
  try {
    PutRow(int64_t(rowId), length, data, true, rc);
  } catch (...) {
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// Returns 1 if the table has no key index and 102 if the row doesn't exist.
int CBtreeDomain::UpdateWithKeyChange(int length, const unsigned char* data, uint64_t rowId) {
  if (length < 0) return 1;
  int rc = 0;
  try {
    if (!GetKeyIndex()) return 1;
    BtCursor* c = GetCursor();
    int res = 0;
    if (BtMoveTo(c, nullptr, int64_t(rowId), 0, &res) || res != 0 || BtEof(c)) return 102;
    uint32_t n = 0;
    BT_CHECK(BtDataSize(c, &n));
    if (n > kMaxRecord) throw CBTreeException(BT_CORRUPT, kSource, __LINE__);
    // The stored row must be read before it is overwritten, because its old index keys are derived
    // from it. It goes into the key buffer, so data may still point into the row buffer filled by
    // an earlier read.
    unsigned char* prior = GetKeyBuffer(int(n ? n : 1));
    if (n) BT_CHECK(BtData(c, 0, n, prior));
    DeleteIndex(int(n), prior);
    BT_CHECK(BtInsert(c, nullptr, int64_t(rowId), data, length, 0, 0, 0));
    InsertIndex(length, data, rowId);
  } catch (...) {
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// An absent key or row counts as success. The index argument matters only when a key is given;
// null then means the key index.
int CBtreeDomain::Delete(int64_t idOrKeyLength, const unsigned char* key, CBtreeDomain* index) {
  int rc = 0;
  try {
    int64_t id = key ? RowIdFromIndex(index, idOrKeyLength, key) : idOrKeyLength;
    if (id <= 0) return 0;
    BtCursor* c = GetCursor();
    int res = 0;
    BT_CHECK(BtMoveTo(c, nullptr, id, 0, &res));
    if (res != 0 || BtEof(c)) return 0;
    // The stored row is needed just to rebuild its index keys, so without usable indexes the read
    // is saved.
    if (HasIndexes()) {
      unsigned int n = 0;
      const unsigned char* row = ReadRow(n, nullptr);
      if (!row) throw CBTreeException(BT_CORRUPT, kSource, __LINE__);
      DeleteIndex(int(n), row);
      // Puts the cursor back on the row after the index trees have changed, as BtDelete removes
      // whatever it stands on.
      BT_CHECK(BtMoveTo(c, nullptr, id, 0, &res));
      if (res != 0) return 0;
    }
    BT_CHECK(BtDelete(c));
  } catch (...) {
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// Null means no such row or key, a failed read, or that this domain is an index. The row lies in
// the domain's buffer, so copy what must outlive the next operation.
const unsigned char* CBtreeDomain::Get(int64_t idOrKeyLength, const unsigned char* key,
                                       unsigned int& length, int64_t* rowId) {
  if (m_index) return nullptr;
  try {
    int64_t id = idOrKeyLength;
    if (key) {
      id = RowIdFromIndex(nullptr, idOrKeyLength, key);
      if (id == -1) return nullptr;
    }
    BtCursor* c = GetCursor();
    int res = 0;
    if (BtMoveTo(c, nullptr, id, 0, &res) || res != 0 || BtEof(c)) return nullptr;
    return ReadRow(length, rowId);
  } catch (...) {
    throw CBTreeException(0, kSource, __LINE__);
  }
}

// Shared body of the four walking methods: move is the engine call that places the cursor, and
// line is the public method's own, for the exception. An index yields entries, a table yields
// rows.
const unsigned char* CBtreeDomain::Step(int (*move)(BtCursor*, int*), unsigned int& length,
                                        int64_t* rowId, int line) {
  try {
    BtCursor* c = GetCursor();
    int done = 0;
    int rc = move(c, &done);
    // Damage met on the way is the store's failure, not the end of the rows.
    if (rc == BT_CORRUPT) throw CBTreeException(rc, kSource, line);
    if (rc || done) return nullptr;
    return m_index ? ReadEntry(length, rowId) : ReadRow(length, rowId);
  } catch (...) {
    throw CBTreeException(0, kSource, line);
  }
}

const unsigned char* CBtreeDomain::First(unsigned int& length, int64_t* rowId) {
  return Step(&BtFirst, length, rowId, __LINE__);
}

// Goes on from where the shared cursor stands. A Get, Add or Delete on this domain in between
// moves it, and the walk continues from there.
const unsigned char* CBtreeDomain::Next(unsigned int& length, int64_t* rowId) {
  return Step(&BtNext, length, rowId, __LINE__);
}

const unsigned char* CBtreeDomain::Last(unsigned int& length, int64_t* rowId) {
  return m_index ? nullptr : Step(&BtLast, length, rowId, __LINE__);
}

const unsigned char* CBtreeDomain::Prev(unsigned int& length, int64_t* rowId) {
  return m_index ? nullptr : Step(&BtPrev, length, rowId, __LINE__);
}

// Takes the row id from the end of the entry under ic and fetches that row through the table's own
// cursor, leaving ic in place for the next step. The entry is held in a local vector, so neither
// domain's buffer is used for it.
const unsigned char* CBtreeDomain::RowOfEntry(BtCursor* ic, int64_t keyLength,
                                              const unsigned char* key, bool checkPrefix,
                                              unsigned int& length, int64_t* rowId) {
  int64_t n = 0;
  if (BtKeySize(ic, &n) || n < keyLength || n < 2 || n > kMaxRecord) return nullptr;
  std::vector<unsigned char> e(static_cast<size_t>(n));
  if (BtKey(ic, 0, uint32_t(n), e.data())) return nullptr;
  // Compares raw bytes, not by the comparator. This is what ends a FindNext run when the next
  // entry has another key.
  if (checkPrefix && memcmp(e.data(), key, size_t(keyLength)) != 0) return nullptr;
  uint64_t id = 0;
  if (!EntryRowId(e.data(), n, &id)) return nullptr;
  BtCursor* c = GetCursor();
  int res = 0;
  if (BtMoveTo(c, nullptr, int64_t(id), 0, &res) || res != 0 || BtEof(c)) return nullptr;
  return ReadRow(length, rowId);
}

// Leaves the index cursor on the first matching entry, which is where FindNext starts. Null stands
// for no match, no usable index or an unreadable entry.
const unsigned char* CBtreeDomain::FindFirst(int64_t keyLength, const unsigned char* key,
                                             unsigned int& length, int64_t* rowId,
                                             CBtreeDomain* index) {
  if (m_index || keyLength <= 0 || !key) return nullptr;
  try {
    if (!index) index = GetKeyIndex();
    if (!index) return nullptr;
    BtCursor* ic = index->GetCursor();
    int res = 0;
    if (BtMoveToFirstEqual(ic, key, keyLength, 0, &res) || res != 0) return nullptr;
    return RowOfEntry(ic, keyLength, key, false, length, rowId);
  } catch (...) {
    throw CBTreeException(0, kSource, __LINE__);
  }
}

// Must follow FindFirst with the same key and index, since the position is kept only in the
// index's cursor; a keyed lookup in between would move it.
const unsigned char* CBtreeDomain::FindNext(int64_t keyLength, const unsigned char* key,
                                            unsigned int& length, int64_t* rowId,
                                            CBtreeDomain* index) {
  if (m_index || keyLength <= 0 || !key) return nullptr;
  try {
    if (!index) index = GetKeyIndex();
    if (!index) return nullptr;
    BtCursor* ic = index->GetCursor();
    if (BtEof(ic)) return nullptr;
    int end = 0;
    if (BtNext(ic, &end) || end) return nullptr;
    return RowOfEntry(ic, keyLength, key, true, length, rowId);
  } catch (...) {
    throw CBTreeException(0, kSource, __LINE__);
  }
}

int CBtreeDomain::Clear() {
  if (m_index) return 1;
  int rc = 0;
  try {
    BtFile* file = m_parent->m_file;
    if (!file) throw CBTreeException(BT_NOTADB, kSource, __LINE__);
    // The cursors of the table and its indexes are closed before their trees are emptied, so that
    // none keeps a position in removed content. They reopen on next use, as the roots stay the
    // same.
    CloseCursor();
    for (CBtreeDomain* p = m_next; p != this; p = p->m_next) p->CloseCursor();
    rc = BtClearTree(file, m_root, nullptr);
    if (rc) return rc;
    for (CBtreeDomain* p = m_next; p != this; p = p->m_next) {
      if (!p->m_index) continue;
      if (BtClearTree(file, p->m_root, nullptr)) break;
    }
  } catch (...) {
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// The catalogue stores neither function, so after Open they must be supplied again, and the
// comparator must order entries as the one they were written with. On a table the call is passed
// on to its key index; without one it returns 1.
int CBtreeDomain::SetKeyOperator(BtreeKeyCompare comparator, BtreeKeyMaker keyMaker) {
  if (!comparator || !keyMaker) return 1;
  if (m_index) {
    m_compare = comparator;
    m_keyMaker = keyMaker;
    CloseCursor();  // reopened with the new order on next use
    return 0;
  }
  CBtreeDomain* k = GetKeyIndex();
  if (!k) return 1;
  return k->SetKeyOperator(comparator, keyMaker);
}

// ---------------------------------------------------------------------------------------------
// CBTree

CBTree::CBTree() { ResetDomainTable(); }

// An exception leaving a destructor would end the program, so it is swallowed. The domains are
// deleted again afterwards because the catalogue domain exists even if no file was opened.
CBTree::~CBTree() {
  try {
    Close();
  } catch (...) {
  }
  DeleteDomains();
}

// The table owns its domains. All cursors are closed first; then each destructor unlinks itself
// from neighbours that are still alive.
void CBTree::DeleteDomains() {
  for (auto& kv : m_domains) kv.second->CloseCursor();
  for (auto& kv : m_domains) delete kv.second;
  m_domains.clear();
}

void CBTree::ResetDomainTable() {
  DeleteDomains();
  CBtreeDomain* schema = new CBtreeDomain(this, kSchema);
  // The catalogue's root is fixed at 1, so it can be read before any other root is known.
  schema->m_root = 1;
  m_domains[kSchema] = schema;
}

// An empty path opens an in-memory store. Returns 1 if a file is already open or can't be opened;
// a failure while reading the catalogue throws.
int CBTree::Open(const std::wstring& path) {
  if (m_file) return 1;
  try {
    if (BtOpen(path.empty() ? std::wstring(L":memory:") : path, &m_file) != BT_OK) {
      m_file = nullptr;
      return 1;
    }
    auto it = m_domains.find(kSchema);
    if (it == m_domains.end()) throw CBTreeException(0, kSource, __LINE__);
    CBtreeDomain* schema = it->second;
    unsigned int len = 0;
    int64_t id = 0;
    for (const unsigned char* r = schema->First(len, &id); r; r = schema->Next(len, &id)) {
      CBtreeDomain* d = new CBtreeDomain(this, std::wstring());
      DecodeDomain(d, int(len), r);
      // A root of 0 is how DecodeDomain reports a malformed record. Such records, and those with
      // an empty or repeated name, are passed over, and the rest still load.
      if (d->m_root == 0 || d->m_name.empty() || m_domains.count(d->m_name)) {
        delete d;
        continue;
      }
      m_domains[d->m_name] = d;
      // The parent is already in the map, because a table's record is added before those of its
      // indexes and the catalogue is read in row id order.
      if (d->m_index && !d->m_parentName.empty()) {
        auto p = m_domains.find(d->m_parentName);
        if (p != m_domains.end() && !p->second->m_index) p->second->AddIndex(d);
      }
    }
  } catch (...) {
    throw CBTreeException(0, kSource, __LINE__);
  }
  return 0;
}

// The domains go first, as their cursors belong to the open file. This also drops the catalogue
// entry that Open looks for; ResetDomainTable creates it.
void CBTree::Close() {
  if (!m_file) return;
  try {
    DeleteDomains();
    BtClose(m_file);
    m_file = nullptr;
  } catch (...) {
    throw CBTreeException(0, kSource, __LINE__);
  }
}

int CBTree::Flush() {
  if (!m_file) return 1;
  try {
    return BtCommit(m_file);
  } catch (...) {
    throw CBTreeException(0, kSource, __LINE__);
  }
}

int CBTree::IsOpen() { return m_file != nullptr; }

// The pointer is borrowed and becomes invalid once the domains are deleted, as Close does.
CBtreeDomain* CBTree::GetDomain(const std::wstring& name) {
  auto it = m_domains.find(name);
  return it == m_domains.end() ? nullptr : it->second;
}

// Layout: index flag, 2-byte name length, name, 2-byte parent length, parent, 4-byte root, low
// bytes first. A table ":local" takes 9 + 12 + 0 = 21 bytes. The record stays in d's buffer, where
// callers fetch it with GetBuffer(len), which doesn't reallocate for the same size.
int CBTree::CodecDomain(CBtreeDomain* d) {
  std::string name = toUtf16(d->m_name), parent = toUtf16(d->m_parentName);
  int len = int(9 + name.size() + parent.size());
  unsigned char* b = d->GetBuffer(len);
  int pos = 0;
  b[pos++] = static_cast<unsigned char>(d->m_index ? 1 : 0);
  b[pos++] = static_cast<unsigned char>(name.size() & 0xFF);
  b[pos++] = static_cast<unsigned char>(name.size() >> 8);
  if (!name.empty()) memcpy(b + pos, name.data(), name.size());
  pos += int(name.size());
  b[pos++] = static_cast<unsigned char>(parent.size() & 0xFF);
  b[pos++] = static_cast<unsigned char>(parent.size() >> 8);
  if (!parent.empty()) memcpy(b + pos, parent.data(), parent.size());
  pos += int(parent.size());
  for (int i = 0; i < 4; ++i) b[pos++] = static_cast<unsigned char>(d->m_root >> (8 * i));
  return len;
}

void CBTree::DecodeDomain(CBtreeDomain* d, int length, const unsigned char* r) {
  // Records come from the file: every length is checked against the record first.
  d->m_root = 0;
  if (!r || length < 9) return;
  size_t n = size_t(r[1]) | (size_t(r[2]) << 8);
  // The parent's length field must lie inside the record before it is read. With 21 bytes and n =
  // 12, 17 fits; then m = 0 gives 9 + 12 + 0 = 21, which fits too, and the root is read from
  // offset 17.
  if (3 + n + 2 > size_t(length)) return;
  size_t m = size_t(r[3 + n]) | (size_t(r[4 + n]) << 8);
  if (9 + n + m > size_t(length)) return;
  d->m_index = r[0] ? 1 : 0;
  d->m_name = fromUtf16(r + 3, n);
  d->m_parentName = fromUtf16(r + 5 + n, m);
  const unsigned char* p = r + 5 + n + m;
  d->m_root =
      uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The caller has checked the names and that the file is open. The new tree starts empty and rows
// already in the parent get no entries here. The domain enters the map and the ring only after its
// catalogue record is written.
CBtreeDomain* CBTree::MakeIndex(CBtreeDomain* parent, const std::wstring& name,
                                BtreeKeyCompare comparator, BtreeKeyMaker keyMaker) {
  int rc = 0;
  uint32_t root = 0;
  BT_CHECK(BtCreateTree(m_file, &root, BT_INDEX_TREE));
  std::unique_ptr<CBtreeDomain> d(new CBtreeDomain(this, name));
  d->m_root = root;
  d->m_index = 1;
  d->m_parentName = parent->m_name;
  d->m_compare = comparator;
  d->m_keyMaker = keyMaker;
  int len = CodecDomain(d.get());
  uint64_t id = 0;
  m_domains[kSchema]->Add(len, d->GetBuffer(len), &id);
  CBtreeDomain* raw = d.release();
  m_domains[name] = raw;
  parent->AddIndex(raw);
  return raw;
}

namespace {
// The record holds a name's length in 16 bits. The 8 bytes kept back are the UTF-16 size of
// ":key", so the name of the key index fits as well.
bool nameFits(const std::wstring& n) { return toUtf16(n).size() <= 0xFFFF - 8; }
}  // namespace

// Comparator and key maker must be given together or not at all; with them the table also gets a
// key index. Returns 1 for bad arguments and 103 for a name in use.
int CBTree::CreateDomain(const std::wstring& name, BtreeKeyCompare comparator,
                         BtreeKeyMaker keyMaker) {
  if (name.empty() || (!comparator) != (!keyMaker) || !nameFits(name)) return 1;
  if (m_domains.count(name)) return 103;
  // Checked before anything is created, so a clash over the key index's name doesn't leave a table
  // without it.
  if (comparator && m_domains.count(name + kKeySuffix)) return 103;
  int rc = 0;
  try {
    if (!m_file || !m_domains.count(kSchema)) throw CBTreeException(BT_NOTADB, kSource, __LINE__);
    uint32_t root = 0;
    BT_CHECK(BtCreateTree(m_file, &root, BT_TABLE_TREE));
    std::unique_ptr<CBtreeDomain> d(new CBtreeDomain(this, name));
    d->m_root = root;
    int len = CodecDomain(d.get());
    uint64_t id = 0;
    m_domains[kSchema]->Add(len, d->GetBuffer(len), &id);
    CBtreeDomain* raw = d.release();
    m_domains[name] = raw;
    if (comparator) MakeIndex(raw, name + kKeySuffix, comparator, keyMaker);
  } catch (...) {
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

// Returns 102 if the parent is unknown or is itself an index, and 103 if the index name is taken.
int CBTree::CreateIndex(const std::wstring& parentName, const std::wstring& indexName,
                        BtreeKeyCompare comparator, BtreeKeyMaker keyMaker) {
  if (indexName.empty() || !comparator || !keyMaker || !nameFits(indexName)) return 1;
  auto it = m_domains.find(parentName);
  if (it == m_domains.end() || it->second->m_index) return 102;
  if (m_domains.count(indexName)) return 103;
  int rc = 0;
  try {
    if (!m_file || !m_domains.count(kSchema)) throw CBTreeException(BT_NOTADB, kSource, __LINE__);
    MakeIndex(it->second, indexName, comparator, keyMaker);
  } catch (...) {
    throw CBTreeException(rc, kSource, __LINE__);
  }
  return 0;
}

}  // namespace VurUrar
