// A sync that waits for an answer to a large change, as the service keeps it: the state request
// (22217) gives the wait to a client that connects later and forgets it once answered; an answer
// with no sync waiting is refused and pauses nothing; every pause and resume a request makes is
// told to all clients (23220); the per-file notices of a move and of a keep-both carry the
// paths a person needs.
#include "service_harness.h"

#include "kalderCore/public/sync/FileInfo.h"
#include "kalderCore/public/sync/Patch.h"

using namespace service_test;
namespace fs = boost::filesystem;

namespace {

typedef IPCClientCMD<22217, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp> StateCmd;

class WaitingAnswer : public ServiceHarness {
 protected:
  ipc::CSyncStateGetRsp State() { return Call(Ui()->Member<StateCmd>(), ipc::CSyncStateGetReq()); }
  ipc::CSyncInterruptResultRsp Answer(bool go) {
    ipc::CSyncInterruptResultReq answer;
    answer.msgType = CTavlenMirror::kFluctuationMsgType;
    answer.continue_ = go;
    return Call(Ui()->m_cmdSyncInterruptResult, answer);
  }
  uint32_t Paused() {
    return Call(Ui()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).is_sync_paused;
  }
  // The folder synced with 12 files, then 11 of them removed on the cloud side: the next run
  // waits for an answer.
  void StartAWait() {
    for (int i = 0; i < 12; ++i)
      cloud->putFile(kalder::FilePath(L"f" + std::to_wstring(i) + L".txt"), "body");
    OpenSyncFolder();
    ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
    for (int i = 0; i < 11; ++i)
      cloud->removePath(kalder::FilePath(L"f" + std::to_wstring(i) + L".txt"));
    cloud->notifyAll();
    Call(Ui()->m_cmdSyncStartImmediately, ipc::CSyncStartImmediatelyReq());
    ASSERT_TRUE(ui.WaitFor([&] { return !ui.interrupts.empty(); }));
  }
};

TEST_F(WaitingAnswer, AnAnswerThatNoSyncWaitsForIsRefusedAndPausesNothing) {
  // Before any folder, and with a folder whose syncs ask nothing.
  EXPECT_EQ(CTavlenMirror::kNoSyncWaits, Answer(false).retcode);
  cloud->putFile(kalder::FilePath(L"a.txt"), "a");
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  for (bool go : {false, true}) {
    const ipc::CSyncInterruptResultRsp r = Answer(go);
    EXPECT_EQ(CTavlenMirror::kNoSyncWaits, r.retcode);
    EXPECT_EQ("no sync waits for an answer to a large change", r.retmsg);
  }
  EXPECT_EQ(0u, Paused());
  const ipc::CSyncStateGetRsp state = State();
  EXPECT_EQ(0, state.retcode);
  EXPECT_FALSE(state.waiting);
  EXPECT_EQ(0u, state.is_sync_paused);
  EXPECT_TRUE(ui.Copy(ui.pauses).empty());
}

TEST_F(WaitingAnswer, TheWaitIsGivenToWhoeverAsksUntilItIsAnsweredAndEveryPauseIsTold) {
  ASSERT_NO_FATAL_FAILURE(StartAWait());
  const ipc::CNotifySyncInterruptReq told = ui.Copy(ui.interrupts).front();
  ipc::CSyncStateGetRsp state = State();
  ASSERT_TRUE(state.waiting);
  EXPECT_EQ(0u, state.is_sync_paused);
  EXPECT_EQ(ui.Copy(ui.begins).back().sync_sequence, state.sync_sequence);
  EXPECT_EQ(told.fluctuated_count, state.waiting_interrupt.fluctuated_count);
  EXPECT_EQ(told.baseline_count, state.waiting_interrupt.baseline_count);
  EXPECT_EQ(told.right_diff_info.size(), state.waiting_interrupt.right_diff_info.size());

  // "stop": the run is cancelled, the engine paused and every client told; nothing waits now.
  EXPECT_EQ(0, Answer(false).retcode);
  ASSERT_TRUE(ui.WaitFor([&] { return ui.pauses.size() == 1; }));
  EXPECT_EQ(1u, ui.Copy(ui.pauses).back().is_sync_paused);
  state = State();
  EXPECT_FALSE(state.waiting);
  EXPECT_EQ(1u, state.is_sync_paused);
  EXPECT_EQ(CTavlenMirror::kNoSyncWaits, Answer(false).retcode) << "answered once only";
  EXPECT_TRUE(fs::exists(syncRoot + "/f0.txt"));

  // Resumed: told, and the same change is asked about again.
  Call(Ui()->m_cmdSyncResume, ipc::CSyncResumeReq());
  ASSERT_TRUE(ui.WaitFor([&] { return ui.pauses.size() == 2; }));
  EXPECT_EQ(0u, ui.Copy(ui.pauses).back().is_sync_paused);
  ASSERT_TRUE(ui.WaitFor([&] { return ui.interrupts.size() == 2; }));
  EXPECT_TRUE(State().waiting);
  // A pause while it waits ends the wait too; resuming asks again.
  Call(Ui()->m_cmdSyncPause, ipc::CSyncPauseReq());
  EXPECT_FALSE(State().waiting);
  Call(Ui()->m_cmdSyncResume, ipc::CSyncResumeReq());
  ASSERT_TRUE(ui.WaitFor([&] { return ui.interrupts.size() == 3; }));
  EXPECT_EQ(4u, ui.Copy(ui.pauses).size());

  // "continue": the run applies, nothing waits, no pause.
  const size_t ends = ui.Copy(ui.ends).size();
  EXPECT_EQ(0, Answer(true).retcode);
  ASSERT_TRUE(ui.WaitFor([&] { return ui.ends.size() > ends; }));
  EXPECT_FALSE(State().waiting);
  EXPECT_FALSE(fs::exists(syncRoot + "/f0.txt"));
  EXPECT_EQ(4u, ui.Copy(ui.pauses).size());
  // A resume of a folder that is not paused changes nothing and tells nothing.
  Call(Ui()->m_cmdSyncResume, ipc::CSyncResumeReq());
  EXPECT_EQ(4u, ui.Copy(ui.pauses).size());
}

kalder::FileInfoPtr File(const std::wstring& path) {
  kalder::FileInfoFields f;
  f.path = kalder::FilePath(path);
  f.type = 'R';
  f.size = 5;
  return kalder::MutableFileInfo::create(f);
}

TEST_F(WaitingAnswer, AMoveAndAKeepBothSayWhereFromWhereToAndWhichCopy) {
  OpenSyncFolder();
  // A move on the drive applied here: its path is the old one, as the local item still has it.
  kalder::_patch_result move;
  move.patch = kalder::PatchInfoStruct::create('R', '~', 'P', File(L"a/x.txt"), File(L"b/x.txt"),
                                               File(L"a/x.txt"), File(L"a/x.txt"));
  mirror->onApplyOne(move);
  kalder::_patch_result both;
  both.patch = kalder::PatchInfoStruct::create('L', '#', 'P', File(L"r.txt"), File(L"r.txt"),
                                               nullptr, nullptr);
  both.copyInfo = File(L"r (2).txt");
  mirror->onApplyOne(both);
  ASSERT_TRUE(ui.WaitFor([&] { return ui.files.size() == 2; }));
  const auto files = ui.Copy(ui.files);
  EXPECT_EQ(syncRoot + "/a/", files[0].file_path);
  EXPECT_EQ(syncRoot + "/a/x.txt", files[0].moved_from);
  EXPECT_EQ(syncRoot + "/b/x.txt", files[0].moved_to);
  EXPECT_EQ("", files[0].copy_path);
  EXPECT_EQ(syncRoot + "/r (2).txt", files[1].copy_path);
  EXPECT_EQ("", files[1].moved_from);
}

}  // namespace
