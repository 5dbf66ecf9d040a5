// The overlay state cache: states read from the engine's databases of each registered sync
// folder, lookups by full path, announcements of changed items, and the folder watcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/SyncPathRegistry.h"
#include "shell/overlay/DbFolderWatch.h"
#include "shell/overlay/FileStateDBMng.h"
#include "state_db_env.h"

using shelltest::Narrow;
using shelltest::Touch;
using shelltest::Wide;
using shelltest::WriteStateDb;
using VurUrar::CExternAppInterface;
using VurUrar::ShellExt::CDbFolderWatch;
using VurUrar::ShellExt::CFileStateDBMng;

namespace {

class FileStateCache : public testing::Test {
 protected:
  // A cache over fixed lists of database and sync folders, announcing into `announced`.
  CFileStateDBMng::Hooks Lists(std::vector<std::string> db, std::vector<std::string> sync) {
    CFileStateDBMng::Hooks hooks;
    hooks.enumSyncPaths = [db, sync](std::vector<std::wstring>& d, std::vector<std::wstring>& s) {
      for (const auto& x : db) d.push_back(Wide(x));
      for (const auto& x : sync) s.push_back(Wide(x));
      return 1;
    };
    hooks.announce = [this](const std::wstring& path) { announced.push_back(Narrow(path)); };
    hooks.announceSpacingMs = 0;
    hooks.notifierName = L"shell-test-notifier";
    return hooks;
  }
  std::string DbOf(const std::string& sync, const std::string& account) {
    return sync + "/.kalder/" + account + "/.kalder/";
  }
  int State(CFileStateDBMng& cache, const std::string& path) {
    return cache.GetFileState(Wide(path));
  }

  shelltest::TempHome home;
  std::vector<std::string> announced;
};

TEST_F(FileStateCache, RegisteredSyncFolderAnswersTheEngineStatesOfItsItems) {
  const std::string sync = home.root + "/Tavlen Box";
  // The database folder: the sync folder, ".kalder", the value name from its tenth character.
  const std::string db = sync + "/.kalder/1234567/.kalder/";
  CExternAppInterface reg;
  ASSERT_EQ(reg.SaveSyncPathToReg(L"SyncPath_1234567", Wide(sync)), 1);
  WriteStateDb(db, {"a.txt", "b.txt", "c.txt", "d.txt", "dir", "dir/in.txt", "upper.txt"},
               {{"b.txt", 20},
                {"c.txt", 30},
                {"d.txt", 50},
                {"e.txt", 40},
                {"f.txt", 20},
                {"dir/in.txt", 50}});
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "dir/in.txt",
                           "Upper.TXT", "unknown.txt"})
    Touch(sync + "/" + name);

  CFileStateDBMng::Hooks hooks = Lists({}, {});
  hooks.enumSyncPaths = nullptr;  // the user's registry
  CFileStateDBMng cache(hooks);
  cache.PollOnce();
  ASSERT_EQ(cache.WatchedFolders(), std::vector<std::wstring>{Wide(db)});

  const struct {
    const char* path;
    int state;
  } cases[] = {
      {"a.txt", 2},                          // baseline only: complete
      {"b.txt", 1},                          // state book 20 over the baseline: syncing
      {"c.txt", 2},                          // 30: complete
      {"d.txt", 4},                          // 50: error
      {"e.txt", 0},                          // another engine state adds nothing
      {"f.txt", 1},                          // in the state book only
      {"dir", 2},                            // a folder is looked up like a file
      {"dir/in.txt", 4},  {"Upper.TXT", 2},  // the engine's keys are lower case
      {"unknown.txt", 0},                    // no row
      {"missing.txt", 0},                    // no such item
  };
  for (const auto& c : cases) EXPECT_EQ(State(cache, sync + "/" + c.path), c.state) << c.path;
  EXPECT_EQ(State(cache, sync), 0) << "the sync folder itself";
  EXPECT_EQ(State(cache, sync + "/"), 0) << "the sync folder itself";
  EXPECT_EQ(State(cache, home.root), 0) << "outside every sync folder";
}

