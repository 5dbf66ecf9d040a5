// The identity record of a per-account work folder: written on first use, kept when it matches,
// completed when only the account is missing, and, when it belongs to another installation,
// folder or account, the folder is emptied except the engine's ".kalder" (and nothing outside
// the folder is touched).  The reset mark and the refusal to delete outside the sync folder.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <boost/filesystem.hpp>

#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"
#include "platform/win/ini_file.h"
#include "service/GuidExaminer.h"

using VurUrar::CGuidExaminer;
namespace fs = boost::filesystem;

namespace {

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::wstring IniValue(const std::string& folder, const wchar_t* section, const wchar_t* key) {
  winplat::IniFile ini;
  ini.Load(CGuidExaminer::IniPath(folder));
  return ini.GetString(section, key, L"<absent>");
}

class GuidIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One data folder for the program: the registry file lives there.
    static std::string data;
    char dir[] = "/tmp/service1guidXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    data = dir;
    setenv("HOME", data.c_str(), 1);
    setenv("XDG_DATA_HOME", (data + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (data + "/run").c_str(), 1);
  }
  void SetUp() override {
    char dir[] = "/tmp/service1idXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    tmp = dir;
    syncRoot = tmp + "/Sync";
    work = syncRoot + "/.kalder/4294967303";
    fs::create_directories(work);
    guid = CGuidExaminer::GetGuidFromReg(true);
    ASSERT_FALSE(guid.empty());
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(tmp, ec);
  }

  // The folder's content as the engine and the user left it, and two things outside it.
  void Populate() {
    Write(work + "/local_library_7.db", "digests");
    Write(work + "/temp/part", "partial");
    Write(work + "/recycle/old.txt", "old");
    Write(work + "/.kalder/baseline.db", "baseline");
    Write(syncRoot + "/.kalder/99/guid.ini", "another account's folder");
    Write(syncRoot + "/report.doc", "the user's file");
  }
  void ExpectOutsideUntouched() {
    EXPECT_TRUE(fs::exists(syncRoot + "/.kalder/99/guid.ini"));
    EXPECT_TRUE(fs::exists(syncRoot + "/report.doc"));
  }

  std::string tmp, syncRoot, work, guid;
};

}  // namespace

TEST_F(GuidIdentity, AFirstStartWritesGuidLocalPathAndTheAccountsLow32Bits) {
  fs::remove_all(work);
  CGuidExaminer examiner(syncRoot);
  bool reset = false;
  ASSERT_TRUE(examiner.CheckSyncID(work, "7", reset));
  EXPECT_FALSE(reset);
  EXPECT_EQ(VurUrar::DiskUtil::Utf8ToWS(guid), IniValue(work, L"SyncID", L"GUID"));
  EXPECT_EQ(VurUrar::DiskUtil::Utf8ToWS(work), IniValue(work, L"SyncID", L"LocalPath"));
  EXPECT_EQ(L"7", IniValue(work, L"SyncID", L"UIN"));
  EXPECT_FALSE(CGuidExaminer::ReadResetFlag(work));
}

TEST_F(GuidIdentity, TheSameInstallationFolderAndAccountKeepEverything) {
  CGuidExaminer examiner(syncRoot);
  bool reset = false;
  ASSERT_TRUE(examiner.CheckSyncID(work, "7", reset));
  Populate();
  std::ifstream before(CGuidExaminer::IniPath(work));
  const std::string text((std::istreambuf_iterator<char>(before)),
                         std::istreambuf_iterator<char>());
  ASSERT_TRUE(examiner.CheckSyncID(work, "7", reset));
  EXPECT_FALSE(reset);
  EXPECT_TRUE(fs::exists(work + "/local_library_7.db"));
  std::ifstream after(CGuidExaminer::IniPath(work));
  EXPECT_EQ(text,
            std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()));
}

