// Two daemons, each with its own sync folder, on one local drive service: what is created,
// edited, renamed, moved or deleted on either side reaches the other folder.  A file renamed in
// one folder is moved in the other, not fetched again; the per-file notices name the folder and
// the file as they are spelt on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "daemon/ctl/CtlClient.h"
#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

const std::chrono::seconds kSyncBound(90);

class TwoDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempRoot("converge");
    ASSERT_FALSE(root.empty());
    a.reset(new Instance(root, "a", root + "/drive"));
    b.reset(new Instance(root, "b", root + "/drive"));
    // Sync folders whose names mix letter cases and scripts.
    folderA = root + "/A/Tavlen同步盘";
    folderB = root + "/B/Tavlen同步盘";
    fs::create_directories(folderA);
    fs::create_directories(folderB);
    pidA = a->StartDaemon();
    pidB = b->StartDaemon();
    ASSERT_GT(pidA, 0);
    ASSERT_GT(pidB, 0);
    ASSERT_NO_FATAL_FAILURE(SignInAndStart(*a, folderA));
    ASSERT_NO_FATAL_FAILURE(SignInAndStart(*b, folderB));
  }
  void TearDown() override {
    client.reset();
    for (auto* inst : {a.get(), b.get()})
      if (inst) inst->Ctl({"quit"});
    for (pid_t pid : {pidA, pidB}) {
      if (pid <= 0) continue;
      const int code = WaitExit(pid, std::chrono::seconds(30));
      EXPECT_EQ(0, code) << ReadFile(a->log) << ReadFile(b->log);
      if (code < 0) {
        kill(pid, SIGKILL);
        WaitExit(pid);
      }
    }
    boost::system::error_code ec;
    if (!HasFailure()) fs::remove_all(root, ec);
  }

  static void SignInAndStart(const Instance& inst, const std::string& folder) {
    ASSERT_TRUE(WaitAnswering(inst.SocketPath())) << ReadFile(inst.log);
    CtlResult in = inst.Ctl({"signin"});
    ASSERT_EQ(0, in.code) << in.out << ReadFile(inst.log);
    CtlResult start = inst.Ctl({"start", folder});
    ASSERT_EQ(0, start.code) << start.out << ReadFile(inst.log);
  }

  // Waits until the other folder holds exactly the tree of the changed one.
  ::testing::AssertionResult Converge(const std::string& changed, const std::string& other) {
    const auto want = Tree(changed);
    if (WaitForChange(
            other, [&] { return Tree(other) == want && Tree(changed) == want; }, kSyncBound))
      return ::testing::AssertionSuccess();
    std::string diff;
    const auto got = Tree(other);
    for (const auto& e : want)
      if (!got.count(e.first) || got.at(e.first) != e.second)
        diff += " missing or different: " + e.first;
    for (const auto& e : got)
      if (!want.count(e.first)) diff += " extra: " + e.first;
    return ::testing::AssertionFailure() << other << diff;
  }

  // Connects this process to B's daemon as its UI would, recording the per-file notices.
  void ListenToB() {
    setenv("HOME", b->home.c_str(), 1);
    setenv("XDG_DATA_HOME", b->data.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", b->run.c_str(), 1);
    setenv("TAVLEN_DRIVE_FOLDER", b->drive.c_str(), 1);
    client.reset(new tavlenctl::Client);
    client->OnNotification([this](uint32_t cmd, const ipc::MsgBody& body) {
      if (cmd != 23212) return;
      ipc::CNotifySyncFileInfoReq f;
      if (ipc::UnpackReqBody(f, body) != 0) return;
      std::lock_guard<std::mutex> g(lock);
      notices.push_back(f);
      noticed.notify_all();
    });
    ASSERT_EQ(0, client->Connect(false));
  }

  // Waits for B's notice that the change (side, operation) of the file at folder/name is done.
  bool WaitForNotice(const std::string& folder, const std::string& name, int side, int op) {
    std::unique_lock<std::mutex> g(lock);
    return noticed.wait_for(g, kSyncBound, [&] {
      for (const auto& f : notices)
        if (f.state == 2 && f.file_path == folder && f.file_name == name && f.source == side &&
            f.operation == op)
          return true;
      return false;
    });
  }
  std::string Notices() {
    std::lock_guard<std::mutex> g(lock);
    std::string text;
    for (const auto& f : notices)
      text += "\n" + f.file_path + " | " + f.file_name + " " + char(f.source) + char(f.operation) +
              " state " + std::to_string(f.state);
    return text;
  }

  std::string root, folderA, folderB;
  std::unique_ptr<Instance> a, b;
  pid_t pidA = -1, pidB = -1;
  std::unique_ptr<tavlenctl::Client> client;
  std::mutex lock;
  std::condition_variable noticed;
  std::vector<ipc::CNotifySyncFileInfoReq> notices;
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
  return st;
}

