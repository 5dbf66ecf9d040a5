// The user's list of synced folders: where one folder stands against another as the file system
// sees them, physical paths, a folder refused near another instance's (inside, holding, the same,
// through a link, a dangling link or a bind mount), an instance's own folder taken again but
// never moved onto a folder holding or inside it, a folder that is, holds or lies in one of the
// client's own folders, the line that names the sync that keeps it, records that no longer count
// while a running sync's always counts, a folder holding a mount of a synced one, a recorded
// folder that does not answer, the stored file and its lock, and a failed start's record given up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "common/SyncFolderList.h"
#include "common/tests/stopped_mount.h"

namespace VurUrar {
namespace {

namespace fs = boost::filesystem;
using tavlen_test::StoppedMount;

// A daemon of another instance: a child process that took `folder` for `instance` and holds the
// instance's mark until it is ended.
class RunningSync {
 public:
  RunningSync(const std::string& list, const std::string& instance, const std::string& folder) {
    int taken[2];
    if (pipe(taken) != 0 || pipe(end_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(taken[0]);
      close(end_[1]);
      CSyncFolderList::TakeSteps steps;
      steps.runs = true;
      std::string why;
      char c = CSyncFolderList(list).Take(instance, folder, &why, steps) == CSyncFolderList::kFree
                   ? 'y'
                   : 'n';
      (void)!write(taken[1], &c, 1);
      (void)!read(end_[0], &c, 1);  // runs until told to end
      _exit(0);
    }
    close(taken[1]);
    close(end_[0]);
    char c = 0;
    took_ = pid_ > 0 && read(taken[0], &c, 1) == 1 && c == 'y';
    close(taken[0]);
  }
  ~RunningSync() { End(); }
  bool Took() const { return took_; }
  void End() {
    if (pid_ <= 0) return;
    close(end_[1]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int end_[2] = {-1, -1};
  bool took_ = false;
};

// A stand-in for recorded folders whose look does not answer, for one test.
struct LookSeam {
  LookSeam(int waitMs, std::function<void(const std::string&)> inChild) {
    CSyncFolderList::SetLookSeam(waitMs, std::move(inChild));
  }
  ~LookSeam() { CSyncFolderList::SetLookSeam(0, nullptr); }
};

// Waits up to 10 s for `path` to exist.
bool WaitForPath(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!boost::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The processes whose parent is this one (the looking children among them), those stuck in the
// kernel in *stuck, and the descriptors this process has open.
size_t Children(std::vector<std::string>* stuck = nullptr) {
  size_t count = 0;
  for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text;
    try {
      std::ifstream in(it->path().string() + "/stat");
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;  // it ended as it was read
    }
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && state != "Z") ++count;
    if (parent == getpid() && state == "D" && stuck) stuck->push_back(pid);
  }
  return count;
}

size_t OpenDescriptors() {
  size_t count = 0;
  for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it) ++count;
  return count;
}

class SyncFolderListTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sync_folder_list_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root = fs::canonical(pattern).string();
    listFolder = root + "/state/Zenvoro/sync-folders";
    mine = root + "/mine-data";
    theirs = root + "/their-data";
    fs::create_directories(mine);
    fs::create_directories(theirs);
    fs::create_directories(root + "/Sync/10001");
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string ListText() {
    std::ifstream in(listFolder + "/list", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string root, listFolder, mine, theirs;
};

// Folders are compared by what they are on the disk, by whole components, and a name differs
// from another in case only where the file system tells them apart (here it does).
TEST_F(SyncFolderListTest, FoldersCompareAsTheFileSystemSeesThem) {
  for (const char* made : {"/a/b", "/a/bc", "/a/b-x/c", "/w/A", "/w/a"})
    fs::create_directories(root + made);
  struct Case {
    std::string folder;
    std::string other;
    FolderPlace place;
  };
  const std::string s = root + "/Sync/10001";
  const Case cases[] = {
      {s + "/nested", s, FolderPlace::kInside},
      {s + "/not/made/yet", s, FolderPlace::kInside},
      {root + "/Sync", s, FolderPlace::kHolds},
      {s, s, FolderPlace::kSame},
      {root + "/a/bc", root + "/a/b", FolderPlace::kApart},
      {root + "/a/b", root + "/a/bc", FolderPlace::kApart},
      {root + "/a/b-x/c", root + "/a/b", FolderPlace::kApart},
      {root + "/w/a", root + "/w/A", FolderPlace::kApart},
      {root + "/w/a/new", root + "/w/A", FolderPlace::kApart},
      {root + "/W/A/new", root + "/w/A", FolderPlace::kApart},
      {root + "/missing", root + "/w/A", FolderPlace::kApart},
      {"/", s, FolderPlace::kHolds},
      {root + "/x/y", root + "/a/b", FolderPlace::kApart},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.place, PlaceOfFolder(c.folder, c.other)) << c.folder << " against " << c.other;
}

TEST_F(SyncFolderListTest, AFolderNearAnotherInstancesIsRefusedWithALineNamingBoth) {
  CSyncFolderList list(listFolder);
  std::string why;
  const std::string sync = root + "/Sync/10001";
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, sync, &why)) << why;
  fs::create_directory_symlink(sync, root + "/link");
  fs::create_directory_symlink(sync + "/inner", root + "/dangling");
  fs::create_symlink("Sync/10001/rel", root + "/dangling-relative");
  const std::string sync_ = "the default sync of this user (the desktop application's, and the "
                            "main job's on its default folder)";
  const std::string release =
      " (to release it, give that sync another folder: 更改目录 in the application, or "
      "`tavlenctl start OTHER`)";
  const std::string tail = ", which " + sync_ + " kept when it last ran" + release;
  struct Case {
    const char* name;
    std::string folder;
    CSyncFolderList::Result result;
    std::string line;
  };
  const Case cases[] = {
      {"inside, not made yet", sync + "/nested", CSyncFolderList::kTaken,
       "cannot sync " + sync + "/nested: it lies inside " + sync + tail},
      {"holding it", root + "/Sync", CSyncFolderList::kTaken,
       "cannot sync " + root + "/Sync: it holds " + sync + tail},
      {"the same", sync, CSyncFolderList::kTaken,
       "cannot sync " + sync + ": " + sync_ + " kept it when it last ran" + release},
      {"inside, through a link", root + "/link/inner", CSyncFolderList::kTaken,
       "cannot sync " + sync + "/inner: it lies inside " + sync + tail},
      {"inside, through a link whose target is not made yet", root + "/dangling",
       CSyncFolderList::kTaken, "cannot sync " + sync + "/inner: it lies inside " + sync + tail},
      {"inside, through a relative link whose target is not made yet",
       root + "/dangling-relative/x", CSyncFolderList::kTaken,
       "cannot sync " + sync + "/rel/x: it lies inside " + sync + tail},
      {"another folder in another case, where the file system tells case apart",
       root + "/SYNC/10001/x", CSyncFolderList::kFree, ""},
      {"a sibling that shares the name's start", root + "/Sync/100012", CSyncFolderList::kFree, ""},
      {"a sibling", root + "/Other", CSyncFolderList::kFree, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said;
    EXPECT_EQ(c.result, list.Check(mine, c.folder, &said));
    if (c.result == CSyncFolderList::kTaken) {
      EXPECT_EQ(c.line, said);
    }
  }
  // A refused Take records nothing and makes nothing; an accepted one makes what the sync needs
  // before it records the folder, and records nothing when that cannot be made.
  const std::string before = ListText();
  std::vector<std::string> made;
  CSyncFolderList::TakeSteps steps;
  steps.make = [&made](const std::string& physical, std::string* error) {
    made.push_back(physical);
    *error = "cannot make the folder " + physical;
    return false;
  };
  EXPECT_EQ(CSyncFolderList::kTaken, list.Take(mine, sync + "/nested", &why, steps));
  EXPECT_EQ(CSyncFolderList::kTaken, list.Take(mine, root + "/dangling", &why, steps));
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(before, ListText());
  EXPECT_FALSE(fs::exists(sync + "/nested"));
  EXPECT_EQ(CSyncFolderList::kFailed, list.Take(mine, root + "/link/../Other", &why, steps));
  EXPECT_EQ("cannot make the folder " + root + "/Sync/Other", why);
  EXPECT_EQ(std::vector<std::string>{root + "/Sync/Other"}, made);
  EXPECT_EQ(before, ListText());
}

// The line names the sync that keeps the folder, says "keeps" only while that sync's daemon runs,
// and names the one step that releases the folder without harm: the default sync is given another
// folder (its data folder holds every program's data), which moves a running one there; an
// instance made for a folder is only its own data folder, removed once its job has ended.
TEST_F(SyncFolderListTest, TheRefusalNamesTheSyncThatKeepsTheFolderAndHowToReleaseIt) {
  const std::string sync = root + "/Sync/10001";
  const std::string instances = root + "/share/Zenvoro/instances/";
  const std::string madeFor = instances + InstanceIdOf(sync) + "/data";
  const std::string madeElsewhere = instances + InstanceIdOf(root + "/Elsewhere") + "/data";
  const std::string byDefault = root + "/share";
  const std::string defaultSync =
      "the default sync of this user (the desktop application's, and the main job's on its "
      "default folder)";
  const std::string giveAnother =
      "give that sync another folder: 更改目录 in the application, or `tavlenctl start OTHER`)";
  struct Case {
    const char* name;
    std::string instance;
    bool runs;
    std::string says;
  };
  const Case cases[] = {
      {"the default sync, running", byDefault, true,
       defaultSync + " keeps (to release it, give that sync another folder OTHER: 更改目录 in the "
                     "application, or `tavlenctl start OTHER`, which moves that running sync to "
                     "OTHER)"},
      {"the default sync, ended", byDefault, false,
       defaultSync + " kept when it last ran (to release it, " + giveAnother},
      {"the instance made for the folder, running", madeFor, true,
       "the sync of the instance made for " + sync +
           " keeps (to release it, end that sync's job first, then remove that instance's own "
           "data folder " + madeFor + ")"},
      {"the instance made for the folder, ended", madeFor, false,
       "the sync of the instance made for " + sync +
           " kept when it last ran (to release it, remove that instance's own data folder " +
           madeFor + ")"},
      {"an instance made for another folder", madeElsewhere, false,
       "the sync of the instance " + fs::path(madeElsewhere).parent_path().string() +
           " kept when it last ran (to release it, remove that instance's own data folder " +
           madeElsewhere + ")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.instance);
    // A list of its own for each: a running sync holds its mark until this process ends.
    CSyncFolderList list(listFolder + std::to_string(++n));
    CSyncFolderList::TakeSteps steps;
    steps.runs = c.runs;
    std::string why;
    ASSERT_EQ(CSyncFolderList::kFree, list.Take(c.instance, sync, &why, steps)) << why;
    EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, sync + "/x", &why));
    EXPECT_EQ("cannot sync " + sync + "/x: it lies inside " + sync + ", which " + c.says, why);
    fs::remove_all(c.instance);
  }
}

// "keeps" while the daemon that took the folder runs, "kept when it last ran" once it has ended.
TEST_F(SyncFolderListTest, TheRefusalSaysWhetherTheSyncThatKeepsTheFolderRunsNow) {
  const std::string sync = root + "/Sync/10001";
  int taken[2], end[2];
  ASSERT_EQ(0, pipe(taken));
  ASSERT_EQ(0, pipe(end));
  const pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    close(taken[0]);
    close(end[1]);
    CSyncFolderList::TakeSteps steps;
    steps.runs = true;
    std::string why;
    const bool free = CSyncFolderList(listFolder).Take(theirs, sync, &why, steps) ==
                      CSyncFolderList::kFree;
    char c = free ? 'y' : 'n';
    (void)!write(taken[1], &c, 1);
    (void)!read(end[0], &c, 1);  // runs until told to end
    _exit(0);
  }
  close(taken[1]);
  close(end[0]);
  char c = 0;
  ASSERT_EQ(1, read(taken[0], &c, 1));
  ASSERT_EQ('y', c);
  CSyncFolderList list(listFolder);
  std::string why;
  EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, sync, &why));
  EXPECT_NE(std::string::npos, why.find(" keeps it (to release it,")) << why;
  close(end[1]);
  int status = 0;
  ASSERT_EQ(daemon, waitpid(daemon, &status, 0));
  close(taken[0]);
  EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, sync, &why));
  EXPECT_NE(std::string::npos, why.find(" kept it when it last ran (to release it,")) << why;
}

