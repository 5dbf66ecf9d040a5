// The state request (22217) answers whether changes wait that no sync has taken up (a change the
// drive has reported waits as well as one noted on the disk) and what the last sync that ended
// did, for a client that missed its notices.
#include "service_harness.h"

using namespace service_test;

namespace {

typedef IPCClientCMD<22217, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp> StateCmd;

class StateAnswer : public ServiceHarness {
 protected:
  ipc::CSyncStateGetRsp State() { return Call(Ui()->Member<StateCmd>(), ipc::CSyncStateGetReq()); }
};

TEST_F(StateAnswer, AChangeTheDriveReportedAndNoSyncTookUpWaits) {
  cloud->putFile(kalder::FilePath(L"a.txt"), "synced");
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  // Paused, so that no sync takes the report up.
  Call(Ui()->m_cmdSyncPause, ipc::CSyncPauseReq());
  ASSERT_EQ(0, State().changes_waiting);

  cloud->putFile(kalder::FilePath(L"b.txt"), "written on another device");
  cloud->notify({kalder::RecursiveFilePath(kalder::FilePath(), -1)});
  const ipc::CSyncStateGetRsp state = State();
  EXPECT_EQ(0, state.retcode);
  // The drive names the folder, not the items: how many is not known.
  EXPECT_EQ(-1, state.changes_waiting);
}

TEST_F(StateAnswer, TellsTheLastSyncThatEndedWithItsCount) {
  EXPECT_EQ(0u, State().last_run_sequence) << "no sync has ended";
  cloud->putFile(kalder::FilePath(L"a.txt"), "one");
  cloud->putFile(kalder::FilePath(L"b.txt"), "two");
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  const ipc::CSyncStateGetRsp state = State();
  EXPECT_EQ(ui.ends.back().total_sync_sequence, state.last_run_sequence);
  EXPECT_EQ(8u, state.last_run_end.sync_state);
  EXPECT_EQ(2u, state.last_run_end.patch_count);
  EXPECT_EQ(0, state.last_run_end.error);
  EXPECT_GE(state.last_run_ended_ms_ago, 0);
  EXPECT_LT(state.last_run_ended_ms_ago, 600000);

  // A sync that finds nothing to do is the last one; the time of the last sync stays that of
  // the one that applied something, which only grows older.
  const size_t endsBefore = ui.ends.size();
  Call(Ui()->m_cmdSyncStartImmediately, ipc::CSyncStartImmediatelyReq());
  ASSERT_TRUE(ui.WaitFor([&] { return ui.ends.size() > endsBefore; }));
  const ipc::CSyncStateGetRsp later = State();
  EXPECT_EQ(ui.ends.back().total_sync_sequence, later.last_run_sequence);
  EXPECT_GT(later.last_run_sequence, state.last_run_sequence);
  EXPECT_EQ(0u, later.last_run_end.patch_count);
  EXPECT_GE(later.last_run_ended_ms_ago, state.last_run_ended_ms_ago);
}

}  // namespace
