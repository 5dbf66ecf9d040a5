// Task records: row layout and the ":task" domain manager.

#include "common/BTreeTask.h"

#include <cstring>
#include <vector>

#include "common/StoreReset.h"
#include "platform/win/codepage.h"

namespace VurUrar {

namespace {

// Appends a 16-bit little-endian byte count and then the UTF-16LE bytes. An oversized string is
// cut to 0xFFFE bytes rather than 0xFFFF, because a code unit takes two bytes and an odd cut would
// split one.
void putString(std::vector<unsigned char>& out, const std::wstring& s) {
  std::string u = winplat::ToUtf16LEBytes(s);
  if (u.size() > 0xFFFF) u.resize(0xFFFE);  // the length field holds 16 bits
  out.push_back(static_cast<unsigned char>(u.size() & 0xFF));
  out.push_back(static_cast<unsigned char>(u.size() >> 8));
  out.insert(out.end(), u.begin(), u.end());
}

// Writes sizeof(T) bytes, low byte first. Widening through uint64_t keeps the bit pattern of
// negative values: -1 as int32_t becomes four 0xFF bytes, which Reader::num turns back into -1.
template <typename T>
void putInt(std::vector<unsigned char>& out, T v) {
  uint64_t x = static_cast<uint64_t>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<unsigned char>(x >> (8 * i)));
}

// Reads within [p, end): every length from the row is checked before use.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  // Once a check fails this stays false, so later reads yield empty strings or zeros and Decode
  // needs one test at the end.
  bool ok = true;
  bool take(size_t n) {
    if (!ok || size_t(end - p) < n) return ok = false;
    return true;
  }
  std::wstring str() {
    if (!take(2)) return std::wstring();
    size_t n = size_t(p[0]) | (size_t(p[1]) << 8);
    p += 2;
    if (!take(n)) return std::wstring();
    std::wstring s = winplat::FromUtf16LEBytes(std::string(reinterpret_cast<const char*>(p), n));
    p += n;
    return s;
  }
  template <typename T>
  T num() {
    if (!take(sizeof(T))) return T();
    uint64_t x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x |= uint64_t(p[i]) << (8 * i);
    p += sizeof(T);
    return static_cast<T>(x);
  }
};

CVurUrarDb* store() { return CVurUrarDb::GetSingletonPtr(); }

}  // namespace

namespace DbDomain {

// Leaves the row in the domain's own buffer and returns its length; Add and Update fetch the bytes
// with GetBuffer(0). The field order is the row format and must match Decode. With four empty
// strings a row takes 8 + 3 + 4 + 32 = 47 bytes.
template <>
int Codec<tagTaskRecord>(CBtreeDomain& domain, const tagTaskRecord& r) {
  std::vector<unsigned char> row;
  putString(row, r.s1);
  putString(row, r.s2);
  putString(row, r.s3);
  putString(row, r.s4);
  row.push_back(r.b1);
  row.push_back(r.b2);
  row.push_back(r.b3);
  putInt(row, r.i1);
  putInt(row, r.q1);
  putInt(row, r.q2);
  putInt(row, r.q3);
  putInt(row, r.q4);
  // The domain buffer is made at least 4096 bytes (a smaller one is replaced by 8192).
  unsigned char* b = domain.GetBuffer(4096);
  if (row.size() > 4096) b = domain.GetBuffer(int(row.size()));
  memcpy(b, row.data(), row.size());
  return int(row.size());
}

template <>
int Decode<tagTaskRecord>(int length, const unsigned char* row, tagTaskRecord& r) {
  if (!row || length < 0) return 0;
  Reader rd{row, row + length};
  r.s1 = rd.str();
  r.s2 = rd.str();
  r.s3 = rd.str();
  r.s4 = rd.str();
  r.b1 = rd.num<uint8_t>();
  r.b2 = rd.num<uint8_t>();
  r.b3 = rd.num<uint8_t>();
  r.i1 = rd.num<int32_t>();
  r.q1 = rd.num<int64_t>();
  r.q2 = rd.num<int64_t>();
  r.q3 = rd.num<int64_t>();
  r.q4 = rd.num<int64_t>();
  // Leftover bytes count as failure too, so a longer row of another layout is refused. Some fields
  // of r may already be overwritten when 0 comes back.
  return (rd.ok && rd.p == rd.end) ? 1 : 0;
}

}  // namespace DbDomain

int CTaskDataMgr::Initialize() {
  CVurUrarDb* db = store();
  if (!db) return 0;
  m_domain = db->GetDomain(Db::Task);
  if (!m_domain) {
    if (db->CreateDomain(Db::Task, nullptr, nullptr) == 0) m_domain = db->GetDomain(Db::Task);
  }
  return m_domain ? 1 : 0;
}

int CTaskDataMgr::ResetDb() {
  // Cleared first, so that if the store cannot be reached the other methods find a null domain and
  // return 0 instead of using the old one.
  m_domain = nullptr;
  return Initialize();
}

int CTaskDataMgr::Add(tagTaskRecord* record) {
  if (!record || !m_domain) return 0;
  int len = DbDomain::Codec(*m_domain, *record);
  uint64_t id = 0;
  // Domain calls report success as 0, while this class reports it as 1. The new row id reaches the
  // record on success alone.
  if (m_domain->Add(len, m_domain->GetBuffer(0), &id) != 0) return 0;
  record->id = id;
  return 1;
}

int CTaskDataMgr::Update(tagTaskRecord* record) {
  if (!record || !m_domain) return 0;
  int len = DbDomain::Codec(*m_domain, *record);
  m_domain->Update(len, m_domain->GetBuffer(0), record->id);
  return 1;
}

int CTaskDataMgr::Delete(int64_t id) {
  if (!m_domain || id < 0) return 0;
  m_domain->Delete(id, nullptr, nullptr);
  return 1;
}

int CTaskDataMgr::Clear() {
  if (!m_domain) return 0;
  // The ids are gathered before the first delete, so no First/Next walk is under way while rows
  // disappear.
  std::vector<int64_t> ids;
  unsigned int len = 0;
  int64_t id = 0;
  for (const unsigned char* r = m_domain->First(len, &id); r; r = m_domain->Next(len, &id))
    ids.push_back(id);
  for (int64_t i : ids) {
    if (m_domain->Delete(i, nullptr, nullptr) != 0) return 0;
  }
  return 1;
}

// Shared tail of GetTaskFirst and GetTaskNext, which have checked record. A result of 0 stands for
// no row as well as for a row that Decode refused.
int CTaskDataMgr::Read(const unsigned char* row, unsigned int length, int64_t id,
                       tagTaskRecord* record) {
  if (!row) return 0;
  record->id = uint64_t(id);
  return DbDomain::Decode(int(length), row, *record);
}

int CTaskDataMgr::GetTaskFirst(tagTaskRecord* record) {
  if (!record || !m_domain) return 0;
  unsigned int len = 0;
  int64_t id = 0;
  const unsigned char* r = m_domain->First(len, &id);
  return Read(r, len, id, record);
}

int CTaskDataMgr::GetTaskNext(tagTaskRecord* record) {
  if (!record || !m_domain) return 0;
  unsigned int len = 0;
  int64_t id = 0;
  const unsigned char* r = m_domain->Next(len, &id);
  return Read(r, len, id, record);
}

int CTaskDataMgr::Flush() {
  CVurUrarDb* db = store();
  if (!db) return 0;
  return db->Flush() == 0 ? 1 : 0;
}

}  // namespace VurUrar