// A bind mount of a synced folder, or of a folder that holds one, is that folder.
TEST_F(SyncFolderListTest, ABindMountOfASyncedFolderIsThatFolder) {
  CSyncFolderList list(listFolder);
  std::string why;
  const std::string sync = root + "/Sync/10001";
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, sync, &why)) << why;
  struct Mount {
    std::string at;
    ~Mount() {
      if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
  } ofSync, ofParent;
  fs::create_directories(root + "/bound");
  fs::create_directories(root + "/bound-parent");
  if (mount(sync.c_str(), (root + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount can be made here: " << strerror(errno);
  ofSync.at = root + "/bound";
  ASSERT_EQ(0, mount((root + "/Sync").c_str(), (root + "/bound-parent").c_str(), nullptr, MS_BIND,
                     nullptr));
  ofParent.at = root + "/bound-parent";
  struct Case {
    std::string folder;
    const char* says;
  };
  const Case cases[] = {
      {root + "/bound", ": the default sync"},
      {root + "/bound/inner", ": it lies inside " },
      {root + "/bound-parent", ": it holds "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, c.folder, &why)) << c.folder;
    EXPECT_EQ(0u, why.find("cannot sync " + c.folder + c.says)) << why;
  }
  EXPECT_EQ(CSyncFolderList::kTaken, list.Take(mine, root + "/bound/inner", &why));
  EXPECT_FALSE(fs::exists(sync + "/inner"));
}

// A folder that holds a mount point of a synced folder, of a folder inside it or of one holding
// it holds that synced folder: syncing it would copy the synced folder's files through the mount.
TEST_F(SyncFolderListTest, AFolderHoldingAMountOfASyncedFolderHoldsIt) {
  CSyncFolderList list(listFolder);
  std::string why;
  const std::string sync = root + "/Sync/10001";
  fs::create_directories(sync + "/inner");
  fs::create_directories(root + "/Other");
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, sync, &why)) << why;
  struct Mount {
    std::string at;
    ~Mount() {
      if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
  } mounts[4];
  struct Case {
    const char* name;
    std::string shown;   // what the mount shows
    std::string holder;  // the folder that holds the mount point, one level down
    CSyncFolderList::Result result;
  };
  const Case cases[] = {
      {"the synced folder", sync, root + "/holds-sync", CSyncFolderList::kTaken},
      {"a folder inside it", sync + "/inner", root + "/holds-inner", CSyncFolderList::kTaken},
      {"a folder holding it", root + "/Sync", root + "/holds-parent", CSyncFolderList::kTaken},
      {"a folder apart from it", root + "/Other", root + "/holds-other", CSyncFolderList::kFree},
  };
  for (size_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    fs::create_directories(c.holder + "/m");
    if (mount(c.shown.c_str(), (c.holder + "/m").c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "no bind mount can be made here (mount(2) is not permitted): "
                   << strerror(errno);
    mounts[i].at = c.holder + "/m";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, list.Check(mine, c.holder, &why)) << why;
    if (c.result == CSyncFolderList::kTaken) {
      EXPECT_EQ("cannot sync " + c.holder + ": it holds " + sync + ", which the default sync of "
                "this user (the desktop application's, and the main job's on its default "
                "folder) kept when it last ran (to release it, give that sync another folder: "
                "更改目录 in the application, or `tavlenctl start OTHER`)",
                why);
      EXPECT_EQ(CSyncFolderList::kTaken, list.Take(mine, c.holder, &why));
      EXPECT_EQ(0u, why.find("cannot sync " + c.holder + ": it holds " + sync)) << why;
    }
  }
  std::vector<CSyncFolderList::Record> records;
  ASSERT_TRUE(list.Read(&records, &why)) << why;
  EXPECT_EQ(1u, records.size());
}

// A sync whose daemon runs keeps its folder whatever was removed under it: its instance's own
// data folder (removed as the line says, but before its job was ended), the folder itself, which
// its daemon makes again, the state folder that holds the list, the list alone or replaced by
// lines that cannot be read, or its mark with its data folder.  The next start that is taken
// puts its record back in the list.  Once its job ends, what was removed counts.
TEST_F(SyncFolderListTest, ARunningSyncsRecordCountsWhateverWasRemovedUnderIt) {
  const std::string sync = root + "/B";
  const std::string data = root + "/share/Zenvoro/instances/" + InstanceIdOf(sync) + "/data";
  struct Case {
    const char* name;
    std::function<void(const std::string& list)> remove;
    bool countsOnceEnded;
  };
  const Case cases[] = {
      {"its data folder removed", [&](const std::string&) { fs::remove_all(data); }, false},
      {"its folder removed", [&](const std::string&) { fs::remove_all(sync); }, false},
      {"both removed",
       [&](const std::string&) {
         fs::remove_all(data);
         fs::remove_all(sync);
       },
       false},
      {"the state folder removed",
       [](const std::string& list) { fs::remove_all(fs::path(list).parent_path()); }, true},
      {"the list removed", [](const std::string& list) { fs::remove(list + "/list"); }, true},
      {"the list replaced by lines that cannot be read",
       [](const std::string& list) {
         std::ofstream(list + "/list", std::ios::trunc) << "tavlen sync folders 1\n%ZZ\t/x\nno tab\n";
       },
       true},
      {"its mark removed with its data folder",
       [&](const std::string& list) {
         fs::remove(list + "/runs-" + InstanceIdOf(data));
         fs::remove_all(data);
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(sync);
    fs::create_directories(data);
    const std::string listAt = root + "/state" + std::to_string(++n) + "/Zenvoro/sync-folders";
    RunningSync running(listAt, data, sync);
    ASSERT_TRUE(running.Took());
    ASSERT_TRUE(fs::exists(listAt + "/runs-" + InstanceIdOf(data)));
    c.remove(listAt);
    CSyncFolderList list(listAt);
    std::string why;
    EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, sync + "/y2", &why));
    EXPECT_EQ("cannot sync " + sync + "/y2: it lies inside " + sync +
                  ", which the sync of the instance made for " + sync +
                  " keeps (to release it, end that sync's job first, then remove that "
                  "instance's own data folder " + data + ")",
              why);
    // Another sync's start keeps the record, and writes it back.
    ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, root + "/Far", &why)) << why;
    std::vector<CSyncFolderList::Record> records;
    ASSERT_TRUE(list.Read(&records, &why)) << why;
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const CSyncFolderList::Record& r) {
      return r.instance == data && r.folder == sync;
    }));
    EXPECT_EQ(CSyncFolderList::kTaken, list.Take(mine, sync + "/y2", &why));
    EXPECT_FALSE(fs::exists(sync + "/y2"));
    running.End();
    EXPECT_EQ(c.countsOnceEnded ? CSyncFolderList::kTaken : CSyncFolderList::kFree,
              list.Check(mine, sync + "/y2", &why))
        << why;
  }
}

