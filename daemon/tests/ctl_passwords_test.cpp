// tavlenctl's password verbs: passwd sets a verifier the drive service checks, qr-confirm
// needs the account's password, and neither prints or keeps the password.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <fstream>
#include <future>
#include <sstream>

#include "daemon/ctl/CtlInstance.h"
#include "daemon_test_env.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"

using namespace daemon_test;

namespace {

// Runs the real tavlenctl as a child process in a fresh temporary root, then opens the drive
// folder in this process to see what the child left there. Run feeds the controller its input and
// returns its exit code with everything it printed; SignIn asks the drive service whether a
// password holds. The two sides meet only on disk, so the tests open the service after the
// controller runs whose effect they check. The help test at the end stands outside the fixture and
// makes its own root.
class CtlPasswordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempRoot("ctlpw");
    ASSERT_FALSE(root_.empty());
    drive_ = root_ + "/drive";
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when the assertion in SetUp failed, and root_ is then empty.
    // A made root, such as /tmp/daemon_ctlpw and six more characters, has 23 and passes the length
    // check.
    if (root_.size() > 8) fs::remove_all(root_);
  }
  // Runs tavlenctl with `input` as its standard input (not a terminal); exit code and output.
  // Without driveVariable the drive is the user's default one, as for a user of the package.
  int Run(const std::vector<std::string>& args, const std::string& input, std::string* out,
          bool driveVariable = true) {
    std::string in = root_ + "/stdin", log = root_ + "/out";
    // The temporary stream is closed at the end of this statement, so the input is complete on
    // disk before the child opens it.
    std::ofstream(in) << input;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // O_TRUNC drops the previous call's output, so a test that calls Run several times sees only
    // the latest text.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: descriptor 1 must already be the log when 2 is
    // copied from it. Both then share one file offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv = {BinaryDir() + "/tavlenctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // The pointers go into the strings of argv, which must not grow or change from here until the
    // spawn.
    for (auto& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    // The drive variable is listed even without driveVariable, because EnvWith drops an inherited
    // value only for names it is given; a drive set in the caller's shell would otherwise reach
    // the child.
    std::vector<std::string> env =
        EnvWith({{"HOME", root_}, {"XDG_DATA_HOME", root_ + "/data"},
                 {"XDG_RUNTIME_DIR", root_ + "/run"},
                 {"TAVLEN_DRIVE_FOLDER", driveVariable ? drive_ : std::string()}});
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(&e[0]);
    cenv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream f(log);
    std::stringstream s;
    s << f.rdbuf();
    *out = s.str();
    // A child ended by a signal gives -1, as does one that could not start; no exit code can equal
    // it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int32_t SignIn(drivesvc::LocalDriveService& svc, const std::string& account,
                 const std::string& typed) {
    // The callback shares ownership of the promise, so it stays valid whichever of the two
    // finishes last; get() below blocks until the service has answered.
    auto p = std::make_shared<std::promise<int32_t>>();
    svc.signInWithPassword(account, drivesvc::passwordDigest(typed), false,
                           [p](const drivesvc::Grant& g) { p->set_value(g.code); });
    return p->get_future().get();
  }
  std::string root_, drive_;
};

