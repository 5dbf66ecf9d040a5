// The store engine's operations (BTreeEngine.h) over its layers (BTreeInt.h lists them): opening
// a store and checking its header, commits, trees, and the cursor calls.

#include "common/BTreeEngine.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "common/BTreeInt.h"

namespace VurUrar {

using namespace btint;

namespace {

void (*g_writeHook)(int, uint32_t) = nullptr;
// Null selects the system's file methods.
std::atomic<const BtFileMethods*> g_fileMethods{nullptr};

}  // namespace

namespace btint {

void hook(int point, uint32_t pgno) {
  if (g_writeHook) g_writeHook(point, pgno);
}

}  // namespace btint

void BtSetWriteHook(void (*h)(int, uint32_t)) { g_writeHook = h; }

void BtSetFileMethods(const BtFileMethods* methods) { g_fileMethods.store(methods); }

const BtFileMethods* BtCurrentFileMethods() {
  const BtFileMethods* m = g_fileMethods.load();
  return m ? m : BtSystemFileMethods();
}

// ---------------------------------------------------------------------------------------------
// Public operations

std::string BtJournalPath(const std::string& dataPath) {
  std::string j = dataPath;
  // Only the last character changes: "store.db" gives "store.dj".
  if (!j.empty()) j.back() = 'j';
  return j;
}

uint32_t BtPageSize(BtFile* bt) { return bt ? bt->P : 0; }
uint32_t BtPageCount(BtFile* bt) { return bt ? bt->nPage : 0; }

// Fails only when memory, opening the pager or the first read fails. A store whose header does not
// pass the checks still opens with BT_OK but with page1 null, and calls that need its pages then
// return BT_EMPTY.
int BtOpen(const std::wstring& path, BtFile** out) {
  *out = nullptr;
  BtFile* bt = new (std::nothrow) BtFile;
  if (!bt) return BT_NOMEM;
  BtPager* pp = &bt->pager;
  int rc = pagerOpen(pp, path);
  if (rc) {
    delete bt;
    return rc;
  }
  uint8_t h[100];
  memset(h, 0, sizeof h);
  int64_t got = pp->memory ? 0 : pagerReadRaw(pp, h, 100, 0);
  if (got < 0) {
    pagerClose(pp);
    delete bt;
    return BT_ERROR;
  }
  if (got < 100) {
    // An empty, short or in-memory store gets a default header, used here only to choose the page
    // layout: byte 16 holding 4 gives 4 << 8 = 1024.
    memset(h, 0, sizeof h);
    memcpy(h, kMagic, 16);
    h[16] = 4;
    h[18] = 1;
    h[19] = 1;
    h[21] = 64;
    h[22] = 32;
    h[23] = 32;
    h[31] = 1;
  }
  // Bytes 4, 0 mean 1024 and bytes 0, 1 mean 65536, a size that two bytes could not hold as a
  // plain number.
  uint32_t P = (uint32_t(h[16]) << 8) | (uint32_t(h[17]) << 16);
  uint32_t reserved = h[20];
  if (P < 512 || P > 65536 || (P & (P - 1))) {
    P = 1024;
    reserved = 0;
  }
  if (reserved >= P) reserved = 0;
  pagerSetPageSize(pp, P, reserved);
  pagerRecover(pp);  // its own result is not reported: a damaged journal stays for the next open

  bt->P = P;
  bt->U = P - reserved;
  PgHdr* p1;
  rc = pagerGet(pp, 1, &p1);
  if (rc) {
    *out = bt;  // the store has no pages; cursor requests fail
    return BT_OK;
  }
  // Recovery may have changed page 1, so the header is judged again from the page and not from h.
  const uint8_t* d = p1->data;
  uint32_t count = get4(d + 28);
  bool ok = true;
  if (count != 0) {
    uint32_t fp = (uint32_t(d[16]) << 8) | (uint32_t(d[17]) << 16);
    if (memcmp(d, kMagic, 16) != 0 || d[19] > 2 || d[21] != 64 || d[22] != 32 || d[23] != 32 ||
        fp < 512 || fp > 65536 || (fp & (fp - 1))) {
      ok = false;
    } else if (fp != P) {
      pagerRelease(pp, p1);
      pagerSetPageSize(pp, fp, d[20] < fp ? d[20] : 0);
      bt->P = fp;
      bt->U = fp - pp->reserved;
      *out = bt;
      return BT_OK;
    } else if (count >= 0x80000000u || count > pp->nPage) {
      ok = false;  // a page count past the file (or negative) marks a damaged store
    } else if (bt->U < 480) {
      ok = false;
    }
  }
  if (!ok) {
    pagerRelease(pp, p1);
    *out = bt;
    return BT_OK;
  }
  bt->page1 = p1;
  p1->inited = false;
  if (count == 0) {
    // A new store gives up a reserved area that leaves under 480 usable bytes: 512 less 40 is 472,
    // so U goes back to 512.
    if (bt->U < 480) {
      pp->reserved = 0;
      bt->U = P;
    }
    pagerWrite(pp, p1);
    uint8_t* w = p1->data;
    memset(w, 0, bt->P);
    memcpy(w, kMagic, 16);
    w[16] = uint8_t(P >> 8);
    w[17] = uint8_t(P >> 16);
    w[18] = 1;
    w[19] = 1;
    w[20] = uint8_t(bt->P - bt->U);
    w[21] = 64;
    w[22] = 32;
    w[23] = 32;
    put4(w + 28, 1);
    count = 1;
    bt->nPage = 1;
    setLimits(bt);
    // Page 1 is also the root of the catalogue's tree, which starts as an empty table leaf.
    zeroPage(bt, p1, kTableLeafPage);
  }
  bt->nPage = count;
  setLimits(bt);
  *out = bt;
  return BT_OK;
}

// Cursors still open are deleted, so pointers to them held elsewhere are dead afterwards.
// BtCursorClose unlinks each from bt->cursors, which is what ends the loop. BtCommit is not called
// here.
int BtClose(BtFile* bt) {
  if (!bt) return BT_NOTADB;
  while (bt->cursors) BtCursorClose(bt->cursors);
  if (bt->page1) pagerRelease(&bt->pager, bt->page1);
  bt->page1 = nullptr;
  pagerClose(&bt->pager);
  delete bt;
  return BT_OK;
}

int BtCommit(BtFile* bt) {
  if (!bt) return BT_NOTADB;
  return pagerCommit(&bt->pager);
}

// A new tree is one empty leaf page; the leaf bit is added to the caller's flags. Balancing keeps
// a root on its page, so the number returned stays good as the tree grows.
int BtCreateTree(BtFile* bt, uint32_t* root, int flags) {
  if (!bt) return BT_NOTADB;
  if (!bt->page1) return BT_EMPTY;
  PgHdr* p;
  int rc = allocatePage(bt, &p, 1);
  if (rc) return rc;
  zeroPage(bt, p, uint8_t(flags | PTF_LEAF));
  *root = p->pgno;
  pagerRelease(&bt->pager, p);
  return BT_OK;
}

int BtClearTree(BtFile* bt, uint32_t root, int* changes) {
  if (!bt) return BT_NOTADB;
  if (!bt->page1) return BT_EMPTY;
  if (root == 0 || root > bt->nPage) return BT_CORRUPT;
  // Cursors on this tree let go of their pages first, because those pages are about to be freed. A
  // cursor in FAULT keeps its error.
  for (BtCursor* c = bt->cursors; c; c = c->next) {
    if (c->root != root) continue;
    releaseAll(c);
    if (c->state != BtCursor::FAULT) c->state = BtCursor::INVALID;
    c->savedKey.clear();
  }
  return clearTreePage(bt, root, false, 0, changes);
}

// The root number is not checked here; a bad one shows at the first move. The cursor joins the
// store's list, through which saveOthers finds it. A null cmp means defaultCompare.
int BtCursorOpen(BtFile* bt, uint32_t root, BtKeyCompare cmp, BtCursor** out) {
  *out = nullptr;
  if (!bt) return BT_NOTADB;
  if (!bt->page1) return BT_EMPTY;
  BtCursor* c = new (std::nothrow) BtCursor;
  if (!c) return BT_NOMEM;
  c->bt = bt;
  c->root = root;
  c->cmp = cmp;
  c->next = bt->cursors;
  bt->cursors = c;
  *out = c;
  return BT_OK;
}

int BtCursorClose(BtCursor* c) {
  if (!c) return BT_OK;
  releaseAll(c);
  BtCursor** pp = &c->bt->cursors;
  while (*pp && *pp != c) pp = &(*pp)->next;
  if (*pp) *pp = c->next;
  delete c;
  return BT_OK;
}

// A saved position is dropped and not restored, since the cursor moves anyway. *res is 0 on a
// match, negative when the cursor stands on a smaller entry or the tree is empty, and positive on
// a larger one.
int BtMoveTo(BtCursor* c, const void* key, int64_t nKey, int bias, int* res) {
  if (c->state == BtCursor::FAULT) return c->fault;
  c->savedKey.clear();
  if (c->state == BtCursor::REQUIRESEEK) c->state = BtCursor::INVALID;
  return moveTo(c, key, nKey, bias, res);
}

// Among equal entries BtMoveTo may stop at any, so it only settles whether one exists. The second
// descent goes left of the first entry not below the key. A deeper match replaces a shallower one
// because the child left of a cell comes before it: with interior "b" over a leaf "a", "b", the
// leaf's "b" wins.
int BtMoveToFirstEqual(BtCursor* c, const void* key, int64_t nKey, int bias, int* res) {
  int rc = BtMoveTo(c, key, nKey, bias, res);
  if (rc || *res != 0) return rc;
  // Lower-bound descent: remember the deepest equal entry met on the way, keep going left.
  rc = moveToRoot(c);
  if (rc) return rc;
  int candDepth = -1, candIdx = 0;
  for (;;) {
    PgHdr* p = c->ap[c->iPage];
    int n = nCellOf(p);
    int lo = 0, hi = n;  // first index whose entry is >= key
    while (lo < hi) {
      int mid = (lo + hi) / 2, cmpv;
      rc = compareAt(c, p, mid, key, nKey, &cmpv);
      if (rc) return fail(c, rc);
      if (cmpv < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    if (lo < n) {
      int cmpv;
      rc = compareAt(c, p, lo, key, nKey, &cmpv);
      if (rc) return fail(c, rc);
      if (cmpv == 0) {
        candDepth = c->iPage;
        candIdx = lo;
      }
    }
    if (isLeaf(p)) break;
    c->ai[c->iPage] = lo;
    rc = moveToChild(c, lo >= n ? rightChild(p) : get4(cellAt(p, lo)));
    if (rc) return fail(c, rc);
  }
  if (candDepth < 0) return fail(c, BT_CORRUPT);
  while (c->iPage > candDepth) moveToParent(c);
  c->ai[c->iPage] = candIdx;
  c->state = BtCursor::VALID;
  *res = 0;
  return BT_OK;
}

int BtFirst(BtCursor* c, int* empty) {
  if (c->state == BtCursor::FAULT) return c->fault;
  c->savedKey.clear();
  if (c->state == BtCursor::REQUIRESEEK) c->state = BtCursor::INVALID;
  int rc = moveToRoot(c);
  if (rc) return rc;
  if (c->state != BtCursor::VALID) {
    *empty = 1;
    return BT_OK;
  }
  *empty = 0;
  return moveToLeftmost(c);
}

int BtLast(BtCursor* c, int* empty) {
  if (c->state == BtCursor::FAULT) return c->fault;
  // A cursor known to be on the last entry needs no descent, which helps repeated appends. *empty
  // is left as the caller set it.
  if (c->state == BtCursor::VALID && c->atLast) return BT_OK;
  c->savedKey.clear();
  if (c->state == BtCursor::REQUIRESEEK) c->state = BtCursor::INVALID;
  int rc = moveToRoot(c);
  if (rc) return rc;
  if (c->state != BtCursor::VALID) {
    *empty = 1;
    return BT_OK;
  }
  *empty = 0;
  rc = moveToRightmost(c);
  if (!rc) c->atLast = true;
  return rc;
}

int BtNext(BtCursor* c, int* end) {
  int rc = restoreCursor(c);
  if (rc) return rc;
  if (c->state != BtCursor::VALID) {
    *end = 1;
    return BT_OK;
  }
  // The saved entry was gone and the restore landed on a larger one, which already is the next
  // entry.
  if (c->skipNext > 0) {
    c->skipNext = 0;
    *end = 0;
    return BT_OK;
  }
  c->skipNext = 0;
  c->atLast = false;
  for (;;) {
    PgHdr* p = c->ap[c->iPage];
    int idx = ++c->ai[c->iPage];
    if (idx >= nCellOf(p)) {
      if (!isLeaf(p)) {
        if ((rc = moveToChild(c, rightChild(p)))) return fail(c, rc);
        *end = 0;
        return moveToLeftmost(c);
      }
      // Child i comes before cell i, so after a finished child the next entry is the parent's cell
      // at the same index. Parents whose last child is finished are climbed past. In a table tree
      // that cell is no entry, and another round steps into the child after it.
      do {
        if (c->iPage == 0) {
          *end = 1;
          c->state = BtCursor::INVALID;
          return BT_OK;
        }
        moveToParent(c);
      } while (c->ai[c->iPage] >= nCellOf(c->ap[c->iPage]));
      *end = 0;
      if (isIntKey(c->ap[c->iPage])) continue;  // table interior cells are not entries
      return BT_OK;
    }
    *end = 0;
    if (isLeaf(p)) return BT_OK;
    return moveToLeftmost(c);
  }
}

int BtPrev(BtCursor* c, int* end) {
  int rc = restoreCursor(c);
  if (rc) return rc;
  if (c->state != BtCursor::VALID) {
    *end = 1;
    return BT_OK;
  }
  if (c->skipNext < 0) {
    c->skipNext = 0;
    *end = 0;
    return BT_OK;
  }
  c->skipNext = 0;
  c->atLast = false;
  for (;;) {
    PgHdr* p = c->ap[c->iPage];
    if (!isLeaf(p)) {
      int idx = c->ai[c->iPage];
      uint32_t child = idx >= nCellOf(p) ? rightChild(p) : get4(cellAt(p, idx));
      if ((rc = moveToChild(c, child))) return fail(c, rc);
      *end = 0;
      return moveToRightmost(c);
    }
    // At the first cell of a leaf the climb ends at a parent whose index is above 0; the cell
    // before that index precedes the finished child.
    while (c->ai[c->iPage] == 0) {
      if (c->iPage == 0) {
        c->state = BtCursor::INVALID;
        *end = 1;
        return BT_OK;
      }
      moveToParent(c);
    }
    c->ai[c->iPage]--;
    *end = 0;
    PgHdr* q = c->ap[c->iPage];
    if (isIntKey(q) && !isLeaf(q)) {
      // Step into the subtree left of the table interior cell and take its last entry.
      uint32_t child = get4(cellAt(q, c->ai[c->iPage]));
      if ((rc = moveToChild(c, child))) return fail(c, rc);
      return moveToRightmost(c);
    }
    return BT_OK;
  }
}

int BtEof(BtCursor* c) {
  if (restoreCursor(c)) return 1;
  return c->state != BtCursor::VALID;
}

namespace {
// Restores a saved position first, so even a read can move the cursor. BT_ERROR means there is no
// current entry, which the size calls report as size 0 with BT_OK.
int currentCell(BtCursor* c, uint8_t** cell, CellInfo* info) {
  int rc = restoreCursor(c);
  if (rc) return rc;
  if (c->state != BtCursor::VALID) return BT_ERROR;
  PgHdr* p = c->ap[c->iPage];
  if (c->ai[c->iPage] < 0 || c->ai[c->iPage] >= nCellOf(p)) return BT_CORRUPT;
  *cell = cellAt(p, c->ai[c->iPage]);
  return parseCell(c->bt, p, *cell, info);
}

// Reads from the current entry's payload, which is its key in an index tree and its data in a
// table tree: asking for the other kind is an error.
int readCurrentPayload(BtCursor* c, bool tableTree, uint32_t offset, uint32_t amount, void* buf) {
  uint8_t* cell;
  CellInfo info;
  int rc = currentCell(c, &cell, &info);
  if (rc) return rc;
  if (isIntKey(c->ap[c->iPage]) != tableTree) return BT_ERROR;
  return readPayload(c->bt, cell, info, offset, amount, static_cast<uint8_t*>(buf));
}
}  // namespace

// In a table tree this gives the row id itself, not a length.
int BtKeySize(BtCursor* c, int64_t* size) {
  uint8_t* cell;
  CellInfo info;
  *size = 0;
  int rc = currentCell(c, &cell, &info);
  if (rc == BT_ERROR) return BT_OK;
  if (rc) return rc;
  *size = isIntKey(c->ap[c->iPage]) ? info.nKey : int64_t(info.nPayload);
  return BT_OK;
}

int BtKey(BtCursor* c, uint32_t offset, uint32_t amount, void* buf) {
  return readCurrentPayload(c, false, offset, amount, buf);
}

int BtDataSize(BtCursor* c, uint32_t* size) {
  uint8_t* cell;
  CellInfo info;
  *size = 0;
  int rc = currentCell(c, &cell, &info);
  if (rc == BT_ERROR) return BT_OK;
  if (rc) return rc;
  *size = info.nData;
  return BT_OK;
}

int BtData(BtCursor* c, uint32_t offset, uint32_t amount, void* buf) {
  return readCurrentPayload(c, true, offset, amount, buf);
}

// A caller that has just searched for this key can pass the nonzero result as seekResult and save
// the search; 0 makes the call search for itself. The result must belong to this key and the
// cursor's present place, or the entry goes in out of order.
int BtInsert(BtCursor* c, const void* key, int64_t nKey, const void* data, int nData, int nZero,
             int appendBias, int seekResult) {
  if (c->state == BtCursor::FAULT) return c->fault;
  BtFile* bt = c->bt;
  if (!bt->page1) return BT_EMPTY;
  if (nData < 0 || nZero < 0) return BT_ERROR;
  // Cells and pages of this tree may move, so its other cursors save their positions as keys
  // first.
  saveOthers(c);
  int loc = seekResult;
  int rc;
  if (loc == 0 || c->state != BtCursor::VALID) {
    rc = BtMoveTo(c, key, nKey, appendBias, &loc);
    if (rc) return rc;
  }
  if (c->iPage < 0) return BT_CORRUPT;
  PgHdr* p = c->ap[c->iPage];
  int idx = c->ai[c->iPage];
  std::vector<uint8_t>& cell = bt->cellBuf;  // the store's scratch cell, reused
  rc = fillInCell(bt, kindOf(p), p->pgno, key, nKey, data, nData, nZero, &cell);
  if (rc) return fail(c, rc);
  pagerWrite(&bt->pager, p);
  if (loc == 0 && c->state == BtCursor::VALID) {
    uint8_t* old = cellAt(p, idx);
    CellInfo info;
    if ((rc = parseCell(bt, p, old, &info))) return fail(c, rc);
    // A match on an interior page occurs only in an index tree; the new cell must keep the old
    // one's child number.
    if (!isLeaf(p)) memcpy(cell.data(), old, 4);
    if ((rc = clearCell(bt, p, old))) return fail(c, rc);
    if ((rc = dropCell(bt, p, idx, int(info.nSize)))) return fail(c, rc);
  } else if (loc < 0 && nCellOf(p) > 0) {
    // The cursor stands on a smaller entry, so the new one goes after it. With loc above 0 it
    // takes the larger entry's index and pushes that up.
    idx = ++c->ai[c->iPage];
  }
  if ((rc = insertCell(bt, p, idx, cell.data(), int(cell.size())))) return fail(c, rc);
  c->atLast = false;
  if (!p->ovfl.empty()) {
    rc = balance(c);
    // Balancing used up the path, so the cursor is left without a position; without it, the cursor
    // stays on the new entry.
    releaseAll(c);
    c->state = BtCursor::INVALID;
    return rc;
  }
  c->state = BtCursor::VALID;
  return BT_OK;
}

int BtDelete(BtCursor* c) {
  int rc = restoreCursor(c);
  if (rc) return rc;
  if (c->state != BtCursor::VALID) return BT_ERROR;
  BtFile* bt = c->bt;
  PgHdr* p = c->ap[c->iPage];
  int cellIdx = c->ai[c->iPage];
  if (cellIdx < 0) return BT_CORRUPT;
  if (cellIdx >= nCellOf(p)) return BT_ERROR;
  saveOthers(c);
  c->atLast = false;
  int cellDepth = c->iPage;
  bool interior = !isLeaf(p);
  uint32_t child = interior ? get4(cellAt(p, cellIdx)) : 0;
  // An interior entry separates two children and cannot simply go. BtPrev takes the cursor down to
  // the entry before it, always in a leaf, which then moves up in its place. Page p stays on the
  // cursor's path meanwhile.
  if (interior) {
    int end = 0;
    if ((rc = BtPrev(c, &end))) return rc;
    if (end) return fail(c, BT_CORRUPT);
  }
  uint8_t* cell = cellAt(p, cellIdx);
  CellInfo info;
  if ((rc = parseCell(bt, p, cell, &info))) return fail(c, rc);
  if ((rc = clearCell(bt, p, cell))) return fail(c, rc);
  if ((rc = dropCell(bt, p, cellIdx, int(info.nSize)))) return fail(c, rc);
  if (interior) {
    PgHdr* leaf = c->ap[c->iPage];
    int last = nCellOf(leaf) - 1;
    if (last < 0) return fail(c, BT_CORRUPT);
    uint8_t* lc = cellAt(leaf, last);
    CellInfo li;
    if ((rc = parseCell(bt, leaf, lc, &li))) return fail(c, rc);
    std::vector<uint8_t> moved(4);
    put4(moved.data(), child);
    moved.insert(moved.end(), lc, lc + li.nRaw);
    if ((rc = insertCell(bt, p, cellIdx, moved.data(), int(moved.size())))) return fail(c, rc);
    if ((rc = dropCell(bt, leaf, last, int(li.nSize)))) return fail(c, rc);
  }
  rc = balance(c);
  // The first balance stops at the first page that fits, perhaps below the page whose interior
  // cell was replaced. That cell may differ in size, so its page is balanced too.
  if (!rc && c->iPage > cellDepth) {
    while (c->iPage > cellDepth) moveToParent(c);
    rc = balance(c);
  }
  if (rc) return fail(c, rc);
  // The cursor ends at the root and not beside the deleted entry, so a caller must seek again
  // before stepping on.
  return moveToRoot(c);
}

}  // namespace VurUrar
