// Page cache and journal of the store: pages are read through the cache, changed in place,
// and written at commit after their prior bytes are safe in the journal (W1-W5 of BTreeInt.h).
#include <algorithm>
#include <new>

#include "base/DiskUtilString.h"
#include "common/BTreeInt.h"

namespace VurUrar {
namespace btint {

namespace {

// The store's file methods (W6): reads give the count read or -1, writes BT_OK, BT_CANTSEEK
// or BT_IOERR.
int64_t readFull(BtPager* pp, int fd, void* buf, size_t n, uint64_t off) {
  return pp->io->read(fd, buf, n, off);
}
int writeFull(BtPager* pp, int fd, const void* buf, size_t n, uint64_t off) {
  return pp->io->write(fd, buf, n, off);
}
uint64_t fileSize(BtPager* pp, int fd) { return pp->io->size(fd); }
int syncFd(BtPager* pp, int fd) { return pp->io->sync(fd); }

void dirtyUnlink(BtPager* pp, PgHdr* p) {
  if (!p->inDirty) return;
  if (p->dPrev)
    p->dPrev->dNext = p->dNext;
  else
    pp->dHead = p->dNext;
  if (p->dNext)
    p->dNext->dPrev = p->dPrev;
  else
    pp->dTail = p->dPrev;
  p->dNext = p->dPrev = nullptr;
  p->inDirty = false;
}
void dirtyPushHead(BtPager* pp, PgHdr* p) {
  dirtyUnlink(pp, p);
  p->dNext = pp->dHead;
  if (pp->dHead)
    pp->dHead->dPrev = p;
  else
    pp->dTail = p;
  pp->dHead = p;
  p->inDirty = true;
}
void lruUnlink(BtPager* pp, PgHdr* p) {
  if (!p->inLru) return;
  if (p->lPrev)
    p->lPrev->lNext = p->lNext;
  else
    pp->lHead = p->lNext;
  if (p->lNext)
    p->lNext->lPrev = p->lPrev;
  else
    pp->lTail = p->lPrev;
  p->lNext = p->lPrev = nullptr;
  p->inLru = false;
  pp->nLru--;
}
void lruPushTail(BtPager* pp, PgHdr* p) {
  lruUnlink(pp, p);
  p->lPrev = pp->lTail;
  if (pp->lTail)
    pp->lTail->lNext = p;
  else
    pp->lHead = p;
  pp->lTail = p;
  p->inLru = true;
  pp->nLru++;
}
void lruPushHead(BtPager* pp, PgHdr* p) {
  lruUnlink(pp, p);
  p->lNext = pp->lHead;
  if (pp->lHead)
    pp->lHead->lPrev = p;
  else
    pp->lTail = p;
  pp->lHead = p;
  p->inLru = true;
  pp->nLru++;
}

// ---- The cache's hash table: entries chained by page number in a power-of-two of buckets.

size_t bucketOf(const BtPager* pp, uint32_t n) { return n & (pp->buckets.size() - 1); }

void hashRemove(BtPager* pp, PgHdr* p) {
  if (pp->buckets.empty()) return;
  for (PgHdr** at = &pp->buckets[bucketOf(pp, p->pgno)]; *at; at = &(*at)->hNext) {
    if (*at == p) {
      *at = p->hNext;
      p->hNext = nullptr;
      pp->nEntry--;
      return;
    }
  }
}

// Doubles the buckets (at least 256) once they are as many as the entries; false when the
// memory for them cannot be had.
bool hashMakeRoom(BtPager* pp) {
  if (pp->nEntry < pp->buckets.size()) return true;
  std::vector<PgHdr*> grown;
  try {
    grown.assign(std::max<size_t>(256, pp->buckets.size() * 2), nullptr);
  } catch (...) {
    return false;
  }
  for (PgHdr* head : pp->buckets) {
    while (head) {
      PgHdr* next = head->hNext;
      PgHdr*& slot = grown[head->pgno & (grown.size() - 1)];
      head->hNext = slot;
      slot = head;
      head = next;
    }
  }
  pp->buckets.swap(grown);
  return true;
}

void hashInsert(BtPager* pp, PgHdr* p) {
  PgHdr*& slot = pp->buckets[bucketOf(pp, p->pgno)];
  p->hNext = slot;
  slot = p;
  pp->nEntry++;
}

void dropEntry(BtPager* pp, PgHdr* p) {
  TAVLEN_DCHECK(p->nRef <= 1);  // only a page whose last reference is going may leave the cache
  dirtyUnlink(pp, p);
  lruUnlink(pp, p);
  hashRemove(pp, p);
  delete p;
}

void dropAll(BtPager* pp) {
  for (PgHdr* head : pp->buckets) {
    while (head) {
      PgHdr* next = head->hNext;
      delete head;
      head = next;
    }
  }
  pp->buckets.clear();
  pp->nEntry = 0;
  pp->dHead = pp->dTail = pp->lHead = pp->lTail = nullptr;
  pp->nLru = 0;
}

// ---- Pages journaled in this transaction (W2, W4).

bool isJournaled(const BtPager* pp, uint32_t n) {
  size_t w = n / 64;
  return w < pp->journaled.size() && (pp->journaled[w] >> (n % 64) & 1) != 0;
}

// Throws only before the mark is made: a bit is never set that the next transaction would not
// clear.
void markJournaled(BtPager* pp, uint32_t n) {
  size_t w = n / 64;
  if (w >= pp->journaled.size()) pp->journaled.resize(w + 1, 0);
  pp->journaledList.push_back(n);
  pp->journaled[w] |= uint64_t(1) << (n % 64);
}

// A new transaction begins: the file's pages now are what playback must be able to restore.
void beginTransaction(BtPager* pp) {
  for (uint32_t n : pp->journaledList) pp->journaled[n / 64] &= ~(uint64_t(1) << (n % 64));
  pp->journaledList.clear();
  pp->nOrig = pp->nPage;
}

// A journal record starts with its page number, least significant byte first.
uint32_t recordPage(const uint8_t* r) {
  return uint32_t(r[0]) | (uint32_t(r[1]) << 8) | (uint32_t(r[2]) << 16) | (uint32_t(r[3]) << 24);
}
void setRecordPage(uint8_t* r, uint32_t n) {
  r[0] = uint8_t(n);
  r[1] = uint8_t(n >> 8);
  r[2] = uint8_t(n >> 16);
  r[3] = uint8_t(n >> 24);
}

// Bytes a run of journal records or of consecutive pages may take in one write.
const size_t kRunBytes = 64 * 1024;

// The staging buffer of runs (sized with the page size): room for kRunBytes, and for one
// journal record at least.
uint8_t* runBuffer(BtPager* pp, size_t* cap) {
  *cap = pp->run.size();
  return pp->run.data();
}

// Writes the staged records [0, used) at the journal's end; the pages they hold are journaled.
int flushRecords(BtPager* pp, uint8_t* buf, size_t used) {
  if (!used) return BT_OK;
  if (writeFull(pp, pp->jfd, buf, used, pp->jSize)) return BT_IOERR;
  pp->jSize += used;
  pp->jUnsynced = true;
  const size_t rec = size_t(pp->P) + 8;
  for (size_t at = 0; at < used; at += rec) {
    const uint8_t* r = buf + at;
    uint32_t n = recordPage(r);
    try {
      markJournaled(pp, n);
    } catch (...) {
      // Without the mark the page is journaled again later: a second record playback undoes.
    }
  }
  return BT_OK;
}

// Appends to the journal the prior bytes of each listed page, once per transaction, when the
// data file held the page as the transaction began (W2) and holds it whole now.  Page 1 is
// tried whenever it is written: its image is what cuts the file back at playback.  Records go
// out in runs of up to kRunBytes.
int journalPages(BtPager* pp, PgHdr* const* list, size_t n) {
  size_t cap;
  uint8_t* buf = runBuffer(pp, &cap);
  const size_t rec = size_t(pp->P) + 8;
  size_t used = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t pgno = list[i]->pgno;
    if (isJournaled(pp, pgno)) continue;
    if (pgno > pp->nOrig && pgno != 1) continue;
    if (used + rec > cap) {
      if (flushRecords(pp, buf, used)) return BT_IOERR;
      used = 0;
    }
    uint8_t* r = buf + used;
    int64_t got = readFull(pp, pp->fd, r + 4, pp->P, uint64_t(pgno - 1) * pp->P);
    if (got < 0) return BT_IOERR;  // never overwrite a page whose old bytes could not be read
    if (uint64_t(got) < pp->P) continue;
    setRecordPage(r, pgno);
    memset(r + 4 + pp->P, 0, 4);
    used += rec;
  }
  return flushRecords(pp, buf, used);
}

int syncJournal(BtPager* pp) {
  if (!pp->jUnsynced) return BT_OK;
  if (syncFd(pp, pp->jfd)) return BT_IOERR;
  pp->jUnsynced = false;
  hook(BT_HOOK_JOURNAL_SYNCED, 0);
  return BT_OK;
}

// Writes the listed pages (in ascending page order) to the data file; consecutive pages go out
// together in runs of up to kRunBytes.
int writePages(BtPager* pp, PgHdr* const* list, size_t n) {
  // W1: the prior bytes of every page overwritten now are in the journal, and it is synced.
  TAVLEN_DCHECK(!pp->jUnsynced);
  size_t cap;
  uint8_t* buf = runBuffer(pp, &cap);
  const size_t most = std::max<size_t>(1, cap / pp->P);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && j - i < most && list[j]->pgno == list[j - 1]->pgno + 1) ++j;
    const uint64_t off = uint64_t(list[i]->pgno - 1) * pp->P;
    int rc;
    if (j - i == 1) {
      rc = writeFull(pp, pp->fd, list[i]->data, pp->P, off);
    } else {
      for (size_t k = i; k < j; ++k) memcpy(buf + (k - i) * pp->P, list[k]->data, pp->P);
      rc = writeFull(pp, pp->fd, buf, (j - i) * pp->P, off);
    }
    if (rc) return rc;
    for (size_t k = i; k < j; ++k) hook(BT_HOOK_PAGE_WRITTEN, list[k]->pgno);
    i = j;
  }
  return BT_OK;
}

