// Requests as the UI sends them: the sync folder change (answered, then 23208 with sync_state
// 10 and the start-up; nothing for the folder already in use), a request that reaches the
// handler off the main loop (served there, and answered), the automatic sync interval, the
// paused query and the pause of an idle service, the reset mark honoured by the next start-up,
// an unsafe sync folder refused.
#include "service_harness.h"

#include <climits>
#include <fstream>
#include <thread>

#include "platform/ipc/IpcFrame.h"
#include "platform/win/ini_file.h"
#include "service/CommandFactory.h"
#include "service/GuidExaminer.h"
#include "service/SyncPathHelper.h"

using namespace service_test;
namespace fs = boost::filesystem;

namespace {

class Requests : public ServiceHarness {
 protected:
  size_t CountStates(uint64_t state) {
    size_t n = 0;
    for (uint64_t s : ui.StateSequence()) n += s == state ? 1 : 0;
    return n;
  }
};

class FakeKernel : public IKernelLink {
 public:
  boost::signals2::connection SubscribeOnSynchronizeIntervalFetched(
      const std::function<void(long)>& slot) override {
    return signal.connect(slot);
  }
  void GetUserTimeStamp() override { ++refreshes; }
  boost::signals2::signal<void(long)> signal;
  std::atomic<int> refreshes{0};
};

}  // namespace

TEST_F(Requests, APathChangeIsAnsweredThenNotifiedOnceAndStartsTheEngine) {
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = syncRoot;
  change.main_dir_key = "main-key";
  const ipc::CSyncPathChangeRsp rsp = Call(Ui()->m_cmdSyncPathChange, change);
  EXPECT_EQ(0, rsp.retcode);
  EXPECT_EQ("", rsp.retmsg);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.states.empty(); }));
  const ipc::CNotifySyncStateReq first = ui.Copy(ui.states).front();
  EXPECT_EQ(10u, first.sync_state);
  EXPECT_EQ(0, first.error);
  EXPECT_EQ(0u, first.patch_count);
  EXPECT_EQ("", first.err_msg);

  RunOn(MainLoop(), [] {});  // the start-up has run
  ASSERT_NE(nullptr, mirror->GetClient());
  EXPECT_EQ(UserWorkDir(), mirror->GetUserWorkDir());
  ASSERT_TRUE(lastSide);
  EXPECT_EQ("main-key", lastSide->started.mainDirKey);
  EXPECT_EQ("TVD_TAVSYNC", lastSide->started.clientCode);
  EXPECT_EQ("PC", lastSide->started.deviceWord);
  EXPECT_EQ(UserWorkDir() + "/temp", lastSide->started.tempDir);
  EXPECT_TRUE(fs::is_directory(UserWorkDir() + "/temp"));
  EXPECT_TRUE(fs::is_directory(UserWorkDir() + "/.kalder"));
  // The identity and the digest cache keep the account's low 32 bits.
  winplat::IniFile ini;
  ASSERT_TRUE(ini.Load(VurUrar::CGuidExaminer::IniPath(UserWorkDir())));
  EXPECT_EQ(L"7", ini.GetString(L"SyncID", L"UIN", L""));

  // The same folder again: answered, nothing restarts, no second notification.
  kalder::Client* client = mirror->GetClient();
  EXPECT_EQ(0, Call(Ui()->m_cmdSyncPathChange, change).retcode);
  RunOn(MainLoop(), [&] { mirror->TryTransportLog(); });  // a push, queued behind the request
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.pushes.empty(); }));
  EXPECT_EQ(301, ui.Copy(ui.pushes).front().push_type);
  EXPECT_EQ(1u, CountStates(10));
  EXPECT_EQ(client, mirror->GetClient());
}

