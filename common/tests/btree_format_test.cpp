// The bytes of the store's data file and journal, opening damaged files, and playback.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <unistd.h>

#include "btree_test_util.h"
#include "common/BTreeEngine.h"

using namespace VurUrar;
using namespace btree_test;

namespace {

const uint8_t kMagic[16] = {'O', 'm', 'b', 'r', 'i', 'x', ' ', 'D',
                            'a', 't', 'a', ' ', '1', '0', '8', 0};

void addRows(BtFile* bt, uint32_t root, int64_t from, int64_t to, size_t len, char fill) {
  BtCursor* c;
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, root, nullptr, &c));
  std::string v(len, fill);
  for (int64_t id = from; id <= to; ++id)
    ASSERT_EQ(BT_OK, BtInsert(c, nullptr, id, v.data(), int(len), 0, 0, 0));
  BtCursorClose(c);
}

std::string rowOf(BtFile* bt, uint32_t root, int64_t id) {
  BtCursor* c;
  EXPECT_EQ(BT_OK, BtCursorOpen(bt, root, nullptr, &c));
  int res = 1;
  std::string v;
  if (BtMoveTo(c, nullptr, id, 0, &res) == BT_OK && res == 0) {
    uint32_t n;
    BtDataSize(c, &n);
    v.resize(n);
    BtData(c, 0, n, &v[0]);
  }
  BtCursorClose(c);
  return v;
}

// Builds a committed store with one table tree (root 2) of n rows.
void makeStore(const std::string& path, int n, char fill = 'a') {
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  uint32_t root;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &root, BT_TABLE_TREE));
  ASSERT_EQ(2u, root);
  addRows(bt, root, 1, n, 100, fill);
  ASSERT_EQ(BT_OK, BtCommit(bt));
  ASSERT_EQ(BT_OK, BtClose(bt));
}

std::vector<uint8_t>* g_journalCopy = nullptr;
std::string g_journalPath;
void copyJournal(int point, uint32_t) {
  if (point == BT_HOOK_JOURNAL_SYNCED && g_journalCopy) *g_journalCopy = readAll(g_journalPath);
}

}  // namespace

TEST(BtreeFormat, NewStoreFilesHeaderAndPageCount) {
  TempDir dir;
  std::string path = dir.file("store.db");
  std::string journal = dir.file("store.dj");
  EXPECT_EQ(journal, BtJournalPath(path));

  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(exists(journal));
  EXPECT_EQ(0u, readAll(path).size());
  ASSERT_EQ(BT_OK, BtClose(bt));
  EXPECT_EQ(0u, readAll(path).size()) << "nothing reaches the disk before a commit";
  EXPECT_FALSE(exists(journal)) << "an empty journal is deleted at close";

  makeStore(path, 40);
  auto f = readAll(path);
  ASSERT_GE(f.size(), 1024u);
  EXPECT_EQ(0u, f.size() % 1024);
  EXPECT_EQ(0, memcmp(f.data(), kMagic, 16));
  const uint8_t expect16[] = {0x04, 0x00, 1, 1, 0, 64, 32, 32, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(&f[16], expect16, sizeof expect16));
  EXPECT_EQ(f.size() / 1024, be32(&f[28]));
  for (int i = 40; i < 100; ++i) EXPECT_EQ(0, f[size_t(i)]) << i;
  EXPECT_EQ(13, f[100]) << "page 1 holds the catalogue's table leaf";
  EXPECT_FALSE(exists(journal));
}

TEST(BtreeFormat, JournalHoldsPriorPagesAsLittleEndianNumberedRecords) {
  TempDir dir;
  std::string path = dir.file("j.db");
  makeStore(path, 60, 'a');
  auto before = readAll(path);

  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  addRows(bt, 2, 1, 60, 100, 'b');    // rewrites existing pages
  addRows(bt, 2, 61, 120, 100, 'c');  // grows the store
  std::vector<uint8_t> journal;
  g_journalCopy = &journal;
  g_journalPath = BtJournalPath(path);
  BtSetWriteHook(copyJournal);
  ASSERT_EQ(BT_OK, BtCommit(bt));
  BtSetWriteHook(nullptr);
  g_journalCopy = nullptr;
  EXPECT_EQ(0u, readAll(g_journalPath).size()) << "commit cuts the journal";
  ASSERT_EQ(BT_OK, BtClose(bt));

  const size_t rec = 1024 + 8;
  ASSERT_GT(journal.size(), 0u);
  ASSERT_EQ(0u, journal.size() % rec);
  uint32_t oldPages = uint32_t(before.size() / 1024);
  std::set<uint32_t> journaled;
  for (size_t off = 0; off < journal.size(); off += rec) {
    uint32_t n = uint32_t(journal[off]) | (uint32_t(journal[off + 1]) << 8) |
                 (uint32_t(journal[off + 2]) << 16) | (uint32_t(journal[off + 3]) << 24);
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, oldPages) << "only pages the file already held are journaled";
    EXPECT_EQ(0, memcmp(&journal[off + 4], &before[size_t(n - 1) * 1024], 1024)) << "page " << n;
    journaled.insert(n);
  }
  EXPECT_TRUE(journaled.count(1));
  EXPECT_EQ(journal.size() / rec, journaled.size());
}

