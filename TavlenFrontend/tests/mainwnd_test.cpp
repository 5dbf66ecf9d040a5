// The main window, its transfer list and list manager, and the notice strip: the sync-state
// machine, progress, rows, failures, interrupts, a lost network, the strip's order and reports,
// and the window's lifetime against the delegate's signals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FrontendTestSupport.h"
#include "MainWndTestSupport.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/decide/DecideLink.h"
#include "TavlenFrontend/decide/FluctuateWnd.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/mainwnd/BarCoorDinate.h"
#include "TavlenFrontend/mainwnd/ListView.h"
#include "TavlenFrontend/mainwnd/ListViewItem.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"
#include "TavlenFrontend/mainwnd/YellowBar.h"
#include "TavlenFrontend/mainwnd/YellowBarData.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/settings/SettingsSection.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "common/SyncFolderList.h"
#include "platform/win/clock.h"
#include "platform/win/message_queue.h"
#include "platform/zentcommon/ZentSettings.h"
#include "platform/zentcommon/ZentString.h"
#include "platform/zentcommon/ZentTimer.h"

namespace {

using namespace mainwndtest;

// ---- the sync-state machine ------------------------------------------------------------------

TEST_F(MainWndTest, AWholeRunEndsDoneWithItsCountAndAQuickEndNeverShowsTheScanningFrame) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    EXPECT_TRUE(m_requests.Has("start"));
    EXPECT_EQ(Main()->CurrentFrame(), 9);
    for (uint64_t s : {10, 1, 2, 3, 4}) State(s);
    State(5, 3);
    EXPECT_EQ(Main()->CurrentFrame(), 3);
    EXPECT_EQ(Main()->ButtonState(), 1);
    State(6);
    State(7);
    RunTasks();  // the scanning switches queued by 10 and 2 come after the run went on
    State(8, 0, 0);
    EXPECT_EQ(Main()->CurrentFrame(), 6);
    EXPECT_EQ(Main()->ButtonState(), 2);
    EXPECT_EQ(T(L"SyncBtn"), L"开始同步");
    EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"您的文件已是最新");
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"本次同步更新3个目录(文件)");
    EXPECT_EQ(T(L"StatusLeft"), L"已同步: 3");
    EXPECT_FALSE(Hidden(L"SyncCompleteFrame"));

    State(2);
    State(8);
    RunTasks();  // the delayed switch finds the run ended
    EXPECT_TRUE(Hidden(L"ScanningFrame"));
    EXPECT_NE(Main()->CurrentFrame(), 2);
    State(2);
    RunTasks();
    EXPECT_EQ(Main()->CurrentFrame(), 2);
    EXPECT_FALSE(Hidden(L"ScanningFrame"));
    Stop();
  });
}

TEST_F(MainWndTest, TheLastSyncTextFollowsTheElapsedSeconds) {
  const std::pair<int64_t, const wchar_t*> cases[] = {
      {0, L"上次同步于1秒前"},       {59, L"上次同步于59秒前"},   {3599, L"上次同步于59分钟前"},
      {86399, L"上次同步于23小时前"}, {86400, L"上次同步于昨天"},  {172799, L"上次同步于昨天"},
      {172800, L"上次同步于2天前"},   {31536000, L"上次同步于1年前"}};
  for (auto& c : cases) EXPECT_EQ(CVurUrarMain::FormatLastSyncText(c.first), c.second) << c.first;
}

// A task for a later turn of the loop.
struct Later : CTask {
  explicit Later(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

// Turns this thread's UI loop from inside a task until done() holds (a bound of 5 s).
bool TurnUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  return done();
}

// Mend: the count of a run that changed something stayed for the next change-free run, and
// the time since the last sync stood still while the window stayed open.
TEST_F(MainWndTest, AChangeFreeRunSaysSoAndTheTimeSinceTheLastSyncMovesOn) {
  uint64_t timerNow = 0;
  ZentTimer::SetClockForTesting([&timerNow] { return timerNow; });
  frontendtest::RunOnUiLoop([&] {
    Start();
    State(1);
    State(5, 1);
    State(8);
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"本次同步更新1个目录(文件)");
    EXPECT_EQ(T(L"StatusLeft"), L"已同步: 1");
    // A run without changes half a minute later.
    SetNowMs(kNowMs + 30000);
    State(1);
    State(5);
    State(8);
    EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"您的文件已是最新");
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"上次同步于30秒前无目录(文件)更新");
    EXPECT_EQ(T(L"StatusLeft"), L"同步完成");
    // The window stays open: the text follows the clock, first in seconds, then in minutes.
    const struct {
      int64_t afterMs;
      const wchar_t* text;
    } ticks[] = {{41000, L"上次同步于41秒前无目录(文件)更新"},
                 {150000, L"上次同步于2分钟前无目录(文件)更新"}};
    for (const auto& t : ticks) {
      SetNowMs(kNowMs + t.afterMs);
      timerNow += 60000;
      ZentTimer::CheckNow();
      EXPECT_TRUE(TurnUntil([&] { return T(L"SyncStatusWarningStatic") == t.text; }))
          << Util::Convert::Utf8FromWS(T(L"SyncStatusWarningStatic")).Std();
    }
    // A run that changes something again counts only its own changes.
    SetNowMs(kNowMs + 200000);
    State(1);
    State(5, 4);
    State(8);
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"本次同步更新4个目录(文件)");
    Stop();
  });
  ZentTimer::SetClockForTesting(nullptr);
}

// Mend: the status line of a failed run read "上次同步于N秒前" and stopped there, at the run's end
// and as the clock went on.
TEST_F(MainWndTest, AFailedRunsStatusLineSaysWhenTheLastSyncWasAndThatThisRunFailed) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    State(1);
    State(5, 1);
    State(8);
    // Half a minute later a run fails.
    SetNowMs(kNowMs + 30000);
    State(1);
    State(5);
    ipc::CNotifySyncStateReq end;
    end.sync_state = 8;
    end.error = 12000002;
    m_delegate->m_NotifySyncState(end);
    CMessageLoop::Current()->PostTask(new Later([&] {
      EXPECT_EQ(Main()->CurrentFrame(), 5);
      EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"同步错误");
      EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"上次同步于30秒前，本次同步失败");
      // The window stays open: the time moves on (the window's refresh, message 907) and the
      // line still says the run failed.
      SetNowMs(kNowMs + 150000);
      CZentComPtr<IVeldElement> root;
      Main()->GetRootElement(&root);
      veld::NodeOf(root)->SendVeldMessage(907, 0, 0);
      EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"上次同步于2分钟前，本次同步失败");
      Stop();
    }), 0);
  });
}

// Mend: a run that ended in error without naming a file was shown as up to date once the end
// of the run found no failed file to list.
TEST_F(MainWndTest, ARunThatFailsWithoutNamingAFileStaysFailed) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    State(1);
    State(5, 1);
    ipc::CNotifySyncStateReq end;
    end.sync_state = 8;
    end.error = 12000002;
    m_delegate->m_NotifySyncState(end);
    CMessageLoop::Current()->PostTask(new Later([&] {
      // The end of the run has been applied (the list manager's task ran before this one).
      EXPECT_EQ(Main()->CurrentFrame(), 5);
      EXPECT_EQ(Main()->ButtonState(), 3);
      EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"同步错误");
      EXPECT_EQ(T(L"ErrorTipsTextStatic"), L"[12000002]，进入历史记录查看详情");
      EXPECT_FALSE(Hidden(L"ErrorTipsTextStatic"));
      EXPECT_EQ(T(L"SyncBtn"), L"重试");
      // The next run that ends well is done again.
      State(1);
      State(5, 1);
      State(8);
      EXPECT_EQ(Main()->CurrentFrame(), 6);
      EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"您的文件已是最新");
      Stop();
    }), 0);
  });
}

// The error tip line: a tip beside its jump link stops before the link, a tip alone (the reason of
// a failed run, a lost network) takes the line's whole width instead of being cut at the link's
// place, whichever came before.
TEST_F(MainWndTest, TheErrorTipTakesTheWholeLineUnlessItsJumpLinkIsShown) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    auto width = [&] {
      SIZE size{};
      E(L"ErrorTipsTextStatic")->GetSize(&size);
      return size.cx;
    };
    auto right = [&](const wchar_t* name) {
      RECT r{};
      E(name)->GetRect(&r);
      return r.right;
    };
    Main()->ShowErrorTipLine(true);
    EXPECT_FALSE(Hidden(L"ErrTipsJumpStatic"));
    RECT link{};
    E(L"ErrTipsJumpStatic")->GetRect(&link);
    EXPECT_LE(right(L"ErrorTipsTextStatic"), link.left);

    State(1);
    State(5, 1);
    m_delegate->m_NetStatusChanged(0);
    EXPECT_TRUE(Hidden(L"ErrTipsJumpStatic"));
    EXPECT_EQ(width(), 380);
    EXPECT_EQ(right(L"ErrorTipsTextStatic"), link.right - 4);  // the line's right margin

    Main()->ShowErrorTipLine(true);
    EXPECT_LE(right(L"ErrorTipsTextStatic"), link.left);
    Stop();
  });
}

// ---- progress ----------------------------------------------------------------------------------

TEST_F(MainWndTest, ScanProgressAndAListTickShowPercentPathCountsSizesAndSpeed) {
  EXPECT_EQ(CVurUrarMain::ShortenScanPath(L"/home/me/Documents/a.txt"), L"/home/.../a.txt");
  EXPECT_EQ(CVurUrarMain::ShortenScanPath(L"C:\\Users\\me\\Documents\\a.txt"), L"C:\\Users\\...\\a.txt");
  EXPECT_EQ(CVurUrarMain::ShortenScanPath(L"/abc"), L"/abc");
  EXPECT_EQ(CVurUrarMain::ShortenScanPath(L"a/abcdefghijklmnopqrs/b"), L"a/abcdefghijkl.../b");
  EXPECT_EQ(CVurUrarMain::ShortenScanPath(L""), L"");
  frontendtest::RunOnUiLoop([&] {
    Start();
    ipc::CNotifySyncTotalProgressReq scan;
    scan.scanProgress = 0.004;
    scan.progress_type = 0;
    scan.scan_path = "/home/me/Documents/a.txt";
    m_delegate->m_NotifySyncTotalProgress(scan);
    EXPECT_EQ(T(L"ScanningPercantStatic"), L"1");
    EXPECT_EQ(T(L"ScanningStatic"), L"正在扫描云端目录...");
    EXPECT_EQ(T(L"ScanningPathStatic"), L"/home/.../a.txt");
    scan.scanProgress = 0.505;
    scan.progress_type = 1;
    m_delegate->m_NotifySyncTotalProgress(scan);
    EXPECT_EQ(T(L"ScanningPercantStatic"), L"51");
    EXPECT_EQ(T(L"ScanningStatic"), L"正在比对云端本地目录...");

    State(1);
    State(5, 4);
    m_mgr->SetProgressTotals(10240, 4);
    m_delegate->m_NotifySyncFileInfo(File("a.txt", 1, "running", 512, 4096, 1024));
    m_delegate->m_NotifySyncFileInfo(File("b.txt", 1, "running", 512, 4096, 512));
    m_delegate->m_NotifySyncFileInfo(File("c.txt", 1, "running", 512, 2048, 512));
    m_delegate->m_NotifySyncFileInfo(File("d.txt", 1, "queued", 0, 0, 0));
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"正在同步3项文件...");
    EXPECT_EQ(T(L"StatusLeft"), L"总进度: 1.5KB/10.0KB");
    EXPECT_EQ(T(L"StatusRight"), L"传输速度:2.0KB/s");
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"剩余4项文件");
    // A running file without news for five seconds no longer counts for the speed.
    SetNowMs(kNowMs + 5001);
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    EXPECT_TRUE(Hidden(L"StatusRight"));
    Stop();
  });
}

