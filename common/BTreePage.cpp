// One page of the store: parsing and checking its cells, its free space, inserting and
// dropping cells; the free-page list; overflow chains of long payloads.
#include <algorithm>

#include "common/BTreeInt.h"

namespace VurUrar {
namespace btint {

// Works on single pages of the store at byte level. A page read from disk goes through
// getTreePage, which has initPage check its structure once; parseCell then checks each cell before
// its lengths are used. Inserts take room from the gap or the freeblock chain, and a cell that
// does not fit waits in the page's ovfl list, under its logical index, for a rebalance. Payloads
// too long for a cell continue in chains of pages taken by allocatePage and given back by
// freePage, both of which keep the free list and page count in page 1. Functions that change a
// page mark it with pagerWrite or, like zeroPage and freeSpace, leave that to their caller.
const uint8_t kMagic[16] = {'O', 'm', 'b', 'r', 'i', 'x', ' ', 'D',
                            'a', 't', 'a', ' ', '1', '0', '8', 0};

// Reads a big-endian varint and returns its length, 1 to 9 bytes. There is no length limit here,
// so the caller must have at least 9 readable bytes at p, which the slack after a page buffer
// provides near its end.
int getVarint(const uint8_t* p, uint64_t* v) {
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) {
    x = (x << 7) | (p[i] & 0x7f);
    if (!(p[i] & 0x80)) {
      *v = x;
      return i + 1;
    }
  }
  // Eight bytes have given 56 bits; the ninth has no continuation flag and adds a full 8, which
  // makes 64.
  x = (x << 8) | p[8];
  *v = x;
  return 9;
}

int putVarint(uint8_t* p, uint64_t v) {
  // A value with any of its top 8 bits set does not fit in eight groups of 7 bits and takes the
  // nine-byte form, whose last byte is stored whole.
  if (v & (uint64_t(0xff000000) << 32)) {
    p[8] = uint8_t(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i) {
      p[i] = uint8_t((v & 0x7f) | 0x80);
      v >>= 7;
    }
    return 9;
  }
  uint8_t buf[10];
  int n = 0;
  do {
    buf[n++] = uint8_t((v & 0x7f) | 0x80);
    v >>= 7;
  } while (v != 0);
  // Groups were collected lowest first, so buf[0] is written last and must lose its continuation
  // bit. For 300 the groups are 0x2C and 0x02, and the output is 0x82 0x2C.
  buf[0] &= 0x7f;
  for (int i = 0, j = n - 1; j >= 0; --j, ++i) p[i] = buf[j];
  return n;
}

// Derives from U how much payload a cell may keep on its page. With U = 1024, index cells keep up
// to 230 bytes and table leaf cells up to 989; once a payload spills, at least 103 stay. These
// follow from the file format, so changing them would make existing cells parse wrongly.
void setLimits(BtFile* bt) {
  int U = int(bt->U);
  bt->maxLocal = (U - 12) * 64 / 255 - 23;
  bt->minLocal = (U - 12) * 32 / 255 - 23;
  bt->maxLeaf = U - 35;
  bt->minLeaf = (U - 12) * 32 / 255 - 23;
}

// Parses a cell of a page of the given kind.
void parseCellKind(BtFile* bt, uint8_t kind, const uint8_t* cell, CellInfo* info) {
  // Does no bounds checks and trusts the lengths it reads. It also serves cells that lie outside a
  // page, such as those in defragment's copy.
  bool leaf = (kind & PTF_LEAF) != 0, intKey = (kind & PTF_INTKEY) != 0;
  uint32_t n = leaf ? 0 : 4;
  *info = CellInfo();
  uint64_t v;
  if (intKey) {
    if (leaf) {
      n += uint32_t(getVarint(cell + n, &v));
      info->nData = uint32_t(v);
      info->nPayload = uint32_t(v);
    }
    n += uint32_t(getVarint(cell + n, &v));
    info->nKey = int64_t(v);
  } else {
    n += uint32_t(getVarint(cell + n, &v));
    info->nPayload = uint32_t(v);
    info->nKey = int64_t(uint32_t(v));
  }
  info->nHeader = n;
  if (intKey && !leaf) {
    info->nRaw = n;
  } else {
    int maxL = (intKey) ? bt->maxLeaf : bt->maxLocal;
    int minL = (intKey) ? bt->minLeaf : bt->minLocal;
    if (info->nPayload <= uint32_t(maxL)) {
      info->nLocal = info->nPayload;
      info->nRaw = n + info->nLocal;
    } else {
      // The local part is chosen so that the last overflow page is filled exactly, if that much
      // fits. With U = 1024 and 2000 bytes, surplus is 103 + 1897 % 1020 = 980: a table leaf keeps
      // 980 and fills one page, while an index cell, limited to 230, keeps 103 and needs two
      // pages. fillInCell must split the same way.
      uint32_t surplus = uint32_t(minL) + (info->nPayload - uint32_t(minL)) % (bt->U - 4);
      info->nLocal = surplus <= uint32_t(maxL) ? surplus : uint32_t(minL);
      info->iOverflow = n + info->nLocal;
      info->nRaw = info->iOverflow + 4;
    }
  }
  // A cell takes at least 4 bytes because its place must be able to hold a freeblock's link and
  // size once it is dropped.
  info->nSize = std::max<uint32_t>(4, info->nRaw);
}

// Parses a cell that lies on the page, checking that it stays within the usable area.  The
// cell's offset came from the page itself, so it is checked before a byte of the cell is read:
// from an offset past the cell pointers and at most U-4, the longest cell header stays inside
// the page buffer's slack.
int parseCell(BtFile* bt, PgHdr* p, const uint8_t* cell, CellInfo* info) {
  *info = CellInfo();
  uintptr_t at = reinterpret_cast<uintptr_t>(cell), base = reinterpret_cast<uintptr_t>(p->data);
  if (at < base + uintptr_t(cellOffOf(p)) || at > base + bt->U - 4) return BT_CORRUPT;
  parseCellKind(bt, kindOf(p), cell, info);
  uint32_t off = uint32_t(at - base);
  if (off + info->nSize > bt->U) return BT_CORRUPT;
  if (info->iOverflow) {
    // Each overflow page carries U-4 bytes: a length that more pages than the store has
    // would be needed for is damage, and must never size a caller's buffer.
    uint64_t per = bt->U - 4;
    uint64_t pages = (uint64_t(info->nPayload) - info->nLocal + per - 1) / per;
    // Page 1 can never be part of a chain, so a chain has at most nPage - 1 pages.
    if (pages >= bt->nPage) return BT_CORRUPT;
  }
  return BT_OK;
}

// Checks the structure of a B-tree page once after it was loaded.
int initPage(BtFile* bt, PgHdr* p) {
  // A page that fails the checks is not marked, so the next call checks it again.
  if (p->inited) return BT_OK;
  int hdr = hdrOf(p);
  uint8_t kind = p->data[hdr];
  if (kind != kTableLeafPage && kind != kTableInteriorPage && kind != kIndexLeafPage &&
      kind != kIndexInteriorPage)
    return BT_CORRUPT;
  uint32_t n = get2(p->data + hdr + 3);
  // Each cell needs at least a 2-byte pointer and 4 bytes of content, which gives at most 169
  // cells when P is 1024.
  if (n > (bt->P - 8) / 6) return BT_CORRUPT;
  uint32_t cellFirst = uint32_t(cellOffOf(p)) + 2 * n;
  uint32_t top = get2nz(p->data + hdr + 5);
  if (top < cellFirst || top > bt->U) return BT_CORRUPT;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t pc = get2(p->data + cellOffOf(p) + 2 * i);
    if (pc < cellFirst || pc > bt->U - 4) return BT_CORRUPT;
  }
  uint64_t total = uint64_t(top) + p->data[hdr + 7];
  uint32_t pc = get2(p->data + hdr + 1);
  while (pc) {
    if (pc < cellFirst || pc > bt->U - 4) return BT_CORRUPT;
    uint32_t next = get2(p->data + pc), size = get2(p->data + pc + 2);
    if (pc + size > bt->U) return BT_CORRUPT;
    // Freeblocks lie in ascending order with at least 4 bytes between them, since freeSpace merges
    // closer ones. Requiring this also guarantees that the walk ends.
    if (next && next < pc + size + 4) return BT_CORRUPT;
    total += size;
    pc = next;
  }
  // Fragments and freeblocks lie inside the cell area, so together they cannot exceed U - top.
  if (total > bt->U) return BT_CORRUPT;
  p->inited = true;
  return BT_OK;
}