// A recorded folder whose look does not answer (as one on a mount whose server was stopped)
// holds a check no longer than the look's wait, and never while the list's lock is held: a
// folder apart from it by its name is taken with a line that names it, one inside it by its name
// is refused with that reason, the records after it are still looked at, and its record stays.
TEST_F(SyncFolderListTest, ARecordedFolderThatDoesNotAnswerHoldsNoCheckBeyondItsWait) {
  const std::string stuck = root + "/Stuck", sync = root + "/Sync/10001", far = root + "/Far";
  const std::string madeData = root + "/share/Zenvoro/instances/" + InstanceIdOf(sync) + "/data";
  fs::create_directories(stuck);
  fs::create_directories(madeData);
  fs::create_directories(listFolder);
  std::ofstream(listFolder + "/list") << "tavlen sync folders 1\n"
                                      << theirs << "\t" << stuck << "\n"
                                      << madeData << "\t" << sync << "\n";
  const std::string mark = root + "/looking";
  // The look at the stuck folder waits until the child is killed; it leaves a mark first.
  const LookSeam seam(1000, [stuck, mark](const std::string& path) {
    if (path != stuck) return;
    close(open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    pause();
  });
  const std::string defaultSync =
      "the default sync of this user (the desktop application's, and the main job's on its "
      "default folder)";
  struct Case {
    const char* name;
    std::string folder;
    CSyncFolderList::Result result;
    std::string line;
  };
  const Case cases[] = {
      {"apart from it by its name", far, CSyncFolderList::kFree,
       "the folder " + stuck + ", which " + defaultSync +
           " kept, does not answer: no answer within 1 s; " + far +
           " lies apart from it by its name and is taken"},
      {"inside it by its name", stuck + "/inner", CSyncFolderList::kTaken,
       "cannot sync " + stuck + "/inner: it lies inside " + stuck + ", which " + defaultSync +
           " kept when it last ran, and " + stuck +
           " does not answer: no answer within 1 s (to release it, give that sync another "
           "folder: 更改目录 in the application, or `tavlenctl start OTHER`)"},
      {"inside a folder recorded after it", sync + "/x", CSyncFolderList::kTaken,
       "cannot sync " + sync + "/x: it lies inside " + sync +
           ", which the sync of the instance made for " + sync +
           " kept when it last ran (to release it, remove that instance's own data folder " +
           madeData + ")"},
  };
  CSyncFolderList list(listFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.result, list.Check(mine, c.folder, &why));
    EXPECT_EQ(c.line, why);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_TRUE(fs::exists(mark));

  // A start on the far folder: its look at the stuck folder leaves the list's lock free.
  fs::remove(mark);
  std::string why;
  CSyncFolderList::Result result = CSyncFolderList::kFailed;
  std::thread taker([&] { result = list.Take(mine, far, &why); });
  const bool looking = WaitForPath(mark);
  const int lock = open((listFolder + "/lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool lockFree = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0;
  if (lock >= 0) close(lock);
  taker.join();
  EXPECT_TRUE(looking);
  EXPECT_TRUE(lockFree);
  EXPECT_EQ(CSyncFolderList::kFree, result) << why;
  EXPECT_EQ(0u, why.find("the folder " + stuck + ", which ")) << why;
  std::vector<CSyncFolderList::Record> records;
  ASSERT_TRUE(list.Read(&records, &why)) << why;
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(stuck, records[0].folder);
  EXPECT_EQ(far, records[2].folder);
}

// Records whose looks do not answer leave the looks at the others on: a bind mount of a folder
// recorded after three of them is that folder.
TEST_F(SyncFolderListTest, RecordsThatDoNotAnswerLeaveTheChecksOfTheOthersOn) {
  const std::string sync = root + "/Sync/10001", bound = root + "/bound";
  const std::string madeData = root + "/share/Zenvoro/instances/" + InstanceIdOf(sync) + "/data";
  fs::create_directories(madeData);
  fs::create_directories(listFolder);
  std::ofstream list(listFolder + "/list");
  list << "tavlen sync folders 1\n";
  for (int i = 0; i < 3; ++i) {
    const std::string data = root + "/silent-data" + std::to_string(i);
    fs::create_directories(data);
    fs::create_directories(root + "/Silent" + std::to_string(i));
    list << data << "\t" << root << "/Silent" << i << "\n";
  }
  list << madeData << "\t" << sync << "\n";
  list.close();
  struct Mount {
    std::string at;
    ~Mount() {
      if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
    }
  } ofSync;
  fs::create_directories(bound);
  if (mount(sync.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount can be made here: " << strerror(errno);
  ofSync.at = bound;
  const std::string silent = root + "/Silent";
  const LookSeam seam(300, [silent](const std::string& path) {
    if (path.compare(0, silent.size(), silent) == 0) pause();
  });
  std::string why;
  EXPECT_EQ(CSyncFolderList::kTaken, CSyncFolderList(listFolder).Check(mine, bound, &why));
  EXPECT_EQ(0u, why.find("cannot sync " + bound + ": the sync of the instance made for " + sync +
                         " kept it when it last ran"))
      << why;
}

// A recorded folder on a mount whose server reads each request and never answers: its look waits
// where a kill waits too, so its looking child cannot be ended (this process never looks there
// itself).  However many checks look at it,
// one child is left for it, holding nothing of the process's own, and the checks after the first
// do not wait on it again; the descriptors of the process that checks stay as they were.  The child ends with the server.
TEST_F(SyncFolderListTest, AFolderOnAStoppedMountLeavesOneLookingChildWhateverTheChecks) {
  if (geteuid() != 0) GTEST_SKIP() << "a FUSE mount is made by root here";
  const std::string stuck = root + "/Stuck", far = root + "/Far";
  fs::create_directories(stuck);
  fs::create_directories(listFolder);
  std::ofstream(listFolder + "/list") << "tavlen sync folders 1\n" << theirs << "\t" << stuck << "\n";
  const size_t childrenBefore = Children();
  {
    StoppedMount mount(stuck);
    if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount can be made here";
    const size_t withServer = Children();
    const LookSeam seam(2000, nullptr);
    CSyncFolderList list(listFolder);
    size_t descriptors = 0;
    for (int check = 0; check < 12; ++check) {
      SCOPED_TRACE(check);
      std::string why;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(CSyncFolderList::kFree, list.Check(mine, far, &why));
      EXPECT_EQ(0u, why.find("the folder " + stuck + ", which ")) << why;
      if (check == 0) descriptors = OpenDescriptors();
      if (check > 0) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        EXPECT_EQ(descriptors, OpenDescriptors());
      }
    }
    std::vector<std::string> stuckChildren;
    EXPECT_EQ(withServer + 1, Children(&stuckChildren));
    // It holds nothing of this process's: not its output, which a job's pipe or terminal is.
    ASSERT_EQ(1u, stuckChildren.size());
    for (const char* fd : {"0", "1", "2"})
      EXPECT_EQ("/dev/null", fs::read_symlink("/proc/" + stuckChildren[0] + "/fd/" + fd).string());
  }
  // The server's end ends the child's wait; a later look reaps it and looks again.
  std::string why;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Children() > childrenBefore && std::chrono::steady_clock::now() < end)
    CSyncFolderList(listFolder).Check(mine, far, &why);
  EXPECT_EQ(childrenBefore, Children());
}

// The start of process `pid` in clock ticks after boot (field 22 of its /proc stat), 0 if none.
unsigned long long StartOfProcess(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int at = 3; at < 22; ++at) fields >> field;
  unsigned long long start = 0;
  fields >> start;
  return start;
}

// Starts in separate processes that each end after their check, as short-lived `tavlenctl
// start`s do, meeting a recorded folder on a mount whose server never answers: the first leaves
// its looking child stuck there, and every later one learns from the note beside the list that
// the child still waits, so it neither looks there nor waits: one child is left for the path
// however many starts came.  (The children of the ended starts come to this process, as they come
// to a user's service manager.)  Once the server ends, the child ends, and the next start looks
// again and removes the note.
TEST_F(SyncFolderListTest, StartsInSeparateProcessesLeaveOneLookingChildForAStoppedMount) {
  if (geteuid() != 0) GTEST_SKIP() << "a FUSE mount is made by root here";
  const std::string stuck = root + "/Stuck", far = root + "/Far";
  const std::string note = listFolder + "/looking-" + InstanceIdOf(stuck);
  fs::create_directories(stuck);
  fs::create_directories(listFolder);
  fs::permissions(listFolder, fs::owner_all);
  std::ofstream(listFolder + "/list") << "tavlen sync folders 1\n" << theirs << "\t" << stuck << "\n";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  struct Adopting {
    ~Adopting() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } adopting;
  const size_t childrenBefore = Children();
  // One start in a process of its own: the milliseconds it took, and whether it took `far` with a line
  // that names the stuck folder (`silent`) or none.
  auto start = [&](bool silent) {
    const auto begun = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      std::string why;
      const bool took = CSyncFolderList(listFolder).Take(mine, far, &why) == CSyncFolderList::kFree;
      _exit(took && (silent ? why.find("the folder " + stuck + ", which ") == 0 : why.empty()) ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_EQ(0, status);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begun)
        .count();
  };
  {
    StoppedMount mount(stuck);
    if (!mount.Mounted()) GTEST_SKIP() << "no FUSE mount can be made here";
    const size_t withServer = Children();
    const LookSeam seam(2000, nullptr);
    for (int check = 0; check < 8; ++check) {
      SCOPED_TRACE(check);
      const auto took = start(true);
      if (check > 0) {
        EXPECT_LT(took, 1500);
      }
    }
    std::vector<std::string> stuckChildren;
    EXPECT_EQ(withServer + 1, Children(&stuckChildren));
    ASSERT_EQ(1u, stuckChildren.size());
    std::ifstream in(note);
    std::string header, child;
    std::getline(in, header);
    std::getline(in, child);
    EXPECT_EQ("tavlen stuck look 1", header);
    EXPECT_EQ(stuckChildren[0] + " " + std::to_string(StartOfProcess(std::stoi(stuckChildren[0]))),
              child);
    struct stat st;
    ASSERT_EQ(0, lstat(note.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
  // The server's end ends the child's wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Children() > childrenBefore && std::chrono::steady_clock::now() < end) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_EQ(childrenBefore, Children());
  start(false);
  EXPECT_FALSE(fs::exists(fs::symlink_status(note)));
  EXPECT_EQ(childrenBefore, Children());
}

// A note of a stuck look is trusted only while the child it names lives, is this user's and
// started when it says (a pid given to another process later starts later), for the path it is
// named after, and only as a file of this user's that no one else may write, in the list's folder
// while that is private: then the path is taken as not answering without a look.  Any other note
// is ignored, the path looked at, and the note removed once the path answered.
TEST_F(SyncFolderListTest, ANoteOfAStuckLookCountsOnlyWhileItsChildLivesAndIsTheUsers) {
  const std::string stuck = root + "/Stuck", far = root + "/Far", looked = root + "/looked";
  const std::string note = listFolder + "/looking-" + InstanceIdOf(stuck);
  fs::create_directories(stuck);
  fs::create_directories(listFolder);
  fs::permissions(listFolder, fs::owner_all);
  std::ofstream(listFolder + "/list") << "tavlen sync folders 1\n" << theirs << "\t" << stuck << "\n";
  const LookSeam seam(3000, [stuck, looked](const std::string& path) {
    if (path == stuck) close(open(looked.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  });
  // A living process of this user's, and the pid of one that ended.
  const pid_t living = fork();
  if (living == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(living, 0);
  struct Ending {
    pid_t pid;
    ~Ending() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } ending{living};
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(ended, waitpid(ended, nullptr, 0));
  const unsigned long long born = StartOfProcess(living);
  ASSERT_NE(0u, born);
  auto text = [](pid_t pid, unsigned long long start, const std::string& path) {
    return "tavlen stuck look 1\n" + std::to_string(pid) + " " + std::to_string(start) + "\n" +
           path + "\n";
  };
  const std::string trueNote = text(living, born, stuck);
  auto put = [&](const std::string& content, mode_t mode) {
    std::ofstream(note, std::ios::binary | std::ios::trunc) << content;
    chmod(note.c_str(), mode);
  };
  struct Case {
    const char* name;
    std::function<void()> place;
    bool trusted;
  };
  const Case cases[] = {
      {"its child lives", [&] { put(trueNote, 0600); }, true},
      {"its child ended", [&] { put(text(ended, born, stuck), 0600); }, false},
      {"its pid is a later process's", [&] { put(text(living, born - 1, stuck), 0600); }, false},
      {"it names another path", [&] { put(text(living, born, far), 0600); }, false},
      {"it is not a note", [&] { put("[settings]\nx=1\n", 0600); }, false},
      {"more follows it", [&] { put(trueNote + std::string(100000, 'x'), 0600); }, false},
      {"others may write it", [&] { put(trueNote, 0666); }, false},
      {"it is a link to a true note",
       [&] {
         std::ofstream(root + "/elsewhere") << trueNote;
         fs::create_symlink(root + "/elsewhere", note);
       },
       false},
      {"it lies in a folder others may read",
       [&] {
         put(trueNote, 0600);
         chmod(listFolder.c_str(), 0755);
       },
       false},
      {"another user's",
       [&] {
         put(trueNote, 0600);
         const uid_t other = geteuid() == 65534 ? 65533 : 65534;
         if (chown(note.c_str(), other, other) != 0) fs::remove(note);
       },
       false},
  };
  CSyncFolderList list(listFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(looked);
    c.place();
    if (!fs::exists(fs::symlink_status(note))) continue;  // (another user's, not root)
    std::string why;
    EXPECT_EQ(CSyncFolderList::kFree, list.Check(mine, far, &why));
    chmod(listFolder.c_str(), 0700);
    if (c.trusted) {
      EXPECT_EQ(0u, why.find("the folder " + stuck + ", which ")) << why;
      EXPECT_FALSE(fs::exists(looked));
      EXPECT_TRUE(fs::exists(note));
      fs::remove(note);
    } else {
      EXPECT_EQ("", why);
      EXPECT_TRUE(fs::exists(looked));
      EXPECT_FALSE(fs::exists(fs::symlink_status(note)));
    }
  }
}

// Records whose folder or instance is gone are dropped whenever the list is written, so that the
// list holds the syncs that can still keep a folder: an earlier version kept them all, and a list
// of 10,000 such records, over a MiB, is read and brought back to what counts.
TEST_F(SyncFolderListTest, RecordsThatNoLongerCountAreDroppedWhenTheListIsWritten) {
  fs::create_directories(listFolder);
  const std::string live = root + "/Sync/10001";
  std::string text = "tavlen sync folders 1\n" + theirs + "\t" + live + "\n";
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    // Half of them lost their folder, the other half their instance.
    if (i % 2)
      text += root + "/share/Zenvoro/instances/removed-" + n + "/data\t" + root + "/Sync\n";
    else
      text += mine + "-" + n + "\t" + root + "/removed/a-folder-with-a-long-name-" + n + "\n";
  }
  fs::create_directories(mine + "-0");  // the instance is there, its folder is not
  ASSERT_GT(text.size(), size_t(1) << 20);
  std::ofstream(listFolder + "/list", std::ios::binary) << text;
  CSyncFolderList list(listFolder);
  std::string why;
  EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, live + "/x", &why)) << why;
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, root + "/Other", &why)) << why;
  std::vector<CSyncFolderList::Record> records;
  ASSERT_TRUE(list.Read(&records, &why)) << why;
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(live, records[0].folder);
  EXPECT_EQ(root + "/Other", records[1].folder);
}

// An instance may take its own folder again, or move to a folder apart from it, which frees the
// earlier one; never to a folder that holds its folder or lies inside it, running or not: the
// sync would upload the files of its folder a second time (inside the new one, or from the new
// one while the drive holds them under the old one), and a running one would go on syncing the
// folder it was said to let go.
TEST_F(SyncFolderListTest, AnInstanceMayTakeItsOwnFolderAgainOrMoveApartNeverOntoOneHoldingOrInIt) {
  const std::string sync = root + "/Sync/10001", holder = root + "/Sync";
  fs::create_directories(sync + "/inner");
  const std::string defaultSync =
      "the default sync of this user (the desktop application's, and the main job's on its "
      "default folder)";
  for (const bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "its daemon runs" : "its daemon has ended");
    const std::string listAt = listFolder + (runs ? "-running" : "-ended");
    CSyncFolderList list(listAt);
    std::string why;
    std::unique_ptr<RunningSync> running;
    if (runs) {
      running.reset(new RunningSync(listAt, mine, sync));
      ASSERT_TRUE(running->Took());
    } else {
      ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, sync, &why)) << why;
    }
    const std::string keeps = runs ? " keeps" : " kept when it last ran";
    const std::string end = " (to move it, choose a folder that neither holds nor lies inside " +
                            sync + (runs ? "; it goes on syncing " + sync + ")" : ")");
    struct Case {
      const char* name;
      std::string folder;
      std::string line;  // "" when taken
    };
    const Case cases[] = {
        {"its own folder again", sync, ""},
        {"the folder holding it", holder,
         "cannot sync " + holder + ": it holds " + sync + ", which " + defaultSync + keeps +
             "; moved to " + holder + ", that sync would upload the files of " + sync +
             " a second time, inside " + holder + end},
        {"a folder inside it", sync + "/inner",
         "cannot sync " + sync + "/inner: it lies inside " + sync + ", which " + defaultSync +
             keeps + "; moved to " + sync + "/inner, that sync would upload its files a second "
             "time, which the drive holds under " + sync + " already" + end},
        {"a folder inside it, not made yet", sync + "/new",
         "cannot sync " + sync + "/new: it lies inside " + sync + ", which " + defaultSync +
             keeps + "; moved to " + sync + "/new, that sync would upload its files a second "
             "time, which the drive holds under " + sync + " already" + end},
    };
    const auto listText = [&listAt] {
      std::ifstream in(listAt + "/list", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    const std::string before = listText();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      CSyncFolderList::Keeper keeper;
      EXPECT_EQ(c.line.empty() ? CSyncFolderList::kFree : CSyncFolderList::kTaken,
                list.Check(mine, c.folder, &why, &keeper));
      EXPECT_EQ(c.line, why);
      if (c.line.empty()) continue;
      EXPECT_EQ(CSyncFolderList::Keeper::kThisSync, keeper.whose);
      EXPECT_EQ(sync, keeper.folder);
      // Refused by a start too: nothing recorded, nothing made.
      bool made = false;
      CSyncFolderList::TakeSteps steps;
      steps.make = [&made](const std::string&, std::string*) { return made = true; };
      EXPECT_EQ(CSyncFolderList::kTaken, list.Take(mine, c.folder, &why, steps));
      EXPECT_EQ(c.line, why);
      EXPECT_FALSE(made);
      EXPECT_EQ(before, listText());
    }
    EXPECT_FALSE(fs::exists(sync + "/new"));
    // A folder apart from it: the earlier record goes, so that folder is free for another.
    ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, root + "/Other", &why)) << why;
    std::vector<CSyncFolderList::Record> records;
    ASSERT_TRUE(list.Read(&records, &why)) << why;
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(mine, records[0].instance);
    EXPECT_EQ(root + "/Other", records[0].folder);
    // A running daemon keeps its folder until it has moved itself; once it has ended, nothing
    // keeps the earlier folder.
    if (running) {
      EXPECT_EQ(CSyncFolderList::kTaken, list.Check(theirs, sync, &why));
      running->End();
    }
    EXPECT_EQ(CSyncFolderList::kFree, list.Check(theirs, sync, &why)) << why;
    EXPECT_EQ(CSyncFolderList::kFree, list.Check(mine, holder, &why)) << why;
  }
}

