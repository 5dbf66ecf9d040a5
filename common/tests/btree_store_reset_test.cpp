// The account's store in the per-user folder: the mark check, resets and backups.

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "btree_test_util.h"
#include "common/BTreeEngine.h"
#include "common/StoreReset.h"

using namespace VurUrar;
using namespace btree_test;

namespace {

// Points XDG_DATA_HOME at the temporary folder, so a Folder has to exist before a store is opened
// by name. The variable stays set after destruction and the next Folder overwrites it. The data
// member is just a path: nothing creates the directories here, so a test that places files before
// opening a store makes both levels itself.
struct Folder : TempDir {
  std::string data;
  Folder() {
    setenv("XDG_DATA_HOME", path.c_str(), 1);
    data = path + "/Zenvoro/TavlenDesk";
  }
};

// Opens a store, keeps one row, flushes.
void storeWithRow(const std::wstring& name) {
  // The store is local, so its destructor has written the row to disk by the time the function
  // returns; no flush is called by hand. A failed ASSERT leaves just this helper, and the calling
  // test goes on.
  CVurUrarDb db;
  ASSERT_EQ(1, db.Open(name));
  ASSERT_EQ(0, db.CreateDomain(L"d", nullptr, nullptr));
  uint64_t id;
  ASSERT_EQ(0, db.GetDomain(L"d")->Add(3, reinterpret_cast<const unsigned char*>("row"), &id));
}

// The using-declaration makes ClearDBData callable from a test.
struct Probe : CVurUrarDb {
  using CVurUrarDb::ClearDBData;
};

}  // namespace

TEST(BtreeStoreReset, OpenCreatesFoldersAndFlushesAtDestruction) {
  Folder f;
  // Neither folder level exists yet, so this first Open has to create both.
  storeWithRow(L"1.db");
  EXPECT_TRUE(exists(f.data + "/1.db"));
  CVurUrarDb db;
  ASSERT_EQ(1, db.Open(L"1.db"));
  EXPECT_EQ(W(f.data + "/1.db"), db.GetPath());
  ASSERT_NE(nullptr, db.GetDomain(L"d"));
  unsigned int len;
  int64_t id;
  // The first row of a new domain has id 1. Finding it through a second store object shows that
  // the first one wrote it out when destroyed.
  EXPECT_NE(nullptr, db.GetDomain(L"d")->Get(1, nullptr, len, &id));
  EXPECT_EQ(&db, CVurUrarDb::GetSingletonPtr());
  // A name that climbs out of the folder is refused with 0, not with an exception.
  EXPECT_EQ(0, db.Open(L"../escape.db"));
}

TEST(BtreeStoreReset, FileWithoutTheMarkIsMovedAsideNotTruncated) {
  Folder f;
  ASSERT_EQ(0, mkdir((f.path + "/Zenvoro").c_str(), 0700));
  ASSERT_EQ(0, mkdir(f.data.c_str(), 0700));
  // Ten bytes are too few to hold the 16-byte mark; 5000 bytes are enough but hold something else.
  // Both must take the same path.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"ten bytes", std::vector<uint8_t>(10, 'x')},
      {"other file", std::vector<uint8_t>(5000, 'y')},
  };
  for (const Case& c : cases) {
    std::string path = f.data + "/2.db";
    writeAll(path, c.bytes);
    // A journal lies beside the foreign file and has to move with it, or it would be left next to
    // a fresh store it does not belong to.
    writeAll(BtJournalPath(path), std::vector<uint8_t>(1032, 1));
    {
      // The inner scope destroys the store, so the new file is on disk before it is read below.
      CVurUrarDb db;
      ASSERT_EQ(1, db.Open(L"2.db")) << c.what;
      EXPECT_EQ(0, db.CreateDomain(L"fresh", nullptr, nullptr));
    }
    EXPECT_EQ(c.bytes, readAll(path + ".bad")) << c.what;
    EXPECT_EQ(1032u, readAll(BtJournalPath(path) + ".bad").size());
    auto now = readAll(path);
    ASSERT_GE(now.size(), 16u);
    // Sixteen bytes are compared: the 15 characters and the terminating zero.
    EXPECT_EQ(0, memcmp(now.data(), "Ombrix Data 108", 16));
    // Clears the moved files so that the second case cannot pass on leftovers of the first.
    std::remove((path + ".bad").c_str());
    std::remove((BtJournalPath(path) + ".bad").c_str());
  }
}

TEST(BtreeStoreReset, MarkedButDamagedFileRaisesAndResetErrorDbStartsAgain) {
  Folder f;
  storeWithRow(L"3.db");
  std::string path = f.data + "/3.db";
  auto bytes = readAll(path);
  // Offset 21 lies behind the 16-byte mark, so the file still counts as a store and is not moved
  // aside; the damage shows up as an exception instead.
  bytes[21] = 99;
  writeAll(path, bytes);
  CVurUrarDb db;
  EXPECT_THROW(db.Open(L"3.db"), CBTreeException);
  EXPECT_EQ(bytes, readAll(path)) << "kept";
  // The same object is used again after the throw, so a failed Open must leave it able to start
  // over.
  ASSERT_EQ(1, db.ResetErrorDb(L"3.db"));
  EXPECT_EQ(nullptr, db.GetDomain(L"d"));
  EXPECT_EQ(0, db.CreateDomain(L"d", nullptr, nullptr));
}

