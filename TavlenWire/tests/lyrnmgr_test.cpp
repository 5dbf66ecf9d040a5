// The push channel: re-login notices on an injected tick count, the SDK's application record
// and test-environment marker, chat-platform logins, login results and proxy forwarding.
#include "TavlenWire/LyrnMgr.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/AccountFacts.h"
#include "platform/win/clock.h"
#include "platform/zentcommon/ZentDiag.h"
#include "wire_test_env.h"

namespace OmbrixNet {
namespace {

// The tests drive the push channel of a real network manager, with a scripted SDK installed before
// the manager is built. That SDK records what it is handed and answers from plain fields, and the
// tests play its part by calling needReLogin, loginSucceed and loginFail themselves. Time stands
// still unless a test moves g_tick, and re-login notices are collected as codes by a sink. The
// tick source, the sinks and the SDK instance are set through static or free functions, so
// TearDown puts them back for the next test.
uint64_t g_tick = 0;
uint64_t FakeTick() { return g_tick; }

// A login manager the test scripts.
class ScriptedLogin : public LyrnLoginManager {
 public:
  explicit ScriptedLogin(LyrnSDK& sdk) : LyrnLoginManager(sdk) {}
  // The callback is dropped, so a success after an automatic login can only come from the returned
  // 0.
  int autoLogin(const orbi::strutf8& uin, std::shared_ptr<LyrnLoginCallback>) override {
    autoLogins.push_back(uin);
    return autoLoginAnswer;
  }
  // Nothing is answered here. The callback is kept so that the test decides when the login
  // succeeds.
  void login(const LyrnLoginInfoMap& info, std::shared_ptr<LyrnLoginCallback> cb) override {
    logins.push_back(info);
    callback = cb;
  }
  int canAutoLogin(const orbi::strutf8&) override { return canAuto; }
  // Pairs are kept in call order, so comparing the vector checks the order of the calls as well as
  // their values.
  void setLoginInfo(LyrnLoginInfoType key, const orbi::strutf8& value) override {
    set.emplace_back(key, value);
  }

  int autoLoginAnswer = 0;
  int canAuto = 1;
  std::vector<std::string> autoLogins;
  std::vector<LyrnLoginInfoMap> logins;
  std::vector<std::pair<LyrnLoginInfoType, std::string>> set;
  std::shared_ptr<LyrnLoginCallback> callback;
};

class ScriptedSdk : public wiretest::RecordingSdk {
 public:
  ScriptedSdk() : scripted(*this) {}
  LyrnLoginManager* getLoginManager() override { return &scripted; }
  // Keeps the latest info and counts the calls; the callback is not stored, so no push arrives
  // through this SDK.
  void registerPush(const LyrnPushInfo& info, std::shared_ptr<LyrnPushCallback> cb) override {
    pushInfo = info;
    ++registrations;
  }
  ScriptedLogin scripted;
  LyrnPushInfo pushInfo;
  int registrations = 0;
};

class LyrnMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = wiretest::UsePrivateRoot("wire_lyrn");
    winplat::SetTickSourceForTesting(&FakeTick);
    g_tick = 50000000;
    // The notice state is static and would otherwise carry its count and last time over from the
    // test before.
    CLyrnMgr::ResetNoticeStateForTesting();
    CLyrnMgr::SetNoticeSink([this](int32_t code) { notices_.push_back(code); });
    CLyrnMgr::SetLyrnInstanceForTesting(&sdk_);
    mgr_.reset(new COmbrixNetMgr);
    // Borrowed pointer: it is used only while mgr_ is alive.
    lyrn_ = mgr_->GetLyrnMgr().get();
  }
  void TearDown() override {
    // The manager goes before the SDK instance is cleared. The notice sink captures this fixture,
    // so it must not stay installed after the test.
    mgr_.reset();
    CLyrnMgr::SetLyrnInstanceForTesting(nullptr);
    CLyrnMgr::SetNoticeSink(nullptr);
    CLyrnMgr::SetTransferProxySink(nullptr);
    winplat::SetTickSourceForTesting(nullptr);
    wiretest::RemoveRoot(root_);
  }
  void WriteMarker(const std::string& bytes) {
    // Binary mode writes the bytes exactly as given, and the temporary stream closes at the end of
    // the statement, so the file is complete before anything reads it.
    std::ofstream(root_ + "/data/Zenvoro/TavlenDesk/UseLyrn", std::ios::binary) << bytes;
  }

  std::string root_;
  ScriptedSdk sdk_;
  std::vector<int32_t> notices_;
  std::unique_ptr<COmbrixNetMgr> mgr_;
  CLyrnMgr* lyrn_ = nullptr;
};

TEST_F(LyrnMgrTest, ReloginRequestsWithin5000MsSendOneNotice) {
  int refreshes = 0;
  lyrn_->SubscribeOnNeedRefreshTicket([&] { ++refreshes; }, 0);
  lyrn_->needReLogin("");
  g_tick += 3000;
  lyrn_->needReLogin("");
  // The third request now comes exactly 5000 ms after the first, and that is still too early for a
  // second notice. The refresh signal is not held back: it fires for all three.
  g_tick += 2000;
  lyrn_->needReLogin("");
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(notices_, std::vector<int32_t>({100202}));
}

