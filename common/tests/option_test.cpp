// The per-user option store: typed reads and writes over the "config" table, caches, the
// product's data folder and the test-environment marker.
#include "common/ConfigBase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/DiskUtilString.h"

namespace VurUrar {
namespace {

// Exercises CConfigBase against a real SQLite file in a temporary folder made anew for each test.
// SetUp only chooses the file's name; InitUserConfigDB creates the file and its table. The tests
// write with SetUserOption and read back by three routes: the same store, which may answer from
// its caches, a second CConfigBase, which has to go to the file, and Stored, which uses its own
// SQLite connection. XDG_DATA_HOME points at the same folder, so the data folder and the marker
// file land there too and TearDown deletes them with the rest.
class OptionStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/option_test_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    file_ = root_ + "/42.cfg";
  }
  void TearDown() override { system(("rm -rf '" + root_ + "'").c_str()); }

  std::wstring File() const { return DiskUtil::Utf8ToWS(file_); }

  // What another process sees in the file.
  std::string Stored(const char* option, std::string* type = nullptr) {
    // Opened read-only, so looking at the file can't create it. A file that can't be opened and an
    // option without a row both give "<absent>".
    sqlite3* db = nullptr;
    std::string value = "<absent>";
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "select value, typeof(value) from config where option=?", -1, &st,
                         nullptr);
      // SQLITE_STATIC makes no copy of the name, so option has to stay valid until the statement
      // is finalized below.
      sqlite3_bind_text(st, 1, option, -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (type) *type = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      }
      sqlite3_finalize(st);
    }
    // Outside the if because SQLite usually hands back a handle even when opening fails, and that
    // handle must be closed as well.
    sqlite3_close(db);
    return value;
  }

  std::string root_;
  std::string file_;
};

TEST_F(OptionStoreTest, CreatesTheConfigTableAndStoresIntegersAsDecimalText) {
  CConfigBase store;
  ASSERT_EQ(1, store.InitUserConfigDB(File()));
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(file_.c_str(), &db));
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "select sql from sqlite_master where name='config'",
                                          -1, &st, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
  EXPECT_STREQ("CREATE TABLE config(option varchar(256) primary key, value varchar(4096))",
               reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);

  EXPECT_EQ(1, store.SetUserOption(L"count", -17));
  // Below the 32-bit minimum of -2147483648, so a value squeezed through an int on the way would
  // come back different.
  EXPECT_EQ(1, store.SetUserOption(L"big", int64_t(-9000000000LL)));
  std::string type;
  EXPECT_EQ("-17", Stored("count", &type));
  // A varchar column has text affinity in SQLite, so the number is kept as the characters "-17".
  EXPECT_EQ("text", type);
  EXPECT_EQ("-9000000000", Stored("big", &type));
  EXPECT_EQ("text", type);
  int64_t big = 0;
  EXPECT_EQ(1, store.GetUserOption(L"big", big));
  EXPECT_EQ(-9000000000LL, big);
}

TEST_F(OptionStoreTest, AbsentOptionsGiveTheDefaultOrFailure) {
  CConfigBase store;
  ASSERT_EQ(1, store.InitUserConfigDB(File()));
  int n = 5;
  EXPECT_EQ(1, store.GetUserOption(L"never", n));
  EXPECT_EQ(5, n);
  std::wstring s = L"fallback";
  EXPECT_EQ(1, store.GetUserOption(L"never_text", s));
  EXPECT_EQ(L"fallback", s);
  int64_t v = 123;
  // Unlike the int and string reads above, the 64-bit read reports an absent option as a failure.
  // It still leaves the caller's value alone.
  EXPECT_EQ(0, store.GetUserOption(L"never64", v));
  EXPECT_EQ(123, v);
  // A stored text that is not a number: 0 for the integer read, failure for the 64-bit read.
  ASSERT_EQ(1, store.SetUserOption(L"word", std::wstring(L"abc")));
  // Starts at 9 so that the 0 read from "abc" can be told from a variable that was left untouched.
  int w = 9;
  EXPECT_EQ(1, store.GetUserOption(L"word", w));
  EXPECT_EQ(0, w);
  EXPECT_EQ(0, store.GetUserOption(L"word", v));
  EXPECT_EQ(123, v);
}