TEST_F(MainWndTest, FileEventsFillTheTablesOnceAndMoveForward) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    m_delegate->m_NotifySyncFileInfo(File("w.txt", 1, "queued", 0, 10, 0));
    EXPECT_EQ(m_mgr->WaitingTable().size(), 1u);
    m_delegate->m_NotifySyncFileInfo(File("w.txt", 1, "running", 5, 10, 5));
    EXPECT_EQ(m_mgr->WaitingTable().size(), 0u);
    EXPECT_EQ(m_mgr->RunningTable().size(), 1u);
    m_delegate->m_NotifySyncFileInfo(File("w.txt", 2, "", 10, 10, 0));  // via the list manager
    m_delegate->m_NotifySyncFileInfo(File("w.txt", 2, "", 10, 10, 0));
    EXPECT_EQ(m_mgr->CompletedTable().size(), 1u);
    EXPECT_EQ(m_mgr->CompletedBytes(), 10);
    EXPECT_EQ(m_mgr->RunningTable().size(), 0u);
    m_delegate->m_NotifySyncFileInfo(File("x.txt", 1, "queued", 0, 10, 0, 0));
    m_delegate->m_NotifySyncFileInfo(File("x.txt", 4, "", 0, 10, 0, 1053));
    m_delegate->m_NotifySyncFileInfo(File("x.txt", 4, "", 0, 10, 0, 1053));
    EXPECT_EQ(m_mgr->ErrorTable().size(), 1u);
    EXPECT_EQ(m_mgr->WaitingTable().size(), 0u);
    EXPECT_EQ(m_mgr->FinishedList().size(), 2u);
    ipc::CNotifySyncFileInfoReq baseline = File("y.txt", 2, "", 1, 1, 0);
    baseline.source = 'B';
    m_delegate->m_NotifySyncFileInfo(baseline);
    EXPECT_EQ(m_mgr->FinishedList().size(), 2u);
    Stop();
  });
}

// ---- rows ----------------------------------------------------------------------------------

TEST(MainWndRows, StatusAndErrorTextsAndKeyHashes) {
  EXPECT_EQ(CListViewItem::GetStatusText('R', '+', 1, 2), L"正在下载");
  EXPECT_EQ(CListViewItem::GetStatusText('R', '+', 1, 1), L"等待下载");
  EXPECT_EQ(CListViewItem::GetStatusText('L', '#', 2, 3), L"上传完成");
  EXPECT_EQ(CListViewItem::GetStatusText('L', '-', 4, 4), L"删除错误");
  EXPECT_EQ(CListViewItem::GetStatusText('L', '?', 1, 2), L"状态未知");
  EXPECT_EQ(CListViewItem::GetStatusText('L', '+', 9, 2), L"状态未知");
  EXPECT_EQ(CListViewItem::GetErrorText(1053, "abc)quota full"), L"[1053]quota full");
  EXPECT_EQ(CListViewItem::GetErrorText(1053, ")x"), L"[1053])x");
  EXPECT_EQ(CListViewItem::GetErrorText(1053, ""), L"[1053]");
  EXPECT_EQ(CListViewItem::GetErrorText(0, "x"), L"");
  EXPECT_EQ(SyncListItemInfo::KeyHash(""), 0u);
  EXPECT_EQ(SyncListItemInfo::KeyHash("a"), 0xCA2E9442u);
  EXPECT_EQ(SyncListItemInfo::KeyHash("\xC3\xA9"), 0x019148AEu);
  ipc::CNotifySyncFileInfoReq req;
  req.sync_progress_info.desc = "running ";
  EXPECT_EQ(SyncListItemInfo::FromNotification(req, 1).kind, ItemKind::kWaiting);
  req.sync_progress_info.desc = "running";
  EXPECT_EQ(SyncListItemInfo::FromNotification(req, 1).kind, ItemKind::kRunning);
}

TEST_F(MainWndTest, ARowShowsItsRecordAndADoubleClickShowsTheFileByArgumentVector) {
  frontendtest::RunOnUiLoop([&] {
    CListViewItem row;
    ASSERT_EQ(row.OnCreate(nullptr), S_OK);
    SyncListItemInfo r;
    r.file_name = "a b;touch x.txt";
    r.file_path = Util::Convert::Utf8FromWS(m_home).Std() + "/";
    r.type = 'R';
    r.source = 'R';
    r.operation = '+';
    r.state = 1;
    r.kind = 2;
    r.curr = 500;
    r.total = 1000;
    r.UpdateKey();
    row.SetData(r, false);
    auto bar = Child<IVeldProgressBar>(row.Root(), L"SyncFileProgress");
    EXPECT_EQ(bar->GetPos(), 50);
    EXPECT_EQ(Text(Child<IVeldElement>(row.Root(), L"SyncFileStatusStatic")), L"正在下载");
    EXPECT_EQ(Text(Child<IVeldElement>(row.Root(), L"SyncFileSizeCompleteStatic")), L"500B/1000B");
    r.postpone_time = 1;
    row.SetData(r, false);
    EXPECT_EQ(Text(Child<IVeldElement>(row.Root(), L"SyncFileStatusStatic")), L"等待下载");
    r.state = 4;
    r.error_code = 1053;
    r.error_message = "abc)quota full";
    row.SetData(r, true);
    EXPECT_EQ(bar->GetPos(), 0);
    EXPECT_EQ(Text(Child<IVeldElement>(row.Root(), L"FileErrorStatic")), L"[1053]quota full");
    EXPECT_TRUE(Child<IVeldElement>(row.Root(), L"SyncFileSizeCompleteStatic")->IsHidden());
    EXPECT_FALSE(Child<IVeldElement>(row.Root(), L"ignoreError")->IsHidden());

    std::vector<std::vector<std::string>> shown;
    CListViewItem::SetFolderShowerForTesting(
        [&](const std::string& folder, const std::vector<std::string>& items) {
          std::vector<std::string> call{folder};
          call.insert(call.end(), items.begin(), items.end());
          shown.push_back(call);
          return true;
        });
    uint32_t ticks = 1000;
    CListViewItem::SetTickSourceForTesting([&] { return ticks; });
    row.OnBodyClick();
    ticks += 100;
    row.OnBodyClick();  // the file does not exist yet
    EXPECT_TRUE(shown.empty());
    const std::string folder = Util::Convert::Utf8FromWS(m_home).Std();
    mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/" + r.file_name) << "x";
    ticks += 1000;
    row.OnBodyClick();  // one click
    EXPECT_TRUE(shown.empty());
    ticks += 100;
    row.OnBodyClick();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (std::vector<std::string>{folder, folder + "/a b;touch x.txt"}));
    CListViewItem::SetFolderShowerForTesting(nullptr);
    CListViewItem::SetTickSourceForTesting(nullptr);
    unlink((folder + "/" + r.file_name).c_str());
  });
}

// ---- failures, interrupts, network ------------------------------------------------------------

TEST_F(MainWndTest, AFailedRunShowsItsFailuresAndAFullDrivePausesTheSync) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    State(1);
    State(5, 2);
    ipc::CNotifySyncStateReq end;
    end.sync_state = 8;
    end.error = 1127;
    end.errleftDiffPaths = {"docs/a.txt"};
    end.errRightDiffPaths = {"pics/b.png"};
    m_delegate->m_NotifySyncState(end);
    EXPECT_EQ(Main()->CurrentFrame(), 5);
    EXPECT_EQ(Main()->ButtonState(), 3);
    EXPECT_EQ(T(L"SyncBtn"), L"重试");
    EXPECT_EQ(T(L"StatusLeft"), L"同步失败: 2");
    EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"同步错误");
    EXPECT_FALSE(m_requests.Has("22214"));

    m_requests.calls.clear();
    State(1);
    end.error = 83022081;
    m_delegate->m_NotifySyncState(end);
    EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"存储空间已满，已暂停同步");
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"获取6TB超大存储空间");
    EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22214", "22226"}));

    m_mgr->ClearAll();
    SyncListItemInfo quota;
    quota.file_name = "q";
    quota.error_code = 1053;
    quota.UpdateKey();
    m_mgr->AddErrorItem(quota);
    EXPECT_TRUE(m_mgr->HasBlockingError());
    m_center->SetVip(1);
    EXPECT_FALSE(m_mgr->HasBlockingError());
    m_mgr->ClearAll();
    quota.error_code = 84022081;
    m_mgr->AddErrorItem(quota);
    EXPECT_FALSE(m_mgr->HasBlockingError());
    Stop();
  });
}