int cutJournal(BtPager* pp) {
  if (pp->io->truncate(pp->jfd, 0) != BT_OK) return BT_IOERR;
  pp->jSize = 0;
  pp->jUnsynced = false;
  return syncFd(pp, pp->jfd);
}

// Writes unreferenced dirty pages out early (cache spill): up to kSpillBatch of them from the
// tail of the dirty list.  Before them every changed page the file held is journaled, with one
// sync for all: the pages of the next spills are mostly among them, and go out without another
// sync.  The first page is taken out of the cache for reuse (null when no page could go); the
// others stay cached, clean, as the least recently released.
int spillPages(BtPager* pp, PgHdr** reuse) {
  *reuse = nullptr;
  std::vector<PgHdr*>& batch = pp->spill;
  batch.clear();
  for (PgHdr* p = pp->dTail; p && batch.size() < kSpillBatch; p = p->dPrev)
    if (p->nRef == 0) batch.push_back(p);
  if (batch.empty()) return BT_OK;
  PgHdr* first = batch.front();
  std::sort(batch.begin(), batch.end(), [](PgHdr* a, PgHdr* b) { return a->pgno < b->pgno; });
  std::vector<PgHdr*>& changed = pp->unjournaled;
  changed.clear();
  for (PgHdr* p = pp->dHead; p; p = p->dNext)
    if ((p->pgno <= pp->nOrig || p->pgno == 1) && !isJournaled(pp, p->pgno)) changed.push_back(p);
  int rc = journalPages(pp, changed.data(), changed.size());
  if (!rc) rc = syncJournal(pp);
  if (!rc) rc = writePages(pp, batch.data(), batch.size());
  if (rc) return rc;
  for (PgHdr* p : batch) {
    p->dirty = false;
    dirtyUnlink(pp, p);
    if (p != first) lruPushTail(pp, p);
  }
  hashRemove(pp, first);
  *reuse = first;
  return BT_OK;
}

}  // namespace

