// The UI's SQLite stores on real files in a temporary data folder: the selective-sync table and
// the ignore list of "<uin>.db" (following the signed-in account), and the setup table of
// "tavc.db".
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "FrontendTestSupport.h"
#include "TavlenFrontend/stores/IgnoreDB.h"
#include "TavlenFrontend/stores/KvStoreDB.h"
#include "TavlenFrontend/stores/ServerFilterPathDB.h"
#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "common/AccountFacts.h"

using VurUrar::GUI::CIgnoreDB;
using VurUrar::GUI::CKvStoreDB;
using VurUrar::GUI::CServerFilterPathDB;
using VurUrar::GUI::tag_TreeNodeInfo;

namespace {

std::string DataFolder() {
  return VurUrar::DiskUtil::GetProductFolder(VurUrar::DiskUtil::kProductDataFolder, true);
}

// (column name, primary-key position) of every column of a table, read with SQLite itself.
std::vector<std::pair<std::string, int>> Columns(const std::string& file, const char* table) {
  std::vector<std::pair<std::string, int>> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("pragma table_info('") + table + "')";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                         sqlite3_column_int(st, 5));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int64_t CountRows(const std::string& file, const char* table) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("select count(*) from ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

tag_TreeNodeInfo Node(const wchar_t* name, const wchar_t* parent, int check, int type) {
  tag_TreeNodeInfo n;
  n.Name = name;
  n.ParentPath = parent;
  n.CheckType = check;
  n.Type = type;
  return n;
}

class StoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frontendtest::UseTemporaryHome();
    // Each test signs in with an account of its own, so that no file is shared between tests.
    static int64_t next = 880000;
    uin_ = ++next;
    Util::Contact::SetSelfUin(uin_);
  }
  std::string AccountFile(int64_t uin) const {
    return DataFolder() + "/" + std::to_string(uin) + ".db";
  }
  int64_t uin_ = 0;
};

TEST_F(StoresTest, AccountFileHoldsBothTablesWithTheirColumnsAndKeys) {
  CServerFilterPathDB filter;
  CIgnoreDB ignore;
  const std::string file = AccountFile(uin_);
  EXPECT_EQ(VurUrar::DiskUtil::Utf8FromWS(filter.GetDatabasePath()), file);
  EXPECT_EQ(Columns(file, "ServerFilterPathDB"),
            (std::vector<std::pair<std::string, int>>{{"Column_Path", 1},
                                                      {"Column_ParentPath", 2},
                                                      {"Column_IsExpand", 0},
                                                      {"Column_IsChecked", 0},
                                                      {"Column_NodeType", 0}}));
  EXPECT_EQ(Columns(file, "IgnoreDB"),
            (std::vector<std::pair<std::string, int>>{{"ColumnIgnorePath", 1}}));
}

TEST_F(StoresTest, EmptySelectionTableReadsNothing) {
  CServerFilterPathDB filter;
  std::vector<tag_TreeNodeInfo> nodes;
  std::vector<std::wstring> paths;
  EXPECT_FALSE(filter.GetSelectedNodes(nodes));
  EXPECT_FALSE(filter.GetCheckedNodes(nodes));
  EXPECT_FALSE(filter.GetPartialFolderPaths(paths));
  EXPECT_FALSE(filter.GetFilterPaths(paths));
  EXPECT_FALSE(filter.IsCheckedFolder(L"a"));
  EXPECT_TRUE(nodes.empty());
  EXPECT_TRUE(paths.empty());
  EXPECT_TRUE(filter.SaveNodes({}));
}

TEST_F(StoresTest, SelectionReadsBackByCheckState) {
  CServerFilterPathDB filter;
  ASSERT_TRUE(filter.SaveNodes({
      Node(L"Tavlen", L"", 2, 0),      // the root, partly checked
      Node(L"*", L"", 0, 1),           // the root's files, unchecked
      Node(L"docs", L"", 1, 0),        // checked folder at the top
      Node(L"old", L"", 0, 0),         // unchecked folder at the top
      Node(L"*", L"docs\\sub", 0, 1),  // unchecked files node below
      Node(L"x", L"docs", 0, 0),       // unchecked folder below
  }));

  std::vector<std::wstring> filter_paths;
  ASSERT_TRUE(filter.GetFilterPaths(filter_paths));
  EXPECT_EQ(filter_paths, (std::vector<std::wstring>{L"*", L"old", L"docs\\sub\\*", L"docs\\x"}));

  std::vector<std::wstring> partial;
  ASSERT_TRUE(filter.GetPartialFolderPaths(partial));
  EXPECT_EQ(partial, std::vector<std::wstring>{L"Tavlen"});
  std::vector<CZentStringW> unchecked;  // the daemon link's form
  ASSERT_TRUE(filter.GetUnchecked(unchecked));
  ASSERT_EQ(unchecked.size(), 4u);
  EXPECT_EQ(unchecked[2].Std(), L"docs\\sub\\*");

  std::vector<tag_TreeNodeInfo> selected;
  ASSERT_TRUE(filter.GetSelectedNodes(selected));
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].Name, L"");  // the root's name reads back empty here
  EXPECT_EQ(selected[0].Path, L"");
  EXPECT_EQ(selected[0].CheckType, 2);
  EXPECT_EQ(selected[0].HasChild, 0);
  EXPECT_EQ(selected[1].Path, L"docs");

  std::vector<tag_TreeNodeInfo> checked;
  ASSERT_TRUE(filter.GetCheckedNodes(checked));
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].Name, L"docs");
}

