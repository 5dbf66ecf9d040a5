// The cloud path helper: the root's own record, the cache of folders the repository made,
// file lookups that never use it, and folder keys back to paths.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/CloudCodes.h"
#include "cloud/ServerPathHelper.h"
#include "FakeCloudSdk.h"

namespace {

// Runs ServerPathHelper against a FakeCloudSdk that tests fill through its maps and then inspect
// through queriedPaths, the log of lookups that reached it. The fixture installs the fake before a
// test body and takes it out afterwards; gtest builds a new fixture for each test, so answers and
// log start out empty. An empty log afterwards shows that the helper answered by itself.
class PathHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { setCloudSdkForTesting(sdk_); }
  void TearDown() override { setCloudSdkForTesting(nullptr); }
  std::shared_ptr<FakeCloudSdk> sdk_ = std::make_shared<FakeCloudSdk>();
};

std::shared_ptr<tavlen::lite::DirItem> Dir(const std::string& key) {
  auto d = std::make_shared<tavlen::lite::DirItem>();
  d->set_dir_key(key);
  return d;
}

TEST_F(PathHelperTest, RootPathGivesTheRootKeyWithoutAskingTheSdk) {
  ServerPathHelper helper("ROOT");
  auto root = helper.queryDirAtPath(L"");
  ASSERT_NE(nullptr, root);
  EXPECT_EQ("ROOT", root->dir_key());
  EXPECT_FALSE(root->has_dir_name());
  EXPECT_TRUE(sdk_->queriedPaths.empty());

  ServerPathHelper noRoot("");
  EXPECT_EQ(nullptr, noRoot.queryDirAtPath(L""));
  EXPECT_EQ(std::vector<std::string>{"dir::"}, sdk_->queriedPaths);  // an empty component list
}

TEST_F(PathHelperTest, CachedFoldersAnswerWithoutRegardToCaseAndTheFirstStays) {
  ServerPathHelper helper("ROOT");
  // The SDK holds another record for the same path, so the key that comes back tells which source
  // answered.
  sdk_->dirsByPath["A/B"] = Dir("FROM-SDK");
  auto first = Dir("MADE");
  helper.cacheDir(L"A/B", first);
  helper.cacheDir(L"a/B", Dir("LATER"));
  // Compares pointers: the cached object itself must come back, though this spelling matches
  // neither of the two stored ones.
  EXPECT_EQ(first, helper.queryDirAtPath(L"a/b"));
  EXPECT_TRUE(sdk_->queriedPaths.empty());
  EXPECT_EQ(nullptr, helper.queryFileAtPath(L"A/B"));  // files never come from the cache
  EXPECT_EQ(std::vector<std::string>{"file:ROOT:A/B"}, sdk_->queriedPaths);
  helper.clearCache();
  EXPECT_EQ("FROM-SDK", helper.queryDirAtPath(L"A/B")->dir_key());
}

TEST_F(PathHelperTest, FolderKeysBecomePathsAndIsolatedKeysAnError) {
  ServerPathHelper helper("ROOT");
  // Folder names from the top down, then the key their chain ends at. The name is split in two
  // literals because the hex escape would otherwise swallow the b and e that follow.
  sdk_->pathsByKey["K"] = {{"Docs",
                            "\xc3\x9c"
                            "ber"},
                           "ROOT"};
  // This chain ends at a key that is not the helper's root: the path is still returned, but with
  // the error set.
  sdk_->pathsByKey["X"] = {{"Elsewhere"}, "OTHER"};
  kalder::Error ok;
  EXPECT_EQ(L"Docs/\u00dcber", helper.queryPathFromDirkey("K", ok).wstring());
  EXPECT_EQ(0, ok.code());
  kalder::Error isolated;
  EXPECT_EQ(L"Elsewhere", helper.queryPathFromDirkey("X", isolated).wstring());
  EXPECT_EQ(cloudcode::kIsolatedDir, isolated.code());
  EXPECT_EQ(L"Can not get path of isolated dir.", isolated.message());
}

}  // namespace