// A sync folder that is empty, relative, climbs with ".." or holds a NUL is refused before any
// file call: the answer carries the invalid-path text, nothing is notified or restarted, and the
// folder in use stays.
TEST_F(Requests, AnUnsafeSyncFolderIsRefusedAndTheFolderInUseStays) {
  OpenSyncFolder();
  kalder::Client* client = mirror->GetClient();
  ASSERT_NE(nullptr, client);
  const std::string hostile[] = {"Sync Folder", "../Sync Folder", syncRoot + "/../elsewhere",
                                 syncRoot + std::string("\0/x", 3), ""};
  for (const std::string& path : hostile) {
    ipc::CSyncPathChangeReq change;
    change.new_sync_path = path;
    change.main_dir_key = "other-key";
    // Stops at the first path taken, before a later one could start an engine anywhere else.
    ASSERT_EQ(CSyncPathHelper::kInvalidPathText, Call(Ui()->m_cmdSyncPathChange, change).retmsg)
        << path;
    RunOn(MainLoop(), [] {});
    EXPECT_EQ(syncRoot, mirror->GetSyncRoot());
    EXPECT_EQ(UserWorkDir(), mirror->GetUserWorkDir());
    EXPECT_EQ(client, mirror->GetClient());
  }
  EXPECT_EQ(1u, CountStates(10));
  EXPECT_FALSE(fs::exists(tmp + "/elsewhere"));
  EXPECT_EQ("main-key", lastSide->started.mainDirKey);
}

// The channel delivers requests on the main loop; one that reaches the handler on another thread
// is still served there and answered through its own reply slot.
TEST_F(Requests, ARequestReceivedOffTheMainLoopIsServedOnItAndAnswered) {
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = syncRoot;
  ipc::MsgHead head;
  head.set_cmd(22219);
  head.set_seq(77);
  ipc::MsgBody body;
  ipc::PackReqBody(change, &body);

  std::promise<std::string> replied;
  boost::shared_ptr<CCommand> handedBack;
  std::thread other([&] {
    handedBack = mirror->OnDaemonServerPBReqCallBack(PBReplySlot([&](const std::string& message) {
                                                       replied.set_value(message);
                                                       return 1;
                                                     }),
                                                     head, body);
    if (handedBack) handedBack->Execute();  // as the channel runs what it gets
  });
  other.join();
  ASSERT_TRUE(handedBack);  // the channel does not answer "not served" itself

  ipc::MsgHead answerHead;
  ipc::MsgBody answerBody;
  ASSERT_TRUE(ipcframe::DecodeMessage(Await(replied.get_future()), &answerHead, &answerBody));
  EXPECT_EQ(0, answerHead.retcode());
  EXPECT_EQ(77u, answerHead.seq());
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.states.empty(); }));
  EXPECT_EQ(10u, ui.Copy(ui.states).front().sync_state);
  RunOn(MainLoop(), [] {});
  EXPECT_EQ(syncRoot, mirror->GetSyncRoot());
  EXPECT_NE(nullptr, mirror->GetClient());

  // An id this service does not serve stays with the channel's other subscribers.
  ipc::MsgHead quit;
  quit.set_cmd(22221);
  boost::shared_ptr<CCommand> none;
  std::thread([&] {
    none = mirror->OnDaemonServerPBReqCallBack(PBReplySlot([](const std::string&) { return 1; }),
                                               quit, body);
  }).join();
  EXPECT_FALSE(none);
}

