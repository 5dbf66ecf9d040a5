// Tree operations of the store engine checked against in-memory models, with the committed
// file walked by an independent checker after every round.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "btree_test_util.h"
#include "common/BTreeEngine.h"

using namespace VurUrar;
using namespace btree_test;

namespace {

// Bytes first, then the shorter key first: the same order as std::string's, so a std::set can
// serve as the model of the index.
int memCompare(int n1, const unsigned char* k1, int n2, const unsigned char* k2) {
  int c = memcmp(k1, k2, size_t(std::min(n1, n2)));
  return c ? c : n1 - n2;
}

// Compares only the first 4 bytes: lets several entries compare equal.
int prefixCompare(int n1, const unsigned char* k1, int n2, const unsigned char* k2) {
  // The lengths are ignored; both keys need at least 4 bytes.
  return memcmp(k1, k2, 4);
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  // The cast keeps the low byte of each number, so any value occurs, zero included, and nothing
  // may treat the data as text.
  for (auto& ch : s) ch = char(rng());
  return s;
}

// Walks a table tree from either end and returns its rows. The map would hide a wrong order by
// sorting, so the order of the ids is checked during the walk.
std::map<int64_t, std::string> scanTable(BtCursor* c, bool backwards = false) {
  std::map<int64_t, std::string> out;
  int flag = 0;
  EXPECT_EQ(BT_OK, backwards ? BtLast(c, &flag) : BtFirst(c, &flag));
  int64_t prev = 0;
  bool first = true;
  while (!flag) {
    int64_t key;
    uint32_t n;
    EXPECT_EQ(BT_OK, BtKeySize(c, &key));
    EXPECT_EQ(BT_OK, BtDataSize(c, &n));
    std::string v(n, '\0');
    // An empty row has no bytes to fetch.
    if (n) {
      EXPECT_EQ(BT_OK, BtData(c, 0, n, &v[0]));
    }
    // The first row has nothing before it; comparing it with the initial 0 would fail for negative
    // ids.
    if (!first) {
      EXPECT_TRUE(backwards ? key < prev : key > prev);
    }
    first = false;
    prev = key;
    out[key] = v;
    EXPECT_EQ(BT_OK, backwards ? BtPrev(c, &flag) : BtNext(c, &flag));
  }
  return out;
}

// The vector keeps the order of the walk, so comparing it with the sorted model checks order and
// content together.
std::vector<std::string> scanIndex(BtCursor* c) {
  std::vector<std::string> out;
  int flag = 0;
  EXPECT_EQ(BT_OK, BtFirst(c, &flag));
  while (!flag) {
    int64_t n;
    EXPECT_EQ(BT_OK, BtKeySize(c, &n));
    std::string k(size_t(n), '\0');
    EXPECT_EQ(BT_OK, BtKey(c, 0, uint32_t(n), &k[0]));
    out.push_back(k);
    EXPECT_EQ(BT_OK, BtNext(c, &flag));
  }
  return out;
}

// Walks the trees and the free list of the file on disk, so changes have to be committed first.
// The counts come in the order of the roots; with {1, table, index} the table's is counts[1].
void checkFile(const std::string& path, const std::vector<uint32_t>& roots,
               std::vector<long>* counts = nullptr) {
  FileChecker chk(path);
  for (uint32_t r : roots) {
    long n = chk.tree(r);
    if (counts) counts->push_back(n);
  }
  chk.freeList();
  EXPECT_TRUE(chk.complete()) << chk.error;
}

}  // namespace