// A file that failed is named twice: by its own event, with its own error, and again in the
// run's list of failed paths (a local one by its full path, a cloud one by its path on the drive).
// Either way it is one row, and the row keeps the file's own error.
TEST_F(MainWndTest, AFailedFileNamedByItsEventAndByTheRunsEndIsListedOnce) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    const std::string folder = Util::Convert::Utf8FromWS(m_home).Std();
    struct Case {
      const char* name;
      const char* folderInside;  // "" or "sub/"
      bool cloud;
      std::string endPath;
    };
    const std::vector<Case> cases = {
        {"later.txt", "", true, "later.txt"},
        {"b.png", "pics/", true, "pics/b.png"},
        {"a.txt", "docs/", false, folder + "/docs/a.txt"},
        // A backslash is part of a name: the row is the file's, not one for "name.txt".
        {"bad\\name.txt", "", false, folder + "/bad\\name.txt"},
        {"x\\y.png", "pics/", true, "pics/x\\y.png"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.endPath);
      m_mgr->ClearAll();
      State(1);
      State(5, 1);
      ipc::CNotifySyncFileInfoReq f = File(c.name, 4, "", 0, 10, 0, 1127);
      f.file_path = folder + "/" + c.folderInside;
      f.source = c.cloud ? 'R' : 'L';
      f.error_message = "the file's own error";
      m_delegate->m_NotifySyncFileInfo(f);
      ipc::CNotifySyncStateReq end;
      end.sync_state = 8;
      end.error = 1127;
      end.err_msg = "the run's error";
      (c.cloud ? end.errRightDiffPaths : end.errleftDiffPaths) = {c.endPath};
      m_delegate->m_NotifySyncState(end);
      ASSERT_EQ(m_mgr->ErrorTable().size(), 1u);
      const SyncListItemInfo& row = m_mgr->ErrorTable().begin()->second;
      EXPECT_EQ(row.file_name, c.name);
      EXPECT_EQ(row.file_path, folder + "/" + c.folderInside);
      EXPECT_EQ(row.error_message, "the file's own error");
    }
    // A failed path that no event named still gets its row, inside the sync folder.
    m_mgr->ClearAll();
    State(1);
    ipc::CNotifySyncStateReq end;
    end.sync_state = 8;
    end.error = 1127;
    end.errRightDiffPaths = {"only/here\\there.txt"};
    m_delegate->m_NotifySyncState(end);
    ASSERT_EQ(m_mgr->ErrorTable().size(), 1u);
    EXPECT_EQ(m_mgr->ErrorTable().begin()->second.file_path, folder + "/only/");
    EXPECT_EQ(m_mgr->ErrorTable().begin()->second.file_name, "here\\there.txt");
    Stop();
  });
}

TEST_F(MainWndTest, AMassChangeIsAnsweredEvenWithoutItsConfirmationWindow) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    ipc::CNotifySyncInterruptReq interrupt;
    interrupt.msg_type = 4098;
    m_delegate->m_NotifySyncInterrupt(interrupt);
    EXPECT_TRUE(m_requests.calls.size() == 1 && m_requests.calls[0] == "start");

    interrupt.msg_type = 4097;
    m_data->SetUserOption(L"bFluctuateWarning", 1);
    m_delegate->m_NotifySyncInterrupt(interrupt);
    EXPECT_TRUE(m_requests.Has("22231:continue"));
    EXPECT_FALSE(m_views->FindView(L"VurUrarMain@FluctuateWnd"));

    m_data->SetUserOption(L"bFluctuateWarning", 0);
    m_requests.calls.clear();
    // The confirmation window, where there is one, is cancelled by its user.
    veld::testing::SetModalScript(L"VurUrarMain@FluctuateWnd", L"click CancelButton");
    m_delegate->m_NotifySyncInterrupt(interrupt);
    EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22231:stop", "22226"}));
    EXPECT_EQ(Main()->ButtonState(), 4);
    Stop();
  });
}

// The application quits with the question open (the UI loop's quit, as 退出 asks for it from the
// tray while the question waits): the question closes unanswered, and the daemon is told
// nothing, neither to go on nor to pause, so its run keeps waiting and the next start asks.
TEST_F(MainWndTest, AQuitWithTheMassChangeQuestionOpenSendsTheDaemonNoAnswer) {
  bool asked = false;
  frontendtest::RunOnUiLoop([&] {
    Start();
    ipc::CNotifySyncInterruptReq interrupt;
    interrupt.msg_type = 4097;
    veld::testing::SetModalHook(L"VurUrarMain@FluctuateWnd", [&](IVeldStandardWin*) {
      asked = true;
      VurUrar::CMessageLoop::Current()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
    });
    m_requests.calls.clear();
    m_delegate->m_NotifySyncInterrupt(interrupt);
    EXPECT_EQ(m_requests.calls, std::vector<std::string>{});
    Stop();
  });
  EXPECT_TRUE(asked);
}

// A refused mass change waits, and the sync with it: the window shows the pause and never says
// that both sides agree, however the daemon reports the end of the run that waited; its button
// starts the sync again, whose run meets the changes and asks again.  The question opens over
// the main window, wherever its user moved it.
TEST_F(MainWndTest, ARefusedMassChangeLeavesTheWindowPausedAndItsButtonAsksAgain) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    CZentComPtr<IVeldElement> root;
    Main()->GetRootElement(&root);
    Main()->Show(5);
    root->SetPos(900, 300);  // where its user moved it
    ipc::CNotifySyncInterruptReq interrupt;
    interrupt.msg_type = 4097;
    for (int i = 0; i < 50; ++i) {
      ipc::CNotifySyncInterruptReq::DiffInfoMsg removal;
      removal.path = "file" + std::to_string(i) + ".txt";
      removal.option = '-';
      removal.from = 'L';
      interrupt.left_diff_info.push_back(removal);
    }
    int asked = 0;
    RECT question{}, main{};
    veld::testing::SetModalHook(L"VurUrarMain@FluctuateWnd", [&](IVeldStandardWin* w) {
      ++asked;
      w->GetWindowRect(&question);
      root->GetWindowRect(&main);
      veld::testing::RunScript(w, L"click CancelButton");
    });
    // Everything synced: the one state that says so.
    State(1);
    State(5, 50);
    State(8);
    ASSERT_TRUE(Showing(L"SyncAllStatic"));
    ASSERT_TRUE(Showing(L"SyncAllImageStatic"));

    struct RunEnd {
      const char* what;
      int error;
      bool canceled;
    };
    const RunEnd ends[] = {{"cancelled", 10009999, true},
                           {"cancelled without an error", 0, true},
                           {"ended without an error", 0, false}};
    for (const RunEnd& end : ends) {
      SCOPED_TRACE(end.what);
      m_requests.calls.clear();
      for (uint64_t s : {1, 2, 3, 4}) State(s);
      RunTasks();  // the scanning frame shows while the run merges
      m_delegate->m_NotifySyncInterrupt(interrupt);
      EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22231:stop", "22226"}));
      EXPECT_EQ((question.left + question.right) / 2, (main.left + main.right) / 2);
      EXPECT_EQ((question.top + question.bottom) / 2, (main.top + main.bottom) / 2);
      auto expectPaused = [&] {
        EXPECT_EQ(Main()->CurrentFrame(), CVurUrarMain::kFramePaused);
        EXPECT_EQ(Main()->ButtonState(), CVurUrarMain::kBtnPaused);
        EXPECT_TRUE(Showing(L"StatusLeft"));
        EXPECT_EQ(T(L"StatusLeft"), L"已暂停");
        EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"同步已暂停");
        EXPECT_TRUE(Showing(L"SyncBtn"));
        EXPECT_TRUE(E(L"SyncBtn")->IsEnabled());
        EXPECT_EQ(T(L"SyncBtn"), L"开始同步");
        EXPECT_FALSE(Showing(L"RollingImg"));
        EXPECT_FALSE(Showing(L"SyncAllStatic"));
        EXPECT_FALSE(Showing(L"SyncAllImageStatic"));
        EXPECT_FALSE(Showing(L"ScanningFrame"));
      };
      expectPaused();
      // The daemon ends the run that waited for the answer.
      ipc::CNotifySyncStateReq last;
      last.sync_state = 8;
      last.error = end.error;
      last.isCanceled = end.canceled;
      m_delegate->m_NotifySyncState(last);
      RunTasks();
      expectPaused();
      // The button resumes the paused sync.
      m_requests.calls.clear();
      ASSERT_EQ(S_OK, veld::testing::RunScript(root, L"click SyncBtn"));
      EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22215", "22217"}));
    }
    EXPECT_EQ(asked, 3);
    Stop();
  });
}

// While a mass change waits for its answer nothing is applied: the window says that the sync
// waits for the answer, neither that both sides agree (the word of the last run) nor the
// comparison's progress, also when scan news comes in meanwhile.  Answered, it shows the pause,
// or the run going on.
TEST_F(MainWndTest, WhileAMassChangeWaitsForItsAnswerTheWindowSaysThatTheSyncWaitsForIt) {
  CFluctuateWnd::SetCodeSourceForTesting([] { return 42; });
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    ipc::CNotifySyncInterruptReq interrupt;
    interrupt.msg_type = 4097;
    interrupt.left_diff_info.resize(50);
    ipc::CNotifySyncTotalProgressReq compared;
    compared.scanProgress = 1.0;
    compared.progress_type = 1;
    // Everything synced: the window says that both sides agree.
    State(1);
    State(5, 50);
    State(8);
    ASSERT_TRUE(Showing(L"SyncAllStatic"));

    struct Answer {
      const char* what;
      const wchar_t* script;
      int frameAfter;
    };
    const Answer answers[] = {
        {"refused", L"click CancelButton", CVurUrarMain::kFramePaused},
        {"confirmed", L"type RndEdit 0042; click ContinueButton", CVurUrarMain::kFrameScanning}};
    for (const Answer& answer : answers) {
      SCOPED_TRACE(answer.what);
      for (uint64_t s : {1, 2, 3, 4}) State(s);
      m_delegate->m_NotifySyncTotalProgress(compared);
      RunTasks();
      ASSERT_TRUE(Showing(L"ScanningFrame"));  // the comparison, at 100 %
      int asked = 0;
      veld::testing::SetModalHook(L"VurUrarMain@FluctuateWnd", [&](IVeldStandardWin* w) {
        ++asked;
        m_delegate->m_NotifySyncTotalProgress(compared);
        RunTasks();
        EXPECT_EQ(Main()->CurrentFrame(), CVurUrarMain::kFrameAwaiting);
        EXPECT_TRUE(Showing(L"SyncFilesStatusStatic"));
        EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"同步等待您的确认");
        EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"检测到大量文件变动");
        EXPECT_TRUE(Showing(L"StatusLeft"));
        EXPECT_EQ(T(L"StatusLeft"), L"等待确认");
        for (const wchar_t* claim : {L"SyncAllStatic", L"SyncAllImageStatic", L"ScanningFrame",
                                     L"RollingImg", L"SyncBtn"})
          EXPECT_FALSE(Showing(claim)) << Util::Convert::Utf8FromWS(claim).Std();
        EXPECT_TRUE(Showing(L"LocalSyncFolderStatic"));
        EXPECT_EQ(T(L"LocalSyncFolderStatic"), m_home);
        veld::testing::RunScript(w, answer.script);
      });
      m_delegate->m_NotifySyncInterrupt(interrupt);
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(Main()->CurrentFrame(), answer.frameAfter);
      EXPECT_FALSE(Showing(L"SyncAllStatic"));
    }
    Stop();
  });
  CFluctuateWnd::SetCodeSourceForTesting(nullptr);
}