int pagerGet(BtPager* pp, uint32_t n, PgHdr** out, bool noContent) {
  *out = nullptr;
  if (n == 0) return BT_CORRUPT;
  if (PgHdr* p = pagerLookup(pp, n)) {
    lruUnlink(pp, p);
    p->nRef++;
    *out = p;
    return BT_OK;
  }
  PgHdr* reuse = nullptr;
  if (!pp->memory) {
    if (pp->nEntry - pp->nLru >= kSpillAt) {
      if (spillPages(pp, &reuse)) return BT_CORRUPT;
    }
    if (!reuse && pp->nEntry >= kCacheLimit - 1 && pp->lTail) {
      reuse = pp->lTail;
      lruUnlink(pp, reuse);
      hashRemove(pp, reuse);
    }
  }
  if (!hashMakeRoom(pp)) {
    delete reuse;
    return BT_CORRUPT;
  }
  PgHdr* p = reuse;
  if (p) {
    p->ovfl.clear();
    p->dirty = p->inited = false;
  } else {
    p = new (std::nothrow) PgHdr;
    if (!p) return BT_CORRUPT;
    p->data = new (std::nothrow) uint8_t[pp->P + kSlack];
    if (!p->data) {
      delete p;
      return BT_CORRUPT;
    }
  }
  p->pgno = n;
  p->mustRead = true;
  p->nRef = 1;
  hashInsert(pp, p);
  const bool read = !pp->memory && n <= pp->nPage && !noContent;
  // A page read whole needs only its slack cleared; any other starts as zeros.
  memset(p->data + (read ? pp->P : 0), 0, read ? kSlack : pp->P + kSlack);
  if (read) {
    int64_t got = readFull(pp, pp->fd, p->data, pp->P, uint64_t(n - 1) * pp->P);
    if (got != int64_t(pp->P)) {
      dropEntry(pp, p);
      return BT_IOERR;
    }
  }
  p->mustRead = false;
  *out = p;
  return BT_OK;
}

