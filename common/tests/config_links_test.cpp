// The configuration centre's registry links: the sync folder's parent and the create-link flag.
#include <gtest/gtest.h>

#include <string>

#include "common/ConfigCenter.h"
#include "common/SyncPathRegistry.h"
#include "config_test_env.h"

namespace VurUrar {
namespace {

class Centre : public CConfigCenter {
 public:
  using CConfigCenter::SaveSyncPathToReg;
};

class ConfigLinksTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = configtest::UsePrivateRoot("config_links");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { configtest::RemovePrivateRoot(root_); }
  std::wstring Stored() {
    CExternAppInterface reg;
    std::wstring path = L"<none>";
    if (!reg.GetSyncPathFromReg(L"SyncPath", path)) return L"<missing>";
    return path;
  }
  std::string root_;
};

TEST_F(ConfigLinksTest, SyncPathStoresTheFolderAboveTheAccountsFolder) {
  Centre centre;
  ASSERT_EQ(0, centre.Initialize(12345, L"nick"));
  struct Case {
    const wchar_t* path;
    int result;
    const wchar_t* stored;
  } cases[] = {
      {L"/home/u/Tavlen/12345", 1, L"/home/u/Tavlen"},
      {L"/12345", 1, L"/"},
      {L"/home/u/deeper/12345/sub", 1, L"/home/u/deeper"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, centre.SaveSyncPathToReg(c.path)) << c.path;
    EXPECT_EQ(c.stored, Stored()) << c.path;
  }
  // Without the account's folder nothing sensible can be stored: the write is refused.
  EXPECT_EQ(0, centre.SaveSyncPathToReg(L"/home/u/elsewhere"));
  EXPECT_EQ(0, centre.SaveSyncPathToReg(L""));
  EXPECT_EQ(L"/home/u/deeper", Stored());
}

TEST_F(ConfigLinksTest, CreateLinkFlagDefaultsToOneAndIsKept) {
  Centre centre;
  // Nothing stored yet: the flag reads 1 and is written.
  EXPECT_EQ(1, centre.IsNeedCreateFolderLink());
  int value = -1;
  ASSERT_EQ(1, CExternAppInterface::GetCreateLinkFromReg(value));
  EXPECT_EQ(1, value);
  centre.SetNeedCreateFolderLink(0);
  EXPECT_EQ(0, centre.IsNeedCreateFolderLink());
  centre.SetNeedCreateFolderLink(1);
  EXPECT_EQ(1, centre.IsNeedCreateFolderLink());
}

}  // namespace
}  // namespace VurUrar
