// The files a FUSE file system keeps under ".fuse_hidden<hex>" while a program holds them open
// after their removal, in a folder a main job keeps in agreement: none of them reaches the drive
// or is said to have failed, and their coming and going while the job runs leaves it saying, at
// Ctrl-C, that the folder agrees with the drive.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include "main_jobs.h"

using namespace daemon_test;

namespace {

// The names of every file and folder the drive service holds, read from its database.
std::vector<std::string> DriveNames(const std::string& drive) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((drive + "/drive.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    for (const char* sql : {"SELECT name FROM files", "SELECT name FROM dirs"}) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) continue;
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        if (text) names.emplace_back(reinterpret_cast<const char*>(text));
      }
      sqlite3_finalize(st);
    }
  }
  sqlite3_close(db);
  return names;
}

class FuseHiddenNames : public MainJobs {};

TEST_F(FuseHiddenNames, TheFileSystemsFilesNeverReachTheDriveAndTheFolderAgrees) {
  WriteFile(folderA + "/first.txt", "synced at the start");
  WriteFile(folderA + "/.fuse_hidden000000270000001", "held open by a viewer while replaced");
  fs::create_directories(folderA + "/logs");
  WriteFile(folderA + "/logs/.fuse_hidden0a", "held open by tail -f");
  ASSERT_NO_FATAL_FAILURE(StartJob(&jobA, folderA));
  ASSERT_TRUE(jobA.output->WaitForTimes(" ended: no differences, the folder agrees", 1))
      << jobA.output->Text();

  // More come and go as programs open and close the folder's files.
  WriteFile(folderA + "/.fuse_hidden00000028000000a2", "another one held open");
  fs::remove(folderA + "/.fuse_hidden000000270000001");
  WriteFile(folderA + "/logs/.fuse_hidden0a", "written while held open");

  kill(-jobA.pid, SIGINT);  // Ctrl-C
  ASSERT_EQ(0, WaitExit(jobA.pid, std::chrono::seconds(60))) << jobA.output->Text();
  jobA.pid = -1;
  EXPECT_EQ("the folder agrees with the drive (up 1, down 0)", LastLineOf(*jobA.output))
      << jobA.output->Text();
  EXPECT_EQ(std::string::npos, jobA.output->Text().find("failed")) << jobA.output->Text();

  const std::vector<std::string> names = DriveNames(root + "/drive");
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "first.txt"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "logs"));
  for (const std::string& name : names) EXPECT_NE(0u, name.rfind(".fuse_hidden", 0)) << name;
}

}  // namespace
