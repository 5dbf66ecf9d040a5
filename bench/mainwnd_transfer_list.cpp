// bench-libs: TavlenFrontend_core TavlenIpc_core PlatformIpc_core PlatformDrivesvc_core PlatformVeldQt_core
// The main window and its transfer list following a real sync of 20,000 files.
//
//   bench_mainwnd_transfer_list [--files N] [--drive-cache DIR] [--keep]
//
// --drive-cache DIR keeps the filled drive in DIR (filled there once, copied for each run);
// --keep leaves the temporary home (logs) in place.
//
// A temporary home holds a local drive service folder, filled by "another device" with N files
// (default 20,000) of 100-2047 bytes in folders of 100.  The daemon is started and signed in as
// scripts/run.sh does it (tavlenctl launch, signin; its load pauses off with
// TAVLEN_TEST_CPU_LOAD=0), and this process is the UI: the daemon channel's client with its
// notifications on the UI loop, the delegate, the view registry, the main window shown and
// drawn offscreen with Qt, and its transfer list.  `tavlenctl start` names an empty folder and
// starts the sync, which downloads the N files; the window follows the daemon's notifications
// as it would in tavlendesk.  Once every file is there and the daemon says the run ended, the
// finished list is scrolled from top to bottom, one row per loop turn.
//
// Every turn of the UI loop (each task, each timer, Qt's event pumping) is timed, as wall time
// and as the UI thread's CPU time, which a busy machine does not stretch.  Printed: the
// longest turn and percentiles during the sync and during the scroll, the loop turns that took
// 20 ms or more, and the UI process's memory (resident at the end, and its peak), each beside
// its goal.  The programs are taken from the build folder the benchmark lies in
// (<build>/daemon/tavlenctl and tavlen_daemon); build them with it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/mainwnd/ListView.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "base/Thread.h"
#include "common/DiskLog.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "ipc/IpcChannels.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldUtil.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/zentcommon/ZentFS.h"

extern char** environ;

using namespace VurUrar;
using namespace VurUrar::GUI;

namespace {

const uint64_t kUin = 10001;  // the drive service's local account
const int kPerFolder = 100;
const double kTurnGoalMs = 20;
const double kMemoryGoalMiB = 100;
const int kSyncBoundSeconds = 1800;

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The CPU time of the calling thread in milliseconds.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n) / 1024.0;
  return 0;
}

// Runs a program to its end; its exit status (-1 when it could not start).
int Run(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Regular files below a folder (the daemon's own work folder left out).
size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name[0] == '.') continue;
    if (e->d_type == DT_DIR)
      n += CountFiles(dir + "/" + name);
    else if (e->d_type == DT_REG)
      ++n;
  }
  closedir(d);
  return n;
}

