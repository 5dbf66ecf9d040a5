// The update controller outside its window: closing the named process in forced mode, the
// install hand-off from a private checked copy, and the version record.
#include "updater_fixture.h"

#include <fcntl.h>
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

// Drives CUpdateMgr without a window: a descriptor is written, Load reads it, then Install,
// StartOptional or StartForced runs and its result code is checked. Most tests use FakeSystem,
// which records launches and ended processes and plays the installer's exit status; three use the
// real CUpdaterSystem with programs made for the test. Prepare sets up the common case of a
// package that passes the check. Load consumes the descriptor, so each controller needs one
// written just before it.
class MgrTest : public updatertest::UpdaterTest {
 protected:
  // A downloaded, signed package in the cache folder and a loaded controller that names it.
  void Prepare(Fields f, const std::string& name = "TavlenDesk.deb") {
    // The name is part of the content, so packages with different names have different digests.
    bytes_ = std::string(2000, 'b') + name;
    f.Set("url", "http://127.0.0.1/p/" + name).Set("filemd5", updatertest::Md5Hex(bytes_));
    WriteDescriptor(f);
    mgr_.reset(new CUpdateMgr(config_, &system_));
    // A fatal failure here leaves Prepare only, not the test that called it.
    ASSERT_EQ(0u, mgr_->Load(nullptr));
    // The path is known only after Load, which derives it from the url; the package is therefore
    // written and signed last, although its digest is already in the descriptor.
    package_ = mgr_->Descriptor().localPackagePath;
    WriteFile(package_, bytes_);
    ASSERT_TRUE(SignFile(package_, signer_));
  }
  std::string bytes_, package_;
  updatertest::FakeSystem system_;
  // Declared after system_ and so destroyed before it, as the controller is given a pointer to
  // system_.
  std::unique_ptr<CUpdateMgr> mgr_;
};

TEST_F(MgrTest, AnInstallRunsTheInstallerFromTheSealedCheckedBytes) {
  Prepare(Fields());
  std::string seen;
  // The bytes have to be read while the installer "runs": the path handed to it is gone once
  // Install returns, as the last check shows.
  system_.onRun = [&](const std::vector<std::string>& argv) {
    seen = ReadFile(argv.back());
    // Nobody can write into what was checked, not even through /proc.
    int fd = open(argv.back().c_str(), O_WRONLY);
    // Opening for writing may succeed, but then the write itself has to fail.
    EXPECT_TRUE(fd < 0 || write(fd, "x", 1) < 0);
    if (fd >= 0) close(fd);
  };
  ASSERT_EQ(kResultOk, mgr_->Install());
  ASSERT_EQ(1u, system_.launches.size());
  const std::vector<std::string>& argv = system_.launches[0];
  EXPECT_EQ("pkexec", argv[0]) << "a user who is no administrator is asked for elevation";
  EXPECT_EQ("/bin/sh", argv[1]);
  // The path carries the updater's own process id, in the form /proc/<pid>/fd/<n>. "/proc/self"
  // would not do, since in the installer it would mean the installer's own descriptors.
  EXPECT_EQ("/proc/" + std::to_string(getpid()) + "/fd/", argv.back().substr(0, argv.back().rfind('/') + 1));
  EXPECT_EQ(bytes_, seen);
  EXPECT_NE(0, access(argv.back().c_str(), F_OK)) << "the sealed copy goes with the install";
}

TEST_F(MgrTest, ElevationAndSilentSwitchByUserAndMode) {
  // Elevation is asked for only when the user is no administrator and the install is not silent.
  // "/S" goes to an installer program in silent mode; a .deb goes through /bin/sh and gets no such
  // switch, silent or not.
  struct Case {
    const char* what;
    bool admin, silent;
    const char* name;
    bool elevated, packageTool, silentSwitch;
  } cases[] = {
      {"user, deb", false, false, "p.deb", true, true, false},
      {"administrator, deb", true, false, "p.deb", false, true, false},
      {"silent user, deb", false, true, "p.deb", false, true, false},
      {"user, installer program", false, false, "setup.run", true, false, false},
      {"silent administrator, installer program", true, true, "setup.run", false, false, true},
  };
  for (const Case& c : cases) {
    // A fresh fake empties the launch list, so the count of 1 holds for each row. It is assigned
    // in place, and the pointer the controller was given stays valid.
    system_ = updatertest::FakeSystem();
    system_.admin = c.admin;
    Prepare(Fields().Set("silence", c.silent ? "1" : "0"), c.name);
    ASSERT_EQ(kResultOk, mgr_->Install()) << c.what;
    ASSERT_EQ(1u, system_.launches.size()) << c.what;
    std::vector<std::string> argv = system_.launches[0];
    EXPECT_EQ(c.elevated, argv[0] == "pkexec") << c.what;
    // With "pkexec" taken off, the positions below are the same for elevated and direct launches.
    if (c.elevated) argv.erase(argv.begin());
    EXPECT_EQ(c.silentSwitch, argv.back() == "/S") << c.what;
    EXPECT_EQ(c.packageTool, argv[0] == "/bin/sh") << c.what;
    // The package tool's command has the package as its fifth word, after /bin/sh and three more;
    // an installer program is itself the first word.
    EXPECT_EQ(0u, argv[c.packageTool ? 4 : 0].find("/proc/")) << c.what;
  }
}