TEST_F(LyrnMgrTest, AfterLongQuietSixRefreshNoticesComeBeforeTheExpiredNotice) {
  std::vector<int32_t> expected;
  for (int series = 0; series < 2; ++series) {
    g_tick += 600001;  // quiet: a new series
    for (int i = 0; i < 8; ++i) {
      lyrn_->needReLogin("");
      // 6000 ms is beyond the 5000 ms limit, so each request in the series gets a notice of its
      // own.
      g_tick += 6000;
    }
    // The seventh request brings 100201 and the eighth is back at 100202. That last 100202 does
    // not count towards the second series, which again needs six before its 100201.
    std::vector<int32_t> one = {100202, 100202, 100202, 100202, 100202, 100202, 100201, 100202};
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(notices_, expected);
}

TEST_F(LyrnMgrTest, WithoutTheDaemonChannelTheNoticeCountGoesOn) {
  CLyrnMgr::SetNoticeSink(nullptr);
  for (int i = 0; i < 6; ++i) {
    lyrn_->needReLogin("");
    g_tick += 6000;
  }
  CLyrnMgr::SetNoticeSink([this](int32_t code) { notices_.push_back(code); });
  lyrn_->needReLogin("");
  // The six requests made without a sink were delivered to nobody but still counted, so the first
  // notice the new sink sees is already the seventh, 100201.
  EXPECT_EQ(notices_, std::vector<int32_t>({100201}));
}

TEST_F(LyrnMgrTest, TheSdkIsInitialisedWithTheProductsRecord) {
  // The test makes no call of its own first: the record was handed over during SetUp.
  AppInfo info = sdk_.appInfo();
  EXPECT_EQ(info.appId, 1000449);
  EXPECT_EQ(info.appType, 1);
  EXPECT_EQ(info.appName, "tavlen");
  EXPECT_EQ(info.appVersion, "TVD3.0.688");
  EXPECT_EQ(info.clientIdentity, "V1_TVD_TAVSYNC_3.0.0_688_0_B");
  EXPECT_EQ(info.releaseChannel, "KBM");
}

TEST_F(LyrnMgrTest, TheMarkerNamesADebugAddressOnlyOnLoopback) {
  // An empty address means the marker must leave the debug address unset. The last row is 39 bytes
  // long; its first 32 are 31 ones and a 2, which is no address.
  struct Case {
    const char* what;
    std::string bytes;
    std::string address;
  } cases[] = {
      {"address and line break", "127.0.0.2\r\n", "127.0.0.2"},
      {"starts with a letter", "x127.0.0.1", ""},
      {"outside address", "203.0.113.9\n", ""},
      {"not an address", "127..1", ""},
      {"bytes after the 32nd", std::string(31, '1') + "27.0.0.1", ""},
  };
  for (const Case& c : cases) {
    WriteMarker(c.bytes);
    sdk_.setDebugIP("", 0);
    // Installing the instance again is what makes the new marker take effect.
    CLyrnMgr::SetLyrnInstanceForTesting(&sdk_);
    EXPECT_EQ(sdk_.debugAddress().first, c.address) << c.what;
    if (!c.address.empty()) {
      EXPECT_EQ(sdk_.debugAddress().second, 80) << c.what;
    }
  }
}

TEST_F(LyrnMgrTest, ATicketLoginHandsTheInfoToTheSdkAndSucceedsWithPushRegistration) {
  int succeeded = 0;
  lyrn_->SubscribeOnLoginSucceed([&](LyrnLoginType, LyrnLoginInfoMap&) { ++succeeded; }, 0);
  lyrn_->LoginWithST(
      LyrnLoginInfoMap{{kLyrnInfoUin, "10001"}, {kLyrnInfoSt, "st"}, {kLyrnInfoStKey, "key"}});
  EXPECT_EQ(sdk_.loginType(), kLyrnLoginTypeTicket);
  ASSERT_EQ(sdk_.scripted.logins.size(), 1u);
  EXPECT_EQ(sdk_.scripted.logins[0].at(kLyrnInfoSt), "st");
  // The scripted login manager has only recorded the request, so handing over the ticket does not
  // yet count as being logged in.
  EXPECT_EQ(lyrn_->HasLyrnLogin(), 0);
  sdk_.scripted.callback->loginSucceed(kLyrnLoginTypeTicket, LyrnLoginInfoMap());
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(lyrn_->HasLyrnLogin(), 1);
  EXPECT_EQ(sdk_.registrations, 1);
  EXPECT_EQ(sdk_.pushInfo.pushType, 1);
  // The wait is zero, so the result must already be there from loginSucceed; taking it leaves
  // nothing for the second call, which returns 63.
  EXPECT_EQ(lyrn_->WaitLoginAccount(0), 0);
  EXPECT_EQ(lyrn_->WaitLoginAccount(0), 63) << "one result is consumed once";

  // A later failure leaves the login in place; the update passes the new ticket on.
  lyrn_->loginFail(LyrnErrorInfos(), LyrnLoginInfoMap());
  EXPECT_EQ(lyrn_->HasLyrnLogin(), 1);
  EXPECT_EQ(lyrn_->GetLoginError(), -1);
  lyrn_->UpdateST("st2", "key2");
  EXPECT_EQ(sdk_.scripted.set,
            (std::vector<std::pair<LyrnLoginInfoType, std::string>>{{23, "st2"}, {27, "key2"}}));
}

TEST_F(LyrnMgrTest, AnAutomaticChatLoginCompletesOnTheCallersThreadOrFailsWhenTheSdkRefuses) {
  std::vector<int32_t> failures;
  int succeeded = 0;
  lyrn_->SubscribeOnLoginFail(
      [&](LyrnErrorInfos& e, LyrnLoginInfoMap&) { failures.push_back(e.sdkErrorCode); }, 0);
  // Adding the comparison counts only successes of the chat type.
  lyrn_->SubscribeOnLoginSucceed(
      [&](LyrnLoginType t, LyrnLoginInfoMap&) { succeeded += t == kLyrnLoginTypeChat; }, 0);
  Util::Authorize::GetAuthorizeInfo()->credential3 = "kept";
  KyxLoginFacts facts;
  facts.uin = 4242;
  facts.open_id = "open";
  // In a chat login st travels as the refresh token and st_key as the access token, as the
  // recorded pairs below show.
  facts.st = "refresh";
  facts.st_key = "access";
  sdk_.scripted.canAuto = 0;
  lyrn_->LoginWithKYX(facts, true);
  EXPECT_EQ(failures, std::vector<int32_t>({-1000000}));
  // The presented account and tokens reach the SDK before its check: a new process resumes
  // with them.
  EXPECT_EQ(sdk_.scripted.set, (std::vector<std::pair<LyrnLoginInfoType, std::string>>{
                                   {kLyrnInfoChatUin, "4242"},
                                   {kLyrnInfoOpenId, "open"},
                                   {kLyrnInfoRefreshToken, "refresh"},
                                   {kLyrnInfoAccessToken, "access"}}));
  sdk_.scripted.canAuto = 1;
  lyrn_->LoginWithKYX(facts, true);
  EXPECT_EQ(succeeded, 1);
  // One entry after two logins: the refused attempt never got as far as autoLogin.
  EXPECT_EQ(sdk_.scripted.autoLogins, std::vector<std::string>({"4242"}));
  EXPECT_EQ(Util::Contact::GetSelfUin(), 4242);
  EXPECT_EQ(Util::Authorize::GetAuthorizeInfo()->credential2, "open");
  EXPECT_EQ(Util::Authorize::GetAuthorizeInfo()->access_token, "access");
  // A crash report would name the account, by the low 32 bits of its number.
  EXPECT_EQ(4242u, ZentBugReport::GetBugReportUin());
  // 4294967303 is 2^32 + 7, so its low 32 bits are 7.
  lyrn_->loginSucceed(kLyrnLoginTypeChat, LyrnLoginInfoMap{{kLyrnInfoChatUin, "4294967303"}});
  EXPECT_EQ(7u, ZentBugReport::GetBugReportUin());

  // A result without keys 3 and 15: uin 0, the refresh token stays.
  Util::Authorize::GetAuthorizeInfo()->credential3 = "kept";
  lyrn_->loginSucceed(kLyrnLoginTypeChat, LyrnLoginInfoMap{{kLyrnInfoOpenId, "o2"}});
  EXPECT_EQ(Util::Contact::GetSelfUin(), 0);
  EXPECT_EQ(Util::Authorize::GetAuthorizeInfo()->credential3, "kept");
}

TEST_F(LyrnMgrTest, AProxyChangeReachesThePushSdkAndTheTransferSdks) {
  std::string seen;
  unsigned seenPort = 1;
  CLyrnMgr::SetTransferProxySink(
      [&](const std::string& host, unsigned port, const std::string&, const std::string&) {
        seen = host;
        seenPort = port;
      });
  VurUrar::ProxyConfig::_STPROXYOPTION option;
  option.url = L"proxy.test";
  option.port = L"3128";
  mgr_->OnProxyChange(option);
  EXPECT_EQ(sdk_.httpProxy(), std::make_pair(std::string("proxy.test"), uint16_t(3128)));
  EXPECT_EQ(seen, "proxy.test");
  EXPECT_EQ(seenPort, 3128u);
  // Text that is not a number gives port 0 and does not leave the earlier 3128 in place.
  option.port = L"none";
  mgr_->OnProxyChange(option);
  EXPECT_EQ(sdk_.httpProxy().second, 0);
}

}  // namespace
}  // namespace OmbrixNet