TEST_F(StoresTest, UncheckedRootGivesEmptyPathAndSavingAgainReplacesTheRow) {
  CServerFilterPathDB filter;
  ASSERT_TRUE(filter.SaveNodes({Node(L"Tavlen", L"", 1, 0), Node(L"Tavlen", L"", 0, 0)}));
  EXPECT_EQ(CountRows(AccountFile(uin_), "ServerFilterPathDB"), 1);
  std::vector<std::wstring> paths;
  ASSERT_TRUE(filter.GetFilterPaths(paths));
  EXPECT_EQ(paths, std::vector<std::wstring>{L""});
  EXPECT_TRUE(filter.DeleteAll());
  EXPECT_EQ(CountRows(AccountFile(uin_), "ServerFilterPathDB"), 0);
}

TEST_F(StoresTest, CheckedFilesNodeIsFoundWhateverItsNameHolds) {
  CServerFilterPathDB filter;
  ASSERT_TRUE(filter.SaveNodes({
      Node(L"a'b", L"x", 1, 1),
      Node(L"top", L"", 1, 1),
      Node(L"unchecked", L"x", 0, 1),
      Node(L"folder", L"x", 1, 0),
  }));
  const struct {
    const wchar_t* path;
    bool found;
  } cases[] = {
      {L"x\\a'b", true},  // an apostrophe is data
      {L"top", true},     // no backslash: the whole text is the name at the top
      {L"x\\unchecked", false},
      {L"x\\folder", false},  // a folder, not a files node
      {L"x\\a'b' or '1'='1", false},
      {L"y\\a'b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.IsCheckedFolder(c.path), c.found) << c.path;
}

// The table follows the account that is signed in: a second account signing in within the same
// process gets its own file, and the first one's choice comes back with it.
TEST_F(StoresTest, SelectionFollowsTheSignedInAccount) {
  CServerFilterPathDB filter;
  ASSERT_TRUE(filter.SaveNodes({Node(L"first", L"", 1, 0)}));

  const int64_t second = uin_ + 50000;
  Util::Contact::SetSelfUin(second);
  std::vector<tag_TreeNodeInfo> nodes;
  EXPECT_FALSE(filter.GetCheckedNodes(nodes));
  ASSERT_TRUE(filter.SaveNodes({Node(L"second", L"", 1, 0)}));
  EXPECT_EQ(VurUrar::DiskUtil::Utf8FromWS(filter.GetDatabasePath()), AccountFile(second));
  EXPECT_EQ(CountRows(AccountFile(second), "ServerFilterPathDB"), 1);

  Util::Contact::SetSelfUin(uin_);
  ASSERT_TRUE(filter.GetCheckedNodes(nodes));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Name, L"first");
}

// One key, the full local path exactly as given, for every writer and reader of the ignore
// list: paths that differ only in letter case are two files, and two entries.
TEST_F(StoresTest, IgnoreEntriesAreKeyedByTheExactFullPath) {
  {
    CIgnoreDB ignore;
    EXPECT_FALSE(ignore.Contains(L"/home/u/Sync/Docs/Report.txt"));
    ASSERT_EQ(ignore.AddPaths({L"/home/u/Sync/Docs/Report.txt", L"/home/u/Sync/b.bin"}), 1);
    ignore.AddPath(L"/home/u/Sync/Docs/Report.txt");  // already there: nothing written
    EXPECT_EQ(CountRows(AccountFile(uin_), "IgnoreDB"), 2);
    ignore.AddPath(L"/home/u/sync/docs/REPORT.TXT");  // another file
    EXPECT_EQ(CountRows(AccountFile(uin_), "IgnoreDB"), 3);
  }
  CIgnoreDB ignore;  // a new process's view: loaded from the file
  const std::wstring root = L"/home/u/Sync/";
  const struct {
    std::wstring path;
    bool ignored;
  } lookups[] = {
      {L"/home/u/Sync/Docs/Report.txt", true},
      {L"/home/u/sync/docs/REPORT.TXT", true},
      {L"/home/u/sync/docs/report.txt", false},
      {L"/HOME/U/SYNC/DOCS/REPORT.TXT", false},
      {CIgnoreDB::FullPathOf(root, L"Docs\\Report.txt"), true},
      {CIgnoreDB::FullPathOf(root, L"\\Docs/Report.txt"), true},
      {CIgnoreDB::FullPathOf(root, L"docs\\report.txt"), false},
      {CIgnoreDB::FullPathOf(L"/home/u/Sync", L"b.bin"), true},
      {L"Docs/Report.txt", false},  // relative: not a key
      {L"/home/u/Sync/Docs", false},
  };
  for (const auto& l : lookups)
    EXPECT_EQ(ignore.IsIgnored(l.path), l.ignored) << ::testing::PrintToString(l.path);

  // Removing one of the two spellings leaves the other.
  EXPECT_EQ(ignore.RemovePath(L"/home/u/sync/docs/REPORT.TXT"), 1);
  EXPECT_FALSE(ignore.Contains(L"/home/u/sync/docs/REPORT.TXT"));
  EXPECT_TRUE(ignore.Contains(L"/home/u/Sync/Docs/Report.txt"));
  EXPECT_EQ(CountRows(AccountFile(uin_), "IgnoreDB"), 2);
  EXPECT_EQ(ignore.RemovePath(L"/home/u/SYNC/docs/report.TXT"), 1);  // no such entry
  EXPECT_EQ(CountRows(AccountFile(uin_), "IgnoreDB"), 2);
  EXPECT_EQ(ignore.RemovePath(L"/never/added"), 1);
}

TEST_F(StoresTest, IgnoreListFollowsTheSignedInAccount) {
  CIgnoreDB ignore;
  ignore.AddPath(L"/s/a.txt");
  Util::Contact::SetSelfUin(uin_ + 50000);
  EXPECT_FALSE(ignore.Contains(L"/s/a.txt"));
  Util::Contact::SetSelfUin(uin_);
  EXPECT_TRUE(ignore.Contains(L"/s/a.txt"));
}

TEST_F(StoresTest, UnopenableFileAddsNothing) {
  // A folder where the account's file should be: SQLite cannot open it.
  ASSERT_TRUE(VurUrar::DiskUtil::MakePrivateFolder(AccountFile(uin_)));
  CIgnoreDB ignore;
  EXPECT_EQ(ignore.AddPaths({L"/s/a.txt"}), 0);
  EXPECT_FALSE(ignore.Contains(L"/s/a.txt"));
  CServerFilterPathDB filter;
  EXPECT_FALSE(filter.SaveNodes({Node(L"a", L"", 1, 0)}));
  EXPECT_FALSE(filter.DeleteAll());
}

TEST_F(StoresTest, WithoutAnAccountThereIsNoFile) {
  Util::Contact::SetSelfUin(0);
  CIgnoreDB ignore;
  EXPECT_EQ(ignore.AddPaths({L"/s/a.txt"}), 0);
  CServerFilterPathDB filter;
  EXPECT_FALSE(filter.SaveNodes({Node(L"a", L"", 1, 0)}));
  EXPECT_FALSE(VurUrar::DiskUtil::PathExists(AccountFile(0)));
}

TEST_F(StoresTest, SetupTableRoundTripsAndClears) {
  CKvStoreDB kv;
  EXPECT_EQ(CKvStoreDB::GetSingletonPtr(), &kv);
  const std::string file = DataFolder() + "/tavc.db";
  EXPECT_EQ(Columns(file, "TavlenSetupDB"),
            (std::vector<std::pair<std::string, int>>{{"Coloumn_Name", 1}, {"Coloumn_Value", 0}}));
  ASSERT_EQ(kv.SetValue(L"ShowQRCWarning", L"TRUE"), 1);
  ASSERT_EQ(kv.SetValue(L"ShowQRCWarning", L"FALSE"), 1);
  EXPECT_EQ(CountRows(file, "TavlenSetupDB"), 1);
  std::wstring value;
  ASSERT_EQ(kv.GetValue(L"ShowQRCWarning", value), 1);
  EXPECT_EQ(value, L"FALSE");
  EXPECT_TRUE(kv.Clear());
  value = L"untouched";
  EXPECT_EQ(kv.GetValue(L"ShowQRCWarning", value), 0);
  EXPECT_EQ(value, L"untouched");
}

// Keys are values of the statement, never part of its text.
TEST_F(StoresTest, SetupKeysWithQuotesAreData) {
  CKvStoreDB kv;
  ASSERT_TRUE(kv.Clear());
  ASSERT_EQ(kv.SetValue(L"FastLoginAccount", L"10001"), 1);
  ASSERT_EQ(kv.SetValue(L"it's", L"quoted"), 1);
  std::wstring value;
  ASSERT_EQ(kv.GetValue(L"it's", value), 1);
  EXPECT_EQ(value, L"quoted");
  value.clear();
  EXPECT_EQ(kv.GetValue(L"x' or '1'='1", value), 0);
  EXPECT_EQ(value, L"");
}

}  // namespace