// Free bytes on a page that has no pending overflow cells.
int freeBytes(BtFile* bt, PgHdr* p) {
  int hdr = hdrOf(p);
  int top = int(get2nz(p->data + hdr + 5));
  // Adds up the gap between pointers and cell area, the fragments and the freeblocks. A new cell
  // needs its size plus 2 bytes for its pointer out of this sum.
  int nFree = top - (cellOffOf(p) + 2 * nCellOf(p)) + p->data[hdr + 7];
  uint32_t pc = get2(p->data + hdr + 1);
  int guard = 0;
  // At most 16384 blocks of 4 bytes fit on the largest page, so the guard stops only a chain that
  // loops.
  while (pc && pc <= bt->U - 4 && ++guard < 20000) {
    nFree += int(get2(p->data + pc + 2));
    pc = get2(p->data + pc);
  }
  return nFree;
}

void zeroPage(BtFile* bt, PgHdr* p, uint8_t kind) {
  int hdr = hdrOf(p);
  // On page 1 the file header before hdr is kept.
  memset(p->data + hdr, 0, bt->U - hdr);
  p->data[hdr] = kind;
  // For U = 65536 this stores 0, which get2nz reads back as 65536.
  put2(p->data + hdr + 5, bt->U);
  p->inited = true;
  p->ovfl.clear();
}

