// The overlay state cache: states read from the engine's databases of each registered sync
// folder, lookups by full path, announcements of changed items, and the folder watcher.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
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

// The engine writes while the cache announces the previous batch (2,000 items take 40 s at 20 ms
// each): that change must come on the next poll, not after the next write.
TEST_F(FileStateCache, ChangeWrittenDuringABatchIsAnnouncedOnTheNextPoll) {
  const std::string sync = home.root + "/box", db = DbOf(sync, "9");
  WriteStateDb(db, {"a.txt", "b.txt", "c.txt"}, {});
  CFileStateDBMng::Hooks hooks = Lists({db}, {sync});
  CFileStateDBMng* self = nullptr;
  bool written = false;
  hooks.announce = [&](const std::wstring& path) {
    announced.push_back(Narrow(path));
    if (written || announced.size() != 2) return;
    // Mid-batch: the engine finishes b.txt and c.txt goes in error; the watcher sees it.
    WriteStateDb(db, {"a.txt", "b.txt", "c.txt"}, {{"b.txt", 30}, {"c.txt", 50}});
    self->MarkChanged();
    written = true;
  };
  CFileStateDBMng cache(hooks);
  self = &cache;
  cache.MarkChanged();  // a change seen before the first poll, too
  cache.PollOnce();
  ASSERT_TRUE(written);
  EXPECT_EQ(announced,
            (std::vector<std::string>{sync + "/a.txt", sync + "/b.txt", sync + "/c.txt"}));

  announced.clear();
  cache.PollOnce();
  EXPECT_EQ(announced, std::vector<std::string>{sync + "/c.txt"})
      << "the write during the batch is read by the next poll";
  Touch(sync + "/c.txt");
  EXPECT_EQ(State(cache, sync + "/c.txt"), 4);
  announced.clear();
  cache.PollOnce();
  EXPECT_TRUE(announced.empty()) << "read once, announced once";
}

// A poll whose every read fails keeps the change for the next poll.
TEST_F(FileStateCache, ChangeSeenWhileTheDatabasesCannotBeReadIsReadLater) {
  const std::string sync = home.root + "/box", db = DbOf(sync, "9");
  WriteStateDb(db, {"a.txt"}, {});
  CFileStateDBMng cache(Lists({db}, {sync}));
  cache.PollOnce();
  announced.clear();

  WriteStateDb(db, {"a.txt"}, {{"a.txt", 50}});
  std::filesystem::rename(db, db.substr(0, db.size() - 1) + "-away");
  cache.MarkChanged();
  cache.PollOnce();
  EXPECT_TRUE(announced.empty());
  std::filesystem::rename(db.substr(0, db.size() - 1) + "-away", db);
  cache.PollOnce();
  EXPECT_EQ(announced, std::vector<std::string>{sync + "/a.txt"});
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

// The file manager's cache lives as long as the process; at its exit the cache's threads end
// before the statics they use go (a poll once read the registry's freed connections), and a
// batch under way is cut short rather than announced to a process that is leaving.
TEST(FileStateCacheExit, ThreadsEndBeforeTheProcesssStaticsWhileABatchIsAnnounced) {
  shelltest::TempHome home;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string program(self, static_cast<size_t>(n));
  program = program.substr(0, program.rfind('/')) + "/shell_cache_exit_child";
  int out[2];
  ASSERT_EQ(0, pipe(out));
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(program.c_str(), program.c_str(), home.root.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string said;
  char buf[256];
  ssize_t got;
  while ((got = read(out[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<size_t>(got));
  close(out[0]);
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << said;
  EXPECT_EQ(0, WEXITSTATUS(status)) << said;
  int threads = -1;
  long long ms = -1;
  ASSERT_EQ(2, sscanf(said.c_str(), "threads %d after %lld ms", &threads, &ms)) << said;
  EXPECT_EQ(1, threads) << "the cache's threads still ran while the statics went";
  EXPECT_LT(ms, 20000) << "the exit waited for the 40-second batch";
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

  // Interrupted, from another thread, the watch answers no more, armed or not.
  std::thread stopper([&watch] { watch.Interrupt(); });
  EXPECT_FALSE(watch.Wait(60000));
  stopper.join();
  Touch(home.root + "/many/3/file");
  EXPECT_FALSE(watch.Wait(60000));
  watch.Disarm();
  EXPECT_FALSE(watch.Wait(60000));
}

}  // namespace