TEST(BtreeFormat, LockBytePageIsSkippedWhenTheStoreGrows) {
  TempDir dir;
  std::string path = dir.file("big.db");
  makeStore(path, 1);
  // Pretend the store already has 1048576 pages: a sparse file of that length.
  const uint32_t lockPage = 0x40000000u / 1024 + 1;
  ASSERT_EQ(1048577u, lockPage);
  {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t count[4] = {0x00, 0x10, 0x00, 0x00};  // 1048576
    ASSERT_EQ(4, pwrite(fd, count, 4, 28));
    ASSERT_EQ(0, ftruncate(fd, off_t(1048576) * 1024));
    close(fd);
  }
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  uint32_t root;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &root, BT_TABLE_TREE));
  EXPECT_EQ(lockPage + 1, root);
  addRows(bt, root, 1, 3, 100, 'x');
  ASSERT_EQ(BT_OK, BtCommit(bt));
  EXPECT_EQ(lockPage + 1, BtPageCount(bt));
  ASSERT_EQ(BT_OK, BtClose(bt));

  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  uint8_t head[100], lock[1024], rootPage[1024];
  ASSERT_EQ(100, pread(fd, head, 100, 0));
  ASSERT_EQ(1024, pread(fd, lock, 1024, off_t(lockPage - 1) * 1024));
  ASSERT_EQ(1024, pread(fd, rootPage, 1024, off_t(lockPage) * 1024));
  close(fd);
  EXPECT_EQ(lockPage + 1, be32(head + 28));
  EXPECT_EQ(std::vector<uint8_t>(1024, 0), std::vector<uint8_t>(lock, lock + 1024));
  EXPECT_EQ(13, rootPage[0]);
  EXPECT_EQ(3u, be16(rootPage + 3));
}

TEST(BtreeFormat, PagesPastFourGibibytesKeepTheirOwnOffsets) {
  // A sparse store of 4194304 pages of 1024 bytes: the next page starts at 4 GiB, where an
  // offset cut to 32 bits would land on the header.
  TempDir dir;
  std::string path = dir.file("huge.db");
  makeStore(path, 1);
  const uint32_t far = 4194305;
  const off_t farOffset = off_t(far - 1) * 1024;
  ASSERT_EQ(off_t(1) << 32, farOffset);
  {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t count[4] = {0x00, 0x40, 0x00, 0x00};  // 4194304
    ASSERT_EQ(4, pwrite(fd, count, 4, 28));
    ASSERT_EQ(0, ftruncate(fd, farOffset));
    close(fd);
  }
  auto pageAt = [&](off_t offset) {
    std::vector<uint8_t> page(1024);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(1024, pread(fd, page.data(), 1024, offset));
    close(fd);
    return page;
  };
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  uint32_t root;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &root, BT_TABLE_TREE));
  ASSERT_EQ(far, root);
  addRows(bt, root, 1, 3, 100, 'x');
  ASSERT_EQ(BT_OK, BtCommit(bt));
  ASSERT_EQ(BT_OK, BtClose(bt));
  const std::vector<uint8_t> head = pageAt(0), old = pageAt(farOffset);
  EXPECT_EQ(0, memcmp(head.data(), kMagic, 16));
  EXPECT_EQ(far, be32(&head[28]));
  EXPECT_EQ(13, old[0]);
  EXPECT_EQ(3u, be16(&old[3]));

  // Rewriting the far page journals its prior bytes read from beyond 4 GiB.
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  addRows(bt, root, 2, 2, 100, 'y');
  std::vector<uint8_t> journal;
  g_journalCopy = &journal;
  g_journalPath = BtJournalPath(path);
  BtSetWriteHook(copyJournal);
  ASSERT_EQ(BT_OK, BtCommit(bt));
  BtSetWriteHook(nullptr);
  g_journalCopy = nullptr;
  ASSERT_EQ(BT_OK, BtClose(bt));
  const size_t rec = 1024 + 8;
  ASSERT_EQ(0u, journal.size() % rec);
  bool found = false;
  for (size_t off = 0; off < journal.size(); off += rec) {
    uint32_t n = uint32_t(journal[off]) | (uint32_t(journal[off + 1]) << 8) |
                 (uint32_t(journal[off + 2]) << 16) | (uint32_t(journal[off + 3]) << 24);
    if (n != far) continue;
    found = true;
    EXPECT_EQ(0, memcmp(&journal[off + 4], old.data(), 1024));
  }
  EXPECT_TRUE(found);

  // Played back as after a crash, the record goes back to the far page, not to page 1.
  writeAll(g_journalPath, journal);
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  EXPECT_EQ(std::string(100, 'x'), rowOf(bt, root, 2));
  ASSERT_EQ(BT_OK, BtClose(bt));
  EXPECT_EQ(old, pageAt(farOffset));
  EXPECT_EQ(0, memcmp(pageAt(0).data(), kMagic, 16));
}

