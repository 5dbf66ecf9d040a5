// The user's list of synced folders: where one folder stands against another, physical paths,
// a folder refused near another instance's (inside, holding, the same, through a link, in another
// case) and not near its own, records that no longer count, the stored file and its lock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "common/SyncFolderList.h"

namespace VurUrar {
namespace {

namespace fs = boost::filesystem;

TEST(FolderPlace, FoldersCompareByWholeComponentsWithoutRegardToCase) {
  struct Case {
    const char* folder;
    const char* other;
    FolderPlace place;
  };
  const Case cases[] = {
      {"/h/Sync/10001/nested", "/h/Sync/10001", FolderPlace::kInside},
      {"/h/Sync", "/h/Sync/10001", FolderPlace::kHolds},
      {"/h/Sync", "/h/Sync", FolderPlace::kSame},
      {"/a/bc", "/a/b", FolderPlace::kApart},
      {"/a/b", "/a/bc", FolderPlace::kApart},
      {"/a/b-x/c", "/a/b", FolderPlace::kApart},
      {"/A/SYNC/x", "/a/Sync", FolderPlace::kInside},
      {"/a/sync", "/A/Sync/", FolderPlace::kSame},
      {"/h/Tavlen同步盘", "/h/tavlen同步盘/10001", FolderPlace::kHolds},
      {"/x", "/", FolderPlace::kInside},
      {"/", "/x", FolderPlace::kHolds},
      {"/x/y", "/z", FolderPlace::kApart},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.place, PlaceOfFolder(c.folder, c.other)) << c.folder << " against " << c.other;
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

TEST_F(SyncFolderListTest, AFolderNearAnotherInstancesIsRefusedWithALineNamingBoth) {
  CSyncFolderList list(listFolder);
  std::string why;
  const std::string sync = root + "/Sync/10001";
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, sync, &why)) << why;
  fs::create_directory_symlink(sync, root + "/link");
  const std::string tail =
      ", which another sync of this user keeps (its data folder: " + theirs + ")";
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
       "cannot sync " + sync + ": another sync of this user keeps it (its data folder: " + theirs +
           ")"},
      {"inside, through a link", root + "/link/inner", CSyncFolderList::kTaken,
       "cannot sync " + sync + "/inner: it lies inside " + sync + tail},
      {"inside, in another case", root + "/SYNC/10001/x", CSyncFolderList::kTaken,
       "cannot sync " + root + "/SYNC/10001/x: it lies inside " + sync + tail},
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
  // A refused Take records nothing and makes nothing.
  const std::string before = ListText();
  EXPECT_EQ(CSyncFolderList::kTaken, list.Take(mine, sync + "/nested", &why));
  EXPECT_EQ(before, ListText());
  EXPECT_FALSE(fs::exists(sync + "/nested"));
}

TEST_F(SyncFolderListTest, AnInstanceMayTakeItsOwnFolderAgainOrChangeIt) {
  CSyncFolderList list(listFolder);
  std::string why;
  const std::string sync = root + "/Sync/10001";
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, sync, &why)) << why;
  EXPECT_EQ(CSyncFolderList::kFree, list.Take(mine, sync, &why)) << why;
  // Into its own folder: the earlier record goes, so the outer folder is free for another.
  fs::create_directories(sync + "/inner");
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, sync + "/inner", &why)) << why;
  std::vector<CSyncFolderList::Record> records;
  ASSERT_TRUE(list.Read(&records, &why)) << why;
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(mine, records[0].instance);
  EXPECT_EQ(sync + "/inner", records[0].folder);
  EXPECT_EQ(CSyncFolderList::kTaken, list.Check(theirs, sync, &why));
  EXPECT_EQ(CSyncFolderList::kFree, list.Check(theirs, sync + "/other", &why)) << why;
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
  // Taking a folder near one that no longer counts drops it from the list.
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(mine, orphan, &why)) << why;
  std::vector<CSyncFolderList::Record> records;
  ASSERT_TRUE(list.Read(&records, &why)) << why;
  for (const auto& r : records) {
    EXPECT_NE(goneData, r.instance);
    if (r.instance == mine) {
      EXPECT_EQ(orphan, r.folder);
    }
  }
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
  const std::string here = fs::current_path().string();
  fs::current_path(root + "/Sync");
  EXPECT_EQ(root + "/Sync/10001/nested", PhysicalFolderPath("10001/nested"));
  fs::current_path(here);
}

}  // namespace
}  // namespace VurUrar
