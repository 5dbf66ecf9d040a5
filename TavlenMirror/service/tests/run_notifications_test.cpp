// What the UI is told about a run, received over the daemon channel: the resolve totals (23208
// state 5), the mass-change interrupt (23215) and the UI's answer to it, the initialisation
// progress (23205 type 0) and its failure, scan progress through the limiter, and the per-file
// notices (23212) gathered on their way to the UI.
#include "service_harness.h"

#include <map>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "kalderCore/public/sync/Patch.h"
#include "kalderCore/public/sync/SyncInfo.h"
#include "kalderCore/public/sync/StateBook.h"
#include "kalderCore/public/sync/Client.h"
#include "service/Notifications.h"

using namespace service_test;
namespace fs = boost::filesystem;

namespace {

kalder::FileInfoPtr File(const std::wstring& path, int64_t size, int type = 'R') {
  kalder::FileInfoFields f;
  f.path = kalder::FilePath(path);
  f.type = type;
  f.size = size;
  return kalder::MutableFileInfo::create(f);
}

kalder::PatchPtr Patch(int side, int operation, kalder::FileInfoPtr lp, kalder::FileInfoPtr rp,
                       kalder::FileInfoPtr lo = nullptr, kalder::FileInfoPtr ro = nullptr) {
  return kalder::PatchInfoStruct::create(side, operation, 'P', lp, rp, lo, ro);
}

class RunNotifications : public ServiceHarness {};

// Per-file notices wait for windowMs before they leave (restored afterwards).
class FileNotices : public ServiceHarness {
 protected:
  void SetUp() override {
    ServiceHarness::SetUp();
    kept = notify::FileInfoWindowMs();
  }
  void TearDown() override {
    notify::SetFileInfoWindowMs(kept);
    ServiceHarness::TearDown();
  }
  void Progress(const kalder::PatchPtr& patch, int64_t done) {
    kalder::_patch_status status(patch, 1, 1);
    status.currSize = done;
    mirror->onApplyUpdate(status);
  }
  void Result(const kalder::PatchPtr& patch) {
    kalder::_patch_result result;
    result.patch = patch;
    mirror->onApplyOne(result);
  }
  int kept = 0;
};

}  // namespace

TEST_F(RunNotifications, ResolveCompleteCarriesPatchCountFileSizeAndDiskGrowth) {
  const int64_t fiftyGiB = 50LL << 30;
  const std::vector<kalder::PatchPtr> patches = {
      Patch('R', '+', nullptr, File(L"new.bin", 100)),
      Patch('L', '#', File(L"both.txt", 50), File(L"both.txt", 40)),
      Patch('R', '-', nullptr, nullptr, File(L"gone.txt", 30), File(L"gone.txt", 30)),
      Patch('R', '+', nullptr, File(L"huge.iso", fiftyGiB)),  // counted, but no disk growth
  };
  mirror->onResolveComplete(kalder::Error(), patches);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.states.empty(); }));
  const ipc::CNotifySyncStateReq state = ui.Copy(ui.states).front();
  EXPECT_EQ(5u, state.sync_state);
  EXPECT_EQ(4u, state.patch_count);
  EXPECT_EQ(static_cast<uint64_t>(180 + fiftyGiB), state.total_file_size);
  EXPECT_EQ(120, state.total_disk_size);
  EXPECT_EQ(0, state.error);
  EXPECT_FALSE(state.isCanceled);
}

