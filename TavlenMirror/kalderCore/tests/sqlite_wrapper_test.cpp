// The engine's SQLite wrapper: open failures, the first failure that stays, value round trips.
#include <gtest/gtest.h>

#include "kalderCore/public/common/Sqlite.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::TempDir;

TEST(SqliteWrapper, OpenFailureLeavesNullHandleAndStatementsFail) {
    Error error;
    // The parent directory does not exist, and SQLite creates a missing file but not missing
    // directories, so the open fails.
    db::Database database(FilePath(L"/nonexistent_kalder_dir/x/db.sqlite"), error);
    // Codes are 22000000 plus SQLite's result code: SQLITE_CANTOPEN is 14, and the misuse code 21
    // below gives 22000021.
    EXPECT_EQ(22000014, error.code());
    // Position 0 means the message must start with this string; finding it later in the text would
    // fail.
    EXPECT_EQ(0u, error.message().find(builtinString(16)));
    EXPECT_EQ(nullptr, database.handle());
    db::Statement st(&database, L"SELECT 1;");
    EXPECT_EQ(22000021, st.error().code());
}

TEST(SqliteWrapper, FirstFailureStaysAndRowsAreNotDone) {
    TempDir dir;
    Error error;
    db::Database database(dir / L"t.db", error);
    ASSERT_EQ(0, error.code());

    db::Statement missing(&database, L"INSERT INTO nowhere VALUES (?);");
    // Preparing has already failed because the table is missing. Neither this bind nor execute may
    // replace that first error, so code 1 is still reported.
    missing.bindInt32(1, 5);
    Error out;
    EXPECT_FALSE(missing.execute(out));
    EXPECT_EQ(22000001, out.code());
    EXPECT_NE(std::wstring::npos, out.message().find(L"nowhere"));

    ASSERT_TRUE(db::Statement(&database, L"CREATE TABLE t (a TEXT, b BLOB, c BIGINT);").execute());
    db::Statement select(&database, L"SELECT 1;");
    Error rowError;
    // A statement that yields a row does not count as executed: SQLITE_ROW is 100, hence 22000100.
    EXPECT_FALSE(select.execute(rowError));
    EXPECT_EQ(22000100, rowError.code());

    db::Statement empty(&database, L"SELECT a FROM t;");
    db::ResultSet rs = empty.executeQuery();
    EXPECT_FALSE(rs.moveNext());
    // moveNext returns false both at the end of the rows and on failure, so callers need error()
    // to tell them apart.
    EXPECT_EQ(0, rs.error().code());

    db::Statement bad(&database, L"SELECT nope FROM t;");
    db::ResultSet failed = bad.executeQuery();
    EXPECT_FALSE(failed.moveNext());
    EXPECT_EQ(22000001, failed.error().code());
}

TEST(SqliteWrapper, ValuesRoundTripWithNullsAndEmptyBlobs) {
    TempDir dir;
    Error error;
    db::Database database(dir / L"t.db", error);
    ASSERT_TRUE(db::Statement(&database, L"CREATE TABLE t (a TEXT, b BLOB, c BIGINT);").execute());
    const unsigned char bytes[3] = {1, 2, 3};
    {
        db::Statement ins(&database, L"INSERT INTO t VALUES (?, ?, ?);");
        ins.bindText(1, L"名字 ü").bindBlob(2, bytes, 3).bindInt64(3, 1LL << 40);
        ASSERT_TRUE(ins.execute());
    }
    {
        // The single placeholder has index 1 although it fills b, the second column.
        db::Statement ins(&database, L"INSERT INTO t VALUES (NULL, ?, 7);");
        ins.bindBlob(1, nullptr, 0);
        ASSERT_TRUE(ins.execute());
    }
    // Descending c puts the 1LL << 40 row before the 7 row, which fixes the order checked below.
    db::Statement sel(&database, L"SELECT a, b, c, typeof(b) FROM t ORDER BY c DESC;");
    db::ResultSet rs = sel.executeQuery();
    ASSERT_TRUE(rs.moveNext());
    EXPECT_EQ(L"名字 ü", rs.getText(0));
    SizedBytes blob = rs.getBlob(1);
    ASSERT_EQ(3u, blob->size);
    EXPECT_FALSE(blob->owned);
    EXPECT_EQ(3, blob->data[2]);
    EXPECT_EQ(1LL << 40, rs.getInt64(2));
    ASSERT_TRUE(rs.moveNext());
    EXPECT_EQ(L"", rs.getText(0));
    EXPECT_EQ(L"null", rs.getText(3));  // a null pointer binds SQL NULL
    SizedBytes none = rs.getBlob(1);
    // A NULL blob reads back as four owned zero bytes, so size alone cannot reveal NULL.
    ASSERT_EQ(4u, none->size);
    EXPECT_TRUE(none->owned);
    EXPECT_EQ(0, none->data[0] | none->data[1] | none->data[2] | none->data[3]);
    // Row numbers start at 0, so the second row is 1.
    EXPECT_EQ(1, rs.row());
    EXPECT_FALSE(rs.moveNext());
}
