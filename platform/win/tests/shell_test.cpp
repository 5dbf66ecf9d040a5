// Shell opening: programs with argument vectors, documents to the opener, show in folder.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win/error_codes.h"
#include "platform/win/kernel_object.h"
#include "platform/win/process.h"
#include "platform/win/shell.h"

namespace {

// Checks which process a shell call starts and what arguments it receives. The fixture replaces
// the desktop opener with a helper that appends its arguments to a log in a temporary folder, so a
// test can launch something and then read the log to see what arrived. Programs are checked
// through their process handle and their effect on disk instead.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-shell-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/opener.log";
    // TAVLEN_TEST_BINARY_DIR must be set by whoever runs the tests, since a std::string cannot be
    // built from a null pointer.
    setenv("TAVLEN_XDG_OPEN",
           (std::string(getenv("TAVLEN_TEST_BINARY_DIR")) + "/platform_win_shell_opener_child")
               .c_str(),
           1);
    setenv("TAVLEN_OPENER_LOG", log_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Waits for the opener (started without a handle for us) by polling its log.
  std::string OpenerLog() {
    // Up to 2000 tries with 1 ms sleeps wait at least two seconds in all. The first non-empty
    // content is returned, and an empty string means the opener never wrote.
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(log_);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!all.empty()) return all;
      usleep(1000);
    }
    return std::string();
  }
  std::string dir_, log_;
};

}  // namespace

TEST_F(Shell, ProgramsRunWithArgumentVectorsDocumentsGoToTheOpener) {
  std::wstring wdir(dir_.begin(), dir_.end());
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof info;
  // Asks for the process handle, which the test needs for the wait and the exit code and must
  // close itself.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpFile = L"/bin/mkdir";
  // Each quoted argument reaches the program whole; nothing is read by a shell.
  std::wstring params = L"\"" + wdir + L"/a b\" \"" + wdir + L"/c;d$(x)\"";
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOW;
  ASSERT_TRUE(ShellExecuteExW(&info));
  ASSERT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(info.hProcess);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a b"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/c;d$(x)"));

  std::string doc = dir_ + "/notes.txt";
  std::ofstream(doc) << "x";
  std::wstring wdoc(doc.begin(), doc.end());
  // ShellExecuteW reports success as a value above 32, so the returned handle is compared as a
  // number.
  EXPECT_GT(reinterpret_cast<intptr_t>(
                ShellExecuteW(nullptr, L"open", wdoc.c_str(), nullptr, nullptr, SW_SHOW)),
            32);
  EXPECT_EQ(OpenerLog(), doc + "\n");

  EXPECT_LE(reinterpret_cast<intptr_t>(
                ShellExecuteW(nullptr, nullptr, L"/no/such/file", nullptr, nullptr, SW_SHOW)),
            32);
  // Read straight after the failed call, before another call can change the last error.
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_LE(reinterpret_cast<intptr_t>(
                ShellExecuteW(nullptr, L"print", wdoc.c_str(), nullptr, nullptr, SW_SHOW)),
            32);
}

TEST_F(Shell, ShowInFolderOpensTheFolder) {
  // The item a.txt is never created: the opener is given its folder, not the item.
  ASSERT_TRUE(winplat::ShowItemsInFolder(dir_, {dir_ + "/a.txt"}));
  EXPECT_EQ(OpenerLog(), dir_ + "\n");
}