TEST_F(RunNotifications, AMassChangeAsksTheUserAndTheUisAnswerChangesNothing) {
  std::promise<ipc::CNotifySyncInterruptRsp> answered;
  mirror->SetInterruptAnswerObserver(
      [&](const ipc::CNotifySyncInterruptRsp& rsp) { answered.set_value(rsp); });
  kalder::SyncFluctuation fluctuation;
  fluctuation.error.set(10003001, L"too many changes");
  fluctuation.count = 5;
  fluctuation.total = 7;
  fluctuation.patches = {
      Patch('L', '-', nullptr, nullptr, File(L"a.txt", 1)),
      Patch('L', '~', File(L"new name.txt", 3), nullptr, File(L"old name.txt", 3)),
      Patch('R', '-', nullptr, nullptr, nullptr, File(L"b.txt", 2)),
      Patch('R', '-', nullptr, nullptr, nullptr, File(L"c.txt", 2)),
      Patch('R', '+', nullptr, File(L"d.txt", 4))};
  mirror->onResolveFluctuated(fluctuation);

  ASSERT_TRUE(ui.WaitFor([&] { return !ui.interrupts.empty(); }));
  const ipc::CNotifySyncInterruptReq req = ui.Copy(ui.interrupts).front();
  EXPECT_EQ(4097, req.msg_type);
  EXPECT_EQ(4097, req.err_code);
  EXPECT_NE(std::string::npos, req.err_msg.find("too many changes"));
  ASSERT_EQ(2u, req.left_diff_info.size());
  ASSERT_EQ(3u, req.right_diff_info.size());
  EXPECT_EQ(5, req.fluctuated_count);
  EXPECT_EQ(7, req.baseline_count);
  const auto& rename = req.left_diff_info[1];
  EXPECT_EQ(0, rename.diff_type);
  EXPECT_EQ('~', rename.option);
  EXPECT_EQ("new name.txt", rename.path);
  EXPECT_EQ("new name.txt", rename.presentPath);
  EXPECT_EQ("old name.txt", rename.originalPath);
  EXPECT_EQ('L', rename.from);
  EXPECT_EQ(1, req.right_diff_info[2].diff_type);

  // The UI's dialog answers at once; the service sees the answer and leaves the run waiting.
  const ipc::CNotifySyncInterruptRsp answer = Await(answered.get_future());
  EXPECT_EQ(4097, answer.msg_type);
  EXPECT_EQ(0, answer.ret);
  EXPECT_TRUE(answer.continue_);
  EXPECT_EQ(0, mirror->GetRunState().stopPending);
}

// A report with the count's words lists them, not its patches: a folder's move with both its
// places, a content replaced at its new place, a folder removed with its content (no new place).
TEST_F(RunNotifications, AMassChangeIsListedByWhatItWouldDo) {
  kalder::SyncFluctuation fluctuation;
  fluctuation.count = 103;
  fluctuation.total = 324;
  fluctuation.patches = {Patch('L', '=', nullptr, nullptr, File(L"E4", 0, 'D'))};
  const auto item = [](int side, int op, int type, const wchar_t* path, const wchar_t* from,
                       int32_t items) {
    kalder::FluctuationItem i;
    i.side = side;
    i.operation = op;
    i.type = type;
    i.path = kalder::FilePath(path);
    i.from = kalder::FilePath(from);
    i.items = items;
    return i;
  };
  fluctuation.items = {item('L', '~', 'D', L"E4X", L"E4", 1),
                       item('L', '^', 'R', L"E4X/d0/f0.txt", L"E4/d0/f0.txt", 1),
                       item('R', '=', 'D', L"G", L"", 101)};
  mirror->onResolveFluctuated(fluctuation);
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.interrupts.empty(); }));
  const ipc::CNotifySyncInterruptReq req = ui.Copy(ui.interrupts).front();
  ASSERT_EQ(2u, req.left_diff_info.size());
  ASSERT_EQ(1u, req.right_diff_info.size());
  const struct {
    const ipc::CNotifySyncInterruptReq::DiffInfoMsg& entry;
    int option, type;
    std::string path, present, original;
  } cases[] = {
      {req.left_diff_info[0], '~', 'D', "E4X", "E4X", "E4"},
      {req.left_diff_info[1], '^', 'R', "E4X/d0/f0.txt", "E4X/d0/f0.txt", "E4/d0/f0.txt"},
      {req.right_diff_info[0], '=', 'D', "G", "", "G"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.option, c.entry.option) << c.path;
    EXPECT_EQ(c.type, c.entry.type) << c.path;
    EXPECT_EQ(c.path, c.entry.path);
    EXPECT_EQ(c.present, c.entry.presentPath) << c.path;
    EXPECT_EQ(c.original, c.entry.originalPath) << c.path;
  }
  EXPECT_EQ('R', req.right_diff_info[0].from);
}

TEST_F(RunNotifications, InitialisationFillsTheLowerHalfOfTheBarAndAFailureEndsIt) {
  RunOn(MainLoop(), [&] {
    mirror->onServerRepoProgressTask(50, 100, "docs", false, 0);
    mirror->onServerRepoProgressTask(60, 100, "docs/more", false, 0);
    mirror->onServerRepoProgressTask(150, 100, "", false, 0);  // more done than counted
    mirror->onServerRepoProgressTask(1, 1, "", true, 0);
    mirror->onServerRepoProgressTask(7, 0, "", false, 0);  // nothing counted yet
    mirror->onServerRepoProgressTask(1, 1, "", true, 5);   // a failed initialisation
  });
  ASSERT_TRUE(ui.WaitFor([&] { return ui.progress.size() == 5 && ui.states.size() == 1; }));
  const auto progress = ui.Copy(ui.progress);
  const double expected[] = {0.25, 0.3, 0.495, 0.5, 0.0};
  for (size_t i = 0; i < progress.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0u, progress[i].progress_type);
    EXPECT_DOUBLE_EQ(expected[i], progress[i].scanProgress);
  }
  EXPECT_EQ(100u, progress[0].pre_scan_count);
  EXPECT_EQ(50u, progress[0].scaned_count);
  EXPECT_EQ("docs", progress[0].scan_path);
  const ipc::CNotifySyncStateReq failed = ui.Copy(ui.states).front();
  EXPECT_EQ(8u, failed.sync_state);
  EXPECT_EQ(5, failed.error);
  EXPECT_DOUBLE_EQ(0.0, mirror->GetRunState().initProgress);
}

