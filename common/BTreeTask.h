/*
 * Stores task records as rows of a domain and hands them back one at a time. Codec packs a record
 * into the domain's buffer and Decode unpacks a row; the manager class wraps both around the
 * domain's add, update and walking calls. Initialize has to succeed first, because adding,
 * updating, deleting, clearing and reading share the domain pointer it fetches and return 0 while
 * it is null.
 */
#pragma once
// Task records kept in the ":task" domain of the account's store.

#include <cstdint>
#include <string>

#include "common/BTree.h"
#include "common/Singleton.h"
#include "common/shared_export.h"

namespace VurUrar {

struct TAVLEN_SHARED_EXPORT tagTaskRecord {
  uint64_t id = 0;  // the row id; not part of the row bytes
  std::wstring s1, s2, s3, s4;
  uint8_t b1 = 0, b2 = 0, b3 = 0;
  int32_t i1 = 0;
  int64_t q1 = 0, q2 = 0, q3 = 0, q4 = 0;
};

namespace DbDomain {
template <typename T>
int Codec(CBtreeDomain& domain, const T& record);
template <typename T>
int Decode(int length, const unsigned char* row, T& record);

template <>
TAVLEN_SHARED_EXPORT int Codec<tagTaskRecord>(CBtreeDomain& domain, const tagTaskRecord& record);
template <>
TAVLEN_SHARED_EXPORT int Decode<tagTaskRecord>(int length, const unsigned char* row,
                                               tagTaskRecord& record);
}  // namespace DbDomain

class TAVLEN_SHARED_EXPORT CTaskDataMgr : public Singleton<CTaskDataMgr> {
 public:
  CTaskDataMgr() = default;
  ~CTaskDataMgr() = default;

  int Initialize();
  int ResetDb();
  int Add(tagTaskRecord* record);
  int Update(tagTaskRecord* record);
  int Delete(int64_t id);
  int Clear();
  int GetTaskFirst(tagTaskRecord* record);
  int GetTaskNext(tagTaskRecord* record);
  int Flush();

 private:
  int Read(const unsigned char* row, unsigned int length, int64_t id, tagTaskRecord* record);

  // Null until Initialize finds or creates the domain. The store hands it out and this class does
  // not delete it.
  CBtreeDomain* m_domain = nullptr;
};

}  // namespace VurUrar
