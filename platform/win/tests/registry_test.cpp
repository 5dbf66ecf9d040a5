// The registry: keys and values without regard to case, views, volatile keys, read-only machine
// hive, two writers.
#include <gtest/gtest.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/error_codes.h"
#include "platform/win/registry.h"
#include "registry_env.h"

// Exercises the registry calls against real hive files in the fixture's temporary folder, so each
// test starts with no keys. Most tests write through one handle, close it and read back through
// another, which shows that the data belongs to the key and not to the handle. Closing the hive
// files in the middle of a test stands for a restart or a change of user. The last test leaves the
// writing to two helper processes and only counts what they stored.
extern char** environ;

class Registry : public RegistryEnv {};

namespace {

// The size is in bytes and includes the terminating null: with a 4-byte wchar_t, "32" is stored as
// 3 * 4 = 12 bytes.
LSTATUS SetString(HKEY k, const wchar_t* name, const std::wstring& text) {
  return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Any failure, a value too long for the buffer included, comes back as "<missing>", so a
// comparison fails with a readable text.
std::wstring GetString(HKEY k, const wchar_t* name) {
  wchar_t buf[300] = {0};
  DWORD size = sizeof buf, type = 0;
  if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != 0)
    return L"<missing>";
  return buf;
}

}  // namespace