TEST_F(RunNotifications, ScanProgressOfACountingSideIsHalfAndLaterValuesAreLimited) {
  int64_t now = 10000;
  mirror->SetClock([&] { return now; });
  kalder::_diff_status counting;
  counting.kind = 0;
  counting.total = 40;
  counting.done = 3;
  counting.path = L"Docs/A.txt";
  mirror->onScanUpdate(counting, true);  // 0.5: a jump from nothing, sent
  kalder::_diff_status comparing = counting;
  comparing.kind = 1;
  comparing.done = 40;
  now += 100;
  mirror->onScanUpdate(comparing, true);  // 0.5 (the cloud side has not begun): too soon
  comparing.total = 10;
  comparing.done = 10;
  now += 100;
  mirror->onScanUpdate(comparing, false);  // 1.0: the first nearly done, sent
  for (int extra = 1; extra <= 3; ++extra) {  // more entries, the value stays: held back
    comparing.done = 10 + extra;
    comparing.total = 10 + extra;
    comparing.path = L"Docs/B" + std::to_wstring(extra) + L".txt";
    now += 10;
    mirror->onScanUpdate(comparing, false);
  }
  mirror->onScanComplete(kalder::Error(), {}, {});  // the last one held back, then state 3
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.states.empty(); }));
  const auto progress = ui.Copy(ui.progress);
  ASSERT_EQ(3u, progress.size());
  EXPECT_EQ(1u, progress[0].progress_type);
  EXPECT_DOUBLE_EQ(0.5, progress[0].scanProgress);
  EXPECT_EQ("Docs/A.txt", progress[0].scan_path);
  EXPECT_EQ(40u, progress[0].pre_scan_count);
  EXPECT_EQ(3u, progress[0].scaned_count);
  EXPECT_EQ(2u, progress[1].progress_type);
  EXPECT_DOUBLE_EQ(1.0, progress[1].scanProgress);
  EXPECT_EQ(10u, progress[1].scaned_count);
  EXPECT_EQ(2u, progress[2].progress_type);
  EXPECT_DOUBLE_EQ(1.0, progress[2].scanProgress);
  EXPECT_EQ(13u, progress[2].scaned_count);
  EXPECT_EQ("Docs/B3.txt", progress[2].scan_path);
  EXPECT_EQ(3u, ui.Copy(ui.states).front().sync_state);

  // A scan that never completed leaves nothing to the next one's completion.
  now += 10;
  comparing.done = 14;
  mirror->onScanUpdate(comparing, false);  // held back
  mirror->onScanStart();
  mirror->onScanComplete(kalder::Error(), {}, {});
  ASSERT_TRUE(ui.WaitFor([&] { return ui.states.size() >= 3; }));
  EXPECT_EQ(3u, ui.Copy(ui.progress).size());
}

