#pragma once
// Pager and B-tree engine under the store classes of BTree.h.
//
// A store is a data file of fixed-size pages plus a journal that holds the prior bytes of every
// page overwritten since the last commit.  The functions return SQLite 3's numeric result codes
// (see BtResult).  A handle, its cursors and its cache are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>

namespace VurUrar {

struct BtFile;
struct BtCursor;

enum BtResult {
  BT_OK = 0,
  BT_ERROR = 1,  // a file cannot be opened; delete on a cursor that is not on an entry
  BT_NOMEM = 7,
  BT_IOERR = 10,  // a page or journal record was not read or written in full
  BT_CORRUPT = 11,
  BT_CANTSEEK = 13,  // positioning in the data file failed
  BT_EMPTY = 16,     // the store has no pages (failed header check)
  BT_NOTADB = 26,    // header checks failed or no handle
};

// Kind flags of BtCreateTree.
enum { BT_TABLE_TREE = 5, BT_INDEX_TREE = 2 };

// Orders index entries: (cell key length, cell key, search key length, search key).
typedef int (*BtKeyCompare)(int, const unsigned char*, int, const unsigned char*);

int BtOpen(const std::wstring& path, BtFile** out);
int BtClose(BtFile* bt);
int BtCommit(BtFile* bt);
int BtCreateTree(BtFile* bt, uint32_t* root, int flags);
int BtClearTree(BtFile* bt, uint32_t root, int* changes);

int BtCursorOpen(BtFile* bt, uint32_t root, BtKeyCompare cmp, BtCursor** out);
int BtCursorClose(BtCursor* cur);
int BtMoveTo(BtCursor* cur, const void* key, int64_t nKey, int bias, int* res);
int BtMoveToFirstEqual(BtCursor* cur, const void* key, int64_t nKey, int bias, int* res);
int BtFirst(BtCursor* cur, int* empty);
int BtLast(BtCursor* cur, int* empty);
int BtNext(BtCursor* cur, int* end);
int BtPrev(BtCursor* cur, int* end);
int BtEof(BtCursor* cur);
int BtKeySize(BtCursor* cur, int64_t* size);
int BtKey(BtCursor* cur, uint32_t offset, uint32_t amount, void* buf);
int BtDataSize(BtCursor* cur, uint32_t* size);
int BtData(BtCursor* cur, uint32_t offset, uint32_t amount, void* buf);
int BtInsert(BtCursor* cur, const void* key, int64_t nKey, const void* data, int nData, int nZero,
             int appendBias, int seekResult);
int BtDelete(BtCursor* cur);

// Facts about an open store, for the store classes and for checks.
uint32_t BtPageSize(BtFile* bt);
uint32_t BtPageCount(BtFile* bt);

// The journal of a data file: its path with the last character replaced by 'j'.
std::string BtJournalPath(const std::string& dataPath);

// Points at which the pager calls the write hook while committing or spilling.
enum BtWritePoint {
  BT_HOOK_JOURNAL_SYNCED = 1,  // journal records are on disk, no data page overwritten yet
  BT_HOOK_PAGE_WRITTEN = 2,    // one data page was written (argument: its number)
  BT_HOOK_DATA_SYNCED = 3,     // every data page is on disk, journal not cut yet
};
// Installs a process-wide hook (null removes it); used to stop a process at an exact point.
void BtSetWriteHook(void (*hook)(int point, uint32_t pgno));

// Every call the engine makes on its files, as one table: the system's methods (BTreeOs.cpp)
// unless a test installs its own, for example to lose every write not yet synced.  A file is
// named by the handle that open returned.
struct BtFileMethods {
  // Opens a file for reading and writing, creating it (mode 0644); a handle >= 0, or -1.
  // With lockWriter the file's one-writer lock is taken as well, and the open fails while
  // another handle, in this process or another, holds it.
  int (*open)(const char* path, bool lockWriter);
  void (*close)(int file);  // releases the lock
  // Reads up to n bytes at off: the count read (short at the end of the file), -1 on an error.
  int64_t (*read)(int file, void* buf, size_t n, uint64_t off);
  // Writes n bytes at off: BT_OK, BT_CANTSEEK or BT_IOERR.
  int (*write)(int file, const void* buf, size_t n, uint64_t off);
  // Forces what was written to the file onto the disk: BT_OK or BT_IOERR.
  int (*sync)(int file);
  // Cuts or extends the file to size bytes: BT_OK or BT_IOERR.
  int (*truncate)(int file, uint64_t size);
  uint64_t (*size)(int file);  // 0 when it cannot be read
  void (*remove)(const char* path);
};
// The system's file methods.
const BtFileMethods* BtSystemFileMethods();
// Installs the methods that stores opened from now on use (null: the system's again); a store
// keeps the methods it was opened with.
void BtSetFileMethods(const BtFileMethods* methods);
const BtFileMethods* BtCurrentFileMethods();

}  // namespace VurUrar