// A record written by someone else empties the folder; one that lacks only the account is
// completed.
TEST_F(GuidIdentity, AForeignRecordEmptiesTheFolderExceptKalderAndNothingOutside) {
  struct Case {
    const char* name;
    std::string fileGuid, filePath, fileUin;
    bool emptied;
  };
  const Case cases[] = {
      {"another installation", "{00000000-0000-0000-0000-000000000001}", work, "7", true},
      {"another account", guid, work, "8", true},
      {"another folder", guid, syncRoot + "/elsewhere", "7", true},
      {"no account yet", guid, work, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(syncRoot);
    fs::create_directories(work);
    Populate();
    CGuidExaminer::CreateSyncIDFile({c.fileGuid, work, c.fileUin});
    // The file keeps the case's local path although it sits in this folder.
    const std::wstring ini = VurUrar::DiskUtil::Utf8ToWS(CGuidExaminer::IniPath(work));
    WritePrivateProfileStringW(L"SyncID", L"LocalPath",
                               VurUrar::DiskUtil::Utf8ToWS(c.filePath).c_str(), ini.c_str());
    if (c.fileUin.empty()) WritePrivateProfileStringW(L"SyncID", L"UIN", nullptr, ini.c_str());

    CGuidExaminer examiner(syncRoot);
    bool reset = false;
    ASSERT_TRUE(examiner.CheckSyncID(work, "7", reset));
    EXPECT_EQ(c.emptied, reset);
    EXPECT_EQ(!c.emptied, fs::exists(work + "/local_library_7.db"));
    EXPECT_EQ(!c.emptied, fs::exists(work + "/temp"));
    EXPECT_EQ(!c.emptied, fs::exists(work + "/recycle"));
    EXPECT_TRUE(fs::exists(work + "/.kalder/baseline.db"));
    ExpectOutsideUntouched();
    // The record is ours now.
    EXPECT_EQ(VurUrar::DiskUtil::Utf8ToWS(guid), IniValue(work, L"SyncID", L"GUID"));
    EXPECT_EQ(VurUrar::DiskUtil::Utf8ToWS(work), IniValue(work, L"SyncID", L"LocalPath"));
    EXPECT_EQ(L"7", IniValue(work, L"SyncID", L"UIN"));
  }
}

// The files starts set aside (recycle/unfinished) are a person's writes kept nowhere else: a
// reset empties the rest of the folder around them. A link in their place keeps nothing and is
// never followed.
TEST_F(GuidIdentity, AResetKeepsTheFilesStartsSetAsideAndNothingElse) {
  const std::string kept = work + "/recycle/unfinished";
  struct Case {
    const char* name;
    std::function<void()> plant;
    uint64_t keptFiles;
    bool folderStays;
  };
  const Case cases[] = {
      {"two files set aside",
       [&] {
         Write(kept + "/a.txt.unfinished-Aa0000", "written since");
         Write(kept + "/b.bin.unfinished-Bb0000", "cut within a write");
       },
       2, true},
      {"an empty folder", [&] { fs::create_directories(kept); }, 0, true},
      {"a link to a folder outside",
       [&] {
         Write(tmp + "/outside/keep.txt", "keep");
         fs::create_directories(work + "/recycle");
         ASSERT_EQ(0, symlink((tmp + "/outside").c_str(), kept.c_str()));
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(syncRoot);
    fs::create_directories(work);
    Populate();
    c.plant();
    CGuidExaminer::CreateSyncIDFile({guid, work, "8"});
    CGuidExaminer examiner(syncRoot);
    bool reset = false;
    ASSERT_TRUE(examiner.CheckSyncID(work, "7", reset));
    EXPECT_TRUE(reset);
    EXPECT_EQ(c.keptFiles, examiner.KeptFilesOfReset());
    if (c.keptFiles > 0) {
      std::ifstream a(kept + "/a.txt.unfinished-Aa0000");
      EXPECT_EQ("written since", std::string((std::istreambuf_iterator<char>(a)),
                                             std::istreambuf_iterator<char>()));
      EXPECT_TRUE(fs::exists(kept + "/b.bin.unfinished-Bb0000"));
    }
    EXPECT_EQ(c.folderStays, fs::is_directory(fs::symlink_status(kept)));
    if (!c.folderStays) EXPECT_FALSE(fs::exists(fs::symlink_status(work + "/recycle")));
    EXPECT_FALSE(fs::exists(work + "/recycle/old.txt"));
    EXPECT_FALSE(fs::exists(work + "/local_library_7.db"));
    EXPECT_FALSE(fs::exists(work + "/temp"));
    EXPECT_TRUE(fs::exists(work + "/.kalder/baseline.db"));
    ExpectOutsideUntouched();
  }
  EXPECT_TRUE(fs::exists(tmp + "/outside/keep.txt"));
}

// Completing a record rewrites the whole file once: the reset mark and the lines around the
// record stay as they were.
TEST_F(GuidIdentity, CompletingTheRecordKeepsTheResetMarkAndOtherLines) {
  Write(CGuidExaminer::IniPath(work), "; kept comment\n[RESET]\nreset=1\n[SyncID]\nGUID=" + guid +
                                          "\nLocalPath=" + work + "\n[Other]\nkey=value\n");
  CGuidExaminer examiner(syncRoot);
  bool reset = false;
  ASSERT_TRUE(examiner.CheckSyncID(work, "7", reset));
  EXPECT_FALSE(reset);
  EXPECT_EQ(L"7", IniValue(work, L"SyncID", L"UIN"));
  EXPECT_EQ(VurUrar::DiskUtil::Utf8ToWS(guid), IniValue(work, L"SyncID", L"GUID"));
  EXPECT_EQ(L"1", IniValue(work, L"RESET", L"reset"));
  EXPECT_EQ(L"value", IniValue(work, L"Other", L"key"));
  std::ifstream in(CGuidExaminer::IniPath(work));
  std::string first;
  std::getline(in, first);
  EXPECT_EQ("; kept comment", first);
}

// A record that cannot be written is a failed check, not a written one.
TEST_F(GuidIdentity, ARecordThatCannotBeWrittenFailsTheCheck) {
  // No file may grow (the signal that comes with it ignored): every write of the record fails.
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit none = saved;
  none.rlim_cur = 0;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &none));
  CGuidExaminer examiner(syncRoot);
  bool reset = false;
  const bool checked = examiner.CheckSyncID(work, "7", reset);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(checked);
  EXPECT_FALSE(fs::exists(CGuidExaminer::IniPath(work)));
}

TEST_F(GuidIdentity, AnEmptyAccountOrPathFailsWithoutTouchingTheFolder) {
  Populate();
  CGuidExaminer examiner(syncRoot);
  bool reset = false;
  EXPECT_FALSE(examiner.CheckSyncID(work, "", reset));
  EXPECT_FALSE(examiner.CheckSyncID("", "7", reset));
  EXPECT_FALSE(reset);
  EXPECT_TRUE(fs::exists(work + "/local_library_7.db"));
}

TEST_F(GuidIdentity, TheResetMarkIsTheResetKeyOfItsSection) {
  CGuidExaminer examiner(syncRoot);
  bool reset = false;
  ASSERT_TRUE(examiner.CheckSyncID(work, "7", reset));
  EXPECT_FALSE(CGuidExaminer::ReadResetFlag(work));
  ASSERT_TRUE(CGuidExaminer::WriteResetFlag(work, true));
  EXPECT_TRUE(CGuidExaminer::ReadResetFlag(work));
  EXPECT_EQ(L"1", IniValue(work, L"RESET", L"reset"));
  ASSERT_TRUE(CGuidExaminer::WriteResetFlag(work, false));
  EXPECT_EQ(L"0", IniValue(work, L"RESET", L"reset"));
  EXPECT_FALSE(CGuidExaminer::ReadResetFlag(work));
}

// The reset deletes below the exact folder it is given, and only inside the sync folder.
TEST_F(GuidIdentity, TheResetNeverDeletesOutsideTheSyncFolder) {
  Populate();
  Write(tmp + "/outside/keep.txt", "keep");
  CGuidExaminer examiner(syncRoot);
  for (const std::string& path :
       {tmp + "/outside", tmp, syncRoot, syncRoot + "/", syncRoot + "/.kalder/../..",
        work + "/../../../outside", std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(examiner.ResetUserWorkDir(path));
  }
  EXPECT_TRUE(fs::exists(tmp + "/outside/keep.txt"));
  ExpectOutsideUntouched();
  EXPECT_TRUE(fs::exists(work + "/local_library_7.db"));

  // A link inside the folder goes; what it points to stays.
  ASSERT_EQ(0, symlink((tmp + "/outside").c_str(), (work + "/link").c_str()));
  EXPECT_TRUE(examiner.ResetUserWorkDir(work));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work + "/link")));
  EXPECT_TRUE(fs::exists(tmp + "/outside/keep.txt"));
  EXPECT_TRUE(fs::exists(work + "/.kalder/baseline.db"));
  EXPECT_FALSE(fs::exists(work + "/local_library_7.db"));
  // A folder that does not exist is already empty.
  EXPECT_TRUE(examiner.ResetUserWorkDir(syncRoot + "/.kalder/missing"));
}