// Packs the cells against the end of the usable area in pointer order, so that all free space
// becomes one gap. Cell offsets change, so pointers into the page's cells are stale afterwards.
int defragment(BtFile* bt, PgHdr* p) {
  int hdr = hdrOf(p), cellOff = cellOffOf(p), n = nCellOf(p);
  // Cells are read from a copy because the moved ones may overwrite others not yet moved. The
  // slack is copied too, for a cell header parsed close to U.
  std::vector<uint8_t> temp(p->data, p->data + bt->P + kSlack);
  uint32_t cbrk = bt->U;
  uint32_t cellFirst = uint32_t(cellOff + 2 * n);
  for (int i = 0; i < n; ++i) {
    uint32_t pc = get2(p->data + cellOff + 2 * i);
    if (pc < cellFirst || pc > bt->U - 4) return BT_CORRUPT;
    CellInfo info;
    parseCellKind(bt, kindOf(p), temp.data() + pc, &info);
    if (pc + info.nSize > bt->U) return BT_CORRUPT;
    cbrk -= info.nSize;
    if (cbrk < cellFirst) return BT_CORRUPT;
    memcpy(p->data + cbrk, temp.data() + pc, info.nSize);
    put2(p->data + cellOff + 2 * i, cbrk);
  }
  put2(p->data + hdr + 5, cbrk);
  p->data[hdr + 1] = p->data[hdr + 2] = 0;
  p->data[hdr + 7] = 0;
  memset(p->data + cellFirst, 0, cbrk - cellFirst);
  return BT_OK;
}

