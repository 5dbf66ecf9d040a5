// Domains, indexes and the catalogue of the store; task records on top of them.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "btree_test_util.h"
#include "common/BTree.h"
#include "common/BTreeTask.h"
#include "common/StoreReset.h"

using namespace VurUrar;
using namespace btree_test;

namespace {

// Rows are "<8-byte key><value>"; the key index orders by the 8-byte key.
int keyCompare(int n1, const unsigned char* k1, int n2, const unsigned char* k2) {
  // The lengths are ignored, so both sides must have 8 readable bytes. Whatever follows the key in
  // an index entry does not affect the order.
  return memcmp(k1, k2, 8);
}
void keyOf(int len, const unsigned char* row, int& keyLen, unsigned char* key) {
  // A row shorter than 8 bytes gives only the bytes it has, so the copy stays inside the row.
  keyLen = len < 8 ? len : 8;
  memcpy(key, row, size_t(keyLen));
}

std::string row(const std::string& key8, const std::string& value) { return key8 + value; }
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Exposes the catalogue record builder.
struct CatalogueProbe : CBTree {
  // Returns the record's length; the bytes stay in the domain's own buffer, where the test reads
  // them through GetBuffer(0).
  int Record(CBtreeDomain* d) { return CodecDomain(d); }
};

}  // namespace

// A domain without a key index: rows are addressed by id alone, with a null key and the id in the
// place of the key length.
TEST(BtreeDomain, AppendEnumerateAndIdsFromTheLargest) {
  CBTree db;
  ASSERT_EQ(0, db.Open(L""));
  ASSERT_EQ(0, db.CreateDomain(L"rows", nullptr, nullptr));
  CBtreeDomain* d = db.GetDomain(L"rows");
  ASSERT_NE(nullptr, d);
  unsigned int len = 0;
  int64_t id = 0;
  EXPECT_EQ(nullptr, d->First(len, &id));
  uint64_t got = 0;
  for (int i = 1; i <= 5; ++i) {
    std::string v = "row" + std::to_string(i);
    ASSERT_EQ(0, d->Add(int(v.size()), U(v), &got));
    EXPECT_EQ(uint64_t(i), got);
  }
  ASSERT_EQ(0, d->Delete(5, nullptr, nullptr));
  ASSERT_EQ(0, d->Add(3, U(std::string("new")), &got));
  // The next id is the largest present plus one. With row 5 deleted the largest is 4, so 5 is
  // given out again.
  EXPECT_EQ(5u, got);
  // Deleting a row that does not exist still answers 0.
  EXPECT_EQ(0, d->Delete(0, nullptr, nullptr));

  std::vector<int64_t> ids;
  for (auto r = d->First(len, &id); r; r = d->Next(len, &id)) ids.push_back(id);
  EXPECT_EQ((std::vector<int64_t>{1, 2, 3, 4, 5}), ids);
  // Asked twice, because running off the end must leave the enumeration there and not start it
  // over.
  EXPECT_EQ(nullptr, d->Next(len, &id));
  EXPECT_EQ(nullptr, d->Next(len, &id));
  ids.clear();
  for (auto r = d->Last(len, &id); r; r = d->Prev(len, &id)) ids.push_back(id);
  EXPECT_EQ((std::vector<int64_t>{5, 4, 3, 2, 1}), ids);
  auto r = d->Get(5, nullptr, len, &id);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ("new", std::string(reinterpret_cast<const char*>(r), len));
  EXPECT_EQ(nullptr, d->Get(9, nullptr, len, &id));
}

TEST(BtreeDomain, ArgumentChecksOfCreation) {
  CBTree db;
  ASSERT_EQ(0, db.Open(L""));
  EXPECT_EQ(1, db.CreateDomain(L"", nullptr, nullptr));
  // The comparison and the key maker come as a pair or not at all; one without the other is a bad
  // argument, code 1.
  EXPECT_EQ(1, db.CreateDomain(L"half", keyCompare, nullptr));
  EXPECT_EQ(1, db.CreateDomain(L"half", nullptr, keyOf));
  ASSERT_EQ(0, db.CreateDomain(L"a", nullptr, nullptr));
  // 103 is the answer for a name already taken, 102 for a domain that does not exist.
  EXPECT_EQ(103, db.CreateDomain(L"a", nullptr, nullptr));
  EXPECT_EQ(102, db.CreateIndex(L"nobody", L"idx", keyCompare, keyOf));
  EXPECT_EQ(1, db.CreateIndex(L"a", L"", keyCompare, keyOf));
  EXPECT_EQ(1, db.CreateIndex(L"a", L"idx", nullptr, keyOf));
  CBTree closed;
  EXPECT_EQ(1, closed.Flush());
  EXPECT_EQ(0, closed.IsOpen());
}