TEST_F(FileStateCache, LongestSyncFolderThatHoldsThePathDecides) {
  const std::string a = home.root + "/sync", b = home.root + "/sync2",
                    nested = home.root + "/sync/inner";
  WriteStateDb(DbOf(a, "a"), {"x.txt", "inner"}, {});
  WriteStateDb(DbOf(b, "b"), {}, {{"f.txt", 50}});
  WriteStateDb(DbOf(nested, "n"), {}, {{"y.txt", 20}});
  for (const std::string& p : {a + "/x.txt", b + "/f.txt", nested + "/y.txt"}) Touch(p);

  CFileStateDBMng cache(Lists({DbOf(a, "a"), DbOf(b, "b"), DbOf(nested, "n")}, {a, b, nested}));
  cache.PollOnce();
  EXPECT_EQ(State(cache, a + "/x.txt"), 2);
  EXPECT_EQ(State(cache, b + "/f.txt"), 4) << "\"sync\" must not shadow \"sync2\"";
  EXPECT_EQ(State(cache, nested + "/y.txt"), 1) << "a sync folder inside another";
  EXPECT_EQ(State(cache, nested), 0) << "the inner sync folder itself";
}

TEST_F(FileStateCache, ValueWithoutAccountMakesNoRecord) {
  const std::string sync = home.root + "/plain";
  std::filesystem::create_directories(sync);
  CExternAppInterface reg;
  ASSERT_EQ(reg.SaveSyncPathToReg(L"SyncPath", Wide(sync)), 1);
  CFileStateDBMng::Hooks hooks = Lists({}, {});
  hooks.enumSyncPaths = nullptr;
  CFileStateDBMng cache(hooks);
  cache.PollOnce();
  EXPECT_TRUE(cache.WatchedFolders().empty());
  EXPECT_TRUE(announced.empty());
}

TEST_F(FileStateCache, ChangedStateIsAnnouncedOnceByTheNotifierOnly) {
  const std::string sync = home.root + "/box", db = DbOf(sync, "77");
  WriteStateDb(db, {"a.txt", "b.txt"}, {{"b.txt", 20}});
  CFileStateDBMng cache(Lists({db}, {sync}));
  CFileStateDBMng other(Lists({db}, {sync}));  // a second file-manager process of the session
  cache.PollOnce();
  // The first read announces every item.
  EXPECT_EQ(announced, (std::vector<std::string>{sync + "/a.txt", sync + "/b.txt"}));
  announced.clear();
  cache.PollOnce();
  EXPECT_TRUE(announced.empty()) << "no change, no read, nothing to announce";

  CDbFolderWatch watch;
  ASSERT_EQ(watch.Arm(cache.WatchedFolders(), CFileStateDBMng::kMaxWatched), 1u);
  WriteStateDb(db, {"a.txt", "b.txt"}, {{"b.txt", 50}});
  ASSERT_TRUE(watch.Wait(CFileStateDBMng::kWatchWaitMs));
  cache.MarkChanged();
  cache.PollOnce();
  EXPECT_EQ(announced, std::vector<std::string>{sync + "/b.txt"});
  Touch(sync + "/b.txt");
  EXPECT_EQ(State(cache, sync + "/b.txt"), 4);
  announced.clear();
  cache.PollOnce();
  EXPECT_TRUE(announced.empty());

  // The other cache reads the same states but never announces: the notifier lock is taken.
  size_t before = announced.size();
  other.MarkChanged();
  other.PollOnce();
  EXPECT_FALSE(other.IsNotifierProcess());
  EXPECT_EQ(announced.size(), before);
  EXPECT_EQ(other.GetFileState(Wide(sync + "/b.txt")), 4);
}