// A refused mass change waits with the sync paused where the daemon ignores a start: every
// control that reads 开始同步 or 继续同步 meanwhile resumes the sync, and its run asks again.
// Once a run has started, nothing refused waits and they start the sync as before.
TEST_F(MainWndTest, AfterARefusedMassChangeEveryControlThatStartsTheSyncResumesIt) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    CZentComPtr<IVeldElement> root;
    Main()->GetRootElement(&root);
    Main()->Show(5);
    ipc::CNotifySyncInterruptReq interrupt;
    interrupt.msg_type = 4097;
    interrupt.left_diff_info.resize(50);
    veld::testing::SetModalScript(L"VurUrarMain@FluctuateWnd", L"click CancelButton");
    auto panelEntry = [this](int status) {
      return [this, status] {
        m_mgr->SetSyncStatus(status);
        CZentStringW image, text;
        m_mgr->GetStatusImageAndText(image, text);
        EXPECT_EQ(text.Std(), status == 0 ? L"开始同步" : L"继续同步");
        configui::DoSyncAction();
      };
    };
    struct Control {
      const char* what;
      std::function<void()> click;
    };
    const Control controls[] = {
        {"the panel's entry of a pause", panelEntry(3)},
        {"the panel's entry of a failed run", panelEntry(4)},
        {"the panel's entry before a run", panelEntry(0)},
        {"the header's button after the network came back",
         [&] {
           Main()->OnNetStatusChanged(0);
           Main()->OnNetStatusChanged(1);
           EXPECT_EQ(T(L"SyncBtn"), L"开始同步");
           ASSERT_EQ(S_OK, veld::testing::RunScript(root, L"click SyncBtn"));
         }},
    };
    for (const Control& control : controls) {
      SCOPED_TRACE(control.what);
      for (uint64_t s : {1, 2, 3, 4}) State(s);
      m_delegate->m_NotifySyncInterrupt(interrupt);
      ASSERT_TRUE(m_requests.Has("22231:stop"));
      m_requests.calls.clear();
      control.click();
      EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22215", "22217"}));
    }
    State(1);
    m_requests.calls.clear();
    panelEntry(3)();
    EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22213", "22217"}));
    Stop();
  });
}

// What the daemon answers when asked (its link started or came back, or missed notices): a
// question that waits opens (from its own turn of the loop, once however often it is told of),
// over a window that says the sync waits for it; a run the window shows under way that the
// daemon has ended meanwhile shows as ended with its count; a pause and a run under way replace
// the word that both sides agree.
TEST_F(MainWndTest, TheDaemonsStateShowsAWaitingQuestionAndARunEndedUnheard) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    // A run of 2,000 downloads under way, whose end the link did not carry.
    State(1);
    State(5, 2000);
    ASSERT_EQ(Main()->CurrentFrame(), CVurUrarMain::kFrameSyncing);
    ipc::CSyncStateGetRsp state;
    state.retcode = 0;
    m_delegate->m_SyncStateGet(state);
    EXPECT_EQ(Main()->CurrentFrame(), CVurUrarMain::kFrameDone);
    EXPECT_EQ(T(L"StatusLeft"), L"已同步: 2000");
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"本次同步更新2000个目录(文件)");
    // Told again, nothing changes.
    m_delegate->m_SyncStateGet(state);
    EXPECT_EQ(T(L"StatusLeft"), L"已同步: 2000");

    // A question waits: it opens once, from a task, though the state and the notice both tell.
    state.waiting = true;
    state.waiting_interrupt.msg_type = 4097;
    state.waiting_interrupt.left_diff_info.resize(50);
    int asked = 0;
    veld::testing::SetModalHook(L"VurUrarMain@FluctuateWnd", [&](IVeldStandardWin* w) {
      ++asked;
      EXPECT_TRUE(Main()->IsQuestionOpen());
      EXPECT_EQ(Main()->CurrentFrame(), CVurUrarMain::kFrameAwaiting);
      EXPECT_FALSE(Showing(L"SyncAllStatic"));
      EXPECT_EQ(T(L"SyncFilesStatusStatic"), L"同步等待您的确认");
      m_delegate->m_SyncStateGet(state);
      RunTasks();
      m_delegate->m_NotifySyncInterrupt(state.waiting_interrupt);
      veld::testing::RunScript(w, L"click CancelButton");
    });
    m_requests.calls.clear();
    m_delegate->m_SyncStateGet(state);
    EXPECT_EQ(asked, 0) << "not from inside the answer";
    m_delegate->m_SyncStateGet(state);
    RunTasks();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22231:stop", "22226"}));
    EXPECT_FALSE(Main()->IsQuestionOpen());

    // A pause, and a run under way, replace the word that both sides agree.
    const struct {
      const char* what;
      uint32_t paused;
      uint64_t running;
      int frame;
      int button;
    } others[] = {{"paused", 1, 0, CVurUrarMain::kFramePaused, CVurUrarMain::kBtnPaused},
                  {"a run under way", 0, 4, CVurUrarMain::kFrameScanning, CVurUrarMain::kBtnSyncing}};
    for (const auto& other : others) {
      SCOPED_TRACE(other.what);
      State(1);
      State(5);
      State(8);
      ASSERT_TRUE(Showing(L"SyncAllStatic"));
      ipc::CSyncStateGetRsp now;
      now.retcode = 0;
      now.is_sync_paused = other.paused;
      now.sync_sequence = other.running;
      m_delegate->m_SyncStateGet(now);
      EXPECT_EQ(Main()->CurrentFrame(), other.frame);
      EXPECT_EQ(Main()->ButtonState(), other.button);
      EXPECT_FALSE(Showing(L"SyncAllStatic"));
    }
    Stop();
  });
}

// Mend: a run whose notices the link dropped (its start, its count and its end) left the window
// with the run before: "上次同步于4分钟前无目录(文件)更新" after 2,000 downloads.  The daemon's
// answer tells of the last run that ended; the window shows it, once, with its count and when it
// ended, and a run whose end it heard is not shown again.
TEST_F(MainWndTest, ARunThatEndedUnheardShowsWithItsCountAndWhenItEnded) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    ipc::CNotifySyncTaskBeginReq began;
    began.total_sync_sequence = 1;
    m_delegate->m_NotifySyncTaskBegin(began);
    State(1);
    State(5, 20);
    State(8);
    ASSERT_EQ(T(L"SyncStatusWarningStatic"), L"本次同步更新20个目录(文件)");
    ipc::CNotifySyncTaskEndReq heard;
    heard.total_sync_sequence = 1;
    m_requests.calls.clear();
    m_delegate->m_NotifySyncTaskEnd(heard);
    EXPECT_FALSE(m_requests.Has("22217")) << "a run heard whole needs no state";
    // The end of a run joined midway (its beginning unheard) is taken from the daemon's state.
    ipc::CNotifySyncTaskEndReq joined;
    joined.total_sync_sequence = 2;
    m_delegate->m_NotifySyncTaskEnd(joined);
    EXPECT_TRUE(m_requests.Has("22217")) << "the end of a run joined midway asks the state";

    SetNowMs(kNowMs + 600000);
    ipc::CSyncStateGetRsp state;
    state.retcode = 0;
    state.last_run_sequence = 1;
    state.last_run_ended_ms_ago = 600000;
    state.last_run_end.sync_state = 8;
    state.last_run_end.patch_count = 20;
    m_delegate->m_SyncStateGet(state);
    EXPECT_EQ(T(L"StatusLeft"), L"已同步: 20") << "the run it heard is not shown again";

    state.last_run_sequence = 2;
    state.last_run_ended_ms_ago = 240000;
    state.last_run_end.patch_count = 2000;
    m_delegate->m_SyncStateGet(state);
    EXPECT_EQ(Main()->CurrentFrame(), CVurUrarMain::kFrameDone);
    EXPECT_EQ(T(L"StatusLeft"), L"已同步: 2000");
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"上次同步于4分钟前更新2000个目录和文件");
    // The last run found nothing: the time is that of the last run that changed something.
    state.last_run_sequence = 3;
    state.last_run_end.patch_count = 0;
    m_delegate->m_SyncStateGet(state);
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"上次同步于4分钟前无目录(文件)更新");

    // Paused meanwhile: the paused window says when the unheard run ended.
    state.last_run_sequence = 4;
    state.last_run_ended_ms_ago = 7200000;
    state.is_sync_paused = 1;
    m_delegate->m_SyncStateGet(state);
    EXPECT_EQ(Main()->CurrentFrame(), CVurUrarMain::kFramePaused);
    EXPECT_EQ(T(L"SyncStatusWarningStatic"), L"上次同步于2小时前");
    Stop();
  });
}

TEST_F(MainWndTest, TheListUpdateSharesUnchangedRecordsAndShowsEachTicksState) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    State(1);
    State(5, 3);
    auto named = [](const SyncItemRefList& list, const char* name) -> SyncItemRef {
      for (const SyncItemRef& r : list)
        if (r->file_name == name) return r;
      return nullptr;
    };
    m_delegate->m_NotifySyncFileInfo(File("a.txt", 1, "running", 1, 10, 1));
    m_delegate->m_NotifySyncFileInfo(File("b.txt", 1, "running", 2, 10, 1));
    m_delegate->m_NotifySyncFileInfo(File("c.txt", 1, "queued", 0, 10, 0));
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    const SyncItemRefList first = m_mgr->RunningList();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first.back()->file_name, "c.txt");  // waiting files after the running ones
    auto list = m_mgr->GetListView();
    EXPECT_EQ(list->RowCount(), 3u);
    // Between ticks the list keeps the last tick's records.
    m_delegate->m_NotifySyncFileInfo(File("b.txt", 1, "running", 7, 10, 1));
    m_delegate->m_NotifySyncFileInfo(File("a.txt", 2, "", 10, 10, 0));
    EXPECT_EQ(named(first, "b.txt")->curr, 2);
    EXPECT_EQ(list->RowCount(), 3u);
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    const SyncItemRefList second = m_mgr->RunningList();
    ASSERT_EQ(second.size(), 2u);
    ASSERT_TRUE(named(second, "b.txt"));
    EXPECT_NE(named(second, "b.txt"), named(first, "b.txt"));  // changed: a new copy
    EXPECT_EQ(named(second, "b.txt")->curr, 7);
    EXPECT_EQ(named(first, "b.txt")->curr, 2);  // the old copy stays as it was
    EXPECT_EQ(named(second, "c.txt"), named(first, "c.txt"));  // unchanged: the same record
    ASSERT_EQ(m_mgr->FinishedList().size(), 1u);
    EXPECT_EQ(m_mgr->FinishedList()[0]->file_name, "a.txt");
    EXPECT_EQ(m_mgr->FinishedList()[0]->curr, 10);
    EXPECT_EQ(list->RowCount(), 3u);
    // A tick without news copies nothing.
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    EXPECT_EQ(m_mgr->RunningList(), second);
    // A record put into a table without a stamp is compared field by field.
    SyncListItemInfo plain;
    plain.file_name = "d.txt";
    plain.file_path = "/home/me/Tavlen/";
    plain.UpdateKey();
    m_mgr->WaitingTable()[plain.Key()] = plain;
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    const SyncItemRef before = named(m_mgr->RunningList(), "d.txt");
    ASSERT_TRUE(before);
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    EXPECT_EQ(named(m_mgr->RunningList(), "d.txt"), before);
    plain.curr = 3;
    m_mgr->WaitingTable()[plain.Key()] = plain;
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    ASSERT_TRUE(named(m_mgr->RunningList(), "d.txt"));
    EXPECT_EQ(named(m_mgr->RunningList(), "d.txt")->curr, 3);
    Stop();
  });
}

