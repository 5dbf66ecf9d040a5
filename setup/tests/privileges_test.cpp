// The desktop session's user, programs started as that user, elevated or through the signed
// companion, the version and account answers, and firewall rules.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <pwd.h>

#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "../../base/tests/signing_fixture.h"
#include "SetupTestSupport.h"
#include "setup/DesktopUser.h"
#include "setup/Firewall.h"

DECLARE_EXPORT(RunAsStandardUser)
DECLARE_EXPORT(StartWithRunas)
DECLARE_EXPORT(RestartProcessWithRunas)
DECLARE_EXPORT(IsAdmin)
DECLARE_EXPORT(IsVistaSystemOrLater)
DECLARE_EXPORT(GetWinVersion)
DECLARE_EXPORT(GetRealAccountAppDataPath)
DECLARE_EXPORT(GetRealAccountrStartupPath)
DECLARE_EXPORT(OpenFirewall)
DECLARE_EXPORT(RemoveFirewall)
DECLARE_EXPORT(UnLockWin7Taskbar)

namespace {

using setuptest::SetupTest;

struct Launch {
  std::vector<std::string> argv;
  std::string as;  // the user switched to, "" for none
};

class PrivilegesTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    sessions_ = root_ + "/sessions";
    mkdir(sessions_.c_str(), 0755);
    setup::SetRuntimeRootForTesting(sessions_);
    setup::SetLauncherForTesting(
        [this](const std::vector<std::string>& argv, const setup::DesktopUser* as, bool, int*) {
          launches_.push_back(Launch{argv, as ? as->name : ""});
          return S_OK;
        });
  }
  void TearDown() override {
    setup::SetLauncherForTesting(nullptr);
    setup::SetRuntimeRootForTesting("");
    setup::SetEffectiveUidForTesting(-1);
    unsetenv("TAVLEN_TRUST_ANCHORS");
    SetupTest::TearDown();
  }
  // A session of an account other than root: its runtime folder with a bus socket and, for a
  // graphical one, a Wayland display's socket.
  bool AddSession(uid_t uid, bool graphical = true) {
    std::string folder = sessions_ + "/" + std::to_string(uid);
    mkdir(folder.c_str(), 0700);
    bool ok = MakeSocket(folder + "/bus", uid);
    if (graphical) ok = ok && MakeSocket(folder + "/wayland-0", uid);
    return ok && chown(folder.c_str(), uid, uid) == 0;
  }
  static bool MakeSocket(const std::string& path, uid_t owner) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    std::strcpy(address.sun_path, path.c_str());
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              chown(path.c_str(), owner, owner) == 0;
    close(fd);
    return ok;
  }
  static std::string NameOf(uid_t uid) {
    struct passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : "";
  }
  std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  std::string sessions_;
  std::vector<Launch> launches_;
};

// The account used as "the desktop user": any account other than root that the system knows.
uid_t OtherAccount() {
  struct passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

TEST_F(PrivilegesTest, AsRootTheProgramRunsAsTheSessionsUserElseAsItself) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a session folder to another account needs root";
  setup::SetEffectiveUidForTesting(0);
  setup::DesktopUser user;
  EXPECT_FALSE(setup::FindDesktopUser(&user));
  // Without a session user, root starts the program as itself.
  EXPECT_EQ(S_OK, setup::RunAppAsUserInternal({"/usr/bin/true"}));
  ASSERT_TRUE(AddSession(OtherAccount()));
  ASSERT_TRUE(setup::FindDesktopUser(&user));
  EXPECT_EQ(OtherAccount(), user.uid);
  EXPECT_EQ(sessions_ + "/" + std::to_string(OtherAccount()), user.runtimeFolder);
  EXPECT_EQ(S_OK, setup::RunAppAsUserInternal({"/usr/bin/true"}));
  // An ordinary user starts programs as itself.
  setup::SetEffectiveUidForTesting(OtherAccount());
  EXPECT_EQ(S_OK, setup::RunAppAsUserInternal({"/usr/bin/true"}));
  ASSERT_EQ(3u, launches_.size());
  EXPECT_EQ("", launches_[0].as);
  EXPECT_EQ(NameOf(OtherAccount()), launches_[1].as);
  EXPECT_EQ("", launches_[2].as);
  EXPECT_EQ(E_INVALIDARG, setup::RunAppAsUserInternal({}));
}