TEST_F(FileStateCache, AChangeTheWatcherMarksWhileAPollReadsIsReadByTheNextPoll) {
  const std::string sync = home.root + "/box", db = DbOf(sync, "77");
  WriteStateDb(db, {"a.txt", "b.txt"}, {{"b.txt", 20}});
  Touch(sync + "/b.txt");
  // The engine writes again once the poll has read, and the watcher reports that write while
  // the poll is still at work (here: while it announces what it read).
  CFileStateDBMng* reading = nullptr;
  bool written = false;
  CFileStateDBMng::Hooks hooks = Lists({db}, {sync});
  hooks.announce = [&](const std::wstring&) {
    if (written) return;
    written = true;
    WriteStateDb(db, {"a.txt", "b.txt"}, {{"b.txt", 50}});
    reading->MarkChanged();
  };
  CFileStateDBMng cache(hooks);
  reading = &cache;
  cache.PollOnce();
  ASSERT_TRUE(written);
  EXPECT_EQ(State(cache, sync + "/b.txt"), 1) << "what the poll read";
  cache.PollOnce();
  EXPECT_EQ(State(cache, sync + "/b.txt"), 4) << "the write the watcher reported";
}

TEST_F(FileStateCache, MovedSyncFolderReplacesTheRecordOfItsAccount) {
  const std::string oldSync = home.root + "/old", newSync = home.root + "/new";
  WriteStateDb(DbOf(oldSync, "acct"), {"a.txt"}, {});
  WriteStateDb(DbOf(newSync, "acct"), {"a.txt"}, {{"a.txt", 20}});
  Touch(oldSync + "/a.txt");
  Touch(newSync + "/a.txt");
  std::vector<std::string> db{DbOf(oldSync, "acct")}, sync{oldSync};
  CFileStateDBMng::Hooks hooks = Lists({}, {});
  hooks.enumSyncPaths = [&](std::vector<std::wstring>& d, std::vector<std::wstring>& s) {
    d.push_back(Wide(db[0]));
    s.push_back(Wide(sync[0]));
    return 1;
  };
  CFileStateDBMng cache(hooks);
  cache.PollOnce();
  EXPECT_EQ(State(cache, oldSync + "/a.txt"), 2);
  db = {DbOf(newSync, "acct")};
  sync = {newSync};
  announced.clear();
  cache.PollOnce();
  EXPECT_EQ(State(cache, oldSync + "/a.txt"), 0);
  EXPECT_EQ(State(cache, newSync + "/a.txt"), 1);
  EXPECT_EQ(announced, std::vector<std::string>{newSync + "/a.txt"});
}

TEST_F(FileStateCache, AccountKeyIsTheComponentBeforeTheLastTwoSlashes) {
  EXPECT_EQ(CFileStateDBMng::GetAccountKey(L"/s/.kalder/acct/.kalder/"), L"acct");
  EXPECT_EQ(CFileStateDBMng::GetAccountKey(L"a/b"), L"");
  EXPECT_EQ(CFileStateDBMng::GetAccountKey(L"/b/"), L"");
}

TEST(DbFolderWatch, SeesWritesInSubFoldersAndWatchesAtMostTheLimit) {
  shelltest::TempHome home;
  const std::string folder = home.root + "/db";
  std::filesystem::create_directories(folder + "/sub");
  CDbFolderWatch watch;
  ASSERT_EQ(watch.Arm({Wide(folder)}, 64), 1u);
  EXPECT_FALSE(watch.Wait(20)) << "nothing changed yet";
  Touch(folder + "/sub/journal");
  EXPECT_TRUE(watch.Wait(5000));

  std::vector<std::wstring> many;
  for (int i = 0; i < 70; ++i) {
    const std::string f = home.root + "/many/" + std::to_string(i);
    std::filesystem::create_directories(f);
    many.push_back(Wide(f));
  }
  many.insert(many.begin(), Wide(home.root + "/absent"));
  EXPECT_EQ(watch.Arm(many, 64), 64u) << "an absent folder is left out, the rest capped";
}

}  // namespace
