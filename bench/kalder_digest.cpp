// bench-libs: KalderCore_core
// SHA-1 of a 1 GiB file through the file digest, beside sha1sum and beside the processor's own
// SHA-1 rate (the same bytes hashed from memory, which no file digest can beat).  The three are
// taken in interleaved rounds, so that a machine shared with other work slows them alike; the
// digest's median over the memory rate's median is the figure to watch.
//
//   bench_kalder_digest [--rounds N]    (the file goes under $TMPDIR, default /tmp)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {
std::string gFile;
constexpr size_t kBlock = 1 << 20;
constexpr int kBlocks = 1024;

// The file's bytes: block i is the pattern with its first byte set to i.
std::vector<char> patternBlock() {
  std::vector<char> block(kBlock);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  return block;
}

double seconds(void (*fn)()) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
void ours() {
  DigestMemory::clear();  // else every reading after the first answers from what it remembers
  Error e;
  benchmark::DoNotOptimize(Sha1Digest::create(fromUtf8(gFile))->digest(e));
}
void theirs() { std::system(("sha1sum " + gFile + " > /dev/null").c_str()); }
void fromMemory() {
  static std::vector<char> block = patternBlock();
  Sha1Stream sha;
  for (int i = 0; i < kBlocks; ++i) {
    block[0] = static_cast<char>(i);
    sha.consume(block.data(), block.size());
  }
  benchmark::DoNotOptimize(sha.finish());
}

struct Figures {
  const char* name;
  void (*fn)();
  std::vector<double> times;
  double median() const {
    std::vector<double> t = times;
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
  void print() const {
    const auto mm = std::minmax_element(times.begin(), times.end());
    std::printf("%-12s %.3f/%.3f/%.3f s (min/median/max of %zu)\n", name, *mm.first, median(),
                *mm.second, times.size());
  }
};

void BM_FileDigest(benchmark::State& s) {
  for (auto _ : s) ours();
}
void BM_Sha1sum(benchmark::State& s) {
  for (auto _ : s) theirs();
}
BENCHMARK(BM_FileDigest)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Sha1sum)->Unit(benchmark::kMillisecond)->Iterations(2);
}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kalder_bench_digest_XXXXXX";
  const std::string dir = mkdtemp(&tmpl[0]);
  gFile = dir + "/big.bin";
  {
    std::ofstream out(gFile, std::ios::binary);
    std::vector<char> block = patternBlock();
    for (int i = 0; i < kBlocks; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  theirs();  // warm the page cache
  Figures figures[] = {
      {"file digest", ours, {}}, {"from memory", fromMemory, {}}, {"sha1sum", theirs, {}}};
  for (int r = 0; r < rounds; ++r)
    for (Figures& f : figures) f.times.push_back(seconds(f.fn));
  for (const Figures& f : figures) f.print();
  std::printf("file digest / from memory = %.2f, file digest / sha1sum = %.2f (goal <= 1.1)\n",
              figures[0].median() / figures[1].median(), figures[0].median() / figures[2].median());

  // Google Benchmark sees the arguments without ours.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      ++i;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