TEST_F(Requests, TheSyncIntervalIsCarriedInSixtyFourBitsAndClamped) {
  struct Case {
    int64_t seconds;
    int64_t ms;
  };
  const Case cases[] = {{3600, 3600000},
                        {2147483, 2147483000},
                        {2147484, 2147483000},  // past what a 32-bit product holds
                        {4294968, 2147483000},  // would wrap to a small positive product
                        {LONG_MAX, 2147483000},
                        {0, 0},
                        {-1, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(c.ms, CTavlenMirror::IntervalMillis(c.seconds)) << c.seconds;
}

TEST_F(Requests, AnIntervalFetchedOnTheKernelsThreadIsAppliedOnTheMainLoop) {
  mirror->Shutdown();
  RunOn(MainLoop(), [] {});
  mirror.reset();
  auto kernel = std::make_shared<FakeKernel>();
  mirror = boost::make_shared<TestMirror>(MainLoop());
  std::shared_ptr<kalder::testing::MemoryRepository> repo = cloud;
  mirror->SetCloudSideFactory([repo] { return std::make_shared<MemoryCloudSide>(repo); });
  mirror->SetKernelLink(kernel);
  mirror->Init();
  // Before a sync folder: nothing to apply it to.
  std::thread([&] { kernel->signal(7200); }).join();
  OpenSyncFolder();
  // While the main loop is busy, the kernel's thread only hands the work over.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Block : CTask {
    std::shared_future<void> until;
    void Run() override { until.wait_for(kBound); }
  };
  Block* block = new Block;
  block->until = released;
  MainLoop()->PostTask(block, 0);
  std::thread([&] { kernel->signal(LONG_MAX); }).join();
  release.set_value();
  RunOn(MainLoop(), [] {});
  EXPECT_NE(nullptr, mirror->GetClient());
}

TEST_F(Requests, PausedIsReportedAndAnIdlePauseTellsTheUi) {
  EXPECT_EQ(
      0u, Call(Ui()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).is_sync_paused);  // no folder yet
  OpenSyncFolder();
  // Wait for the first run to end, so that the service is idle.
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  EXPECT_EQ(0u, Call(Ui()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).is_sync_paused);
  Call(Ui()->m_cmdSyncPause, ipc::CSyncPauseReq());
  EXPECT_EQ(1u, Call(Ui()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).is_sync_paused);
  ASSERT_TRUE(ui.WaitFor([&] {
    for (const auto& s : ui.states)
      if (s.sync_state == 8 && s.isCanceled && s.error == 10000) return true;
    return false;
  }));
  const CTavlenMirror::RunState state = mirror->GetRunState();
  EXPECT_EQ(1, state.stopped);
  EXPECT_EQ(0, state.syncTimes);
  // Start with a count of one: one run, then the series ends with 23204.
  ipc::CSyncStartReq start;
  start.sync_times = 1;
  Call(Ui()->m_cmdSyncStart, start);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.stops.empty(); }));
  const ipc::CNotifySyncStopReq stop = ui.Copy(ui.stops).back();
  EXPECT_EQ(1u, stop.has_sync_times);
  EXPECT_EQ(1, mirror->GetRunState().stopped);
}

TEST_F(Requests, AResetMarkEmptiesTheAccountFolderAtTheNextStartUp) {
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  std::ofstream(UserWorkDir() + "/temp/leftover") << "x";
  ipc::CResetSyncReq reset;
  Call(Ui()->m_cmdResetSync, reset);
  EXPECT_TRUE(VurUrar::CGuidExaminer::ReadResetFlag(UserWorkDir()));
  EXPECT_EQ(1u, Call(Ui()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).is_sync_paused);

  // Another folder and back: the start-up for it honours the mark.
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = tmp + "/Other";
  fs::create_directories(change.new_sync_path);
  Call(Ui()->m_cmdSyncPathChange, change);
  change.new_sync_path = syncRoot;
  Call(Ui()->m_cmdSyncPathChange, change);
  RunOn(MainLoop(), [] {});
  EXPECT_FALSE(fs::exists(UserWorkDir() + "/temp/leftover"));
  EXPECT_FALSE(VurUrar::CGuidExaminer::ReadResetFlag(UserWorkDir()));
  EXPECT_FALSE(mirror->IsResetBaselinePending());  // taken by the new client
  EXPECT_NE(nullptr, mirror->GetClient());
}

