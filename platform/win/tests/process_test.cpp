// Processes: spawn, wait with a stop event, terminate, exit codes; Win32 command-line splitting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/error_codes.h"
#include "platform/win/event.h"
#include "platform/win/process.h"

TEST(Process, SpawnWaitWithStopEventTerminateAndExitCode) {
  HANDLE p = winplat::SpawnProcess({"sleep", "30"});
  ASSERT_NE(p, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, STILL_ACTIVE);

  // A wait on the process and a stop event ends through the event.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE both[2] = {p, stop};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
  CloseHandle(stop);

  // The process list shows it by its program name, with its image path.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == GetProcessId(p)) {
      found = true;
      EXPECT_STREQ(e.szExeFile, L"sleep");
      EXPECT_EQ(e.th32ParentProcessID, GetCurrentProcessId());
    }
  EXPECT_TRUE(found);
  CloseHandle(snap);
  wchar_t image[512];
  DWORD len = 512;
  ASSERT_TRUE(QueryFullProcessImageNameW(p, 0, image, &len));
  EXPECT_EQ(std::wstring(image).substr(std::wstring(image).rfind(L'/')), L"/sleep");

  ASSERT_TRUE(TerminateProcess(p, 7));
  EXPECT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
  // Ended (not yet reaped, its handle is open): no longer in the process list.
  snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    EXPECT_NE(e.th32ProcessID, GetProcessId(p));
  CloseHandle(snap);
  ASSERT_TRUE(GetExitCodeProcess(p, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(p);

  HANDLE t = winplat::SpawnProcess({"/bin/sh", "-c", "exit 3"});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
  GetExitCodeProcess(t, &code);
  EXPECT_EQ(code, 3u);
  CloseHandle(t);

  EXPECT_EQ(winplat::SpawnProcess({"/nonexistent/program"}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
}

TEST(Process, CommandLineSplitsByTheWin32Rules) {
  struct Case {
    std::wstring line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"a b  c", {L"a", L"b", L"c"}},
      {L"\"a b\" c", {L"a b", L"c"}},
      {L"a\\\\\"b c\"", {L"a\\b c"}},
      {L"a\\\"b", {L"a\"b"}},
      {L"a\\b", {L"a\\b"}},
      {L"\"x\"\"y\"", {L"x\"y"}},
      {L"-tavlen; rm -rf /", {L"-tavlen;", L"rm", L"-rf", L"/"}},
      {L"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(winplat::CommandLineToArgs(c.line), c.args) << c.line.size();
}
