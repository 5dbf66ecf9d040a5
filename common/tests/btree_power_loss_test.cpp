// A power failure at any sync of a commit, or of the journal playback that follows it, leaves
// the store at its last commit: what a process kill cannot show, since the kernel still writes
// out what the killed process left in its cache.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree_test_util.h"
#include "common/BtreeEngine.h"

using namespace VurUrar;
using namespace btree_test;

namespace {

// A disk that keeps, for each file, the bytes it held at its last sync beside the bytes written
// since.  At the chosen sync call the power fails: that sync does not happen and every later
// call fails.  Rebooting gives every file back its synced bytes.
class PowerLossDisk {
 public:
    PowerLossDisk() { s_disk = this; }
    ~PowerLossDisk() { s_disk = nullptr; }

    const BtFileMethods* methods() const { return &kMethods; }

    // The power fails at the n-th sync from now (0: never).
    void failAtSync(long n) { m_failAt = n == 0 ? 0 : m_syncs + n; }
    long syncs() const { return m_syncs; }
    bool off() const { return m_off; }

    void reboot() {
        for (auto& kv : m_files) kv.second.written = kv.second.synced;
        m_handles.clear();
        m_off = false;
        m_failAt = 0;
    }

    // The synced bytes of a file, as the disk would hand them over after a reboot.
    std::vector<uint8_t> synced(const std::string& path) const {
        auto it = m_files.find(path);
        if (it == m_files.end()) return {};
        return std::vector<uint8_t>(it->second.synced.begin(), it->second.synced.end());
    }

 private:
    struct File {
        std::string synced, written;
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
        return BT_OK;
    }
    static int sync(int h) {
        PowerLossDisk* d = s_disk;
        File* f = file(h);
        if (!f) return BT_IOERR;
        if (++d->m_syncs == d->m_failAt) {
            d->m_off = true;
            return BT_IOERR;
        }
        f->synced = f->written;
        return BT_OK;
    }
    static int truncate(int h, uint64_t size) {
        File* f = file(h);
        if (!f) return BT_IOERR;
        f->written.resize(size_t(size), '\0');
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
    bool m_off = false;
};

PowerLossDisk* PowerLossDisk::s_disk = nullptr;
const BtFileMethods PowerLossDisk::kMethods = {&PowerLossDisk::open,  &PowerLossDisk::close,
                                               &PowerLossDisk::read,  &PowerLossDisk::write,
                                               &PowerLossDisk::sync,  &PowerLossDisk::truncate,
                                               &PowerLossDisk::size,  &PowerLossDisk::remove};

const char kPath[] = "/power/rows.db";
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
        if (n) { EXPECT_EQ(BT_OK, BtData(c, 0, n, &v[0])); }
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
void expectStore(PowerLossDisk& disk, uint32_t table, const Rows& expected, const std::string& where) {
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
        // Power fails at the at-th sync of the rounds; then, at a second reboot, at each sync of
        // the playback (0: the playback runs to its end).
        for (long replayAt = 0; replayAt <= 2; ++replayAt) {
            PowerLossDisk disk;
            BtSetFileMethods(disk.methods());
            const std::string where = "sync " + std::to_string(at) + ", playback sync " + std::to_string(replayAt);
            Rows rows;
            uint32_t table = makeStore(&rows);
            BtFile* bt = nullptr;
            ASSERT_EQ(BT_OK, BtOpen(W(kPath), &bt));
            disk.failAtSync(at);
            Rows last = changeInRounds(bt, table, rows);
            EXPECT_TRUE(disk.off()) << where;
            BtClose(bt);
            disk.reboot();
            if (replayAt) {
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