TEST(BtreeFormat, StoreWithLargerPagesOpensWithItsPageSize) {
  TempDir dir;
  std::string path = dir.file("p4k.db");
  std::vector<uint8_t> page(4096, 0);
  memcpy(page.data(), kMagic, 16);
  page[16] = 0x10;  // 4096: bits 8-15
  page[17] = 0x00;
  page[18] = page[19] = 1;
  page[21] = 64;
  page[22] = page[23] = 32;
  page[31] = 1;
  page[100] = 13;
  page[105] = 0x10;  // content area starts at 4096
  writeAll(path, page);

  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  EXPECT_EQ(4096u, BtPageSize(bt));
  uint32_t root;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &root, BT_TABLE_TREE));
  addRows(bt, root, 1, 200, 100, 'q');
  ASSERT_EQ(BT_OK, BtCommit(bt));
  ASSERT_EQ(BT_OK, BtClose(bt));
  auto f = readAll(path);
  EXPECT_EQ(0u, f.size() % 4096);
  EXPECT_EQ(f.size() / 4096, be32(&f[28]));
  FileChecker chk(path);
  chk.tree(1);
  chk.tree(root);
  chk.freeList();
  EXPECT_TRUE(chk.complete()) << chk.error;
}

TEST(BtreeFormat, DamagedHeaderOpensWithoutPages) {
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"magic", 3, 'X'},       {"magic terminator", 15, '!'},
      {"byte 19", 19, 3},      {"byte 21", 21, 65},
      {"byte 22", 22, 31},     {"byte 23", 23, 33},
      {"page size", 17, 0x02}, {"page count past file", 31, 200},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.file("bad.db");
    makeStore(path, 5);
    auto f = readAll(path);
    f[c.offset] = c.value;
    writeAll(path, f);
    BtFile* bt;
    ASSERT_EQ(BT_OK, BtOpen(W(path), &bt)) << c.what;
    BtCursor* cur;
    EXPECT_EQ(BT_EMPTY, BtCursorOpen(bt, 1, nullptr, &cur)) << c.what;
    BtClose(bt);
    EXPECT_EQ(f, readAll(path)) << c.what << ": a damaged store is left as it is";
  }
}

