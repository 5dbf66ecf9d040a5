// bench-libs: TavlenFrontend_core
// The deciding windows with large inputs, headless:
// - HistoryOpen: the history window opened on an engine history document of 100,000 records
//   (the window reads the first 10,000; goal: open in under 1 s);
// - FolderTreeListing: the selective-sync window applying a listing of 10,000 sub-folders while
//   a heartbeat task reposts itself on the UI loop; reported is the longest gap between two
//   heartbeats, the longest the loop was kept from other work (goal: under 50 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/decide/CloudDirTree.h"
#include "TavlenFrontend/decide/DecideLink.h"
#include "TavlenFrontend/decide/SyncHistoryWnd.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/ServerFilterPathDB.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentFS.h"
#include "platform/zentcommon/ZentSettings.h"

using namespace VurUrar;
using namespace VurUrar::GUI;

namespace {

// Converts to fractional milliseconds, so 1500 microseconds give 1.5 instead of being cut to 1.
double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Wraps a closure as a loop task. Callers create it with new and hand it to PostTask without
// deleting it. The closure is copied or moved in, but whatever it captured by reference must
// outlive the loop's run.
struct Later : CTask {
  explicit Later(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

// A temporary home with a signed-in account, its settings and sync folder, the toolkit with
// the library's layouts, and the view registry.
struct Home {
  Home() {
    char dir[] = "/tmp/decidebenchXXXXXX";
    root = mkdtemp(dir) ? dir : "/tmp";
    // The environment comes first, so that whatever looks up these folders during the setup below
    // finds the temporary ones and not the user's own.
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    Util::Veld::Initialize();
    Tavkit::RegisterControlClasses();
    const std::string layouts = TAVLEN_FRONTEND_LAYOUTS;
    const std::string theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(layouts.begin(), layouts.end()).c_str(),
                      L"platformxtml:");
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
    service.Attach(ZentSettings::CreateSettingService(root + "/settings"));
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), service);
    Util::Contact::SetSelfUin(uin);
    config.reset(new CConfigData);
    config->Initialize(uin, L"bench");
    center.reset(new CConfigCenter);
    sync = root + "/sync";
    mkdir(sync.c_str(), 0700);
    // Each byte is widened to one wchar_t, which only suits ASCII. That holds here because the
    // path is the temporary root plus "/sync".
    config->SetSyncPath(CZentStringW(std::wstring(sync.begin(), sync.end())));
    config->SetSyncPath();
    mgr.reset(new CDiskViewMgr);
    store.reset(new CServerFilterPathDB);
    // Listing requests to the daemon are turned into a no-op, since no daemon runs here.
    // FolderTreeListing hands the window its listing directly instead.
    decide::Daemon().QueryDirInfo = [](const std::string&, int) {};
  }
  // The resets are explicit because members would otherwise be destroyed only after this body,
  // when the setting service is already unregistered and the folder gone. The view manager goes
  // first, while the store, center and config still exist.
  ~Home() {
    mgr.reset();
    store.reset();
    center.reset();
    config.reset();
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), nullptr);
    std::system(("rm -rf '" + root + "'").c_str());
  }
  std::string root, sync;
  int64_t uin = 4242;
  CZentComPtr<IZentSettingService> service;
  std::unique_ptr<CConfigData> config;
  std::unique_ptr<CConfigCenter> center;
  std::unique_ptr<CDiskViewMgr> mgr;
  std::unique_ptr<CServerFilterPathDB> store;
};