// A real run that would delete most of the folder waits for the user: the UI's answer to the
// notification leaves it waiting, the interrupt result request lets it go on.
TEST_F(RunNotifications, AMassDeletionWaitsForTheInterruptResultNotForTheNotificationsAnswer) {
  std::promise<ipc::CNotifySyncInterruptRsp> answered;
  mirror->SetInterruptAnswerObserver(
      [&](const ipc::CNotifySyncInterruptRsp& rsp) { answered.set_value(rsp); });
  const int kFiles = 12;
  for (int i = 0; i < kFiles; ++i)
    cloud->putFile(kalder::FilePath(L"f" + std::to_wstring(i) + L".txt"), "body");
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  ASSERT_TRUE(fs::exists(syncRoot + "/f11.txt"));

  for (int i = 0; i < kFiles - 1; ++i)
    cloud->removePath(kalder::FilePath(L"f" + std::to_wstring(i) + L".txt"));
  cloud->notifyAll();
  Call(Ui()->m_cmdSyncStartImmediately, ipc::CSyncStartImmediatelyReq());  // no quiet period
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.interrupts.empty(); }));
  const ipc::CNotifySyncInterruptReq interrupt = ui.Copy(ui.interrupts).front();
  EXPECT_EQ(4097, interrupt.msg_type);
  EXPECT_EQ(static_cast<size_t>(kFiles - 1),
            interrupt.right_diff_info.size() + interrupt.left_diff_info.size());
  const ipc::CNotifySyncInterruptRsp answer = Await(answered.get_future());
  EXPECT_EQ(4097, answer.msg_type);
  EXPECT_EQ(0, answer.ret);
  EXPECT_TRUE(answer.continue_);
  // The answer came back, the run still waits: nothing was deleted, the run has not ended.
  const size_t ends = ui.Copy(ui.ends).size();
  EXPECT_TRUE(fs::exists(syncRoot + "/f0.txt"));
  EXPECT_EQ(2u, mirror->GetSyncStatus());

  ipc::CSyncInterruptResultReq result;
  result.msgType = 4097;
  result.continue_ = true;
  Call(Ui()->m_cmdSyncInterruptResult, result);
  ASSERT_TRUE(ui.WaitFor([&] { return ui.ends.size() > ends; }));
  EXPECT_EQ(0, ui.Copy(ui.ends).back().status);
  EXPECT_FALSE(fs::exists(syncRoot + "/f0.txt"));
  EXPECT_TRUE(fs::exists(syncRoot + "/f11.txt"));
}

// Within the window a file's progress is replaced by its next progress and dropped by its result;
// a result is kept, and so is progress that comes after it.  Any other notification sends what
// waits first.
TEST_F(FileNotices, AFilesLaterNoticeReplacesItsWaitingProgressAndOthersSendTheWaitingFirst) {
  notify::SetFileInfoWindowMs(60 * 1000);  // only the state notification below sends them
  const kalder::PatchPtr a = Patch('L', '+', File(L"a.txt", 100), nullptr);
  const kalder::PatchPtr b = Patch('R', '+', nullptr, File(L"b.txt", 100));
  const kalder::PatchPtr again = Patch('L', '+', File(L"a.txt", 100), nullptr);
  Progress(a, 10);
  Progress(a, 20);
  Progress(b, 5);
  Result(a);
  Progress(b, 30);
  Progress(again, 40);
  mirror->onScanStart();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.states.empty(); }));
  const auto files = ui.Copy(ui.files);
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ("b.txt", files[0].file_name);
  EXPECT_EQ(30, files[0].sync_progress_info.curr);
  EXPECT_EQ("a.txt", files[1].file_name);
  EXPECT_EQ(2, files[1].state);
  EXPECT_EQ(100, files[1].sync_progress_info.curr);
  EXPECT_EQ("a.txt", files[2].file_name);
  EXPECT_EQ(40, files[2].sync_progress_info.curr);
}

TEST_F(FileNotices, WaitingNoticesLeaveWhenTheWindowEndsOrTooManyWait) {
  notify::SetFileInfoWindowMs(1);
  Progress(Patch('L', '+', File(L"alone.txt", 9), nullptr), 3);
  ASSERT_TRUE(ui.WaitFor([&] { return ui.files.size() == 1; }));
  EXPECT_EQ("alone.txt", ui.Copy(ui.files).front().file_name);

  // A flood leaves in bounded batches long before the window ends.
  notify::SetFileInfoWindowMs(60 * 1000);
  for (int i = 0; i < 1000; ++i)
    Result(Patch('L', '+', File(L"f" + std::to_wstring(i) + L".txt", 9), nullptr));
  ASSERT_TRUE(ui.WaitFor([&] { return ui.files.size() >= 1 + 768; }));
  EXPECT_EQ("f0.txt", ui.Copy(ui.files)[1].file_name);
}

// A file's progress that reads a failed record says why it failed, or is no failure: a failure
// without its reason printed `failed: PATH: 0` and kept the result's line, which had it, unsaid.
// The record here is an earlier run's: the patch is being applied again now.
TEST_F(FileNotices, AProgressNeverSaysAFileFailedWithoutItsReason) {
  OpenSyncFolder();
  kalder::Client* client = mirror->GetClient();
  ASSERT_NE(nullptr, client);
  ASSERT_NE(nullptr, client->stateBook());
  client->stateBook()->put(kalder::FilePath(L"Mmv1/f199.txt"), kalder::SyncRecord::Failed);
  ASSERT_EQ(kalder::SyncRecord::Failed, client->query(kalder::FilePath(L"Mmv1/f199.txt")));
  notify::SetFileInfoWindowMs(1);
  Progress(Patch('L', '+', File(L"Mmv1/f199.txt", 9), nullptr), 3);
  ipc::CNotifySyncFileInfoReq seen;
  ASSERT_TRUE(ui.WaitFor([&] {
    for (const auto& f : ui.files)
      if (f.file_name == "f199.txt") seen = f;
    return !seen.file_name.empty();
  }));
  if (seen.state == 4) {
    EXPECT_NE(0, seen.error_code);
    EXPECT_FALSE(seen.error_message.empty());
  } else {
    EXPECT_EQ(1, seen.state);
  }
}

