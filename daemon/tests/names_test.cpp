// Two daemons on one drive service, with names and modes at their edges: names as long as a
// folder allows travel both ways, a folder shared with every local user keeps its sticky bit in
// the other folder, and what the engine cannot carry (two names that differ only in case, a name
// that is not valid UTF-8, a file its daemon may not read, a user's file named like a staging
// file) fails alone, each with a text a person can read in `tavlenctl watch`, the run ending with
// the failed-items error and nothing of those items reaching the drive.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

#include "watched_pair.h"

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

class Names : public WatchedPair {
 protected:
  void SetUp() override { StartPair("names"); }

  // Waits until `folder` holds `rel` with `content`.
  bool Arrives(const std::string& folder, const std::string& rel, const std::string& content) {
    return WaitForChange(
        folder, [&] { return Tree(folder)[rel] == content; }, kSyncBound);
  }
};

TEST_F(Names, NamesAsLongAsAFolderAllowsArriveInBothDirections) {
  // 255 bytes: the longest name the file systems here take, in one-byte and in three-byte
  // characters.
  const std::string plain = std::string(251, 'n') + ".txt";
  std::string wide;
  for (int i = 0; i < 83; ++i) wide += "\xe6\x96\x87";  // U+6587
  wide += "ab.txt";
  ASSERT_EQ(255u, plain.size());
  ASSERT_EQ(255u, wide.size());

  fs::create_directories(folderA + "/" + wide.substr(0, 249) + "-dir");
  WriteFile(folderA + "/" + plain, "made on A");
  WriteFile(folderA + "/" + wide.substr(0, 249) + "-dir/" + wide, "deep on A");
  EXPECT_TRUE(Arrives(folderB, plain, "made on A")) << ReadFile(b->log).substr(0, 4000);
  EXPECT_TRUE(Arrives(folderB, wide.substr(0, 249) + "-dir/" + wide, "deep on A"))
      << ReadFile(b->log).substr(0, 4000);

  const std::string fromB = std::string(250, 'b') + ".bin";
  WriteFile(folderB + "/" + fromB, "made on B");
  EXPECT_TRUE(Arrives(folderA, fromB, "made on B")) << ReadFile(a->log).substr(0, 4000);
}

TEST_F(Names, AFolderOpenToEveryUserArrivesWithItsStickyBit) {
  // Every local user may write in it, and the sticky bit keeps each from removing or replacing
  // what is another's: a copy without that bit would let them, and the sync would carry what
  // they did back into the original.
  fs::create_directories(folderA + "/drop");
  ASSERT_EQ(0, chmod((folderA + "/drop").c_str(), 01777));
  WriteFile(folderA + "/drop/mine.txt", "left here by A's user");
  ASSERT_TRUE(Arrives(folderB, "drop/mine.txt", "left here by A's user"))
      << ReadFile(b->log).substr(0, 4000);
  struct stat st {};
  ASSERT_EQ(0, stat((folderB + "/drop").c_str(), &st));
  EXPECT_EQ(01777u, st.st_mode & 07777);
}

TEST_F(Names, WhatCannotBeCarriedFailsAloneWithATextAPersonCanRead) {
  WriteFile(folderA + "/first.txt", "agreed");
  ASSERT_TRUE(Arrives(folderB, "first.txt", "agreed")) << ReadFile(b->log).substr(0, 4000);
  ASSERT_NO_FATAL_FAILURE(Watch(*a, folderA));

  // Made while the daemon watches the folder but holds its runs, so that the next run sees them
  // together and scans from the paths the watch named (where one of the twins used to go up).
  ASSERT_EQ(0, a->Ctl({"pause"}).code);
  WriteFile(folderA + "/Twin.txt", "upper");
  WriteFile(folderA + "/twin.txt", "lower");
  WriteFile(folderA + "/caf\xe9.txt", "latin-1");
  WriteFile(folderA + "/notes.txt.kdcopy-Ab12Cd", "the user's notes");
  const bool unreadable = !setpriv.empty();
  if (unreadable) {
    WriteFile(folderA + "/locked.txt", "nobody may read this");
    ASSERT_EQ(0, chmod((folderA + "/locked.txt").c_str(), 0));
  }
  ASSERT_EQ(0, a->Ctl({"resume"}).code);

  const std::string twins =
      "同一文件夹中的名称仅大小写不同，均不同步：\"Twin.txt\", \"twin.txt\"";
  std::vector<std::string> lines = {
      "failed: Twin.txt: " + twins + " (12000000)\n",
      "failed: twin.txt: " + twins + " (12000000)\n",
      "failed: caf\xef\xbf\xbd.txt: 名称不是有效的 UTF-8 文本，无法同步：\"caf\\xE9.txt\""
      " (12000000)\n",
      "failed: notes.txt.kdcopy-Ab12Cd: 名称与未完成下载的临时文件形式相同，不同步（改名后即可同步）："
      "\"notes.txt.kdcopy-Ab12Cd\" (12000000)\n",
  };
  if (unreadable)
    lines.push_back("failed: locked.txt: 无法获取文件状态：" + folderA +
                    "/locked.txt: Permission denied (12000002)\n");
  EXPECT_TRUE(watch->WaitFor([&](const std::string& text) {
    for (const std::string& line : lines)
      if (text.find(line) == std::string::npos) return false;
    return text.find("ended: error 10002333") != std::string::npos;
  })) << watch->Text();
  // The run that reported them carried none of them.
  for (const std::string& name : DriveNames(root + "/drive")) {
    EXPECT_NE("Twin.txt", name);
    EXPECT_NE("twin.txt", name);
    EXPECT_NE(0u, name.rfind("caf", 0)) << name;
    EXPECT_NE("locked.txt", name);
    EXPECT_NE("notes.txt.kdcopy-Ab12Cd", name);
  }
  EXPECT_EQ("the user's notes", ReadFile(folderA + "/notes.txt.kdcopy-Ab12Cd"));
  EXPECT_EQ("upper", ReadFile(folderA + "/Twin.txt"));
  EXPECT_EQ("lower", ReadFile(folderA + "/twin.txt"));
}

}  // namespace