TEST(BtreeFormat, PayloadLengthBeyondTheStoreIsDamage) {
  // One row of 20000 bytes on overflow pages.  Its length is then raised by a whole number
  // of overflow pages' worth, so the cell keeps its shape: only the claimed length is wrong.
  TempDir dir;
  std::string path = dir.file("long.db");
  {
    BtFile* bt;
    ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
    uint32_t root;
    ASSERT_EQ(BT_OK, BtCreateTree(bt, &root, BT_TABLE_TREE));
    addRows(bt, root, 1, 1, 20000, 'x');
    ASSERT_EQ(BT_OK, BtCommit(bt));
    BtClose(bt);
  }
  auto f = readAll(path);
  uint8_t* leaf = &f[1024];
  ASSERT_EQ(13, leaf[0]);
  ASSERT_EQ(1u, be16(leaf + 3));
  uint8_t* cell = leaf + be16(leaf + 8);
  auto varint3 = [](uint8_t* p, uint32_t v) {
    p[0] = uint8_t(0x80 | (v >> 14));
    p[1] = uint8_t(0x80 | ((v >> 7) & 0x7f));
    p[2] = uint8_t(v & 0x7f);
  };
  ASSERT_EQ(20000u, ((cell[0] & 0x7fu) << 14) | ((cell[1] & 0x7fu) << 7) | cell[2]);
  const uint32_t claimed = 20000 + 1950 * (1024 - 4);  // still a three-byte varint
  varint3(cell, claimed);
  writeAll(path, f);

  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  BtCursor* c;
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, 2, nullptr, &c));
  int empty = 1;
  ASSERT_EQ(BT_OK, BtFirst(c, &empty));
  ASSERT_EQ(0, empty);
  uint32_t n = 12345;
  EXPECT_EQ(BT_CORRUPT, BtDataSize(c, &n));
  EXPECT_EQ(0u, n);
  char buf[16];
  EXPECT_EQ(BT_CORRUPT, BtData(c, 0, sizeof buf, buf));
  BtCursorClose(c);
  BtClose(bt);

  // Put back, the same file reads whole again.
  varint3(cell, 20000);
  writeAll(path, f);
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  EXPECT_EQ(std::string(20000, 'x'), rowOf(bt, 2, 1));
  BtClose(bt);
}

TEST(BtreeFormat, SecondWriterIsRefused) {
  TempDir dir;
  std::string path = dir.file("one.db");
  BtFile *a, *b;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &a));
  EXPECT_EQ(BT_ERROR, BtOpen(W(path), &b));
  BtClose(a);
  ASSERT_EQ(BT_OK, BtOpen(W(path), &b));
  BtClose(b);
  EXPECT_EQ(BT_ERROR, BtOpen(L"", &b));
}

TEST(BtreeFormat, PartialJournalRecordIsCutBeforePlayback) {
  TempDir dir;
  std::string path = dir.file("p.db");
  makeStore(path, 30);
  std::vector<uint8_t> journal(4 + 1024 + 4 + 5, 0);
  journal[0] = 2;  // page 2, little-endian
  memset(&journal[4], 0x5A, 1024);
  writeAll(BtJournalPath(path), journal);

  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  BtClose(bt);
  auto f = readAll(path);
  EXPECT_EQ(std::vector<uint8_t>(1024, 0x5A),
            std::vector<uint8_t>(f.begin() + 1024, f.begin() + 2048));
  EXPECT_FALSE(exists(BtJournalPath(path)));
}

TEST(BtreeFormat, JournalRecordForPageZeroStopsPlaybackAndStaysUntilTheNextCommit) {
  TempDir dir;
  std::string path = dir.file("z.db");
  makeStore(path, 30);
  auto before = readAll(path);
  std::vector<uint8_t> journal(2 * (1024 + 8), 0);
  journal[0] = 2;
  memset(&journal[4], 0x77, 1024);  // the last record is page 0: played first, stops it
  writeAll(BtJournalPath(path), journal);

  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  EXPECT_EQ(before, readAll(path));
  EXPECT_EQ(journal.size(), readAll(BtJournalPath(path)).size());
  EXPECT_EQ(std::string(100, 'a'), rowOf(bt, 2, 7));
  addRows(bt, 2, 31, 31, 10, 'n');
  ASSERT_EQ(BT_OK, BtCommit(bt));
  EXPECT_EQ(0u, readAll(BtJournalPath(path)).size());
  BtClose(bt);
  EXPECT_FALSE(exists(BtJournalPath(path)));
}

TEST(BtreeFormat, SpilledChangesAbandonedWithoutCommitAreUndoneAtNextOpen) {
  TempDir dir;
  std::string path = dir.file("s.db");
  makeStore(path, 200, 'o');
  const uint32_t committedPages = be32(&readAll(path)[28]);

  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  addRows(bt, 2, 1, 200, 100, 'N');
  // One row per page: far more dirty pages than the cache keeps, so early ones are spilled.
  addRows(bt, 2, 201, 4400, 900, 'S');
  ASSERT_EQ(BT_OK, BtClose(bt));
  EXPECT_GT(readAll(BtJournalPath(path)).size(), 0u) << "spilled pages left their prior bytes";
  EXPECT_GT(readAll(path).size(), size_t(committedPages) * 1024);

  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  EXPECT_EQ(committedPages, BtPageCount(bt));
  for (int64_t id : {1, 100, 200}) EXPECT_EQ(std::string(100, 'o'), rowOf(bt, 2, id)) << id;
  EXPECT_EQ("", rowOf(bt, 2, 201));
  // Growing again reuses the pages beyond the header's count.
  addRows(bt, 2, 201, 260, 900, 'g');
  ASSERT_EQ(BT_OK, BtCommit(bt));
  ASSERT_EQ(BT_OK, BtClose(bt));
  FileChecker chk(path);
  chk.tree(1);
  EXPECT_EQ(260, chk.tree(2));
  chk.freeList();
  EXPECT_TRUE(chk.complete()) << chk.error;
}

