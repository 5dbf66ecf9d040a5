// A power failure at any sync of a commit, or of the journal playback that follows it, leaves
// the store at its last commit: what a process kill cannot show, since the kernel still writes
// out what the killed process left in its cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree_test_util.h"
#include "common/BTreeEngine.h"

using namespace VurUrar;
using namespace btree_test;

namespace {

const char kDataPath[] = "/power/rows.db";

// A disk that keeps, for each file, the bytes it held at its last sync beside the bytes written
// since.  At the chosen sync call the power fails: that sync does not happen, every write not
// yet synced is lost and every later call fails.  Rebooting gives every file back its synced
// bytes.  A disk may also write a file's pending bytes before it is asked to: with
// dataReachesDiskFirst, the data file's unsynced writes survive the failure and only the
// journal's are lost, the worst order for a journal that must be on disk first.
class PowerLossDisk {
 public:
  PowerLossDisk() { s_disk = this; }
  ~PowerLossDisk() { s_disk = nullptr; }

  const BtFileMethods* methods() const { return &kMethods; }

  // The power fails at the n-th sync from now (0: never).
  void failAtSync(long n, bool dataReachesDiskFirst = false) {
    m_failAt = n == 0 ? 0 : m_syncs + n;
    m_dataFirst = dataReachesDiskFirst;
  }
  long syncs() const { return m_syncs; }
  bool off() const { return m_off; }

  void reboot() {
    for (auto& kv : m_files) {
      kv.second.written = kv.second.synced;
      kv.second.changed.clear();
      kv.second.shortest = kv.second.synced.size();
    }
    m_handles.clear();
    m_off = false;
    m_failAt = 0;
  }

  // Takes over another disk's files as they are on it (a store made once, used by many runs).
  void copyFilesFrom(const PowerLossDisk& other) {
    m_files = other.m_files;
    reboot();
  }

  // The synced bytes of a file, as the disk would hand them over after a reboot.
  std::vector<uint8_t> synced(const std::string& path) const {
    auto it = m_files.find(path);
    if (it == m_files.end()) return {};
    return std::vector<uint8_t>(it->second.synced.begin(), it->second.synced.end());
  }

 private:
  // What the disk holds (synced) and what the file reads as (written); a sync copies only
  // the ranges written since the last one, after the shortest length the file had meanwhile.
  struct File {
    std::string synced, written;
    std::vector<std::pair<size_t, size_t>> changed;  // (offset, length) since the last sync
    size_t shortest = 0;
  };

  static int open(const char* path, bool) {
    PowerLossDisk* d = s_disk;
    if (d->m_off) return -1;
    d->m_files[path];  // a created file exists from now on, empty until written and synced
    d->m_handles.push_back(path);
    return int(d->m_handles.size() - 1);
  }
  static void close(int) {}
  static File* file(int h) {
    PowerLossDisk* d = s_disk;
    if (d->m_off || h < 0 || size_t(h) >= d->m_handles.size()) return nullptr;
    return &d->m_files[d->m_handles[size_t(h)]];
  }
  static int64_t read(int h, void* buf, size_t n, uint64_t off) {
    File* f = file(h);
    if (!f) return -1;
    if (off >= f->written.size()) return 0;
    size_t got = std::min<size_t>(n, f->written.size() - size_t(off));
    memcpy(buf, f->written.data() + off, got);
    return int64_t(got);
  }
  static int write(int h, const void* buf, size_t n, uint64_t off) {
    File* f = file(h);
    if (!f) return BT_IOERR;
    if (f->written.size() < off + n) f->written.resize(size_t(off + n), '\0');
    memcpy(&f->written[size_t(off)], buf, n);
    f->changed.emplace_back(size_t(off), n);
    return BT_OK;
  }
  static int sync(int h) {
    PowerLossDisk* d = s_disk;
    File* f = file(h);
    if (!f) return BT_IOERR;
    if (++d->m_syncs == d->m_failAt) {
      d->m_off = true;
      if (d->m_dataFirst) writeOut(d->m_files[kDataPath]);
      return BT_IOERR;
    }
    writeOut(*f);
    return BT_OK;
  }
  static void writeOut(File& file) {
    File* f = &file;
    f->synced.resize(std::min(f->synced.size(), f->shortest));
    f->synced.resize(f->written.size(), '\0');
    for (const auto& c : f->changed) {
      if (c.first >= f->written.size()) continue;
      const size_t n = std::min(c.second, f->written.size() - c.first);
      memcpy(&f->synced[c.first], f->written.data() + c.first, n);
    }
    f->changed.clear();
    f->shortest = f->written.size();
  }
  static int truncate(int h, uint64_t size) {
    File* f = file(h);
    if (!f) return BT_IOERR;
    f->written.resize(size_t(size), '\0');
    f->shortest = std::min(f->shortest, f->written.size());
    return BT_OK;
  }
  static uint64_t size(int h) {
    File* f = file(h);
    return f ? f->written.size() : 0;
  }
  static void remove(const char* path) {
    if (!s_disk->m_off) s_disk->m_files.erase(path);
  }