TEST_F(MainWndTest, EachTickListsWhatTheTablesHoldWhateverChangedBetweenTicks) {
  // Files come, move, change and go between ticks in every mix (folders and files, equal queue
  // times, a file changed twice, the finished list growing and shrinking); after each tick the
  // list and the totals are those of the tables at that moment.
  frontendtest::RunOnUiLoop([&] {
    Start();
    State(1);
    State(5, 100);
    _TotalProgress last;
    boost::signals2::scoped_connection progress =
        m_mgr->SubscribeOnTotalProgress([&last](_TotalProgress& p) { last = p; });
    uint32_t seed = 7;
    auto next = [&seed](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return static_cast<int>((seed >> 8) % n);
    };
    for (int tick = 0; tick < 16; ++tick) {
      if (tick == 10) SetNowMs(kNowMs + 6000);  // every speed so far is stale from here on
      for (int step = 0; step < 40; ++step) {
        SyncListItemInfo r;
        const int i = next(60);
        r.file_name = "f" + std::to_string(i);
        r.file_path = "/home/me/Tavlen/";
        r.type = next(2) ? ItemType::kFolder : ItemType::kFile;
        r.queue_time = next(5);
        r.update_time = kNowMs + (tick >= 10 ? 6000 : 0);
        r.curr = i;
        r.speed = i % 3 ? i : 0;
        r.UpdateKey();
        SyncItemTable& running = m_mgr->RunningTable();
        SyncItemTable& waiting = m_mgr->WaitingTable();
        switch (next(7)) {
          case 0: waiting.emplace(r.Key(), r); break;
          case 1:
            waiting.erase(r.Key());
            running.emplace(r.Key(), r);
            break;
          case 2:
            running.erase(r.Key());
            waiting.erase(r.Key());
            break;
          case 3:
            if (SyncListItemInfo* e = running.Edit(r.Key())) {
              e->curr += 5;
              e->type = r.type;
              e->queue_time = r.queue_time;
            }
            break;
          case 4: running[r.Key()] = r; break;
          case 5: m_mgr->FinishedList().push_front(ShareRecord(r)); break;
          default:
            if (!m_mgr->FinishedList().empty()) m_mgr->FinishedList().pop_back();
            break;
        }
      }
      m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
      SyncItemRefList running, waiting;
      int64_t bytes = 0, speed = 0;
      for (auto it = m_mgr->RunningTable().begin(); it != m_mgr->RunningTable().end(); ++it) {
        running.push_back(it.ref());
        bytes += it->second.curr;
        speed += it->second.speed;
        if (tick >= 10 && it->second.update_time < kNowMs + 1000) {  // stale: its speed is gone
          EXPECT_EQ(it->second.speed, 0) << "tick " << tick;
        }
      }
      for (auto it = m_mgr->WaitingTable().begin(); it != m_mgr->WaitingTable().end(); ++it)
        waiting.push_back(it.ref());
      std::stable_sort(running.begin(), running.end(), [](const SyncItemRef& a, const SyncItemRef& b) {
        return std::make_pair(a->type, a->queue_time) < std::make_pair(b->type, b->queue_time);
      });
      std::stable_sort(waiting.begin(), waiting.end(), [](const SyncItemRef& a, const SyncItemRef& b) {
        return a->queue_time > b->queue_time;
      });
      EXPECT_EQ(m_mgr->WaitingList(), waiting) << "tick " << tick;
      running.insert(running.end(), waiting.begin(), waiting.end());
      EXPECT_EQ(m_mgr->RunningList(), running) << "tick " << tick;
      EXPECT_EQ(last.doneBytes, static_cast<uint64_t>(m_mgr->CompletedBytes() + bytes)) << "tick " << tick;
      EXPECT_EQ(last.speed, static_cast<uint64_t>(speed)) << "tick " << tick;
      EXPECT_EQ(m_mgr->GetListView()->RowCount(), running.size() + m_mgr->FinishedList().size())
          << "tick " << tick;
    }
    Stop();
  });
}

TEST_F(MainWndTest, ALostNetworkDisablesTheButtonAndFailsEveryRunningFile) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    State(1);
    State(5, 2);
    m_delegate->m_NotifySyncFileInfo(File("a.txt", 1, "running", 1, 10, 1));
    m_delegate->m_NotifySyncFileInfo(File("b.txt", 1, "queued", 0, 10, 0));
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    m_delegate->m_NetStatusChanged(0);
    EXPECT_EQ(T(L"ErrorTipsTextStatic"), L"[89001000]网络连接中断");
    EXPECT_FALSE(Hidden(L"ErrorTipsTextStatic"));
    EXPECT_EQ(Main()->ButtonState(), 5);
    EXPECT_FALSE(E(L"SyncBtn")->IsEnabled());
    ASSERT_EQ(m_mgr->RunningList().size(), 2u);  // the waiting file is listed after it
    for (auto* table : {&m_mgr->RunningTable(), &m_mgr->WaitingTable()})
      for (auto& e : *table) {
        EXPECT_EQ(e.second.error_code, 89001000);
        EXPECT_EQ(e.second.error_message, "网络连接中断");
      }
    auto row = m_mgr->GetListView()->RowAt(0);
    ASSERT_TRUE(row);
    EXPECT_EQ(Text(Child<IVeldElement>(row->Root(), L"FileErrorStatic")), L"[89001000]网络连接中断");
    // A click on the button does nothing while the network is away.
    m_requests.calls.clear();
    Main()->OnSyncBtnClick();
    EXPECT_TRUE(m_requests.calls.empty());
    Stop();
  });
}

// ---- the window's lifetime and the first run -------------------------------------------------

TEST_F(MainWndTest, AWindowClosedByTheConnectResultHearsNoMoreSignals) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    EXPECT_GT(Main()->ConnectionCount(), 0u);
    m_delegate->m_ConnectComplete(0);
    EXPECT_TRUE(m_views->FindView(L"MainWindow@VurUrarMain"));
    m_delegate->m_ConnectComplete(1);
    EXPECT_EQ(Main()->ConnectionCount(), 0u);
    m_window.reset();  // the registry forgets it on the next turn and it goes
  });
  frontendtest::RunOnUiLoop([&] {
    EXPECT_FALSE(m_views->FindView(L"MainWindow@VurUrarMain"));
    State(1);
    State(5, 1);
    State(8);
    ipc::CNotifySyncInterruptReq interrupt;
    interrupt.msg_type = 4097;
    m_delegate->m_NotifySyncInterrupt(interrupt);
    m_delegate->m_NetStatusChanged(0);
    m_delegate->m_ConnectComplete(1);
    EXPECT_FALSE(m_requests.Has("22231:stop"));
    Stop();
  });
}

TEST_F(MainWndTest, WithoutAStoredFolderTheFirstRunViewAsksAndNothingIsSentUntilOneIsStored) {
  frontendtest::RunOnUiLoop([&] {
    Start(false);
    EXPECT_TRUE(m_requests.calls.empty());
    // The guide frame, or the first-run panel where one is set.
    CZentComPtr<IVeldElement> root, panel;
    Main()->GetRootElement(&root);
    root->GetChildByName(L"SyncDirSetFrame", __uuidof(IVeldElement), reinterpret_cast<void**>(&panel));
    EXPECT_TRUE(!Hidden(L"BeginnerGuideFrame") || (panel && !panel->IsHidden()));
    CVurUrarMain::SetFolderPicker([](const std::wstring&, std::wstring*) { return false; });
    EXPECT_FALSE(Main()->ChangeSyncPath());
    EXPECT_TRUE(m_requests.calls.empty());
    // The root, or a folder that is not there, is refused with a notice and nothing is stored.
    for (const wchar_t* refused : {L"/", L"/nonexistent-tavlen-folder"}) {
      std::wstring notice;
      veld::testing::SetModalHook(L"VurUrarMain@notifyView", [&](IVeldStandardWin* w) {
        notice = Text(Child<IVeldElement>(w, L"WndTips"));
        veld::testing::RunScript(w, L"click OKBtn");
      });
      CVurUrarMain::SetFolderPicker([refused](const std::wstring&, std::wstring* folder) {
        *folder = refused;
        return true;
      });
      EXPECT_FALSE(Main()->ChangeSyncPath()) << refused;
      EXPECT_EQ(notice, L"不支持设置根目录，请重新选择。");
      EXPECT_TRUE(m_requests.calls.empty());
      EXPECT_EQ(m_center->GetServerSyncPathChanged(), 0);
    }
    const std::string firstRun = std::string(getenv("HOME")) + "/tavlen-first-run";
    mkdir(firstRun.c_str(), 0700);
    const std::wstring firstRunW = Util::Convert::Utf8ToWS(firstRun).Std();
    CVurUrarMain::SetFolderPicker([&](const std::wstring& title, std::wstring* folder) {
      EXPECT_EQ(title, L"选择本地同步目录");
      *folder = firstRunW;
      return true;
    });
    EXPECT_TRUE(Main()->ChangeSyncPath());
    EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"pathchange"}));
    CZentStringW stored;
    m_data->GetSyncPath(stored);
    EXPECT_EQ(stored.Std(), firstRunW);
    EXPECT_EQ(m_center->GetServerSyncPathChanged(), 1);
    EXPECT_TRUE(Hidden(L"BeginnerGuideFrame"));
    Stop();
  });
}