TEST(BtreeDomain, CatalogueRecordLayout) {
  CatalogueProbe db;
  ASSERT_EQ(0, db.Open(L""));
  ASSERT_EQ(0, db.CreateDomain(L"abcde", keyCompare, keyOf));
  CBtreeDomain* d = db.GetDomain(L"abcde");
  // 19 bytes: 1 for the kind, 2 for the name's byte length, 10 for five UTF-16 characters, 2 for
  // an empty parent name and 4 for the root page.
  ASSERT_EQ(19, db.Record(d));
  const unsigned char* b = d->GetBuffer(0);
  const unsigned char expect[] = {0, 10, 0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 0, 0};
  EXPECT_EQ(0, memcmp(b, expect, sizeof expect));
  // The root page number is stored low byte first.
  uint32_t root =
      uint32_t(b[15]) | (uint32_t(b[16]) << 8) | (uint32_t(b[17]) << 16) | (uint32_t(b[18]) << 24);
  EXPECT_EQ(d->GetRoot(), root);

  CBtreeDomain* k = db.GetDomain(L"abcde:key");
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(19 + 8 + 10, db.Record(k));  // ":key" in the name, "abcde" as parent
  // The leading byte tells an index (1) from a plain domain (0).
  EXPECT_EQ(1, k->GetBuffer(0)[0]);

  // The catalogue lists both, in creation order.
  CBtreeDomain* schema = db.GetDomain(L":schema");
  unsigned int len;
  int64_t id;
  auto r1 = schema->First(len, &id);
  ASSERT_NE(nullptr, r1);
  EXPECT_EQ(1, id);
  EXPECT_EQ(19u, len);
  auto r2 = schema->Next(len, &id);
  ASSERT_NE(nullptr, r2);
  EXPECT_EQ(2, id);
  EXPECT_EQ(37u, len);
}

TEST(BtreeDomain, KeyedRowsSurviveReopenAndFollowTheirIndex) {
  TempDir dir;
  std::wstring path = W(dir.file("keyed.db"));
  {
    // The inner scope ends this store object before the same file is opened again below.
    CBTree db;
    ASSERT_EQ(0, db.Open(path));
    ASSERT_EQ(0, db.CreateDomain(L"files", keyCompare, keyOf));
    CBtreeDomain* d = db.GetDomain(L"files");
    int64_t id = 0;
    ASSERT_EQ(0, d->Add(8, U("key00001"), 13, U(row("key00001", "first")), &id, 0));
    EXPECT_EQ(1, id);
    ASSERT_EQ(0, d->Add(8, U("key00002"), 14, U(row("key00002", "second")), &id, 0));
    EXPECT_EQ(2, id);
    // The last argument decides about an existing key: 0 refuses it with 103, 1 replaces the row
    // and keeps its id.
    EXPECT_EQ(103, d->Add(8, U("key00001"), 13, U(row("key00001", "again")), &id, 0));
    ASSERT_EQ(0, d->Add(8, U("key00001"), 16, U(row("key00001", "replaced")), &id, 1));
    EXPECT_EQ(1, id);
    // Without a key the first argument is the row id itself: 2 is taken, and a negative one is
    // refused as an argument.
    EXPECT_EQ(103, d->Add(2, nullptr, 3, U(std::string("xyz")), &id, 0)) << "row 2 exists";
    EXPECT_EQ(1, d->Add(-1, nullptr, 3, U(std::string("xyz")), &id, 0));
    ASSERT_EQ(0, db.Flush());
    db.Close();
    EXPECT_EQ(nullptr, db.GetDomain(L"files"));
  }
  CBTree db;
  ASSERT_EQ(0, db.Open(path));
  CBtreeDomain* d = db.GetDomain(L"files");
  ASSERT_NE(nullptr, d);
  CBtreeDomain* k = db.GetDomain(L"files:key");
  ASSERT_NE(nullptr, k);
  unsigned int len;
  int64_t id;
  EXPECT_EQ(nullptr, d->FindFirst(8, U("key00002"), len, &id, nullptr))
      << "no order until it is given";
  // The file keeps no functions, so a reopened domain needs its comparison and key maker again
  // before any lookup by key.
  ASSERT_EQ(0, d->SetKeyOperator(keyCompare, keyOf));
  // A null index means the domain's own key index.
  auto r = d->FindFirst(8, U("key00001"), len, &id, nullptr);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(1, id);
  EXPECT_EQ("key00001replaced", std::string(reinterpret_cast<const char*>(r), len));
  r = d->Get(8, U("key00002"), len, &id);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(2, id);

  // A key change moves the row in the index; the old key is gone.
  ASSERT_EQ(0, d->UpdateWithKeyChange(14, U(row("key00009", "second")), 2));
  EXPECT_EQ(nullptr, d->Get(8, U("key00002"), len, &id));
  ASSERT_NE(nullptr, d->Get(8, U("key00009"), len, &id));
  EXPECT_EQ(2, id);
  // The id must name an existing row; this call updates and does not insert.
  EXPECT_EQ(102, d->UpdateWithKeyChange(14, U(row("key00007", "absent")), 77));

  // Index enumeration yields whole entries: key, varint id, varint length.
  auto e = k->First(len, &id);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(10u, len);
  // For an index domain the id output carries the entry's size, 10, and not the row id, which is
  // inside the entry.
  EXPECT_EQ(10, id);
  EXPECT_EQ(0, memcmp(e, "key00001", 8));
  EXPECT_EQ(1, e[8]);
  // The last byte is the size of the id's varint, 1 for id 1. It is not the size of the row, which
  // has 16 bytes.
  EXPECT_EQ(1, e[9]);

  ASSERT_EQ(0, d->Delete(8, U("key00001"), nullptr));
  // Deletion by key must remove both the row and its index entry, so it is looked up by id and by
  // key.
  EXPECT_EQ(nullptr, d->Get(1, nullptr, len, &id));
  EXPECT_EQ(nullptr, d->Get(8, U("key00001"), len, &id));
  ASSERT_EQ(0, d->Clear());
  EXPECT_EQ(nullptr, d->First(len, &id));
  // Clearing the domain empties its index along with it.
  EXPECT_EQ(nullptr, k->First(len, &id));
}