  static PowerLossDisk* s_disk;
  static const BtFileMethods kMethods;

  std::map<std::string, File> m_files;
  std::vector<std::string> m_handles;
  long m_syncs = 0, m_failAt = 0;
  bool m_off = false, m_dataFirst = false;
};

PowerLossDisk* PowerLossDisk::s_disk = nullptr;
const BtFileMethods PowerLossDisk::kMethods = {
    &PowerLossDisk::open, &PowerLossDisk::close,    &PowerLossDisk::read, &PowerLossDisk::write,
    &PowerLossDisk::sync, &PowerLossDisk::truncate, &PowerLossDisk::size, &PowerLossDisk::remove};

const char* const kPath = kDataPath;
const int kRounds = 8;

typedef std::map<int64_t, std::string> Rows;

Rows scan(BtFile* bt, uint32_t table) {
  Rows out;
  BtCursor* c = nullptr;
  EXPECT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &c));
  if (!c) return out;
  int flag = 0;
  EXPECT_EQ(BT_OK, BtFirst(c, &flag));
  while (!flag) {
    int64_t id = 0;
    uint32_t n = 0;
    EXPECT_EQ(BT_OK, BtKeySize(c, &id));
    EXPECT_EQ(BT_OK, BtDataSize(c, &n));
    std::string v(n, '\0');
    if (n) {
      EXPECT_EQ(BT_OK, BtData(c, 0, n, &v[0]));
    }
    out[id] = v;
    EXPECT_EQ(BT_OK, BtNext(c, &flag));
  }
  BtCursorClose(c);
  return out;
}

// Changes the table in rounds of inserts, replacements and deletes (long rows spill to overflow
// pages, so pages are split, merged and freed), committing after each.  Returns the rows of the
// last commit that succeeded; stops at the first commit that fails.
Rows changeInRounds(BtFile* bt, uint32_t table, Rows committed) {
  std::mt19937 rng(7031);
  Rows rows = committed;
  BtCursor* c = nullptr;
  EXPECT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &c));
  for (int round = 0; round < kRounds; ++round) {
    for (int op = 0; op < 60; ++op) {
      int64_t id = int64_t(rng() % 300);
      if (rng() % 3 == 0) {
        int res = 1;
        EXPECT_EQ(BT_OK, BtMoveTo(c, nullptr, id, 0, &res));
        if (res == 0) {
          EXPECT_EQ(BT_OK, BtDelete(c));
          rows.erase(id);
        }
        continue;
      }
      std::string v(rng() % 8 == 0 ? 1500 + rng() % 3000 : rng() % 200, char('a' + round));
      EXPECT_EQ(BT_OK, BtInsert(c, nullptr, id, v.data(), int(v.size()), 0, 0, 0));
      rows[id] = v;
    }
    if (BtCommit(bt) != BT_OK) break;
    committed = rows;
  }
  BtCursorClose(c);
  return committed;
}

// A fresh store on the disk with one committed table of a few rows.
uint32_t makeStore(Rows* rows) {
  BtFile* bt = nullptr;
  EXPECT_EQ(BT_OK, BtOpen(W(kPath), &bt));
  uint32_t table = 0;
  EXPECT_EQ(BT_OK, BtCreateTree(bt, &table, BT_TABLE_TREE));
  BtCursor* c = nullptr;
  EXPECT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &c));
  for (int64_t id = 0; id < 300; id += 7) {
    std::string v(size_t(id), 'x');
    EXPECT_EQ(BT_OK, BtInsert(c, nullptr, id, v.data(), int(v.size()), 0, 0, 0));
    (*rows)[id] = v;
  }
  BtCursorClose(c);
  EXPECT_EQ(BT_OK, BtCommit(bt));
  EXPECT_EQ(BT_OK, BtClose(bt));
  return table;
}

// Opens the store after a reboot and checks its rows and the structure of its data file.
void expectStore(PowerLossDisk& disk, uint32_t table, const Rows& expected,
                 const std::string& where) {
  BtFile* bt = nullptr;
  ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
  EXPECT_EQ(expected, scan(bt, table)) << where;
  ASSERT_EQ(BT_OK, BtClose(bt));
  TempDir dir;
  writeAll(dir.file("rows.db"), disk.synced(kPath));
  FileChecker chk(dir.file("rows.db"));
  chk.tree(1);
  chk.tree(table);
  chk.freeList();
  EXPECT_TRUE(chk.complete()) << where << ": " << chk.error;
  EXPECT_TRUE(disk.synced(BtJournalPath(kPath)).empty()) << where;
}