// A folder that lies in, holds or is a folder another sync of the user keeps (a main job on a
// folder of its own), that holds the client's own data folder, or that lies in the window's
// current sync folder is refused with a notice naming both, before anything is stored or the
// daemon is asked to start again; a folder apart from them is taken as always.
TEST_F(MainWndTest, AFolderNearOneAnotherSyncKeepsIsRefusedBeforeAnythingChanges) {
  const std::string home = getenv("HOME");
  const std::string base = home + "/near-another-sync";
  const std::string other = base + "/job", otherData = base + "/job-data";
  for (const std::string& folder : {other + "/inner", otherData, base + "/apart"})
    ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
  // The list's own state folder lies beside them: a folder holding it is the client's own.
  setenv("XDG_STATE_HOME", (home + "/near-another-sync-state").c_str(), 1);
  std::string why;
  CSyncFolderList list(CSyncFolderList::DefaultFolder(&why));
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(otherData, other, &why)) << why;
  // The window's own sync keeps its current folder.
  const std::string current = Util::Convert::Utf8FromWS(m_home).Std();
  ASSERT_EQ(0, system(("mkdir -p '" + current + "/inner'").c_str()));
  ASSERT_EQ(CSyncFolderList::kFree, list.Take(CSyncFolderList::ThisInstance(), current, &why))
      << why;
  const std::wstring otherW = Util::Convert::Utf8ToWS(other).Std();
  struct Case {
    std::string chosen;
    std::wstring notice;  // "" when taken
  };
  const std::wstring inner = Util::Convert::Utf8ToWS(other + "/inner").Std();
  const std::wstring holder = Util::Convert::Utf8ToWS(base).Std();
  const std::wstring homeW = Util::Convert::Utf8ToWS(home).Std();
  const std::vector<Case> cases = {
      // The home holds the client's own data folder; a sync there would upload its files.
      {home, L"不支持设置该目录：" + homeW + L" 包含本程序的数据目录（保存云盘存储、设置与日志） " +
                 Util::Convert::Utf8ToWS(std::string(getenv("XDG_DATA_HOME")) + "/Zenvoro").Std() +
                 L"，请重新选择。"},
      // A folder inside the current one: its files would be uploaded a second time.
      {current + "/inner", L"不支持设置该目录：" + m_home + L"/inner 位于当前的同步目录 " + m_home +
                               L" 中，请重新选择。"},
      {other + "/inner", L"不支持设置该目录：" + inner + L" 位于另一个同步目录 " + otherW + L" 中，请重新选择。"},
      {base, L"不支持设置该目录：" + holder + L" 包含另一个同步目录 " + otherW + L"，请重新选择。"},
      {other, L"不支持设置该目录：" + otherW + L" 已是另一个同步目录，请重新选择。"},
      {base + "/apart", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    frontendtest::RunOnUiLoop([&] {
      Start(true);
      m_requests.calls.clear();
      std::wstring notice;
      veld::testing::SetModalHook(L"VurUrarMain@notifyView", [&](IVeldStandardWin* w) {
        notice = Text(Child<IVeldElement>(w, L"WndTips"));
        veld::testing::RunScript(w, L"click OKBtn");
      });
      const std::wstring chosen = Util::Convert::Utf8ToWS(c.chosen).Std();
      CVurUrarMain::SetFolderPicker([&](const std::wstring&, std::wstring* folder) {
        *folder = chosen;
        return true;
      });
      EXPECT_EQ(c.notice.empty(), Main()->ChangeSyncPath());
      EXPECT_EQ(c.notice, notice);
      CZentStringW stored;
      m_data->GetSyncPath(stored);
      EXPECT_EQ(c.notice.empty() ? chosen : m_home, stored.Std());
      EXPECT_EQ(c.notice.empty(), m_requests.Has("pathchange"));
      EXPECT_EQ(c.notice.empty() ? 1 : 0, m_center->GetServerSyncPathChanged());
      Stop();
    });
  }
  unsetenv("XDG_STATE_HOME");
}

// The folder chosen in the menu is compared with the stored one as the file system sees them:
// a name that differs in letter case alone is another folder here, stored and handed to the
// daemon with the bookmark to move; the stored folder reached through a link is that folder.
TEST_F(MainWndTest, AFolderThatDiffersInCaseAloneIsAnotherFolderAndALinkToTheStoredOneIsIt) {
  const std::string base = std::string(getenv("HOME")) + "/case";
  const std::string lower = base + "/sib", upper = base + "/SIB", link = base + "/link";
  ASSERT_EQ(0, system(("mkdir -p '" + lower + "' '" + upper + "' && ln -sfn sib '" + link + "'").c_str()));
  struct Case {
    std::string chosen;
    std::string stored;  // afterwards
    const wchar_t* moved;  // the bookmark's mark afterwards
  };
  for (const Case& c : {Case{upper, upper, L"1"}, Case{link, lower, L"0"}}) {
    SCOPED_TRACE(c.chosen);
    frontendtest::RunOnUiLoop([&] {
      Start(true);
      m_data->SetSyncPath(CZentStringW(Util::Convert::Utf8ToWS(lower)));
      m_data->SetSyncPathHasMoved(L"0");
      m_requests.calls.clear();
      CVurUrarMain::SetFolderPicker([&](const std::wstring&, std::wstring* folder) {
        *folder = Util::Convert::Utf8ToWS(c.chosen).Std();
        return true;
      });
      EXPECT_TRUE(Main()->ChangeSyncPath());
      CZentStringW stored, moved;
      m_data->GetSyncPath(stored);
      EXPECT_EQ(Util::Convert::Utf8ToWS(c.stored).Std(), stored.Std());
      m_data->GetSyncPathHasMoved(moved);
      EXPECT_EQ(std::wstring(c.moved), moved.Std());
      EXPECT_TRUE(m_requests.Has("pathchange"));
      Stop();
    });
  }
}

// A right click on the local folder's panel opens its menu where the pointer is (the panel's
// place on the screen plus the click's point in the panel).  更换目录 runs on a turn of its own,
// once the menu is closed and gone, so the picker and the notice never run inside the menu's
// click; a refused folder's notice has one 确认, as in the settings and on the first run.
TEST_F(MainWndTest, TheFolderMenuOpensAtThePointerAndItsChoiceRunsOnceTheMenuIsGone) {
  frontendtest::RunOnUiLoop([&] {
    Start(true);
    IVeldElement* panel = E(L"SyncCompleteStackPanel");
    ASSERT_TRUE(panel);
    RECT placed{};
    panel->GetWindowRect(&placed);
    veld::NodeOf(panel)->SendVeldMessage(VeldMsg::kContextClick, 30, 12);
    CZentComPtr<IVeldMenu> menu(veld::testing::OpenMenu());
    ASSERT_TRUE(menu);
    const POINT at = veld::NodeOf(menu)->PopupPoint();
    EXPECT_EQ(placed.left + 30, at.x);
    EXPECT_EQ(placed.top + 12, at.y);
    UINT change = 0;
    for (veld::CVeldNode* item : veld::NodeOf(menu)->children())
      if (item->text() == L"更换目录") change = item->GetID();

    int picked = 0;
    bool menuGoneAtPick = false;
    CVurUrarMain::SetFolderPicker([&](const std::wstring&, std::wstring* folder) {
      ++picked;
      menuGoneAtPick = veld::testing::OpenMenu() == nullptr && veld::NodeOf(menu)->IsDestroyed();
      *folder = L"/";
      return true;
    });
    std::wstring ok;
    bool cancelShown = true;
    veld::testing::SetModalHook(L"VurUrarMain@notifyView", [&](IVeldStandardWin* w) {
      IVeldElement* okBtn = Child<IVeldElement>(w, L"OKBtn");
      ok = Text(okBtn);
      IVeldElement* cancelBtn = Child<IVeldElement>(w, L"CancelBtn");
      cancelShown = cancelBtn && !cancelBtn->IsHidden();
      veld::testing::RunScript(w, L"click OKBtn");
    });
    ASSERT_EQ(S_OK, menu->ChooseMenuItem(change));
    EXPECT_EQ(0, picked) << "the picker ran inside the menu's choice";
    RunTasks();
    EXPECT_EQ(1, picked);
    EXPECT_TRUE(menuGoneAtPick);
    EXPECT_EQ(L"确认", ok);
    EXPECT_FALSE(cancelShown);
    CZentStringW stored;
    m_data->GetSyncPath(stored);
    EXPECT_EQ(m_home, stored.Std());
    EXPECT_FALSE(m_requests.Has("pathchange"));
    Stop();
  });
}

// Before a folder is handed to the daemon nothing runs: the header's button starts the sync as
// the first-run view's own start button does, and keeps its look (no pause text, no turning icon)
// until the daemon reports a run; from then on it pauses and resumes as always.
TEST_F(MainWndTest, InTheFirstRunViewTheHeadersButtonStartsAsTheViewsButtonDoes) {
  struct Outcome {
    int pathChanges = 0;  // the daemon asked to start again with the stored folder
    int firstStarts = 0;  // the request chain with the stored folder
    bool viewHidden = false;
    std::wstring folder;  // the folder stored for the sync (each account has its own)
    bool operator==(const Outcome& o) const {
      return pathChanges == o.pathChanges && firstStarts == o.firstStarts &&
             viewHidden == o.viewHidden && folder.empty() == o.folder.empty();
    }
  };
  std::vector<Outcome> outcomes;
  for (const wchar_t* button : {L"StartSyncBtn", L"SyncBtn"}) {
    SCOPED_TRACE(Util::Convert::Utf8FromWS(button).Std());
    frontendtest::RunOnUiLoop([&] {
      Outcome outcome;
      decide::Daemon().UserSyncPathChange = [&] { ++outcome.pathChanges; };
      decide::Daemon().SyncPathChange = [&] { ++outcome.firstStarts; };
      m_requests.calls.clear();
      Start(false);
      CZentComPtr<IVeldElement> root, view;
      Main()->GetRootElement(&root);
      Main()->Show(5);
      root->GetChildByName(L"SyncDirSetFrame", __uuidof(IVeldElement), reinterpret_cast<void**>(&view));
      ASSERT_TRUE(view);
      ASSERT_FALSE(view->IsHidden());
      ASSERT_EQ(T(L"SyncBtn"), L"开始同步");
      // The button, then the header's once more while the daemon starts again.
      for (const wchar_t* clicked : {button, L"SyncBtn"}) {
        ASSERT_EQ(S_OK, veld::testing::RunScript(root, std::wstring(L"click ") + clicked));
        EXPECT_EQ(T(L"SyncBtn"), L"开始同步");
        EXPECT_TRUE(Hidden(L"RollingImg"));
        EXPECT_NE(Main()->ButtonState(), CVurUrarMain::kBtnSyncing);
        BSTR icon = nullptr;
        E(L"SyncStatusImg")->GetAttribute(L"image", &icon);
        EXPECT_EQ(veld::TextOf(icon).find(L"syncing"), std::wstring::npos) << veld::TextOf(icon);
        SysFreeString(icon);
        // Nothing asked of a daemon that has no folder to sync.
        EXPECT_TRUE(m_requests.calls.empty());
      }
      outcome.viewHidden = view->IsHidden() != FALSE;
      CZentStringW stored;
      m_data->GetSyncPath(stored);
      outcome.folder = stored.Std();
      outcomes.push_back(outcome);
      // The daemon's first run gives the button its look, and it pauses that run.
      State(1);
      State(5, 1);
      EXPECT_EQ(T(L"SyncBtn"), L"暂停同步");
      ASSERT_EQ(S_OK, veld::testing::RunScript(root, L"click SyncBtn"));
      EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22214", "22226"}));
      decide::ResetDaemonRequests();
      Stop();
    });
  }
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].pathChanges + outcomes[0].firstStarts, 1);
  EXPECT_TRUE(outcomes[0].viewHidden);
  EXPECT_FALSE(outcomes[0].folder.empty());
  EXPECT_TRUE(outcomes[1] == outcomes[0]) << outcomes[1].pathChanges << outcomes[1].firstStarts
                                          << outcomes[1].viewHidden;
}