namespace {

// Builds a committed store with a table tree (root 2) of 200 rows of 20 to 300 bytes, some of
// them long enough for overflow pages, and an index tree (root 3) of 200 keys.
void makeMixedStore(const std::string& path) {
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  uint32_t table, index;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &table, BT_TABLE_TREE));
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &index, BT_INDEX_TREE));
  ASSERT_EQ(2u, table);
  ASSERT_EQ(3u, index);
  BtCursor* c;
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &c));
  for (int id = 1; id <= 200; ++id) {
    std::string v(size_t(id % 7 == 0 ? 1500 : 20 + id), char('a' + id % 26));
    ASSERT_EQ(BT_OK, BtInsert(c, nullptr, id, v.data(), int(v.size()), 0, 0, 0));
  }
  BtCursorClose(c);
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, index, nullptr, &c));
  for (int i = 1; i <= 200; ++i) {
    std::string k =
        "key-" + std::to_string(i * 7919 % 1000) + std::string(size_t(i % 5 == 0 ? 900 : 10), 'k');
    ASSERT_EQ(BT_OK, BtInsert(c, k.data(), int64_t(k.size()), nullptr, 0, 0, 0, 0));
  }
  BtCursorClose(c);
  ASSERT_EQ(BT_OK, BtCommit(bt));
  ASSERT_EQ(BT_OK, BtClose(bt));
}

// Reads what a cursor stands on: key and data, as a reader of the store would.
int readCurrent(BtCursor* c) {
  int64_t nKey = 0;
  uint32_t nData = 0;
  int rc = BtKeySize(c, &nKey);
  if (!rc) rc = BtDataSize(c, &nData);
  std::vector<uint8_t> buf(65536);
  if (!rc && nKey > 0 && nKey < 65536) rc = BtKey(c, 0, uint32_t(nKey), buf.data());
  if (rc == BT_ERROR) rc = BT_OK;  // a table row has no key bytes
  if (!rc && nData > 0 && nData < 65536) rc = BtData(c, 0, nData, buf.data());
  if (rc == BT_ERROR) rc = BT_OK;  // an index entry has no data bytes
  return rc;
}

// Walks a tree in both directions and seeks into it; every call ends with a result code.
void readEveryWay(BtFile* bt, uint32_t root) {
  BtCursor* c;
  if (BtCursorOpen(bt, root, nullptr, &c)) return;
  int flag = 0;
  int steps = 0;
  if (!BtFirst(c, &flag) && !flag)
    while (steps++ < 1000 && !readCurrent(c) && !BtNext(c, &flag) && !flag) {
    }
  steps = 0;
  if (!BtLast(c, &flag) && !flag)
    while (steps++ < 1000 && !readCurrent(c) && !BtPrev(c, &flag) && !flag) {
    }
  for (int64_t id : {1, 50, 137, 200, 500}) {
    int res = 0;
    if (!BtMoveTo(c, nullptr, id, 0, &res) && !BtEof(c)) readCurrent(c);
  }
  std::string k = "key-500";
  int res = 0;
  if (!BtMoveToFirstEqual(c, k.data(), int64_t(k.size()), 0, &res) && !BtEof(c)) readCurrent(c);
  BtCursorClose(c);
}

}  // namespace

TEST(BtreeFormat, EmptiedRightmostLeafIsDamageNotAReadOutsideThePage) {
  TempDir dir;
  std::string path = dir.file("emptied.db");
  makeStore(path, 40);
  auto f = readAll(path);
  uint8_t* root = &f[1024];
  ASSERT_EQ(5, root[0]) << "the rows fill several leaves under an interior root";
  uint32_t rightmost = be32(root + 8);
  uint8_t* leaf = &f[size_t(rightmost - 1) * 1024];
  ASSERT_EQ(13, leaf[0]);
  ASSERT_GT(be16(leaf + 3), 0u);
  leaf[3] = leaf[4] = 0;  // the leaf claims no cells, its pointers and cells stay
  writeAll(path, f);

  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  BtCursor* c;
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, 2, nullptr, &c));
  int empty = 0;
  EXPECT_EQ(BT_CORRUPT, BtLast(c, &empty));
  uint32_t n = 1;
  BtDataSize(c, &n);
  EXPECT_EQ(0u, n) << "the cursor stands on no row";
  // Forward, the rows before the damaged leaf read, then the walk stops on the damage.
  ASSERT_EQ(BT_OK, BtFirst(c, &empty));
  int rows = 0, end = 0, rc = BT_OK;
  while (!(rc = readCurrent(c)) && !(rc = BtNext(c, &end)) && !end) ++rows;
  EXPECT_EQ(BT_CORRUPT, rc);
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 40);
  BtCursorClose(c);
  BtClose(bt);
}