TEST_F(OptionStoreTest, QuotesAndNonAsciiRoundTrip) {
  {
    CConfigBase store;
    ASSERT_EQ(1, store.InitUserConfigDB(File()));
    // The quote would end an SQL literal if the value were pasted in unescaped. The test puts one
    // in a value and, below, one in an option name.
    EXPECT_EQ(
        1, store.SetUserOption(L"sync_path",
                               std::wstring(L"/home/o'neil/\u540c\u6b65'; drop table config;--")));
    EXPECT_EQ(1, store.SetUserOption(L"it's", std::wstring(L"name with quote")));
  }
  CConfigBase fresh;  // no cache: read from the file
  ASSERT_EQ(1, fresh.InitUserConfigDB(File()));
  std::wstring s;
  EXPECT_EQ(1, fresh.GetUserOption(L"sync_path", s));
  EXPECT_EQ(L"/home/o'neil/\u540c\u6b65'; drop table config;--", s);
  EXPECT_EQ(1, fresh.GetUserOption(L"it's", s));
  EXPECT_EQ(L"name with quote", s);
}

TEST_F(OptionStoreTest, CachesServeReadsAfterTheFileIsClosed) {
  CConfigBase store;
  ASSERT_EQ(1, store.InitUserConfigDB(File()));
  ASSERT_EQ(1, store.SetUserOption(L"n", 5));
  std::wstring text = L"t";
  // Reading an absent option caches the caller's default "t", which is why the "u" written by the
  // other store below is not seen later.
  ASSERT_EQ(1, store.GetUserOption(L"s", text));  // absent: the default is cached
  {
    CConfigBase other;  // another process's view writes behind the cache
    ASSERT_EQ(1, other.InitUserConfigDB(File()));
    ASSERT_EQ(1, other.SetUserOption(L"n", 6));
    ASSERT_EQ(1, other.SetUserOption(L"s", std::wstring(L"u")));
  }
  store.DestroyUserConfigDb();
  int n = 0;
  EXPECT_EQ(1, store.GetUserOption(L"n", n));
  // The file holds 6 by now; the 5 can only come from this store's cache.
  EXPECT_EQ(5, n);
  EXPECT_EQ(1, store.GetUserOption(L"s", text));
  EXPECT_EQ(L"t", text);
  // Without a file, what is not cached fails; a string write still reaches the cache.
  int m = 1;
  EXPECT_EQ(0, store.GetUserOption(L"m", m));
  int64_t v = 0;
  // "n" is cached for int reads, yet the 64-bit read fails without the file, so it is not served
  // from that cache.
  EXPECT_EQ(0, store.GetUserOption(L"n", v));
  EXPECT_EQ(0, store.SetUserOption(L"m", 3));
  // The result 0 reports that nothing reached the file, although the next read already returns the
  // new text.
  EXPECT_EQ(0, store.SetUserOption(L"s", std::wstring(L"w")));
  EXPECT_EQ(1, store.GetUserOption(L"s", text));
  EXPECT_EQ(L"w", text);
}

TEST_F(OptionStoreTest, OpenFailsForAFolderAndDataPathIsCreated) {
  CConfigBase store;
  EXPECT_EQ(0, store.InitUserConfigDB(DiskUtil::Utf8ToWS(root_)));
  int n = 1;
  EXPECT_EQ(0, store.GetUserOption(L"x", n));

  const std::wstring data = CConfigBase::GetTavlenUserDataPath();
  EXPECT_EQ(DiskUtil::Utf8ToWS(root_ + "/Zenvoro/TavlenDesk"), data);
  struct stat st;
  ASSERT_EQ(0, stat((root_ + "/Zenvoro/TavlenDesk").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  EXPECT_EQ(0, CConfigBase::IsTestEnv());
  // An empty file is enough: its presence alone changes the answer of IsTestEnv. The folder has to
  // exist by now, and the GetTavlenUserDataPath call above created it.
  FILE* marker = fopen((root_ + "/Zenvoro/TavlenDesk/UseLyrn").c_str(), "w");
  ASSERT_NE(nullptr, marker);
  fclose(marker);
  EXPECT_NE(0, CConfigBase::IsTestEnv());
}

}  // namespace
}  // namespace VurUrar