TEST_F(PrivilegesTest, TheDesktopUserIsTheOneWithADisplayAndNeverAGuess) {
  if (geteuid() != 0) GTEST_SKIP() << "giving session folders to other accounts needs root";
  struct passwd* daemonAccount = getpwnam("daemon");
  uid_t second = daemonAccount ? daemonAccount->pw_uid : 1;
  std::string x11 = root_ + "/x11";
  mkdir(x11.c_str(), 01777);
  setup::SetX11SocketFolderForTesting(x11);
  setup::DesktopUser user;
  // An ssh login has a runtime folder with a bus socket, but no display.
  ASSERT_TRUE(AddSession(second, false));
  EXPECT_FALSE(setup::FindDesktopUser(&user)) << "an ssh login is no desktop";
  // A Wayland session beside it: its user.
  ASSERT_TRUE(AddSession(OtherAccount()));
  ASSERT_TRUE(setup::FindDesktopUser(&user));
  EXPECT_EQ(OtherAccount(), user.uid);
  // The ssh user starts an X display of its own as well: two desktops, no guess.
  ASSERT_TRUE(MakeSocket(x11 + "/X1", second));
  EXPECT_FALSE(setup::FindDesktopUser(&user));
  // With the Wayland session gone, the X display's owner is the desktop user.
  std::filesystem::remove_all(sessions_ + "/" + std::to_string(OtherAccount()));
  ASSERT_TRUE(setup::FindDesktopUser(&user));
  EXPECT_EQ(second, user.uid);
  setup::SetX11SocketFolderForTesting("");
}

// The session's user by name: the process runs as that user, or as another account.
TEST_F(PrivilegesTest, IsAdminAnswersWhetherTheProcessRunsAsTheSessionsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a session folder to another account needs root";
  ASSERT_TRUE(AddSession(OtherAccount()));
  const struct {
    long euid;
    const wchar_t* answer;
  } cases[] = {
      {static_cast<long>(OtherAccount()), L"1"},  // the session's own user
      {0, L"0"},                                  // root, elevated by another account
  };
  for (const auto& c : cases) {
    setup::SetEffectiveUidForTesting(c.euid);
    Call(IsAdmin, {});
    EXPECT_EQ(c.answer, PopResult()) << c.euid;
  }
}

TEST_F(PrivilegesTest, AProgramStartedAsTheSessionsUserReallyRunsAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  setup::SetLauncherForTesting(nullptr);
  setup::SetEffectiveUidForTesting(0);
  ASSERT_TRUE(AddSession(OtherAccount()));
  chmod(root_.c_str(), 0711);  // the other account reaches its output file
  std::string out = root_ + "/whoami.txt";
  int fd = open(out.c_str(), O_CREAT | O_WRONLY, 0666);
  close(fd);
  chmod(out.c_str(), 0666);
  int code = -1;
  ASSERT_EQ(S_OK,
            setup::RunAppAsUserInternal(
                {"/bin/sh", "-c", "id -u > \"$0\"; echo \"$HOME\" >> \"$0\"", out}, true, &code));
  EXPECT_EQ(0, code);
  std::string text = setuptest::ReadFile(out);
  EXPECT_EQ(0u, text.find(std::to_string(OtherAccount()) + "\n")) << text;
  // A program that cannot be started is reported, not taken for started.
  EXPECT_NE(S_OK, setup::RunAppAsUserInternal({"/nonexistent/program"}, true, &code));
}

// What the stand-in program reports of itself: its pid, its session and where its descriptors 0
// to 2 lead, one line into the file named by its $0.
const char kReportSelf[] =
    "set -- \"$0\" $(cat /proc/$$/stat); out=$1; "
    "echo \"$$ $7 $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\""
    " > \"$out\"; echo relayed; echo relayed-error >&2";

// Reads the FIFO at path until its writer closes it (at most the bound); "" when none came.
std::string ReadFifo(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::string text;
  if (fd < 0) return text;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    if (n == 0 || (p.revents & POLLHUP && n <= 0)) break;
  }
  close(fd);
  return text;
}

