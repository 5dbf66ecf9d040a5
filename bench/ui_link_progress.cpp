// bench-libs: TavlenFrontend_core
// How long the UI loop is kept from turning while the daemon streams progress notifications:
// the daemon's end of the daemon channel (its own thread, in this process) sends 10,000 23205
// notifications to the UI's end; the UI loop serves each one (the delegate's event with one
// subscriber) and runs a heartbeat task that posts itself again at once, so it takes its turn
// among the notifications as any other piece of UI work would.  Reported: the longest gap
// between two heartbeats, that is the longest the loop was kept from other work (goal: under
// 20 ms), and the time until the last notification was handled.  (A delayed task would measure
// the timer's priority behind posted work instead.)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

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
    int received = 0;
    auto subscription = delegate->SubscribeOnNotifySyncTotalProgress(
        [&](const ipc::CNotifySyncTotalProgressReq&) { ++received; }, 0);

    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{0};
    auto streamStart = last;
    auto streamEnd = last;
    bool streaming = false;
    std::function<void()> heartbeat;
    heartbeat = [&] {
      auto now = std::chrono::steady_clock::now();
      if (streaming) longest = std::max(longest, now - last);
      last = now;
      if (streaming && received >= kNotifications) {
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
    std::printf("UI loop under %d progress notifications: longest turn %.2f ms (goal < 20 ms), "
                "%d handled in %.1f ms\n",
                kNotifications, Ms(longest), received, Ms(streamEnd - streamStart));
    subscription.disconnect();
    delete delegate;
  }
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace

BENCHMARK(UiLoopUnderProgressStream)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
