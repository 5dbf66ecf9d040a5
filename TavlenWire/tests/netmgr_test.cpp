// The network manager: task ids, the life of the request table across Initialize and
// Uninitialize, the transport seam, settings from config.ini, account keys, and the small
// exports.
#include "TavlenWire/OmbrixNetMgr.h"

#include <gtest/gtest.h>

#include <fstream>

#include "TavlenWire/transport/LogReport.h"
#include "common/tests/manual_loop.h"
#include "platform/win/clock.h"
#include "wire_test_env.h"

namespace OmbrixNet {
namespace {

// Tests make the manager themselves with Make(), because some look at the state before it exists
// or write config.ini first. The recording SDK and the manual loop are in place before that, so
// requests reach sdk_ and completions wait until the test runs the loop.
class NetMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = wiretest::UsePrivateRoot("wire_netmgr");
    loop_ = std::make_shared<looptest::ManualLoop>();
    CLyrnMgr::SetLyrnInstanceForTesting(&sdk_);
  }
  // The order matters: the manager goes while its SDK is still installed, the SDK pointer is
  // cleared before the member sdk_ dies, and the directory is removed last.
  void TearDown() override {
    mgr_.reset();
    CLyrnMgr::SetLyrnInstanceForTesting(nullptr);
    loop_.reset();
    wiretest::RemoveRoot(root_);
  }
  void Make() { mgr_.reset(new COmbrixNetMgr); }
  std::shared_ptr<CProtocol> SendOne(int* completions) {
    std::shared_ptr<CProtocol> p = mgr_->CreateProtocol(2201, 1);
    p->SetReqMsgbody("b");
    p->SubscribeOnComplete([completions](std::shared_ptr<CProtocol>) { ++*completions; }, 0);
    // Send takes the request by reference and empties the pointer, so a second reference is needed
    // to read the id afterwards.
    std::shared_ptr<CProtocol> keep = p;
    mgr_->Send(p, "");
    return keep;
  }

  std::string root_;
  std::shared_ptr<looptest::ManualLoop> loop_;
  wiretest::RecordingSdk sdk_;
  std::unique_ptr<COmbrixNetMgr> mgr_;
};

TEST_F(NetMgrTest, TaskIdsStartAtOneAndNeverHandOutZero) {
  Make();
  int done = 0;
  EXPECT_EQ(SendOne(&done)->GetId(), 1u);
  EXPECT_EQ(SendOne(&done)->GetId(), 2u);
  // The counter is put at the largest 32-bit value. That value is still handed out, and the next
  // step would wrap to 0, so the following request gets 1.
  mgr_->SetNextTaskIdForTesting(0xFFFFFFFFu);
  EXPECT_EQ(SendOne(&done)->GetId(), 0xFFFFFFFFu);
  EXPECT_EQ(SendOne(&done)->GetId(), 1u);
}

TEST_F(NetMgrTest, ResultsAreDeliveredOnlyWhileInitialised) {
  Make();
  int done = 0;
  SendOne(&done);
  wiretest::RecordingSdk::Sent early = sdk_.Last();
  // The manager exists but Initialize has not run. The answer is dropped without calling the
  // handler, and its entry stays in the table, which is why one request is still pending.
  early.callback->didReceviedData(std::make_shared<LyrnData>("r"), LyrnErrorInfos());
  loop_->RunDue();
  EXPECT_EQ(done, 0);
  EXPECT_EQ(mgr_->PendingCount(), 1u) << "a dropped result leaves its request in the table";

  EXPECT_EQ(mgr_->Initialize(), 1);
  // A second Initialize without an Uninitialize between them returns 0, while the first returned
  // 1.
  EXPECT_EQ(mgr_->Initialize(), 0);
  SendOne(&done);
  wiretest::RecordingSdk::Sent late = sdk_.Last();
  mgr_->Uninitialize();
  EXPECT_EQ(mgr_->PendingCount(), 0u);
  EXPECT_EQ(mgr_->Initialize(), 1);
  // The saved record still holds the callback, so an answer can arrive after the table was
  // emptied. The manager is initialised again by now, which leaves the missing table entry as the
  // reason the handler stays silent.
  late.callback->didReceviedData(std::make_shared<LyrnData>("r"), LyrnErrorInfos());
  loop_->RunDue();
  EXPECT_EQ(done, 0) << "the table was emptied: the result is ignored";
}

