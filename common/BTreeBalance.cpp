// Balancing of the store's trees: after an insert leaves a page with cells that do not fit, or
// a delete leaves more than two thirds of it free, cells move between the page and its siblings (or
// the root grows a level) until every page on the cursor's path fits again.
#include <algorithm>

#include "common/BTreeInt.h"

namespace VurUrar {
namespace btint {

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
    rc = parseCell(bt, page, cellAt(page, n - 1), &info);
    if (!rc) {
      std::vector<uint8_t> div(4 + 9);
      put4(div.data(), page->pgno);
      div.resize(size_t(4 + putVarint(div.data() + 4, uint64_t(info.nKey))));
      pagerWrite(&bt->pager, parent);
      rc = insertCell(bt, parent, nLogical(parent), std::move(div));
      put4(parent->data + hdrOf(parent) + 8, np->pgno);
    }
  }
  pagerRelease(&bt->pager, np);
  return rc;
}

// Copies cell i of a page (pending overflow cells included) into a vector.
int copyLogicalCell(BtFile* bt, PgHdr* p, int i, std::vector<uint8_t>* out) {
  int before = 0;
  for (auto& o : p->ovfl) {
    if (o.first == i) {
      *out = o.second;
      return BT_OK;
    }
    if (o.first < i) before++;
  }
  uint8_t* cell = cellAt(p, i - before);
  CellInfo info;
  int rc = parseCell(bt, p, cell, &info);
  if (rc) return rc;
  out->assign(cell, cell + info.nSize);
  return BT_OK;
}

int assemble(BtFile* bt, PgHdr* p, std::vector<std::vector<uint8_t>>& cells, int from, int to) {
  int cellOff = cellOffOf(p);
  uint32_t cbrk = bt->U;
  int n = to - from;
  if (n < 0) return BT_CORRUPT;
  for (int i = 0; i < n; ++i) {
    const std::vector<uint8_t>& c = cells[size_t(from + i)];
    if (cbrk < c.size() + uint32_t(cellOff + 2 * n)) return BT_CORRUPT;
    cbrk -= uint32_t(c.size());
    memcpy(p->data + cbrk, c.data(), c.size());
    put2(p->data + cellOff + 2 * i, cbrk);
  }
  put2(p->data + hdrOf(p) + 3, uint32_t(n));
  put2(p->data + hdrOf(p) + 5, cbrk);
  return BT_OK;
}