// Takes nByte bytes of the page's free space; the caller has checked that they exist.
int allocateSpace(BtFile* bt, PgHdr* p, int nByte, int* pIdx) {
  uint8_t* data = p->data;
  int hdr = hdrOf(p);
  int gap = cellOffOf(p) + 2 * nCellOf(p);
  int top = int(get2nz(data + hdr + 5));
  if (gap > top) return BT_CORRUPT;
  // A cell taken from a freeblock can add up to 3 to the one-byte fragment count; packing at 60
  // keeps it from overflowing. After packing there are no freeblocks, so the search is skipped.
  if (data[hdr + 7] >= 60) {
    int rc = defragment(bt, p);
    if (rc) return rc;
    top = int(get2nz(data + hdr + 5));
  } else if (gap + 2 <= top) {
    int addr = hdr + 1, pc;
    while ((pc = int(get2(data + addr))) > 0) {
      // Blocks must ascend, which also keeps the search from looping.
      if (pc > int(bt->U) - 4 || pc < addr + 2) return BT_CORRUPT;
      int size = int(get2(data + pc + 2));
      if (size >= nByte) {
        int x = size - nByte;
        if (pc + size > int(bt->U)) return BT_CORRUPT;
        // A rest under 4 bytes cannot hold a block header, so the block is unlinked and the rest
        // counted as fragments: 30 bytes from a block of 32 adds 2. A larger rest stays a block in
        // place and the cell takes its tail: 30 from a block of 100 leaves 70 and starts at pc +
        // 70.
        if (x < 4) {
          memcpy(data + addr, data + pc, 2);
          data[hdr + 7] = uint8_t(data[hdr + 7] + x);
        } else {
          put2(data + pc + 2, uint32_t(x));
        }
        *pIdx = pc + x;
        return BT_OK;
      }
      addr = pc;
    }
  }
  if (gap + 2 + nByte > top) {
    int rc = defragment(bt, p);
    if (rc) return rc;
    top = int(get2nz(data + hdr + 5));
    // The free bytes were enough before packing, so a shortage now means the page's accounting is
    // damaged.
    if (gap + 2 + nByte > top) return BT_CORRUPT;
  }
  top -= nByte;
  put2(data + hdr + 5, uint32_t(top));
  *pIdx = top;
  return BT_OK;
}

// Returns the bytes [start, start+size) of a page to its chain of free blocks.
int freeSpace(BtFile* bt, PgHdr* p, int start, int size) {
  uint8_t* data = p->data;
  int hdr = hdrOf(p);
  int addr = hdr + 1, pbegin;
  int iLast = int(bt->U) - 4;
  // addr is the position of the link to be changed, first the one in the page header and then the
  // one at the start of each block. Stopping at the first block beyond start keeps the chain
  // ascending.
  while ((pbegin = int(get2(data + addr))) < start && pbegin > 0) {
    if (pbegin < addr + 4) return BT_CORRUPT;
    addr = pbegin;
  }
  if (pbegin > iLast) return BT_CORRUPT;
  put2(data + addr, uint32_t(start));
  put2(data + start, uint32_t(pbegin));
  put2(data + start + 2, uint32_t(size));
  addr = hdr + 1;
  while ((pbegin = int(get2(data + addr))) > 0) {
    if (pbegin > iLast) return BT_CORRUPT;
    int pnext = int(get2(data + pbegin)), psize = int(get2(data + pbegin + 2));
    // Neighbours with fewer than 4 bytes between them become one block, and the bytes between
    // leave the fragment count. A block at 500 of size 20 and one at 522 merge with frag = 2. addr
    // stays put, so the merged block is tried against its new successor too.
    if (pnext > 0 && pbegin + psize + 3 >= pnext) {
      int frag = pnext - (pbegin + psize);
      if (frag < 0 || frag > data[hdr + 7] || pnext > iLast) return BT_CORRUPT;
      data[hdr + 7] = uint8_t(data[hdr + 7] - frag);
      put2(data + pbegin, get2(data + pnext));
      put2(data + pbegin + 2, uint32_t(pnext + int(get2(data + pnext + 2)) - pbegin));
    } else {
      addr = pbegin;
    }
  }
  // A first block that begins where the cell area begins is not kept in the chain; the area's
  // start moves up past it and its bytes join the gap.
  if (data[hdr + 1] == data[hdr + 5] && data[hdr + 2] == data[hdr + 6]) {
    pbegin = int(get2(data + hdr + 1));
    memcpy(data + hdr + 1, data + pbegin, 2);
    put2(data + hdr + 5, get2nz(data + hdr + 5) + get2(data + pbegin + 2));
  }
  return BT_OK;
}

// Removes physical cell idx; sz must be its nSize as parsed. Overflow pages are not freed here, so
// a cell being deleted for good must go through clearCell first, while its bytes are still intact.
int dropCell(BtFile* bt, PgHdr* p, int idx, int sz) {
  pagerWrite(&bt->pager, p);
  int cellOff = cellOffOf(p), n = nCellOf(p);
  uint8_t* ptr = p->data + cellOff + 2 * idx;
  int pc = int(get2(ptr));
  if (pc < cellOff + 2 * n || pc + sz > int(bt->U)) return BT_CORRUPT;
  int rc = freeSpace(bt, p, pc, sz);
  if (rc) return rc;
  memmove(ptr, ptr + 2, size_t(2 * (n - idx - 1)));
  put2(p->data + hdrOf(p) + 3, uint32_t(n - 1));
  if (n - 1 == 0) {
    // An emptied page starts again with its whole area free.
    int hdr = hdrOf(p);
    p->data[hdr + 1] = p->data[hdr + 2] = 0;
    p->data[hdr + 7] = 0;
    put2(p->data + hdr + 5, bt->U);
  }
  return BT_OK;
}