TEST_F(MgrTest, ARefusedPackageRunsNothingAndTheInstallsOutcomeIsReported) {
  Prepare(Fields());
  TestCert other;
  // Issued by the same authority as the good signer, so the name alone makes the difference.
  MakeCert(other, "Someone Else Ltd.", &ca_, false);
  ASSERT_TRUE(SignFile(package_, other));
  EXPECT_EQ(kCheckUntrusted, mgr_->Install());
  ASSERT_TRUE(SignFile(package_, signer_));
  WriteFile(package_, bytes_ + "x");
  // The signature no longer fits either, but the digest is compared first. The added byte also
  // changes the length, which goes unnoticed because the default descriptor names no filesize.
  EXPECT_EQ(kCheckDigestMismatch, mgr_->Install());
  std::filesystem::remove(package_);
  EXPECT_EQ(kCheckCannotOpen, mgr_->Install());
  EXPECT_TRUE(system_.launches.empty());
  WriteFile(package_, bytes_);

  // The installer's real end decides: a refused elevation is 10, a failed install 11.
  struct Case {
    const char* what;
    bool admin, silent;
    // 126 and 127 are pkexec's own codes for a dismissed and a refused authorization, so for an
    // elevated launch they mean that the installer never ran. The silent user's 100 and the
    // administrator's 1 come from launches without pkexec and count as a failed install.
    int status, result;
  } cases[] = {
      {"not started", true, false, kNotStarted, kResultLaunchFailed},
      {"elevation dismissed", false, false, 126, kResultLaunchFailed},
      {"elevation refused", false, false, 127, kResultLaunchFailed},
      {"silent user: the package tool refuses without root", false, true, 100, kResultInstallFailed},
      {"administrator, install failed", true, false, 1, kResultInstallFailed},
      {"installed", false, false, 0, kResultOk},
  };
  for (const Case& c : cases) {
    system_ = updatertest::FakeSystem();
    system_.admin = c.admin;
    system_.status = c.status;
    Prepare(Fields().Set("silence", c.silent ? "1" : "0"));
    EXPECT_EQ(c.result, mgr_->Install()) << c.what;
  }

  // A url that names no package leaves no path: nothing to check, nothing to download.
  WriteDescriptor(Fields().Set("url", "http://127.0.0.1/a\\..\\..\\evil.deb"));
  CUpdateMgr hostile(config_, &system_);
  ASSERT_EQ(0u, hostile.Load(nullptr));
  // The url ends in a name with backslashes, which the descriptor turns into an empty path. Load
  // still succeeds, so Install and StartOptional have to notice it themselves.
  EXPECT_EQ(kResultNoPackagePath, hostile.Install());
  EXPECT_EQ(kResultNotStarted, hostile.StartOptional());
}

TEST_F(MgrTest, PackagesComeOverHttpsOnly) {
  struct Case {
    // The scheme is compared without regard to case. Plain http needs both the loopback setting
    // and a loopback host, and the host is compared as a whole: "127.0.0.1.example.invalid" only
    // begins like one and is refused.
    const char* url;
    bool loopbackSetting, allowed;
  } cases[] = {
      {"https://dl.example.invalid/p/a.deb", false, true},
      {"HTTPS://dl.example.invalid/p/a.deb", false, true},
      {"http://dl.example.invalid/p/a.deb", false, false},
      {"ftp://dl.example.invalid/p/a.deb", false, false},
      {"file:///tmp/p/a.deb", false, false},
      {"http://127.0.0.1:8080/p/a.deb", false, false},
      {"http://127.0.0.1:8080/p/a.deb", true, true},
      {"http://dl.example.invalid/p/a.deb", true, false},
      {"http://127.0.0.1.example.invalid/p/a.deb", true, false},
  };
  for (const Case& c : cases) {
    config_.allowLoopbackHttp = c.loopbackSetting;
    WriteDescriptor(Fields().Set("url", c.url));
    CUpdateMgr mgr(config_, &system_);
    ASSERT_EQ(0u, mgr.Load(nullptr));
    EXPECT_EQ(c.allowed, mgr.IsAllowedUrl(mgr.Descriptor().url)) << c.url;
    if (!c.allowed) {
      // Only refused urls are started here, and StartOptional has to turn them down before a
      // download begins.
      EXPECT_EQ(kResultNotStarted, mgr.StartOptional()) << c.url;
    }
  }
}