// HOME and the XDG variables for one test, put back as they were at its end.
class Environment {
 public:
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.first)
        setenv(it->first.c_str(), it->second.second.c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }
  void Set(const char* name, const std::string& value) {
    Save(name);
    setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    Save(name);
    unsetenv(name);
  }

 private:
  void Save(const char* name) {
    const char* v = getenv(name);
    saved_.emplace_back(name, std::make_pair(v != nullptr, std::string(v ? v : "")));
  }
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// A folder that is, holds or lies inside one of the client's own folders (its data folder with
// the drive store, logs and instances, its state and runtime folders) is refused whoever asks
// (the default sync or an instance of its own), with a sync running or none, with a line that
// names that folder and what it holds, and nothing is recorded or made: a sync of the home would
// upload the drive's own store and the logs its syncs write.  Folders beside them are free.
TEST_F(SyncFolderListTest, AFolderThatIsHoldsOrLiesInOneOfTheClientsOwnFoldersIsRefused) {
  const std::string home = root + "/home", share = home + "/.local/share";
  const std::string data = share + "/Zenvoro", states = home + "/.local/state";
  const std::string state = states + "/Zenvoro", run = root + "/run";
  const std::string photos = root + "/Photos";
  const std::string id = InstanceIdOf(photos);
  const std::string instance = data + "/instances/" + id + "/data";
  for (const std::string& made : {data + "/TavlenDrive/bodies", instance, home + "/Documents",
                                  share + "/other", run, photos, home + "/Tavlen同步盘/10001"})
    fs::create_directories(made);
  const std::string dataIs =
      "the client's data folder (its drive store TavlenDrive, settings, logs and instances)";
  const std::string stateIs = "the client's state folder (the list of synced folders)";
  const std::string runIs = "the client's runtime folder (its sockets and locks)";
  const auto line = [](const std::string& folder, const std::string& where,
                       const std::string& own) {
    return "cannot sync " + folder + ": " + where +
           "; a sync there would upload the client's own files, which change as it syncs, and "
           "download them into themselves (choose a folder that neither holds nor lies inside " +
           own + ")";
  };
  struct Asker {
    const char* name;
    std::string instance;
    std::string runtime;  // its XDG_RUNTIME_DIR
    std::string ownRun;   // the first runtime folder of the client's that `run` holds
  };
  const Asker askers[] = {
      {"the default sync", share, run, run + "/tavlen"},
      {"an instance of its own", instance, run + "/tavlen-" + id, run + "/tavlen-" + id},
  };
  int n = 0;
  for (const Asker& a : askers) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(a.name) + (running ? ", a sync running" : ", no sync"));
      Environment env;
      env.Set("HOME", home);
      env.Unset("XDG_DATA_HOME");
      env.Unset("XDG_STATE_HOME");
      env.Set("XDG_RUNTIME_DIR", a.runtime);
      env.Unset("TAVLEN_DRIVE_FOLDER");
      const std::string listAt = listFolder + std::to_string(++n);
      std::unique_ptr<RunningSync> sync;
      if (running) {
        sync.reset(new RunningSync(listAt, theirs, home + "/Tavlen同步盘/10001"));
        ASSERT_TRUE(sync->Took());
      }
      struct Case {
        const char* name;
        std::string folder;
        std::string line;  // "" when free
        ClientFolderKind kind;
      };
      const Case cases[] = {
          {"the home", home, line(home, "it holds " + data + ", " + dataIs, data),
           ClientFolderKind::kData},
          {"the data home", share, line(share, "it holds " + data + ", " + dataIs, data),
           ClientFolderKind::kData},
          {"the data folder", data, line(data, "it is " + dataIs, data), ClientFolderKind::kData},
          {"a folder inside it", data + "/TavlenDrive/bodies",
           line(data + "/TavlenDrive/bodies", "it lies inside " + data + ", " + dataIs, data),
           ClientFolderKind::kData},
          {"an instance's data folder", instance,
           line(instance, "it lies inside " + data + ", " + dataIs, data), ClientFolderKind::kData},
          {"the state home", states, line(states, "it holds " + state + ", " + stateIs, state),
           ClientFolderKind::kState},
          {"inside the state folder, not made yet", state + "/sync-folders/x",
           line(state + "/sync-folders/x", "it lies inside " + state + ", " + stateIs, state),
           ClientFolderKind::kState},
          {"the runtime base", run, line(run, "it holds " + a.ownRun + ", " + runIs, a.ownRun),
           ClientFolderKind::kRuntime},
          {"a folder beside them in the home", home + "/Documents", "", ClientFolderKind::kData},
          {"a folder beside the data folder", share + "/other", "", ClientFolderKind::kData},
          {"beside the runtime folder", run + "/other", "", ClientFolderKind::kData},
      };
      CSyncFolderList list(listAt);
      const std::string before = [&listAt] {
        std::ifstream in(listAt + "/list", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
      }();
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        CSyncFolderList::Keeper keeper;
        EXPECT_EQ(c.line.empty() ? CSyncFolderList::kFree : CSyncFolderList::kTaken,
                  list.Check(a.instance, c.folder, &why, &keeper));
        EXPECT_EQ(c.line, why);
        if (c.line.empty()) continue;
        EXPECT_EQ(CSyncFolderList::Keeper::kClient, keeper.whose);
        EXPECT_EQ(c.kind, keeper.client);
        bool made = false;
        CSyncFolderList::TakeSteps steps;
        steps.make = [&made](const std::string&, std::string*) { return made = true; };
        EXPECT_EQ(CSyncFolderList::kTaken, list.Take(a.instance, c.folder, &why, steps));
        EXPECT_EQ(c.line, why);
        EXPECT_FALSE(made);
      }
      std::ifstream in(listAt + "/list", std::ios::binary);
      std::stringstream after;
      after << in.rdbuf();
      EXPECT_EQ(before, after.str());
      EXPECT_FALSE(fs::exists(state + "/sync-folders/x"));
    }
  }
}