// A program started for the session's user, waited for or not, never shares the starter's
// session or terminal: it leads a session of its own, reads from /dev/null, and writes to
// /dev/null, or, when waited for, to pipes whose bytes reach the starter's own output.
TEST_F(PrivilegesTest, AStartedProgramHasASessionOfItsOwnAndNoneOfTheStartersDescriptors) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  setup::SetLauncherForTesting(nullptr);
  setup::SetEffectiveUidForTesting(0);
  chmod(root_.c_str(), 0711);  // the other account reaches its report
  const struct {
    const char* what;
    bool sessionUser, wait;
  } cases[] = {
      {"as the starter, not waited for", false, false},  // before any session is there
      {"as the session's user, not waited for", true, false},
      {"as the session's user, waited for", true, true},
  };
  bool sessionAdded = false;
  for (const auto& c : cases) {
    if (c.sessionUser && !sessionAdded) {
      ASSERT_TRUE(sessionAdded = AddSession(OtherAccount()));
    }
    const std::string report = root_ + "/report";
    unlink(report.c_str());
    ASSERT_EQ(0, mkfifo(report.c_str(), 0666));
    chmod(report.c_str(), 0666);
    // The waited program's output and errors land in a file standing in for this process's own.
    const std::string relayed = root_ + "/relayed";
    const int saved[2] = {dup(STDOUT_FILENO), dup(STDERR_FILENO)};
    const int capture = open(relayed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(capture, 0);
    dup2(capture, STDOUT_FILENO);
    dup2(capture, STDERR_FILENO);
    close(capture);
    std::promise<std::string> line;
    std::thread reader([&] { line.set_value(ReadFifo(report)); });
    int code = -1;
    const HRESULT started =
        setup::RunAppAsUserInternal({"/bin/sh", "-c", kReportSelf, report}, c.wait, &code);
    const std::string text = line.get_future().get();
    reader.join();
    fflush(stdout);
    dup2(saved[0], STDOUT_FILENO);
    dup2(saved[1], STDERR_FILENO);
    close(saved[0]);
    close(saved[1]);
    ASSERT_EQ(S_OK, started) << c.what;
    std::istringstream in(text);
    long pid = 0, session = 0;
    std::string fd0, fd1, fd2;
    ASSERT_TRUE(in >> pid >> session >> fd0 >> fd1 >> fd2) << c.what << ": " << text;
    EXPECT_EQ(pid, session) << c.what << ": the program leads a session of its own";
    EXPECT_NE(static_cast<long>(getsid(0)), session) << c.what;
    EXPECT_EQ("/dev/null", fd0) << c.what;
    if (c.wait) {
      EXPECT_EQ(0, code) << c.what;
      EXPECT_EQ(0u, fd1.rfind("pipe:", 0)) << c.what << ": " << fd1;
      EXPECT_EQ(0u, fd2.rfind("pipe:", 0)) << c.what << ": " << fd2;
      const std::string copied = setuptest::ReadFile(relayed);
      EXPECT_NE(std::string::npos, copied.find("relayed\n")) << copied;
      EXPECT_NE(std::string::npos, copied.find("relayed-error\n")) << copied;
    } else {
      EXPECT_EQ("/dev/null", fd1) << c.what;
      EXPECT_EQ("/dev/null", fd2) << c.what;
    }
  }
}

TEST_F(PrivilegesTest, RunAsAdministratorGoesThroughPkexecWithAnArgumentVector) {
  Call(StartWithRunas, {L"/opt/Tavlen Desk/tool; rm -rf ~"});
  EXPECT_EQ(L"1", R0());
  ASSERT_EQ(1u, launches_.size());
  EXPECT_EQ((std::vector<std::string>{"pkexec", "/opt/Tavlen Desk/tool; rm -rf ~"}),
            launches_[0].argv);
  EXPECT_NE(std::string::npos, LogText().find("ShellExecute /opt/Tavlen Desk/tool; rm -rf ~ 1"));
  Call(StartWithRunas, {L""});
  EXPECT_EQ(L"0", R0());
  Call(RestartProcessWithRunas, {});
  EXPECT_EQ(L"0", R0());
  EXPECT_EQ(1u, launches_.size());
}