TEST(BtreeEngine, TableAndIndexTreesFollowTheirModelsAcrossCommitsAndReopen) {
  TempDir dir;
  std::string path = dir.file("model.db");
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  uint32_t table = 0, index = 0;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &table, BT_TABLE_TREE));
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &index, BT_INDEX_TREE));
  BtCursor *tc, *ic;
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &tc));
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, index, memCompare, &ic));

  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240611);
  std::map<int64_t, std::string> rows;
  std::set<std::string> keys;
  for (int round = 0; round < 6; ++round) {
    for (int op = 0; op < 2500; ++op) {
      unsigned r = rng() % 100;
      // Mostly short rows, some that spill to overflow pages, negative ids too.
      size_t len = (rng() % 20 == 0) ? 900 + rng() % 5000 : rng() % 120;
      // Of 100 draws about 45 insert rows, 25 delete rows, 18 insert index entries and 12 delete
      // them, so both trees grow while pages also empty. With no rows left, a row deletion becomes
      // an index insertion.
      if (r < 45) {
        // Ids run from -200 to 3799, few enough for repeats; an insert on an existing id replaces
        // its row, as the assignment to the model does.
        int64_t id = int64_t(rng() % 4000) - 200;
        std::string v = randomBytes(rng, len);
        ASSERT_EQ(BT_OK, BtInsert(tc, nullptr, id, v.data(), int(v.size()), 0, 0, 0));
        rows[id] = v;
      } else if (r < 70 && !rows.empty()) {
        // Takes the first id at or after a random one, starting over at the smallest, so the row
        // exists and the search must answer 0.
        auto it = rows.lower_bound(int64_t(rng() % 4000) - 200);
        if (it == rows.end()) it = rows.begin();
        int res = 1;
        ASSERT_EQ(BT_OK, BtMoveTo(tc, nullptr, it->first, 0, &res));
        ASSERT_EQ(0, res);
        ASSERT_EQ(BT_OK, BtDelete(tc));
        rows.erase(it);
      } else if (r < 88) {
        // Nine in ten entries have 1 to 40 bytes; the others have 401 to 3400, which can exceed a
        // whole page.
        std::string k = randomBytes(rng, 1 + (rng() % 10 == 0 ? 400 + rng() % 3000 : rng() % 40));
        ASSERT_EQ(BT_OK, BtInsert(ic, k.data(), int64_t(k.size()), nullptr, 0, 0, 0, 0));
        keys.insert(k);
      } else if (!keys.empty()) {
        auto it = keys.lower_bound(randomBytes(rng, 3));
        if (it == keys.end()) it = keys.begin();
        int res = 1;
        ASSERT_EQ(BT_OK, BtMoveTo(ic, it->data(), int64_t(it->size()), 0, &res));
        ASSERT_EQ(0, res);
        ASSERT_EQ(BT_OK, BtDelete(ic));
        keys.erase(it);
      }
    }
    // Both scans run before the commit, so they show that the cursor sees changes not yet written
    // to the file.
    ASSERT_EQ(rows, scanTable(tc));
    ASSERT_EQ(rows, scanTable(tc, true));
    ASSERT_EQ(std::vector<std::string>(keys.begin(), keys.end()), scanIndex(ic));
    ASSERT_EQ(BT_OK, BtCommit(bt));
    std::vector<long> counts;
    checkFile(path, {1, table, index}, &counts);
    EXPECT_EQ(long(rows.size()), counts[1]);
    EXPECT_EQ(long(keys.size()), counts[2]);
  }
  ASSERT_EQ(BT_OK, BtClose(bt));

  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  // Root page numbers remain valid in the reopened file, but cursors belong to the closed handle
  // and must be opened anew.
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &tc));
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, index, memCompare, &ic));
  EXPECT_EQ(rows, scanTable(tc));
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), scanIndex(ic));

  // Emptying both trees gives every page back to the free list.
  int changes = 0;
  ASSERT_EQ(BT_OK, BtClearTree(bt, table, &changes));
  EXPECT_EQ(int(rows.size()), changes);
  ASSERT_EQ(BT_OK, BtClearTree(bt, index, nullptr));
  ASSERT_EQ(BT_OK, BtCommit(bt));
  int empty = 0;
  // Clearing keeps the root page, so a cursor can still be used on the emptied tree.
  ASSERT_EQ(BT_OK, BtFirst(tc, &empty));
  EXPECT_EQ(1, empty);
  ASSERT_EQ(BT_OK, BtClose(bt));
  FileChecker chk(path);
  chk.tree(1);
  chk.tree(table);
  chk.tree(index);
  chk.freeList();
  EXPECT_TRUE(chk.complete()) << chk.error;
  // Only page 1 and the two roots stay in use; the number at offset 36 of the header counts the
  // free pages.
  EXPECT_EQ(chk.nPage - 3, be32(&chk.f[36]));
}

