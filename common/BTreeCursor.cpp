// Cursors of the store: descending from a tree's root to an entry, stepping between pages, and
// saving a cursor's position as a key while another cursor changes its tree.
#include <algorithm>

#include "common/BTreeInt.h"

namespace VurUrar {
namespace btint {

void releaseAll(BtCursor* c) {
  TAVLEN_DCHECK(c->iPage >= -1 && c->iPage < kMaxDepth);
  for (int i = 0; i <= c->iPage; ++i) pagerRelease(&c->bt->pager, c->ap[i]);
  c->iPage = -1;
}

int moveToChild(BtCursor* c, uint32_t pgno) {
  TAVLEN_DCHECK(c->iPage >= 0);  // a child needs its parent on the path
  if (c->iPage + 1 >= kMaxDepth) return BT_CORRUPT;
  PgHdr* p;
  int rc = getTreePage(c->bt, pgno, &p);
  if (rc) return rc;
  if (isIntKey(p) != isIntKey(c->ap[c->iPage])) {
    pagerRelease(&c->bt->pager, p);
    return BT_CORRUPT;
  }
  c->iPage++;
  c->ap[c->iPage] = p;
  c->ai[c->iPage] = 0;
  return BT_OK;
}

void moveToParent(BtCursor* c) {
  TAVLEN_DCHECK(c->iPage > 0 && c->iPage < kMaxDepth);
  pagerRelease(&c->bt->pager, c->ap[c->iPage]);
  c->iPage--;
}

int fail(BtCursor* c, int rc) {
  releaseAll(c);
  c->state = BtCursor::INVALID;
  return rc;
}

int moveToRoot(BtCursor* c) {
  if (c->state == BtCursor::FAULT) return c->fault;
  BtFile* bt = c->bt;
  if (!bt->page1) return BT_EMPTY;
  c->atLast = false;
  c->skipNext = 0;
  if (c->iPage >= 0) {
    while (c->iPage > 0) moveToParent(c);
  } else {
    PgHdr* p;
    int rc = getTreePage(bt, c->root, &p);
    if (rc) {
      c->state = BtCursor::INVALID;
      return rc;
    }
    c->ap[0] = p;
    c->iPage = 0;
  }
  PgHdr* r = c->ap[0];
  c->ai[0] = 0;
  if (nCellOf(r) > 0) {
    c->state = BtCursor::VALID;
  } else if (!isLeaf(r)) {
    // A root that could not take its only child's content back keeps no cells.
    c->state = BtCursor::VALID;
    int rc = moveToChild(c, rightChild(r));
    if (rc) return fail(c, rc);
  } else {
    c->state = BtCursor::INVALID;
  }
  return BT_OK;
}

// A subtree below the root always holds entries: balancing never leaves a page below the
// root without cells, so an empty leaf reached on the way down is damage.
bool emptyBelowRoot(BtCursor* c) { return c->iPage > 0 && nCellOf(c->ap[c->iPage]) == 0; }

int moveToLeftmost(BtCursor* c) {
  while (!isLeaf(c->ap[c->iPage])) {
    PgHdr* p = c->ap[c->iPage];
    int i = c->ai[c->iPage];
    if (i < 0) return fail(c, BT_CORRUPT);
    uint32_t child = i >= nCellOf(p) ? rightChild(p) : get4(cellAt(p, i));
    int rc = moveToChild(c, child);
    if (rc) return fail(c, rc);
  }
  if (emptyBelowRoot(c)) return fail(c, BT_CORRUPT);
  return BT_OK;
}

int moveToRightmost(BtCursor* c) {
  while (!isLeaf(c->ap[c->iPage])) {
    PgHdr* p = c->ap[c->iPage];
    c->ai[c->iPage] = nCellOf(p);
    int rc = moveToChild(c, rightChild(p));
    if (rc) return fail(c, rc);
  }
  // An empty leaf would leave the cursor on cell -1, whose pointer lies in the page header.
  if (emptyBelowRoot(c)) return fail(c, BT_CORRUPT);
  c->ai[c->iPage] = nCellOf(c->ap[c->iPage]) - 1;
  return BT_OK;
}

int defaultCompare(int n1, const unsigned char* k1, int n2, const unsigned char* k2) {
  int c = memcmp(k1, k2, size_t(std::min(n1, n2)));
  return c ? c : n1 - n2;
}

// Compares the index entry of a cell with a search key.
int compareCell(BtCursor* c, PgHdr* p, const uint8_t* cell, const void* key, int64_t nKey,
                int* result) {
  CellInfo info;
  int rc = parseCell(c->bt, p, cell, &info);
  if (rc) return rc;
  BtKeyCompare cmp = c->cmp ? c->cmp : defaultCompare;
  if (info.nLocal == info.nPayload) {
    *result = cmp(int(info.nPayload), cell + info.nHeader, int(nKey),
                  static_cast<const unsigned char*>(key));
    return BT_OK;
  }
  std::vector<uint8_t> full(info.nPayload);
  rc = readPayload(c->bt, cell, info, 0, info.nPayload, full.data());
  if (rc) return rc;
  *result = cmp(int(info.nPayload), full.data(), int(nKey), static_cast<const unsigned char*>(key));
  return BT_OK;
}

// Compares the entry of cell idx with a search key.  The two common cells, a table interior
// cell and an index cell whose payload lies wholly on the page, are read here directly with the
// checks parseCell makes of them; every other cell goes through parseCell.
int compareAt(BtCursor* c, PgHdr* p, int idx, const void* key, int64_t nKey, int* result) {
  BtFile* bt = c->bt;
  const uint8_t kind = kindOf(p);
  const int cellOff = hdrOf(p) + ((kind & PTF_LEAF) ? 8 : 12);
  const uint32_t off = get2(p->data + cellOff + 2 * idx);
  const uint8_t* cell = p->data + off;
  if (off < uint32_t(cellOff) || off > bt->U - 4) return BT_CORRUPT;
  uint64_t v;
  if (kind == kTableInteriorPage) {
    uint32_t raw = 4 + uint32_t(getVarint(cell + 4, &v));
    if (off + raw > bt->U) return BT_CORRUPT;
    int64_t k = int64_t(v);
    *result = k == nKey ? 0 : (k < nKey ? -1 : 1);
    return BT_OK;
  }
  // A row-id search that meets an index page found a page of the wrong kind for its tree.
  if (!(kind & PTF_INTKEY) && (nKey < 0 || (!key && nKey > 0))) return BT_CORRUPT;
  if (!(kind & PTF_INTKEY)) {
    uint32_t head = (kind & PTF_LEAF) ? 0 : 4;
    head += uint32_t(getVarint(cell + head, &v));
    uint32_t nPayload = uint32_t(v);
    if (nPayload <= uint32_t(bt->maxLocal)) {
      if (off + std::max<uint32_t>(4, head + nPayload) > bt->U) return BT_CORRUPT;
      BtKeyCompare cmp = c->cmp ? c->cmp : defaultCompare;
      *result = cmp(int(nPayload), cell + head, int(nKey), static_cast<const unsigned char*>(key));
      return BT_OK;
    }
    return compareCell(c, p, cell, key, nKey, result);
  }
  CellInfo info;
  int rc = parseCell(bt, p, cell, &info);
  if (rc) return rc;
  *result = info.nKey == nKey ? 0 : (info.nKey < nKey ? -1 : 1);
  return BT_OK;
}

int moveTo(BtCursor* c, const void* key, int64_t nKey, int bias, int* res) {
  int rc = moveToRoot(c);
  if (rc) return rc;
  if (c->state == BtCursor::INVALID) {
    *res = -1;
    return BT_OK;
  }
  for (;;) {
    PgHdr* p = c->ap[c->iPage];
    int n = nCellOf(p);
    int lwr = 0, upr = n - 1;
    int idx = bias ? upr : (upr + lwr) / 2;
    int cmpv = -1;
    if (n == 0) {
      if (!isLeaf(p)) return fail(c, BT_CORRUPT);
      c->ai[c->iPage] = 0;
      c->state = BtCursor::INVALID;
      *res = -1;
      return BT_OK;
    }
    bool leaf = isLeaf(p), intKey = isIntKey(p);
    for (;;) {
      c->ai[c->iPage] = idx;
      rc = compareAt(c, p, idx, key, nKey, &cmpv);
      if (rc) return fail(c, rc);
      if (cmpv == 0) {
        if (intKey && !leaf) {
          lwr = idx;
          break;
        }
        *res = 0;
        c->state = BtCursor::VALID;
        return BT_OK;
      }
      if (cmpv < 0)
        lwr = idx + 1;
      else
        upr = idx - 1;
      if (lwr > upr) break;
      idx = (lwr + upr) / 2;
    }
    if (leaf) {
      c->ai[c->iPage] = idx;
      *res = cmpv;
      c->state = BtCursor::VALID;
      return BT_OK;
    }
    uint32_t child = lwr >= n ? rightChild(p) : get4(cellAt(p, lwr));
    c->ai[c->iPage] = lwr;
    rc = moveToChild(c, child);
    if (rc) return fail(c, rc);
  }
}

int saveCursor(BtCursor* c) {
  if (c->state != BtCursor::VALID) return BT_OK;
  PgHdr* p = c->ap[c->iPage];
  CellInfo info;
  uint8_t* cell = cellAt(p, c->ai[c->iPage]);
  int rc = parseCell(c->bt, p, cell, &info);
  if (!rc) {
    if (isIntKey(p)) {
      c->savedIntKey = true;
      c->savedNKey = info.nKey;
    } else {
      c->savedIntKey = false;
      c->savedKey.resize(info.nPayload);
      c->savedNKey = info.nPayload;
      rc = readPayload(c->bt, cell, info, 0, info.nPayload, c->savedKey.data());
    }
  }
  releaseAll(c);
  if (rc) {
    c->state = BtCursor::FAULT;
    c->fault = rc;
    return rc;
  }
  c->state = BtCursor::REQUIRESEEK;
  return BT_OK;
}

void saveOthers(BtCursor* self) {
  for (BtCursor* c = self->bt->cursors; c; c = c->next) {
    if (c == self || c->root != self->root) continue;
    c->atLast = false;
    if (c->state == BtCursor::INVALID)
      releaseAll(c);
    else
      saveCursor(c);
  }
}

int restoreCursor(BtCursor* c) {
  if (c->state == BtCursor::FAULT) return c->fault;
  if (c->state != BtCursor::REQUIRESEEK) return BT_OK;
  c->state = BtCursor::INVALID;
  int res = 0;
  std::vector<uint8_t> key;
  key.swap(c->savedKey);
  int rc = moveTo(c, c->savedIntKey ? nullptr : key.data(), c->savedNKey, 0, &res);
  if (rc) {
    releaseAll(c);
    c->state = BtCursor::FAULT;
    c->fault = rc;
    return rc;
  }
  c->skipNext = res;
  return BT_OK;
}

}  // namespace btint
}  // namespace VurUrar
