// A process syncing a folder with the drive service, killed at a point of its apply phase that
// a seed picks, loses nothing on either side, and the next run completes the sync: the folder
// and a fresh folder synced afterwards hold the same content.  A few seeds here; the
// DISABLED_ test (run with --gtest_also_run_disabled_tests) goes through 24.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cloud/tests/cloud_fixture.h"
#include "cloud/tests/cloud_sync_fixture.h"

extern char** environ;

using cloudtest::SyncPair;
using cloudtest::writeText;
namespace fs = std::filesystem;

namespace {

using Tree = std::map<std::string, std::string>;

int runChild(const std::string& local, const std::string& work, const std::string& service,
             int killAt) {
  const char* dir = std::getenv("TAVLEN_TEST_BINARY_DIR");
  const std::string program = std::string(dir ? dir : ".") + "/cloud_sync_crash_child";
  std::vector<std::string> args = {program, local, work, service, std::to_string(killAt)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

bool exitedOk(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// One seed: a synced start, changes on both sides, a killed run, a completing run.
void crashAndRecover(unsigned seed, int* killed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string top = cloudtest::makeTempDir("cloud-crash");
  const std::string service = top + "/service", a = top + "/a", c = top + "/c";
  fs::create_directories(service);
  std::mt19937 random(seed);
  for (int i = 0; i < 8; ++i)
    writeText(a + "/base/f" + std::to_string(i) + ".txt", "base " + std::to_string(i));
  ASSERT_TRUE(exitedOk(runChild(a, a + "-work", service, 0)));

  // Changes made elsewhere reach the drive: an upload and a new folder from this process.
  {
    drivesvc::LocalServiceOptions options;
    options.folder = service;
    auto svc = drivesvc::LocalDriveService::open(options);
    ASSERT_NE(nullptr, svc);
    const std::string main = svc->accounts().empty() ? std::string() : svctest::mainKey(*svc);
    const std::string dir = svctest::createDir(*svc, main, "remote")
                                .rsp.GetExtension(tavlen::DiskDirCreateMsgRsp_body)
                                .dir_key();
    for (int i = 0; i < 6; ++i)
      ASSERT_EQ(
          0, svctest::put(*svc, dir, "r" + std::to_string(i) + ".txt", std::string(50 + i, 'r')));
  }
  // Local changes: new files and a folder, edits, a rename and a deletion.
  for (int i = 0; i < 6; ++i)
    writeText(a + "/new/n" + std::to_string(i) + ".txt", std::string(40 + i, 'n'));
  writeText(a + "/base/f0.txt", "edited");
  fs::rename(a + "/base/f1.txt", a + "/base/f1-renamed.txt");
  fs::remove(a + "/base/f2.txt");
  const Tree before = SyncPair::tree(a);

  const int killAt = 1 + static_cast<int>(random() % 16);
  const int status = runChild(a, a + "-work", service, killAt);
  ASSERT_TRUE(WIFSIGNALED(status) || exitedOk(status)) << status;
  if (WIFSIGNALED(status)) ++*killed;

  // Nothing the folder had is lost: each item is there with its content (a file the run was
  // replacing may already hold the drive's version, which is the same here).
  const Tree after = SyncPair::tree(a);
  for (const auto& e : before) {
    auto it = after.find(e.first);
    ASSERT_NE(after.end(), it) << "lost " << e.first;
    EXPECT_EQ(e.second, it->second) << e.first;
  }

  ASSERT_TRUE(exitedOk(runChild(a, a + "-work", service, 0)));
  Tree expected = before;
  expected["remote"] = "/";
  for (int i = 0; i < 6; ++i)
    expected["remote/r" + std::to_string(i) + ".txt"] = std::string(50 + i, 'r');
  EXPECT_EQ(expected, SyncPair::tree(a));
  // A fresh folder synced with the drive now holds the same.
  ASSERT_TRUE(exitedOk(runChild(c, c + "-work", service, 0)));
  EXPECT_EQ(expected, SyncPair::tree(c));
  cloudtest::removeTree(top);
}

}  // namespace

TEST(CloudSyncCrash, AKilledApplyLosesNothingAndTheNextRunCompletes) {
  int killed = 0;
  for (unsigned seed : {1u, 2u, 3u}) crashAndRecover(seed, &killed);
  EXPECT_GT(killed, 0);
}

TEST(CloudSyncCrash, DISABLED_TwentyFourSeeds) {
  int killed = 0;
  for (unsigned seed = 100; seed < 124; ++seed) crashAndRecover(seed, &killed);
  EXPECT_GT(killed, 12);
}
