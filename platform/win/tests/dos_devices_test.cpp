// The per-user table of MS-DOS device names.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/win/dos_devices.h"
#include "platform/win/error_codes.h"

namespace {

// Gives each test a fresh folder as XDG_RUNTIME_DIR, so nothing kept under it passes from one test
// to the next.
class DosDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-dosdev-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Splits a reply of NUL-terminated strings closed by an empty one: "Z:", NUL, "d:", NUL, NUL
  // gives two entries. A failed query returns 0 and so gives an empty list, with the reason left
  // in GetLastError.
  static std::vector<std::wstring> List(const wchar_t* name) {
    wchar_t buf[512];
    DWORD n = QueryDosDeviceW(name, buf, 512);
    std::vector<std::wstring> out;
    for (DWORD i = 0; i < n && buf[i];) {
      out.emplace_back(buf + i);
      i += static_cast<DWORD>(out.back().size()) + 1;
    }
    return out;
  }
  std::string root_;
};

TEST_F(DosDevices, DefinitionsStackAndRemoveAsAsked) {
  EXPECT_TRUE(List(L"Y:").empty());
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"Y:", L"\\??\\/srv/one"));
  ASSERT_TRUE(DefineDosDeviceW(0, L"y:", L"/srv/two"));  // names without regard to case
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"Y:", L"\\??\\/srv/three"));
  EXPECT_EQ(List(L"Y:"),
            (std::vector<std::wstring>{L"\\??\\/srv/three", L"\\??\\/srv/two", L"\\??\\/srv/one"}));
  // Exact match removes only that target; a prefix match without the flag; none: the latest.
  EXPECT_FALSE(
      DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"Y:", L"\\??\\/srv"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"Y:",
                               L"\\??\\/srv/two"));
  // A null target takes off the newest definition, /srv/three; /srv/two went just before, so
  // /srv/one remains.
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"Y:", nullptr));
  EXPECT_EQ(List(L"Y:"), std::vector<std::wstring>{L"\\??\\/srv/one"});
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"Y:", L"\\??\\/srv"));
  EXPECT_TRUE(List(L"Y:").empty());
  EXPECT_FALSE(DefineDosDeviceW(0, L"Y:", L"line\nbreak"));
  EXPECT_FALSE(DefineDosDeviceW(0, L"", L"/x"));
}

TEST_F(DosDevices, DriveStringsAscendingAndBufferSizes) {
  ASSERT_TRUE(DefineDosDeviceW(0, L"Z:", L"/z"));
  ASSERT_TRUE(DefineDosDeviceW(0, L"d:", L"/d"));
  ASSERT_TRUE(DefineDosDeviceW(0, L"Z:", L"/z2"));
  ASSERT_TRUE(DefineDosDeviceW(0, L"PRN", L"/p"));  // not a drive
  wchar_t buf[64];
  DWORD n = GetLogicalDriveStringsW(64, buf);
  // Each drive takes four characters, such as "D:/" and its NUL, so two drives make 8; the final
  // NUL is not counted. Z: appears once though defined twice.
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(std::wstring(buf, n), std::wstring(L"D:/\0Z:/\0", 8));
  EXPECT_EQ(buf[8], 0);
  // A buffer that is too small returns the size needed, this time with the final NUL: 8 + 1 = 9.
  EXPECT_EQ(GetLogicalDriveStringsW(8, buf), 9u);  // room for the final NUL is needed
  // A null name lists the names themselves, each once, in the order and spelling of their first
  // definition.
  EXPECT_EQ(List(nullptr), (std::vector<std::wstring>{L"Z:", L"d:", L"PRN"}));
  EXPECT_EQ(QueryDosDeviceW(L"Z:", buf, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(DriveNumber, LetterAndColonOnly) {
  // Drives count from zero: A is 0, C is 2 and Z is 25, in either case.
  EXPECT_EQ(PathGetDriveNumberW(L"C:/x"), 2);
  EXPECT_EQ(PathGetDriveNumberW(L"z:"), 25);
  EXPECT_EQ(PathGetDriveNumberW(L"/home"), -1);
  EXPECT_EQ(PathGetDriveNumberW(L"1:"), -1);
  EXPECT_EQ(PathGetDriveNumberW(L"C"), -1);
  EXPECT_EQ(PathGetDriveNumberW(nullptr), -1);
}

}  // namespace
