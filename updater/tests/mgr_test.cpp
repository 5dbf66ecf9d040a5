// The update controller outside its window: closing the named process in forced mode, the
// install hand-off from a private checked copy, and the version record.
#include "updater_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/DiskUtilString.h"
#include "platform/win/ini_file.h"
#include "platform/win/process.h"
#include "updater/PackageCheck.h"
#include "updater/UpdateMgr.h"
#include "updater/UpdaterTexts.h"

namespace {

using namespace VurUrar::Update;
using updatertest::Fields;

class MgrTest : public updatertest::UpdaterTest {
 protected:
  // A downloaded, signed package in the cache folder and a loaded controller that names it.
  void Prepare(Fields f, const std::string& name = "TavlenDesk.deb") {
    bytes_ = std::string(2000, 'b') + name;
    f.Set("url", "http://127.0.0.1/p/" + name).Set("filemd5", updatertest::Md5Hex(bytes_));
    WriteDescriptor(f);
    mgr_.reset(new CUpdateMgr(config_, &system_));
    ASSERT_EQ(0u, mgr_->Load(nullptr));
    package_ = mgr_->Descriptor().localPackagePath;
    WriteFile(package_, bytes_);
    ASSERT_TRUE(SignFile(package_, signer_));
  }
  std::string bytes_, package_;
  updatertest::FakeSystem system_;
  std::unique_ptr<CUpdateMgr> mgr_;
};

TEST_F(MgrTest, AnInstallLaunchesTheCheckedPrivateCopy) {
  Prepare(Fields());
  ASSERT_EQ(kResultOk, mgr_->Install());
  ASSERT_EQ(1u, system_.launches.size());
  const std::vector<std::string>& argv = system_.launches[0];
  ASSERT_EQ(5u, argv.size());
  EXPECT_EQ("pkexec", argv[0]) << "a user who is no administrator is asked for elevation";
  EXPECT_EQ("apt-get", argv[1]);
  std::string copy = argv.back();
  EXPECT_NE(package_, copy);
  EXPECT_EQ(0u, copy.find(config_.privateRoot + "/upgrade-"));
  EXPECT_EQ(bytes_, ReadFile(copy));
  struct stat st {};
  ASSERT_EQ(0, stat(copy.substr(0, copy.rfind('/')).c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(MgrTest, ElevationAndSilentSwitchByUserAndMode) {
  struct Case {
    const char* what;
    bool admin, silent;
    const char* name;
    std::vector<std::string> head;  // argv without the package path
    bool silentSwitch;
  } cases[] = {
      {"user, deb", false, false, "p.deb", {"pkexec", "apt-get", "install", "-y"}, false},
      {"administrator, deb", true, false, "p.deb", {"apt-get", "install", "-y"}, false},
      {"silent user, deb", false, true, "p.deb", {"apt-get", "install", "-y"}, false},
      {"user, installer program", false, false, "setup.run", {"pkexec"}, false},
      {"silent administrator, installer program", true, true, "setup.run", {}, true},
  };
  for (const Case& c : cases) {
    system_ = updatertest::FakeSystem();
    system_.admin = c.admin;
    Prepare(Fields().Set("silence", c.silent ? "1" : "0"), c.name);
    ASSERT_EQ(kResultOk, mgr_->Install()) << c.what;
    ASSERT_EQ(1u, system_.launches.size()) << c.what;
    std::vector<std::string> argv = system_.launches[0];
    if (c.silentSwitch) {
      ASSERT_EQ("/S", argv.back()) << c.what;
      argv.pop_back();
    }
    argv.pop_back();
    EXPECT_EQ(c.head, argv) << c.what;
  }
}

TEST_F(MgrTest, ARefusedPackageOrAFailedStartLaunchesNothing) {
  Prepare(Fields());
  TestCert other;
  MakeCert(other, "Someone Else Ltd.", &ca_, false);
  ASSERT_TRUE(SignFile(package_, other));
  EXPECT_EQ(kCheckUntrusted, mgr_->Install());
  ASSERT_TRUE(SignFile(package_, signer_));
  WriteFile(package_, bytes_ + "x");
  EXPECT_EQ(kCheckDigestMismatch, mgr_->Install());
  std::filesystem::remove(package_);
  EXPECT_EQ(kCheckCannotOpen, mgr_->Install());
  EXPECT_TRUE(system_.launches.empty());

  WriteFile(package_, bytes_);
  system_.launchWorks = false;
  EXPECT_EQ(kResultLaunchFailed, mgr_->Install());

  // A url that names no package leaves no path: nothing to check, nothing to download.
  WriteDescriptor(Fields().Set("url", "http://127.0.0.1/a\\..\\..\\evil.deb"));
  CUpdateMgr hostile(config_, &system_);
  ASSERT_EQ(0u, hostile.Load(nullptr));
  EXPECT_EQ(kResultNoPackagePath, hostile.Install());
  EXPECT_EQ(kResultNotStarted, hostile.StartOptional());
}

TEST_F(MgrTest, ForcedModeAsksBeforeEndingTheNamedProcessAndGivesUpAfterThreeRounds) {
  Fields forced;
  forced.Set("updatetype", "2")
      .Set("forcekill", "1")
      .Set("procname", "tavlendesk.exe")
      .Set("url", "http://127.0.0.1/x/");
  struct Case {
    const char* what;
    std::vector<bool> answers;
    bool survives;
    int result;
    size_t questions, ends;
  } cases[] = {
      {"declined", {false}, false, kResultUserDeclined, 1, 0},
      {"confirmed, it ends", {true}, false, kResultNotStarted /* the url names no package */, 1, 1},
      {"it survives", {true, true, true, true}, true, kResultProcessStillRuns, 3, 3},
  };
  for (const Case& c : cases) {
    system_ = updatertest::FakeSystem();
    system_.running[L"tavlendesk.exe"] = 4242;
    system_.survivesEnd = c.survives;
    WriteDescriptor(forced);
    CUpdateMgr mgr(config_, &system_);
    ASSERT_EQ(0u, mgr.Load(nullptr));
    size_t questions = 0;
    int result = mgr.StartForced([&](const std::wstring& message) {
      EXPECT_EQ(UpdaterText(Text::kCloseProcess), message);
      EXPECT_EQ(questions, system_.ended.size()) << "asked before ending";
      return c.answers[questions++];
    });
    EXPECT_EQ(c.result, result) << c.what;
    EXPECT_EQ(c.questions, questions) << c.what;
    EXPECT_EQ(c.ends, system_.ended.size()) << c.what;
  }
  // forcekill "0": no process name, so nothing is asked.
  system_ = updatertest::FakeSystem();
  system_.running[L"tavlendesk.exe"] = 4242;
  WriteDescriptor(Fields().Set("updatetype", "2").Set("url", "http://127.0.0.1/x/"));
  CUpdateMgr mgr(config_, &system_);
  ASSERT_EQ(0u, mgr.Load(nullptr));
  EXPECT_EQ(kResultNotStarted, mgr.StartForced([](const std::wstring&) -> bool {
    ADD_FAILURE() << "asked without a process name";
    return false;
  }));
}

TEST_F(MgrTest, TheVersionRecordGivesTheInstalledVersionAndKeepsTheOfferDate) {
  CUpdateMgr mgr(config_, &system_);
  EXPECT_EQ(L"", mgr.GetInstalledVersionText());
  winplat::IniFile ini;
  ini.Set(L"versioninfo", L"MajorVersion", L"3");
  ini.Set(L"versioninfo", L"MinorVersion", L"5");
  ini.Set(L"versioninfo", L"PrivateNumber", L"0");
  ASSERT_TRUE(ini.Save(config_.VersionIniPath()));
  EXPECT_EQ(L"", mgr.GetInstalledVersionText()) << "Build missing";
  ini.Set(L"versioninfo", L"Build", L"1730");
  ASSERT_TRUE(ini.Save(config_.VersionIniPath()));
  EXPECT_EQ(L"(3.5.0.1730)", mgr.GetInstalledVersionText());

  mgr.WriteLastTime();
  mgr.WriteHasSiUpdated();
  winplat::IniFile after;
  ASSERT_TRUE(after.Load(config_.VersionIniPath()));
  EXPECT_EQ(L"20260307", after.GetString(L"versioninfo", L"LastTime", L""));
  EXPECT_EQ(L"1", after.GetString(L"versioninfo", L"HasSiUpdated", L""));
  EXPECT_EQ(L"1730", after.GetString(L"versioninfo", L"Build", L""));
}

// The real system: a program found by its name is asked to end and ends.
TEST_F(MgrTest, ARunningProgramIsFoundByNameAndEndedGracefully) {
  std::string program = root_ + "/tavlen-upd-victim-" + std::to_string(getpid());
  std::filesystem::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  HANDLE child = winplat::SpawnProcess({program, "30"});
  ASSERT_NE(nullptr, child);
  DWORD pid = GetProcessId(child);
  CUpdaterSystem system(10000);
  std::wstring name = VurUrar::DiskUtil::Utf8ToWS(program.substr(program.rfind('/') + 1));
  DWORD found = 0;
  // /proc shows the new image once exec has happened; the handle is waitable meanwhile.
  for (int i = 0; i < 2000 && found != pid; ++i) {
    found = system.FindProcess(name + L".EXE");
    if (found != pid) WaitForSingleObject(child, 1);
  }
  ASSERT_EQ(pid, found);
  EXPECT_TRUE(system.EndProcess(pid));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child, &code));
  EXPECT_EQ(128u + SIGTERM, code) << "ended by the request, not killed";
  EXPECT_EQ(0u, system.FindProcess(name));
  CloseHandle(child);
}

}  // namespace
