// Requests as the UI sends them: the sync folder change (answered, then 23208 with sync_state
// 10 and the start-up; nothing for the folder already in use), a request that reaches the
// handler off the main loop (served there, and answered), the automatic sync interval, the
// paused query and the pause of an idle service, the reset mark honoured by the next start-up,
// an unsafe sync folder refused, a folder near another instance's refused, a folder change whose
// check waits on a recorded folder that does not answer, while the status is answered.
#include "service_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <future>
#include <thread>

#include "platform/drivesdk/OrbiDownloadSDK.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "common/SyncFolderList.h"
#include "platform/win/ini_file.h"
#include "service/CommandFactory.h"
#include "service/GuidExaminer.h"
#include "service/SyncPathHelper.h"

using namespace service_test;
namespace fs = boost::filesystem;

namespace {

class Requests : public ServiceHarness {
 protected:
  // Another folder and back: the start-up runs again for the sync folder.
  void OpenSyncFolderAgain() {
    ipc::CSyncPathChangeReq change;
    change.new_sync_path = tmp + "/Other";
    fs::create_directories(change.new_sync_path);
    Call(Ui()->m_cmdSyncPathChange, change);
    change.new_sync_path = syncRoot;
    Call(Ui()->m_cmdSyncPathChange, change);
    RunOn(MainLoop(), [] {});
  }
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

// A folder that lies inside, holds or is the folder another instance of the user syncs is refused
// with a line that names both, for the requester to show: nothing of it is made and the folder in
// use stays.  A folder beside it is taken; this instance may not move into a folder inside its
// own, nor onto one holding it.
TEST_F(Requests, AFolderNearAnotherInstancesFolderIsRefusedAndNothingOfItIsMade) {
  const std::string base = fs::canonical(tmp).string();
  const std::string theirs = base + "/Outer/Theirs", theirData = base + "/their-data";
  fs::create_directories(theirs);
  fs::create_directories(theirData);
  std::string why;
  VurUrar::CSyncFolderList list(VurUrar::CSyncFolderList::DefaultFolder(&why));
  ASSERT_EQ(VurUrar::CSyncFolderList::kFree, list.Take(theirData, theirs, &why)) << why;
  fs::create_directory_symlink(theirs, base + "/link");
  fs::create_directory_symlink(theirs + "/Later", base + "/dangling");
  OpenSyncFolder();
  kalder::Client* client = mirror->GetClient();
  ASSERT_NE(nullptr, client);

  // Their sync does not run: it kept the folder when it last ran.
  const std::string byDefault =
      "the default sync of this user (the desktop application's, and the main job's on its "
      "default folder) kept";
  const std::string release =
      " (to release it, give that sync another folder: 更改目录 in the application, or "
      "`tavlenctl start OTHER`)";
  const std::string keeps = ", which " + byDefault + " when it last ran" + release;
  struct Case {
    const char* name;
    std::string folder;
    std::string line;
  };
  const Case cases[] = {
      {"inside", theirs + "/Mine", "cannot sync " + theirs + "/Mine: it lies inside " + theirs +
                                       keeps},
      {"holding it", base + "/Outer", "cannot sync " + base + "/Outer: it holds " + theirs + keeps},
      {"the same through a link", base + "/link",
       "cannot sync " + theirs + ": " + byDefault + " it when it last ran" + release},
      {"inside, through a link whose target is not made yet", base + "/dangling",
       "cannot sync " + theirs + "/Later: it lies inside " + theirs + keeps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ipc::CSyncPathChangeReq change;
    change.new_sync_path = c.folder;
    change.main_dir_key = "other-key";
    const ipc::CSyncPathChangeRsp rsp = Call(Ui()->m_cmdSyncPathChange, change);
    EXPECT_EQ(VurUrar::CSyncFolderList::kRefusedCode, rsp.retcode);
    EXPECT_EQ(c.line, rsp.retmsg);
    RunOn(MainLoop(), [] {});
    EXPECT_EQ(syncRoot, mirror->GetSyncRoot());
    EXPECT_EQ(client, mirror->GetClient());
  }
  EXPECT_FALSE(fs::exists(theirs + "/Mine"));
  EXPECT_FALSE(fs::exists(theirs + "/.kalder"));
  EXPECT_FALSE(fs::exists(base + "/Outer/.kalder"));
  EXPECT_FALSE(fs::exists(theirs + "/Later"));
  EXPECT_EQ(1u, CountStates(10));
  EXPECT_EQ("main-key", lastSide->started.mainDirKey);

  // Beside it, though its name starts the same: taken.
  const std::string beside = base + "/Outer/TheirsToo";
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = beside;
  EXPECT_EQ(0, Call(Ui()->m_cmdSyncPathChange, change).retcode);
  RunOn(MainLoop(), [] {});
  EXPECT_EQ(beside, mirror->GetSyncRoot());
  // A folder inside this instance's own is not: the sync would upload the files it holds a
  // second time.  It goes on with its folder, which it still keeps.
  change.new_sync_path = beside + "/Inner";
  const ipc::CSyncPathChangeRsp rsp = Call(Ui()->m_cmdSyncPathChange, change);
  EXPECT_EQ(VurUrar::CSyncFolderList::kRefusedCode, rsp.retcode);
  EXPECT_EQ(0u, rsp.retmsg.find("cannot sync " + beside + "/Inner: it lies inside " + beside +
                                ", which "))
      << rsp.retmsg;
  EXPECT_NE(std::string::npos, rsp.retmsg.find(" (to move it, choose a folder that neither holds "
                                                "nor lies inside " + beside +
                                                "; it goes on syncing " + beside + ")"))
      << rsp.retmsg;
  RunOn(MainLoop(), [] {});
  EXPECT_EQ(beside, mirror->GetSyncRoot());
  EXPECT_FALSE(fs::exists(beside + "/Inner"));
  EXPECT_EQ(VurUrar::CSyncFolderList::kTaken, list.Check(theirData, beside + "/x", &why));
}

// One folder, many spellings: a trailing or doubled '/', a "." component or a link to the folder
// in use change nothing (no restart, no identity reset that would empty the work folder).
TEST_F(Requests, TheSameFolderByAnotherSpellingChangesNothing) {
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  kalder::Client* client = mirror->GetClient();
  ASSERT_NE(nullptr, client);
  std::ofstream(UserWorkDir() + "/recycle/kept.txt") << "recycled";
  ASSERT_EQ(0, symlink(syncRoot.c_str(), (tmp + "/Alias").c_str()));
  const std::string folderName = fs::path(syncRoot).filename().string();
  for (const std::string& spelling :
       {syncRoot + "/", syncRoot + "//", tmp + "//" + folderName, tmp + "/./" + folderName + "/.",
        tmp + "/Alias", tmp + "/Alias/"}) {
    ipc::CSyncPathChangeReq change;
    change.new_sync_path = spelling;
    change.main_dir_key = "main-key";
    EXPECT_EQ(0, Call(Ui()->m_cmdSyncPathChange, change).retcode) << spelling;
    RunOn(MainLoop(), [] {});
    EXPECT_EQ(syncRoot, mirror->GetSyncRoot()) << spelling;
    EXPECT_EQ(client, mirror->GetClient()) << spelling;
  }
  EXPECT_EQ(1u, CountStates(10));
  EXPECT_TRUE(fs::exists(UserWorkDir() + "/recycle/kept.txt"));
}

// A folder named first without its main dir key gets the key when the same folder is named
// again with it; the same key once more restarts nothing.
TEST_F(Requests, KeysThatDifferForTheSameFolderAreApplied) {
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = syncRoot;
  Call(Ui()->m_cmdSyncPathChange, change);
  RunOn(MainLoop(), [] {});
  ASSERT_TRUE(lastSide);
  EXPECT_EQ("", lastSide->started.mainDirKey);

  change.main_dir_key = "main-key";
  Call(Ui()->m_cmdSyncPathChange, change);
  RunOn(MainLoop(), [] {});
  EXPECT_EQ("main-key", lastSide->started.mainDirKey);
  ASSERT_NE(nullptr, mirror->GetClient());

  kalder::Client* client = mirror->GetClient();
  std::shared_ptr<MemoryCloudSide> side = lastSide;
  Call(Ui()->m_cmdSyncPathChange, change);
  change.main_dir_key.clear();  // no key: the one in use stays
  Call(Ui()->m_cmdSyncPathChange, change);
  RunOn(MainLoop(), [] {});
  EXPECT_EQ(client, mirror->GetClient());
  EXPECT_EQ(side, lastSide);
  EXPECT_EQ("main-key", lastSide->started.mainDirKey);
}

// A ".kalder" that is a link makes the daemon refuse the folder: it keeps no state through the
// link, and neither the identity check nor a reset mark empties the folder it points to.
TEST_F(Requests, AWorkFolderThatIsALinkIsRefusedAndNothingOutsideIsTouched) {
  const std::string outside = tmp + "/outside";
  const std::string foreign = outside + "/4294967303";
  fs::create_directories(foreign + "/recycle");
  std::ofstream(foreign + "/recycle/precious.txt") << "keep";
  std::ofstream(foreign + "/guid.ini") << "[SyncID]\nGUID={someone-else}\nLocalPath=/x\nUIN=9\n"
                                       << "[RESET]\nreset=1\n";
  ASSERT_EQ(0, symlink(outside.c_str(), (syncRoot + "/.kalder").c_str()));
  OpenSyncFolder();
  EXPECT_EQ(nullptr, mirror->GetClient());
  EXPECT_TRUE(ui.WaitFor([&] {
    for (const auto& s : ui.states)
      if (s.sync_state == 8 && s.error == 10000) return true;
    return false;
  }));
  EXPECT_TRUE(fs::exists(foreign + "/recycle/precious.txt"));
  EXPECT_FALSE(fs::exists(foreign + "/temp"));
  EXPECT_FALSE(fs::exists(foreign + "/.kalder"));

  // A link put in place of the account's work folder while another folder is in use: the next
  // start-up refuses the folder, and a reset mark is not written through the link.
  fs::remove(syncRoot + "/.kalder");
  OpenSyncFolderAgain();
  ASSERT_NE(nullptr, mirror->GetClient());
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  ipc::CSyncPathChangeReq away;
  away.new_sync_path = tmp + "/Other";
  Call(Ui()->m_cmdSyncPathChange, away);
  RunOn(MainLoop(), [] {});
  fs::rename(UserWorkDir(), tmp + "/moved-away");
  ASSERT_EQ(0, symlink(foreign.c_str(), UserWorkDir().c_str()));
  std::ofstream(foreign + "/guid.ini", std::ios::trunc) << "[SyncID]\nUIN=9\n";
  away.new_sync_path = syncRoot;
  Call(Ui()->m_cmdSyncPathChange, away);
  RunOn(MainLoop(), [] {});
  EXPECT_EQ(nullptr, mirror->GetClient());
  Call(Ui()->m_cmdResetSync, ipc::CResetSyncReq());
  EXPECT_FALSE(VurUrar::CGuidExaminer::ReadResetFlag(foreign));
  OpenSyncFolderAgain();
  EXPECT_EQ(nullptr, mirror->GetClient());
  EXPECT_TRUE(fs::exists(foreign + "/recycle/precious.txt"));
  EXPECT_FALSE(fs::exists(foreign + "/temp"));
}

// A proxy change reaches the network manager at once and the cloud side at the next start-up;
// a history deletion empties the engine's sync history.
TEST_F(Requests, TheProxyGoesToTheNetworkAndTheCloudSideAndTheHistoryCanBeDeleted) {
  std::vector<std::wstring> seen;
  auto connection = net->SubscribeOnProxyChange(
      [&](VurUrar::ProxyConfig::_STPROXYOPTION& o) {
        seen = {std::to_wstring(o.type), o.url, o.port, o.user, o.password};
      },
      0);
  ipc::CProxyChangeReq proxy;
  proxy.type = 2;
  proxy.url = "proxy.example";
  proxy.port = "3128";
  proxy.user = "u";
  proxy.psw = "p\xC3\xA4ss";
  EXPECT_EQ(0, Call(Ui()->m_cmdProxyChange, proxy).retcode);
  EXPECT_EQ((std::vector<std::wstring>{L"2", L"proxy.example", L"3128", L"u", L"p\u00e4ss"}), seen);
  connection.disconnect();
  // The transfer SDKs have it at once, before any sync starts.
  EXPECT_EQ("proxy.example:3128",
            OrbiDownloadSingleton<OrbiDownloadSDK>::sharedInstance()->httpProxy());
  EXPECT_EQ("proxy.example:3128",
            OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance()->httpProxy());

  std::ofstream(syncRoot + "/h.txt") << "history";
  OpenSyncFolder();
  EXPECT_EQ((std::vector<std::wstring>{L"proxy.example", L"3128", L"u", L"p\u00e4ss"}),
            lastSide->proxy);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  ASSERT_TRUE(cloud->has(L"h.txt"));
  kalder::SyncHistory* history = mirror->GetClient()->history();
  ASSERT_NE(nullptr, history);
  RunOn(MainLoop(), [] {});
  EXPECT_LT(0u, history->size());
  typedef IPCClientCMD<22236, ipc::CDeleteHistoryReq, ipc::CDeleteHistoryRsp> DeleteHistoryCmd;
  EXPECT_EQ(0, Call(Ui()->Member<DeleteHistoryCmd>(), ipc::CDeleteHistoryReq()).retcode);
  EXPECT_EQ(0u, history->size());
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
  const PBReplySlot reply([](const std::string&) { return 1; });
  std::thread([&] { none = mirror->OnDaemonServerPBReqCallBack(reply, quit, body); }).join();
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
  kalder::Client* client = mirror->GetClient();
  ASSERT_NE(nullptr, client);
  const int64_t before = client->autoSyncInterval();
  EXPECT_EQ(3600000, before);
  std::thread([&] { kernel->signal(LONG_MAX); }).join();
  // Nothing reached the client from the kernel's thread.
  EXPECT_EQ(before, client->autoSyncInterval());
  release.set_value();
  RunOn(MainLoop(), [] {});
  EXPECT_EQ(client, mirror->GetClient());
  EXPECT_EQ(2147483000, client->autoSyncInterval());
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
  OpenSyncFolderAgain();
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

// A local change that fails is reported as a local path under the sync folder; a cloud change
// that fails as a cloud path, in the other list.  Both keep their spelling, as the UI shows them.
TEST_F(Requests, AFailedPathIsReportedInTheListOfItsSideAsItIsSpelt) {
  std::ofstream(syncRoot + "/Plan.TXT") << "plan";
  cloud->failNext(kalder::kOpPush, kalder::Error(21000005), kalder::FilePath(L"Plan.TXT"), 100);
  cloud->putFile(kalder::FilePath(L"Remote.DOC"), "from the cloud");
  cloud->failNext(kalder::kOpPull, kalder::Error(21000005), kalder::FilePath(L"Remote.DOC"), 100);
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  const auto states = ui.Copy(ui.states);
  const ipc::CNotifySyncStateReq* last = nullptr;
  for (const auto& s : states)
    if (s.sync_state == 8) last = &s;
  ASSERT_NE(nullptr, last);
  EXPECT_NE(0, last->error);
  EXPECT_EQ(std::vector<std::string>{syncRoot + "/Plan.TXT"}, last->errleftDiffPaths);
  EXPECT_EQ(std::vector<std::string>{"Remote.DOC"}, last->errRightDiffPaths);
  bool failedFile = false;
  for (const auto& f : ui.Copy(ui.files))
    failedFile |= f.file_path == syncRoot + "/" && f.file_name == "Plan.TXT" && f.state == 4 &&
                  f.error_code != 0;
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

// A recorded folder whose look does not answer (as one on a mount whose server was stopped)
// holds the folder change's check, never the request loop: the status is answered at once while
// the check waits, and the change, once its check ends, is applied and then answered.
TEST_F(Requests, AFolderChangeIsCheckedOffTheRequestLoopAndTheStatusIsAnsweredMeanwhile) {
  OpenSyncFolder();
  const std::string base = fs::canonical(tmp).string();
  const std::string stuck = base + "/Stuck", theirData = base + "/their-data",
                    far = base + "/Far", mark = base + "/looking", gate = base + "/gate";
  fs::create_directories(stuck);
  fs::create_directories(theirData);
  fs::create_directories(far);
  std::string why;
  VurUrar::CSyncFolderList list(VurUrar::CSyncFolderList::DefaultFolder(&why));
  ASSERT_EQ(VurUrar::CSyncFolderList::kFree, list.Take(theirData, stuck, &why)) << why;
  ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
  // The look at the stuck folder leaves a mark, then waits until the test opens the gate.
  struct Seam {
    Seam(const std::string& stuck, const std::string& mark, const std::string& gate) {
      VurUrar::CSyncFolderList::SetLookSeam(60000, [stuck, mark, gate](const std::string& path) {
        if (path != stuck) return;
        close(open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        close(open(gate.c_str(), O_RDONLY | O_CLOEXEC));
      });
    }
    ~Seam() { VurUrar::CSyncFolderList::SetLookSeam(0, nullptr); }
  } seam(stuck, mark, gate);

  auto changed = std::make_shared<std::promise<ipc::CSyncPathChangeRsp>>();
  std::future<ipc::CSyncPathChangeRsp> answered = changed->get_future();
  ipc::CSyncPathChangeReq change;
  change.new_sync_path = far;
  Ui()->m_cmdSyncPathChange(change, [changed](const ipc::CSyncPathChangeReq&,
                                              const ipc::CSyncPathChangeRsp& rsp) {
    changed->set_value(rsp);
  });
  bool looking = false;
  for (int i = 0; i < 5000 && !(looking = fs::exists(mark)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(looking);

  auto stated = std::make_shared<std::promise<int>>();
  std::future<int> state = stated->get_future();
  Ui()->Member<IPCClientCMD<22217, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp>>()(
      ipc::CSyncStateGetReq(),
      [stated](const ipc::CSyncStateGetReq&, const ipc::CSyncStateGetRsp& rsp) {
        stated->set_value(rsp.retcode);
      });
  const bool stateAnswered = state.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool changeAnswered = answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  // The gate opens whatever was seen, so that the check ends (once the look waits at it).
  for (int i = 0; looking && i < 5000; ++i) {
    const int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(stateAnswered);
  EXPECT_FALSE(changeAnswered);
  if (stateAnswered) {
    EXPECT_EQ(0, state.get());
  }

  ASSERT_EQ(std::future_status::ready, answered.wait_for(kBound));
  const ipc::CSyncPathChangeRsp rsp = answered.get();
  EXPECT_EQ(0, rsp.retcode);
  RunOn(MainLoop(), [] {});
  EXPECT_EQ(far, mirror->GetSyncRoot());
  EXPECT_EQ(VurUrar::CSyncFolderList::kTaken, list.Check(theirData, far + "/x", &why)) << why;
}
