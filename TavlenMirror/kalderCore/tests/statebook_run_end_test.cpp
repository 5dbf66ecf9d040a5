// The state book at the end of a run: every state the run wrote is in syncjour.db (read through
// a connection of its own) once the client reports the run finished, although far fewer states
// than a batch were written; closing the client leaves the later ones there too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder::testing::MemoryRepository;
using kalder_test::makeDir;
using kalder_test::RecordingClient;
using kalder_test::TempDir;
using kalder_test::writeFile;

namespace {

// The table's rows as path -> state.
std::map<std::string, int> rowsOf(const FilePath& file) {
    std::map<std::string, int> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.toUtf8().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "select * from _kd_state_book_;", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

class StateBookRunEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDir(root);
        disk.reset(new DiskRepo(root, tmp / L"library.db", tmp / L"recycle"));
        cloud.setScanSide(1);
    }
    void TearDown() override { Client::close(client); }

    void open() {
        Error error;
        client = new RecordingClient();
        ASSERT_EQ(client, Client::openInternal(client, root, disk.get(), &cloud, error))
            << error.toString();
        clockNow = currentTimeMillis();
        client->looper()->setClock([this] { return clockNow.load(); });
        // The age bound never passes: only the run's end can write the states.
        client->stateBook()->setClock([] { return int64_t(0); });
    }

    TempDir tmp;
    FilePath root = tmp / L"root";
    FilePath journal = root / L".kalder/syncjour.db";
    std::unique_ptr<DiskRepo> disk;
    MemoryRepository cloud{L"Tavlen"};
    RecordingClient* client = nullptr;
    std::atomic<int64_t> clockNow{0};
};

TEST_F(StateBookRunEndTest, EveryStateOfARunIsInTheFileWhenTheRunIsReportedFinished) {
    makeDir(root / L"dir");
    for (int i = 0; i < 20; ++i) writeFile(root / FilePath(L"dir/f" + std::to_wstring(i)), "x");
    writeFile(root / L"bad.txt", "b");
    cloud.failNext(kOpPush, Error(21000005), L"bad.txt", 1000);
    open();
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));

    const std::map<std::string, int> rows = rowsOf(journal);
    EXPECT_EQ(22u, rows.size());
    EXPECT_EQ(SyncRecord::Synced, rows.at("dir"));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(SyncRecord::Synced, rows.at("dir/f" + std::to_string(i))) << i;
    EXPECT_EQ(SyncRecord::Failed, rows.at("bad.txt"));
    EXPECT_EQ(0u, client->stateBook()->pendingCount());

    // A state recorded after the run reaches the file when the client closes.
    client->stateBook()->put(L"dir/late", SyncRecord::Removed);
    EXPECT_EQ(0u, rowsOf(journal).count("dir/late"));
    Client::close(client);
    client = nullptr;
    EXPECT_EQ(SyncRecord::Removed, rowsOf(journal).at("dir/late"));
}

}  // namespace