TEST(BtreeDomain, FindNextWalksRowsSharingAKeyThroughASecondIndex) {
  CBTree db;
  ASSERT_EQ(0, db.Open(L""));
  ASSERT_EQ(0, db.CreateDomain(L"log", nullptr, nullptr));
  // Entries of the second index order by the 4-byte group, then by row id.
  auto cmp = [](int n1, const unsigned char* k1, int n2, const unsigned char* k2) -> int {
    int c = memcmp(k1, k2, 4);
    // A second key of just 4 bytes is a search key: it equals every entry of its group, which is
    // what lets FindFirst and FindNext match many rows.
    if (c || n2 == 4) return c;
    // Between two whole entries the bytes after the group decide, so rows that share a group
    // remain distinct entries.
    c = memcmp(k1 + 4, k2 + 4, size_t(std::min(n1, n2) - 4));
    return c ? c : n1 - n2;
  };
  auto maker = [](int len, const unsigned char* r, int& k, unsigned char* key) {
    k = 4;
    memcpy(key, r, 4);
  };
  ASSERT_EQ(0, db.CreateIndex(L"log", L"log:group", cmp, maker));
  CBtreeDomain* d = db.GetDomain(L"log");
  CBtreeDomain* g = db.GetDomain(L"log:group");
  uint64_t id;
  for (int i = 0; i < 300; ++i) {
    // Row 4 becomes "BBBB4", since 4 % 3 is 1; 300 rows give 100 to each group.
    std::string r = (i % 3 == 0 ? "AAAA" : i % 3 == 1 ? "BBBB" : "CCCC") + std::to_string(i);
    ASSERT_EQ(0, d->Add(int(r.size()), U(r), &id));
  }
  unsigned int len;
  int64_t rid;
  int count = 0;
  // The same key and index go to both calls, and the walk ends with null at the first entry
  // outside the group.
  for (auto r = d->FindFirst(4, U("BBBB"), len, &rid, g); r;
       r = d->FindNext(4, U("BBBB"), len, &rid, g)) {
    EXPECT_EQ(0, memcmp(r, "BBBB", 4));
    count++;
  }
  EXPECT_EQ(100, count);
  // A group that is absent gives null, not the nearest entry.
  EXPECT_EQ(nullptr, d->FindFirst(4, U("ZZZZ"), len, &rid, g));
}

TEST(BtreeDomain, OpeningAFileThatIsNoStoreRaisesWithCodeZero) {
  TempDir dir;
  std::string path = dir.file("junk.db");
  std::vector<uint8_t> junk(3000, 0x41);
  // 16 bytes are the 15 characters and the terminating zero.
  memcpy(junk.data(), "Ombrix Data 108", 16);  // the mark alone; the rest is damaged
  writeAll(path, junk);
  CBTree db;
  try {
    db.Open(W(path));
    FAIL() << "no exception";
  } catch (const CBTreeException& e) {
    EXPECT_EQ(0, e.GetCode());
    EXPECT_EQ(L"src\\BTree", e.GetFile());
    EXPECT_GT(e.GetLine(), 0);
  }
  // The failed open must not have changed a byte of the file.
  EXPECT_EQ(junk, readAll(path));
}