TEST_F(Requests, ACountedStartRunsThatManyTimesThenTellsTheUiTheSeriesEnded) {
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  Call(Ui()->m_cmdSyncStop, ipc::CSyncStopReq());
  ASSERT_TRUE(ui.WaitFor([&] { return mirror->GetRunState().stopped == 1; }) ||
              mirror->GetRunState().stopped == 1);
  const size_t endsBefore = ui.Copy(ui.ends).size();
  ipc::CSyncStartReq start;
  start.sync_times = 2;
  Call(Ui()->m_cmdSyncStart, start);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.stops.empty(); }));
  const auto ends = ui.Copy(ui.ends);
  ASSERT_EQ(endsBefore + 2, ends.size());
  EXPECT_EQ(1u, ends[endsBefore].sync_sequence);
  EXPECT_EQ(2u, ends[endsBefore + 1].sync_sequence);
  EXPECT_EQ(ends[endsBefore].total_sync_sequence + 1, ends[endsBefore + 1].total_sync_sequence);
  const ipc::CNotifySyncStopReq stop = ui.Copy(ui.stops).back();
  EXPECT_EQ(2u, stop.has_sync_times);
  EXPECT_EQ(ends.back().total_sync_sequence, stop.total_has_sync_times);
  const CTavlenMirror::RunState state = mirror->GetRunState();
  EXPECT_EQ(0, state.syncSequence);
  EXPECT_EQ(0, state.syncTimes);
  EXPECT_EQ(1, state.stopped);
}

TEST_F(Requests, AFailedPathIsReportedUnderTheSyncFolderInLowerCase) {
  std::ofstream(syncRoot + "/Plan.TXT") << "plan";
  cloud->failNext(kalder::kOpPush, kalder::Error(21000005), kalder::FilePath(L"Plan.TXT"), 100);
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  const auto states = ui.Copy(ui.states);
  const ipc::CNotifySyncStateReq* last = nullptr;
  for (const auto& s : states)
    if (s.sync_state == 8) last = &s;
  ASSERT_NE(nullptr, last);
  EXPECT_NE(0, last->error);
  std::string expected = syncRoot + "/plan.txt";
  for (char& c : expected)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  EXPECT_EQ(std::vector<std::string>{expected}, last->errleftDiffPaths);
  bool failedFile = false;
  for (const auto& f : ui.Copy(ui.files))
    failedFile |= f.file_name == "plan.txt" && f.state == 4 && f.error_code != 0;
  EXPECT_TRUE(failedFile);
}

// Ids whose handlers have nothing to do still get an answer with code 0; an id the service
// does not know is left to the channel, which answers that nobody serves it.
TEST_F(Requests, EveryIdOfTheFactoryIsAnsweredAndOthersAreNot) {
  EXPECT_EQ(21u, sizeof(CTavlenMirrorCommandFactory::kServedIds) / sizeof(unsigned int));
  auto mgr = Ui();
  EXPECT_EQ(0,
            Call(mgr->Member<IPCClientCMD<22217, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp>>(),
                 ipc::CSyncStateGetReq())
                .retcode);
  const ipc::CSyncTotalProgressGetRsp progress =
      Call(mgr->Member<
               IPCClientCMD<22225, ipc::CSyncTotalProgressGetReq, ipc::CSyncTotalProgressGetRsp>>(),
           ipc::CSyncTotalProgressGetReq());
  EXPECT_EQ(0, progress.retcode);
  EXPECT_EQ(0u, progress.upload_count);
  EXPECT_TRUE(progress.curr_download_file_list.empty());
  ipc::CSyncSettingsReq settings;
  settings.recycle_mode = true;
  EXPECT_EQ(0,
            Call(mgr->Member<IPCClientCMD<22235, ipc::CSyncSettingsReq, ipc::CSyncSettingsRsp>>(),
                 settings)
                .retcode);
  EXPECT_EQ(kNotServed,
            Call(mgr->Member<IPCClientCMD<22299, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp>>(),
                 ipc::CSyncStateGetReq())
                .retcode);
}
