// Balancing of the store's trees: after an insert leaves a page with cells that do not fit, or
// a delete leaves more than two thirds of it free, cells move between the page and its siblings (or
// the root grows a level) until every page on the cursor's path fits again.
#include <algorithm>

#include "common/BTreeInt.h"

namespace VurUrar {
namespace btint {

// Cell content keeps its byte offsets, so the copied cell pointers stay right even when the two
// headers start at different places, as with page 1. Pending overflow cells are not copied, and
// the caller must have made the target writable.
void copyNodeContent(BtFile* bt, PgHdr* from, PgHdr* to) {
  int fh = hdrOf(from), th = hdrOf(to);
  uint8_t* a = from->data;
  uint8_t* b = to->data;
  uint32_t iData = get2nz(a + fh + 5);
  int hlen = isLeaf(from) ? 8 : 12;
  int n = nCellOf(from);
  memcpy(b + iData, a + iData, bt->U - iData);
  memcpy(b + th, a + fh, size_t(hlen + 2 * n));
  uint32_t end = uint32_t(th + hlen + 2 * n);
  if (end < iData) memset(b + end, 0, iData - end);
  to->inited = true;
}

// The root's page number is recorded outside the tree, so that page stays and its content moves
// down into a new child, pending cells included. The root is left as an interior page without
// cells whose right child is the new page. The reference to the child passes to the caller.
int balanceDeeper(BtFile* bt, PgHdr* root, PgHdr** childOut) {
  PgHdr* child;
  int rc = allocatePage(bt, &child, root->pgno);
  if (rc) return rc;
  pagerWrite(&bt->pager, root);
  copyNodeContent(bt, root, child);
  child->ovfl = std::move(root->ovfl);
  uint8_t kind = kindOf(root) & uint8_t(~PTF_LEAF);
  zeroPage(bt, root, kind);
  put4(root->data + hdrOf(root) + 8, child->pgno);
  *childOut = child;
  return BT_OK;
}

// Append case: the one pending cell belongs after the last row of the rightmost leaf, so it starts
// a new leaf alone and no other row moves. Rows added in rising id order leave full pages behind.
int balanceQuick(BtFile* bt, PgHdr* parent, PgHdr* page) {
  int n = nCellOf(page);
  if (n == 0) return BT_CORRUPT;
  PgHdr* np;
  int rc = allocatePage(bt, &np, page->pgno);
  if (rc) return rc;
  zeroPage(bt, np, kTableLeafPage);
  std::vector<uint8_t> cell = std::move(page->ovfl[0].second);
  page->ovfl.clear();
  rc = insertPhysical(bt, np, 0, cell.data(), int(cell.size()));
  if (!rc) {
    CellInfo info;
    // The divider carries the largest row id left on the page, because moveTo enters the left
    // child for ids up to and including the divider.
    rc = parseCell(bt, page, cellAt(page, n - 1), &info);
    if (!rc) {
      std::vector<uint8_t> div(4 + 9);
      put4(div.data(), page->pgno);
      div.resize(size_t(4 + putVarint(div.data() + 4, uint64_t(info.nKey))));
      pagerWrite(&bt->pager, parent);
      rc = insertCell(bt, parent, nLogical(parent), div.data(), int(div.size()));
      put4(parent->data + hdrOf(parent) + 8, np->pgno);
    }
  }
  pagerRelease(&bt->pager, np);
  return rc;
}

// Where cell i of a page lies, pending overflow cells included, and the bytes it takes; a cell
// on the page is checked to stay within it.
int logicalCellSpan(BtFile* bt, PgHdr* p, int i, const uint8_t** cell, uint32_t* size) {
  // Pending cells carry their index among all cells, so cell i lies on the page at i less the
  // pending cells before it: with one pending at 2, cell 4 is page cell 3.
  int before = 0;
  for (auto& o : p->ovfl) {
    if (o.first == i) {
      *cell = o.second.data();
      *size = uint32_t(o.second.size());
      return BT_OK;
    }
    if (o.first < i) before++;
  }
  const uint8_t* at = cellAt(p, i - before);
  CellInfo info;
  int rc = parseCell(bt, p, at, &info);
  if (rc) return rc;
  *cell = at;
  *size = info.nSize;
  return BT_OK;
}

typedef std::pair<const uint8_t*, uint32_t> CellSpan;  // a cell's bytes and their count

int assemble(BtFile* bt, PgHdr* p, const std::vector<CellSpan>& cells, int from, int to) {
  int cellOff = cellOffOf(p);
  uint32_t cbrk = bt->U;
  int n = to - from;
  if (n < 0) return BT_CORRUPT;
  for (int i = 0; i < n; ++i) {
    const CellSpan& c = cells[size_t(from + i)];
    // Room for all n pointers is counted from the first cell on, so content cannot run into them.
    if (cbrk < c.second + uint32_t(cellOff + 2 * n)) return BT_CORRUPT;
    cbrk -= c.second;
    memcpy(p->data + cbrk, c.first, c.second);
    put2(p->data + cellOff + 2 * i, cbrk);
  }
  put2(p->data + hdrOf(p) + 3, uint32_t(n));
  put2(p->data + hdrOf(p) + 5, cbrk);
  return BT_OK;
}

// Redistributes the cells of a page and up to two siblings (with the dividers between them)
// over as many pages as they need.  The cells are gathered as spans into the store's scratch
// arena, which holds: a copy of each old page (slots 0-2), the dividers taken from the parent
// (slots 3-4) and the divider being built for the parent (slot 6); pending overflow cells stay
// in their own buffers, held here while the pages are rebuilt.
int balanceNonroot(BtFile* bt, PgHdr* parent, int iParentIdx, bool isRoot) {
  BtPager* pp = &bt->pager;
  int nParent = nLogical(parent);
  int nxDiv, nOld;
  // With fewer than two dividers all children take part. Otherwise three do, with the page in the
  // middle where possible: 5 dividers mean children 0 to 5, and for page 5 nxDiv is 3, giving
  // children 3, 4 and 5.
  if (nParent < 2) {
    nxDiv = 0;
    nOld = nParent + 1;
  } else {
    if (iParentIdx == 0)
      nxDiv = 0;
    else if (iParentIdx == nParent)
      nxDiv = nParent - 2;
    else
      nxDiv = iParentIdx - 1;
    nOld = 3;
  }
  const size_t slot = size_t(bt->P) + kSlack;
  std::vector<uint8_t>& arena = bt->balanceArena;
  // The arena must have its full size before spans are made, since growing it later would move the
  // bytes they point at.
  if (arena.size() < 7 * slot) arena.assign(7 * slot, 0);
  pagerWrite(pp, parent);
  PgHdr* apOld[3] = {nullptr, nullptr, nullptr};
  CellSpan divs[2];
  int rc = BT_OK;
  auto releaseOld = [&]() {
    for (PgHdr*& p : apOld) {
      pagerRelease(pp, p);
      p = nullptr;
    }
  };
  for (int k = 0; k < nOld; ++k) {
    int li = nxDiv + k;
    uint32_t pgno = li == nParent ? rightChild(parent) : get4(logicalCell(parent, li));
    if ((rc = getTreePage(bt, pgno, &apOld[k]))) {
      releaseOld();
      return rc;
    }
    if (k < nOld - 1) {
      const uint8_t* d;
      uint32_t sz;
      if ((rc = logicalCellSpan(bt, parent, li, &d, &sz)) == BT_OK && (sz < 4 || sz > bt->U))
        rc = BT_CORRUPT;
      if (rc) {
        releaseOld();
        return rc;
      }
      uint8_t* copy = arena.data() + (3 + k) * slot;
      memcpy(copy, d, sz);
      divs[k] = CellSpan(copy, sz);
    }
  }
  uint8_t kind = kindOf(apOld[0]);
  for (int k = 0; k < nOld; ++k) {
    if (kindOf(apOld[k]) != kind) {
      releaseOld();
      return BT_CORRUPT;
    }
  }
  for (int k = 0; k < nOld - 1; ++k) {
    // Each drop shifts the later dividers down, so the same index removes them one after another.
    if ((rc = dropLogical(bt, parent, nxDiv))) {
      releaseOld();
      return rc;
    }
  }
  const bool leaf = (kind & PTF_LEAF) != 0;
  const bool leafData = leaf && (kind & PTF_INTKEY);
  // An index divider sheds its four-byte child number when it enters a leaf. The same 4 turns the
  // interior header size of 12 into a leaf's 8 in usable.
  const int leafCorrection = leaf ? 4 : 0;
  uint32_t oldRight = leaf ? 0 : rightChild(apOld[nOld - 1]);

  std::vector<CellSpan>& cells = bt->balanceCells;
  cells.clear();
  std::vector<std::pair<int, std::vector<uint8_t>>> held[3];
  for (int k = 0; k < nOld; ++k) {
    PgHdr* p = apOld[k];
    uint8_t* copy = arena.data() + size_t(k) * slot;
    memcpy(copy, p->data, slot);
    int total = nLogical(p);
    for (int i = 0; i < total; ++i) {
      const uint8_t* c;
      uint32_t sz;
      if ((rc = logicalCellSpan(bt, p, i, &c, &sz))) {
        releaseOld();
        return rc;
      }
      bool onPage = c >= p->data && c < p->data + bt->P;
      cells.push_back(CellSpan(onPage ? copy + (c - p->data) : c, sz));
    }
    held[k].swap(p->ovfl);  // the pending cells outlive the page's rebuild
    // Dividers of index trees and interior pages hold entries or child links that must not be
    // lost, so they join the run between their siblings. Table leaves hold the rows themselves;
    // their dividers are made anew.
    if (k < nOld - 1 && !leafData) {
      uint8_t* d = arena.data() + (3 + k) * slot;
      uint32_t sz = divs[k].second;
      if (leafCorrection) {
        CellInfo info;
        parseCellKind(bt, uint8_t(kind & ~PTF_LEAF), d, &info);
        if (info.nRaw < 4 || info.nRaw > sz) {
          releaseOld();
          return BT_CORRUPT;
        }
        sz = info.nRaw - 4;
        d += 4;
        if (sz < 4) {
          memset(d + sz, 0, 4 - sz);
          sz = 4;
        }
      } else {
        // The divider now follows its left sibling's last cell, so it takes over that sibling's
        // right child as its own left child.
        put4(d, rightChild(p));
      }
      cells.push_back(CellSpan(d, sz));
    }
  }
  const int nCell = int(cells.size());
  const int usable = int(bt->U) - 12 + leafCorrection;
  int szNew[7], cntNew[7];
  int k = 0;
  {
    // The first pass fills pages from the left, counting two bytes of pointer per cell. The cell
    // that does not fit becomes the divider or, on table leaves, is retried on the next page. The
    // limit on k keeps the arrays in bounds and ends the retries of a cell too large for a page.
    int subtotal = 0;
    for (int i = 0; i < nCell; ++i) {
      subtotal += int(cells[size_t(i)].second) + 2;
      if (subtotal > usable) {
        szNew[k] = subtotal - int(cells[size_t(i)].second) - 2;
        cntNew[k] = i;
        k++;
        if (leafData) i--;
        subtotal = 0;
        if (k > 5) {
          releaseOld();
          return BT_CORRUPT;
        }
      }
    }
    szNew[k] = subtotal;
    cntNew[k] = nCell;
    k++;
  }
  auto cellSize = [&](int i) { return int(cells[size_t(i)].second) + 2; };
  // The second pass evens pages out from the right: cell d enters the right page and r becomes the
  // divider; on table leaves both are one cell. With 100 usable bytes, index cells costing 40 each
  // first give cells 0 and 1, divider 2 and an empty page; one step gives cell 0, divider 1, cell
  // 2.
  for (int i = k - 1; i > 0; --i) {
    int szRight = szNew[i], szLeft = szNew[i - 1];
    int r = cntNew[i - 1] - 1;
    int d = r + 1 - (leafData ? 1 : 0);
    int floor = i >= 2 ? cntNew[i - 2] + (leafData ? 0 : 1) : 0;
    while (r > floor && (szRight == 0 || szRight + cellSize(d) <= szLeft - cellSize(r))) {
      szRight += cellSize(d);
      szLeft -= cellSize(r);
      cntNew[i - 1]--;
      r = cntNew[i - 1] - 1;
      d = r + 1 - (leafData ? 1 : 0);
    }
    szNew[i] = szRight;
    szNew[i - 1] = szLeft;
  }
  const int nNew = k;

  // Pages for the new layout: the old ones first, then fresh ones.
  PgHdr* apNew[6] = {};
  int nGot = 0;
  for (int i = 0; i < nNew; ++i) {
    if (i < nOld) {
      apNew[nGot++] = apOld[i];
      apOld[i] = nullptr;
      pagerWrite(pp, apNew[i]);
    } else {
      PgHdr* p;
      if ((rc = allocatePage(bt, &p, apNew[nGot - 1]->pgno))) break;
      apNew[nGot++] = p;
    }
  }
  for (int i = nNew; i < nOld && !rc; ++i) rc = freePage(bt, apOld[i]->pgno);
  releaseOld();
  auto releaseNew = [&]() {
    for (int i = 0; i < nGot; ++i) pagerRelease(pp, apNew[i]);
  };
  if (rc) {
    releaseNew();
    return rc;
  }
  for (int i = 1; i < nNew; ++i)  // in page order, so the left-most cells go to the lowest page
    for (int m = i; m > 0 && apNew[m - 1]->pgno > apNew[m]->pgno; --m)
      std::swap(apNew[m - 1], apNew[m]);

  uint8_t* div = arena.data() + 6 * slot;
  int j = 0;
  for (int i = 0; i < nNew && !rc; ++i) {
    PgHdr* p = apNew[i];
    zeroPage(bt, p, kind);
    if ((rc = assemble(bt, p, cells, j, cntNew[i]))) break;
    j = cntNew[i];
    if (i < nNew - 1 && j < nCell) {
      uint32_t divSize;
      if (!leaf) {
        put4(p->data + hdrOf(p) + 8, get4(cells[size_t(j)].first));
        divSize = cells[size_t(j)].second;
        memcpy(div, cells[size_t(j)].first, divSize);
      } else if (leafData) {
        CellInfo info;
        parseCellKind(bt, kind, cells[size_t(j - 1)].first, &info);
        divSize = uint32_t(4 + putVarint(div + 4, uint64_t(info.nKey)));
        // This divider is only a copy of the last row's id and uses up no cell, so the j++ below
        // is cancelled.
        j--;
      } else {
        CellInfo info;
        parseCellKind(bt, kind, cells[size_t(j)].first, &info);
        if (info.nRaw > cells[size_t(j)].second) {
          rc = BT_CORRUPT;
          break;
        }
        memcpy(div + 4, cells[size_t(j)].first, info.nRaw);
        divSize = 4 + info.nRaw;
      }
      put4(div, p->pgno);
      rc = insertCell(bt, parent, nxDiv, div, int(divSize));
      j++;
      nxDiv++;
    }
  }
  if (!rc) {
    if (!leaf) put4(apNew[nNew - 1]->data + 8, oldRight);
    // The child pointer that follows the new dividers still names an old page, so it is set to the
    // last new one.
    if (nxDiv == nLogical(parent)) {
      put4(parent->data + hdrOf(parent) + 8, apNew[nNew - 1]->pgno);
    } else {
      put4(logicalCell(parent, nxDiv), apNew[nNew - 1]->pgno);
    }
    // A root with no cells and a single child takes that child's content back, and the tree loses
    // a level. The child's free gap must cover the later header start of page 1; otherwise the
    // root stays without cells, which moveToRoot allows for.
    if (isRoot && nLogical(parent) == 0 && nNew == 1) {
      PgHdr* only = apNew[0];
      int gap = int(get2nz(only->data + 5)) - (cellOffOf(only) + 2 * nCellOf(only));
      if (hdrOf(parent) <= gap) {
        copyNodeContent(bt, only, parent);
        rc = freePage(bt, only->pgno);
      }
    }
  }
  releaseNew();
  return rc;
}

// Works upwards and uses up the cursor's path, so the caller must position the cursor again. The
// root is changed only when it overflows; a lower page also when it is too empty. Each step can
// overfill or empty the parent, hence the loop.
int balance(BtCursor* c) {
  BtFile* bt = c->bt;
  int rc = BT_OK;
  for (;;) {
    int iPage = c->iPage;
    PgHdr* p = c->ap[iPage];
    if (iPage == 0) {
      if (p->ovfl.empty()) break;
      if (iPage + 1 >= kMaxDepth) return BT_CORRUPT;
      PgHdr* child;
      if ((rc = balanceDeeper(bt, p, &child))) break;
      c->ap[1] = child;
      c->ai[1] = c->ai[0];
      c->ai[0] = 0;
      c->iPage = 1;
      continue;
    }
    if (p->ovfl.empty() && freeBytes(bt, p) <= int(bt->U) * 2 / 3) break;
    PgHdr* parent = c->ap[iPage - 1];
    int iIdx = c->ai[iPage - 1];
    if (kindOf(p) == kTableLeafPage && p->ovfl.size() == 1 && p->ovfl[0].first == nCellOf(p) &&
        parent->pgno != 1 && nLogical(parent) == iIdx) {
      rc = balanceQuick(bt, parent, p);
    } else {
      rc = balanceNonroot(bt, parent, iIdx, iPage == 1);
    }
    p->ovfl.clear();
    pagerRelease(&bt->pager, p);
    c->iPage--;
    if (rc) break;
  }
  return rc;
}

// Children go before their page, since their numbers are read from its cells. With freeIt false
// the page stays as an empty leaf, keeping a root number valid. The depth limit ends the descent
// when damaged links form a loop.
int clearTreePage(BtFile* bt, uint32_t pgno, bool freeIt, int depth, int* changes) {
  if (depth > kMaxDepth) return BT_CORRUPT;
  PgHdr* p;
  int rc = getTreePage(bt, pgno, &p);
  if (rc) return rc;
  int n = nCellOf(p);
  bool leaf = isLeaf(p);
  for (int i = 0; i < n && !rc; ++i) {
    uint8_t* cell = cellAt(p, i);
    if (!leaf) rc = clearTreePage(bt, get4(cell), true, depth + 1, changes);
    if (!rc) rc = clearCell(bt, p, cell);
  }
  if (!rc && !leaf) rc = clearTreePage(bt, rightChild(p), true, depth + 1, changes);
  if (!rc && leaf && changes) *changes += n;
  if (!rc) {
    if (freeIt) {
      rc = freePage(bt, pgno);
    } else {
      pagerWrite(&bt->pager, p);
      zeroPage(bt, p, uint8_t(kindOf(p) | PTF_LEAF));
    }
  }
  pagerRelease(&bt->pager, p);
  return rc;
}

}  // namespace btint
}  // namespace VurUrar