TEST_F(Registry, KeysAndValuesRoundTripWithoutRegardToCase) {
  HKEY k = nullptr;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Zenvoro\\TavlenDesk", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  DWORD dw = 0x12345678;
  EXPECT_EQ(RegSetValueExW(k, L"Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4), 0);
  EXPECT_EQ(SetString(k, L"Path", L"/home/x/\u4e2d\U0001F600"), 0);
  EXPECT_EQ(RegCloseKey(k), 0);

  HKEY r = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\zenvoro\\tavlendesk", 0, KEY_READ, &r), 0);
  DWORD type = 0, got = 0, size = 4;
  // The value was written as "Count" and the key opened in another case; both lookups must still
  // match.
  EXPECT_EQ(RegQueryValueExW(r, L"count", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(got, dw);
  EXPECT_EQ(GetString(r, L"PATH"), L"/home/x/\u4e2d\U0001F600");
  // Size query, and a buffer too small.
  size = 0;
  EXPECT_EQ(RegQueryValueExW(r, L"Path", nullptr, &type, nullptr, &size), 0);
  // Eight characters of "/home/x/", one for each of the two others and the null make 11. The emoji
  // is a single unit because wchar_t holds a full code point here.
  EXPECT_EQ(size, 11 * sizeof(wchar_t));
  wchar_t small[2];
  size = sizeof small;
  // With room for 2 of the 11 characters the call fails but still reports the full size, so a
  // caller can allocate that much and try again.
  EXPECT_EQ(RegQueryValueExW(r, L"Path", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  EXPECT_EQ(size, 11 * sizeof(wchar_t));
  // A read-only handle cannot write.
  EXPECT_EQ(SetString(r, L"x", L"y"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  // The narrow functions see UTF-8.
  char narrow[64] = {0};
  size = sizeof narrow;
  EXPECT_EQ(RegQueryValueExA(r, "Path", nullptr, &type, reinterpret_cast<BYTE*>(narrow), &size), 0);
  // Three bytes for U+4E2D and four for U+1F600: the stored wide text is converted to UTF-8, not
  // cut down byte by byte.
  EXPECT_STREQ(narrow, "/home/x/\xe4\xb8\xad\xf0\x9f\x98\x80");

  wchar_t name[64];
  DWORD len = 64;
  std::vector<std::wstring> names;
  // The length goes in as the buffer's capacity and comes out as the name's length, so it is set
  // again before each call. The loop ends at the first index that has no value.
  for (DWORD i = 0;
       len = 64, RegEnumValueW(r, i, name, &len, nullptr, nullptr, nullptr, nullptr) == 0; ++i)
    names.push_back(name);
  // Enumeration gives the names as they were written, although lookups ignore case.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Count", L"Path"}));
  EXPECT_EQ(RegCloseKey(r), 0);
  // A closed handle has to be recognised as invalid, not closed a second time.
  EXPECT_EQ(RegCloseKey(r), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

  // Opened again: the existing key, unchanged.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"software\\ZENVORO\\TavlenDesk", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, &disp),
            0);
  // The disposition is how a caller tells an existing key from one it has just made.
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(RegDeleteValueW(k, L"COUNT"), 0);
  EXPECT_EQ(RegDeleteValueW(k, L"Count"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(k);
  // The user hive file is the user's alone.
  struct stat st;
  ASSERT_EQ(stat(winplat::RegistryUserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, ViewsUsersHiveAndDeletion) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\V", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k, nullptr),
            0);
  EXPECT_EQ(SetString(k, L"a", L"32"), 0);
  RegCloseKey(k);
  // The 32-bit view is a namespace of its own.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\V", 0, KEY_READ, &k),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // Asking for the 64-bit view gives the same answer as asking for none, so the key is visible
  // only when the 32-bit view is named.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\V", 0, KEY_READ | KEY_WOW64_64KEY, &k),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\V", 0, KEY_READ | KEY_WOW64_32KEY, &k), 0);
  EXPECT_EQ(GetString(k, L"a"), L"32");
  RegCloseKey(k);

  // HKEY_USERS\<sid> is the current user's hive; other users' hives do not exist.
  std::wstring under = winplat::CurrentUserSidString() + L"\\Software\\U";
  ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, under.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            0);
  EXPECT_EQ(SetString(k, L"v", L"users"), 0);
  RegCloseKey(k);
  // Written through the SID path and read through HKEY_CURRENT_USER: both lead to the same keys.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\U", 0, KEY_READ, &k), 0);
  EXPECT_EQ(GetString(k, L"v"), L"users");
  RegCloseKey(k);
  EXPECT_NE(RegOpenKeyExW(HKEY_USERS, L"S-1-5-18\\Software", 0, KEY_READ, &k), 0);
  // The leading backslash leaves the SID part empty, which must not be taken for the current user.
  EXPECT_NE(RegOpenKeyExW(HKEY_USERS, L"\\Software\\U", 0, KEY_READ, &k), 0);

  // A key with sub-keys is not deleted by RegDeleteKeyW; the tree delete removes it all.
  ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\T\\a\\b", &k), 0);
  RegCloseKey(k);
  // Its name begins with the full path of the key deleted below, so a delete that matched on the
  // bare text prefix would remove it too.
  ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\T_x", &k), 0);  // a sibling, not below
  RegCloseKey(k);
  // Here ERROR_ACCESS_DENIED means that the key still has sub-keys, not that rights are lacking.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\T"),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  HKEY held;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\T\\a", 0, KEY_ALL_ACCESS, &held), 0);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\T"), 0);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\T", 0, KEY_READ, &k),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // A handle that was open during the delete stays a handle, but writing through it must fail and
  // not bring the key back. It still has to be closed.
  EXPECT_EQ(SetString(held, L"x", L"y"), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  RegCloseKey(held);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\T_x", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
  // The view must be named here as well, since this key was created in the 32-bit view alone.
  EXPECT_EQ(RegDeleteKeyExW(HKEY_CURRENT_USER, L"Software\\V", KEY_WOW64_32KEY, 0), 0);

  // Sub-key enumeration and key information.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &k), 0);
  std::vector<std::wstring> subs;
  wchar_t name[64];
  DWORD len;
  for (DWORD i = 0;
       len = 64, RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) == 0; ++i)
    subs.push_back(name);
  // T went with the tree delete and V was never in this view, which leaves the sibling and the key
  // made through the SID path.
  EXPECT_EQ(subs, (std::vector<std::wstring>{L"T_x", L"U"}));
  // The value count starts at 9 so that the expected 0 can only come from the call.
  DWORD nSub = 0, nVal = 9;
  EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &nSub, nullptr, nullptr, &nVal, nullptr,
                             nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(nSub, 2u);
  EXPECT_EQ(nVal, 0u);
  RegCloseKey(k);
}

TEST_F(Registry, VolatileKeysLiveInTheRuntimeFolder) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Zenvoro\\RunFirstly", 0, nullptr,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  RegCloseKey(k);
  // A persistent key below a volatile one would lose its parent at the next restart, so the call
  // is refused.
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Zenvoro\\RunFirstly\\Child", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            static_cast<LSTATUS>(ERROR_CHILD_MUST_BE_VOLATILE));
  // Shows that the key can be found before the restart, so that its absence afterwards is due to
  // the removed file.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Zenvoro\\RunFirstly", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
  // A restart: the runtime folder is emptied.
  winplat::RegistryCloseFiles();
  // The files are closed first, as an open file would stay readable after its name is gone. The
  // unlink succeeding also shows that the volatile file really existed.
  ASSERT_EQ(unlink(winplat::RegistryVolatileFile().c_str()), 0);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Zenvoro\\RunFirstly", 0, KEY_READ, &k),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // The persistent parents stay.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Zenvoro", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
}

TEST_F(Registry, MachineHiveIsReadOnlyWhenItsFileIs) {
  HKEY k;
  // Written by the installer...
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zenvoro", 0, nullptr, 0,
                            KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &k, nullptr),
            0);
  EXPECT_EQ(SetString(k, L"InstallDir", L"/opt/x"), 0);
  RegCloseKey(k);
  winplat::RegistryCloseFiles();
  // ... then read by a user who may not write it.
  ASSERT_EQ(chmod(winplat::RegistryMachineFile().c_str(), 0444), 0);
  // Root may write whatever the mode bits say, so the refusals below could not be seen.
  if (access(winplat::RegistryMachineFile().c_str(), W_OK) == 0) GTEST_SKIP() << "running as root";
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zenvoro", 0, KEY_READ | KEY_WOW64_32KEY, &k),
      0);
  EXPECT_EQ(GetString(k, L"InstallDir"), L"/opt/x");
  RegCloseKey(k);
  // The refusal comes when the key is opened for writing, not at the first write.
  EXPECT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zenvoro", 0, KEY_WRITE | KEY_WOW64_32KEY, &k),
      static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", &k),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
}

TEST_F(Registry, TwoProcessesWritingAtOnceKeepEveryValue) {
  std::string child =
      std::string(getenv("TAVLEN_TEST_BINARY_DIR")) + "/platform_win_registry_writer_child";
  const int kPerProcess = 150;
  std::vector<pid_t> pids;
  // Both helpers are started before either is waited for, so that their writes can overlap.
  for (const char* tag : {"a", "b"}) {
    std::string count = std::to_string(kPerProcess);
    char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(tag),
                    const_cast<char*>(count.c_str()), nullptr};
    pid_t pid;
    // Passing environ hands on the fixture's folders; without them the helpers would not write to
    // this test's hive.
    ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Race", 0, KEY_READ, &k), 0);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            0);
  // The tags keep the names apart, so 2 * 150 = 300 values must be there; a writer that saved over
  // the other's changes would leave fewer.
  EXPECT_EQ(values, 2u * kPerProcess);
  DWORD v = 0, size = 4;
  // Numbering starts at 0, so 149 is the last of the 150, and each value holds its own number.
  EXPECT_EQ(RegQueryValueExW(k, L"b-149", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), 0);
  EXPECT_EQ(v, 149u);
  RegCloseKey(k);
}
