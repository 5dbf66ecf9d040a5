// A 1 GiB file that occupies no disk in the local folder (sparse) travels through the drive
// service from one folder to another; a program of its own, for its time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/tests/cloud_fixture.h"
#include "cloud/tests/cloud_sync_fixture.h"

using cloudtest::SyncPair;
namespace fs = std::filesystem;

class LargeFile : public cloudtest::DriveFixture {};

TEST_F(LargeFile, ALargeSparseFileTravelsBothWays) {
  const std::string a = folder_ + "/a", b = folder_ + "/b";
  fs::create_directories(a);
  const std::string big = a + "/big.bin";
  { std::ofstream(big, std::ios::binary); }
  ASSERT_EQ(0, ::truncate(big.c_str(), int64_t(1) << 30));
  {
    SyncPair pa(a, a + "-work", rootKey_);
    ASSERT_TRUE(pa.opened());
    auto r = pa.sync(110);
    ASSERT_EQ(0, r.code) << r.message;
  }
  SyncPair pb(b, b + "-work", rootKey_);
  ASSERT_TRUE(pb.opened());
  auto r = pb.sync(110);
  ASSERT_EQ(0, r.code) << r.message;
  EXPECT_EQ(int64_t(1) << 30, static_cast<int64_t>(fs::file_size(b + "/big.bin")));
}
