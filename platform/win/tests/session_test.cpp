// The session user and its hive identifier.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/win/registry.h"
#include "platform/win/session.h"
#include "platform/win/process.h"

// Checks that the session's user and domain, joined into an account name, lead to the same user
// name and SID text that winplat reports. The session query supplies the names, the account lookup
// turns them into a SID, and its text is compared with winplat's and with the uid. Computer name
// and version queries follow.
TEST(Session, TheSessionUserResolvesToTheHiveIdentifier) {
  DWORD session = 0;
  ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  wchar_t* user = nullptr;
  wchar_t* domain = nullptr;
  DWORD bytes = 0;
  ASSERT_TRUE(
      WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &user, &bytes));
  ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSDomainName,
                                          &domain, &bytes));
  EXPECT_EQ(std::wstring(user), winplat::CurrentUserName());
  std::wstring account = std::wstring(domain) + L"\\" + user;
  WTSFreeMemory(user);
  WTSFreeMemory(domain);

  BYTE sid[64];
  // Both sizes are in-out: 4 bytes cannot hold a SID, so the first lookup must fail, and the full
  // sizes are set again before the second.
  DWORD sidSize = 4, domSize = 0;
  wchar_t dom[260];
  SID_NAME_USE use;
  EXPECT_FALSE(LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, dom, &domSize, &use));
  sidSize = sizeof sid;
  domSize = 260;
  ASSERT_TRUE(LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, dom, &domSize, &use));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
  EXPECT_EQ(std::wstring(text), winplat::CurrentUserSidString());
  // For uid 1000 the text is S-1-22-1-1000.
  EXPECT_EQ(std::wstring(text), L"S-1-22-1-" + std::to_wstring(getuid()));
  LocalFree(text);
  EXPECT_FALSE(
      LookupAccountNameW(nullptr, L"OTHERHOST\\nobody-at-all", sid, &sidSize, dom, &domSize, &use));

  wchar_t name[16];
  // Room for 15 characters and the terminator, which the returned length leaves out.
  DWORD len = 16;
  ASSERT_TRUE(GetComputerNameW(name, &len));
  EXPECT_LE(len, 15u);
  OSVERSIONINFOEXW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v)));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_GT(v.dwMajorVersion, 5u);
}