// The client's folders are where the environment places them: with the data, state and runtime
// folders and the drive store outside the home, the home holds none of them and is free.
TEST_F(SyncFolderListTest, TheClientsOwnFoldersAreWhereTheEnvironmentPlacesThem) {
  const std::string home = root + "/home", data = root + "/xdg-data", states = root + "/xdg-state";
  const std::string drive = root + "/drive";
  for (const std::string& made : {home + "/.local/share/Zenvoro", data, states, drive})
    fs::create_directories(made);
  Environment env;
  env.Set("HOME", home);
  env.Set("XDG_DATA_HOME", data);
  env.Set("XDG_STATE_HOME", states);
  env.Unset("XDG_RUNTIME_DIR");
  env.Set("TAVLEN_DRIVE_FOLDER", drive);
  struct Case {
    std::string folder;
    std::string own;  // the client's folder that refuses it, "" when free
  };
  const Case cases[] = {
      {data, data + "/Zenvoro"},
      {drive + "/bodies", drive},
      {states, states + "/Zenvoro"},
      {states + "/tavlen-run", states + "/tavlen-run"},
      {home, ""},
      {home + "/.local/share", ""},
      {states + "/other", ""},
  };
  CSyncFolderList list(listFolder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string why;
    CSyncFolderList::Keeper keeper;
    EXPECT_EQ(c.own.empty() ? CSyncFolderList::kFree : CSyncFolderList::kTaken,
              list.Check(data, c.folder, &why, &keeper))
        << why;
    EXPECT_EQ(c.own, keeper.folder);
  }
}