// A folder removed item by item, as the drive reports it: each removal inside it names the highest
// removed folder it lies in, the folder's own removal names itself; a removal elsewhere, and one
// of the other side, name none.
TEST_F(FileNotices, RemovalsInsideARemovedFolderNameThatFolder) {
  notify::SetFileInfoWindowMs(1);
  const std::vector<kalder::PatchPtr> patches = {
      Patch('R', '-', nullptr, nullptr, nullptr, File(L"G/d/f.txt", 3)),
      Patch('R', '-', nullptr, nullptr, nullptr, File(L"G/d", 0, 'D')),
      Patch('R', '-', nullptr, nullptr, nullptr, File(L"G", 0, 'D')),
      Patch('R', '-', nullptr, nullptr, nullptr, File(L"other.txt", 3)),
      Patch('L', '-', nullptr, nullptr, File(L"H/x.txt", 3)),
      Patch('R', '-', nullptr, nullptr, nullptr, File(L"E", 0, 'D')),  // empty: nothing inside
  };
  mirror->onResolveComplete(kalder::Error(), patches);
  for (const kalder::PatchPtr& p : patches) Result(p);
  // Notices another test left waiting may come first.
  std::map<std::string, std::string> named;  // what each notice names, by its file name
  ASSERT_TRUE(ui.WaitFor([&] {
    named.clear();
    for (const auto& f : ui.files) named[f.file_name] = f.removed_with;
    return named.count("E") == 1;
  }));
  const std::string g = mirror->GetSyncRoot() + "/G";
  const std::map<std::string, std::string> want = {
      {"f.txt", g}, {"d", g}, {"G", g}, {"other.txt", ""}, {"x.txt", ""}, {"E", ""}};
  for (const auto& w : want) EXPECT_EQ(w.second, named[w.first]) << w.first;
}

// The engine log entries of each applied file keep their texts field for field: the progress
// entry with its speed as a stream shows a double, the outcome entry with the error's code, and
// the patch's own text (a move names both paths, quoted).
TEST_F(FileNotices, EachAppliedFileWritesItsProgressAndOutcomeEntries) {
  std::vector<std::wstring> entries;
  kalder::setLogSink(std::make_shared<kalder::delegate::Holder<kalder::LogSinkFunction>>(
      [&](kalder::LogLevel, const std::wstring& tag, const std::wstring& message) {
        if (tag.rfind(L"DISK_TEST", 0) == 0) entries.push_back(tag + L"|" + message);
      }));
  const kalder::PatchPtr add = Patch('R', '+', nullptr, File(L"d/b.txt", 300));
  kalder::_patch_status status(add, 2, 4);
  status.currSize = 120;
  status.totalSize = 300;
  status.speed = 1234567.25;
  status.desc = L"copying";
  mirror->onApplyUpdate(status);
  status.speed = 0.5;
  mirror->onApplyUpdate(status);

  const kalder::PatchPtr move =
      Patch('L', '~', File(L"new/a\"q.txt", 7), nullptr, File(L"old/a.txt", 7), nullptr);
  kalder::_patch_result result;
  result.patch = move;
  result.role = 1;
  result.action = 8;
  result.error.set(22000005, L"busy");
  mirror->onApplyOne(result);
  kalder::setLogSink(nullptr);  // the sink refers to this test's locals

  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ(
      L"DISK_TEST|\nPatchUpdateInfo:\nFilePath:d/b.txt\ntype:82\ncurrRole:2\ncurrAction:4\nstate:0"
      L"\nerr_code:0\ncurrSize:120\ntotalSize:300\nspeed:1.23457e+06\ndesc:copying\n\nPatch "
      L"Info:\nR+    d/b.txt",
      entries[0]);
  EXPECT_NE(std::wstring::npos, entries[1].find(L"\nspeed:0.5\ndesc:")) << entries[1];
  EXPECT_EQ(
      L"DISK_TEST_APPLYONE|\nPatchResultInfo:\nFilePath:new/a\"q.txt\ntype:82\ncurrRole:1"
      L"\ncurrAction:8\nstate:4\nerr_code:22000005\n\nPatch Info:\nL~    \"old/a.txt\" => "
      L"\"new/a&\"q.txt\"",
      entries[2]);
}
