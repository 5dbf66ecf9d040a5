// Shared facts: file icons, data folders and their file systems, the service lookup, the key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TavlenFrontend/helpers/TkData.h"
#include "platform/com/object.h"
#include "platform/zentcommon/ZentFS.h"

namespace {

// A folder gets the folder icon whatever its extension. Extensions with a digit, such as 7z and
// 3gp, fall to the unknown icon here, and a dot in a parent folder's name does not start an
// extension: /d/a.b/file has none.
TEST(DataTest, IconNamesFollowTheLowerCasedExtension) {
  const struct {
    const wchar_t* path;
    BOOL folder;
    const wchar_t* image;
  } cases[] = {
      {L"/d/Report.PDF", FALSE, L"list_icon_pdf.png"},
      {L"/d/archive.7z", FALSE, L"list_icon_unknown.png"},
      {L"/d/clip.3gp", FALSE, L"list_icon_unknown.png"},
      {L"/d/Makefile", FALSE, L"list_icon_unknown.png"},
      {L"/d/a.b/file", FALSE, L"list_icon_unknown.png"},
      {L"/d/x.avi", FALSE, L"list_icon_pic.png"},
      {L"/d/x.mkv", FALSE, L"list_icon_vid.png"},
      {L"/d/any.txt", TRUE, L"list_icon_folder.png"},
      {L"/d/main.CPP", FALSE, L"list_icon_txt.png"},
  };
  for (const auto& c : cases) {
    CZentStringW image;
    Tavkit::GetFileIconName(c.path, image, c.folder);
    EXPECT_EQ(image, c.image) << c.path;
  }
}

TEST(DataTest, DataFoldersLieUnderDocumentsAndBecomeFileSystems) {
  char home[] = "/tmp/frontend_data_XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  // Both variables have to be set before the first lookup, so that the folders land in the
  // temporary home.
  setenv("HOME", home, 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
  const CZentStringW root = Tavkit::GetDataRoot();
  ASSERT_FALSE(root.IsEmpty());
  EXPECT_EQ(root.Right(15), L"/Zenvoro Files/");
  // The home was empty a moment ago, so the lookup itself must have created the folder.
  EXPECT_TRUE(Tavkit::IsDirectory(root));
  EXPECT_EQ(Tavkit::GetGlobalDataRoot(), root + L"All Users/tavlendesk/");
  EXPECT_TRUE(Tavkit::IsDirectory(Tavkit::GetGlobalDataRoot()));
  EXPECT_EQ(Tavkit::GetPublicDataRoot(), root + L"All Users/");
  Tavkit::InitGlobalDataFileSystems();
  CZentStringW real;
  EXPECT_TRUE(FS::ConvertToPureFile(L"GlobalDataMisc:x.dat", real));
  EXPECT_EQ(real, root + L"All Users/tavlendesk/Misc/x.dat");
  EXPECT_TRUE(FS::ConvertToPureFile(L"GlobalDataRegistry:", real));
  EXPECT_FALSE(Tavkit::IsDirectory(root + L"missing"));
  std::string cmd = std::string("rm -rf ") + home;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

struct FakeObjectMgr : com::TComObject<FakeObjectMgr, IObjectMgr> {
  HRESULT GetService(REFGUID, void** service) override {
    ++calls;
    *service = nullptr;
    // S_FALSE is neither E_FAIL nor S_OK, so finding it at the caller shows that the manager's own
    // result is passed on.
    return S_FALSE;
  }
  int calls = 0;
};

TEST(DataTest, ServiceLookupNeedsTheObjectManager) {
  void* service = nullptr;
  EXPECT_EQ(Tavkit::GetService(__uuidof(IUnknown), &service), E_FAIL);
  FakeObjectMgr* manager = new FakeObjectMgr();
  Tavkit::SetObjectMgr(manager);
  EXPECT_EQ(Tavkit::GetService(__uuidof(IUnknown), &service), S_FALSE);
  EXPECT_EQ(manager->calls, 1);
  // The manager is taken out before the test drops its reference, so that no later lookup reaches
  // a freed object.
  Tavkit::SetObjectMgr(nullptr);
  manager->Release();
}

TEST(DataTest, ClientKeyIsEmptyUntilStored) {
  EXPECT_TRUE(Tavkit::GetClientKey().IsEmpty());
  Tavkit::SetClientKey(L"00112233");
  EXPECT_EQ(Tavkit::GetClientKey(), L"00112233");
  // The stored key outlives the test; clearing it lets a repeated run in the same process start
  // from empty again.
  Tavkit::SetClientKey(L"");
}

}  // namespace