TEST_F(NetMgrTest, TheTransportStartsWithEveryInitializeAndStopsWithEveryUninitialize) {
  struct Transport : ILegacyTransport {
    bool Start(COmbrixNetMgr&) override {
      ++starts;
      return ok;
    }
    void Stop(COmbrixNetMgr&) override { ++stops; }
    int starts = 0, stops = 0;
    bool ok = true;
  };
  Make();
  auto transport = std::make_shared<Transport>();
  mgr_->SetLegacyTransport(transport);
  EXPECT_EQ(mgr_->Initialize(), 1);
  mgr_->Uninitialize();
  EXPECT_EQ(mgr_->Initialize(), 1);
  EXPECT_EQ(transport->starts, 2);
  // Two starts and one stop at this point: start, stop, start. The Uninitialize below makes the
  // second stop, and destroying the manager after the failed start makes the third.
  EXPECT_EQ(transport->stops, 1);
  mgr_->Uninitialize();
  transport->ok = false;
  // The transport refuses to start, so Initialize returns 0, yet IsInited answers 1. A caller
  // can't take that flag as proof of a running transport.
  EXPECT_EQ(mgr_->Initialize(), 0);
  EXPECT_EQ(mgr_->IsInited(), 1) << "a failed start leaves the flag set";
  mgr_.reset();
  EXPECT_EQ(transport->stops, 3) << "destruction stops it";
}

TEST_F(NetMgrTest, ALogReportGoesToTheTransportWithTheAccountNumber) {
  struct Transport : ILegacyTransport {
    bool Start(COmbrixNetMgr&) override { return true; }
    void Stop(COmbrixNetMgr&) override {}
    void ReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info) override {
      uins.push_back(uin);
      texts.push_back(info.text1);
    }
    std::vector<uint64_t> uins;
    std::vector<std::string> texts;
  };
  Make();
  auto transport = std::make_shared<Transport>();
  mgr_->SetLegacyTransport(transport);
  mgr_->SetUserYomo(4242);
  UploadLogInfo info;
  info.text1 = "crash";
  mgr_->ReportUploadLogInfo(info);
  // Clear sets the account number to 0 but doesn't hold reports back: the second one still reaches
  // the transport, with 0 in place of 4242. Neither report needs Initialize.
  mgr_->Clear();
  mgr_->ReportUploadLogInfo(info);
  EXPECT_EQ(transport->uins, std::vector<uint64_t>({4242, 0}));
  EXPECT_EQ(transport->texts, std::vector<std::string>({"crash", "crash"}));
}