int insertPhysical(BtFile* bt, PgHdr* p, int idx, const uint8_t* cell, int sz) {
  pagerWrite(&bt->pager, p);
  int at = 0;
  // Space is taken before the pointer is added, since allocateSpace works out the gap from the old
  // cell count and sets aside 2 bytes for the new pointer.
  int rc = allocateSpace(bt, p, sz, &at);
  if (rc) return rc;
  memcpy(p->data + at, cell, size_t(sz));
  int cellOff = cellOffOf(p), n = nCellOf(p);
  uint8_t* ptr = p->data + cellOff + 2 * idx;
  memmove(ptr + 2, ptr, size_t(2 * (n - idx)));
  put2(ptr, uint32_t(at));
  put2(p->data + hdrOf(p) + 3, uint32_t(n + 1));
  return BT_OK;
}

// Cell i of the page counting pending overflow cells.
uint8_t* logicalCell(PgHdr* p, int i) {
  // The ovfl list ascends by logical index, so the entries below i are the amount by which i
  // exceeds its physical index. With one pending cell at 2, logical 2 is that cell and logical 4
  // is physical 3.
  int before = 0;
  for (auto& o : p->ovfl) {
    if (o.first == i) return o.second.data();
    if (o.first < i)
      before++;
    else
      break;
  }
  return cellAt(p, i - before);
}

// Inserts at logical index idx. BT_OK does not mean the cell is on the page: it may be pending in
// ovfl, and the caller has to rebalance the page then.
int insertCell(BtFile* bt, PgHdr* p, int idx, const uint8_t* cell, int sz) {
  if (sz < 4) {
    // Every cell takes at least 4 bytes on a page; the shorter ones are padded with zeros.
    uint8_t padded[4] = {0, 0, 0, 0};
    memcpy(padded, cell, size_t(std::max(sz, 0)));
    return insertCell(bt, p, idx, padded, 4);
  }
  // Once a cell is pending, later ones are queued too even if they would fit, because
  // insertPhysical takes idx as a physical index and the two agree only while ovfl is empty.
  if (p->ovfl.empty() && sz + 2 <= freeBytes(bt, p)) return insertPhysical(bt, p, idx, cell, sz);
  pagerWrite(&bt->pager, p);
  auto pos = p->ovfl.begin();
  for (auto it = p->ovfl.begin(); it != p->ovfl.end(); ++it) {
    // Pending cells at or after idx move up by one first, so that the new entry gets an index of
    // its own and the list stays ascending.
    if (it->first >= idx) it->first++;
  }
  while (pos != p->ovfl.end() && pos->first < idx) ++pos;
  // The bytes are copied, so the caller may reuse its buffer.
  p->ovfl.insert(pos, std::make_pair(idx, std::vector<uint8_t>(cell, cell + sz)));
  return BT_OK;
}

int dropLogical(BtFile* bt, PgHdr* p, int idx) {
  int before = 0;
  for (auto it = p->ovfl.begin(); it != p->ovfl.end(); ++it) {
    if (it->first == idx) {
      // A pending cell takes no space on the page, so only the list changes.
      p->ovfl.erase(it);
      for (auto& o : p->ovfl)
        if (o.first > idx) o.first--;
      return BT_OK;
    }
    if (it->first < idx) before++;
  }
  int phys = idx - before;
  CellInfo info;
  int rc = parseCell(bt, p, cellAt(p, phys), &info);
  if (rc) return rc;
  rc = dropCell(bt, p, phys, int(info.nSize));
  for (auto& o : p->ovfl)
    if (o.first > idx) o.first--;
  return rc;
}

// Called before the free-list fields or page count in page 1 are changed, so that the change
// becomes part of the transaction.
PgHdr* page1Write(BtFile* bt) {
  pagerWrite(&bt->pager, bt->page1);
  return bt->page1;
}

