// The shell channel end to end, as the file manager's extension speaks it: item states (24201)
// and the sync folder with its entries (24203) answered by the service's own handlers.  This
// program reaches those handlers only through the channel, so it shows that a program linking
// the service library gets them without naming them.
#include <fstream>

#include "service/tests/service_harness.h"

namespace service_test {
namespace {

// The extension's end of the shell channel.
class ShellClientMgr : public CIpcClientMgrBase {
 public:
  ShellClientMgr() : CIpcClientMgrBase("IpcShellClientTest", ShellEndpointNames().ToConfig()) {}
  ~ShellClientMgr() override { Shutdown(); }
};

typedef IPCClientCMD<24201, ipc::CGetItemStatusReq, ipc::CGetItemStatusRsp> ItemStatusCmd;
typedef IPCClientCMD<24203, ipc::CGetSyncDirReq, ipc::CGetSyncDirRsp> SyncDirCmd;

class ShellChannel : public ServiceHarness {
 protected:
  void SetUp() override {
    ServiceHarness::SetUp();
    // Made after the harness has pointed the runtime folder at the test's own.
    shellServer.reset(new CIpcTavlenDaemonShellServerProxy);
    std::promise<int> ready;
    shellServer->Init(MainLoop(), [&](int code) { ready.set_value(code); });
    ASSERT_EQ(0, Await(ready.get_future()));
    mirror->BindTavlenDaemonShellServerOnPBReqCallBack();

    shellEnd = boost::make_shared<ShellClientMgr>();
    shellEnd->SetReplyLoop(uiThread.GetMsgLoop());
    std::promise<int> connected;
    shellEnd->ConnectLoginSlot([&](int code) { connected.set_value(code); });
    shellEnd->Connect(false);
    ASSERT_EQ(0, Await(connected.get_future()));
  }

  void TearDown() override {
    // The facade goes first, while both ends of the shell channel still stand.
    if (mirror) {
      mirror->Shutdown();
      RunOn(MainLoop(), [] {});
      mirror.reset();
    }
    shellEnd.reset();
    shellServer.reset();
    ServiceHarness::TearDown();
  }

  std::unique_ptr<CIpcTavlenDaemonShellServerProxy> shellServer;
  boost::shared_ptr<ShellClientMgr> shellEnd;
};

TEST_F(ShellChannel, ItemStatesAndTheSyncFolderComeFromTheServiceThroughTheShellChannel) {
  std::ofstream(syncRoot + "/synced.txt") << "synced";
  std::ofstream(tmp + "/outside.txt") << "outside";
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  ASSERT_TRUE(cloud->has(L"synced.txt"));

  ipc::CGetItemStatusReq req;
  req.items.resize(2);
  req.items[0].path_name = syncRoot + "/synced.txt";
  req.items[1].path_name = tmp + "/outside.txt";
  const ipc::CGetItemStatusRsp states = Call(shellEnd->Member<ItemStatusCmd>(), req);
  EXPECT_EQ(0, states.retcode);
  ASSERT_EQ(1u, states.items.size());
  EXPECT_EQ(syncRoot + "/synced.txt", states.items[0].path_name);
  EXPECT_EQ(1, states.items[0].type);
  EXPECT_EQ(2, states.items[0].status);

  const ipc::CGetSyncDirRsp dir = Call(shellEnd->Member<SyncDirCmd>(), ipc::CGetSyncDirReq());
  EXPECT_EQ(0, dir.retcode);
  EXPECT_EQ(syncRoot, dir.path_name);
  bool fileSeen = false;
  for (const ipc::CItemInfo& item : dir.items)
    fileSeen |= item.path_name == syncRoot + "/synced.txt" && item.type == 1 && item.status == 2;
  EXPECT_TRUE(fileSeen);
}

}  // namespace
}  // namespace service_test