TEST_F(SyncFolderListTest, ARecordCountsOnlyWhileItsFolderAndItsInstanceExist) {
  CSyncFolderList list(listFolder);
  std::string why;
  const std::string gone = root + "/Gone", orphan = root + "/Orphan";
  fs::create_directories(gone);
  fs::create_directories(orphan);
  const std::string goneData = root + "/gone-data";
  fs::create_directories(goneData);
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, gone, &why)) << why;
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(goneData, orphan, &why)) << why;
  EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, gone + "/x", &why));
  EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, orphan + "/x", &why));
  fs::remove_all(gone);
  fs::remove_all(goneData);
  EXPECT_EQ(CSyncFolderList::kFree, list.Check(mine, gone + "/x", &why)) << why;
  EXPECT_EQ(CSyncFolderList::kFree, list.Check(mine, orphan + "/x", &why)) << why;
  // Taking any folder drops them from the list: the folder made again later is nobody's.
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, root + "/Elsewhere", &why)) << why;
  std::vector<CSyncFolderList::Record> records;
  ASSERT_TRUE(list.Read(&records, &why)) << why;
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(mine, records[0].instance);
  fs::create_directories(gone);
  fs::create_directories(goneData);
  EXPECT_EQ(CSyncFolderList::kFree, list.Check(mine, gone + "/x", &why)) << why;
}

