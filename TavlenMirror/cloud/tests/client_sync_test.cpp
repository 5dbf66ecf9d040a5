// The engine's client syncing real local folders with a drive service through the cloud
// repository: a first folder's content reaches the drive, a second folder converges to it,
// creates, edits, renames, moves and deletes travel both ways, both sides editing one file
// keeps both (also where another device's copy took the copy's name on the drive a moment
// before), names that collide by case are not merged, and a failed download leaves the old
// file in place.  (The 1 GiB file: large_file_test.cpp.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cloud/tests/cloud_fixture.h"
#include "cloud/tests/cloud_sync_fixture.h"

using cloudtest::DriveFixture;
using cloudtest::SyncPair;
using cloudtest::writeText;

namespace fs = std::filesystem;

class ClientSync : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    a_ = folder_ + "/a";
    b_ = folder_ + "/b";
  }
  // A sync pair on a folder; its work folder sits beside it.
  std::unique_ptr<SyncPair> open(const std::string& local) {
    auto pair = std::make_unique<SyncPair>(local, local + "-work", rootKey_);
    EXPECT_TRUE(pair->opened()) << pair->openError();
    return pair;
  }
  void syncOk(SyncPair& pair) {
    auto r = pair.sync();
    ASSERT_EQ(0, r.code) << r.message;
  }
  // Two devices that hold one file: a's `name` reaches the drive and b takes it from there;
  // b's pair is returned open, a's is closed.
  std::unique_ptr<SyncPair> bothHold(const std::string& name, const std::string& content) {
    writeText(a_ + "/" + name, content);
    {
      auto pa = open(a_);
      syncOk(*pa);
    }
    auto pb = open(b_);
    syncOk(*pb);
    return pb;
  }
  std::string a_, b_;
};

TEST_F(ClientSync, TwoFoldersAgreeThroughTheDriveInBothDirections) {
  writeText(a_ + "/docs/a.txt", "a1");
  writeText(a_ + "/docs/r1.txt", "rename me");
  writeText(a_ + "/docs/m.txt", "move me");
  writeText(a_ + "/docs/del.txt", "delete me");
  writeText(a_ + "/olddir/x.txt", "x");
  writeText(a_ + "/fold1/in.txt", "inside");
  fs::create_directories(a_ + "/empty");
  {
    auto pa = open(a_);
    syncOk(*pa);
  }
  EXPECT_EQ((std::vector<std::string>{"docs/", "empty/", "fold1/", "olddir/"}),
            svctest::names(*service_, rootKey_));

  // A second folder converges to the same content.
  {
    auto pb = open(b_);
    syncOk(*pb);
    EXPECT_EQ(SyncPair::tree(a_), SyncPair::tree(b_));

    // B changes everything in every way.
    writeText(b_ + "/new.txt", "b new");
    writeText(b_ + "/docs/a.txt", "a2 changed by b");
    fs::rename(b_ + "/docs/r1.txt", b_ + "/docs/r2.txt");
    fs::rename(b_ + "/docs/m.txt", b_ + "/empty/m.txt");
    fs::remove(b_ + "/docs/del.txt");
    fs::remove_all(b_ + "/olddir");
    fs::rename(b_ + "/fold1", b_ + "/fold2");
    writeText(b_ + "/newdir/sub/deep.txt", "deep");
    syncOk(*pb);
  }
  // A learns all of it from the drive.
  {
    auto pa = open(a_);
    syncOk(*pa);
    EXPECT_EQ(SyncPair::tree(b_), SyncPair::tree(a_));
    EXPECT_EQ("a2 changed by b", SyncPair::tree(a_)["docs/a.txt"]);
    EXPECT_FALSE(fs::exists(a_ + "/olddir"));
    EXPECT_EQ("inside", SyncPair::tree(a_)["fold2/in.txt"]);
    // And a further run has nothing to do.
    auto again = pa->sync();
    EXPECT_EQ(0, again.code);
    EXPECT_EQ(L"no diffs after scanned.", again.message);
  }
}