// Takes a page from the free list or grows the store.  pref: page to be near (0: none).
int allocatePage(BtFile* bt, PgHdr** out, uint32_t pref) {
  *out = nullptr;
  // On success the caller owns one reference to the page, already marked as changed. Its content
  // is undefined, so the caller must fill it in or call zeroPage.
  uint8_t* h = bt->page1->data;
  uint32_t n = bt->nPage;
  uint32_t nFree = get4(h + 36);
  uint32_t pgno = 0;
  int rc;
  PgHdr* result = nullptr;
  // Page 1 is never free, so the free count must be below the page count.
  if (nFree >= n && nFree > 0) return BT_CORRUPT;
  if (nFree > 0) {
    uint32_t trunk = get4(h + 32);
    if (trunk == 0 || trunk > n) return BT_CORRUPT;
    PgHdr* t;
    if ((rc = pagerGet(&bt->pager, trunk, &t))) return rc;
    uint32_t k = get4(t->data + 4);
    if (k > bt->U / 4 - 2) {
      pagerRelease(&bt->pager, t);
      return BT_CORRUPT;
    }
    page1Write(bt);
    put4(h + 36, nFree - 1);
    // A trunk that lists no leaves is itself handed out, and the next trunk takes its place at the
    // head of the list.
    if (k == 0) {
      put4(h + 32, get4(t->data));
      result = t;
      pgno = trunk;
    } else {
      uint32_t idx = 0;
      // Takes the listed page whose number is closest to pref, the first one on a tie. Without
      // pref it is entry 0.
      if (pref) {
        uint64_t best = ~uint64_t(0);
        for (uint32_t i = 0; i < k; ++i) {
          uint32_t leaf = get4(t->data + 8 + 4 * i);
          uint64_t d = leaf > pref ? leaf - pref : pref - leaf;
          if (d < best) {
            best = d;
            idx = i;
          }
        }
      }
      pgno = get4(t->data + 8 + 4 * idx);
      if (pgno < 2 || pgno > n) {
        pagerRelease(&bt->pager, t);
        return BT_CORRUPT;
      }
      pagerWrite(&bt->pager, t);
      // The last entry fills the hole, as the order of a trunk's entries does not matter.
      put4(t->data + 8 + 4 * idx, get4(t->data + 8 + 4 * (k - 1)));
      put4(t->data + 4, k - 1);
      pagerRelease(&bt->pager, t);
      // The old content of a free page has no use, so it is not read.
      if ((rc = pagerGet(&bt->pager, pgno, &result, true))) return rc;
    }
  } else {
    pgno = n + 1;
    // With P = 1024 the page skipped here is number 1048577.
    if (pgno == lockBytePage(bt->P)) pgno++;
    if (pgno < n) return BT_CORRUPT;  // wrapped
    page1Write(bt);
    bt->nPage = pgno;
    put4(h + 28, pgno);
    if ((rc = pagerGet(&bt->pager, pgno, &result, true))) return rc;
  }
  // Another reference means that a page listed as free, or past the old end, is still in use, so
  // it must not be handed out.
  if (result->nRef != 1) {
    pagerRelease(&bt->pager, result);
    return BT_CORRUPT;
  }
  pagerWrite(&bt->pager, result);
  result->inited = false;
  result->ovfl.clear();
  *out = result;
  return BT_OK;
}