// The real system: whatever is renamed over the downloaded package after the check, the
// installer that runs is the one that was checked.
TEST_F(MgrTest, ASwapAfterTheCheckDoesNotChangeWhatRuns) {
  const std::string bin = root_ + "/bin", out = root_ + "/ran", tmp = root_ + "/tmp";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(tmp);
  // The package tool stand-in keeps the file it was given.
  WriteFile(bin + "/apt-get", "#!/bin/sh\ncp \"$3\" '" + out + "'\n");
  chmod((bin + "/apt-get").c_str(), 0755);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  // An empty temporary folder of its own lets the test see at the end whether the package tool's
  // copy was left behind.
  setenv("TMPDIR", tmp.c_str(), 1);
  CUpdaterSystem system(1000);
  for (const char* name : {"TavlenDesk.deb", "setup.run"}) {
    SCOPED_TRACE(name);
    // The result of the round before must not pass for this one's.
    std::filesystem::remove(out);
    const std::string checked = "#!/bin/sh\necho checked > '" + out + "'\n";
    const std::string swapped = "#!/bin/sh\necho swapped > '" + out + "'\n";
    Fields f = Fields().Set("url", std::string("http://127.0.0.1/p/") + name)
                   .Set("filemd5", updatertest::Md5Hex(checked));
    WriteDescriptor(f);
    // The hook runs between the check and the launch. It renames a new file over the downloaded
    // one, so the old name leads to other bytes while the checked copy is already held elsewhere.
    // mgr_ is looked up when the hook runs, as the controller is built only after this.
    config_.afterCheck = [&] {
      const std::string& downloaded = mgr_->Descriptor().localPackagePath;
      WriteFile(downloaded + ".new", swapped);
      chmod((downloaded + ".new").c_str(), 0755);
      ASSERT_EQ(0, rename((downloaded + ".new").c_str(), downloaded.c_str()));
      // The checked copy itself cannot be written over either, not even through /proc.
      for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        // An entry can vanish while the folder is listed; with the error code the read gives an
        // empty target, which is skipped, instead of throwing.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.find("memfd:tavlen-update") == std::string::npos) continue;
        // O_TRUNC tries to empty the copy as well as to overwrite it; either the open or the write
        // has to fail.
        int w = open(fd.path().c_str(), O_WRONLY | O_TRUNC);
        EXPECT_TRUE(w < 0 || write(w, swapped.data(), swapped.size()) < 0);
        if (w >= 0) close(w);
      }
    };
    mgr_.reset(new CUpdateMgr(config_, &system));
    ASSERT_EQ(0u, mgr_->Load(nullptr));
    WriteFile(mgr_->Descriptor().localPackagePath, checked);
    ASSERT_TRUE(SignFile(mgr_->Descriptor().localPackagePath, signer_));
    // Root starts the installer directly. Another user goes through pkexec, which is expected to
    // fail here, so the rest of the round has nothing to check.
    ASSERT_EQ(geteuid() == 0 ? kResultOk : kResultLaunchFailed, mgr_->Install());
    if (geteuid() != 0) continue;  // an unelevated user cannot run pkexec here
    if (std::string(name) == "TavlenDesk.deb") {
      EXPECT_EQ(checked, ReadFile(out)) << "the package tool got the checked bytes";
    } else {
      EXPECT_EQ("checked\n", ReadFile(out)) << "the checked installer ran";
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the package tool's copy is removed";
  }
  // The hook refers to local variables of this test and must not outlive them.
  config_.afterCheck = nullptr;
  setenv("PATH", path.c_str(), 1);
  unsetenv("TMPDIR");
}

