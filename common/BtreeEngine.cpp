// Pager and B-tree engine of the store.  Page and cell layout: the SQLite 3 B-tree page format.
// File access goes straight to POSIX calls with 64-bit offsets.
//
// Write ordering: every page that the data file already holds is journaled, the journal is
// forced to disk, and only then are data pages overwritten; the data file is forced to disk
// before the journal is cut.  A crash at any point leaves either the old or the new state.

#include "common/BtreeEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/DiskUtilString.h"

namespace VurUrar {

namespace {

const uint8_t kMagic[16] = {'O', 'm', 'b', 'r', 'i', 'x', ' ', 'D', 'a', 't', 'a', ' ', '1', '0', '8', 0};
const size_t kCacheLimit = 4096;
const size_t kSpillAt = kCacheLimit * 9 / 10;  // 3686
// Bounds the page path a cursor stores and the recursion of clearTreePage, so that child pointers
// forming a loop in a damaged store end in BT_CORRUPT.
const int kMaxDepth = 20;
const uint32_t kSlack = 32;  // bytes after each page buffer, so that a damaged varint never reads outside

// Bits of the kind byte that starts a B-tree page header. The combinations in use are 13 (table
// leaf: 1 + 4 + 8), 5 (table interior: 1 + 4), 10 (index leaf: 2 + 8) and 2 (index interior).
enum { PTF_INTKEY = 1, PTF_ZERODATA = 2, PTF_LEAFDATA = 4, PTF_LEAF = 8 };

void (*g_writeHook)(int, uint32_t) = nullptr;

inline uint32_t get2(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
// For the offset where cell content starts: on an empty 65536-byte page that offset does not fit
// 16 bits, so put2 stores it as 0 and this reads 0 back as 65536.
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

// Big-endian groups of seven bits, where a set high bit means that another byte follows. Returns
// the number of bytes used. The bytes 0x81 0x00 give (1 << 7) | 0 = 128.
int getVarint(const uint8_t* p, uint64_t* v) {
    uint64_t x = 0;
    for (int i = 0; i < 8; ++i) {
        x = (x << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80)) {
            *v = x;
            return i + 1;
        }
    }
    // A ninth byte carries eight value bits and no continuation flag: 8 * 7 + 8 = 64 bits.
    x = (x << 8) | p[8];
    *v = x;
    return 9;
}

int putVarint(uint8_t* p, uint64_t v) {
    // With a bit set in the top eight, the value needs the nine-byte form, whose last byte is
    // stored whole.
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
    // Collects the groups from the low end and then reverses them. For 300 buf gets 0xAC and 0x82,
    // clearing the flag of buf[0] makes it 0x2C, and the output is 0x82 0x2C. Zero still produces
    // one byte.
    do {
        buf[n++] = uint8_t((v & 0x7f) | 0x80);
        v >>= 7;
    } while (v != 0);
    buf[0] &= 0x7f;
    for (int i = 0, j = n - 1; j >= 0; --j, ++i) p[i] = buf[j];
    return n;
}

// Reads up to n bytes at off; returns the count read, or -1 on an I/O error.
int64_t readFull(int fd, void* buf, size_t n, uint64_t off) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, static_cast<char*>(buf) + got, n - got, off_t(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // End of file is not an error here. Callers compare the returned count with what they
        // need, and BtOpen takes a short header as a new store.
        if (r == 0) break;
        got += size_t(r);
    }
    return int64_t(got);
}

// Writes n bytes at off; BT_OK, BT_CANTSEEK or BT_IOERR.
int writeFull(int fd, const void* buf, size_t n, uint64_t off) {
    size_t put = 0;
    while (put < n) {
        ssize_t r = pwrite(fd, static_cast<const char*>(buf) + put, n - put, off_t(off + put));
        if (r < 0) {
            if (errno == EINTR) continue;
            return (errno == EINVAL || errno == EOVERFLOW || errno == ESPIPE) ? BT_CANTSEEK : BT_IOERR;
        }
        if (r == 0) return BT_IOERR;
        put += size_t(r);
    }
    return BT_OK;
}

uint64_t fileSize(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return uint64_t(st.st_size);
}

// fdatasync also flushes the metadata needed to read the data back, such as a changed file size.
int syncFd(int fd) { return fdatasync(fd) == 0 ? BT_OK : BT_IOERR; }

// Reports a completed write step to the callback set with BtSetWriteHook. The callback is a
// global, so it serves every open store.
void hook(int point, uint32_t pgno) {
    if (g_writeHook) g_writeHook(point, pgno);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Page cache

struct PgHdr {
    // One cached page. nRef counts the holders; while it is above zero the pager neither spills
    // nor recycles the page. The two link pairs belong to the dirty list and to the list of clean,
    // unreferenced pages, and inDirty and inLru tell whether the page is linked there.
    uint32_t pgno = 0;
    int nRef = 0;
    bool dirty = false;
    bool mustRead = true;
    bool inited = false;  // checked as a B-tree page since it was loaded
    bool inDirty = false, inLru = false;
    PgHdr *dNext = nullptr, *dPrev = nullptr;
    PgHdr *lNext = nullptr, *lPrev = nullptr;
    uint8_t* data = nullptr;
    // Cells that did not fit while a change is being balanced: (logical index, cell bytes).
    std::vector<std::pair<int, std::vector<uint8_t>>> ovfl;
    ~PgHdr() { delete[] data; }
};

struct BtPager {
    // The file pair and page cache beneath a store. The map owns the PgHdr objects and the lists
    // just link them. The dirty list and the LRU list have the most recently added page at the
    // head, so victims are looked for from the tail.
    std::string path, jpath;
    int fd = -1, jfd = -1;
    bool memory = false;
    uint32_t P = 1024, reserved = 0;
    uint32_t nPage = 0;
    std::unordered_map<uint32_t, PgHdr*> map;
    PgHdr *dHead = nullptr, *dTail = nullptr;
    PgHdr *lHead = nullptr, *lTail = nullptr;
    size_t nLru = 0;
    // True while the journal holds records that have not been forced to disk. Data pages may not
    // be overwritten in that state.
    bool jUnsynced = false;
    // Bytes journaled since the last cut, and so the offset of the next record.
    uint64_t jSize = 0;
    // Scratch space for one journal record, P + 8 bytes, sized by pagerSetPageSize.
    std::vector<uint8_t> tmp;
};

namespace {

void dirtyUnlink(BtPager* pp, PgHdr* p) {
    // The flag makes unlinking a page that is not in the list harmless, so callers need not test
    // first. The push function relies on that to move a linked page back to the head.
    if (!p->inDirty) return;
    if (p->dPrev) p->dPrev->dNext = p->dNext; else pp->dHead = p->dNext;
    if (p->dNext) p->dNext->dPrev = p->dPrev; else pp->dTail = p->dPrev;
    p->dNext = p->dPrev = nullptr;
    p->inDirty = false;
}
void dirtyPushHead(BtPager* pp, PgHdr* p) {
    dirtyUnlink(pp, p);
    p->dNext = pp->dHead;
    if (pp->dHead) pp->dHead->dPrev = p; else pp->dTail = p;
    pp->dHead = p;
    p->inDirty = true;
}
void lruUnlink(BtPager* pp, PgHdr* p) {
    if (!p->inLru) return;
    if (p->lPrev) p->lPrev->lNext = p->lNext; else pp->lHead = p->lNext;
    if (p->lNext) p->lNext->lPrev = p->lPrev; else pp->lTail = p->lPrev;
    p->lNext = p->lPrev = nullptr;
    p->inLru = false;
    pp->nLru--;
}
void lruPushHead(BtPager* pp, PgHdr* p) {
    lruUnlink(pp, p);
    p->lNext = pp->lHead;
    if (pp->lHead) pp->lHead->lPrev = p; else pp->lTail = p;
    pp->lHead = p;
    p->inLru = true;
    pp->nLru++;
}

// The links have to go before the object does, or the neighbours in the lists would point at freed
// memory.
void dropEntry(BtPager* pp, PgHdr* p) {
    dirtyUnlink(pp, p);
    lruUnlink(pp, p);
    pp->map.erase(p->pgno);
    delete p;
}

// Frees the pages whatever their reference counts, and unsaved changes with them. Callers must
// have given up their PgHdr pointers before this.
void dropAll(BtPager* pp) {
    for (auto& kv : pp->map) delete kv.second;
    pp->map.clear();
    pp->dHead = pp->dTail = pp->lHead = pp->lTail = nullptr;
    pp->nLru = 0;
}

// Appends the prior bytes of page p to the journal when the data file holds the whole page.
int journalPage(BtPager* pp, PgHdr* p) {
    // The old bytes come from the data file and not from the cache, which already holds the
    // change. A page that the file does not hold in full has no earlier state to restore and gets
    // no record.
    uint64_t off = uint64_t(p->pgno - 1) * pp->P;
    int64_t got = readFull(pp->fd, pp->tmp.data() + 4, pp->P, off);
    if (got < 0) return BT_IOERR;  // never overwrite a page whose old bytes could not be read
    if (uint64_t(got) < pp->P) return BT_OK;
    uint8_t* rec = pp->tmp.data();
    // Record layout: page number in four bytes with the low byte first, unlike the big-endian
    // numbers inside pages, then the P old bytes, then four zero bytes. With 1024-byte pages a
    // record takes 1032 bytes.
    rec[0] = uint8_t(p->pgno);
    rec[1] = uint8_t(p->pgno >> 8);
    rec[2] = uint8_t(p->pgno >> 16);
    rec[3] = uint8_t(p->pgno >> 24);
    memset(rec + 4 + pp->P, 0, 4);
    int rc = writeFull(pp->jfd, rec, pp->P + 8, pp->jSize);
    if (rc) return BT_IOERR;
    pp->jSize += pp->P + 8;
    pp->jUnsynced = true;
    return BT_OK;
}

int syncJournal(BtPager* pp) {
    if (!pp->jUnsynced) return BT_OK;
    if (syncFd(pp->jfd)) return BT_IOERR;
    pp->jUnsynced = false;
    hook(BT_HOOK_JOURNAL_SYNCED, 0);
    return BT_OK;
}

int writePage(BtPager* pp, PgHdr* p) {
    int rc = writeFull(pp->fd, p->data, pp->P, uint64_t(p->pgno - 1) * pp->P);
    if (rc) return rc;
    hook(BT_HOOK_PAGE_WRITTEN, p->pgno);
    return BT_OK;
}

// Emptying the journal completes a commit: until then the next open would play the old pages back.
// The sync makes the truncation itself last, since a journal that reappeared after a crash would
// undo the finished commit.
int cutJournal(BtPager* pp) {
    if (ftruncate(pp->jfd, 0) != 0) return BT_IOERR;
    pp->jSize = 0;
    pp->jUnsynced = false;
    return syncFd(pp->jfd);
}

// Writes one unreferenced dirty page out early (cache spill).
int spillPage(BtPager* pp, PgHdr* p) {
    // The same order as in a commit, for a single page. The journal keeps its records until
    // pagerCommit cuts it, so a crash before then still brings the old page back.
    int rc = journalPage(pp, p);
    if (!rc) rc = syncJournal(pp);
    if (!rc) rc = writePage(pp, p);
    return rc;
}

// Returns page n with one reference added, which the caller gives back through pagerRelease. With
// noContent the file is not read, for callers that will overwrite the page; a page already cached
// keeps its bytes even then. Pages past nPage start as zeros.
int pagerGet(BtPager* pp, uint32_t n, PgHdr** out, bool noContent = false) {
    *out = nullptr;
    if (n == 0) return BT_CORRUPT;
    auto it = pp->map.find(n);
    if (it != pp->map.end()) {
        PgHdr* p = it->second;
        // A referenced page must leave the LRU list, or it could be recycled while in use.
        lruUnlink(pp, p);
        p->nRef++;
        *out = p;
        return BT_OK;
    }
    PgHdr* reuse = nullptr;
    if (!pp->memory) {
        // map.size() - nLru counts the pages that are dirty or referenced. Once that reaches
        // kSpillAt, the dirty page nearest the tail that nobody holds is written out and its
        // memory reused, which bounds the cache during a large change.
        if (pp->map.size() - pp->nLru >= kSpillAt) {
            PgHdr* victim = nullptr;
            for (PgHdr* p = pp->dTail; p; p = p->dPrev) {
                if (p->nRef == 0) {
                    victim = p;
                    break;
                }
            }
            if (victim) {
                if (spillPage(pp, victim)) return BT_CORRUPT;
                victim->dirty = false;
                dirtyUnlink(pp, victim);
                pp->map.erase(victim->pgno);
                reuse = victim;
            }
        }
        // Below the spill threshold a full cache recycles the clean page at the LRU tail, with no
        // write. If neither way yields a page the cache grows past its limit, because referenced
        // pages cannot be evicted.
        if (!reuse && pp->map.size() >= kCacheLimit - 1 && pp->lTail) {
            reuse = pp->lTail;
            lruUnlink(pp, reuse);
            pp->map.erase(reuse->pgno);
        }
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
    // Clears the slack bytes as well, so a varint that runs past the page end meets zeros, which
    // end it.
    memset(p->data, 0, pp->P + kSlack);
    p->pgno = n;
    p->mustRead = true;
    p->nRef = 1;
    try {
        pp->map.emplace(n, p);
    } catch (...) {
        delete p;
        return BT_CORRUPT;
    }
    if (!pp->memory && n <= pp->nPage && !noContent) {
        int64_t got = readFull(pp->fd, p->data, pp->P, uint64_t(n - 1) * pp->P);
        // The page lies within the file's page count, so a short read is an error. The half-filled
        // entry is dropped so that a later request does not find it in the map.
        if (got != int64_t(pp->P)) {
            dropEntry(pp, p);
            return BT_IOERR;
        }
    }
    p->mustRead = false;
    *out = p;
    return BT_OK;
}

// Marks a page as changed; the caller must hold a reference. No old bytes are copied here, since
// journalPage fetches them from the data file later. A page beyond the current end raises nPage.
void pagerWrite(BtPager* pp, PgHdr* p) {
    if (!p->dirty) {
        p->dirty = true;
        dirtyPushHead(pp, p);
    }
    if (p->pgno > pp->nPage) pp->nPage = p->pgno;
}

void pagerRelease(BtPager* pp, PgHdr* p) {
    if (!p) return;
    // When the last reference goes, a dirty page moves to the head of the dirty list, which leaves
    // the longest unused ones at the tail as candidates for spilling.
    if (--p->nRef > 0) return;
    if (p->dirty) {
        dirtyPushHead(pp, p);
    } else if (pp->memory) {
        // An in-memory store has no file behind its pages: they stay cached.
    } else if (pp->map.size() > kCacheLimit) {
        dropEntry(pp, p);
    } else {
        lruPushHead(pp, p);
    }
}

// Makes the dirty pages permanent: journal them, sync the journal, overwrite the data file, sync
// that, cut the journal. An early error return leaves the pages dirty and the journal uncut. For
// an in-memory store just the dirty marks are cleared.
int pagerCommit(BtPager* pp) {
    // Copied out before anything is unlinked, because dirtyUnlink clears the links that the walk
    // follows. Sorting by page number makes the writes go forward through the file.
    std::vector<PgHdr*> list;
    for (PgHdr* p = pp->dHead; p; p = p->dNext) list.push_back(p);
    std::sort(list.begin(), list.end(), [](PgHdr* a, PgHdr* b) { return a->pgno < b->pgno; });
    if (!pp->memory && pp->jSize == 0 && fileSize(pp->jfd) > 0) {
        // Records left by a playback that could not finish describe nothing of this commit.
        if (cutJournal(pp)) return BT_IOERR;
    }
    if (!pp->memory && !list.empty()) {
        int rc;
        // This loop finishes before the first page is written, so one journal sync covers the
        // whole set.
        for (PgHdr* p : list) {
            if (p->pgno > pp->nPage) continue;
            if ((rc = journalPage(pp, p)) != BT_OK) return rc;
        }
        if ((rc = syncJournal(pp)) != BT_OK) return rc;
        for (PgHdr* p : list) {
            if (p->pgno > pp->nPage) continue;
            if ((rc = writePage(pp, p)) != BT_OK) return rc;
        }
        if (syncFd(pp->fd)) return BT_IOERR;
        hook(BT_HOOK_DATA_SYNCED, 0);
    }
    for (PgHdr* p : list) {
        p->dirty = false;
        dirtyUnlink(pp, p);
        // Pages still referenced stay out of the LRU list; pagerRelease puts them there when the
        // last holder lets go.
        if (p->nRef == 0 && !pp->memory) {
            if (pp->map.size() > kCacheLimit) dropEntry(pp, p);
            else lruPushHead(pp, p);
        }
    }
    if (!pp->memory && pp->jSize > 0) return cutJournal(pp);
    if (!pp->memory && fileSize(pp->jfd) > 0) return cutJournal(pp);
    return BT_OK;
}

// Plays a journal left by an interrupted commit back into the data file.
int pagerRecover(BtPager* pp) {
    if (pp->memory) return BT_OK;
    const uint64_t rec = uint64_t(pp->P) + 8;
    uint64_t jlen = fileSize(pp->jfd);
    // An incomplete record at the end comes from an append that was cut off before its sync, so
    // its page had not been overwritten yet. With 1032-byte records a journal of 2500 bytes is cut
    // by 436 to 2064, two records.
    if (jlen % rec) {
        jlen -= jlen % rec;
        if (ftruncate(pp->jfd, off_t(jlen)) != 0) return BT_IOERR;
    }
    if (jlen == 0) return BT_OK;
    uint64_t dlen = fileSize(pp->fd);
    if (dlen == 0) return cutJournal(pp);
    std::vector<uint8_t> buf(rec);
    bool seen1 = false;
    uint32_t count1 = 0;
    // Goes from the last record to the first. A page that was spilled and then changed again has
    // two records, the later one holding the spilled bytes; in this order the oldest record is
    // written last and wins.
    for (uint64_t i = jlen / rec; i-- > 0;) {
        int64_t got = readFull(pp->jfd, buf.data(), rec, i * rec);
        if (got != int64_t(rec)) return BT_IOERR;
        uint32_t n = uint32_t(buf[0]) | (uint32_t(buf[1]) << 8) | (uint32_t(buf[2]) << 16) |
                     (uint32_t(buf[3]) << 24);
        if (n == 0 || n > pp->nPage || uint64_t(n - 1) * pp->P > dlen) return BT_CORRUPT;
        if (writeFull(pp->fd, buf.data() + 4, pp->P, uint64_t(n - 1) * pp->P)) return BT_IOERR;
        // Bytes 28 to 31 of page 1 hold the page count. The value from the oldest record of page 1
        // remains, and the data file is then cut or extended to that many pages, which removes
        // those added by the interrupted commit.
        if (n == 1) {
            seen1 = true;
            count1 = get4(buf.data() + 4 + 28);
        }
    }
    if (seen1 && count1 != pp->nPage) {
        if (ftruncate(pp->fd, off_t(uint64_t(count1) * pp->P)) != 0) return BT_IOERR;
        pp->nPage = count1;
    }
    // The restored pages must be on disk before the journal goes, since it is the other copy of
    // them.
    if (syncFd(pp->fd)) return BT_IOERR;
    return cutJournal(pp);
}

// Starts the cache over for another page size, so no page may be held across this call. nPage
// counts whole pages in the data file and stays 0 for an in-memory store.
void pagerSetPageSize(BtPager* pp, uint32_t P, uint32_t reserved) {
    dropAll(pp);
    pp->P = P;
    pp->reserved = reserved;
    pp->tmp.assign(P + 8, 0);
    pp->nPage = pp->memory ? 0 : uint32_t(std::min<uint64_t>(fileSize(pp->fd) / P, 0xFFFFFFFFu));
}

int pagerOpen(BtPager* pp, const std::wstring& path) {
    if (path == L":memory:") {
        pp->memory = true;
        return BT_OK;
    }
    if (path.empty()) return BT_ERROR;
    pp->path = DiskUtil::Utf8FromWS(path);
    pp->jpath = BtJournalPath(pp->path);
    pp->fd = open(pp->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (pp->fd < 0) return BT_ERROR;
    // One writer per data file, across processes and across handles of one process.
    if (flock(pp->fd, LOCK_EX | LOCK_NB) != 0) {
        close(pp->fd);
        pp->fd = -1;
        return BT_ERROR;
    }
    // Opened after the lock is taken, so a second opener does not get as far as touching the
    // journal of the first.
    pp->jfd = open(pp->jpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (pp->jfd < 0) {
        close(pp->fd);
        pp->fd = -1;
        return BT_ERROR;
    }
    return BT_OK;
}

// Writes nothing: changes that were not committed are discarded with the cache.
void pagerClose(BtPager* pp) {
    dropAll(pp);
    if (pp->memory) return;
    if (pp->jfd >= 0) {
        // Removed just when empty; a journal with records stays for pagerRecover at the next open.
        // The unlink comes before the data file is closed, while the lock still keeps other
        // openers out.
        if (fileSize(pp->jfd) == 0) unlink(pp->jpath.c_str());
        close(pp->jfd);
        pp->jfd = -1;
    }
    if (pp->fd >= 0) {
        close(pp->fd);  // releases the writer lock
        pp->fd = -1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Store and cursors

struct BtFile {
    // An open store. U is P less the reserved tail of a page and is the area the B-tree code uses.
    // page1 stays referenced while the store is open; null means that no usable page 1 was found,
    // and operations then answer BT_EMPTY.
    BtPager pager;
    uint32_t P = 1024, U = 1024;
    uint32_t nPage = 0;  // page count of the header
    int maxLocal = 0, minLocal = 0, maxLeaf = 0, minLeaf = 0;
    PgHdr* page1 = nullptr;
    BtCursor* cursors = nullptr;
};

struct BtCursor {
    // INVALID means on no entry; VALID, on the entry at the end of the path. REQUIRESEEK means the
    // position is held as a saved key, and restoreCursor seeks it before the next use. FAULT keeps
    // an error that is returned to later calls.
    enum State { INVALID, VALID, REQUIRESEEK, FAULT };
    BtFile* bt = nullptr;
    uint32_t root = 0;
    BtKeyCompare cmp = nullptr;
    State state = INVALID;
    int fault = 0;
    int iPage = -1;
    // The path from the root at ap[0] to the current page at ap[iPage], each page holding a
    // reference. On an interior page, ai equal to the cell count stands for the right child.
    PgHdr* ap[kMaxDepth] = {};
    int ai[kMaxDepth] = {};
    bool atLast = false;
    // Set when a saved position is restored and its entry is gone: positive if the cursor landed
    // on a larger entry, negative on a smaller one. BtNext or BtPrev then stays put once instead
    // of skipping that entry.
    int skipNext = 0;
    bool savedIntKey = false;
    int64_t savedNKey = 0;
    std::vector<uint8_t> savedKey;
    BtCursor* next = nullptr;
};

namespace {

struct CellInfo {
    int64_t nKey = 0;       // row id (table) or payload length (index)
    uint32_t nData = 0;     // data length (table leaf)
    uint32_t nPayload = 0;  // bytes of payload in all
    uint32_t nHeader = 0;   // bytes before the payload
    uint32_t nLocal = 0;    // payload bytes on the page
    uint32_t iOverflow = 0; // offset of the first overflow page number, 0 when none
    uint32_t nRaw = 0;      // bytes the cell really uses
    uint32_t nSize = 0;     // bytes it takes on the page (at least 4)
};

// Page 1 begins with the 100-byte file header, so its B-tree header starts there. Cell offsets
// still count from the start of the page.
inline int hdrOf(PgHdr* p) { return p->pgno == 1 ? 100 : 0; }
inline uint8_t kindOf(PgHdr* p) { return p->data[hdrOf(p)]; }
inline bool isLeaf(PgHdr* p) { return (kindOf(p) & PTF_LEAF) != 0; }
inline bool isIntKey(PgHdr* p) { return (kindOf(p) & PTF_INTKEY) != 0; }
inline int cellOffOf(PgHdr* p) { return hdrOf(p) + (isLeaf(p) ? 8 : 12); }
inline int nCellOf(PgHdr* p) { return int(get2(p->data + hdrOf(p) + 3)); }
inline int nLogical(PgHdr* p) { return nCellOf(p) + int(p->ovfl.size()); }
inline uint8_t* cellAt(PgHdr* p, int i) { return p->data + get2(p->data + cellOffOf(p) + 2 * i); }
inline uint32_t rightChild(PgHdr* p) { return get4(p->data + hdrOf(p) + 8); }

void setLimits(BtFile* bt) {
    int U = int(bt->U);
    // Multiplying before dividing matters for the rounding, and the results decide how cells are
    // split on disk. For U = 1024: maxLocal = 64768 / 255 - 23 = 230, minLocal = 32384 / 255 - 23
    // = 103, maxLeaf = 989 and minLeaf = 103.
    bt->maxLocal = (U - 12) * 64 / 255 - 23;
    bt->minLocal = (U - 12) * 32 / 255 - 23;
    bt->maxLeaf = U - 35;
    bt->minLeaf = (U - 12) * 32 / 255 - 23;
}

// Parses a cell of a page of the given kind.
void parseCellKind(BtFile* bt, uint8_t kind, const uint8_t* cell, CellInfo* info) {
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
            // Chooses the local part so that the last overflow page is full where possible. A
            // 2000-byte table row with U = 1024 gives 103 + 1897 % 1020 = 980, within 989, so 980
            // bytes stay and 1020 fill one overflow page. A result above the maximum falls back to
            // the minimum.
            uint32_t surplus = uint32_t(minL) + (info->nPayload - uint32_t(minL)) % (bt->U - 4);
            info->nLocal = surplus <= uint32_t(maxL) ? surplus : uint32_t(minL);
            info->iOverflow = n + info->nLocal;
            info->nRaw = info->iOverflow + 4;
        }
    }
    // A freed cell must have room for a free-block header, two bytes of link and two of size,
    // hence the minimum of four.
    info->nSize = std::max<uint32_t>(4, info->nRaw);
}

// Parses a cell that lies on the page, checking that it stays within the usable area.
int parseCell(BtFile* bt, PgHdr* p, const uint8_t* cell, CellInfo* info) {
    // The header is read before the bounds test. Cells start at U - 4 or lower and their headers
    // take at most 4 + 9 + 9 = 22 bytes, so the read stays within the page buffer and its slack.
    parseCellKind(bt, kindOf(p), cell, info);
    uint32_t off = uint32_t(cell - p->data);
    if (off + info->nSize > bt->U) return BT_CORRUPT;
    if (info->iOverflow) {
        // Each overflow page carries U-4 bytes: a length that more pages than the store has
        // would be needed for is damage, and must never size a caller's buffer.
        uint64_t per = bt->U - 4;
        uint64_t pages = (uint64_t(info->nPayload) - info->nLocal + per - 1) / per;
        if (pages >= bt->nPage) return BT_CORRUPT;
    }
    return BT_OK;
}

// Checks the structure of a B-tree page once after it was loaded.
int initPage(BtFile* bt, PgHdr* p) {
    if (p->inited) return BT_OK;
    int hdr = hdrOf(p);
    uint8_t kind = p->data[hdr];
    if (kind != 13 && kind != 5 && kind != 10 && kind != 2) return BT_CORRUPT;
    uint32_t n = get2(p->data + hdr + 3);
    // A cell costs at least two bytes of pointer and four of content. A 1024-byte page can
    // therefore hold no more than 1016 / 6 = 169 cells.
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
        // Blocks must ascend, which also guarantees that the walk ends. A gap under four bytes
        // would have been merged by freeSpace.
        if (next && next < pc + size + 4) return BT_CORRUPT;
        total += size;
        pc = next;
    }
    if (total > bt->U) return BT_CORRUPT;
    p->inited = true;
    return BT_OK;
}

// Free bytes on a page that has no pending overflow cells.
int freeBytes(BtFile* bt, PgHdr* p) {
    int hdr = hdrOf(p);
    int top = int(get2nz(p->data + hdr + 5));
    int nFree = top - (cellOffOf(p) + 2 * nCellOf(p)) + p->data[hdr + 7];
    uint32_t pc = get2(p->data + hdr + 1);
    int guard = 0;
    while (pc && pc <= bt->U - 4 && ++guard < 20000) {
        nFree += int(get2(p->data + pc + 2));
        pc = get2(p->data + pc);
    }
    return nFree;
}

// Makes the page an empty B-tree page of the given kind. Bytes before the B-tree header are kept,
// so on page 1 the file header survives.
void zeroPage(BtFile* bt, PgHdr* p, uint8_t kind) {
    int hdr = hdrOf(p);
    memset(p->data + hdr, 0, bt->U - hdr);
    p->data[hdr] = kind;
    put2(p->data + hdr + 5, bt->U);
    p->inited = true;
    p->ovfl.clear();
}

int defragment(BtFile* bt, PgHdr* p) {
    int hdr = hdrOf(p), cellOff = cellOffOf(p), n = nCellOf(p);
    // Cells are read from this copy, because packing them against the page end overwrites places
    // where others still lie. Cells move and their offsets change, so pointers into the page
    // obtained earlier no longer hold.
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
    // With the cells packed, the free room is one gap; the chain and the fragment count start
    // again at zero.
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
    // Fragments are counted in a single byte and too small to reuse, so the page is packed before
    // the count gets near its limit.
    if (data[hdr + 7] >= 60) {
        int rc = defragment(bt, p);
        if (rc) return rc;
        top = int(get2nz(data + hdr + 5));
    } else if (gap + 2 <= top) {
        int addr = hdr + 1, pc;
        while ((pc = int(get2(data + addr))) > 0) {
            if (pc > int(bt->U) - 4 || pc < addr + 2) return BT_CORRUPT;
            int size = int(get2(data + pc + 2));
            if (size >= nByte) {
                int x = size - nByte;
                if (pc + size > int(bt->U)) return BT_CORRUPT;
                // The cell takes the tail of the block. With 4 or more bytes left the block just
                // shrinks; otherwise it is unlinked and the rest becomes a fragment. A block of 30
                // used for 28 bytes leaves x = 2, so the cell starts at pc + 2 and the count grows
                // by 2.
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
    // Finds the place that keeps the chain in ascending order. The size must be at least four,
    // since the link and size are written into the freed bytes.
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
        // Joins blocks up to three bytes apart and takes the bytes between them off the fragment
        // count. A block at 900 of size 20 and one at 922 satisfy 923 >= 922, so they merge with
        // frag = 2.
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
    // If the first free block sits right at the start of the content area, it is unlinked and the
    // area shrinks past it, so the bytes join the gap.
    if (data[hdr + 1] == data[hdr + 5] && data[hdr + 2] == data[hdr + 6]) {
        pbegin = int(get2(data + hdr + 1));
        memcpy(data + hdr + 1, data + pbegin, 2);
        put2(data + hdr + 5, get2nz(data + hdr + 5) + get2(data + pbegin + 2));
    }
    return BT_OK;
}

// Removes a physical cell of sz bytes, the nSize from parsing it, and closes up the pointer array.
// Overflow pages are not touched: run clearCell first, unless the chain moves on with a copy of
// the cell.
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

// The caller has made sure that sz + 2 bytes are free and that no cells are pending, so idx is a
// physical index here. Pointers from idx on move up by one slot.
int insertPhysical(BtFile* bt, PgHdr* p, int idx, const uint8_t* cell, int sz) {
    pagerWrite(&bt->pager, p);
    int at = 0;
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
    int before = 0;
    for (auto& o : p->ovfl) {
        if (o.first == i) return o.second.data();
        if (o.first < i) before++;
        else break;
    }
    return cellAt(p, i - before);
}

// Inserts at a logical index. If the cell does not fit it is parked in ovfl, which the page image
// does not contain, so the caller has to balance the page afterwards.
int insertCell(BtFile* bt, PgHdr* p, int idx, std::vector<uint8_t> cell) {
    if (cell.size() < 4) cell.resize(4, 0);
    int sz = int(cell.size());
    // Once one cell is pending, later ones are parked too, even if they would fit, because logical
    // and physical indexes no longer agree.
    if (p->ovfl.empty() && sz + 2 <= freeBytes(bt, p)) return insertPhysical(bt, p, idx, cell.data(), sz);
    pagerWrite(&bt->pager, p);
    auto pos = p->ovfl.begin();
    for (auto it = p->ovfl.begin(); it != p->ovfl.end(); ++it) {
        if (it->first >= idx) it->first++;
    }
    while (pos != p->ovfl.end() && pos->first < idx) ++pos;
    p->ovfl.insert(pos, std::make_pair(idx, std::move(cell)));
    return BT_OK;
}

// Removes a cell by logical index, whether pending or on the page, and renumbers the pending cells
// behind it. Overflow pages of the cell are left alone.
int dropLogical(BtFile* bt, PgHdr* p, int idx) {
    int before = 0;
    for (auto it = p->ovfl.begin(); it != p->ovfl.end(); ++it) {
        if (it->first == idx) {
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

// Number of the page that contains byte 0x40000000, 1 GiB into the file, for instance 1048577 with
// 1024-byte pages. The SQLite format keeps that page out of use, so allocatePage steps over it.
inline uint32_t lockBytePage(uint32_t P) { return 0x40000000u / P + 1; }

PgHdr* page1Write(BtFile* bt) {
    pagerWrite(&bt->pager, bt->page1);
    return bt->page1;
}

// Takes a page from the free list or grows the store.  pref: page to be near (0: none).
int allocatePage(BtFile* bt, PgHdr** out, uint32_t pref) {
    *out = nullptr;
    uint8_t* h = bt->page1->data;
    uint32_t n = bt->nPage;
    uint32_t nFree = get4(h + 36);
    uint32_t pgno = 0;
    int rc;
    PgHdr* result = nullptr;
    if (nFree >= n && nFree > 0) return BT_CORRUPT;
    if (nFree > 0) {
        uint32_t trunk = get4(h + 32);
        if (trunk == 0 || trunk > n) return BT_CORRUPT;
        PgHdr* t;
        if ((rc = pagerGet(&bt->pager, trunk, &t))) return rc;
        // A trunk page holds the next trunk's number, a count k and then k free page numbers. With
        // U = 1024 there is room for 1024 / 4 - 2 = 254 of them.
        uint32_t k = get4(t->data + 4);
        if (k > bt->U / 4 - 2) {
            pagerRelease(&bt->pager, t);
            return BT_CORRUPT;
        }
        page1Write(bt);
        put4(h + 36, nFree - 1);
        // A trunk with no entries left is itself handed out, and the list then starts at its
        // successor.
        if (k == 0) {
            put4(h + 32, get4(t->data));
            result = t;
            pgno = trunk;
        } else {
            uint32_t idx = 0;
            // Picks the entry closest to pref, so that related pages lie near each other in the
            // file. The last entry then fills the hole, as the order within a trunk does not
            // matter.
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
            put4(t->data + 8 + 4 * idx, get4(t->data + 8 + 4 * (k - 1)));
            put4(t->data + 4, k - 1);
            pagerRelease(&bt->pager, t);
            if ((rc = pagerGet(&bt->pager, pgno, &result, true))) return rc;
        }
    } else {
        pgno = n + 1;
        if (pgno == lockBytePage(bt->P)) pgno++;
        if (pgno < n) return BT_CORRUPT;  // wrapped
        page1Write(bt);
        bt->nPage = pgno;
        put4(h + 28, pgno);
        if ((rc = pagerGet(&bt->pager, pgno, &result, true))) return rc;
    }
    // A free page should have no holder. Another reference means the free list names a page that
    // is in use, so the list is damaged.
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

// Adds the page to the first trunk if that has room, otherwise makes it the new first trunk. The
// caller may still hold a reference, but must no longer rely on the content.
int freePage(BtFile* bt, uint32_t pgno) {
    if (pgno < 2 || pgno > bt->nPage) return BT_CORRUPT;
    uint8_t* h = page1Write(bt)->data;
    uint32_t nFree = get4(h + 36), trunk = get4(h + 32);
    int rc;
    put4(h + 36, nFree + 1);
    auto it = bt->pager.map.find(pgno);
    if (it != bt->pager.map.end()) {
        it->second->inited = false;
        it->second->ovfl.clear();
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
        // Stops before a trunk is physically full: with U = 1024 entries are added while k is
        // below 248, although 254 would fit.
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

// The way to fetch a B-tree page: checks the number against the header's page count and the
// structure with initPage. On failure no reference is left with the caller.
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
    // Rounds up to whole overflow pages. For a 2000-byte row with 980 local bytes this is (1020 +
    // 1024 - 5) / 1020 = 1. The chain is followed by this count and not up to a zero link, so a
    // looping chain cannot run on.
    uint32_t nOvfl = (info.nPayload - info.nLocal + bt->U - 5) / (bt->U - 4);
    while (nOvfl--) {
        if (ovfl < 2 || ovfl > bt->nPage) return BT_CORRUPT;
        uint32_t next = 0;
        // The link must be read before the page is freed, because freePage may turn the page into
        // a trunk and overwrite its first four bytes.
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
int fillInCell(BtFile* bt, uint8_t kind, uint32_t nearPage, const void* key, int64_t nKey, const void* data,
               int nData, int nZero, std::vector<uint8_t>* out) {
    bool leaf = (kind & PTF_LEAF) != 0, intKey = (kind & PTF_INTKEY) != 0;
    uint8_t head[4 + 18];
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
        // The split must equal the one in parseCellKind, since the cell does not store how many
        // bytes are local.
        uint32_t surplus = uint32_t(minL) + (nPayload - uint32_t(minL)) % (bt->U - 4);
        nLocal = surplus <= uint32_t(maxL) ? surplus : uint32_t(minL);
    }
    out->assign(head, head + n);
    out->reserve(size_t(n) + nLocal + 4);
    auto byteAt = [&](uint32_t i) -> uint8_t { return i < n1 ? src1[i] : 0; };
    uint32_t pos = 0;
    if (nLocal <= n1) {
        if (nLocal) out->insert(out->end(), src1, src1 + nLocal);
        pos = nLocal;
    } else {
        for (; pos < nLocal; ++pos) out->push_back(byteAt(pos));
    }
    if (spill) {
        size_t ovflAt = out->size();
        out->resize(out->size() + 4, 0);
        // Builds the chain front to back: a new page's number goes into the previous page, or into
        // the cell for the first one. An overflow page is a four-byte link, zero at the end,
        // followed by up to U - 4 payload bytes.
        PgHdr* prev = nullptr;
        uint32_t pref = nearPage;
        while (pos < nPayload) {
            PgHdr* o;
            int rc = allocatePage(bt, &o, pref);
            if (rc) {
                pagerRelease(&bt->pager, prev);
                return rc;
            }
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
int readPayload(BtFile* bt, const uint8_t* cell, const CellInfo& info, uint32_t offset, uint32_t amount,
                uint8_t* buf) {
    if (uint64_t(offset) + amount > info.nPayload) return BT_CORRUPT;
    const uint8_t* local = cell + info.nHeader;
    if (offset < info.nLocal) {
        uint32_t a = std::min(amount, info.nLocal - offset);
        memcpy(buf, local + offset, a);
        buf += a;
        offset += a;
        amount -= a;
    }
    if (!amount) return BT_OK;
    offset -= info.nLocal;
    uint32_t ovfl = get4(cell + info.iOverflow);
    uint32_t per = bt->U - 4;
    // Walks the chain and skips whole pages that lie before the offset. A 3000-byte row with U =
    // 1024 keeps 960 bytes locally; offset 2500 becomes 1540, the first overflow page is skipped,
    // and copying starts at byte 520 of the second one's payload.
    while (amount) {
        if (ovfl < 2 || ovfl > bt->nPage) return BT_CORRUPT;
        PgHdr* o;
        int rc = pagerGet(&bt->pager, ovfl, &o);
        if (rc) return rc;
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

// ---- cursor movement --------------------------------------------------------------------------

void releaseAll(BtCursor* c) {
    for (int i = 0; i <= c->iPage; ++i) pagerRelease(&c->bt->pager, c->ap[i]);
    c->iPage = -1;
}

// Pushes a child onto the path; the caller has already set ai on the parent to show which child
// was taken. A child of the other tree type, table against index, is refused as damage.
int moveToChild(BtCursor* c, uint32_t pgno) {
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
    pagerRelease(&c->bt->pager, c->ap[c->iPage]);
    c->iPage--;
}

int fail(BtCursor* c, int rc) {
    releaseAll(c);
    c->state = BtCursor::INVALID;
    return rc;
}

// Goes back to the root and keeps it referenced if the path already holds it. An empty tree gives
// INVALID with the root still on the path, which BtInsert needs in order to put the first entry
// there.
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

// Descends from the current index and not from cell 0 of the current page, which lets BtNext use
// it to enter the subtree it has just advanced to.
int moveToLeftmost(BtCursor* c) {
    while (!isLeaf(c->ap[c->iPage])) {
        PgHdr* p = c->ap[c->iPage];
        int i = c->ai[c->iPage];
        uint32_t child = i >= nCellOf(p) ? rightChild(p) : get4(cellAt(p, i));
        int rc = moveToChild(c, child);
        if (rc) return fail(c, rc);
    }
    return BT_OK;
}

int moveToRightmost(BtCursor* c) {
    while (!isLeaf(c->ap[c->iPage])) {
        PgHdr* p = c->ap[c->iPage];
        c->ai[c->iPage] = nCellOf(p);
        int rc = moveToChild(c, rightChild(p));
        if (rc) return fail(c, rc);
    }
    c->ai[c->iPage] = nCellOf(c->ap[c->iPage]) - 1;
    return BT_OK;
}

// Byte order, and on a common prefix the shorter key comes first.
int defaultCompare(int n1, const unsigned char* k1, int n2, const unsigned char* k2) {
    int c = memcmp(k1, k2, size_t(std::min(n1, n2)));
    return c ? c : n1 - n2;
}

// Compares the index entry of a cell with a search key.
int compareCell(BtCursor* c, PgHdr* p, const uint8_t* cell, const void* key, int64_t nKey, int* result) {
    CellInfo info;
    int rc = parseCell(c->bt, p, cell, &info);
    if (rc) return rc;
    BtKeyCompare cmp = c->cmp ? c->cmp : defaultCompare;
    if (info.nLocal == info.nPayload) {
        *result = cmp(int(info.nPayload), cell + info.nHeader, int(nKey), static_cast<const unsigned char*>(key));
        return BT_OK;
    }
    std::vector<uint8_t> full(info.nPayload);
    rc = readPayload(c->bt, cell, info, 0, info.nPayload, full.data());
    if (rc) return rc;
    *result = cmp(int(info.nPayload), full.data(), int(nKey), static_cast<const unsigned char*>(key));
    return BT_OK;
}

int compareAt(BtCursor* c, PgHdr* p, int idx, const void* key, int64_t nKey, int* result) {
    uint8_t* cell = cellAt(p, idx);
    if (isIntKey(p)) {
        CellInfo info;
        int rc = parseCell(c->bt, p, cell, &info);
        if (rc) return rc;
        *result = info.nKey == nKey ? 0 : (info.nKey < nKey ? -1 : 1);
        return BT_OK;
    }
    return compareCell(c, p, cell, key, nKey, result);
}

// Leaves the cursor on the sought entry or next to its place; *res is negative if that entry is
// smaller than the key, positive if larger. In a leaf with 10, 20, 30 a search for 25 tries 20,
// then 30, and ends on 30 with *res = 1. An empty tree gives -1 and INVALID.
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
        // With bias the search starts at the last cell, which settles an append with one
        // comparison per page.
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
                // In a table tree interior cells are signposts, and the row itself lies in a leaf.
                // The left child holds row ids up to and including the cell's, so an equal match
                // goes down there. In an index tree the interior cell is the entry itself.
                if (intKey && !leaf) {
                    lwr = idx;
                    break;
                }
                *res = 0;
                c->state = BtCursor::VALID;
                return BT_OK;
            }
            if (cmpv < 0) lwr = idx + 1;
            else upr = idx - 1;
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

// Replaces the page path by a copy of the key, so that the tree can be rearranged beneath the
// cursor. If the key cannot be read, the cursor goes to FAULT, because its position is lost.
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

// Runs before a tree is changed. Other cursors on the same root give up their pages, since the
// change may move entries, and allocatePage refuses a page that someone else still holds.
void saveOthers(BtCursor* self) {
    for (BtCursor* c = self->bt->cursors; c; c = c->next) {
        if (c == self || c->root != self->root) continue;
        c->atLast = false;
        if (c->state == BtCursor::INVALID) releaseAll(c);
        else saveCursor(c);
    }
}

int restoreCursor(BtCursor* c) {
    if (c->state == BtCursor::FAULT) return c->fault;
    if (c->state != BtCursor::REQUIRESEEK) return BT_OK;
    c->state = BtCursor::INVALID;
    int res = 0;
    std::vector<uint8_t> key;
    // Swapped into a local so that the cursor's saved key is empty afterwards, while the bytes
    // live on through the search.
    key.swap(c->savedKey);
    int rc = moveTo(c, c->savedIntKey ? nullptr : key.data(), c->savedNKey, 0, &res);
    if (rc) {
        releaseAll(c);
        c->state = BtCursor::FAULT;
        c->fault = rc;
        return rc;
    }
    // Set after moveTo, because moveToRoot resets it.
    c->skipNext = res;
    return BT_OK;
}

// ---- balancing --------------------------------------------------------------------------------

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

// Adds a level. The root must keep its page number, as cursors and callers refer to the tree by
// it, so the content moves into a new child. The root becomes an interior page with no cells and
// that child on the right; its kind goes from 13 to 5 or from 10 to 2.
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

// Shortcut for adding at the right end of a table. The one cell that did not fit gets a new page
// to itself and the full page stays as it is, which avoids redistributing three siblings when row
// ids ascend.
int balanceQuick(BtFile* bt, PgHdr* parent, PgHdr* page) {
    int n = nCellOf(page);
    if (n == 0) return BT_CORRUPT;
    PgHdr* np;
    int rc = allocatePage(bt, &np, page->pgno);
    if (rc) return rc;
    zeroPage(bt, np, 13);
    std::vector<uint8_t> cell = std::move(page->ovfl[0].second);
    page->ovfl.clear();
    rc = insertPhysical(bt, np, 0, cell.data(), int(cell.size()));
    if (!rc) {
        CellInfo info;
        rc = parseCell(bt, page, cellAt(page, n - 1), &info);
        if (!rc) {
            // The divider holds the full page's number and the largest row id left on it. The new
            // page becomes the parent's right child.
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

// Lays cells [from, to) onto a page that zeroPage has just prepared, the first cell at the very
// end of the usable area. A set that does not fit together with its pointers is refused.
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

// Redistributes the cells of up to three neighbouring children over as many pages as they need,
// and replaces the dividers between them in the parent. The parent may end up with pending cells
// or nearly empty, which balance handles one level up.
int balanceNonroot(BtFile* bt, PgHdr* parent, int iParentIdx, bool isRoot) {
    BtPager* pp = &bt->pager;
    int nParent = nLogical(parent);
    int nxDiv, nOld;
    // Picks the siblings around iParentIdx. With 5 parent cells there are children 0 to 5: child 2
    // gives nxDiv = 1 and pages 1 to 3, and the last child 5 gives nxDiv = 3 and pages 3 to 5. A
    // parent with fewer than two cells uses its whole set of children.
    if (nParent < 2) {
        nxDiv = 0;
        nOld = nParent + 1;
    } else {
        if (iParentIdx == 0) nxDiv = 0;
        else if (iParentIdx == nParent) nxDiv = nParent - 2;
        else nxDiv = iParentIdx - 1;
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
    // The index stays the same because the next divider moves down into it. The pointer to the
    // last old sibling remains in the parent and is redirected at the end.
    for (int k = 0; k < nOld - 1; ++k) {
        if ((rc = dropLogical(bt, parent, nxDiv))) {
            releaseVec(apOld);
            return rc;
        }
    }
    const bool leaf = (kind & PTF_LEAF) != 0;
    const bool leafData = leaf && (kind & PTF_INTKEY);
    const int leafCorrection = leaf ? 4 : 0;
    // Saved now, since the old pages are wiped and reused below. This subtree belongs to the right
    // of the last new page.
    uint32_t oldRight = leaf ? 0 : rightChild(apOld[size_t(nOld - 1)]);

    // Byte copies of the cells in key order, so the old pages can be rebuilt in place.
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
        // Table leaf dividers just repeat row ids and are dropped. Index dividers are real entries
        // and rejoin the cells: for leaves the child number is stripped off, for interior pages it
        // is set to the right child of the sibling before it.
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
    // Room for cells and their pointers: 1012 bytes on an interior page with U = 1024, and 1016 on
    // a leaf, whose header is four bytes shorter.
    const int usable = int(bt->U) - 12 + leafCorrection;
    std::vector<int> szNew, cntNew;
    {
        int subtotal = 0;
        // Fills pages from the left; cntNew[i] is the index of the first cell after page i. With
        // 400-byte table rows two take 804 bytes and the third would make 1206, so cntNew is 2. In
        // a table leaf cell 2 opens the next page; otherwise it becomes the divider, and the next
        // page starts at 3.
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
    // Filling from the left leaves the last page short, so cells move right while the right page
    // does not become larger than the left. In table leaves cell r itself moves; otherwise the old
    // divider d comes down and r takes its place. floor keeps one cell on the left page.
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
            // The reference passes to apNew, and the null left behind is ignored by pagerRelease.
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
    // Page numbers then rise with the keys, so a scan in key order reads forward through the file.
    // The cells have not been placed yet, so the order is still free.
    std::sort(apNew.begin(), apNew.end(), [](PgHdr* a, PgHdr* b) { return a->pgno < b->pgno; });

    int j = 0;
    for (int i = 0; i < nNew && !rc; ++i) {
        PgHdr* p = apNew[size_t(i)];
        zeroPage(bt, p, kind);
        if ((rc = assemble(bt, p, cells, j, cntNew[size_t(i)]))) break;
        j = cntNew[size_t(i)];
        if (i < nNew - 1 && j < nCell) {
            std::vector<uint8_t> div;
            // An interior cell that goes up leaves its child behind as the right child of page p.
            // In its new place it points to p itself.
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
        // Rebuilt children are not page 1, so the header starts at 0 and the right child is at
        // offset 8.
        if (!leaf) put4(apNew.back()->data + 8, oldRight);
        // After the inserted dividers comes the pointer that still names the last old sibling. It
        // now gets the last new page, either as the right child or in the cell at nxDiv.
        if (nxDiv == nLogical(parent)) {
            put4(parent->data + hdrOf(parent) + 8, apNew.back()->pgno);
        } else {
            put4(logicalCell(parent, nxDiv), apNew.back()->pgno);
        }
        // The root has lost its dividers and one child is left, so the child's content moves up
        // and the tree gets one level shallower. On page 1 this needs 100 spare bytes for the file
        // header; without them the root stays cell-less with a right child, which moveToRoot can
        // handle.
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

// Works up the cursor's path from the current page until a page has no pending cells and is full
// enough. Levels it has balanced are released from the path, so the cursor's entry is lost when it
// goes up.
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
        // A page is left alone while at most two thirds are free, 682 bytes with U = 1024. Below
        // that fill it is merged or evened out with its neighbours.
        if (p->ovfl.empty() && freeBytes(bt, p) <= int(bt->U) * 2 / 3) break;
        PgHdr* parent = c->ap[iPage - 1];
        int iIdx = c->ai[iPage - 1];
        // The quick path needs a table leaf that is the rightmost child and whose single pending
        // cell comes after the others. A parent on page 1 goes through the full redistribution.
        if ((kindOf(p) == 13) && p->ovfl.size() == 1 && p->ovfl[0].first == nCellOf(p) && parent->pgno != 1 &&
            nLogical(parent) == iIdx) {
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

// Frees depth first: the subtrees, then the overflow chains of the page's cells, then the page.
// The top call passes freeIt = false, so the root keeps its number and becomes an empty leaf.
// changes counts leaf cells.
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations

std::string BtJournalPath(const std::string& dataPath) {
    std::string j = dataPath;
    if (!j.empty()) j.back() = 'j';
    return j;
}

void BtSetWriteHook(void (*h)(int, uint32_t)) { g_writeHook = h; }

uint32_t BtPageSize(BtFile* bt) { return bt ? bt->P : 0; }
uint32_t BtPageCount(BtFile* bt) { return bt ? bt->nPage : 0; }

// Can return BT_OK with a store that has no usable page 1; the tree and cursor functions then
// answer BT_EMPTY. A new store is set up in the cache and reaches the file at the first commit.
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
    int64_t got = pp->memory ? 0 : readFull(pp->fd, h, 100, 0);
    if (got < 0) {
        pagerClose(pp);
        delete bt;
        return BT_ERROR;
    }
    // A file shorter than the header is treated as new and gets defaults; the byte 4 at offset 16
    // gives a page size of 4 << 8 = 1024.
    if (got < 100) {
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
    // Offset 16 holds bits 8 to 15 of the page size and offset 17 bits 16 to 23. So 65536 is
    // stored as 0 and 1.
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
    const uint8_t* d = p1->data;
    uint32_t count = get4(d + 28);
    bool ok = true;
    if (count != 0) {
        uint32_t fp = (uint32_t(d[16]) << 8) | (uint32_t(d[17]) << 16);
        if (memcmp(d, kMagic, 16) != 0 || d[19] > 2 || d[21] != 64 || d[22] != 32 || d[23] != 32 || fp < 512 ||
            fp > 65536 || (fp & (fp - 1))) {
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
    // Page 1 is a B-tree page too, and its structure is checked when a cursor first reaches it.
    p1->inited = false;
    if (count == 0) {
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
        // Page 1 becomes the root of an empty table tree, with the file header above it left in
        // place. The limits must already be set, since later cells are split by them.
        zeroPage(bt, p1, 13);
    }
    bt->nPage = count;
    setLimits(bt);
    *out = bt;
    return BT_OK;
}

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

// A new tree is a single empty leaf, whose page number is the root used by cursors from then on.
// flags gives the tree type; the leaf bit is added here.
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
    // Cursors on this tree give up their pages before these are freed. A cursor in FAULT keeps its
    // error.
    for (BtCursor* c = bt->cursors; c; c = c->next) {
        if (c->root != root) continue;
        releaseAll(c);
        if (c->state != BtCursor::FAULT) c->state = BtCursor::INVALID;
        c->savedKey.clear();
    }
    return clearTreePage(bt, root, false, 0, changes);
}

int BtCursorOpen(BtFile* bt, uint32_t root, BtKeyCompare cmp, BtCursor** out) {
    *out = nullptr;
    if (!bt) return BT_NOTADB;
    if (!bt->page1) return BT_EMPTY;
    BtCursor* c = new (std::nothrow) BtCursor;
    if (!c) return BT_NOMEM;
    c->bt = bt;
    c->root = root;
    c->cmp = cmp;
    // Joining the store's list is what lets saveOthers and BtClose find the cursor.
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

int BtMoveTo(BtCursor* c, const void* key, int64_t nKey, int bias, int* res) {
    if (c->state == BtCursor::FAULT) return c->fault;
    // An explicit move makes a saved position pointless, so it is thrown away instead of being
    // sought first.
    c->savedKey.clear();
    if (c->state == BtCursor::REQUIRESEEK) c->state = BtCursor::INVALID;
    return moveTo(c, key, nKey, bias, res);
}

// Entries can compare equal under the cursor's function, and moveTo stops at whichever it meets
// first. This finds the leftmost of them and otherwise behaves like BtMoveTo.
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
            if (cmpv < 0) lo = mid + 1;
            else hi = mid;
        }
        if (lo < n) {
            int cmpv;
            rc = compareAt(c, p, lo, key, nKey, &cmpv);
            if (rc) return fail(c, rc);
            // An equal entry further down lies in the subtree left of this one and so comes
            // earlier; a later hit may replace the candidate.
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
    // Lets a repeated BtLast return without a new descent. Moves and changes clear the flag.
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
    // The entry the cursor stood on is gone and the restored position is already on its successor,
    // so advancing would skip one.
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
            // The cursor was on the last entry of an interior index page, and what follows is the
            // leftmost entry below the right child.
            if (!isLeaf(p)) {
                if ((rc = moveToChild(c, rightChild(p)))) return fail(c, rc);
                *end = 0;
                return moveToLeftmost(c);
            }
            // Climbs while the subtree just finished was the right child. The cell then found at
            // ai is the entry that follows that subtree in an index tree.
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
        // Climbs while there is nothing to the left. Stepping the index back then gives the cell
        // just before the subtree that was left.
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
// Restores a saved position and parses the entry under the cursor. The cell pointer leads into the
// cached page and is good until the cursor moves or the page changes. BT_ERROR means on no entry,
// which the two size functions report as size 0.
int currentCell(BtCursor* c, uint8_t** cell, CellInfo* info) {
    int rc = restoreCursor(c);
    if (rc) return rc;
    if (c->state != BtCursor::VALID) return BT_ERROR;
    PgHdr* p = c->ap[c->iPage];
    if (c->ai[c->iPage] >= nCellOf(p)) return BT_CORRUPT;
    *cell = cellAt(p, c->ai[c->iPage]);
    return parseCell(c->bt, p, *cell, info);
}
}  // namespace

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
    uint8_t* cell;
    CellInfo info;
    int rc = currentCell(c, &cell, &info);
    if (rc) return rc;
    if (isIntKey(c->ap[c->iPage])) return BT_ERROR;
    return readPayload(c->bt, cell, info, offset, amount, static_cast<uint8_t*>(buf));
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
    uint8_t* cell;
    CellInfo info;
    int rc = currentCell(c, &cell, &info);
    if (rc) return rc;
    if (!isIntKey(c->ap[c->iPage])) return BT_ERROR;
    return readPayload(c->bt, cell, info, offset, amount, static_cast<uint8_t*>(buf));
}

// Inserts an entry or replaces the one with an equal key. A nonzero seekResult tells that a valid
// cursor already stands next to the place, as reported by BtMoveTo, and saves the search; with 0
// the search is done here.
int BtInsert(BtCursor* c, const void* key, int64_t nKey, const void* data, int nData, int nZero, int appendBias,
             int seekResult) {
    if (c->state == BtCursor::FAULT) return c->fault;
    BtFile* bt = c->bt;
    if (!bt->page1) return BT_EMPTY;
    if (nData < 0 || nZero < 0) return BT_ERROR;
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
    std::vector<uint8_t> cell;
    rc = fillInCell(bt, kindOf(p), p->pgno, key, nKey, data, nData, nZero, &cell);
    if (rc) return fail(c, rc);
    pagerWrite(&bt->pager, p);
    if (loc == 0 && c->state == BtCursor::VALID) {
        uint8_t* old = cellAt(p, idx);
        CellInfo info;
        if ((rc = parseCell(bt, p, old, &info))) return fail(c, rc);
        // A replaced interior entry keeps its left child, whose number is in the first four bytes.
        if (!isLeaf(p)) memcpy(cell.data(), old, 4);
        // The old overflow chain is freed while the cell is still readable; dropCell overwrites
        // the start of the cell.
        if ((rc = clearCell(bt, p, old))) return fail(c, rc);
        if ((rc = dropCell(bt, p, idx, int(info.nSize)))) return fail(c, rc);
    } else if (loc < 0 && nCellOf(p) > 0) {
        idx = ++c->ai[c->iPage];
    }
    if ((rc = insertCell(bt, p, idx, std::move(cell)))) return fail(c, rc);
    c->atLast = false;
    if (!p->ovfl.empty()) {
        rc = balance(c);
        // Balancing has moved entries between pages, so the path no longer leads to the new entry.
        // Without balancing the cursor stays valid on it.
        releaseAll(c);
        c->state = BtCursor::INVALID;
        return rc;
    }
    c->state = BtCursor::VALID;
    return BT_OK;
}

// Removes the entry under the cursor. Afterwards the cursor is back at the root and not beside the
// removed entry, so callers have to position it again.
int BtDelete(BtCursor* c) {
    int rc = restoreCursor(c);
    if (rc) return rc;
    if (c->state != BtCursor::VALID) return BT_ERROR;
    BtFile* bt = c->bt;
    PgHdr* p = c->ap[c->iPage];
    int cellIdx = c->ai[c->iPage];
    if (cellIdx >= nCellOf(p)) return BT_ERROR;
    saveOthers(c);
    c->atLast = false;
    int cellDepth = c->iPage;
    bool interior = !isLeaf(p);
    uint32_t child = interior ? get4(cellAt(p, cellIdx)) : 0;
    if (interior) {
        int end = 0;
        // An interior entry separates two subtrees and needs a substitute. BtPrev goes down to its
        // predecessor in a leaf, while p stays referenced further up the path.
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
        // The predecessor becomes an interior cell: the old child number followed by its own nRaw
        // bytes. Its overflow chain moves along with it, so the leaf copy is dropped without
        // clearCell.
        std::vector<uint8_t> moved(4);
        put4(moved.data(), child);
        moved.insert(moved.end(), lc, lc + li.nRaw);
        if ((rc = insertCell(bt, p, cellIdx, std::move(moved)))) return fail(c, rc);
        if ((rc = dropCell(bt, leaf, last, int(li.nSize)))) return fail(c, rc);
    }
    rc = balance(c);
    // The first balance starts at the leaf and may stop below the page that received the
    // substitute. That page may have a pending cell or changed fill, so balancing starts again
    // from there.
    if (!rc && c->iPage > cellDepth) {
        while (c->iPage > cellDepth) moveToParent(c);
        rc = balance(c);
    }
    if (rc) return fail(c, rc);
    return moveToRoot(c);
}

}  // namespace VurUrar