TEST_F(NetMgrTest, KeySettersReachTheKeySettingsAndClearEmptiesThemWithTheAccountNumber) {
  Make();
  CNetKeySettings& keys = mgr_->GetKeySettings();
  mgr_->SetUserET(1);
  // The wide text is kept as UTF-8, so the single character U+00E9 reads back as the two bytes C3
  // A9.
  mgr_->SetUserClientKey(std::wstring(L"k\u00e9y"));
  mgr_->SetUserAgent(L"agent/2");
  const unsigned char first[] = {0x01, 0xFE};
  const unsigned char session[] = {'s', 'k'};
  // The two byte arrays are stored differently: the key 01 FE becomes the hex text "01FE", while
  // the session key's bytes become the characters "sk". The narrow signature set above is a
  // separate value and survives this call.
  EXPECT_EQ(mgr_->SetUserClientKey(77, first, 2, session, 2), 1);
  EXPECT_EQ(keys.GetIsUserET(), 1);
  EXPECT_EQ(keys.GetSignature(), "k\xc3\xa9y");
  EXPECT_EQ(keys.GetUserAgent(), "agent/2");
  EXPECT_EQ(keys.GetSignatureW(), L"01FE");
  EXPECT_EQ(keys.GetSkey(), L"sk");
  EXPECT_EQ(mgr_->GetSignature(), "k\xc3\xa9y");
  EXPECT_EQ(mgr_->GetSignatureW(), L"01FE");
  EXPECT_EQ(mgr_->GetKeyType(), 16u);
  // The key's uin is the account number.
  EXPECT_EQ(mgr_->GetUserUin(), 77u);
  uint64_t uin = 0;
  std::vector<unsigned char> sig, sk;
  mgr_->GetUserClientKey(&uin, &sig, &sk);
  EXPECT_EQ(uin, 77u);
  // The returned vector holds the four hex characters, not the two key bytes that were passed in.
  EXPECT_EQ(std::string(sig.begin(), sig.end()), "01FE");
  EXPECT_EQ(std::string(sk.begin(), sk.end()), "sk");

  mgr_->Clear();
  EXPECT_EQ(mgr_->GetIsUserET(), 0);
  EXPECT_EQ(mgr_->GetSignature(), "");
  EXPECT_EQ(mgr_->GetUserAgent(), "");
  EXPECT_EQ(mgr_->GetUserUin(), 0u);
  mgr_->GetUserClientKey(&uin, &sig, &sk);
  EXPECT_EQ(uin, 0u);
  EXPECT_EQ(mgr_->GetSkey(), L"sk") << "the session key is not the account's to clear";
}

TEST_F(NetMgrTest, AfterAReloginRequestOnlyANewKeyIsTakenAndItEndsTheRequest) {
  Make();
  const unsigned char key[] = {0xAB};
  const unsigned char renewed[] = {0xAC};
  EXPECT_EQ(mgr_->SetUserClientKey(1, key, 1, key, 1), 1);
  mgr_->OnRelogin();
  EXPECT_EQ(mgr_->GetReloginFlag(), 1);
  EXPECT_EQ(mgr_->GetKeySettings().GetRelogin(), 1);
  // While a relogin is pending, a key equal to the stored one is refused even for another uin: AB
  // comes again with uin 2, and uin 1 stays. The later call changes the key to AC with the same
  // session key, so the key decides, and accepting it clears the flag.
  EXPECT_EQ(mgr_->SetUserClientKey(2, key, 1, key, 1), 0);
  EXPECT_EQ(mgr_->GetUserUin(), 1u) << "a refused key changes nothing";
  EXPECT_EQ(mgr_->GetReloginFlag(), 1);
  EXPECT_EQ(mgr_->SetUserClientKey(3, renewed, 1, key, 1), 1);
  EXPECT_EQ(mgr_->GetReloginFlag(), 0);
  EXPECT_EQ(mgr_->GetUserUin(), 3u);
  EXPECT_EQ(mgr_->GetSignatureW(), L"AC");
}

// Only 1 or a missing file turns the switch on. A value such as 2 counts as off.
TEST_F(NetMgrTest, SwitchPortIsOnUnlessConfigIniSaysOtherwise) {
  struct Case {
    const char* ini;
    int expected;
  } cases[] = {{nullptr, 1},
               {"[Config]\nSwitchPort=1\n", 1},
               {"[Config]\nSwitchPort=0\n", 0},
               {"[Config]\nSwitchPort=2\n", 0}};
  for (const Case& c : cases) {
    std::string path = root_ + "/data/config.ini";
    std::remove(path.c_str());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // manager is made.
    if (c.ini) std::ofstream(path) << c.ini;
    Make();
    EXPECT_EQ(mgr_->CanSwitchPort(), c.expected) << (c.ini ? c.ini : "no file");
    mgr_.reset();
  }
}

