// bench-libs: KalderCore_core
// SHA-1 of a 1 GiB file through the file digest, beside sha1sum.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {
std::string gFile;

double seconds(void (*fn)()) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
void ours() {
  Error e;
  benchmark::DoNotOptimize(Sha1Digest::create(fromUtf8(gFile))->digest(e));
}
void theirs() { std::system(("sha1sum " + gFile + " > /dev/null").c_str()); }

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
  char tmpl[] = "/tmp/kalder_bench_digest_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  gFile = dir + "/big.bin";
  {
    std::ofstream out(gFile, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 1024; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  theirs();  // warm the page cache
  const double a = seconds(ours);
  const double b = seconds(theirs);
  std::printf("file digest %.3f s, sha1sum %.3f s, ratio = %.2f (goal <= 1.1)\n", a, b, a / b);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