namespace {

// The store's bytes with one to eight of them (past the file header) changed, page headers
// favoured.
std::vector<uint8_t> damagedCopy(const std::vector<uint8_t>& good, std::mt19937& rng) {
  auto f = good;
  int hits = 1 + int(rng() % 8);
  for (int i = 0; i < hits; ++i) {
    size_t at = 100 + rng() % (f.size() - 100);
    if (rng() % 3 == 0) at = (at / 1024) * 1024 + rng() % 16;
    if (at < 100) at += 100;
    f[at] = uint8_t(rng() % 4 == 0 ? 0 : rng());
  }
  return f;
}

}  // namespace

TEST(BtreeFormat, SeededDamageToAnyPageNeverReadsOutsideIt) {
  // Readers of a store damaged at random: one to eight bytes of the tree pages overwritten,
  // then both trees walked both ways and searched.  Each call ends with a result code; the
  // sanitizer build proves no read left a page.  TAVLEN_FUZZ_ROUNDS runs a longer pass.
  TempDir dir;
  std::string clean = dir.file("clean.db"), path = dir.file("damaged.db");
  makeMixedStore(clean);
  const auto good = readAll(clean);
  ASSERT_GT(good.size(), 10u * 1024);
  const char* env = std::getenv("TAVLEN_FUZZ_ROUNDS");
  const int rounds = env ? std::atoi(env) : 100;
  std::mt19937 rng(20261213);
  for (int round = 0; round < rounds; ++round) {
    const auto f = damagedCopy(good, rng);
    writeAll(path, f);
    BtFile* bt;
    ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
    readEveryWay(bt, 2);
    readEveryWay(bt, 3);
    BtClose(bt);
  }
}

TEST(BtreeFormat, SeededDamageToAnyPageNeverLetsAWriteReadOutsideIt) {
  // Writers on a store damaged as above: rows and keys (some with overflow pages) inserted
  // and deleted until a call reports the damage, so that pages split, merge and rebalance
  // from damaged cells.  Each call ends with a result code; the sanitizer build proves that
  // no cell was copied from or to outside its page.
  TempDir dir;
  std::string clean = dir.file("clean.db"), path = dir.file("damaged.db");
  makeMixedStore(clean);
  const auto good = readAll(clean);
  const char* env = std::getenv("TAVLEN_FUZZ_ROUNDS");
  const int rounds = env ? std::atoi(env) : 60;
  std::mt19937 rng(20261214);
  for (int round = 0; round < rounds; ++round) {
    const auto f = damagedCopy(good, rng);
    writeAll(path, f);
    BtFile* bt;
    ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
    for (uint32_t root : {2u, 3u}) {
      BtCursor* c;
      if (BtCursorOpen(bt, root, nullptr, &c)) continue;
      int rc = BT_OK;
      for (int op = 0; op < 200 && rc == BT_OK; ++op) {
        const bool del = rng() % 3 == 0;
        const size_t len = rng() % 6 == 0 ? 1200 + rng() % 2000 : rng() % 200;
        int res = 0;
        if (root == 2) {
          int64_t id = int64_t(rng() % 400);
          std::string v(len, 'w');
          rc = del ? BtMoveTo(c, nullptr, id, 0, &res)
                   : BtInsert(c, nullptr, id, v.data(), int(v.size()), 0, 0, 0);
        } else {
          std::string k = "key-" + std::to_string(rng() % 1000) + std::string(len, 'z');
          rc = del ? BtMoveTo(c, k.data(), int64_t(k.size()), 0, &res)
                   : BtInsert(c, k.data(), int64_t(k.size()), nullptr, 0, 0, 0, 0);
        }
        if (del && rc == BT_OK && res == 0) rc = BtDelete(c);
      }
      BtCursorClose(c);
    }
    BtClose(bt);  // the changes are abandoned: the next round starts from its own copy
  }
}