TEST(BtreeEngine, SequentialAppendsAndFullDeleteKeepTheFileConsistent) {
  TempDir dir;
  std::string path = dir.file("seq.db");
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  uint32_t table;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &table, BT_TABLE_TREE));
  BtCursor* c;
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &c));
  std::string v(100, 'x');
  for (int64_t id = 1; id <= 20000; ++id) {
    int empty;
    ASSERT_EQ(BT_OK, BtLast(c, &empty));
    // BtLast has left the cursor on the largest key, and the final -1 says that this key is
    // smaller than the new one. An empty tree has no such position, so it gets 0. The 1 before it
    // marks an append.
    ASSERT_EQ(BT_OK, BtInsert(c, nullptr, id, v.data(), int(v.size()), 0, 1, empty ? 0 : -1));
  }
  ASSERT_EQ(BT_OK, BtCommit(bt));
  std::vector<long> counts;
  checkFile(path, {1, table}, &counts);
  EXPECT_EQ(20000, counts[1]);
  // Delete every other row, then the rest from the front.
  for (int64_t id = 2; id <= 20000; id += 2) {
    int res;
    ASSERT_EQ(BT_OK, BtMoveTo(c, nullptr, id, 0, &res));
    ASSERT_EQ(0, res);
    ASSERT_EQ(BT_OK, BtDelete(c));
  }
  ASSERT_EQ(BT_OK, BtCommit(bt));
  counts.clear();
  checkFile(path, {1, table}, &counts);
  EXPECT_EQ(10000, counts[1]);
  int empty = 0;
  while (true) {
    // Each pass looks for the first row again, because the deletion may have merged pages under
    // the cursor.
    ASSERT_EQ(BT_OK, BtFirst(c, &empty));
    if (empty) break;
    ASSERT_EQ(BT_OK, BtDelete(c));
  }
  ASSERT_EQ(BT_OK, BtCommit(bt));
  counts.clear();
  checkFile(path, {1, table}, &counts);
  EXPECT_EQ(0, counts[1]);
  ASSERT_EQ(BT_OK, BtClose(bt));
}

TEST(BtreeEngine, FirstEqualFindsTheLeftmostOfEqualEntries) {
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(L":memory:", &bt));
  uint32_t index;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &index, BT_INDEX_TREE));
  BtCursor* c;
  // A full order for inserting, a prefix order for searching.
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, index, memCompare, &c));
  for (int group = 0; group < 40; ++group) {
    for (int j = 0; j < 60; ++j) {
      unsigned char k[24];
      memset(k, 0, sizeof k);
      // Byte 3 is the group, inside the 4-byte prefix, and byte 4 the place within it. A group's
      // 60 entries of 24 bytes take 1440 bytes, more than one 1024-byte page, so equal entries
      // spread over several pages.
      k[3] = uint8_t(group);
      k[4] = uint8_t(j);
      memset(k + 5, 'p', sizeof k - 5);
      ASSERT_EQ(BT_OK, BtInsert(c, k, sizeof k, nullptr, 0, 0, 0, 0));
    }
  }
  BtCursor* p;
  // A second order on the same tree works only because it agrees with the first: entries sorted by
  // all bytes are sorted by their first 4 too.
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, index, prefixCompare, &p));
  for (int group : {0, 1, 17, 39}) {
    unsigned char key[4] = {0, 0, 0, uint8_t(group)};
    int res = 1;
    ASSERT_EQ(BT_OK, BtMoveToFirstEqual(p, key, 4, 0, &res));
    ASSERT_EQ(0, res);
    unsigned char got[24];
    ASSERT_EQ(BT_OK, BtKey(p, 0, sizeof got, got));
    EXPECT_EQ(group, got[3]);
    // Place 0 is the leftmost of the 60; a plain search could stop at any of them.
    EXPECT_EQ(0, got[4]) << "group " << group;
  }
  unsigned char missing[4] = {0, 0, 0, 200};
  int res = 0;
  ASSERT_EQ(BT_OK, BtMoveToFirstEqual(p, missing, 4, 0, &res));
  // Group 200 lies past the last one, 39, so the result must be nonzero, not a match.
  EXPECT_NE(0, res);
  BtClose(bt);
}

