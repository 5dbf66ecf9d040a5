// A daemon killed (SIGKILL) while it uploads loses nothing: started again on the same folder it
// completes the sync, and a second daemon's folder ends up with every file as it was written.
#include <gtest/gtest.h>

#include "daemon_test_env.h"

using namespace daemon_test;

namespace {

TEST(KilledDaemon, LosesNothingAndCompletesAfterARestart) {
  const std::string root = MakeTempRoot("crash");
  ASSERT_FALSE(root.empty());
  Instance a(root, "a", root + "/drive"), b(root, "b", root + "/drive");
  const std::string folderA = root + "/A", folderB = root + "/B";
  fs::create_directories(folderA + "/many");
  fs::create_directories(folderB);
  for (int i = 0; i < 300; ++i)
    WriteFile(folderA + "/many/f" + std::to_string(i) + ".txt",
              "file " + std::to_string(i) + std::string(i * 7, 'x'));
  WriteFile(folderA + "/big.bin", std::string(4 << 20, 'b'));
  const auto written = Tree(folderA);

  pid_t pidA = a.StartDaemon();
  ASSERT_GT(pidA, 0);
  ASSERT_TRUE(WaitAnswering(a.SocketPath())) << ReadFile(a.log);
  ASSERT_EQ(0, a.Ctl({"signin"}).code) << ReadFile(a.log);
  // Killed as soon as the drive holds the first uploaded body: the sync is under way.
  const std::string bodies = root + "/drive/bodies";
  fs::create_directories(bodies);
  ASSERT_EQ(0, a.Ctl({"start", folderA}).code) << ReadFile(a.log);
  auto anyBody = [&] {
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(bodies, ec), end; !ec && it != end; it.increment(ec))
      if (fs::is_regular_file(it->path(), ec)) return true;
    return false;
  };
  ASSERT_TRUE(WaitForChange(bodies, anyBody));
  kill(pidA, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, WaitExit(pidA));
  EXPECT_EQ(written, Tree(folderA));

  pidA = a.StartDaemon();
  ASSERT_GT(pidA, 0);
  ASSERT_TRUE(WaitAnswering(a.SocketPath())) << ReadFile(a.log);
  ASSERT_EQ(0, a.Ctl({"signin"}).code) << ReadFile(a.log);
  ASSERT_EQ(0, a.Ctl({"start", folderA}).code) << ReadFile(a.log);
  pid_t pidB = b.StartDaemon();
  ASSERT_GT(pidB, 0);
  ASSERT_TRUE(WaitAnswering(b.SocketPath())) << ReadFile(b.log);
  ASSERT_EQ(0, b.Ctl({"signin"}).code) << ReadFile(b.log);
  ASSERT_EQ(0, b.Ctl({"start", folderB}).code) << ReadFile(b.log);

  EXPECT_TRUE(WaitForChange(
      folderB, [&] { return Tree(folderB) == written; }, std::chrono::seconds(180)))
      << Tree(folderB).size() << " of " << written.size();
  EXPECT_EQ(written, Tree(folderA));

  for (auto* inst : {&a, &b}) inst->Ctl({"quit"});
  for (pid_t pid : {pidA, pidB})
    if (WaitExit(pid, std::chrono::seconds(30)) < 0) kill(pid, SIGKILL);
  boost::system::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(root, ec);
}

}  // namespace