TEST_F(CtlPasswordsTest, PasswdSetsAVerifierAndQrConfirmNeedsThePassword) {
  std::string out;
  ASSERT_EQ(0, Run({"passwd"}, "s3cret pass\n", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("password set for 10001"));
  EXPECT_EQ(std::string::npos, out.find("s3cret")) << "never echoed";
  // Exit code 2 marks a malformed command line, here a UIN that is not all digits; 1 marks a
  // well-formed request that was refused.
  EXPECT_EQ(2, Run({"passwd", "x10001"}, "a\n", &out));
  EXPECT_EQ(1, Run({"passwd", "4242"}, "a\n", &out)) << "no such account";
  EXPECT_EQ(1, Run({"passwd"}, "\n", &out)) << "empty";
  EXPECT_EQ(1, Run({"passwd"}, std::string(2000, 'x') + "\n", &out)) << "too long";

  // 32 hexadecimal digits in mixed case on purpose: the confirmation is taken below under the
  // lowercase form, so the two spellings must count as one code.
  const std::string code = "0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(2, Run({"qr-confirm", "short", "10001"}, "s3cret pass\n", &out));
  EXPECT_EQ(2, Run({"qr-confirm", code}, "s3cret pass\n", &out));
  EXPECT_EQ(1, Run({"qr-confirm", code, "10001"}, "wrong\n", &out));
  EXPECT_NE(std::string::npos, out.find("1913"));
  // The same code as in the refused attempt above: a wrong password must not use it up.
  EXPECT_EQ(0, Run({"qr-confirm", code, "10001"}, "s3cret pass\n", &out)) << out;

  auto svc = drivesvc::LocalDriveService::open({drive_});
  ASSERT_TRUE(svc);
  EXPECT_EQ(0, SignIn(*svc, "10001", "s3cret pass"));
  // A prefix of the real password, cut at the space: the whole input line has to count, not just
  // its first word.
  EXPECT_EQ(drivesvc::kErrWrongPassword, SignIn(*svc, "10001", "s3cret"));
  auto p = std::make_shared<std::promise<drivesvc::Grant>>();
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  svc->takeQrConfirmation(lower, [p](const drivesvc::Grant& g) { p->set_value(g); });
  drivesvc::Grant g = p->get_future().get();
  EXPECT_EQ(0, g.code);
  EXPECT_EQ(10001u, g.account.uin);
  std::ifstream f(drive_ + "/credentials");
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(std::string::npos, s.str().find("s3cret"));
  EXPECT_EQ(std::string::npos, s.str().find(lower)) << "the code is kept hashed";
}

// Another folder's instance has data and runtime folders of its own but the user's drive: the
// password set for the desktop application holds there, and no second drive is made.
TEST_F(CtlPasswordsTest, AnInstanceUsesTheUsersDrive) {
  std::string out;
  ASSERT_EQ(0, Run({"passwd"}, "s3cret pass\n", &out, false)) << out;
  const std::string other = root_ + "/Other";
  // --if-unset serves as a probe: if the instance looked at a drive of its own, it would find no
  // password there and say so.
  ASSERT_EQ(0, Run({"--instance", other, "passwd", "--if-unset"}, "another\n", &out, false)) << out;
  EXPECT_EQ(std::string::npos, out.find("has no password yet")) << out;
  EXPECT_TRUE(fs::exists(root_ + "/data/Zenvoro/TavlenDrive/credentials"));
  const std::string instance = root_ + "/data/Zenvoro/instances/" + tavlenctl::InstanceId(other);
  EXPECT_FALSE(fs::exists(instance + "/data/Zenvoro/TavlenDrive")) << "a new, empty drive";

  // A drive the user names is the instance's too.
  ASSERT_EQ(0, Run({"--instance", other, "passwd", "--if-unset"}, "named\n", &out)) << out;
  // This run names drive_, which no earlier run here has used, so the account has no password
  // there and --if-unset sets one, unlike in the default drive.
  EXPECT_NE(std::string::npos, out.find("password set for 10001")) << out;
  auto svc = drivesvc::LocalDriveService::open({drive_});
  ASSERT_TRUE(svc);
  EXPECT_EQ(0, SignIn(*svc, "10001", "named"));
}

// A first start's set-up: an account without a password is given one, an account with one
// keeps it and nothing is read from the input.
TEST_F(CtlPasswordsTest, PasswdIfUnsetSetsOnlyAMissingPassword) {
  std::string out;
  ASSERT_EQ(0, Run({"passwd", "--if-unset"}, "first pass\n", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("has no password yet")) << out;
  EXPECT_NE(std::string::npos, out.find("password set for 10001")) << out;
  ASSERT_EQ(0, Run({"passwd", "--if-unset", "10001"}, "second pass\n", &out)) << out;
  // Run joins standard output and error, so an empty text means nothing was said on either.
  EXPECT_EQ("", out) << "an account with a password is left alone, silently";
  EXPECT_EQ(2, Run({"passwd", "--if-unset", "x1"}, "a\n", &out));
  // The option is accepted only before the UIN; after it, the line is refused as malformed.
  EXPECT_EQ(2, Run({"passwd", "10001", "--if-unset"}, "a\n", &out));

  auto svc = drivesvc::LocalDriveService::open({drive_});
  ASSERT_TRUE(svc);
  // Signing in with both passwords shows that the second run left the verifier unchanged, which
  // its silence alone would not prove.
  EXPECT_EQ(0, SignIn(*svc, "10001", "first pass"));
  EXPECT_EQ(drivesvc::kErrWrongPassword, SignIn(*svc, "10001", "second pass"));
}

}  // namespace

// Each program's help names every form of the password verbs, --if-unset among them.
TEST(CtlPasswordsHelp, EachProgramsHelpNamesEveryFormOfTheVerbs) {
  const std::string root = MakeTempRoot("ctlpwhelp");
  ASSERT_FALSE(root.empty());
  for (const char* program : {"tavlenctl", "tavlenctl-passwords"}) {
    SCOPED_TRACE(program);
    // Spawn appends to its log, so each program gets a file of its own; in a shared one the first
    // program's help could satisfy the second's checks.
    const std::string log = root + "/" + program + ".out";
    const pid_t pid = Spawn({BinaryDir() + "/" + program, "--help"}, EnvWith({}), log);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, WaitExit(pid));
    const std::string help = ReadFile(log);
    for (const char* form : {"passwd [--if-unset] [UIN]", "qr-confirm CODE UIN"})
      EXPECT_NE(std::string::npos, help.find(form)) << form << " not in:\n" << help;
  }
  fs::remove_all(root);
}