TEST(BtreeStoreReset, ResetEmptiesTheFilesAndSkipsTheFlush) {
  Folder f;
  storeWithRow(L"4.db");
  std::string path = f.data + "/4.db";
  {
    CVurUrarDb never;
    never.Reset();  // nothing opened: only closes
    EXPECT_EQ(0, never.IsOpen());
  }
  {
    CVurUrarDb db;
    ASSERT_EQ(1, db.Open(L"4.db"));
    db.Reset();
    EXPECT_EQ(0, db.IsOpen());
    // Read while db is still alive. Had Reset written its cached pages on closing, the file would
    // not be empty here.
    EXPECT_EQ(0u, readAll(path).size());
    // ResetDb opens the store again on the object that Reset closed, and the old domain is gone.
    db.ResetDb(L"4.db");
    EXPECT_EQ(1, db.IsOpen());
    EXPECT_EQ(nullptr, db.GetDomain(L"d"));
  }
  {
    Probe p;
    storeWithRow(L"5.db");
    // This object never opened 5.db: the file is found by name and emptied.
    p.ClearDBData(L"5.db");
    EXPECT_EQ(0u, readAll(f.data + "/5.db").size());
  }
}

TEST(BtreeStoreReset, BackupsCopyRestoreAndDelete) {
  Folder f;
  CDataBaseBackup b;
  EXPECT_EQ(0, b.BackupAllDataBase(12345)) << "no data folder yet";
  ASSERT_EQ(0, mkdir((f.path + "/Zenvoro").c_str(), 0700));
  ASSERT_EQ(0, mkdir(f.data.c_str(), 0700));
  writeAll(f.data + "/12345.db", {1, 2, 3});
  EXPECT_EQ(1, b.BackupAllDataBase(12345));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), readAll(f.data + "/bak/12345.db"));
  // There was no .sc file to copy, which does not keep the backup from returning 1.
  EXPECT_FALSE(exists(f.data + "/bak/12345.sc"));
  // Different contents in the live file make the restored bytes distinguishable from what was
  // there before.
  writeAll(f.data + "/12345.db", {9});
  EXPECT_EQ(1, b.RecoveryFromDB(L"12345.db"));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), readAll(f.data + "/12345.db"));
  EXPECT_EQ(0, b.RecoveryFromDB(L"none.db"));
  EXPECT_EQ(1, b.DeleteBackupDB(L"12345.db"));
  EXPECT_FALSE(exists(f.data + "/bak/12345.db"));
  EXPECT_EQ(1, b.DeleteDB(L"12345.db"));
  EXPECT_FALSE(exists(f.data + "/12345.db"));
}

// A backup and a recovery copy through a temporary file of their own: links planted at the names
// a copy once used for it are never written through, and the copies still land.
TEST(BtreeStoreReset, BackupCopiesNeverWriteThroughAPlantedLink) {
  Folder f;
  CDataBaseBackup b;
  ASSERT_EQ(0, mkdir((f.path + "/Zenvoro").c_str(), 0700));
  ASSERT_EQ(0, mkdir(f.data.c_str(), 0700));
  ASSERT_EQ(0, mkdir((f.data + "/bak").c_str(), 0700));
  writeAll(f.path + "/outside", {7, 7});
  writeAll(f.data + "/12345.db", {1, 2, 3});
  // One link sits in the backup folder and one beside the live file, because the backup writes to
  // the first place and the recovery to the second.
  for (const std::string& planted : {f.data + "/bak/12345.db.part", f.data + "/12345.db.part"})
    ASSERT_EQ(0, symlink((f.path + "/outside").c_str(), planted.c_str()));
  EXPECT_EQ(1, b.BackupAllDataBase(12345));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), readAll(f.data + "/bak/12345.db"));
  writeAll(f.data + "/12345.db", {9});
  EXPECT_EQ(1, b.RecoveryFromDB(L"12345.db"));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), readAll(f.data + "/12345.db"));
  EXPECT_EQ((std::vector<uint8_t>{7, 7}), readAll(f.path + "/outside"));
}

// The account's store files are the user's alone, whatever the process's file-creation mask.
TEST(BtreeStoreReset, NewStoreFilesAreReadableByTheUserAlone) {
  Folder f;
  // With mask 022 a file created with the usual 0666 would end up as 0644, so the 0600 expected
  // below has to come from the store's own creation mode. The old mask is put back straight after.
  const mode_t mask = umask(022);
  storeWithRow(L"777.db");
  umask(mask);
  struct stat st;
  ASSERT_EQ(0, stat((f.data + "/777.db").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}
