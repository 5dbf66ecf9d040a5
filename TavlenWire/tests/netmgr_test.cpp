// The network manager: task ids, the life of the request table across Initialize and
// Uninitialize, the transport seam, settings from config.ini, and the small exports.
#include "TavlenWire/OmbrixNetMgr.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/tests/manual_loop.h"
#include "platform/win/clock.h"
#include "wire_test_env.h"

namespace OmbrixNet {
namespace {

class NetMgrTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = wiretest::UsePrivateRoot("wire_netmgr");
    loop_ = std::make_shared<looptest::ManualLoop>();
    CLyrnMgr::SetLyrnInstanceForTesting(&sdk_);
  }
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
  mgr_->SetNextTaskIdForTesting(0xFFFFFFFFu);
  EXPECT_EQ(SendOne(&done)->GetId(), 0xFFFFFFFFu);
  EXPECT_EQ(SendOne(&done)->GetId(), 1u);
}

TEST_F(NetMgrTest, ResultsAreDeliveredOnlyWhileInitialised) {
  Make();
  int done = 0;
  SendOne(&done);
  wiretest::RecordingSdk::Sent early = sdk_.Last();
  early.callback->didReceviedData(std::make_shared<LyrnData>("r"), LyrnErrorInfos());
  loop_->RunDue();
  EXPECT_EQ(done, 0);
  EXPECT_EQ(mgr_->PendingCount(), 1u) << "a dropped result leaves its request in the table";

  EXPECT_EQ(mgr_->Initialize(), 1);
  EXPECT_EQ(mgr_->Initialize(), 0);
  SendOne(&done);
  wiretest::RecordingSdk::Sent late = sdk_.Last();
  mgr_->Uninitialize();
  EXPECT_EQ(mgr_->PendingCount(), 0u);
  EXPECT_EQ(mgr_->Initialize(), 1);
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
  EXPECT_EQ(transport->stops, 1);
  mgr_->Uninitialize();
  transport->ok = false;
  EXPECT_EQ(mgr_->Initialize(), 0);
  EXPECT_EQ(mgr_->IsInited(), 1) << "a failed start leaves the flag set";
  mgr_.reset();
  EXPECT_EQ(transport->stops, 3) << "destruction stops it";
}

TEST_F(NetMgrTest, SwitchPortIsOnUnlessConfigIniSaysOtherwise) {
  struct Case {
    const char* ini;
    int expected;
  } cases[] = {{nullptr, 1}, {"[Config]\nSwitchPort=1\n", 1}, {"[Config]\nSwitchPort=0\n", 0}, {"[Config]\nSwitchPort=2\n", 0}};
  for (const Case& c : cases) {
    std::string path = root_ + "/data/config.ini";
    std::remove(path.c_str());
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

uint64_t g_tick = 0;
uint64_t FakeTick() { return g_tick; }

TEST_F(NetMgrTest, LoginRefreshesAreAtLeast120000MsApartAndOnlyWhileInitialised) {
  winplat::SetTickSourceForTesting(&FakeTick);
  g_tick = 900000000;
  Make();
  int fresh = 0;
  mgr_->SubscribeOnLoginFresh([&](int) { ++fresh; return 0; }, 0);
  mgr_->OnUpdateSign();
  EXPECT_EQ(fresh, 0) << "not initialised";
  mgr_->Initialize();
  mgr_->OnUpdateSign();
  g_tick += 120000;
  mgr_->OnUpdateSign();
  g_tick += 1;
  mgr_->OnUpdateSign();
  mgr_->LoginFresh();
  EXPECT_EQ(fresh, 3);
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
  EXPECT_EQ(a.heard, std::vector<uint32_t>({0, 0}));
  EXPECT_EQ(b.heard, std::vector<uint32_t>({0}));
  bus->AddListener(&a);
  bus->DelListener(&a);
  a.heard.clear();
  b.heard.clear();
  bus->SendMessageW(7, nullptr);
  EXPECT_EQ(b.heard, std::vector<uint32_t>({7}));
  EXPECT_EQ(a.heard, std::vector<uint32_t>({7})) << "its second entry stays";
  CMessageMgr::Release();
}

}  // namespace
}  // namespace OmbrixNet