void HistoryOpen(benchmark::State& state) {
  Home home;
  const std::string folder = home.sync + "/.kalder/" + std::to_string(home.uin) + "/.kalder";
  std::system(("mkdir -p '" + folder + "'").c_str());
  {
    // The enclosing block closes the stream, which flushes the whole document to disk before a
    // window is opened on it.
    std::ofstream out(folder + "/synchist.db");
    out << "[";
    for (int i = 0; i < 100000; ++i) {
      // Fifty records share a sync_id, counting down: records 0 to 49 get 2000, record 9,999 gets
      // 1801 and the last gets 1. Record 100 lies in folder_3, and its path holds two backslashes,
      // the JSON escape for one. The patched time falls by 1 ms per record, and every 40th record
      // carries an error code.
      out << (i ? ",\n" : "\n") << "    {\n        \"sync_id\": " << (2000 - i / 50)
          << ",\n        \"sync_time\": 1796112550000,\n        \"from\": " << (i % 2 ? 76 : 82)
          << ",\n        \"op\": 43,\n        \"path\": \"folder_" << i % 97 << "\\\\file_" << i
          << ".txt\",\n        \"path_2nd\": \"\",\n        \"type\": 70,\n        \"size\": 1024,"
          << "\n        \"patched_time\": " << (1796112550000LL - i) << ",\n        \"err_code\": "
          << (i % 40 == 0 ? 5 : 0) << ",\n        \"err_msg\": \"\"\n    }";
    }
    out << "\n]\n";
  }
  double worst = 0;
  for (auto _ : state) {
    CMessageLoopUI loop;
    // The window is created from a posted task, so that it opens inside a running loop and
    // CMessageLoop::Current() has a loop to return. Only the CreateView call is timed; setting up
    // the loop and closing the window stay out of the figure.
    loop.PostTask(new Later([&] {
      const auto start = std::chrono::steady_clock::now();
      DiskViewPtr view = home.mgr->CreateView(L"HistoryPatch@SyncHistoryWnd", nullptr, nullptr);
      const double ms = Ms(std::chrono::steady_clock::now() - start);
      worst = std::max(worst, ms);
      view->Close(1);
      CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
    }), 0);
    loop.Run();
  }
  state.counters["open_ms_worst"] = worst;
  std::printf("history of 100,000 records: window open in %.1f ms at worst (goal < 1000)\n", worst);
}
BENCHMARK(HistoryOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

void FolderTreeListing(benchmark::State& state) {
  Home home;
  ipc::CNotifySubDirInfoReq listing;
  listing.req_type = 1;
  // The listing is built once, outside the benchmark loop, so making the strings counts neither as
  // a gap nor towards the total.
  for (int i = 0; i < 10000; ++i) listing.sub_dirs.push_back("folder " + std::to_string(i));
  double worstGap = 0, total = 0;
  for (auto _ : state) {
    CMessageLoopUI loop;
    CCloudDirTree* tree = nullptr;
    auto last = std::chrono::steady_clock::now();
    const auto start = last;
    // Every post copies this function, but the copies share the locals through references,
    // including beat itself. All of them must therefore stay alive until loop.Run() returns.
    std::function<void()> beat = [&] {
      const auto now = std::chrono::steady_clock::now();
      // The gap is recorded before the check for the end, so the turn that finishes the listing is
      // counted too.
      worstGap = std::max(worstGap, Ms(now - last));
      last = now;
      // No pending entries means the listing is applied. The total runs from before the window was
      // shown up to this heartbeat, so it includes opening the window.
      if (tree && tree->PendingCount() == 0) {
        total = Ms(now - start);
        tree->Close(1);
        CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
        return;
      }
      CMessageLoop::Current()->PostTask(new Later(beat), 0);
    };
    loop.PostTask(new Later([&] {
      home.mgr->ShowView(L"SyncDirTree@SyncDirTree", 5, nullptr, nullptr);
      tree = dynamic_cast<CCloudDirTree*>(home.mgr->FindView(L"SyncDirTree@SyncDirTree").get());
      // Restarting the clock here leaves the opening of the window out of the gaps. The first gap
      // then covers the OnQueryDirInfoComplete call itself plus the wait for the first heartbeat.
      last = std::chrono::steady_clock::now();
      tree->OnQueryDirInfoComplete(listing);
      CMessageLoop::Current()->PostTask(new Later(beat), 0);
    }), 0);
    loop.Run();
  }
  state.counters["longest_turn_gap_ms"] = worstGap;
  std::printf("listing of 10,000 sub-folders: longest UI-loop gap %.1f ms (goal < 50), applied in "
              "%.1f ms\n", worstGap, total);
}
BENCHMARK(FolderTreeListing)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