// ---- the configuration panel ------------------------------------------------------------------

TEST_F(MainWndTest, TheConfigButtonTogglesThePanelBesideTheWindowAndTheSpaceNoticeFillsIt) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    auto* panel = dynamic_cast<CConfigView*>(m_views->FindView(L"ConfigWnd@ConfigView").get());
    ASSERT_NE(nullptr, panel);
    CZentComPtr<IVeldElement> root, panelRoot;
    Main()->GetRootElement(&root);
    panel->GetRootElement(&panelRoot);
    ASSERT_TRUE(panelRoot);
    EXPECT_FALSE(panel->IsVisible());
    Main()->OnConfigButtonClick();  // the configuration button
    EXPECT_TRUE(panel->IsVisible());
    EXPECT_EQ(0, panel->Mode());
    RECT frame{}, placed{};
    root->GetWindowRect(&frame);
    panelRoot->GetWindowRect(&placed);
    EXPECT_EQ(frame.right - 248, placed.left);
    EXPECT_EQ(frame.top + 60, placed.top);
    Main()->OnConfigButtonClick();  // the configuration button
    EXPECT_FALSE(panel->IsVisible());
    // Placed by the tray, the button brings it over to the window instead of hiding it.
    panel->ShowNearTray(TRUE, 1, POINT{100, 100});
    Main()->OnConfigButtonClick();  // the configuration button
    EXPECT_TRUE(panel->IsVisible());
    EXPECT_EQ(0, panel->Mode());
    // Message 804 hides it.
    veld::testing::RunScript(root, L"message SyncMainWnd 804");
    EXPECT_FALSE(panel->IsVisible());

    ipc::CNotifyUserSpaceInfoReq space;
    space.user_used_space = 9ull << 30;
    space.user_total_space = 10ull << 30;
    m_delegate->m_NotifyUserSpaceInfo(space);
    EXPECT_EQ(CConfigView::SpacePosition(space.user_used_space, space.user_total_space),
              Child<IVeldProgressBar>(panelRoot, L"SpaceProgressBar")->GetPos());
    EXPECT_EQ(static_cast<int64_t>(space.user_used_space), m_center->GetUsedSpace());

    // The panel's sync entry follows the list manager's status and acts through it.
    m_mgr->SetSyncStatus(1);
    EXPECT_EQ(L"暂停同步", Text(Child<IVeldElement>(panelRoot, L"SyncActionStatic")));
    m_requests.calls.clear();
    configui::DoSyncAction();
    EXPECT_EQ(m_requests.calls, (std::vector<std::string>{"22214", "22226"}));
    Stop();
  });
}

// ---- the transfer list ------------------------------------------------------------------------

TEST_F(MainWndTest, TheListBindsOnlyVisibleRowsAndAPostponeTaskOutlivesNoList) {
  frontendtest::RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> host;
    Util::Veld::CreateObject(veld::ClsidPanel(), &host);
    host->SetSize(420, 480);
    auto list = std::make_shared<CListView>();
    ASSERT_EQ(list->OnCreate(host), S_OK);
    SyncItemRefList running, finished, waiting;
    for (int i = 0; i < 100; ++i) {
      SyncListItemInfo r;
      r.file_name = "f" + std::to_string(i);
      r.file_path = "/x/";
      r.type = 'R';
      r.source = 'R';
      r.operation = '+';
      r.state = 1;
      r.kind = 2;
      r.UpdateKey();
      running.push_back(ShareRecord(r));
    }
    list->SetData(&running, &finished, &waiting, false);
    EXPECT_EQ(list->EndRow() - list->FirstRow(), 10u);
    list->ScrollTo(CListView::kRowHeight);
    EXPECT_EQ(list->FirstRow(), 1u);
    EXPECT_EQ(list->EndRow() - list->FirstRow(), 11u);
    EXPECT_LE(list->Pool().MadeCount(), 22u);
    SyncItemRefList three(running.begin(), running.begin() + 3);
    list->ScrollTo(0);
    list->SetData(&three, &finished, &waiting, false);
    EXPECT_EQ(list->EndRow() - list->FirstRow(), 3u);

    // A postponed download that reappears goes last; its postpone event is raised again by a
    // task that holds the list weakly.
    int raised = 0;
    auto conn = list->SubscribeOnEvent([&](UINT id, IZentData*) { raised += id == 10001; });
    list->PostponeMap()[three[1]->Key()] = 5;
    SyncItemRefList again(running.begin(), running.begin() + 3);
    list->SetData(&again, &finished, &waiting, false);
    EXPECT_EQ(again.back()->file_name, "f1");
    EXPECT_EQ(again.back()->postpone_time, 5);
    EXPECT_EQ(running[1]->postpone_time, 0);  // the shared record stays as it was
    EXPECT_EQ(raised, 0);
    CListView::CLaggingTransportTask live(*three[1], list);
    live.Run();
    EXPECT_EQ(raised, 1);
    CListView::CLaggingTransportTask late(*three[1], list);
    conn.disconnect();
    list.reset();
    host->Destroy();
    late.Run();  // the list went within the delay: nothing is touched
    EXPECT_EQ(raised, 1);
  });
}

TEST_F(MainWndTest, TheErrorViewListsTheFailuresAndIgnoringOneOrAllEmptiesIt) {
  std::vector<bool> finishedCalls;  // outlives the first step: the check runs a turn later
  frontendtest::RunOnUiLoop([&] {
    Start();
    m_mgr->SetFinishedListCallback([&](bool empty) { finishedCalls.push_back(empty); });
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      SyncListItemInfo r;
      r.file_name = name;
      r.file_path = "/home/me/Tavlen/";
      r.error_code = 1127;
      r.UpdateKey();
      m_mgr->AddErrorItem(r);
    }
    m_mgr->PostSyncEndShowError();
    struct Later : CTask {
      explicit Later(std::function<void()> f) : fn(std::move(f)) {}
      void Run() override { fn(); }
      std::function<void()> fn;
    };
    CMessageLoop::Current()->PostTask(new Later([&] {
      auto list = m_mgr->GetListView();
      EXPECT_TRUE(list->ErrorView());
      EXPECT_EQ(list->ErrorHeader()->Count(), 3);
      EXPECT_EQ(list->RowsOffset(), CListView::kRowHeight);
      EXPECT_EQ(list->RowCount(), 3u);
      EXPECT_TRUE(m_mgr->ErrorTable().empty());
      auto bag = Util::Data::CreateZentData();
      bag->PutString(L"IgnorePath", L"/home/me/Tavlen/b.txt");
      m_mgr->OnIgnoreError(bag);
      bag->Release();
      EXPECT_EQ(m_mgr->FinishedList().size(), 2u);
      EXPECT_EQ(m_mgr->IgnoredTable().size(), 1u);
      EXPECT_EQ(finishedCalls, (std::vector<bool>{false}));
      for (uint32_t i = 0; i < 3; ++i) list->RefreshRow(i);  // a place past the end binds nothing
      m_mgr->OnIgnoreAllErrors(nullptr);
      EXPECT_EQ(finishedCalls, (std::vector<bool>{false, true}));
      Stop();
    }), 0);
  });
}

TEST_F(MainWndTest, PostponingADownloadSendsItsPathInsideTheSyncFolder) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    const std::string folder = Util::Convert::Utf8FromWS(m_home).Std();
    ipc::CNotifySyncFileInfoReq f = File("b.txt", 1, "running", 1, 10, 1);
    f.file_path = folder + "/a/";
    m_delegate->m_NotifySyncFileInfo(f);
    auto bag = Util::Data::CreateZentData();
    SyncListItemInfo r = SyncListItemInfo::FromNotification(f, 0);
    bag->PutInt64(L"LagDownloadTaskName", r.name_hash);
    bag->PutInt64(L"LagDownloadTaskPath", r.path_hash);
    m_mgr->OnLagDownlaodTaskClick(bag);
    bag->Release();
    EXPECT_TRUE(m_requests.Has("22250:a/b.txt"));
    EXPECT_GT(m_mgr->RunningTable().begin()->second.postpone_time, 0);
    Stop();
  });
}

// ---- the notice strip ---------------------------------------------------------------------