TEST_F(PrivilegesTest, TheCompanionBesideTheProgramRunsOnlyWhenItsSignatureIsTrusted) {
  std::string folder = root_ + "/client";
  mkdir(folder.c_str(), 0755);
  std::string companion = folder + "/RunAsStandardUser";
  setuptest::WriteFile(companion, "#!/bin/sh\n");
  chmod(companion.c_str(), 0755);
  std::string program = folder + "/tavlen_daemon";

  // Unsigned: the program is started for the session user directly, not through the companion.
  Call(RunAsStandardUser, {L"\"" + W(program) + L"\""});
  ASSERT_EQ(1u, launches_.size());
  EXPECT_EQ(std::vector<std::string>{program}, launches_[0].argv);
  EXPECT_NE(std::string::npos, LogText().find("signature is not trusted"));

  // Signed by a signer the trust anchors accept: the companion gets the program's path.
  TestCert ca, signer, stranger;
  MakeCert(ca, "Test Root", nullptr, true);
  MakeCert(signer, "Zenvoro", &ca, false);
  ASSERT_TRUE(WritePem(ca, root_ + "/anchors.pem"));
  setenv("TAVLEN_TRUST_ANCHORS", (root_ + "/anchors.pem").c_str(), 1);
  MakeCert(stranger, "Stranger", nullptr, false);
  ASSERT_TRUE(SignFile(companion, stranger));
  Call(RunAsStandardUser, {W(program)});
  ASSERT_EQ(2u, launches_.size());
  EXPECT_EQ(std::vector<std::string>{program}, launches_[1].argv);

  ASSERT_TRUE(SignFile(companion, signer));
  Call(RunAsStandardUser, {L"'" + W(program) + L"'"});
  ASSERT_EQ(3u, launches_.size());
  EXPECT_EQ((std::vector<std::string>{companion, program}), launches_[2].argv);
  // A changed companion no longer matches its signature.
  setuptest::WriteFile(companion, "#!/bin/sh\necho changed\n");
  Call(RunAsStandardUser, {W(program)});
  ASSERT_EQ(4u, launches_.size());
  EXPECT_EQ(std::vector<std::string>{program}, launches_[3].argv);
}

// A trusted authority is not enough: the certificate must be made for code and name the maker.
TEST_F(PrivilegesTest, TheCompanionNeedsACodeSigningCertificateInTheMakersName) {
  std::string folder = root_ + "/client";
  mkdir(folder.c_str(), 0755);
  std::string companion = folder + "/RunAsStandardUser", program = folder + "/tavlen_daemon";
  setuptest::WriteFile(companion, "#!/bin/sh\n");
  chmod(companion.c_str(), 0755);
  TestCert ca, otherName, mailOnly, maker;
  MakeCert(ca, "Public Root", nullptr, true);
  ASSERT_TRUE(WritePem(ca, root_ + "/anchors.pem"));
  setenv("TAVLEN_TRUST_ANCHORS", (root_ + "/anchors.pem").c_str(), 1);
  MakeCert(otherName, "Some Shop Ltd.", &ca, false);
  MakeCert(mailOnly, "Zenvoro", &ca, false);
  // The same name, but a certificate for mail: its usage is replaced and it is signed again.
  X509_EXTENSION_free(X509_delete_ext(
      mailOnly.cert, X509_get_ext_by_NID(mailOnly.cert, NID_ext_key_usage, -1)));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.cert, mailOnly.cert, nullptr, nullptr, 0);
  X509_EXTENSION* mail = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "emailProtection");
  X509_add_ext(mailOnly.cert, mail, -1);
  X509_EXTENSION_free(mail);
  X509_sign(mailOnly.cert, ca.key, EVP_sha256());
  MakeCert(maker, "Zenvoro", &ca, false);
  const struct {
    const char* what;
    TestCert* signer;
    bool companionRuns;
  } cases[] = {
      {"another company's certificate", &otherName, false},
      {"the maker's name on a mail certificate", &mailOnly, false},
      {"the maker's code-signing certificate", &maker, true},
  };
  for (const auto& c : cases) {
    launches_.clear();
    ASSERT_TRUE(SignFile(companion, *c.signer)) << c.what;
    Call(RunAsStandardUser, {W(program)});
    ASSERT_EQ(1u, launches_.size()) << c.what;
    EXPECT_EQ(c.companionRuns ? (std::vector<std::string>{companion, program})
                              : std::vector<std::string>{program},
              launches_[0].argv)
        << c.what;
  }
}