int balanceNonroot(BtFile* bt, PgHdr* parent, int iParentIdx, bool isRoot) {
  BtPager* pp = &bt->pager;
  int nParent = nLogical(parent);
  int nxDiv, nOld;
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
  pagerWrite(pp, parent);
  std::vector<PgHdr*> apOld;
  std::vector<std::vector<uint8_t>> divs;
  int rc = BT_OK;
  auto releaseVec = [&](std::vector<PgHdr*>& v) {
    for (PgHdr* p : v) pagerRelease(pp, p);
    v.clear();
  };
  for (int k = 0; k < nOld; ++k) {
    int li = nxDiv + k;
    uint32_t pgno = li == nParent ? rightChild(parent) : get4(logicalCell(parent, li));
    PgHdr* p;
    if ((rc = getTreePage(bt, pgno, &p))) {
      releaseVec(apOld);
      return rc;
    }
    apOld.push_back(p);
    if (k < nOld - 1) {
      std::vector<uint8_t> d;
      if ((rc = copyLogicalCell(bt, parent, li, &d))) {
        releaseVec(apOld);
        return rc;
      }
      divs.push_back(std::move(d));
    }
  }
  uint8_t kind = kindOf(apOld[0]);
  for (PgHdr* p : apOld) {
    if (kindOf(p) != kind) {
      releaseVec(apOld);
      return BT_CORRUPT;
    }
  }
  for (int k = 0; k < nOld - 1; ++k) {
    if ((rc = dropLogical(bt, parent, nxDiv))) {
      releaseVec(apOld);
      return rc;
    }
  }
  const bool leaf = (kind & PTF_LEAF) != 0;
  const bool leafData = leaf && (kind & PTF_INTKEY);
  const int leafCorrection = leaf ? 4 : 0;
  uint32_t oldRight = leaf ? 0 : rightChild(apOld[size_t(nOld - 1)]);

  std::vector<std::vector<uint8_t>> cells;
  for (int k = 0; k < nOld; ++k) {
    PgHdr* p = apOld[size_t(k)];
    int total = nLogical(p);
    for (int i = 0; i < total; ++i) {
      std::vector<uint8_t> c;
      if ((rc = copyLogicalCell(bt, p, i, &c))) {
        releaseVec(apOld);
        return rc;
      }
      cells.push_back(std::move(c));
    }
    if (k < nOld - 1 && !leafData) {
      std::vector<uint8_t> d = std::move(divs[size_t(k)]);
      if (leafCorrection) {
        CellInfo info;
        parseCellKind(bt, uint8_t(kind & ~PTF_LEAF), d.data(), &info);
        d.assign(d.begin() + 4, d.begin() + info.nRaw);
        if (d.size() < 4) d.resize(4, 0);
      } else {
        put4(d.data(), rightChild(p));
      }
      cells.push_back(std::move(d));
    }
  }
  const int nCell = int(cells.size());
  const int usable = int(bt->U) - 12 + leafCorrection;
  std::vector<int> szNew, cntNew;
  {
    int subtotal = 0;
    for (int i = 0; i < nCell; ++i) {
      subtotal += int(cells[size_t(i)].size()) + 2;
      if (subtotal > usable) {
        szNew.push_back(subtotal - int(cells[size_t(i)].size()) - 2);
        cntNew.push_back(i);
        if (leafData) i--;
        subtotal = 0;
        if (szNew.size() > 5) {
          releaseVec(apOld);
          return BT_CORRUPT;
        }
      }
    }
    szNew.push_back(subtotal);
    cntNew.push_back(nCell);
  }
  int k = int(szNew.size());
  for (int i = k - 1; i > 0; --i) {
    int szRight = szNew[size_t(i)], szLeft = szNew[size_t(i - 1)];
    int r = cntNew[size_t(i - 1)] - 1;
    int d = r + 1 - (leafData ? 1 : 0);
    int floor = i >= 2 ? cntNew[size_t(i - 2)] + (leafData ? 0 : 1) : 0;
    while (r > floor && (szRight == 0 || szRight + int(cells[size_t(d)].size()) + 2 <=
                                             szLeft - (int(cells[size_t(r)].size()) + 2))) {
      szRight += int(cells[size_t(d)].size()) + 2;
      szLeft -= int(cells[size_t(r)].size()) + 2;
      cntNew[size_t(i - 1)]--;
      r = cntNew[size_t(i - 1)] - 1;
      d = r + 1 - (leafData ? 1 : 0);
    }
    szNew[size_t(i)] = szRight;
    szNew[size_t(i - 1)] = szLeft;
  }
  const int nNew = k;

  // Pages for the new layout: the old ones first, then fresh ones.
  std::vector<PgHdr*> apNew;
  for (int i = 0; i < nNew; ++i) {
    if (i < nOld) {
      apNew.push_back(apOld[size_t(i)]);
      apOld[size_t(i)] = nullptr;
      pagerWrite(pp, apNew.back());
    } else {
      PgHdr* p;
      if ((rc = allocatePage(bt, &p, apNew.back()->pgno))) break;
      apNew.push_back(p);
    }
  }
  for (int i = nNew; i < nOld && !rc; ++i) {
    PgHdr* p = apOld[size_t(i)];
    p->ovfl.clear();
    rc = freePage(bt, p->pgno);
  }
  for (PgHdr* p : apOld) pagerRelease(pp, p);
  apOld.clear();
  if (rc) {
    releaseVec(apNew);
    return rc;
  }
  std::sort(apNew.begin(), apNew.end(), [](PgHdr* a, PgHdr* b) { return a->pgno < b->pgno; });

  int j = 0;
  for (int i = 0; i < nNew && !rc; ++i) {
    PgHdr* p = apNew[size_t(i)];
    zeroPage(bt, p, kind);
    if ((rc = assemble(bt, p, cells, j, cntNew[size_t(i)]))) break;
    j = cntNew[size_t(i)];
    if (i < nNew - 1 && j < nCell) {
      std::vector<uint8_t> div;
      if (!leaf) {
        put4(p->data + hdrOf(p) + 8, get4(cells[size_t(j)].data()));
        div = cells[size_t(j)];
      } else if (leafData) {
        CellInfo info;
        parseCellKind(bt, kind, cells[size_t(j - 1)].data(), &info);
        div.resize(4 + 9);
        div.resize(size_t(4 + putVarint(div.data() + 4, uint64_t(info.nKey))));
        j--;
      } else {
        CellInfo info;
        parseCellKind(bt, kind, cells[size_t(j)].data(), &info);
        div.resize(4);
        div.insert(div.end(), cells[size_t(j)].begin(), cells[size_t(j)].begin() + info.nRaw);
      }
      put4(div.data(), p->pgno);
      rc = insertCell(bt, parent, nxDiv, std::move(div));
      j++;
      nxDiv++;
    }
  }
  if (!rc) {
    if (!leaf) put4(apNew.back()->data + 8, oldRight);
    if (nxDiv == nLogical(parent)) {
      put4(parent->data + hdrOf(parent) + 8, apNew.back()->pgno);
    } else {
      put4(logicalCell(parent, nxDiv), apNew.back()->pgno);
    }
    if (isRoot && nLogical(parent) == 0 && nNew == 1) {
      PgHdr* only = apNew[0];
      int gap = int(get2nz(only->data + 5)) - (cellOffOf(only) + 2 * nCellOf(only));
      if (hdrOf(parent) <= gap) {
        copyNodeContent(bt, only, parent);
        rc = freePage(bt, only->pgno);
      }
    }
  }
  releaseVec(apNew);
  return rc;
}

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