TEST_F(MainWndTest, AnErrorNoticeGoesBeforeTheNotionBarAndAClosedPromotionStaysHiddenThatDay) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    std::vector<std::pair<std::string, std::string>> posts;
    SetReportPosterForTesting([&](const std::string& url, const std::string& body) {
      posts.emplace_back(url, body);
    });
    auto bar = Main()->YellowBar();
    SetNotionYellowBar(2, "空间已满", "扩容", "https://tavlen.zenvoro.com/act?x=1");
    ResetYellowBar();
    bar->RefreshContent(-1);
    ASSERT_TRUE(GetFrontYellowBarEntry());
    EXPECT_EQ(GetFrontYellowBarEntry()->id, YellowBarId::kNotion);
    EXPECT_EQ(GetFrontYellowBarEntry()->link_target,
              L"https://tavlen.zenvoro.com/act?x=1&aid=30236_tv_tavlendesk_transferlist_space_yellowbar_fixed");
    bar->RefreshContent(1053);
    bar->RefreshContent(1053);
    EXPECT_EQ(GetFrontYellowBarEntry()->id, 1053);
    EXPECT_EQ(GetFrontYellowBarEntry()->priority, 1000);
    int copies = 0;
    for (auto& e : GetActiveYellowBarEntries()) copies += e.id == 1053;
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(GetActiveYellowBarEntries()[1].id, YellowBarId::kNotion);
    EXPECT_EQ(GetActiveYellowBarEntries()[1].priority, 1999);
    EXPECT_TRUE(bar->IsShowing());

    // Closing the service's own bar tells the service and reports the click.
    RemoveYellowBarEntry(1053);
    posts.clear();
    bar->OnCloseClick();
    EXPECT_TRUE(m_requests.Has("22240:2"));
    ASSERT_EQ(posts.size(), 1u);
    CZentStringW decoded;
    Tavkit::UrlDecode(Util::Convert::Utf8ToWS(posts[0].second), decoded);
    EXPECT_EQ(Util::Convert::Utf8FromWS(decoded).Std(),
              "plumaid=0c815529170&token=2090718642&os=PC&app_version=3.0.0.688&uin=" +
                  std::to_string(m_uin) +
                  "&event_id=tavlen_spacefull_bar_click&event_ext={\"btnname\":\"close\",\"plat\":6,"
                  "\"usertype\":\"nomember\"}");
    EXPECT_EQ(posts[0].first.compare(0, 8, "https://"), 0);
    EXPECT_EQ(posts[0].second.find('{'), std::string::npos);  // values travel encoded

    // The membership promotion: closed today, hidden for the rest of the UTC day.
    ClearYellowBarDataForTesting();
    InitYellowBarTables();
    ResetYellowBar();
    bar->RefreshContent(-1);
    ASSERT_TRUE(GetFrontYellowBarEntry());
    EXPECT_EQ(GetFrontYellowBarEntry()->id, YellowBarId::kPromotion);
    EXPECT_TRUE(bar->IsShowing());
    bar->OnCloseClick();
    EXPECT_FALSE(bar->IsShowing());
    int64_t closed = 0;
    m_center->GetUserOption(L"YellowBarCloseTime", closed);
    EXPECT_GT(closed, 0);
    ResetYellowBar();
    bar->RefreshContent(-1);
    EXPECT_FALSE(bar->IsShowing());
    ClearYellowBarDataForTesting();  // a new process the same day
    InitYellowBarTables();
    ResetYellowBar();
    EXPECT_EQ(CatalogueYellowBarEntry(YellowBarId::kPromotion).show, 0);
    SetNowMs(kNowMs + 86400000LL);  // and the next day
    ClearYellowBarDataForTesting();
    InitYellowBarTables();
    ResetYellowBar();
    EXPECT_EQ(CatalogueYellowBarEntry(YellowBarId::kPromotion).show, 1);
    Stop();
  });
}

TEST_F(MainWndTest, MembershipNoticesFollowTheDaysLeftAndTheRenewalFlags) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    const int64_t day = 86400000LL;
    struct Case {
      bool vip, oldSuper, renew;
      int32_t superVip;
      int64_t endOffsetMs;
      int32_t expectId;  // 0: no membership notice
      const wchar_t* text;
    };
    const Case cases[] = {
        {false, true, false, 0, -7 * day, 0, nullptr},
        {false, true, false, 0, -6 * day, YellowBarId::kSvipExpired, nullptr},
        {true, false, false, 0, 3 * day + 1000, YellowBarId::kVipExpiresSoon, L"Tavlen会员还有3天到期"},
        {true, false, false, 0, 1000, YellowBarId::kVipExpiresSoon, L"Tavlen会员今天到期"},
        {true, false, true, 0, 3 * day, 0, nullptr},
        {true, false, false, 1, 2 * day, YellowBarId::kSvipExpiresSoon, L"超级会员还有2天到期"},
        {false, false, false, 0, 0, YellowBarId::kPromotion, L"超级会员尊享6T存储空间"},
    };
    for (const Case& c : cases) {
      tavlen::mobox::__tag_user_info_get_rsp info;
      info.tavlen_vip_info.tavlen_vip = c.vip;
      info.tavlen_vip_info.old_super_vip = c.oldSuper;
      info.tavlen_vip_info.vip_iap_auto_pay = c.renew;
      info.tavlen_vip_info.super_vip = c.superVip;
      info.tavlen_vip_info.tavlen_end_time = static_cast<uint64_t>(kNowMs + c.endOffsetMs);
      info.tavlen_vip_info.super_vip_end_time = static_cast<uint64_t>(kNowMs + c.endOffsetMs);
      m_center->SetDiskUserInfo(info);
      ClearYellowBarDataForTesting();
      InitYellowBarTables();
      ResetYellowBar();
      const YellowBarEntry* front = GetFrontYellowBarEntry();
      if (c.expectId == 0) {
        EXPECT_EQ(front, nullptr) << c.endOffsetMs;
        continue;
      }
      ASSERT_NE(front, nullptr) << c.endOffsetMs;
      EXPECT_EQ(front->id, c.expectId);
      if (c.text) {
        EXPECT_EQ(front->Text(), c.text);
      }
    }
    Stop();
  });
}

TEST_F(MainWndTest, ReportsGoOnlyToAnHttpsEndpointWithTheirValuesEncoded) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    std::vector<std::string> bodies;
    SetReportPosterForTesting([&](const std::string&, const std::string& body) { bodies.push_back(body); });
    CZentComPtr<IZentRegistryKey> key;
    key.Attach(settings::OpenSettingsKey("platform", FALSE));
    ASSERT_TRUE(key);
    key->SetString("PlumaToken", L"a&b=c");
    Json::Value extras(Json::objectValue);
    extras["btnname"] = "x&y";
    ReportEvent("e v", extras);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find("&token=a%26b%3Dc&"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[0].find("&event_id=e%20v&"), std::string::npos) << bodies[0];
    EXPECT_EQ(bodies[0].find("x&y"), std::string::npos);
    key->SetString("PlumaReportUrl", L"http://report.example.test/kv");
    ReportEvent("e", Json::Value());
    EXPECT_EQ(bodies.size(), 1u);
    key->SetString("PlumaReportUrl", L"");
    key->SetString("PlumaToken", L"");
    Stop();
  });
}

TEST_F(MainWndTest, TheDaemonsReportsAreSentOneByOneBeforeTheEventIsRaised) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    std::vector<std::string> sent;
    SetReportPosterForTesting([&](const std::string& url, const std::string& body) {
      EXPECT_EQ(url.compare(0, 8, "https://"), 0) << url;
      sent.push_back(body);
    });
    std::vector<size_t> sentWhenRaised;
    auto conn = m_delegate->SubscribeOnNotifyPlumaReport(
        [&](const ipc::CNotifyPlumaReportReq&) { sentWhenRaised.push_back(sent.size()); }, 0);
    ipc::CNotifyPlumaReportReq req;
    req.report_content = {"plumaid=1&event_id=sync_end&n=3", "plumaid=1&event_id=sync_err"};
    m_delegate->CallNotifyPlumaReport(req);
    EXPECT_EQ(sent, req.report_content);
    EXPECT_EQ(sentWhenRaised, (std::vector<size_t>{2}));
    // No entries: nothing is sent, the event still comes.
    m_delegate->CallNotifyPlumaReport(ipc::CNotifyPlumaReportReq());
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sentWhenRaised, (std::vector<size_t>{2, 2}));
    // A plain-http endpoint gets none of them.
    CZentComPtr<IZentRegistryKey> key;
    key.Attach(settings::OpenSettingsKey("platform", FALSE));
    ASSERT_TRUE(key);
    key->SetString("PlumaReportUrl", L"http://report.example.test/kv");
    m_delegate->CallNotifyPlumaReport(req);
    EXPECT_EQ(sent.size(), 2u);
    key->SetString("PlumaReportUrl", L"");
    conn.disconnect();
    Stop();
  });
}

TEST_F(MainWndTest, TheAdvertisingBarNeverShowsOverAVisibleNoticeStrip) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    auto coordinator = Main()->BarCoordinator();
    std::vector<int> reports;
    coordinator->SetReportSinkForTesting([&](int code) { reports.push_back(code); });
    CZentComPtr<IVeldElement> root;
    Main()->GetRootElement(&root);
    coordinator->OnBarConfig(nullptr, root);
    EXPECT_FALSE(coordinator->Config());
    auto config = std::make_shared<CNvBarConfig>();
    config->description = "广告";
    config->url = "https://tavlen.zenvoro.com/ad";
    ASSERT_TRUE(Main()->YellowBar()->IsShowing());  // the promotion of a non-member
    coordinator->OnBarConfig(config, root);
    EXPECT_TRUE(coordinator->Config());
    EXPECT_FALSE(coordinator->AdvertisingBar()->IsShown());
    EXPECT_TRUE(reports.empty());
    Main()->YellowBar()->OnCloseClick();
    coordinator->TryShowAdvertisingBar();
    EXPECT_TRUE(coordinator->AdvertisingBar()->IsShown());
    EXPECT_EQ(reports, (std::vector<int>{101}));
    Main()->YellowBar()->RefreshContent(1053);  // the strip shows: the bar goes
    EXPECT_FALSE(coordinator->AdvertisingBar()->IsShown());
    Stop();
  });
}

}  // namespace

namespace {

using namespace mainwndtest;

// A long run's end empties the tables at once and lets go of its records over the next loop
// turns, a slice a turn, so the turn that ends the run does not free them all; none is left.
TEST_F(MainWndTest, TheRecordsOfALongRunGoOverTheTurnsAfterItsEnd) {
  const int files = 5000;
  std::weak_ptr<const SyncListItemInfo> first;
  int turns = 0;
  struct Step : CTask {
    explicit Step(std::function<void()> f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    std::function<void()> fn;
  };
  // Turns of the loop until the record is gone (at most 100), then the end.
  std::function<void()> watch = [&] {
    if (!first.expired() && ++turns <= 100) {
      CMessageLoop::Current()->PostTask(new Step(watch), 0);
      return;
    }
    Stop();
    CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
  };
  CMessageLoopUI loop;
  loop.PostTask(new Step([&] {
    Start();
    State(1);
    State(5, files);
    for (int i = 0; i < files; ++i)
      m_delegate->m_NotifySyncFileInfo(File("f" + std::to_string(i), 2, "", 10, 10, 0));
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    ASSERT_EQ(m_mgr->FinishedList().size(), static_cast<size_t>(files));
    first = m_mgr->FinishedList().back();
    m_mgr->ClearAll();
    EXPECT_TRUE(m_mgr->FinishedList().empty());
    EXPECT_TRUE(m_mgr->CompletedTable().empty());
    EXPECT_FALSE(first.expired());
    CMessageLoop::Current()->PostTask(new Step(watch), 0);
  }), 0);
  loop.Run();
  // Each record is held by several lists: more than one slice, and all gone.
  EXPECT_TRUE(first.expired());
  EXPECT_GT(turns, 1);
  EXPECT_LE(turns, 4 * files / static_cast<int>(CSyncFilesUpdateMgr::kReleaseSlice) + 2);
}

}  // namespace
