// Opening the baseline store reads rows in the order the file holds them: rows of folders mixed,
// out of path order, spelled in other cases, with texts beyond ASCII and blobs of every kind, all
// end up where the store's own puts would have put them.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalder_test_util.h"

using namespace kalder;

namespace {

class BaselineLoadTest : public kalder_test::BaselineFileTest {
protected:
    // Writes rows straight into the file, in this order.
    struct Row {
        const char* path;
        int type;
        int64_t size;
        const char* digest;  // null for NULL
        std::vector<unsigned char> left;  // empty for NULL
    };
    void writeRows(const std::vector<Row>& rows) {
        store.reset();
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((dir / L"baseline.db").toUtf8().c_str(), &db));
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_prepare_v2(db,
                                     "INSERT INTO _baseline_content_ (_path_, _type_, _size_, "
                                     "_dgst_, _left_, _rght_) VALUES (?, ?, ?, ?, ?, ?);",
                                     -1, &st, nullptr));
        for (const Row& r : rows) {
            sqlite3_reset(st);
            sqlite3_bind_text(st, 1, r.path, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 2, r.type);
            sqlite3_bind_int64(st, 3, r.size);
            if (r.digest)
                sqlite3_bind_text(st, 4, r.digest, -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(st, 4);
            if (r.left.empty())
                sqlite3_bind_null(st, 5);
            else
                sqlite3_bind_blob(st, 5, r.left.data(), static_cast<int>(r.left.size()),
                                  SQLITE_TRANSIENT);
            sqlite3_bind_zeroblob(st, 6, 0);  // an empty blob, not NULL
            EXPECT_EQ(SQLITE_DONE, sqlite3_step(st)) << r.path;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        reopen();
    }
    std::vector<std::wstring> childrenOf(const wchar_t* path) {
        std::vector<BaselineEntryPtr> list;
        store->listChildren(path, list, false);
        std::vector<std::wstring> out;
        for (const auto& e : list) out.push_back(e->path.wstring());
        return out;
    }
};

std::vector<unsigned char> diskMetaBlob(uint64_t index, uint64_t time) {
    DiskMeta meta(index, time);
    std::vector<unsigned char> blob(FileMeta::toBlob(&meta, nullptr, 0));
    FileMeta::toBlob(&meta, blob.data(), static_cast<unsigned>(blob.size()));
    return blob;
}

}  // namespace

TEST_F(BaselineLoadTest, RowsInAnyOrderLoadAsTheStoreWouldPutThem) {
    const std::vector<unsigned char> meta = diskMetaBlob(7, 8);
    const std::vector<unsigned char> unknown(16, 0xEE);     // a type id no extractor knows
    const std::vector<unsigned char> shortBlob{1, 2, 3};    // shorter than a type id
    writeRows({
        {"b/z.txt", 'R', 1, "d-z", meta},
        {"b/a.txt", 'R', 2, "d-a", {}},  // before the row above in path order
        {"a", 'D', 0, nullptr, {}},
        {"b", 'D', 0, nullptr, {}},
        {"a/x.txt", 'R', 3, "d-x", unknown},
        {"B/m.txt", 'R', 4, "d-m", shortBlob},  // its folder spelled in another case
        {"b/n\xC3\xA9.txt", 'R', 5, "d-\xC3\xA9", {}},  // beyond ASCII
        {"b/\xF0\x9F\x93\x81", 'D', 0, "", {}},
        {"b/k.txt", 'R', 6, "d-k", {}},
        {"", 'D', 0, "", {}},
    });
    EXPECT_EQ(10, store->size());
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), childrenOf(L""));
    EXPECT_EQ((std::vector<std::wstring>{L"a/x.txt"}), childrenOf(L"a"));
    EXPECT_EQ((std::vector<std::wstring>{L"b/a.txt", L"b/k.txt", L"B/m.txt", L"b/n\u00E9.txt",
                                         L"b/z.txt", L"b/\U0001F4C1"}),
              childrenOf(L"B"));

    const BaselineEntryPtr z = store->find(L"b/Z.TXT");
    ASSERT_NE(nullptr, z);
    EXPECT_EQ('R', z->type);
    EXPECT_EQ(1, z->size);
    EXPECT_EQ(L"d-z", z->digest.str());
    auto* left = dynamic_cast<const DiskMeta*>(z->leftMeta());
    ASSERT_NE(nullptr, left);
    EXPECT_EQ(7u, left->fileIndex());
    EXPECT_EQ(8u, left->lastWriteTime());
    EXPECT_EQ(nullptr, z->rightMeta());  // an empty blob

    EXPECT_EQ(nullptr, store->find(L"a/x.txt")->leftMeta());  // unknown type
    EXPECT_EQ(nullptr, store->find(L"b/m.txt")->leftMeta());  // too short
    EXPECT_EQ(L"d-\u00E9", store->find(L"b/N\u00C9.txt")->digest.str());
    EXPECT_TRUE(store->find(L"a")->digest.empty());  // NULL
    EXPECT_EQ('D', store->find(L"b/\U0001F4C1")->type);

    // What was read is a store like any other: its copies commit, and it reads back the same.
    Error e;
    Baseline* copy = store->copy();
    ASSERT_TRUE(copy->put(BaseFileInfo::create(L"b/c.txt", 'R', 9, L"d-c", nullptr, nullptr), e));
    ASSERT_TRUE(copy->remove(L"b/z.txt", e));
    ASSERT_TRUE(store->commit(copy, e));
    reopen();
    EXPECT_EQ(10, store->size());
    EXPECT_EQ((std::vector<std::wstring>{L"b/a.txt", L"b/c.txt", L"b/k.txt", L"B/m.txt",
                                         L"b/n\u00E9.txt", L"b/\U0001F4C1"}),
              childrenOf(L"b"));
}

TEST_F(BaselineLoadTest, DamagedRowsGiveNullAndTheDatabaseError) {
    Error e;
    Baseline* copy = store->copy();
    for (int i = 0; i < 3000; ++i) {
        const std::wstring name = L"f" + std::to_wstring(i) + L".txt";
        ASSERT_TRUE(copy->put(BaseFileInfo::create(name, 'R', i, L"d" + name, nullptr, nullptr), e));
    }
    ASSERT_TRUE(store->commit(copy, e));
    store.reset();
    // The schema page stays readable; the table's pages beyond it are overwritten.
    const std::string file = (dir / L"baseline.db").toUtf8();
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(0, std::ios::end);
    const std::streamoff length = io.tellg();
    ASSERT_GT(length, 16 * 4096);
    io.seekp(2 * 4096);
    io << std::string(static_cast<size_t>(length) - 2 * 4096, '\x5A');
    io.close();

    Error error;
    EXPECT_EQ(nullptr, Baseline::create(dir / L"baseline.db", error));
    EXPECT_GT(error.code(), kErrorDatabaseBase);
    EXPECT_LT(error.code(), kErrorDatabaseBase + 256);
}