PgHdr* pagerLookup(BtPager* pp, uint32_t n) {
  if (pp->buckets.empty()) return nullptr;
  for (PgHdr* p = pp->buckets[bucketOf(pp, n)]; p; p = p->hNext)
    if (p->pgno == n) return p;
  return nullptr;
}

void pagerWrite(BtPager* pp, PgHdr* p) {
  TAVLEN_DCHECK(p->nRef > 0);  // a page is changed only while it is held
  if (!p->dirty) {
    p->dirty = true;
    dirtyPushHead(pp, p);
  }
  if (p->pgno > pp->nPage) pp->nPage = p->pgno;
}

void pagerRelease(BtPager* pp, PgHdr* p) {
  if (!p) return;
  TAVLEN_DCHECK(p->nRef > 0);
  TAVLEN_DCHECK(pagerLookup(pp, p->pgno) == p);
  if (--p->nRef > 0) return;
  if (p->dirty) {
    dirtyPushHead(pp, p);
  } else if (pp->memory) {
    // An in-memory store has no file behind its pages: they stay cached.
  } else if (pp->nEntry > kCacheLimit) {
    dropEntry(pp, p);
  } else {
    lruPushHead(pp, p);
  }
}

int pagerCommit(BtPager* pp) {
  std::vector<PgHdr*> list;
  for (PgHdr* p = pp->dHead; p; p = p->dNext) list.push_back(p);
  std::sort(list.begin(), list.end(), [](PgHdr* a, PgHdr* b) { return a->pgno < b->pgno; });
  if (!pp->memory && pp->jSize == 0 && fileSize(pp, pp->jfd) > 0) {
    // Records left by a playback that could not finish describe nothing of this commit.
    if (cutJournal(pp)) return BT_IOERR;
  }
  if (!pp->memory && !list.empty()) {
    while (!list.empty() && list.back()->pgno > pp->nPage) list.pop_back();  // none expected
    int rc;
    if ((rc = journalPages(pp, list.data(), list.size())) != BT_OK) return rc;
    if ((rc = syncJournal(pp)) != BT_OK) return rc;
    if ((rc = writePages(pp, list.data(), list.size())) != BT_OK) return rc;
    if (syncFd(pp, pp->fd)) return BT_IOERR;
    hook(BT_HOOK_DATA_SYNCED, 0);
  }
  for (PgHdr* p : list) {
    p->dirty = false;
    dirtyUnlink(pp, p);
    if (p->nRef == 0 && !pp->memory) {
      if (pp->nEntry > kCacheLimit)
        dropEntry(pp, p);
      else
        lruPushHead(pp, p);
    }
  }
  int rc = BT_OK;
  if (!pp->memory && (pp->jSize > 0 || fileSize(pp, pp->jfd) > 0)) rc = cutJournal(pp);
  if (!rc) beginTransaction(pp);
  return rc;
}