TEST(BtreeEngine, CursorOnTheSameTreeFindsItsPlaceAfterAnotherCursorChangesIt) {
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(L":memory:", &bt));
  uint32_t t;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &t, BT_TABLE_TREE));
  BtCursor *a, *b;
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, t, nullptr, &a));
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, t, nullptr, &b));
  std::string v(200, 'v');
  for (int64_t id = 1; id <= 100; id += 2)
    ASSERT_EQ(BT_OK, BtInsert(a, nullptr, id, v.data(), 200, 0, 0, 0));
  int res;
  ASSERT_EQ(BT_OK, BtMoveTo(b, nullptr, 51, 0, &res));
  ASSERT_EQ(0, res);
  // Inserts that split pages, and the deletion of b's own row.
  for (int64_t id = 2; id <= 100; id += 2)
    ASSERT_EQ(BT_OK, BtInsert(a, nullptr, id, v.data(), 200, 0, 0, 0));
  int64_t key;
  // The splits made through a have moved rows to other pages, yet b must still stand on 51.
  ASSERT_EQ(BT_OK, BtKeySize(b, &key));
  EXPECT_EQ(51, key);
  ASSERT_EQ(BT_OK, BtMoveTo(a, nullptr, 51, 0, &res));
  ASSERT_EQ(BT_OK, BtDelete(a));
  int end;
  // With its own row deleted, b must step to 52, neither skipping it nor reporting the end.
  ASSERT_EQ(BT_OK, BtNext(b, &end));
  ASSERT_EQ(0, end);
  ASSERT_EQ(BT_OK, BtKeySize(b, &key));
  EXPECT_EQ(52, key);
  BtClose(bt);
}

TEST(BtreeEngine, FreedPagesBecomeTrunksOnceTheFirstTrunkIsFull) {
  TempDir dir;
  std::string path = dir.file("free.db");
  BtFile* bt;
  ASSERT_EQ(BT_OK, BtOpen(W(path), &bt));
  // With 1024-byte pages a trunk takes U/4-8 = 248 leaves before a new trunk starts.
  std::vector<uint32_t> roots;
  for (int i = 0; i < 260; ++i) {
    uint32_t r;
    ASSERT_EQ(BT_OK, BtCreateTree(bt, &r, BT_TABLE_TREE));
    // These trees stay in use, so the check at the end needs their roots to account for their
    // pages.
    roots.push_back(r);
  }
  ASSERT_EQ(BT_OK, BtCommit(bt));
  uint32_t big;
  ASSERT_EQ(BT_OK, BtCreateTree(bt, &big, BT_TABLE_TREE));
  BtCursor* c;
  ASSERT_EQ(BT_OK, BtCursorOpen(bt, big, nullptr, &c));
  // Two rows of 600 bytes exceed a 1024-byte page, so each row fills a leaf of its own.
  std::string v(600, 'z');
  for (int64_t id = 1; id <= 251; ++id)
    ASSERT_EQ(BT_OK, BtInsert(c, nullptr, id, v.data(), 600, 0, 0, 0));
  ASSERT_EQ(BT_OK, BtCommit(bt));
  // Emptying the big tree frees its 250-odd pages: the first freed page is a trunk, the
  // next 248 are its leaves, then the next freed page opens a new trunk.
  ASSERT_EQ(BT_OK, BtClearTree(bt, big, nullptr));
  ASSERT_EQ(BT_OK, BtCommit(bt));
  BtClose(bt);
  auto f = readAll(path);
  // The file header holds the first trunk's page number at offset 32 and the total of free pages
  // at 36.
  uint32_t firstTrunk = be32(&f[32]);
  uint32_t nFree = be32(&f[36]);
  // One trunk and its 248 leaves make 249, so any more means that a second trunk exists.
  ASSERT_GT(nFree, 249u);
  const uint8_t* t = &f[size_t(firstTrunk - 1) * 1024];
  // A trunk begins with the number of the next trunk, then its leaf count. The newest trunk heads
  // the chain, so the full one comes second.
  uint32_t nextTrunk = be32(t);
  ASSERT_NE(0u, nextTrunk);
  EXPECT_EQ(248u, be32(&f[size_t(nextTrunk - 1) * 1024 + 4]));
  // With 255 free pages, for example, the newer trunk would hold 5 leaves.
  EXPECT_EQ(nFree - 250, be32(t + 4));  // two trunks and 248 leaves of the older one
  roots.push_back(1);
  roots.push_back(big);
  checkFile(path, roots);
}
