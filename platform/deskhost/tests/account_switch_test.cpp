// 切换账号 through the real host: the host runs itself again at the login panel, and what the
// panel offers for the account signs it in.
#include "DeskProbeSession.h"

namespace {

using namespace deskprobe;

const char kLogout[] = "Logout@notifyView";
const char kLoginError[] = "LoginError@notifyView";

class AccountSwitchTest : public DeskProbeSession {};

// Signed in with 自动登录 ticked, the person switches the account (是否退出当前账号？ 确定).  The
// host comes back at the login panel with the account, and 登录 pressed on what the panel offers
// either signs it in or, the password box being empty, starts nothing, and the password typed
// then signs in.  Never does the panel offer a remembered password that the log-out has ended.
TEST_F(AccountSwitchTest, AfterASwitchTheLoginPanelOffersOnlyWhatSignsIn) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  ASSERT_NO_FATAL_FAILURE(SignIn(true));

  ASSERT_TRUE(ClickPanelEntry("ExitFrame", [&] { return Shown(kLogout); })) << Ask("views");
  EXPECT_NE(std::string::npos, ShownTexts(kLogout).find("是否退出当前账号？")) << ShownTexts(kLogout);
  ASSERT_EQ("ok", Ask(std::string("click ") + kLogout + " OKBtn"));
  ASSERT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).empty(); },
                        std::chrono::seconds(30)));
  ASSERT_TRUE(PollUntil([&] { return Shown(kLogin); })) << Ask("views");
  EXPECT_EQ(std::to_string(kUin), Dump(kLogin)["AccountEdit"]["text"].asString())
      << ShownTexts(kLogin);

  // 登录 on what the panel offers.  The click runs on the UI loop before the next request: a
  // sign-in it started has hidden the panel by then.
  ASSERT_EQ("ok", Ask(std::string("click ") + kLogin + " AccountLoginBtn"));
  if (Shown(kLogin)) {
    // Nothing was offered: the password typed signs in.
    const std::string panel = kLogin;
    ASSERT_EQ("ok", Ask("type " + panel + " PwdSafeEdit " + kPassword));
    ASSERT_EQ("ok", Ask("click " + panel + " AccountLoginBtn"));
  }
  ASSERT_TRUE(PollUntil([&] { return Shown(kMain) || Shown(kLoginError); })) << Ask("views");
  EXPECT_FALSE(Shown(kLoginError)) << ShownTexts(kLoginError);
  EXPECT_TRUE(Shown(kMain)) << Ask("views");
  EXPECT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).size() == 1; }));
}

}  // namespace