// A link standing for a work folder, or for any folder above it inside the sync folder, is
// never followed: the reset refuses, and the folder it points to keeps everything.
TEST_F(GuidIdentity, TheResetRefusesAWorkPathThatPassesThroughALink) {
  const std::string outside = tmp + "/outside";
  Write(outside + "/4294967303/recycle/precious.txt", "keep");
  Write(outside + "/4294967303/temp/part", "keep");
  const std::string other = tmp + "/Other";
  fs::create_directories(other);
  ASSERT_EQ(0, symlink(outside.c_str(), (other + "/.kalder").c_str()));
  fs::create_directories(syncRoot + "/.kalder");
  ASSERT_EQ(0, symlink((outside + "/4294967303").c_str(), (syncRoot + "/.kalder/5").c_str()));
  struct Case {
    std::string root, path;
  } cases[] = {{other, other + "/.kalder/4294967303"}, {syncRoot, syncRoot + "/.kalder/5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CGuidExaminer examiner(c.root);
    EXPECT_FALSE(examiner.ResetUserWorkDir(c.path));
    EXPECT_TRUE(fs::exists(outside + "/4294967303/recycle/precious.txt"));
    EXPECT_TRUE(fs::exists(outside + "/4294967303/temp/part"));
  }
}

// The refusal of the machine's root is shown in a child process whose root is the test's own
// temporary folder: should the guard ever fail, only that folder is at stake.
TEST_F(GuidIdentity, TheResetRefusesTheRootOfAStandInRoot) {
  Populate();
  Write(tmp + "/etc/keep.conf", "keep");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    if (geteuid() != 0 && unshare(CLONE_NEWUSER) != 0) _exit(77);
    if (chroot(tmp.c_str()) != 0 || chdir("/") != 0) _exit(77);
    CGuidExaminer examiner("/Sync");
    int accepted = 0;
    for (const char* path : {"/", "//", "/.", "/etc", "/Sync/..", "/Sync/.kalder/../../etc"})
      accepted += examiner.ResetUserWorkDir(path) ? 1 : 0;
    _exit(accepted);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private root for this user";
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_TRUE(fs::exists(tmp + "/etc/keep.conf"));
  EXPECT_TRUE(fs::exists(work + "/local_library_7.db"));
  ExpectOutsideUntouched();
}

// Names that a code-page round trip would change are deleted as they are.
TEST_F(GuidIdentity, TheResetUsesTheExactPathOfANonAsciiFolder) {
  const std::string folder = syncRoot + "/.kalder/\xE5\x90\x8C\xE6\xAD\xA5-\xC3\xA9t\xC3\xA9";
  Write(folder + "/data.db", "x");
  Write(folder + "/.kalder/baseline.db", "keep");
  CGuidExaminer examiner(syncRoot);
  EXPECT_TRUE(examiner.ResetUserWorkDir(folder));
  EXPECT_FALSE(fs::exists(folder + "/data.db"));
  EXPECT_TRUE(fs::exists(folder + "/.kalder/baseline.db"));
}

// A damaged or oversized record reads as someone else's: the folder is emptied and rewritten.
TEST_F(GuidIdentity, ADamagedRecordCountsAsForeign) {
  const std::string damaged[] = {
      std::string("\xFF\xFE\x00\x01garbage\n[SyncID\nGUID", 24),
      "[SyncID]\nGUID=" + std::string(5000, 'g') + "\nLocalPath=" + work + "\nUIN=7\n",
      "[SyncID]\nGUID=" + guid + "\nLocalPath=" + work + std::string(300, 'x') + "\nUIN=7\n",
  };
  for (const std::string& text : damaged) {
    Populate();
    Write(CGuidExaminer::IniPath(work), text);
    CGuidExaminer examiner(syncRoot);
    bool reset = false;
    EXPECT_TRUE(examiner.CheckSyncID(work, "7", reset));
    EXPECT_TRUE(reset);
    EXPECT_FALSE(fs::exists(work + "/local_library_7.db"));
    EXPECT_TRUE(fs::exists(work + "/.kalder/baseline.db"));
    ExpectOutsideUntouched();
    EXPECT_EQ(L"7", IniValue(work, L"SyncID", L"UIN"));
  }
}