TEST_F(PrivilegesTest, VersionAndAccountAnswers) {
  Call(IsVistaSystemOrLater, {});
  EXPECT_EQ(L"1", R0());
  Call(GetWinVersion, {});
  EXPECT_EQ(L"win10", PopResult());
  Call(IsAdmin, {});
  EXPECT_EQ(L"1", PopResult()) << "no other session: the process's own user";
  EXPECT_NE(std::string::npos, LogText().find("IsAdmin: strSysUserName = "));
  // The process's own user: its own folders.
  setup::SetEffectiveUidForTesting(-1);
  Call(GetRealAccountAppDataPath, {});
  EXPECT_EQ(W(root_ + "/data"), PopResult());
  Call(GetRealAccountrStartupPath, {});
  EXPECT_EQ(W(root_ + "/config/autostart"), PopResult());
}

TEST_F(PrivilegesTest, AsRootTheSessionUsersFoldersAreUnderThatUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a session folder to another account needs root";
  ASSERT_TRUE(AddSession(OtherAccount()));
  setup::SetEffectiveUidForTesting(0);
  struct passwd* pw = getpwuid(OtherAccount());
  ASSERT_NE(nullptr, pw);
  Call(GetRealAccountAppDataPath, {});
  EXPECT_EQ(W(std::string(pw->pw_dir) + "/data"), PopResult());
}

// ---- firewall ----

class MemoryPolicy : public setup::FirewallPolicy {
 public:
  std::vector<setup::FirewallRule> rules;
  std::vector<setup::FirewallRule> Rules() override { return rules; }
  HRESULT Add(const setup::FirewallRule& rule) override {
    rules.push_back(rule);
    return S_OK;
  }
  HRESULT Remove(const std::wstring& name) override {
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].name == name) {
        rules.erase(rules.begin() + i);
        return S_OK;
      }
    }
    return S_FALSE;
  }
};

TEST_F(PrivilegesTest, WithoutAFirewallManagerTheRulesAreSkippedAndLoggedOnce) {
  Call(OpenFirewall, {L"/usr/bin/tavlen_daemon", L"Tavlen"});
  EXPECT_EQ(0u, host_.Depth());
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("Firewall: no firewall manager"));
  EXPECT_EQ(log.find("Firewall:"), log.rfind("Firewall:"));
  std::unique_ptr<setup::CFirewall> firewall(setup::CreateFirewall());
  EXPECT_EQ(static_cast<HRESULT>(0x80004003), firewall->AddApplication(L"n", L"/p", L"d"));
  Call(UnLockWin7Taskbar, {L"/usr/share/applications", L"tavlen.desktop"});
  EXPECT_NE(std::string::npos, LogText().find("UnLockWin7Taskbar: no taskbar pins"));
}

TEST_F(PrivilegesTest, OpeningTheFirewallTwiceKeepsOneRule) {
  auto policy = std::make_shared<MemoryPolicy>();
  setup::SetFirewallPolicySourceForTesting([policy] { return policy; });
  Call(OpenFirewall, {L"/usr/bin/tavlen_daemon", L"Tavlen"});
  Call(OpenFirewall, {L"/usr/bin/tavlen_daemon", L"Tavlen"});
  ASSERT_EQ(1u, policy->rules.size());
  EXPECT_EQ(L"Tavlen", policy->rules[0].name);
  EXPECT_EQ(L"Tavlen", policy->rules[0].description);
  EXPECT_EQ(L"/usr/bin/tavlen_daemon", policy->rules[0].application);
  EXPECT_EQ(7, policy->rules[0].profiles);
  EXPECT_EQ(1, policy->rules[0].action);
  EXPECT_TRUE(policy->rules[0].enabled);
  Call(OpenFirewall, {L"/usr/bin/tavlenctl", L"Tavlen"});  // another program gets its own rule
  EXPECT_EQ(2u, policy->rules.size());
  Call(RemoveFirewall, {L"/usr/bin/tavlen_daemon", L"Tavlen"});
  EXPECT_EQ(1u, policy->rules.size());
  // Over-long arguments are refused before the policy is touched.
  std::unique_ptr<setup::CFirewall> firewall(setup::CreateFirewall());
  std::wstring path(261, L'p'), description(257, L'd');
  EXPECT_EQ(E_INVALIDARG, firewall->AddApplication(L"n", path.c_str(), L"d"));
  EXPECT_EQ(E_INVALIDARG, firewall->AddApplication(L"n", L"/p", description.c_str()));
  EXPECT_EQ(E_INVALIDARG, firewall->RemoveApplication(L"", L"/p"));
  EXPECT_EQ(1u, policy->rules.size());
  setup::SetFirewallPolicySourceForTesting(nullptr);
}

}  // namespace