TEST(BtreeDomain, ManyRowsWithIndexMatchAModel) {
  TempDir dir;
  std::wstring path = W(dir.file("many.db"));
  // The fixed seed makes each run perform the same operations.
  std::mt19937 rng(99);
  std::map<std::string, std::string> model;  // key -> value
  CBTree db;
  ASSERT_EQ(0, db.Open(path));
  ASSERT_EQ(0, db.CreateDomain(L"m", keyCompare, keyOf));
  CBtreeDomain* d = db.GetDomain(L"m");
  for (int i = 0; i < 3000; ++i) {
    char key[9];
    // Only 1500 different keys for 3000 rounds, so replacements and deletions often meet a row
    // that is present.
    snprintf(key, sizeof key, "%08u", unsigned(rng() % 1500));
    std::string v(rng() % 300, char('a' + rng() % 26));
    int64_t id;
    if (rng() % 4 == 0) {
      // The result is not checked, as the key may be absent; erasing it from the model is then a
      // no-op too.
      d->Delete(8, U(key), nullptr);
      model.erase(key);
    } else {
      std::string r = row(key, v);
      ASSERT_EQ(0, d->Add(8, U(key), int(r.size()), U(r), &id, 1));
      model[key] = v;
    }
  }
  ASSERT_EQ(0, db.Flush());
  for (auto& kv : model) {
    unsigned int len;
    int64_t id;
    auto r = d->Get(8, U(kv.first), len, &id);
    ASSERT_NE(nullptr, r) << kv.first;
    EXPECT_EQ(row(kv.first, kv.second), std::string(reinterpret_cast<const char*>(r), len));
  }
  unsigned int len;
  int64_t id;
  size_t n = 0;
  for (auto r = d->First(len, &id); r; r = d->Next(len, &id)) n++;
  // The lookups above would miss rows that should have been deleted; the count finds them.
  EXPECT_EQ(model.size(), n);
}

// ---- task records ------------------------------------------------------------------------------

TEST(BtreeTask, RowLayoutOfARecord) {
  CBTree db;
  ASSERT_EQ(0, db.Open(L""));
  ASSERT_EQ(0, db.CreateDomain(Db::Task, nullptr, nullptr));
  CBtreeDomain* d = db.GetDomain(Db::Task);
  tagTaskRecord empty;
  // An empty record takes 47 bytes: four 2-byte string lengths, three single bytes, one 4-byte
  // number and four 8-byte numbers.
  ASSERT_EQ(47, DbDomain::Codec(*d, empty));
  std::vector<unsigned char> bytes(d->GetBuffer(0), d->GetBuffer(0) + 47);
  tagTaskRecord back;
  EXPECT_EQ(1, DbDomain::Decode(47, bytes.data(), back));
  bytes.push_back(0);
  // One byte too many is refused as well: the fields must use up the row exactly.
  EXPECT_EQ(0, DbDomain::Decode(48, bytes.data(), back));

  tagTaskRecord r;
  r.s1 = L"ab";
  r.s4 = L"z";
  r.b1 = 1;
  r.b3 = 3;
  r.i1 = -2;
  r.q1 = 0x0102030405060708LL;
  r.q4 = -1;
  int n = DbDomain::Codec(*d, r);
  // Two characters add 4 bytes and one adds 2, so 53 in all.
  ASSERT_EQ(47 + 4 + 2, n);
  const unsigned char* b = d->GetBuffer(0);
  const unsigned char head[] = {4, 0, 'a',  0,    'b',  0,    0, 0, 0, 0, 2, 0, 'z', 0, 1,
                                0, 3, 0xFE, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2,   1};
  EXPECT_EQ(0, memcmp(b, head, sizeof head));
  tagTaskRecord out;
  ASSERT_EQ(1, DbDomain::Decode(n, b, out));
  EXPECT_EQ(r.s1, out.s1);
  EXPECT_EQ(r.s4, out.s4);
  EXPECT_EQ(r.i1, out.i1);
  EXPECT_EQ(r.q1, out.q1);
  // The last field lies beyond the bytes compared above, so this covers the end of the row.
  EXPECT_EQ(r.q4, out.q4);
  EXPECT_EQ(0, DbDomain::Decode(10, b, out)) << "a cut row is refused";
}

