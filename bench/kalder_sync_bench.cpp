// bench-libs: KalderCore_core
// Sync runs from a local tree of 20000 small files (200 folders) into an in-memory repository:
// the first full sync into an empty repository, and a re-sync with nothing changed, beside the
// local scan alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Syncline.h"
#include "kalderCore/tests/MemoryRepository.h"

using namespace kalder;

namespace {

// Times whole sync runs from disk to memory and the scan that is part of them. The benchmarks
// build on each other in the order they are registered: the first creates gStore and gCloud and
// fills them, the second syncs again over that state, and the third scans against the same
// baseline. Each leaves the seconds of its latest iteration in a global, from which main prints
// the summary.
const int kFolders = 200;
const int kFilesPerFolder = 100;
const int kFiles = kFolders * kFilesPerFolder;

std::string gDir;
std::unique_ptr<DiskRepo> gDisk;
std::unique_ptr<testing::MemoryRepository> gCloud;
std::unique_ptr<Baseline> gStore;
double gResyncSeconds = 0;
double gScanSeconds = 0;
double gFirstSeconds = 0;

void generate() {
  char tmpl[] = "/tmp/kalder_bench_sync_XXXXXX";
  gDir = mkdtemp(tmpl);
  const std::string root = gDir + "/root";
  Error e;
  fileCreateDir(fromUtf8(root), e);
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    fileCreateDir(fromUtf8(folder), e);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(folder + "/f" + std::to_string(f) + ".txt") << "content " << d << ':' << f;
  }
  gDisk.reset(
      new DiskRepo(fromUtf8(root), fromUtf8(gDir + "/library.db"), fromUtf8(gDir + "/recycle")));
}

// Puts both stores back to empty. The old baseline is let go before its file is removed, and the
// file goes before create, which would otherwise find the earlier entries. On the first call there
// is no file and the failed remove does no harm.
void freshStores() {
  gStore.reset();
  gCloud.reset(new testing::MemoryRepository(L"Tavlen"));
  std::remove((gDir + "/baseline.db").c_str());
  Error e;
  gStore.reset(Baseline::create(fromUtf8(gDir + "/baseline.db"), e));
}

// One run to its end; answers its outcome code.
int runOnce() {
  std::mutex m;
  std::condition_variable c;
  bool done = false;
  SynclinePtr run = Syncline::create();
  run->setScope({RecursiveFilePath(FilePath(), -1)})
      .setBaseline(gStore.get())
      .setRepositories(gDisk.get(), gCloud.get())
      .setListener(Syncline::Listener([&](Syncline::Event e) {
        if (e != Syncline::SyncComplete) return;
        std::lock_guard<std::mutex> lock(m);
        done = true;
        c.notify_all();
      }));
  // The mutex is not held here, so a listener called during start can take it without a deadlock.
  run->start();
  std::unique_lock<std::mutex> lock(m);
  // If the run has already ended, done is true and the wait returns at once, so an early
  // notification is not lost. The test also covers spurious wakeups.
  c.wait(lock, [&] { return done; });
  return run->getResult().code();
}

double seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_FirstFullSync(benchmark::State& state) {
  for (auto _ : state) {
    // Making the stores is kept out of the benchmark's time; t0 is taken after it for the same
    // reason.
    state.PauseTiming();
    freshStores();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const int code = runOnce();
    gFirstSeconds = seconds(t0);
    if (code != 0) state.SkipWithError("first sync failed");
  }
  // The library multiplies the count by the iterations and divides by the time: 3 iterations of
  // 20000 files in 1.5 s would show 40000 files/s.
  state.counters["files/s"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
// One iteration is enough to leave a full baseline for the benchmarks below. Real time is used
// because this thread sleeps in runOnce while the sync goes on, and its CPU time would miss that.
BENCHMARK(BM_FirstFullSync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Needs the stores as the first sync left them; with empty ones this would be another full sync.
void BM_NoChangeResync(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int code = runOnce();
    gResyncSeconds = seconds(t0);
    if (code != 0) state.SkipWithError("re-sync failed");
  }
  state.counters["files/s"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_NoChangeResync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalScanAlone(benchmark::State& state) {
  for (auto _ : state) {
    Baseline* copy = gStore->copy();
    // gScanSeconds covers the scan alone, while the library's own figure also includes taking and
    // releasing the copy.
    const auto t0 = std::chrono::steady_clock::now();
    _diff_result r =
        gDisk->scan({RecursiveFilePath(FilePath(), -1)}, copy->leftView(), nullptr).get();
    gScanSeconds = seconds(t0);
    gStore->release(copy);
    // Any difference means the baseline does not match the tree, and the figure would no longer be
    // that of an unchanged scan.
    if (!r.diffs.empty()) state.SkipWithError("the tree changed");
  }
}
BENCHMARK(BM_LocalScanAlone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
      [](LogLevel, const std::wstring&, const std::wstring&) {}));
  generate();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("first full sync: %d files in %.3f s, %.0f files/s\n", kFiles, gFirstSeconds,
              gFirstSeconds > 0 ? kFiles / gFirstSeconds : 0.0);
  // The times stay 0 when a benchmark was filtered out; the ratio is then printed as 0 and nothing
  // is divided by zero.
  std::printf("no-change re-sync %.3f s, local scan alone %.3f s, ratio %.2f\n", gResyncSeconds,
              gScanSeconds, gScanSeconds > 0 ? gResyncSeconds / gScanSeconds : 0.0);
  // The repositories and the baseline lie in gDir or use it, so they are let go before the folder
  // is deleted.
  gDisk.reset();
  gCloud.reset();
  gStore.reset();
  Error e;
  fileDelete(fromUtf8(gDir), e, true);
  return 0;
}
