#pragma once
// The B-tree store: one file of pages holding named tables ("domains").  A data domain keeps
// rows (opaque bytes under a signed 64-bit row id); an index domain maps keys made from rows to
// their row ids.  The catalogue domain ":schema" (root page 1) records every domain.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "common/shared_export.h"

namespace VurUrar {

struct BtFile;
struct BtCursor;
class CBTree;

// Orders index entries: (cell key length, cell key, search key length, search key).
typedef int (*BtreeKeyCompare)(int, const unsigned char*, int, const unsigned char*);
// Writes the index key of a row: (row length, row, key length out, key buffer).
typedef void (*BtreeKeyMaker)(int, const unsigned char*, int&, unsigned char*);

// Domain names shared by the users of the per-account store.
namespace Db {
TAVLEN_SHARED_EXPORT extern const wchar_t File[];
TAVLEN_SHARED_EXPORT extern const wchar_t FileData[];
TAVLEN_SHARED_EXPORT extern const wchar_t Local[];
TAVLEN_SHARED_EXPORT extern const wchar_t Remote[];
TAVLEN_SHARED_EXPORT extern const wchar_t PSCloud[];
TAVLEN_SHARED_EXPORT extern const wchar_t PSLocal[];
TAVLEN_SHARED_EXPORT extern const wchar_t Recycle[];
TAVLEN_SHARED_EXPORT extern const wchar_t Task[];
TAVLEN_SHARED_EXPORT extern const wchar_t Version[];
}  // namespace Db

class TAVLEN_SHARED_EXPORT CBTreeException : public std::exception {
 public:
  CBTreeException(int code, const char* file, long line);
  int GetCode() const { return m_code; }
  const std::wstring& GetFile() const { return m_file; }
  int GetLine() const { return int(m_line); }
  const char* what() const noexcept override { return "B-tree store failure"; }

 private:
  int m_code;
  long m_line;
  std::wstring m_file;
};

// SQLite-style varints: 1 to 9 bytes, most significant 7-bit group first.
class TAVLEN_SHARED_EXPORT BufferHelper {
 public:
  static void GetVarint(uint64_t& value, const unsigned char* buffer, int& position);
  static void SetVarint(uint64_t value, unsigned char* buffer, int& position);
};

class TAVLEN_SHARED_EXPORT CBtreeDomain {
 public:
  CBtreeDomain(CBTree* parent, const std::wstring& name);
  ~CBtreeDomain();
  CBtreeDomain(const CBtreeDomain&) = delete;
  CBtreeDomain& operator=(const CBtreeDomain&) = delete;

  int Add(int length, const unsigned char* data, uint64_t* rowId);
  int Add(int64_t idOrKeyLength, const unsigned char* key, int length, const unsigned char* data,
          int64_t* rowId, int replace);
  int Update(int length, const unsigned char* data, uint64_t rowId);
  int UpdateWithKeyChange(int length, const unsigned char* data, uint64_t rowId);
  int Delete(int64_t idOrKeyLength, const unsigned char* key, CBtreeDomain* index);
  const unsigned char* Get(int64_t idOrKeyLength, const unsigned char* key, unsigned int& length,
                           int64_t* rowId);
  const unsigned char* First(unsigned int& length, int64_t* rowId);
  const unsigned char* Next(unsigned int& length, int64_t* rowId);
  const unsigned char* Last(unsigned int& length, int64_t* rowId);
  const unsigned char* Prev(unsigned int& length, int64_t* rowId);
  const unsigned char* FindFirst(int64_t keyLength, const unsigned char* key, unsigned int& length,
                                 int64_t* rowId, CBtreeDomain* index);
  const unsigned char* FindNext(int64_t keyLength, const unsigned char* key, unsigned int& length,
                                int64_t* rowId, CBtreeDomain* index);
  int Clear();
  int SetKeyOperator(BtreeKeyCompare comparator, BtreeKeyMaker keyMaker);
  unsigned char* GetBuffer(int size);
  const CBTree& GetParent() const { return *m_parent; }