TEST(BtreeTask, ManagerOnTheAccountStore) {
  TempDir dir;
  // Must be set before the store is opened, so that its relative name resolves under the temporary
  // directory.
  setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
  CTaskDataMgr none;
  tagTaskRecord t;
  // The manager and the account store answer 1 for success and 0 for failure, the reverse of
  // CBTree's codes.
  EXPECT_EQ(0, none.Add(&t)) << "not initialised";
  {
    CVurUrarDb db;
    ASSERT_EQ(1, db.Open(L"4242.db"));
    CTaskDataMgr& mgr = CTaskDataMgr::GetSingleton();
    ASSERT_EQ(1, mgr.Initialize());
    EXPECT_EQ(0, mgr.GetTaskFirst(&t));
    EXPECT_EQ(1, mgr.Clear());
    tagTaskRecord a, b, c;
    a.s1 = L"first";
    ASSERT_EQ(1, mgr.Add(&a));
    ASSERT_EQ(1, mgr.Add(&b));
    // Add writes the id it was given back into the caller's record.
    EXPECT_EQ(1u, a.id);
    EXPECT_EQ(2u, b.id);
    EXPECT_EQ(1, mgr.Delete(1));
    EXPECT_EQ(0, mgr.Delete(-1));
    ASSERT_EQ(1, mgr.Add(&c));
    // Row 1 is gone but row 2 is still the largest, so the next id is 3 and 1 is not used again.
    EXPECT_EQ(3u, c.id);
    b.q2 = 77;
    ASSERT_EQ(1, mgr.Update(&b));
    ASSERT_EQ(1, mgr.Flush());
  }
  CVurUrarDb db;
  ASSERT_EQ(1, db.Open(L"4242.db"));
  CTaskDataMgr& mgr = CTaskDataMgr::GetSingleton();
  // The singleton outlives the first store object, so it has to be attached to the newly opened
  // one before it reads.
  ASSERT_EQ(1, mgr.ResetDb());
  std::vector<uint64_t> ids;
  for (int ok = mgr.GetTaskFirst(&t); ok; ok = mgr.GetTaskNext(&t)) {
    ids.push_back(t.id);
    if (t.id == 2) {
      EXPECT_EQ(77, t.q2);
    }
  }
  EXPECT_EQ((std::vector<uint64_t>{2, 3}), ids);
  EXPECT_EQ(1, mgr.Clear());
  EXPECT_EQ(0, mgr.GetTaskFirst(&t));
}

TEST(BtreeDomain, EmptiedRightmostLeafIsReportedAsDamageFromLastAndNext) {
  TempDir dir;
  std::string path = dir.file("rows.db");
  uint32_t root = 0;
  {
    CBTree db;
    ASSERT_EQ(0, db.Open(W(path)));
    ASSERT_EQ(0, db.CreateDomain(L"rows", nullptr, nullptr));
    CBtreeDomain* d = db.GetDomain(L"rows");
    std::string v(100, 'r');
    uint64_t id = 0;
    // 40 rows of 100 bytes cannot fit one 1024-byte page, which forces an interior root.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(0, d->Add(int(v.size()), U(v), &id));
    root = d->GetRoot();
    ASSERT_EQ(0, db.Flush());
  }
  auto f = readAll(path);
  // Pages are numbered from 1, so page p starts at byte (p - 1) * 1024.
  uint8_t* top = &f[size_t(root - 1) * 1024];
  ASSERT_EQ(5, top[0]) << "the rows fill several leaves under an interior root";
  // In an interior page the four bytes at offset 8 name the rightmost child.
  uint8_t* leaf = &f[size_t(be32(top + 8) - 1) * 1024];
  ASSERT_EQ(13, leaf[0]);
  leaf[3] = leaf[4] = 0;  // the rightmost leaf claims no cells
  writeAll(path, f);

  CBTree db;
  ASSERT_EQ(0, db.Open(W(path)));
  CBtreeDomain* d = db.GetDomain(L"rows");
  ASSERT_NE(nullptr, d);
  unsigned int len = 0;
  int64_t id = 0;
  // An empty leaf is legal only as the root of an empty tree, so Last must throw here and not
  // answer that there are no rows.
  EXPECT_THROW(d->Last(len, &id), CBTreeException);
  // Read forwards, the rows before the damaged leaf come, then the damage is reported.
  int rows = 0;
  EXPECT_THROW(
      {
        for (auto r = d->First(len, &id); r; r = d->Next(len, &id)) ++rows;
      },
      CBTreeException);
  EXPECT_GT(rows, 0);
}