TEST_F(NetMgrTest, SingletonsAndTheNetMgrPointerFollowTheManagersLife) {
  EXPECT_EQ(COmbrixNetMgr::GetSingletonPtr(), nullptr);
  EXPECT_EQ(GetNetMgr(), nullptr);
  Make();
  EXPECT_EQ(COmbrixNetMgr::GetSingletonPtr(), mgr_.get());
  EXPECT_EQ(GetNetMgr(), mgr_.get());
  // Making the manager also brings the CLyrnMgr singleton into being, and destroying it takes both
  // pointers back to null.
  EXPECT_NE(CLyrnMgr::GetSingletonPtr(), nullptr);
  EXPECT_EQ(mgr_->GetUserAgent(), "Yomo_Folder_Client");
  EXPECT_EQ(mgr_->GetAgent().kind, 1);
  EXPECT_EQ(mgr_->GetRetryCount(), 3u);
  EXPECT_EQ(mgr_->GetTimeOut(), 15000u);
  mgr_.reset();
  EXPECT_EQ(COmbrixNetMgr::GetSingletonPtr(), nullptr);
  EXPECT_EQ(CLyrnMgr::GetSingletonPtr(), nullptr);
  EXPECT_EQ(GetNetMgr(), nullptr);
  GUID guid{};
  void* out = nullptr;
  EXPECT_EQ(GetService(guid, &out), static_cast<long>(0x80004005L));
}

// The tick source is a plain function without a context argument, so the time it returns has to
// live in a global.
uint64_t g_tick = 0;
uint64_t FakeTick() { return g_tick; }

TEST_F(NetMgrTest, LoginRefreshesAreAtLeast120000MsApartAndOnlyWhileInitialised) {
  winplat::SetTickSourceForTesting(&FakeTick);
  g_tick = 900000000;
  Make();
  int fresh = 0;
  mgr_->SubscribeOnLoginFresh(
      [&](int) {
        ++fresh;
        return 0;
      },
      0);
  mgr_->OnUpdateSign();
  EXPECT_EQ(fresh, 0) << "not initialised";
  mgr_->Initialize();
  mgr_->OnUpdateSign();
  g_tick += 120000;
  mgr_->OnUpdateSign();
  g_tick += 1;
  mgr_->OnUpdateSign();
  mgr_->LoginFresh();
  // After Initialize, OnUpdateSign is called at 0, 120000 and 120001 ms. Two of these calls fire,
  // since the last two are only 1 ms apart. LoginFresh follows at once without waiting for an
  // interval and makes the third.
  EXPECT_EQ(fresh, 3);
  // The tick source is shared by the whole process, so it is put back for the tests that follow.
  winplat::SetTickSourceForTesting(nullptr);
}

struct Listener : IListener {
  void OnMessage(uint32_t id, void*) override { heard.push_back(id); }
  std::vector<uint32_t> heard;
};

TEST(MessageMgrTest, ListenersHearIdZeroOnEveryAddAndRemovalTakesTheFirstEntry) {
  Listener a, b;
  CMessageMgr* bus = CMessageMgr::GetInstance();
  bus->SendMessageW(9, nullptr);  // nobody listens
  bus->AddListener(&a);
  bus->AddListener(&b);
  // Adding a sends id 0 to a, and adding b sends it to both, which gives a two zeros and b one.
  EXPECT_EQ(a.heard, std::vector<uint32_t>({0, 0}));
  EXPECT_EQ(b.heard, std::vector<uint32_t>({0}));
  // Adding the same listener again makes a second entry, and DelListener takes away one of them.
  // With both entries left, a would hear 7 twice.
  bus->AddListener(&a);
  bus->DelListener(&a);
  a.heard.clear();
  b.heard.clear();
  bus->SendMessageW(7, nullptr);
  EXPECT_EQ(b.heard, std::vector<uint32_t>({7}));
  EXPECT_EQ(a.heard, std::vector<uint32_t>({7})) << "its second entry stays";
  // Both listeners are still entered by address and die with this scope, so the bus is released
  // first.
  CMessageMgr::Release();
}

}  // namespace
}  // namespace OmbrixNet