  // Catalogue facts.
  uint32_t GetRoot() const { return m_root; }
  int IsIndex() const { return m_index; }
  const std::wstring& GetName() const { return m_name; }
  const std::wstring& GetParentName() const { return m_parentName; }

 protected:
  BtCursor* GetCursor();
  unsigned char* GetKeyBuffer(int size);
  CBtreeDomain* GetKeyIndex();
  int InsertIndex(int length, const unsigned char* data, uint64_t rowId);
  int DeleteIndex(int length, const unsigned char* data);
  int64_t RowIdFromIndex(CBtreeDomain* index, int64_t keyLength, const unsigned char* key);
  void AddIndex(CBtreeDomain* index);
  void RemoveFromParent();

 private:
  friend class CBTree;
  // Moves the domain's cursor (BtFirst, BtNext, ...) and reads what it lands on.
  const unsigned char* Step(int (*move)(BtCursor*, int*), unsigned int& length, int64_t* rowId,
                            int line);
  // Writes the index key of a row into this index domain's buffer; returns its length.
  int MakeKey(int length, const unsigned char* data, unsigned char** key);
  // One above the largest row id, 1 in an empty domain (the cursor is left on the last row).
  int64_t NextRowId(int& rc, int* wasEmpty);
  // Positions on the id and writes the row; index entries follow the new data (those made
  // from it are removed first when the row existed).  103 when the row exists and replace
  // is false.  rc receives each engine result on the way.
  int PutRow(int64_t id, int length, const unsigned char* data, bool replace, int& rc);
  const unsigned char* ReadRow(unsigned int& length, int64_t* rowId);
  const unsigned char* ReadEntry(unsigned int& length, int64_t* rowId);
  const unsigned char* RowOfEntry(BtCursor* ic, int64_t keyLength, const unsigned char* key,
                                  bool checkPrefix, unsigned int& length, int64_t* rowId);
  void CloseCursor();
  bool HasIndexes() const;

  uint32_t m_root = 0;
  int m_index = 0;
  BtCursor* m_cursor = nullptr;
  BtreeKeyCompare m_compare = nullptr;
  BtreeKeyMaker m_keyMaker = nullptr;
  CBTree* m_parent;
  std::wstring m_name;
  std::wstring m_parentName;
  int m_bufferCap = 0;
  int m_keyBufferCap = 0;
  std::unique_ptr<unsigned char[]> m_buffer;
  std::unique_ptr<unsigned char[]> m_keyBuffer;
  CBtreeDomain* m_next;
  CBtreeDomain* m_prev;
  CBtreeDomain* m_keyIndex = nullptr;
};

class TAVLEN_SHARED_EXPORT CBTree {
 public:
  CBTree();
  virtual ~CBTree();
  CBTree(const CBTree&) = delete;
  CBTree& operator=(const CBTree&) = delete;

  int Open(const std::wstring& path);
  void Close();
  int Flush();
  int IsOpen();
  int CreateDomain(const std::wstring& name, BtreeKeyCompare comparator, BtreeKeyMaker keyMaker);
  int CreateIndex(const std::wstring& parentName, const std::wstring& indexName,
                  BtreeKeyCompare comparator, BtreeKeyMaker keyMaker);
  CBtreeDomain* GetDomain(const std::wstring& name);

 protected:
  int CodecDomain(CBtreeDomain* domain);
  void DecodeDomain(CBtreeDomain* domain, int length, const unsigned char* record);
  // Empties the domain table and puts the catalogue domain back, as construction does.
  void ResetDomainTable();

 private:
  friend class CBtreeDomain;
  CBtreeDomain* MakeIndex(CBtreeDomain* parent, const std::wstring& name,
                          BtreeKeyCompare comparator, BtreeKeyMaker keyMaker);
  void DeleteDomains();

  std::map<std::wstring, CBtreeDomain*> m_domains;
  BtFile* m_file = nullptr;
};

}  // namespace VurUrar
