#pragma once
// Private to the store engine of BTreeEngine.h: the layouts on disk, the structures its layers
// share, and the order in which writes must reach the disk.  One layer per file:
//
//   BTreeOs.cpp       the system's file methods (the engine's only calls into the OS)
//   BTreePager.cpp    page cache, journal, commit and playback of a journal left by a crash
//   BTreePage.cpp     one page: its cells, its free space; the free-page list, overflow chains
//   BTreeBalance.cpp  redistributing cells between siblings after a page over- or underflows
//   BTreeCursor.cpp   descending to an entry, saving and restoring cursors around changes
//   BTreeEngine.cpp   the Bt* operations of BTreeEngine.h on top of these
//
// ---- Data file (the SQLite 3 B-tree format) ------------------------------------------------
// Pages of P bytes (512..65536, a power of two), numbered from 1; the last `reserved` bytes of
// each page are unused, leaving U usable bytes.  Page 1 starts with the 100-byte file header:
//
//   0  magic (16)                    20  reserved bytes per page
//   16 page size, big-endian (2; 1 means 65536)
//   18 write version 1, 19 read version 1 (up to 2 accepted)
//   21 64, 22 32, 23 32 (payload fractions; others are refused)
//   28 page count (4)               32 first free-list trunk page (4)   36 free pages (4)
//
// Every multi-byte number in a page is big-endian.  A tree page (after the file header on
// page 1) starts with its header:
//
//   0 kind (PageKind)  1 first freeblock (2)  3 cell count (2)  5 start of the cell area (2; 0
//   means 65536) 7 fragmented free bytes (1)  8 right-most child (4, interior pages only)
//
// then the cell pointers (2 bytes each, in key order), free space, and the cell area growing
// down from U.  A freeblock is (next freeblock 2, size 2).  Cells:
//
//   table leaf      varint payload length, varint row id, payload[, first overflow page 4]
//   table interior  left child 4, varint row id
//   index leaf      varint payload length, payload[, first overflow page 4]
//   index interior  left child 4, varint payload length, payload[, first overflow page 4]
//
// A payload longer than fits locally keeps its head in the cell and the rest in a chain of
// overflow pages: (next overflow page 4, U-4 payload bytes).  A free-list trunk page holds
// (next trunk 4, leaf count k 4, k leaf page numbers 4 each).  The page that holds byte
// 0x40000000 of the file (lockBytePage) is never used.
//
// ---- Journal (data file path with its last character replaced by 'j') --------------------
// A sequence of records of P + 8 bytes: page number (4, little-endian), the P bytes the page
// held at the last commit, 4 zero bytes.  A short trailing record is the remains of a crash
// during an append and is cut off.
//
// ---- Write ordering (what makes a crash leave the old or the new state) -------------------
//   W1  A data page the file already holds is overwritten only after its prior bytes are
//       appended to the journal (journalPages) and the journal is synced (syncJournal), both
//       at a commit and when a full cache spills pages early.
//   W2  Pages past the file's end at the last commit are not journaled: playback restores
//       page 1, whose page count cuts the file back to its committed length.  Page 1 itself
//       is journaled whenever the file holds it (a spill may have written past it).
//   W3  The data file is synced before the journal is cut; cutting the journal (truncate to
//       zero and sync) is the commit point.
//   W4  Playback goes from the last record to the first, so a page journaled twice in one
//       transaction would end with its first image; the pager journals a page once per
//       transaction (BtPager::journaled), since that first image is all playback needs.
//   W5  A journal that is not empty at open is played back before any page is read; a
//       commit that finds records no playback has consumed cuts them first.
//   W6  Every file call goes through the store's BtFileMethods, so a test can stand in for
//       the disk and lose what was not synced.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/BTreeEngine.h"
#include "platform/win/debug_check.h"