// Fills the drive as another device would: `files` files in folders of kPerFolder.  In a child
// process, so that the drive service's memory is not counted as the UI's.
bool FillDrive(const std::string& drive, int files) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    auto service = drivesvc::LocalDriveService::open({drive});
    if (!service) _exit(1);
    drivesvc::DeviceClient phone(*service, kUin);
    std::mt19937 rnd(46);
    std::string folderKey;
    for (int i = 0; i < files; ++i) {
      if (i % kPerFolder == 0 &&
          phone.createDir(phone.mainKey(), "d" + std::to_string(i / kPerFolder), &folderKey) != 0)
        _exit(2);
      std::string content(100 + rnd() % 1948, '\0');
      for (char& c : content) c = static_cast<char>(rnd());
      if (phone.putFile(folderKey, "f" + std::to_string(i % kPerFolder) + ".txt", content) != 0)
        _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a turn was: a task posted for now (a notification, a step), a timer or delayed task
// without the list update (Qt's drawing and events, the animation), the list update's tick.
enum TurnKind { kTask, kTimer, kListTick, kSyncState, kKinds };
const char* const kKindNames[kKinds] = {"tasks (notifications, steps)", "timers (drawing, animation)",
                                        "the list update's 800 ms tick", "sync state changes (23208)"};

// The UI loop, timing every turn that did work.
class TimedLoop : public CMessageLoopUI {
 public:
  struct Turns {
    std::vector<float> wall, cpu;
    double longestWall = 0, longestCpu = 0;
    size_t over = 0, overCpu = 0;  // turns of kTurnGoalMs or more (wall, CPU)
    double longestOf[kKinds] = {}, longestCpuOf[kKinds] = {};
    size_t countOf[kKinds] = {}, overOf[kKinds] = {};
    void Add(double w, double c, int kind = kTask) {
      wall.push_back(static_cast<float>(w));
      cpu.push_back(static_cast<float>(c));
      longestWall = std::max(longestWall, w);
      longestCpu = std::max(longestCpu, c);
      longestOf[kind] = std::max(longestOf[kind], w);
      longestCpuOf[kind] = std::max(longestCpuOf[kind], c);
      ++countOf[kind];
      if (w >= kTurnGoalMs) {
        ++over;
        ++overOf[kind];
      }
      if (c >= kTurnGoalMs) ++overCpu;
    }
  };
  Turns* current = nullptr;
  Turns all;  // every turn from the sync's start on
  Turns* startTurns = nullptr;
  std::vector<std::string> slowTurns;  // the first turns of half the goal or more in CPU time
  size_t turnsSoFar = 0;
  bool tickInTurn = false;   // set by the list update's progress signal
  bool stateInTurn = false;  // set by a sync state notification
  int Kind(int kind) const { return stateInTurn ? kSyncState : tickInTurn ? kListTick : kind; }

 protected:
  int DoWork() override { return Timed(kTask, [this] { return CMessageLoopUI::DoWork(); }); }
  int DoDelayedWork(Time* next) override {
    return Timed(kTimer, [this, next] { return CMessageLoopUI::DoDelayedWork(next); });
  }

 private:
  template <typename Fn>
  int Timed(int kind, Fn fn) {
    tickInTurn = stateInTurn = false;
    const double w0 = Now(), c0 = ThreadCpuMs();
    const int did = fn();
    if (!did || !current) return did;
    const double w = Now() - w0, c = ThreadCpuMs() - c0;
    if (c >= kTurnGoalMs / 2 && slowTurns.size() < 20)
      slowTurns.push_back(std::string(kKindNames[Kind(kind)]) + ": " +
                          std::to_string(c) + " ms CPU, " + std::to_string(w) + " ms wall, " +
                          std::to_string(static_cast<long>(turnsSoFar)) + " turns in");
    ++turnsSoFar;
    current->Add(w, c, Kind(kind));
    if (current != startTurns) all.Add(w, c, Kind(kind));
    return did;
  }
};

double Percentile(std::vector<float> v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

void PrintTurns(const char* what, const TimedLoop::Turns& t) {
  printf("%s: %zu loop turns\n", what, t.wall.size());
  printf("  longest turn      %8.2f ms wall  %8.2f ms CPU   (goal: under %.0f ms)  %s\n",
         t.longestWall, t.longestCpu, kTurnGoalMs,
         t.longestWall < kTurnGoalMs ? "met" : (t.longestCpu < kTurnGoalMs ? "met in CPU time" : "NOT met"));
  printf("  turns >= %.0f ms    %8zu wall  %8zu CPU\n", kTurnGoalMs, t.over, t.overCpu);
  for (double p : {50.0, 99.0, 99.9})
    printf("  p%-5g            %8.3f ms wall  %8.3f ms CPU\n", p, Percentile(t.wall, p),
           Percentile(t.cpu, p));
  for (int k = 0; k < kKinds; ++k)
    if (t.countOf[k])
      printf("  %-32s %7zu turns, longest %7.2f ms wall %7.2f ms CPU, %zu >= %.0f ms\n",
             kKindNames[k], t.countOf[k], t.longestOf[k], t.longestCpuOf[k], t.overOf[k], kTurnGoalMs);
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

std::string ProgramDir() {
  if (const char* dir = getenv("TAVLEN_BENCH_PROGRAMS")) return dir;
  char self[4096] = {0};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
  std::string bench = exe.substr(0, exe.rfind('/'));
  return bench.substr(0, bench.rfind('/')) + "/daemon";
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000;
  bool keep = false;
  std::string cache;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--files") && i + 1 < argc) files = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--drive-cache") && i + 1 < argc) cache = argv[++i];
    else if (!strcmp(argv[i], "--keep")) keep = true;
    else {
      fprintf(stderr, "usage: %s [--files N] [--drive-cache DIR] [--keep]\n", argv[0]);
      return 2;
    }
  }
  if (files <= 0) return 2;
  const std::string programs = ProgramDir();
  const std::string ctl = programs + "/tavlenctl";
  if (access(ctl.c_str(), X_OK) != 0 || access((programs + "/tavlen_daemon").c_str(), X_OK) != 0) {
    fprintf(stderr, "build tavlenctl and tavlen_daemon beside the benchmark (%s)\n", programs.c_str());
    return 1;
  }
  char pattern[] = "/tmp/mainwndbenchXXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string root = pattern, home = root + "/home", drive = root + "/drive",
                    run = root + "/run", folder = home + "/sync", log = root + "/bench.log";
  mkdir(home.c_str(), 0700);
  mkdir(run.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  setenv("TAVLEN_DRIVE_FOLDER", drive.c_str(), 1);
  setenv("TAVLEN_TEST_CPU_LOAD", "0", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  printf("home %s\n", root.c_str());

  double t0 = Now();
  struct stat st {};
  if (!cache.empty() && stat(cache.c_str(), &st) != 0) {
    if (!FillDrive(cache, files)) {
      fprintf(stderr, "the drive could not be filled\n");
      return 1;
    }
    printf("drive filled with %d files in %.1f s (kept in %s)\n", files, (Now() - t0) / 1000,
           cache.c_str());
  }
  if (!cache.empty()) {
    if (Run({"/bin/cp", "-a", cache, drive}, log) != 0) return 1;
  } else if (!FillDrive(drive, files)) {
    fprintf(stderr, "the drive could not be filled\n");
    return 1;
  } else {
    printf("drive filled with %d files in %.1f s\n", files, (Now() - t0) / 1000);
  }
  if (Run({ctl, "launch"}, log) != 0 || Run({ctl, "signin"}, log) != 0) {
    fprintf(stderr, "the daemon did not start or sign in; see %s\n", log.c_str());
    return 1;
  }
  fflush(stdout);

  Quiet quiet;
  SetMainRequestsForTesting(&quiet);
  auto loop = std::make_shared<TimedLoop>();
  // The log on a thread of its own, as in tavlendesk.
  CThreadDefault logThread{std::string()};
  logThread.StartThread();
  CDiskLog::InitDiskLog(logThread.GetMsgLoop().get(), loop.get(), false);
  TimedLoop::Turns startTurns, syncTurns, scrollTurns, endTurns;
  loop->current = &startTurns;
  loop->startTurns = &startTurns;
  std::unique_ptr<CIpcTavlenDaemonClientProxy> client;
  std::unique_ptr<CConfigCenter> center;
  std::unique_ptr<CConfigData> data;
  std::unique_ptr<CDiskDelegate> delegate;
  std::unique_ptr<CDiskViewMgr> views;
  std::unique_ptr<CSyncFilesUpdateMgr> mgr;
  DiskViewPtr window;
  boost::signals2::scoped_connection stateSlot, fileSlot, tickSlot;
  std::atomic<bool> finishing{false}, failed{false};
  std::atomic<int> lastState{0};
  std::atomic<long> fileEvents{0};
  std::thread starter, watcher;
  double syncStart = 0, syncEnd = 0, scrollMs = 0, rssAtEnd = 0;
  uint32_t rows = 0, scrolledTo = 0;
  long completions = 0;
  bool scrollCut = false;
  std::atomic<bool> scrolling{false}, scrollDone{false};

  // Once the window has heard of every file's completion, the list is scrolled from top to
  // bottom, a page each loop turn, among the notifications still coming (a person scrolling
  // through the finished run); the run's end empties the list, so the scroll may be cut short,
  // which is printed.  Then the daemon's run end is waited for and the UI ends.
  const LONG page = 8 * CListView::kRowHeight;
  std::function<void(LONG)> scrollStep;
  scrollStep = [&](LONG y) {
    auto list = mgr->GetListView();
    const uint32_t now = list->RowCount();
    if (now < rows / 2) {  // the run ended and emptied the list
      scrollCut = true;
    } else if (y < static_cast<LONG>(now) * CListView::kRowHeight) {
      list->ScrollTo(y);
      scrolledTo = std::max<uint32_t>(scrolledTo, list->FirstRow());
      loop->PostTask(new Step([&, y] { scrollStep(y + page); }), 0);
      return;
    }
    scrollMs = Now() - scrollMs;
    loop->current = &endTurns;
    scrollDone = true;
  };
  auto startScroll = [&] {
    loop->current = &scrollTurns;
    mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);  // the list as it stands
    rows = mgr->GetListView()->RowCount();
    scrollMs = Now();
    scrollStep(0);
  };
  auto finish = [&] {
    syncEnd = Now();
    loop->current = nullptr;
    rssAtEnd = StatusMiB("VmRSS:");
    stateSlot.disconnect();
    fileSlot.disconnect();
    tickSlot.disconnect();
    window.reset();
    views.reset();
    mgr.reset();
    delegate.reset();
    data.reset();
    center.reset();
    client.reset();
    veld::qt::Uninstall();
    CMessageLoop::Current()->PostTask(new CMessageLoop::QuitTask, 0);
  };

  loop->PostTask(new Step([&] {
    Util::Veld::Initialize();
    const std::string layouts = TAVLEN_FRONTEND_LAYOUTS, theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(layouts.begin(), layouts.end()).c_str(),
                      L"platformxtml:");
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
    if (!veld::qt::Install()) fprintf(stderr, "no Qt: the window is not drawn\n");
    client.reset(new CIpcTavlenDaemonClientProxy);
    client->GetClientMgr()->SetReplyLoop(loop);
    Util::Contact::SetSelfUin(kUin);
    center = std::make_unique<CConfigCenter>();
    center->Initialize(kUin, L"bench");
    data = std::make_unique<CConfigData>();
    data->Initialize(kUin, L"bench");
    data->SetSyncPath(CZentStringW(std::wstring(folder.begin(), folder.end())));
    data->SetSyncPath();
    delegate = std::make_unique<CDiskDelegate>(loop.get());
    views = std::make_unique<CDiskViewMgr>();
    mgr = std::make_unique<CSyncFilesUpdateMgr>();
    tickSlot = mgr->SubscribeOnTotalProgress([&](_TotalProgress&) { loop->tickInTurn = true; });
    window = views->CreateView(L"MainWindow@VurUrarMain", nullptr, nullptr);
    window->Show(5);
    stateSlot = delegate->SubscribeOnNotifySyncState(
        [&](const ipc::CNotifySyncStateReq& r) {
          loop->stateInTurn = true;
          if (syncStart > 0) lastState = static_cast<int>(r.sync_state);
        }, 100);
    fileSlot = delegate->SubscribeOnNotifySyncFileInfo(
        [&](const ipc::CNotifySyncFileInfoReq& r) {
          ++fileEvents;
          if (r.state == 2 && r.type != 'D' && r.error_code == 0) ++completions;
          if (!scrolling && completions >= files) {
            scrolling = true;
            loop->PostTask(new Step(startScroll), 0);
          }
        }, 100);
    client->GetClientMgr()->ConnectLoginSlot([&](int code) {
      if (code != 0 || syncStart > 0) {
        if (code != 0) failed = true;
        return;
      }
      // Connected: the sync starts, from a controller as a person's click would.
      loop->current = &syncTurns;
      syncStart = Now();
      starter = std::thread([&] {
        if (Run({ctl, "start", folder}, log) != 0) failed = true;
      });
      watcher = std::thread([&] {
        int endedFor = 0;
        for (int waited = 0; waited < kSyncBoundSeconds * 4 && !failed; ++waited) {
          const bool ended = lastState == 8 && CountFiles(folder) >= static_cast<size_t>(files);
          endedFor = ended ? endedFor + 1 : 0;
          // Every completion heard of: the scroll; not all of them 5 s after the end: the
          // scroll of what is left.
          if (ended && !scrolling && endedFor > 20) {
            scrolling = true;
            loop->PostTask(new Step(startScroll), 0);
          }
          if (ended && scrollDone) {
            finishing = true;
            loop->PostTask(new Step(finish), 0);
            return;
          }
          if (waited % 40 == 0) {
            printf("  %4d s: %zu files here, %ld file events\n", waited / 4, CountFiles(folder),
                   fileEvents.load());
            fflush(stdout);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        failed = true;
        loop->PostTask(new CMessageLoop::QuitTask, 0);
      });
    });
    client->GetClientMgr()->Connect(false);
  }), 0);
  loop->Run();
  if (starter.joinable()) starter.join();
  if (watcher.joinable()) watcher.join();
  const double peak = StatusMiB("VmHWM:");
  CDiskLog::FlushDiskLog();
  logThread.StopThread();
  Run({ctl, "quit"}, log);
  SetMainRequestsForTesting(nullptr);

  if (failed || !finishing) {
    fprintf(stderr, "the sync did not finish; see %s and the daemon's log under %s\n", log.c_str(),
            home.c_str());
    return 1;
  }
  printf("\nThe main window following a real sync of %d files\n", files);
  printf("sync: %.1f s from the start request to the UI's end, %ld file events, %ld completions\n",
         (syncEnd - syncStart) / 1000, fileEvents.load(), completions);
  printf("scroll: %u rows, a page a turn, reached row %u in %.0f ms%s\n", rows, scrolledTo, scrollMs,
         scrollCut ? " (cut short: the run's end emptied the list)" : "");
  PrintTurns("start-up (toolkit, window, connection)", startTurns);
  PrintTurns("during the sync", syncTurns);
  PrintTurns("scrolling the full list (the sync's last notifications among them)", scrollTurns);
  PrintTurns("after the scroll until the run's end", endTurns);
  PrintTurns("every turn from the sync's start to its end", loop->all);
  printf("turns of %.0f ms CPU or more:\n", kTurnGoalMs / 2);
  for (const std::string& slow : loop->slowTurns) printf("  %s\n", slow.c_str());
  printf("UI process memory\n");
  printf("  resident at the end %7.1f MiB   (goal: under %.0f MiB)  %s\n", rssAtEnd, kMemoryGoalMiB,
         rssAtEnd < kMemoryGoalMiB ? "met" : "NOT met");
  printf("  peak resident       %7.1f MiB\n", peak);
  if (!keep) Run({"/bin/rm", "-rf", root}, "/dev/null");
  return 0;
}