class BtreePowerLoss : public ::testing::Test {
 protected:
  void SetUp() override { BtSetFileMethods(m_disk.methods()); }
  void TearDown() override { BtSetFileMethods(nullptr); }
  PowerLossDisk m_disk;
};

}  // namespace

TEST_F(BtreePowerLoss, TheRoundsCommitOnADiskThatKeepsItsPower) {
  Rows rows;
  uint32_t table = makeStore(&rows);
  BtFile* bt = nullptr;
  ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
  const long before = m_disk.syncs();
  Rows last = changeInRounds(bt, table, rows);
  ASSERT_EQ(BT_OK, BtClose(bt));
  // Journal, data file and the cut of the journal: three syncs a round.
  EXPECT_EQ(3 * kRounds, m_disk.syncs() - before);
  m_disk.reboot();
  expectStore(m_disk, table, last, "no power failure");
}

TEST(BtreePowerLossSweep, ReopeningAfterPowerFailsAtAnySyncGivesTheLastCommit) {
  for (long at = 1; at <= 3 * kRounds; ++at) {
    // Power fails at the at-th sync of the rounds (losing the data file's unsynced writes too,
    // or not); then, at a second reboot, at each sync of the playback (0: it runs to its end).
    for (long replayAt = -1; replayAt <= 2; ++replayAt) {
      const bool dataFirst = replayAt < 0;
      PowerLossDisk disk;
      BtSetFileMethods(disk.methods());
      const std::string where = "sync " + std::to_string(at) +
                                (dataFirst ? ", data written first" : "") + ", playback sync " +
                                std::to_string(std::max(replayAt, 0L));
      Rows rows;
      uint32_t table = makeStore(&rows);
      BtFile* bt = nullptr;
      ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
      disk.failAtSync(at, dataFirst);
      Rows last = changeInRounds(bt, table, rows);
      EXPECT_TRUE(disk.off()) << where;
      BtClose(bt);
      disk.reboot();
      if (replayAt > 0) {
        disk.failAtSync(replayAt);
        ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
        BtClose(bt);
        disk.reboot();
      }
      expectStore(disk, table, last, where);
      BtSetFileMethods(nullptr);
    }
  }
}

TEST(BtreePowerLossSweep, PagesSpilledBeforeTheCommitAreUndoneToo) {
  // A committed store of some 3800 pages, then one transaction that rewrites every row: more
  // pages are changed than the cache holds, so pages go out early, in batches, each batch
  // after its journal records are synced.
  const int64_t kBigRows = 3800;  // a row a page, past the 3686 changed pages that start spilling
  auto makeBigStore = [](Rows* rows) {
    BtFile* bt = nullptr;
    EXPECT_EQ(BT_OK, BtOpen(W(kPath), &bt));
    uint32_t table = 0;
    EXPECT_EQ(BT_OK, BtCreateTree(bt, &table, BT_TABLE_TREE));
    BtCursor* c = nullptr;
    EXPECT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &c));
    for (int64_t id = 0; id < kBigRows; ++id) {
      std::string v(900, char('a' + id % 26));
      EXPECT_EQ(BT_OK, BtInsert(c, nullptr, id, v.data(), int(v.size()), 0, 1, id ? -1 : 0));
      (*rows)[id] = v;
    }
    BtCursorClose(c);
    EXPECT_EQ(BT_OK, BtCommit(bt));
    EXPECT_EQ(BT_OK, BtClose(bt));
    return table;
  };
  auto rewriteAll = [](BtFile* bt, uint32_t table) {
    BtCursor* c = nullptr;
    EXPECT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &c));
    int rc = BT_OK;
    for (int64_t id = 0; id < kBigRows && rc == BT_OK; ++id) {
      std::string v(id % 3 ? 900 : 40, char('A' + id % 26));
      rc = BtInsert(c, nullptr, id, v.data(), int(v.size()), 0, 0,
                    0);  // fails once a spill lost power
    }
    BtCursorClose(c);
    return rc == BT_OK ? BtCommit(bt) : rc;
  };
  Rows rows;
  uint32_t table = 0;
  PowerLossDisk made;
  BtSetFileMethods(made.methods());
  table = makeBigStore(&rows);
  BtSetFileMethods(nullptr);
  long total = 0;
  {
    PowerLossDisk disk;
    disk.copyFilesFrom(made);
    BtSetFileMethods(disk.methods());
    BtFile* bt = nullptr;
    ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
    const long before = disk.syncs();
    ASSERT_EQ(BT_OK, rewriteAll(bt, table));
    BtClose(bt);
    total = disk.syncs() - before;
    BtSetFileMethods(nullptr);
  }
  ASSERT_GT(total, 3) << "the transaction did not spill";  // a commit alone syncs three times
  EXPECT_LT(total, 20) << "spilled pages share their journal syncs";
  for (long point = -total; point <= total; ++point) {
    if (point == 0) continue;
    const bool dataFirst = point < 0;  // the data file's unsynced writes reach the disk as well
    const long at = std::abs(point);
    PowerLossDisk disk;
    disk.copyFilesFrom(made);
    BtSetFileMethods(disk.methods());
    BtFile* bt = nullptr;
    ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
    disk.failAtSync(at, dataFirst);
    EXPECT_NE(BT_OK, rewriteAll(bt, table));
    BtClose(bt);
    disk.reboot();
    expectStore(disk, table, rows,
                "sync " + std::to_string(at) + " of " + std::to_string(total) +
                    (dataFirst ? ", data first" : ""));
    BtSetFileMethods(nullptr);
  }
}

