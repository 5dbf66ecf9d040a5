// bench-libs: TavlenFrontend_core
// The main window and its transfer list under the file events of a run of 20,000 files: each
// file is announced (waiting), runs and completes (three 23212 notifications, as the daemon
// sends them), handed to the window through the delegate's event on the UI loop, one task per
// notification; the list manager's 800 ms tick runs among them (every 2,000 notifications here,
// with the transfer list rebuilt each time).  Reported: the longest single UI-loop task (goal:
// under 20 ms; also as thread CPU time, which a busy machine does not stretch), the time for
// the whole stream, the time to scroll the finished list of 20,000
// rows from top to bottom a row at a time (the longest step too), and the resident memory of
// the process at the end (goal: under 100 MiB).  No daemon runs: the notifications are the
// daemon's, replayed in process, so the numbers are the UI's own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/mainwnd/ListView.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentFS.h"

using namespace VurUrar;
using namespace VurUrar::GUI;

namespace {

constexpr int kFiles = 20000;
constexpr int kTickEvery = 2000;

// The CPU time of the calling thread in milliseconds: unlike the wall clock it leaves out the
// time the thread waited for a core on a busy machine.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

class Quiet : public IMainRequests {
 public:
  void StartOmbrix() override {}
  void SyncStartImmediately() override {}
  void SyncPause() override {}
  void SyncResume() override {}
  void SyncIsPausedGet() override {}
  void UserSyncPathChange() override {}
  void SyncInterruptCallBack(bool) override {}
  void UserInfoGet() override {}
  void UserInfoGetInterval() override {}
  void GetStashInfo(const StashSlot&) override {}
  void LagDownloadTaskRequest(const std::string&) override {}
  void ActCloseYellowBarRequest(int32_t) override {}
  void OpenLocal() override {}
  int QuitOmbrix() override { return 1; }
};

struct Step : CTask {
  explicit Step(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

void MainWindowFollowsARunOf20000Files(benchmark::State& state) {
  char home[] = "/tmp/mainwndbenchXXXXXX";
  if (!mkdtemp(home)) return;
  setenv("HOME", home, 1);
  setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home, 1);
  Util::Veld::Initialize();
  const std::string layouts = TAVLEN_FRONTEND_LAYOUTS;
  FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(layouts.begin(), layouts.end()).c_str(),
                    L"platformxtml:");
  Quiet quiet;
  SetMainRequestsForTesting(&quiet);
  for (auto _ : state) {
    double longestTask = 0, longestEvent = 0, longestTick = 0, stream = 0, scroll = 0, longestScroll = 0;
    double longestTaskCpu = 0, longestTickCpu = 0, longestScrollCpu = 0;
    std::vector<double> ticks;  // every tick's wall time: the median shows through a busy machine
    size_t rows = 0;
    CMessageLoopUI loop;
    // The UI process's objects live across the loop's tasks.
    std::unique_ptr<CConfigCenter> center;
    std::unique_ptr<CConfigData> data;
    std::unique_ptr<CDiskDelegate> delegate;
    std::unique_ptr<CDiskViewMgr> views;
    std::unique_ptr<CSyncFilesUpdateMgr> mgr;
    DiskViewPtr window;
    int sent = 0;
    std::chrono::steady_clock::time_point start;
    loop.PostTask(new Step([&] {
      Util::Contact::SetSelfUin(1001);
      center = std::make_unique<CConfigCenter>();
      center->Initialize(1001, L"bench");
      data = std::make_unique<CConfigData>();
      data->Initialize(1001, L"bench");
      data->SetSyncPath(CZentStringW(std::wstring(home, home + strlen(home)) + L"/sync"));
      data->SetSyncPath();
      delegate = std::make_unique<CDiskDelegate>(&loop);
      views = std::make_unique<CDiskViewMgr>();
      mgr = std::make_unique<CSyncFilesUpdateMgr>();
      window = views->CreateView(L"MainWindow@VurUrarMain", nullptr, nullptr);
      ipc::CNotifySyncStateReq begin;
      begin.sync_state = 5;
      begin.patch_count = kFiles;
      begin.total_file_size = static_cast<uint64_t>(kFiles) * 4096;
      delegate->m_NotifySyncState(begin);

      start = std::chrono::steady_clock::now();
      for (int phase = 0; phase < 3; ++phase) {
        for (int i = 0; i < kFiles; ++i) {
          loop.PostTask(new Step([&, phase, i] {
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = ThreadCpuMs();
            ipc::CNotifySyncFileInfoReq r;
            r.file_name = "file" + std::to_string(i) + ".txt";
            r.file_path = std::string(home) + "/sync/folder" + std::to_string(i / 100) + "/";
            r.type = 'R';
            r.source = 'R';
            r.operation = '+';
            r.state = phase == 2 ? 2 : 1;
            r.sync_progress_info.desc = phase == 0 ? "queued" : "running";
            r.sync_progress_info.curr = phase == 2 ? 4096 : 1024;
            r.sync_progress_info.total = 4096;
            r.sync_progress_info.speed = phase == 1 ? 100000 : 0;
            delegate->m_NotifySyncFileInfo(r);
            longestEvent = std::max(longestEvent, Ms(std::chrono::steady_clock::now() - t0));
            if (++sent % kTickEvery == 0) {
              const auto t1 = std::chrono::steady_clock::now();
              const double c1 = ThreadCpuMs();
              mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
              ticks.push_back(Ms(std::chrono::steady_clock::now() - t1));
              longestTick = std::max(longestTick, ticks.back());
              longestTickCpu = std::max(longestTickCpu, ThreadCpuMs() - c1);
            }
            longestTask = std::max(longestTask, Ms(std::chrono::steady_clock::now() - t0));
            longestTaskCpu = std::max(longestTaskCpu, ThreadCpuMs() - c0);
          }));
        }
      }
      loop.PostTask(new Step([&] {
        stream = Ms(std::chrono::steady_clock::now() - start);
        mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
        auto list = mgr->GetListView();
        rows = list->RowCount();
        const auto s0 = std::chrono::steady_clock::now();
        for (uint32_t r = 0; r < rows; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          const double c0 = ThreadCpuMs();
          list->ScrollTo(static_cast<LONG>(r) * CListView::kRowHeight);
          longestScroll = std::max(longestScroll, Ms(std::chrono::steady_clock::now() - t0));
          longestScrollCpu = std::max(longestScrollCpu, ThreadCpuMs() - c0);
        }
        scroll = Ms(std::chrono::steady_clock::now() - s0);
        state.counters["rss_MiB"] = RssKiB() / 1024.0;
        window.reset();
        views.reset();
        mgr.reset();
        delegate.reset();
        data.reset();
        center.reset();
        CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
      }));
    }));
    loop.Run();
    state.counters["longest_task_ms"] = longestTask;
    state.counters["longest_event_ms"] = longestEvent;
    state.counters["longest_tick_ms"] = longestTick;
    state.counters["stream_ms"] = stream;
    state.counters["scroll_all_ms"] = scroll;
    state.counters["longest_scroll_step_ms"] = longestScroll;
    if (!ticks.empty()) {
      std::nth_element(ticks.begin(), ticks.begin() + ticks.size() / 2, ticks.end());
      state.counters["median_tick_ms"] = ticks[ticks.size() / 2];
    }
    state.counters["longest_task_cpu_ms"] = longestTaskCpu;
    state.counters["longest_tick_cpu_ms"] = longestTickCpu;
    state.counters["longest_scroll_step_cpu_ms"] = longestScrollCpu;
    state.counters["rows"] = static_cast<double>(rows);
  }
  SetMainRequestsForTesting(nullptr);
  std::system((std::string("rm -rf ") + home).c_str());
}

}  // namespace

BENCHMARK(MainWindowFollowsARunOf20000Files)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
