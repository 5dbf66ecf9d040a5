// bench-libs: KalderCore_core
// Full scan of a local tree of 100000 files in 5000 folders (under $TMPDIR, default /tmp), beside
// `find -printf '%s %T@\n'`.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {
// Measures how long a scan of an unchanged tree takes against find over the same files. generate
// sets gDir and writes the tree, then main opens gRepo and gStore on it, and only after that can
// scanOnce run. The first scan meets an empty baseline; its findings are committed, so later scans
// compare against them. The printed ratio comes from one timed run of each, and the benchmarks
// then repeat both.
std::string gDir;
std::unique_ptr<DiskRepo> gRepo;
std::unique_ptr<Baseline> gStore;

void generate() {
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kalder_bench_scan_XXXXXX";
  gDir = mkdtemp(&tmpl[0]);
  const std::string root = gDir + "/root";
  Error e;
  fileCreateDir(fromUtf8(root), e);
  for (int d = 0; d < 5000; ++d) {
    // A hundred folders under each of 50 parents: folder 1234 is d12/s1234. With 20 files in each,
    // 5000 folders make the 100000 files.
    const std::string folder = root + "/d" + std::to_string(d / 100) + "/s" + std::to_string(d);
    fileCreateDir(fromUtf8(folder), e, true);
    for (int f = 0; f < 20; ++f)
      std::ofstream(folder + "/f" + std::to_string(f) + ".txt") << d << ':' << f;
  }
}

_diff_result scanOnce() {
  Baseline* copy = gStore->copy();
  // The scan reads a view of the copy, so the copy is released only after get() has returned the
  // result.
  _diff_result r = gRepo->scan({{FilePath(), -1}}, copy->leftView(), nullptr).get();
  gStore->release(copy);
  return r;
}

double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void runFind() { std::system(("find " + gDir + "/root -printf '%s %T@\\n' > /dev/null").c_str()); }

// Relies on main having committed the first scan's findings; this is what makes it a scan without
// changes.
void BM_RescanUnchanged(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(scanOnce().diffs.size());
}
void BM_Find(benchmark::State& state) {
  for (auto _ : state) runFind();
}
BENCHMARK(BM_RescanUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

int main(int argc, char** argv) {
  // A sink that drops every message, so log output does not weigh on the timings.
  setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
      [](LogLevel, const std::wstring&, const std::wstring&) {}));
  generate();
  gRepo.reset(new DiskRepo(fromUtf8(gDir + "/root"), FilePath(), FilePath()));
  Error e;
  gStore.reset(Baseline::create(fromUtf8(gDir + "/baseline.db"), e));

  // First scan: every file is new and hashed. Its findings become the baseline.
  _diff_result first;
  const double firstSec = seconds([&] { first = scanOnce(); });
  Baseline* copy = gStore->copy();
  for (auto& d : first.diffs) copy->put(BaseFileInfo::fromSides(d->present(), nullptr), e);
  // scanOnce takes a new copy from gStore each time, so the entries have to be committed before
  // the rescan.
  gStore->commit(copy, e);

  runFind();  // warm the cache for both
  const double rescan = seconds([] { scanOnce(); });
  const double find = seconds(runFind);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("first scan (all new, hashed): %.3f s, %zu diffs\n", firstSec, first.diffs.size());
  std::printf("rescan %.3f s, find %.3f s, ratio scan/find = %.2f (goal <= 1.5)\n", rescan, find,
              rescan / find);
  // Linux gives ru_maxrss in KiB, so 204800 prints as 200 MiB. It is the peak of this process so
  // far, first scan included; find runs as a child and is not counted.
  std::printf("peak memory (max RSS): %ld MiB\n", ru.ru_maxrss / 1024);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The repository and the store are let go before the folder they work in is deleted.
  gRepo.reset();
  gStore.reset();
  std::system(("rm -rf " + gDir).c_str());
  return 0;
}