// Plays a journal left by an interrupted commit back into the data file.
int pagerRecover(BtPager* pp) {
  if (pp->memory) return BT_OK;
  const uint64_t rec = uint64_t(pp->P) + 8;
  uint64_t jlen = fileSize(pp, pp->jfd);
  if (jlen % rec) {
    jlen -= jlen % rec;
    if (pp->io->truncate(pp->jfd, jlen) != BT_OK) return BT_IOERR;
  }
  if (jlen == 0) return BT_OK;
  uint64_t dlen = fileSize(pp, pp->fd);
  if (dlen == 0) return cutJournal(pp);
  std::vector<uint8_t> buf(rec);
  bool seen1 = false;
  uint32_t count1 = 0;
  for (uint64_t i = jlen / rec; i-- > 0;) {
    int64_t got = readFull(pp, pp->jfd, buf.data(), rec, i * rec);
    if (got != int64_t(rec)) return BT_IOERR;
    uint32_t n = recordPage(buf.data());
    if (n == 0 || n > pp->nPage || uint64_t(n - 1) * pp->P > dlen) return BT_CORRUPT;
    if (writeFull(pp, pp->fd, buf.data() + 4, pp->P, uint64_t(n - 1) * pp->P)) return BT_IOERR;
    if (n == 1) {
      seen1 = true;
      count1 = get4(buf.data() + 4 + 28);
    }
  }
  if (seen1 && count1 != pp->nPage) {
    if (pp->io->truncate(pp->fd, uint64_t(count1) * pp->P) != BT_OK) return BT_IOERR;
    pp->nPage = count1;
  }
  if (syncFd(pp, pp->fd)) return BT_IOERR;
  int rc = cutJournal(pp);
  if (!rc) beginTransaction(pp);
  return rc;
}

void pagerSetPageSize(BtPager* pp, uint32_t P, uint32_t reserved) {
  dropAll(pp);
  pp->P = P;
  pp->reserved = reserved;
  pp->run.assign(std::max(kRunBytes, size_t(P) + 8), 0);
  pp->nPage = pp->memory ? 0 : uint32_t(std::min<uint64_t>(fileSize(pp, pp->fd) / P, 0xFFFFFFFFu));
  beginTransaction(pp);
}

int pagerOpen(BtPager* pp, const std::wstring& path) {
  if (path == L":memory:") {
    pp->memory = true;
    return BT_OK;
  }
  if (path.empty()) return BT_ERROR;
  pp->io = BtCurrentFileMethods();
  pp->path = DiskUtil::Utf8FromWS(path);
  pp->jpath = BtJournalPath(pp->path);
  // One writer per data file, across processes and across handles of one process.
  pp->fd = pp->io->open(pp->path.c_str(), true);
  if (pp->fd < 0) return BT_ERROR;
  pp->jfd = pp->io->open(pp->jpath.c_str(), false);
  if (pp->jfd < 0) {
    pp->io->close(pp->fd);
    pp->fd = -1;
    return BT_ERROR;
  }
  return BT_OK;
}

void pagerClose(BtPager* pp) {
#if TAVLEN_DCHECK_IS_ON
  for (PgHdr* head : pp->buckets)
    for (PgHdr* p = head; p; p = p->hNext) TAVLEN_DCHECK(p->nRef == 0);  // every page given back
#endif
  dropAll(pp);
  if (pp->memory) return;
  if (pp->jfd >= 0) {
    if (fileSize(pp, pp->jfd) == 0) pp->io->remove(pp->jpath.c_str());
    pp->io->close(pp->jfd);
    pp->jfd = -1;
  }
  if (pp->fd >= 0) {
    pp->io->close(pp->fd);  // releases the writer lock
    pp->fd = -1;
  }
}

int64_t pagerReadRaw(BtPager* pp, void* buf, size_t n, uint64_t off) {
  return readFull(pp, pp->fd, buf, n, off);
}

}  // namespace btint
}  // namespace VurUrar