TEST_F(SyncFolderListTest, TheListIsPrivateKeepsAnyNameAndRefusesAFileNotItsOwn) {
  CSyncFolderList list(listFolder);
  std::string why;
  // A name with the line's own separators and the escape's mark.
  const std::string odd = root + "/a\tb\nc%41 d";
  fs::create_directories(odd);
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, odd, &why)) << why;
  std::vector<CSyncFolderList::Record> records;
  ASSERT_TRUE(list.Read(&records, &why)) << why;
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(odd, records[0].folder);
  EXPECT_EQ(CSyncFolderList::kTaken, list.Check(mine, odd + "/x", &why));
  struct stat st;
  ASSERT_EQ(0, stat(listFolder.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, stat((listFolder + "/list").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A line cut short or not understood is left out; the others stay.
  std::ofstream(listFolder + "/list", std::ios::app) << "no tab here\n"
                                                     << theirs << "\t"
                                                     << "%4\n"
                                                     << theirs << "\t" << root + "/Cut";
  ASSERT_TRUE(list.Read(&records, &why)) << why;
  EXPECT_EQ(1u, records.size());

  struct Case {
    const char* name;
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"another program's file", "[settings]\nx=1\n", "is not this program's"},
      {"larger than the bound",
       "tavlen sync folders 1\n" + std::string(CSyncFolderList::kMaxListBytes, 'x'),
       "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(listFolder + "/list", std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(CSyncFolderList::kFailed, list.Check(mine, root + "/Other", &why));
    EXPECT_NE(std::string::npos, why.find(c.says)) << why;
    EXPECT_EQ(CSyncFolderList::kFailed, list.Take(mine, root + "/Other", &why));
    EXPECT_EQ(c.text, ListText());  // left for the user to look at
  }
}

// A start that failed before its daemon took the folder undoes its record, under the list's
// lock, only while the record still names that folder: it goes, or names the instance's earlier
// folder again.  Another start may have moved the instance meanwhile, and the other instances'
// records stay.
TEST_F(SyncFolderListTest, AFailedStartsRecordIsUndoneOnlyWhileItNamesTheFolderItTook) {
  const std::string failed = root + "/Sync/10001", moved = root + "/Moved",
                    other = root + "/Theirs", earlier = root + "/Earlier";
  fs::create_directories(moved);
  fs::create_directories(other);
  fs::create_directories(earlier);
  struct Case {
    const char* name;
    std::string before;              // mine's record before the failed start ("" for none)
    std::vector<std::string> taken;  // mine's folders, in the order its starts took them
    bool lockHeld;
    bool undone;                     // the undoing succeeds
    std::string mineAfter;           // mine's record afterwards ("" for none)
  };
  const Case cases[] = {
      {"its record names the folder", "", {failed}, false, true, ""},
      {"another start moved it meanwhile: left alone", "", {failed, moved}, false, true, moved},
      {"it has no record", "", {}, false, true, ""},
      {"another start holds the lock: given up after its wait", "", {failed}, true, false, failed},
      {"it had a folder before: that one again", earlier, {failed}, false, true, earlier},
      {"it had a folder before, and another start moved it meanwhile: left alone", earlier,
       {failed, moved}, false, true, moved},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = listFolder + "-" + std::to_string(row++);
    CSyncFolderList list(at, 50);
    std::string why;
    ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, other, &why)) << why;
    if (!c.before.empty()) {
      ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, c.before, &why)) << why;
    }
    for (const std::string& folder : c.taken)
      ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, folder, &why)) << why;
    int held = -1;
    if (c.lockHeld) {
      held = open((at + "/lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(held, 0);
      ASSERT_EQ(0, flock(held, LOCK_EX));
    }
    why.clear();
    if (c.before.empty()) {
      EXPECT_EQ(c.undone, list.Forget(mine, failed, &why)) << why;
    } else {
      CSyncFolderList::TakeSteps steps;
      steps.replacing = failed;
      EXPECT_EQ(c.undone, list.Take(mine, c.before, &why, steps) == CSyncFolderList::kFree)
          << why;
    }
    if (!c.undone) {
      EXPECT_NE(std::string::npos, why.find("held the lock")) << why;
    }
    if (held >= 0) close(held);
    std::vector<CSyncFolderList::Record> records;
    ASSERT_TRUE(list.Read(&records, &why)) << why;
    std::string mineNow, theirsNow;
    for (const auto& r : records) (r.instance == mine ? mineNow : theirsNow) = r.folder;
    EXPECT_EQ(c.mineAfter, mineNow);
    EXPECT_EQ(other, theirsNow);
    // What the record no longer names, another instance may sync.
    EXPECT_EQ(c.mineAfter == failed ? CSyncFolderList::kTaken : CSyncFolderList::kFree,
              list.Check(root + "/another-data", failed + "/inner", &why))
        << why;
  }
}