namespace VurUrar {
namespace btint {

extern const uint8_t kMagic[16];
const size_t kCacheLimit = 4096;
const size_t kSpillAt = kCacheLimit * 9 / 10;  // 3686
const size_t kSpillBatch = kCacheLimit / 16;   // pages one spill writes out, with one sync
const int kMaxDepth = 20;
const uint32_t kSlack =
    32;  // bytes after each page buffer, so that a damaged varint never reads outside
const int kFileHeaderSize = 100;

// Flags of a tree page's kind byte.
enum { PTF_INTKEY = 1, PTF_ZERODATA = 2, PTF_LEAFDATA = 4, PTF_LEAF = 8 };
// The four kinds of tree page.
enum PageKind : uint8_t {
  kTableLeafPage = PTF_INTKEY | PTF_LEAFDATA | PTF_LEAF,  // 13
  kTableInteriorPage = PTF_INTKEY | PTF_LEAFDATA,         // 5
  kIndexLeafPage = PTF_ZERODATA | PTF_LEAF,               // 10
  kIndexInteriorPage = PTF_ZERODATA,                      // 2
};

inline uint32_t get2(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t get2nz(const uint8_t* p) {
  uint32_t v = get2(p);
  return v ? v : 65536;
}
inline void put2(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint32_t get4(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void put4(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
int getVarint(const uint8_t* p, uint64_t* v);
int putVarint(uint8_t* p, uint64_t v);

// Calls the write hook of BtSetWriteHook, if any.
void hook(int point, uint32_t pgno);

}  // namespace btint

// ---- Page cache ---------------------------------------------------------------------------

struct PgHdr {
  uint32_t pgno = 0;
  int nRef = 0;
  bool dirty = false;
  bool mustRead = true;
  bool inited = false;  // checked as a B-tree page since it was loaded
  bool inDirty = false, inLru = false;
  PgHdr *dNext = nullptr, *dPrev = nullptr;
  PgHdr *lNext = nullptr, *lPrev = nullptr;
  PgHdr* hNext = nullptr;  // next entry of its hash bucket
  uint8_t* data = nullptr;
  // Cells that did not fit while a change is being balanced: (logical index, cell bytes).
  std::vector<std::pair<int, std::vector<uint8_t>>> ovfl;
  ~PgHdr() { delete[] data; }
};

struct BtPager {
  std::string path, jpath;
  const BtFileMethods* io = nullptr;  // chosen at open
  int fd = -1, jfd = -1;
  bool memory = false;
  uint32_t P = 1024, reserved = 0;
  uint32_t nPage = 0;
  // Pages the data file held when the transaction began (W2): only these are journaled.
  uint32_t nOrig = 0;
  // Pages journaled in this transaction: a bit for each (by page number), and their numbers.
  std::vector<uint64_t> journaled;
  std::vector<uint32_t> journaledList;
  // The cache: entries chained in buckets by page number, doubled when as many as buckets.
  std::vector<PgHdr*> buckets;
  size_t nEntry = 0;
  PgHdr *dHead = nullptr, *dTail = nullptr;
  PgHdr *lHead = nullptr, *lTail = nullptr;
  size_t nLru = 0;
  bool jUnsynced = false;
  uint64_t jSize = 0;
  std::vector<uint8_t> run;         // journal records or consecutive pages staged for one write
  std::vector<PgHdr*> spill;        // the pages of one spill
  std::vector<PgHdr*> unjournaled;  // changed pages journaled ahead of a spill
};

// ---- Store and cursors --------------------------------------------------------------------

struct BtFile {
  BtPager pager;
  uint32_t P = 1024, U = 1024;
  uint32_t nPage = 0;  // page count of the header
  int maxLocal = 0, minLocal = 0, maxLeaf = 0, minLeaf = 0;
  PgHdr* page1 = nullptr;
  BtCursor* cursors = nullptr;
  // Scratch space reused across operations: the cell being built, and the cells, dividers
  // and page copies of a rebalance.
  std::vector<uint8_t> cellBuf;
  std::vector<uint8_t> balanceArena;
  std::vector<std::pair<const uint8_t*, uint32_t>> balanceCells;
};

struct BtCursor {
  enum State { INVALID, VALID, REQUIRESEEK, FAULT };
  BtFile* bt = nullptr;
  uint32_t root = 0;
  BtKeyCompare cmp = nullptr;
  State state = INVALID;
  int fault = 0;
  int iPage = -1;  // depth of the current page in ap, -1 when no page is held
  PgHdr* ap[btint::kMaxDepth] = {};
  int ai[btint::kMaxDepth] = {};
  bool atLast = false;
  int skipNext = 0;
  bool savedIntKey = false;
  int64_t savedNKey = 0;
  std::vector<uint8_t> savedKey;
  BtCursor* next = nullptr;
};

namespace btint {

// ---- Pager (BTreePager.cpp) ---------------------------------------------------------------

int pagerOpen(BtPager* pp, const std::wstring& path);
void pagerClose(BtPager* pp);
void pagerSetPageSize(BtPager* pp, uint32_t P, uint32_t reserved);
// Reads up to n bytes of the data file at off: the count read, -1 on an I/O error.
int64_t pagerReadRaw(BtPager* pp, void* buf, size_t n, uint64_t off);
int pagerRecover(BtPager* pp);
// Takes a reference on page n, reading it unless noContent.
int pagerGet(BtPager* pp, uint32_t n, PgHdr** out, bool noContent = false);
// Marks a referenced page as changed in this transaction.
void pagerWrite(BtPager* pp, PgHdr* p);
// Drops a reference (null is ignored).
void pagerRelease(BtPager* pp, PgHdr* p);
// The cached entry of page n, or null; takes no reference.
PgHdr* pagerLookup(BtPager* pp, uint32_t n);
int pagerCommit(BtPager* pp);

// ---- Page (BTreePage.cpp) -----------------------------------------------------------------

struct CellInfo {
  int64_t nKey = 0;        // row id (table) or payload length (index)
  uint32_t nData = 0;      // data length (table leaf)
  uint32_t nPayload = 0;   // bytes of payload in all
  uint32_t nHeader = 0;    // bytes before the payload
  uint32_t nLocal = 0;     // payload bytes on the page
  uint32_t iOverflow = 0;  // offset of the first overflow page number, 0 when none
  uint32_t nRaw = 0;       // bytes the cell really uses
  uint32_t nSize = 0;      // bytes it takes on the page (at least 4)
};

inline int hdrOf(PgHdr* p) { return p->pgno == 1 ? kFileHeaderSize : 0; }
inline uint8_t kindOf(PgHdr* p) { return p->data[hdrOf(p)]; }
inline bool isLeaf(PgHdr* p) { return (kindOf(p) & PTF_LEAF) != 0; }
inline bool isIntKey(PgHdr* p) { return (kindOf(p) & PTF_INTKEY) != 0; }
inline int cellOffOf(PgHdr* p) { return hdrOf(p) + (isLeaf(p) ? 8 : 12); }
inline int nCellOf(PgHdr* p) { return int(get2(p->data + hdrOf(p) + 3)); }
inline int nLogical(PgHdr* p) { return nCellOf(p) + int(p->ovfl.size()); }
inline uint8_t* cellAt(PgHdr* p, int i) { return p->data + get2(p->data + cellOffOf(p) + 2 * i); }
inline uint32_t rightChild(PgHdr* p) { return get4(p->data + hdrOf(p) + 8); }
inline uint32_t lockBytePage(uint32_t P) { return 0x40000000u / P + 1; }

void setLimits(BtFile* bt);
void parseCellKind(BtFile* bt, uint8_t kind, const uint8_t* cell, CellInfo* info);
int parseCell(BtFile* bt, PgHdr* p, const uint8_t* cell, CellInfo* info);
int initPage(BtFile* bt, PgHdr* p);
int freeBytes(BtFile* bt, PgHdr* p);
void zeroPage(BtFile* bt, PgHdr* p, uint8_t kind);
int dropCell(BtFile* bt, PgHdr* p, int idx, int sz);
int insertPhysical(BtFile* bt, PgHdr* p, int idx, const uint8_t* cell, int sz);
uint8_t* logicalCell(PgHdr* p, int i);
int insertCell(BtFile* bt, PgHdr* p, int idx, const uint8_t* cell, int sz);
int dropLogical(BtFile* bt, PgHdr* p, int idx);
PgHdr* page1Write(BtFile* bt);
int allocatePage(BtFile* bt, PgHdr** out, uint32_t pref);
int freePage(BtFile* bt, uint32_t pgno);
int getTreePage(BtFile* bt, uint32_t pgno, PgHdr** out);
int clearCell(BtFile* bt, PgHdr* p, const uint8_t* cell);
int fillInCell(BtFile* bt, uint8_t kind, uint32_t nearPage, const void* key, int64_t nKey,
               const void* data, int nData, int nZero, std::vector<uint8_t>* out);
int readPayload(BtFile* bt, const uint8_t* cell, const CellInfo& info, uint32_t offset,
                uint32_t amount, uint8_t* buf);

// ---- Cursor (BTreeCursor.cpp) -------------------------------------------------------------

void releaseAll(BtCursor* c);
int moveToChild(BtCursor* c, uint32_t pgno);
void moveToParent(BtCursor* c);
// Releases the cursor's pages, leaves it invalid and returns rc.
int fail(BtCursor* c, int rc);
int moveToRoot(BtCursor* c);
int moveToLeftmost(BtCursor* c);
int moveToRightmost(BtCursor* c);
int compareAt(BtCursor* c, PgHdr* p, int idx, const void* key, int64_t nKey, int* result);
int moveTo(BtCursor* c, const void* key, int64_t nKey, int bias, int* res);
int saveCursor(BtCursor* c);
void saveOthers(BtCursor* self);
int restoreCursor(BtCursor* c);

// ---- Balance (BTreeBalance.cpp) -----------------------------------------------------------

// Rebalances the cursor's path from its current page up; leaves the cursor at the depth where
// nothing more had to move.
int balance(BtCursor* c);
int clearTreePage(BtFile* bt, uint32_t pgno, bool freeIt, int depth, int* changes);

}  // namespace btint
}  // namespace VurUrar