namespace {

struct Stamp {
  int mode;
  int64_t seconds;
};

Stamp stampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return Stamp{static_cast<int>(st.st_mode & 0777), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

void setStamp(const std::string& path, int mode, int64_t seconds) {
  ASSERT_EQ(0, ::chmod(path.c_str(), static_cast<mode_t>(mode)));
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
}

}  // namespace

// A file's permission bits and modification time travel with it, from A to B for a new file and
// from B back to A for a replaced one; a file the drive holds without bits is no more readable
// by others than the sync folder that receives it.
TEST_F(ClientSync, ModesAndModificationTimesTravelBothWays) {
  const mode_t oldMask = ::umask(022);
  writeText(a_ + "/secret.txt", "only mine");
  writeText(a_ + "/tools/run.sh", "#!/bin/sh");
  setStamp(a_ + "/secret.txt", 0600, 1000000000);
  setStamp(a_ + "/tools/run.sh", 0750, 1100000000);
  fs::create_directories(b_);
  ASSERT_EQ(0, ::chmod(a_.c_str(), 0700));
  ASSERT_EQ(0, ::chmod(b_.c_str(), 0755));
  {
    auto pa = open(a_);
    syncOk(*pa);
  }
  ASSERT_EQ(0, svctest::put(*service_, rootKey_, "plain.txt", "from a device without modes"));
  {
    auto pb = open(b_);
    syncOk(*pb);
    EXPECT_EQ(0600, stampOf(b_ + "/secret.txt").mode);
    EXPECT_EQ(1000000000, stampOf(b_ + "/secret.txt").seconds);
    EXPECT_EQ(0750, stampOf(b_ + "/tools/run.sh").mode);
    EXPECT_EQ(1100000000, stampOf(b_ + "/tools/run.sh").seconds);
    EXPECT_EQ(0644, stampOf(b_ + "/plain.txt").mode);  // the user's mask, in an open folder

    writeText(b_ + "/secret.txt", "changed on b");
    setStamp(b_ + "/secret.txt", 0640, 1200000000);
    syncOk(*pb);
  }
  {
    auto pa = open(a_);
    syncOk(*pa);
    EXPECT_EQ("changed on b", SyncPair::tree(a_)["secret.txt"]);
    EXPECT_EQ(0640, stampOf(a_ + "/secret.txt").mode);
    EXPECT_EQ(1200000000, stampOf(a_ + "/secret.txt").seconds);
    EXPECT_EQ(0600, stampOf(a_ + "/plain.txt").mode);  // a folder others cannot enter
  }
  ::umask(oldMask);
}

// The mode bits of a folder, its sticky bit included.
int folderBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return static_cast<int>(st.st_mode & 07777);
}

// A folder's permission bits travel as a file's do: a folder closed to others arrives closed
// (made so from the start, whatever the file-creation mask would leave), the files it holds
// keep their own bits, and a change of a folder's bits alone travels both ways. A folder open to
// every user's writes keeps its sticky bit, which alone keeps them from removing and planting
// files in it; it is never open to them without it.
TEST_F(ClientSync, FolderModesTravelAndAChangeOfThemAloneTravelsToo) {
  const mode_t oldMask = ::umask(0);  // a mask that would leave a new folder open to all
  writeText(a_ + "/private/note.txt", "mine");
  writeText(a_ + "/private/inner/deep.txt", "deeper");
  writeText(a_ + "/shared/readme.txt", "everyone");
  writeText(a_ + "/drop/left.txt", "for anyone");
  ASSERT_EQ(0, ::chmod((a_ + "/private").c_str(), 0700));
  ASSERT_EQ(0, ::chmod((a_ + "/private/inner").c_str(), 0750));
  ASSERT_EQ(0, ::chmod((a_ + "/private/note.txt").c_str(), 0644));
  ASSERT_EQ(0, ::chmod((a_ + "/shared").c_str(), 0755));
  ASSERT_EQ(0, ::chmod((a_ + "/drop").c_str(), 01777));
  {
    auto pa = open(a_);
    syncOk(*pa);
  }
  {
    auto pb = open(b_);
    syncOk(*pb);
    EXPECT_EQ(0700, stampOf(b_ + "/private").mode);
    EXPECT_EQ(0750, stampOf(b_ + "/private/inner").mode);
    EXPECT_EQ(0644, stampOf(b_ + "/private/note.txt").mode);
    EXPECT_EQ(0755, stampOf(b_ + "/shared").mode);
    EXPECT_EQ(01777, folderBits(b_ + "/drop"));
    EXPECT_EQ("deeper", SyncPair::tree(b_)["private/inner/deep.txt"]);

    // B closes one folder and opens another, and shares one more with every user; nothing
    // else changes.
    ASSERT_EQ(0, ::chmod((b_ + "/shared").c_str(), 0700));
    ASSERT_EQ(0, ::chmod((b_ + "/private/inner").c_str(), 0755));
    ASSERT_EQ(0, ::chmod((b_ + "/private").c_str(), 01777));
    syncOk(*pb);
  }
  {
    auto pa = open(a_);
    syncOk(*pa);
    EXPECT_EQ(0700, stampOf(a_ + "/shared").mode);
    EXPECT_EQ(0755, stampOf(a_ + "/private/inner").mode);
    EXPECT_EQ(01777, folderBits(a_ + "/private"));
    EXPECT_EQ(01777, folderBits(a_ + "/drop"));
    // A closes both again (taking the sticky bit away too), and B follows.
    ASSERT_EQ(0, ::chmod((a_ + "/private").c_str(), 0700));
    ASSERT_EQ(0, ::chmod((a_ + "/private/inner").c_str(), 0700));
    syncOk(*pa);
    auto again = pa->sync();
    EXPECT_EQ(0, again.code);
    EXPECT_EQ(L"no diffs after scanned.", again.message);
  }
  {
    auto pb = open(b_);
    syncOk(*pb);
    EXPECT_EQ(0700, stampOf(b_ + "/private/inner").mode);
    EXPECT_EQ(0700, stampOf(b_ + "/shared").mode);
    EXPECT_EQ(0700, folderBits(b_ + "/private"));
  }
  ::umask(oldMask);
}