namespace {

// The journal as the disk holds it each time its records are synced, kept by the write hook.
PowerLossDisk* g_hookDisk = nullptr;
std::vector<uint8_t> g_lastJournal;
void keepJournal(int point, uint32_t) {
  if (point == BT_HOOK_JOURNAL_SYNCED && g_hookDisk)
    g_lastJournal = g_hookDisk->synced(BtJournalPath(kPath));
}

}  // namespace

TEST(BtreePowerLossSweep, GrowingPastTheCacheJournalsEachOldPageOnceAndNoNewOne) {
  // One transaction changes the committed rows, then appends far more one-page rows than the
  // cache holds (the old pages and the new ones go out early), then changes the committed rows
  // again.  Only pages the file held before it need their prior bytes: each once, as playback
  // keeps the first image anyway, while page 1's old page count cuts the appended pages off.
  Rows rows;
  PowerLossDisk made;
  BtSetFileMethods(made.methods());
  const uint32_t table = makeStore(&rows);
  const uint32_t committedPages = be32(&made.synced(kPath)[28]);
  BtSetFileMethods(nullptr);
  auto grow = [&](BtFile* bt) {
    BtCursor* c = nullptr;
    EXPECT_EQ(BT_OK, BtCursorOpen(bt, table, nullptr, &c));
    int rc = BT_OK;
    auto touchCommitted = [&](char fill) {
      for (auto it = rows.begin(); it != rows.end() && rc == BT_OK; ++it) {
        std::string v(it->second.size(), fill);
        rc = BtInsert(c, nullptr, it->first, v.data(), int(v.size()), 0, 0, 0);
      }
    };
    touchCommitted('p');
    for (int64_t id = 1000; id < 5200 && rc == BT_OK; ++id) {
      std::string v(900, char('a' + id % 26));
      rc = BtInsert(c, nullptr, id, v.data(), int(v.size()), 0, 1, -1);
    }
    touchCommitted('q');
    BtCursorClose(c);
    return rc == BT_OK ? BtCommit(bt) : rc;
  };

  long total = 0;
  {
    PowerLossDisk disk;
    disk.copyFilesFrom(made);
    BtSetFileMethods(disk.methods());
    g_hookDisk = &disk;
    g_lastJournal.clear();
    BtSetWriteHook(&keepJournal);
    BtFile* bt = nullptr;
    ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
    const long before = disk.syncs();
    EXPECT_EQ(BT_OK, grow(bt));
    total = disk.syncs() - before;
    BtClose(bt);
    BtSetWriteHook(nullptr);
    g_hookDisk = nullptr;
    BtSetFileMethods(nullptr);
    const size_t rec = 1024 + 8;
    ASSERT_GT(g_lastJournal.size(), 0u);
    ASSERT_EQ(0u, g_lastJournal.size() % rec);
    std::vector<uint32_t> pages;
    for (size_t at = 0; at < g_lastJournal.size(); at += rec) {
      const uint8_t* r = &g_lastJournal[at];
      pages.push_back(uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 |
                      uint32_t(r[3]) << 24);
    }
    std::sort(pages.begin(), pages.end());
    EXPECT_EQ(pages.end(), std::adjacent_find(pages.begin(), pages.end())) << "a page twice";
    EXPECT_EQ(1u, pages.front());
    EXPECT_LE(pages.back(), committedPages) << "an appended page was journaled";
  }
  for (long at = 1; at <= total; ++at) {
    for (bool dataFirst : {false, true}) {
      PowerLossDisk disk;
      disk.copyFilesFrom(made);
      BtSetFileMethods(disk.methods());
      BtFile* bt = nullptr;
      ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
      disk.failAtSync(at, dataFirst);
      EXPECT_NE(BT_OK, grow(bt));
      BtClose(bt);
      disk.reboot();
      expectStore(disk, table, rows,
                  "sync " + std::to_string(at) + " of " + std::to_string(total) +
                      (dataFirst ? ", data first" : ""));
      BtSetFileMethods(nullptr);
    }
  }
}