// Adds the page to the first trunk if that has room, and otherwise makes it the new first trunk.
// In the first case the page itself is neither read nor written.
int freePage(BtFile* bt, uint32_t pgno) {
  if (pgno < 2 || pgno > bt->nPage) return BT_CORRUPT;
  uint8_t* h = page1Write(bt)->data;
  uint32_t nFree = get4(h + 36), trunk = get4(h + 32);
  int rc;
  put4(h + 36, nFree + 1);
  // The page is no longer a tree page; if it is used as one again, initPage has to check it anew.
  if (PgHdr* cached = pagerLookup(&bt->pager, pgno)) {
    cached->inited = false;
    cached->ovfl.clear();
  }
  if (nFree != 0 && trunk != 0) {
    if (trunk > bt->nPage) return BT_CORRUPT;
    PgHdr* t;
    if ((rc = pagerGet(&bt->pager, trunk, &t))) return rc;
    uint32_t k = get4(t->data + 4);
    if (k > bt->U / 4 - 2) {
      pagerRelease(&bt->pager, t);
      return BT_CORRUPT;
    }
    // Trunks are filled less far than they may be when read: with U = 1024 entries are added up to
    // 248, while up to 254 are accepted.
    if (k < bt->U / 4 - 8) {
      pagerWrite(&bt->pager, t);
      put4(t->data + 4, k + 1);
      put4(t->data + 8 + 4 * k, pgno);
      pagerRelease(&bt->pager, t);
      return BT_OK;
    }
    pagerRelease(&bt->pager, t);
  }
  PgHdr* p;
  if ((rc = pagerGet(&bt->pager, pgno, &p, true))) return rc;
  pagerWrite(&bt->pager, p);
  put4(p->data, trunk);
  put4(p->data + 4, 0);
  p->inited = false;
  put4(h + 32, pgno);
  pagerRelease(&bt->pager, p);
  return BT_OK;
}

// Success gives the caller a reference to release. A page that fails initPage is released here and
// *out is set to null.
int getTreePage(BtFile* bt, uint32_t pgno, PgHdr** out) {
  if (pgno == 0 || pgno > bt->nPage) return BT_CORRUPT;
  int rc = pagerGet(&bt->pager, pgno, out);
  if (rc) return rc;
  if ((rc = initPage(bt, *out))) {
    pagerRelease(&bt->pager, *out);
    *out = nullptr;
  }
  return rc;
}

// Frees the overflow chain of a cell.
int clearCell(BtFile* bt, PgHdr* p, const uint8_t* cell) {
  CellInfo info;
  parseCellKind(bt, kindOf(p), cell, &info);
  if (!info.iOverflow) return BT_OK;
  uint32_t ovfl = get4(cell + info.iOverflow);
  // Rounds up to whole pages: 1897 bytes with U = 1024 give (1897 + 1019) / 1020 = 2.
  uint32_t nOvfl = (info.nPayload - info.nLocal + bt->U - 5) / (bt->U - 4);
  while (nOvfl--) {
    if (ovfl < 2 || ovfl > bt->nPage) return BT_CORRUPT;
    uint32_t next = 0;
    // The link is read before the page is freed, because freePage may turn the page into a trunk
    // and overwrite its first 4 bytes. The last page needs no link and is not read.
    if (nOvfl) {
      PgHdr* o;
      int rc = pagerGet(&bt->pager, ovfl, &o);
      if (rc) return rc;
      next = get4(o->data);
      pagerRelease(&bt->pager, o);
    }
    int rc = freePage(bt, ovfl);
    if (rc) return rc;
    ovfl = next;
  }
  return BT_OK;
}

