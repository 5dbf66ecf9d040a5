// bench-libs: TavlenCtl_core
// Propagation between two daemons on one local drive service: the time from a change in one
// sync folder until it is in the other, for one small file and for 1000 files.  The daemons
// and the controller are the built programs (found beside this benchmark's build folder, in
// ../daemon, or in $TAVLEN_TEST_BINARY_DIR).  The cloud side's change watcher polls the drive's
// change feed, so one small file takes up to that interval plus one sync run.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <unistd.h>

#include "daemon/tests/daemon_test_env.h"

using namespace daemon_test;

namespace {

struct Pair {
  std::string root, folderA, folderB;
  std::unique_ptr<Instance> a, b;
  pid_t pidA = -1, pidB = -1;
  bool ready = false;

  Pair() {
    if (!getenv("TAVLEN_TEST_BINARY_DIR")) {
      char self[PATH_MAX + 1] = {0};
      if (readlink("/proc/self/exe", self, PATH_MAX) > 0)
        setenv("TAVLEN_TEST_BINARY_DIR",
               (fs::path(self).parent_path().parent_path() / "daemon").c_str(), 1);
    }
    root = MakeTempRoot("bench");
    a.reset(new Instance(root, "a", root + "/drive"));
    b.reset(new Instance(root, "b", root + "/drive"));
    folderA = root + "/A";
    folderB = root + "/B";
    fs::create_directories(folderA);
    fs::create_directories(folderB);
    pidA = a->StartDaemon();
    pidB = b->StartDaemon();
    ready = pidA > 0 && pidB > 0 && a->Ctl({"signin"}).code == 0 && b->Ctl({"signin"}).code == 0 &&
            a->Ctl({"start", folderA}).code == 0 && b->Ctl({"start", folderB}).code == 0;
  }
  ~Pair() {
    a->Ctl({"quit"});
    b->Ctl({"quit"});
    for (pid_t pid : {pidA, pidB})
      if (pid > 0 && WaitExit(pid, std::chrono::seconds(30)) < 0) kill(pid, SIGKILL);
    boost::system::error_code ec;
    fs::remove_all(root, ec);
  }
};

Pair& Daemons() {
  static Pair pair;
  return pair;
}

int g_round = 0;

// Writes count files in a new folder of A and times until B holds them all.
void Propagate(benchmark::State& state, int count) {
  Pair& p = Daemons();
  if (!p.ready) {
    state.SkipWithError("the daemons did not start");
    return;
  }
  for (auto _ : state) {
    const std::string dir = "r" + std::to_string(++g_round);
    const auto start = Clock::now();
    fs::create_directories(p.folderA + "/" + dir);
    for (int i = 0; i < count; ++i)
      WriteFile(p.folderA + "/" + dir + "/f" + std::to_string(i), "small file");
    const std::string last = p.folderB + "/" + dir + "/f" + std::to_string(count - 1);
    auto all = [&] {
      boost::system::error_code ec;
      if (!fs::exists(last, ec)) return false;
      size_t n = 0;
      for (fs::directory_iterator it(p.folderB + "/" + dir, ec), end; !ec && it != end;
           it.increment(ec))
        ++n;
      return n == static_cast<size_t>(count);
    };
    if (!WaitForChange(p.folderB, all, std::chrono::seconds(300))) {
      state.SkipWithError("the change did not arrive");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_OneSmallFile(benchmark::State& state) { Propagate(state, 1); }
void BM_ThousandFiles(benchmark::State& state) { Propagate(state, 1000); }

BENCHMARK(BM_OneSmallFile)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ThousandFiles)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
