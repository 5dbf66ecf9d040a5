// Two processes on one service folder see each other's changes through the change feed, and a
// held change fetch hears the other's commit as it is made.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "sdk_fixture.h"

using namespace sdktest;

namespace {

// The peer is expected beside the running test binary: for /a/b/test the result is /a/b/ plus the
// child's name. readlink adds no terminating null, so its count sets the length. If it fails, the
// path comes out as the bare name under the root.
std::string peerProgram() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/platform_drivesdk_sdk_peer_child";
}

// A child process with its stdin and stdout on pipes.
struct Peer {
  pid_t pid = -1;
  FILE* in = nullptr;   // the child's stdout
  FILE* out = nullptr;  // the child's stdin

  // args[0] must be the full path, since execv searches no PATH. True means only that the fork
  // worked; a failed exec shows up later as an empty line() and exit code 127 from wait().
  bool start(const std::vector<std::string>& args) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // If the child kept this write end of its own stdin, it could not see end of file when
      // wait() closes the parent's end.
      close(toChild[1]);
      close(fromChild[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Unlike exit, _exit does not flush the stdio buffers copied from the test process or run
      // its exit handlers.
      _exit(127);
    }
    close(toChild[0]);
    // With this copy open, line() would block after the child's exit instead of meeting end of
    // file.
    close(fromChild[1]);
    in = fdopen(fromChild[0], "r");
    out = fdopen(toChild[1], "w");
    return pid > 0;
  }
  // An empty string stands for end of file, a read error or a blank line alike.
  std::string line() {
    char buf[256];
    if (!fgets(buf, sizeof buf, in)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Closing the child's stdin first ends a peer that reads to end of file. Its stdout stays open
  // until it has exited, so late output meets no closed pipe. A child killed by a signal gives -1.
  int wait() {
    if (out) fclose(out), out = nullptr;
    int status = 0;
    waitpid(pid, &status, 0);
    if (in) fclose(in), in = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ::mkdir((dir_ + "/tmp").c_str(), 0700);
    ::mkdir((dir_ + "/peer").c_str(), 0700);
    service_ = drivesvc::LocalDriveService::open({dir_ + "/service"});
    ASSERT_TRUE(service_);
    client_.reset(new Client(service_, dir_ + "/tmp"));
    main_ = client_->mainKey(*service_);
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
    removeTree(dir_);
  }
  // Each call moves the client's change cursor, so the same change is not reported twice. Keys
  // become hex to compare with the lines the peer prints.
  std::set<std::string> changes() {
    Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> w;
    client_->meta.fetchCloudDirChange(w.callback());
    auto r = w.get();
    EXPECT_EQ(0, std::get<2>(r));
    std::set<std::string> hex;
    if (std::get<0>(r))
      for (const auto& k : *std::get<0>(r)) hex.insert(Client::OrbiToolkitHex(k));
    return hex;
  }

  std::string dir_;
  std::shared_ptr<drivesvc::LocalDriveService> service_;
  std::unique_ptr<Client> client_;
  std::string main_;
};

TEST_F(TwoProcessTest, AChangeMadeByAnotherProcessReachesTheChangeFeedAndTheListing) {
  EXPECT_TRUE(changes().empty()) << "the first fetch only sets the cursor";
  Peer peer;
  ASSERT_TRUE(peer.start({peerProgram(), dir_ + "/service", dir_ + "/peer", "make"}));
  std::string childFolder = peer.line();
  // Only the exit shows that the peer's work is over; the line it printed may come before its last
  // commit.
  ASSERT_EQ(0, peer.wait());

  std::set<std::string> changed = changes();
  EXPECT_TRUE(changed.count(Client::OrbiToolkitHex(main_))) << "the main folder got a new child";
  EXPECT_TRUE(changed.count(childFolder)) << "the new folder got a file";
  EXPECT_TRUE(changes().empty()) << "the cursor moved past them";

  EXPECT_EQ((std::vector<std::string>{"FromChild/"}), client_->list(main_));
  auto from = client_->meta.queryDirAtPath(main_, {"FromChild"});
  ASSERT_TRUE(from);
  EXPECT_EQ(childFolder, Client::OrbiToolkitHex(from->dir_key()));
  client_->list(from->dir_key());
  auto file = client_->meta.queryFileAtPath(main_, {"FromChild", "child.txt"});
  ASSERT_TRUE(file);
  std::string path;
  ASSERT_EQ(0, client_->download(*file, &path));
  EXPECT_EQ("written by the child", readFile(path));
}

TEST_F(TwoProcessTest, ACommitOfAnotherProcessEndsAHeldFetchAndItsFolderIsReported) {
  auto counting = std::make_shared<drivetest::FeedCountingDrive>(service_);
  Client watcher(counting, dir_ + "/tmp");
  watcher.list(main_);  // sets the change cursor
  // Taken after the listing, so the next answer counted belongs to the held fetch.
  const int before = counting->feedAnswers();
  Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> held;
  watcher.meta.fetchCloudDirChange(held.callback(), std::chrono::minutes(10));
  // Starting the peer before this point could let its commit land before the fetch is held, and an
  // ordinary answer would then pass the test.
  ASSERT_TRUE(counting->waitForFeedAnswers(before + 1, kWait)) << "held after its first answer";

  Peer peer;
  ASSERT_TRUE(peer.start({peerProgram(), dir_ + "/service", dir_ + "/peer", "make"}));
  peer.line();
  ASSERT_EQ(0, peer.wait());
  auto r = held.get();  // long before the hold's ten minutes
  ASSERT_EQ(0, std::get<2>(r));
  ASSERT_TRUE(std::get<0>(r));
  // Only the main folder is checked, because the fetch may end on the peer's first commit, before
  // later ones are made.
  EXPECT_TRUE(std::get<0>(r)->count(main_)) << "the main folder got a new child";
}

TEST_F(TwoProcessTest, AnotherProcessSeesTheChangesOfThisOne) {
  Peer peer;
  ASSERT_TRUE(peer.start({peerProgram(), dir_ + "/service", dir_ + "/peer", "watch"}));
  ASSERT_EQ("ready", peer.line());
  auto docs = client_->mkdir(main_, "Docs");
  ASSERT_TRUE(docs);
  writeFile(dir_ + "/tmp/a.txt", "parent");
  ASSERT_EQ(0, client_->upload(docs->dir_key(), "a.txt", dir_ + "/tmp/a.txt"));
  fputs("go\n", peer.out);
  // Without the flush, "go" could stay in the buffer while both processes wait for each other.
  fflush(peer.out);
  std::set<std::string> seen;
  // The empty line ends the loop too, so a peer that dies before "end" cannot hang the test.
  for (std::string l = peer.line(); !l.empty() && l != "end"; l = peer.line()) seen.insert(l);
  EXPECT_EQ(0, peer.wait());
  // The mkdir changes the main folder and the upload changes Docs, so exactly these two keys must
  // come; an extra folder fails the test as well.
  EXPECT_EQ((std::set<std::string>{Client::OrbiToolkitHex(main_),
                                   Client::OrbiToolkitHex(docs->dir_key())}),
            seen);
}

}  // namespace
