// Overlay answers: lookups by full path in the overlay state cache over one sync folder of
// 20000 items (files on disk, rows in the engine's baseline and state book).
// bench-libs: TavlenOverlay64_core
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shell/overlay/FileStateDBMng.h"
#include "shell/tests/overlay/state_db_env.h"

namespace {

// Shares no factor with the lookup stride 7919, so the index walk in BM_OverlayLookup reaches
// every path before repeating.
constexpr int kEntries = 20000;

struct Fixture {
  Fixture() {
    const std::string sync = home.root + "/box", db = sync + "/.kalder/1/.kalder/";
    std::vector<std::string> baseline;
    std::vector<std::pair<std::string, int>> book;
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = "d" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt";
      baseline.push_back(name);
      // Every tenth item also gets a book row, its value alternating: item 0 gets 20, item 10 gets
      // 50, items 1 to 9 stay in the baseline only.
      if (i % 10 == 0) book.push_back({name, i % 20 == 0 ? 20 : 50});
      shelltest::Touch(sync + "/" + name);
      paths.push_back(shelltest::Wide(sync + "/" + name));
    }
    shelltest::WriteStateDb(db, baseline, book);
    VurUrar::ShellExt::CFileStateDBMng::Hooks hooks;
    // Captured by value, because both strings are locals that end with this constructor.
    hooks.enumSyncPaths = [sync, db](std::vector<std::wstring>& d, std::vector<std::wstring>& s) {
      d.push_back(shelltest::Wide(db));
      s.push_back(shelltest::Wide(sync));
      return 1;
    };
    hooks.announceSpacingMs = 0;
    hooks.notifierName = L"shell-overlay-bench";
    cache.reset(new VurUrar::ShellExt::CFileStateDBMng(hooks));
    cache->PollOnce();
  }
  // Declared first, so it exists before the constructor body reads its root and is destroyed after
  // the cache.
  shelltest::TempHome home;
  std::vector<std::wstring> paths;
  std::unique_ptr<VurUrar::ShellExt::CFileStateDBMng> cache;
};

void BM_OverlayLookup(benchmark::State& state) {
  // Built once, on the first call and before the timed loop, so setup stays out of the
  // measurement.
  static Fixture fixture;
  size_t i = 0, known = 0;
  for (auto _ : state) {
    const int answer = fixture.cache->GetFileState(fixture.paths[i]);
    known += answer != 0;
    benchmark::DoNotOptimize(answer);
    // Jumps between folders instead of walking in creation order: 0, 7919, 15838, 3757.
    i = (i + 7919) % fixture.paths.size();
  }
  if (known != static_cast<size_t>(state.iterations())) state.SkipWithError("an item had no state");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OverlayLookup)->Iterations(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