TEST_F(ClientSync, BothSidesEditingOneFileKeepBoth) {
  {
    auto pb = bothHold("both.txt", "base");
    writeText(b_ + "/both.txt", "edited on b, longer");
    syncOk(*pb);
  }
  writeText(a_ + "/both.txt", "edited on a");
  auto pa = open(a_);
  syncOk(*pa);
  const auto tree = SyncPair::tree(a_);
  EXPECT_EQ("edited on b, longer", tree.at("both.txt"));
  std::string copy;
  for (const auto& e : tree)
    if (e.first.rfind("both (", 0) == 0) copy = e.first;
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ("edited on a", tree.at(copy));
  // The copy reached the drive as well.
  const auto names = svctest::names(*service_, rootKey_);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), copy));
}

// Two devices keep their versions of one file as conflict copies in the same second: the other
// device's copy takes the name on the drive a moment before this one's arrives. This one's takes
// the next number on both sides and the run ends without a failure; no later run makes a copy of
// a copy.
TEST_F(ClientSync, ACopyWhoseNameAnotherDeviceTookOnTheDriveAMomentBeforeTakesTheNextNumber) {
  bothHold("f.txt", "base");
  {
    auto pa = open(a_);
    writeText(a_ + "/f.txt", "edited on a");
    syncOk(*pa);
  }
  writeText(b_ + "/f.txt", "edited on b, longer");
  auto pb = open(b_);
  std::atomic<bool> taken{false};
  std::string copy;  // the name both copies are first given
  pb->repo().beforePush = [&](const kalder::FilePath& path) {
    const std::string name = path.fileName().toUtf8();
    if (name.find("的冲突副本") == std::string::npos || taken.exchange(true)) return;
    copy = name;
    EXPECT_EQ(0, svctest::put(*service_, rootKey_, name, "the other device's copy"));
  };
  auto run = pb->sync();
  pb->repo().beforePush = nullptr;
  ASSERT_TRUE(taken.load()) << "no copy was pushed";
  EXPECT_EQ(0, run.code) << run.message;
  // The copy's number goes before the close of its copy part.
  const std::string numbered = copy.substr(0, copy.rfind(')')) + " 2" + copy.substr(copy.rfind(')'));
  auto tree = SyncPair::tree(b_);
  EXPECT_EQ("edited on a", tree["f.txt"]);
  EXPECT_EQ("edited on b, longer", tree[numbered]);
  EXPECT_EQ(0u, tree.count(copy)) << "kept under the name the drive refused";

  syncOk(*pb);
  auto pa = open(a_);
  syncOk(*pa);
  const std::map<std::string, std::string> agreed = {
      {"f.txt", "edited on a"},
      {copy, "the other device's copy"},
      {numbered, "edited on b, longer"},
  };
  EXPECT_EQ(agreed, SyncPair::tree(a_));
  EXPECT_EQ(agreed, SyncPair::tree(b_));
  std::vector<std::string> onDrive = {"f.txt", copy, numbered};
  std::sort(onDrive.begin(), onDrive.end());
  auto names = svctest::names(*service_, rootKey_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(onDrive, names);
}

TEST_F(ClientSync, NamesThatCollideByCaseAreNotMerged) {
  writeText(a_ + "/Name.txt", "upper");
  writeText(a_ + "/name.txt", "lower");
  writeText(a_ + "/plain.txt", "plain");
  auto pa = open(a_);
  // Each of the pair fails alone: the run does not end in agreement.
  EXPECT_EQ(10002333, pa->sync().code);
  // Both local files stay as they were; the drive holds neither of the two names.
  EXPECT_EQ("upper", SyncPair::tree(a_).at("Name.txt"));
  EXPECT_EQ("lower", SyncPair::tree(a_).at("name.txt"));
  int named = 0;
  for (const auto& n : svctest::names(*service_, rootKey_))
    named += (n == "Name.txt" || n == "name.txt");
  EXPECT_EQ(0, named);
  const auto names = svctest::names(*service_, rootKey_);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "plain.txt"));
}

TEST_F(ClientSync, AFailedDownloadLeavesTheOldFileInPlace) {
  {
    auto pb = bothHold("keep.txt", "old content");
    writeText(b_ + "/keep.txt", "new content from b");
    syncOk(*pb);
  }
  auto pa = open(a_);
  drivesvc::ScriptedAnswer refuse;
  refuse.businessCode = 4321;
  refuse.times = -1;
  service_->script(drivesvc::kPointDownloadOpen, refuse);
  auto failed = pa->sync();
  EXPECT_NE(0, failed.code);
  EXPECT_EQ("old content", SyncPair::tree(a_).at("keep.txt"));
  service_->clearScripts();
  syncOk(*pa);
  EXPECT_EQ("new content from b", SyncPair::tree(a_).at("keep.txt"));
}