// Builds a cell for a page of the given kind, spilling long payloads to overflow pages.
int fillInCell(BtFile* bt, uint8_t kind, uint32_t nearPage, const void* key, int64_t nKey,
               const void* data, int nData, int nZero, std::vector<uint8_t>* out) {
  bool leaf = (kind & PTF_LEAF) != 0, intKey = (kind & PTF_INTKEY) != 0;
  uint8_t head[4 + 18];
  // The first 4 bytes of an interior cell stay zero; the caller puts the left child there.
  int n = leaf ? 0 : 4;
  memset(head, 0, sizeof head);
  const uint8_t* src1;
  uint32_t n1, nZ = 0;
  if (intKey) {
    n += putVarint(head + n, uint64_t(nData) + uint64_t(nZero));
    n += putVarint(head + n, uint64_t(nKey));
    src1 = static_cast<const uint8_t*>(data);
    n1 = uint32_t(nData);
    nZ = uint32_t(nZero);
  } else {
    // In an index cell the key is the whole payload; data, nData and nZero are ignored.
    n += putVarint(head + n, uint64_t(nKey));
    src1 = static_cast<const uint8_t*>(key);
    n1 = uint32_t(nKey);
  }
  uint32_t nPayload = n1 + nZ;
  int maxL = intKey ? bt->maxLeaf : bt->maxLocal;
  int minL = intKey ? bt->minLeaf : bt->minLocal;
  uint32_t nLocal;
  bool spill = nPayload > uint32_t(maxL);
  if (!spill) {
    nLocal = nPayload;
  } else {
    uint32_t surplus = uint32_t(minL) + (nPayload - uint32_t(minL)) % (bt->U - 4);
    nLocal = surplus <= uint32_t(maxL) ? surplus : uint32_t(minL);
  }
  out->assign(head, head + n);
  out->reserve(size_t(n) + nLocal + 4);
  // Payload past the n1 given bytes is the zero tail that nZero asks for.
  auto byteAt = [&](uint32_t i) -> uint8_t { return i < n1 ? src1[i] : 0; };
  uint32_t pos = 0;
  if (nLocal <= n1) {
    if (nLocal) out->insert(out->end(), src1, src1 + nLocal);
    pos = nLocal;
  } else {
    for (; pos < nLocal; ++pos) out->push_back(byteAt(pos));
  }
  if (spill) {
    // Kept as an offset; the first overflow page number is known only after the first allocation.
    size_t ovflAt = out->size();
    out->resize(out->size() + 4, 0);
    PgHdr* prev = nullptr;
    // Each page is requested near the one before it, which keeps a chain close together when it
    // comes from the free list.
    uint32_t pref = nearPage;
    while (pos < nPayload) {
      PgHdr* o;
      int rc = allocatePage(bt, &o, pref);
      if (rc) {
        pagerRelease(&bt->pager, prev);
        return rc;
      }
      // The previous page stays referenced until its successor has a number to be linked in; the
      // first page is linked from the cell instead.
      if (prev) {
        put4(prev->data, o->pgno);
        pagerRelease(&bt->pager, prev);
      } else {
        put4(out->data() + ovflAt, o->pgno);
      }
      put4(o->data, 0);
      uint32_t chunk = std::min(bt->U - 4, nPayload - pos);
      if (pos + chunk <= n1) {
        memcpy(o->data + 4, src1 + pos, chunk);
      } else {
        for (uint32_t i = 0; i < chunk; ++i) o->data[4 + i] = byteAt(pos + i);
      }
      pos += chunk;
      pref = o->pgno;
      prev = o;
    }
    pagerRelease(&bt->pager, prev);
  }
  if (out->size() < 4) out->resize(4, 0);
  return BT_OK;
}

// Copies payload bytes [offset, offset+amount) of a parsed cell into buf.
int readPayload(BtFile* bt, const uint8_t* cell, const CellInfo& info, uint32_t offset,
                uint32_t amount, uint8_t* buf) {
  // Added in 64 bits, so that a large offset and amount cannot wrap around and pass.
  if (uint64_t(offset) + amount > info.nPayload) return BT_CORRUPT;
  const uint8_t* local = cell + info.nHeader;
  if (offset < info.nLocal) {
    uint32_t a = std::min(amount, info.nLocal - offset);
    memcpy(buf, local + offset, a);
    buf += a;
    offset += a;
    amount -= a;
  }
  // Must come before iOverflow is used, which is 0 for a cell without a chain. Bytes still wanted
  // here lie past nLocal, so a chain exists.
  if (!amount) return BT_OK;
  // From here offset counts from the start of the chain; it is 0 if the local part was read.
  offset -= info.nLocal;
  uint32_t ovfl = get4(cell + info.iOverflow);
  uint32_t per = bt->U - 4;
  while (amount) {
    if (ovfl < 2 || ovfl > bt->nPage) return BT_CORRUPT;
    PgHdr* o;
    int rc = pagerGet(&bt->pager, ovfl, &o);
    if (rc) return rc;
    // Pages before the wanted range are still fetched, for their links. With nLocal = 103 and U =
    // 1024, offset 1200 becomes 1097, which skips one page and starts at byte 77 of the second.
    if (offset >= per) {
      offset -= per;
    } else {
      uint32_t a = std::min(amount, per - offset);
      memcpy(buf, o->data + 4 + offset, a);
      buf += a;
      amount -= a;
      offset = 0;
    }
    ovfl = get4(o->data);
    pagerRelease(&bt->pager, o);
  }
  return BT_OK;
}

}  // namespace btint
}  // namespace VurUrar