// Two starts at once cannot both pass: the second reads the list only after the first wrote it.
TEST_F(SyncFolderListTest, ATakeWaitsForTheLockAndGivesUpAfterItsWait) {
  fs::create_directories(listFolder);
  const int held = open((listFolder + "/lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, flock(held, LOCK_EX));

  std::string why;
  CSyncFolderList brief(listFolder, 50);
  EXPECT_EQ(CSyncFolderList::kFailed, brief.Take(mine, root + "/Sync/10001", &why));
  EXPECT_NE(std::string::npos, why.find("held the lock")) << why;

  // While the lock is held another start records its folder; the waiting Take sees it.
  CSyncFolderList patient(listFolder);
  CSyncFolderList::Result result = CSyncFolderList::kFailed;
  std::thread taker([&] { result = patient.Take(mine, root + "/Sync/10001/nested", &why); });
  std::ofstream(listFolder + "/list") << "tavlen sync folders 1\n"
                                      << theirs << "\t" << root << "/Sync/10001\n";
  ASSERT_EQ(0, flock(held, LOCK_UN));
  taker.join();
  close(held);
  EXPECT_EQ(CSyncFolderList::kTaken, result) << why;
}

TEST_F(SyncFolderListTest, PhysicalPathsResolveLinksAndFoldersNotMadeYet) {
  fs::create_directory_symlink(root + "/Sync", root + "/link");
  EXPECT_EQ(root + "/Sync/10001", PhysicalFolderPath(root + "/link/10001"));
  EXPECT_EQ(root + "/Sync/missing/deeper", PhysicalFolderPath(root + "/link/missing/./deeper/"));
  EXPECT_EQ(root + "/Sync/x", PhysicalFolderPath(root + "/link/10001/../x"));
  // A link whose target is not made yet is where `mkdir -p` through it makes the folder.
  fs::create_directory_symlink(root + "/link/new", root + "/dangling");
  fs::create_symlink("../Sync/10001/rel", root + "/Sync/up");
  EXPECT_EQ(root + "/Sync/new", PhysicalFolderPath(root + "/dangling"));
  EXPECT_EQ(root + "/Sync/new/deeper", PhysicalFolderPath(root + "/dangling/deeper"));
  EXPECT_EQ(root + "/Sync/10001/rel", PhysicalFolderPath(root + "/Sync/up"));
  // A loop of links is left as named: nothing can be made through it.
  fs::create_symlink(root + "/loop-b", root + "/loop-a");
  fs::create_symlink(root + "/loop-a", root + "/loop-b");
  EXPECT_EQ(root + "/loop-a/x", PhysicalFolderPath(root + "/loop-a/x"));
  const std::string here = fs::current_path().string();
  fs::current_path(root + "/Sync");
  EXPECT_EQ(root + "/Sync/10001/nested", PhysicalFolderPath("10001/nested"));
  fs::current_path(here);
}

}  // namespace
}  // namespace VurUrar