TEST_F(TwoDaemons, ChangesOnEitherSideReachTheOther) {
  // Created on A.
  fs::create_directories(folderA + "/docs/deep");
  fs::create_directories(folderA + "/photos");
  WriteFile(folderA + "/docs/a.txt", "first text");
  WriteFile(folderA + "/docs/deep/d.txt", "deep down");
  WriteFile(folderA + "/b.txt", "bee");
  WriteFile(folderA + "/c.txt", "sea");
  WriteFile(folderA + "/photos/p1.bin", std::string(64 * 1024, 'p'));
  ASSERT_TRUE(Converge(folderA, folderB));

  // Edited, renamed, moved, deleted and created on B.
  WriteFile(folderB + "/docs/a.txt", "second text, longer than the first");
  fs::rename(folderB + "/b.txt", folderB + "/b2.txt");
  fs::rename(folderB + "/c.txt", folderB + "/docs/c.txt");
  fs::remove(folderB + "/photos/p1.bin");
  WriteFile(folderB + "/new.txt", "made on B");
  ASSERT_TRUE(Converge(folderB, folderA));

  // A folder renamed and moved, a file deleted and one edited on A.
  fs::rename(folderA + "/docs", folderA + "/papers");
  fs::rename(folderA + "/papers/deep", folderA + "/photos/deep");
  fs::remove(folderA + "/new.txt");
  WriteFile(folderA + "/b2.txt", "edited on A");
  ASSERT_TRUE(Converge(folderA, folderB));
}

TEST_F(TwoDaemons, FileNoticesNameTheFolderAndTheFileAsTheyAreSpelt) {
  ASSERT_NO_FATAL_FAILURE(ListenToB());
  fs::create_directories(folderA + "/Docs");
  WriteFile(folderA + "/Docs/Bild 001.jpg", "a picture");
  ASSERT_TRUE(Converge(folderA, folderB));
  // What the UI's "show in folder" opens is there.
  EXPECT_TRUE(WaitForNotice(folderB + "/Docs/", "Bild 001.jpg", 'R', '+')) << Notices();
  EXPECT_TRUE(fs::exists(folderB + "/Docs/Bild 001.jpg"));

  fs::remove(folderA + "/Docs/Bild 001.jpg");
  ASSERT_TRUE(Converge(folderA, folderB));
  EXPECT_TRUE(WaitForNotice(folderB + "/Docs/", "Bild 001.jpg", 'R', '-')) << Notices();
}

TEST_F(TwoDaemons, FilesRenamedOrMovedInOneFolderAreMovedInTheOtherNotFetchedAgain) {
  // Small bodies travel with their rows on the drive, larger ones as files of their own.
  const std::map<std::string, std::string> files = {{"Bild 001.jpg", std::string(256 * 1024, 'j')},
                                                    {"Notiz.txt", "a short note"}};
  fs::create_directories(folderA + "/docs");
  for (const auto& f : files) WriteFile(folderA + "/docs/" + f.first, f.second);
  ASSERT_TRUE(Converge(folderA, folderB));
  // A second link to each of B's files holds on to its inode, which a download would not reuse:
  // the file that turns up under the new name must be that very inode.
  const std::string kept = root + "/kept";
  fs::create_directories(kept);
  std::map<std::string, struct stat> before;
  for (const auto& f : files) {
    ASSERT_EQ(0, link((folderB + "/docs/" + f.first).c_str(), (kept + "/" + f.first).c_str()));
    before[f.first] = StatOf(kept + "/" + f.first);
  }
  auto expectSameFile = [&](const std::string& name, const std::string& now) {
    const struct stat after = StatOf(folderB + "/" + now);
    EXPECT_EQ(before[name].st_ino, after.st_ino) << now << " was fetched again";
    EXPECT_EQ(before[name].st_mtim.tv_sec, after.st_mtim.tv_sec) << now;
    EXPECT_EQ(before[name].st_mtim.tv_nsec, after.st_mtim.tv_nsec) << now;
  };
  // Each change is made while A is paused, so that A's next run sees all of it at once.
  auto whilePaused = [&](const std::function<void()>& change) {
    ASSERT_EQ(0, a->Ctl({"pause"}).code);
    change();
    ASSERT_EQ(0, a->Ctl({"resume"}).code);
    ASSERT_TRUE(Converge(folderA, folderB));
  };

  whilePaused(
      [&] { fs::rename(folderA + "/docs/Bild 001.jpg", folderA + "/docs/Bild 001 renamed.jpg"); });
  expectSameFile("Bild 001.jpg", "docs/Bild 001 renamed.jpg");
  whilePaused([&] { fs::rename(folderA + "/docs/Notiz.txt", folderA + "/Notiz.txt"); });
  expectSameFile("Notiz.txt", "Notiz.txt");
  // A renamed folder: its file arrives under the new name without a download either.
  whilePaused([&] { fs::rename(folderA + "/docs", folderA + "/Papiere"); });
  expectSameFile("Bild 001.jpg", "Papiere/Bild 001 renamed.jpg");
}

}  // namespace
