// The window's check of a chosen folder against the user's list of synced folders, on the UI
// loop: a recorded folder that does not answer (as one on a mount whose server was stopped)
// holds it no longer than the list's look is given, a folder inside it by its name is refused
// with the window's words and a folder apart from it is taken; so are, in the window's words, a
// folder holding the client's own data folder and one holding or inside the current sync folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <boost/filesystem.hpp>

#include "TavlenFrontend/decide/TakenFolder.h"
#include "base/DiskUtilString.h"
#include "common/SyncFolderList.h"

namespace VurUrar {
namespace {

namespace fs = boost::filesystem;

TEST(TakenFolder, ARecordedFolderThatDoesNotAnswerHoldsTheWindowsCheckNoLongerThanItsLook) {
  char pattern[] = "/tmp/taken_folder_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string root = fs::canonical(pattern).string();
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
  setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  const std::string stuck = root + "/Stuck", theirs = root + "/their-data";
  fs::create_directories(stuck);
  fs::create_directories(theirs);
  const std::string home = root + "/home", current = home + "/Sync/10001";
  fs::create_directories(current);
  std::string why;
  CSyncFolderList list(CSyncFolderList::DefaultFolder(&why));
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(theirs, stuck, &why)) << why;
  // The window's own sync, on its current folder.
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(CSyncFolderList::ThisInstance(), current, &why))
      << why;
  // The look at the stuck folder waits until its child is killed.
  CSyncFolderList::SetLookSeam(300, [stuck](const std::string& path) {
    if (path == stuck) pause();
  });
  struct Case {
    std::string chosen;
    std::wstring says;
  };
  const std::wstring inner = DiskUtil::Utf8ToWS(stuck + "/inner");
  const Case cases[] = {
      {stuck + "/inner",
       L"不支持设置该目录：" + inner + L" 位于另一个同步目录 " + DiskUtil::Utf8ToWS(stuck) + L" 中"},
      {root + "/Far", L""},
      // The home holds the client's own data folder, whose files a sync there would upload.
      {home, L"不支持设置该目录：" + DiskUtil::Utf8ToWS(home) +
                 L" 包含本程序的数据目录（保存云盘存储、设置与日志） " +
                 DiskUtil::Utf8ToWS(home + "/.local/share/Zenvoro")},
      // A folder holding the current one, or inside it: its files would be uploaded twice.
      {home + "/Sync", L"不支持设置该目录：" + DiskUtil::Utf8ToWS(home + "/Sync") +
                           L" 包含当前的同步目录 " + DiskUtil::Utf8ToWS(current)},
      {current + "/inner", L"不支持设置该目录：" + DiskUtil::Utf8ToWS(current + "/inner") +
                               L" 位于当前的同步目录 " + DiskUtil::Utf8ToWS(current) + L" 中"},
      {current, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.says, GUI::decide::TakenFolderReason(DiskUtil::Utf8ToWS(c.chosen)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(cases[0].says, GUI::decide::RefusedFolderReason(inner));
  CSyncFolderList::SetLookSeam(0, nullptr);
  boost::system::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace VurUrar