// The real system for a user who needs the elevation program, on a machine without it.
TEST_F(MgrTest, AnInstallerThatCannotStartGivesTenAndSaysWhy) {
  // Only the administrator question is overridden, so the elevated path is taken even when the
  // tests run as root, while the launch itself is the real one.
  struct NoAdmin : CUpdaterSystem {
    NoAdmin() : CUpdaterSystem(1000) {}
    bool IsUserAdmin() override { return false; }
  } system;
  const std::string empty = root_ + "/empty-bin";
  std::filesystem::create_directories(empty);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  // PATH names just an empty folder, so the search for pkexec ends with "No such file or
  // directory".
  setenv("PATH", empty.c_str(), 1);
  bytes_ = std::string(2000, 'b');
  WriteDescriptor(Fields()
                      .Set("url", "http://127.0.0.1/p/TavlenDesk.deb")
                      .Set("filemd5", updatertest::Md5Hex(bytes_)));
  CUpdateMgr mgr(config_, &system);
  ASSERT_EQ(0u, mgr.Load(nullptr));
  WriteFile(mgr.Descriptor().localPackagePath, bytes_);
  ASSERT_TRUE(SignFile(mgr.Descriptor().localPackagePath, signer_));
  testing::internal::CaptureStderr();
  const int result = mgr.Install();
  const std::string said = testing::internal::GetCapturedStderr();
  // Put back before the checks, as the environment is shared with the tests that run later in this
  // process.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(kResultLaunchFailed, result);
  EXPECT_NE(std::string::npos, said.find("pkexec cannot be started: No such file or directory"))
      << said;
  // The message has to show the code the program exits with, 10, and not a bare -1.
  EXPECT_NE(std::string::npos, said.find("(10)")) << said;
  EXPECT_EQ(std::string::npos, said.find("-1")) << said;
}

TEST_F(MgrTest, ForcedModeAsksBeforeEndingTheNamedProcessAndGivesUpAfterThreeRounds) {
  // The url ends in a slash and names no package, so StartForced ends with kResultNotStarted once
  // the process is gone and nothing is downloaded.
  Fields forced;
  forced.Set("updatetype", "2")
      .Set("forcekill", "1")
      .Set("procname", "tavlendesk.exe")
      .Set("url", "http://127.0.0.1/x/");
  struct Case {
    const char* what;
    // The surviving process is offered four answers though three are used: a fourth question would
    // then fail on the counts instead of reading past the end of the list.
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
      // questions is raised only on return, so at the second question it is 1 and one end must
      // have been tried: every round asks anew before it ends the process.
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
  // The process is running again, but the default forcekill is "0", so the descriptor yields no
  // process name to look for.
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
  // A record with one of its four parts missing gives no version at all, not a shortened one.
  EXPECT_EQ(L"", mgr.GetInstalledVersionText()) << "Build missing";
  ini.Set(L"versioninfo", L"Build", L"1730");
  ASSERT_TRUE(ini.Save(config_.VersionIniPath()));
  // The parts are joined as major, minor, private number and build.
  EXPECT_EQ(L"(3.5.0.1730)", mgr.GetInstalledVersionText());

  mgr.WriteLastTime();
  mgr.WriteHasSiUpdated();
  winplat::IniFile after;
  ASSERT_TRUE(after.Load(config_.VersionIniPath()));
  EXPECT_EQ(L"20260307", after.GetString(L"versioninfo", L"LastTime", L""));
  EXPECT_EQ(L"1", after.GetString(L"versioninfo", L"HasSiUpdated", L""));
  // Both writes have to keep the other keys of the file: without Build the installed version would
  // read as empty from then on.
  EXPECT_EQ(L"1730", after.GetString(L"versioninfo", L"Build", L""));
}

// The real system: a program found by its name is asked to end and ends.
TEST_F(MgrTest, ARunningProgramIsFoundByNameAndEndedGracefully) {
  // The process id in the name keeps the search from finding a process of another test run.
  std::string program = root_ + "/tavlen-upd-victim-" + std::to_string(getpid());
  std::filesystem::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  // The 30 seconds limit how long the program stays around if the test stops early.
  HANDLE child = winplat::SpawnProcess({program, "30"});
  ASSERT_NE(nullptr, child);
  DWORD pid = GetProcessId(child);
  CUpdaterSystem system(10000);
  std::wstring name = VurUrar::DiskUtil::Utf8ToWS(program.substr(program.rfind('/') + 1));
  DWORD found = 0;
  // /proc shows the new image once exec has happened; the handle is waitable meanwhile.
  for (int i = 0; i < 2000 && found != pid; ++i) {
    // ".EXE" is added although the file has no such ending: the search ignores the suffix and its
    // letter case, as descriptors name programs like "tavlendesk.exe".
    found = system.FindProcess(name + L".EXE");
    if (found != pid) WaitForSingleObject(child, 1);
  }
  ASSERT_EQ(pid, found);
  EXPECT_TRUE(system.EndProcess(pid));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child, &code));
  // A process ended by a signal reports 128 plus its number: SIGTERM is 15, so 143, whereas
  // SIGKILL would give 137.
  EXPECT_EQ(128u + SIGTERM, code) << "ended by the request, not killed";
  EXPECT_EQ(0u, system.FindProcess(name));
  CloseHandle(child);
}

}  // namespace
