// bench-libs: TavlenFrontend_core Boost::filesystem
// How long the UI loop is kept from turning while the daemon streams progress notifications:
// the daemon's end of the daemon channel (its own thread, in this process) sends 10,000 23205
// notifications to the UI's end; the UI loop serves them (the delegate's event with one
// subscriber) and runs a heartbeat task that posts itself again at once, so it takes its turn
// among the notifications as any other piece of UI work would.  Reported: the longest gap
// between two heartbeats, that is the longest the loop was kept from other work (goal: under
// 20 ms), how many notifications the subscriber saw (progress still waiting when a newer one
// arrives is dropped) and the time until the last one was handled.  (A delayed task would
// measure the timer's priority behind posted work instead.)  The argument is the work each
// notification costs the subscriber, in microseconds: 0, and 200 for a slot that redraws.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include <boost/filesystem.hpp>

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "base/Thread.h"
#include "ipc/IpcChannels.h"

using namespace VurUrar;

namespace {

constexpr int kNotifications = 10000;

struct Later : CTask {
  explicit Later(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of the calling thread: a gap much longer than the UI thread's own time in it was the
// machine's doing (another process ran), not the loop's.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void BusyFor(std::chrono::microseconds work) {
  auto until = std::chrono::steady_clock::now() + work;
  while (std::chrono::steady_clock::now() < until) {
  }
}

void UiLoopUnderProgressStream(benchmark::State& state) {
  char dir[] = "/tmp/uilinkbenchXXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  setenv("XDG_RUNTIME_DIR", dir, 1);
  setenv("XDG_DATA_HOME", dir, 1);
  for (auto _ : state) {
    auto loop = std::make_shared<CMessageLoopUI>();
    CThreadDefault daemonThread("bench-daemon");
    daemonThread.StartThread();
    CIpcTavlenDaemonServerProxy daemon;
    int ready = -1;
    daemon.Init(daemonThread.GetMsgLoop(), [&](int code) { ready = code; });
    CIpcTavlenDaemonClientProxy client;
    client.GetCmdMgr()->SetReplyLoop(loop);
    auto* delegate = new GUI::CDiskDelegate(loop.get());
    const std::chrono::microseconds slotWork(state.range(0));
    int received = 0;
    bool lastSeen = false;
    auto subscription = delegate->SubscribeOnNotifySyncTotalProgress(
        [&](const ipc::CNotifySyncTotalProgressReq& progress) {
          ++received;
          if (progress.uploaded_count == kNotifications - 1) lastSeen = true;
          BusyFor(slotWork);
        },
        0);

    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{0};
    double lastCpu = ThreadCpuMs();
    double longestCpu = 0;  // the UI thread's own time in the longest gap
    auto streamStart = last;
    auto streamEnd = last;
    bool streaming = false;
    std::function<void()> heartbeat;
    heartbeat = [&] {
      auto now = std::chrono::steady_clock::now();
      double cpu = ThreadCpuMs();
      if (streaming && now - last > longest) {
        longest = now - last;
        longestCpu = cpu - lastCpu;
      }
      last = now;
      lastCpu = cpu;
      if (streaming && lastSeen) {
        streamEnd = now;
        loop->Quit();
        return;
      }
      loop->PostTask(new Later(heartbeat), 0);
    };
    client.StartupOmbrix(
        [&](int code) {
          if (code != 0 || ready != 0) {
            loop->Quit();
            return;
          }
          streaming = true;
          streamStart = last = std::chrono::steady_clock::now();
          daemonThread.GetMsgLoop()->PostTask(new Later([&] {
            auto mgr = daemon.GetCmdMgr();
            for (int i = 0; i < kNotifications; ++i) {
              ipc::CNotifySyncTotalProgressReq progress;
              progress.uploaded_count = static_cast<uint64_t>(i);
              progress.scan_path = "folder/file" + std::to_string(i);
              mgr->m_cmdNotifySyncTotalProgress(progress);
            }
          }));
          loop->PostTask(new Later(heartbeat), 0);
        },
        0);
    loop->Run();
    state.counters["longest_turn_ms"] = Ms(longest);
    state.counters["notifications"] = received;
    state.counters["stream_ms"] = Ms(streamEnd - streamStart);
    state.counters["longest_turn_cpu_ms"] = longestCpu;
    std::printf("UI loop under %d progress notifications, %d us each: longest turn %.2f ms "
                "(goal < 20 ms; the UI thread ran %.2f ms of it), %d served (the rest "
                "superseded) in %.1f ms\n",
                kNotifications, static_cast<int>(slotWork.count()), Ms(longest), longestCpu,
                received, Ms(streamEnd - streamStart));
    subscription.disconnect();
    delete delegate;
  }
  boost::system::error_code ignored;
  boost::filesystem::remove_all(dir, ignored);
}

}  // namespace

BENCHMARK(UiLoopUnderProgressStream)->Arg(0)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
