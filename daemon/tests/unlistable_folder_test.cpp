// A folder whose entries the daemon may name but not look at (no execute bit, and the daemon
// without the rights that let root pass over it, as an ordinary user's daemon is) fails alone:
// `tavlenctl watch` says that the folder could not be walked, which folder and why, and the
// readable file beside it still arrives.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "watched_pair.h"

using namespace daemon_test;

namespace {

class UnlistableFolder : public WatchedPair {
 protected:
  void SetUp() override {
    if (WithoutOverride().empty()) GTEST_SKIP() << "no setpriv on this machine";
    StartPair("unlistable");
  }
};

TEST_F(UnlistableFolder, TheFailureLineSaysTheFolderCouldNotBeWalkedAndWhy) {
  ASSERT_NO_FATAL_FAILURE(Watch(*a, folderA));
  const std::string noexec = folderA + "/noexec";
  ASSERT_EQ(0, a->Ctl({"pause"}).code);
  ASSERT_EQ(0, mkdir(noexec.c_str(), 0700));
  WriteFile(noexec + "/inside.txt", "cannot be looked at");
  ASSERT_EQ(0, chmod(noexec.c_str(), 0600));  // readable, not searchable
  WriteFile(folderA + "/beside.txt", "readable");
  ASSERT_EQ(0, a->Ctl({"resume"}).code);

  const std::string line = "failed: noexec: 遍历文件夹失败：" + noexec +
                           ": Permission denied (21000005)\n";
  EXPECT_TRUE(watch->WaitFor([&](const std::string& text) {
    return text.find(line) != std::string::npos &&
           text.find("ended: error 10002333") != std::string::npos;
  })) << watch->Text();
  EXPECT_TRUE(WaitForChange(
      folderB, [&] { return Tree(folderB)["beside.txt"] == "readable"; }, kSyncBound))
      << ReadFile(b->log).substr(0, 4000);
  EXPECT_FALSE(fs::exists(folderB + "/noexec/inside.txt"));
}

}  // namespace
