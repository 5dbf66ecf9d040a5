// bench-libs: KalderCore_core SQLite::SQLite3
// Committing 100000 baseline entries beside plain SQLite inserts of the same rows in one
// transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {
// Times the writing of the same rows by Baseline::commit and by a prepared SQLite insert, each
// into a database file of its own. Both functions prepare their data before the clock starts and
// return seconds. They take the folder from gDir, which main must set first, and a new file number
// from gRun. main runs each once for the printed ratio, then Google Benchmark repeats them.
std::string gDir;
int gRun = 0;
const int kRows = 100000;

// Twenty files to a folder: 45 gives d2/f45.txt.
std::wstring pathOf(int i) {
  return L"d" + std::to_wstring(i / 20) + L"/f" + std::to_wstring(i) + L".txt";
}

double commitOurs() {
  Error e;
  std::unique_ptr<Baseline> store(
      Baseline::create(fromUtf8(gDir + "/b" + std::to_string(++gRun) + ".db"), e));
  DiskMeta meta(1, 2);
  Baseline* copy = store->copy();
  // The copy is filled before the clock starts, so the figure covers the commit and not the puts.
  for (int i = 0; i < kRows; ++i)
    copy->put(BaseFileInfo::create(pathOf(i), 'R', i, L"da39a3ee5e6b4b0d3255bfef95601890afd80709",
                                   &meta, nullptr),
              e);
  auto t0 = std::chrono::steady_clock::now();
  store->commit(copy, e);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double plainSqlite() {
  sqlite3* db = nullptr;
  sqlite3_open((gDir + "/p" + std::to_string(++gRun) + ".db").c_str(), &db);
  sqlite3_exec(
      db,
      "CREATE TABLE IF NOT EXISTS _baseline_content_ (_path_ TEXT NOT NULL PRIMARY KEY COLLATE "
      "NOCASE, _type_ INT NOT NULL, _dgst_ TEXT, _size_ BIGINT NOT NULL, _left_ BLOB, _rght_ "
      "BLOB);",
      nullptr, nullptr, nullptr);
  std::vector<std::string> paths;
  // Paths are converted ahead of time, so that the loop below is charged for SQLite's work only.
  for (int i = 0; i < kRows; ++i) paths.push_back(toUtf8(pathOf(i)));
  unsigned char blob[24] = {0};
  auto t0 = std::chrono::steady_clock::now();
  // One transaction around all rows; without it SQLite would commit each insert on its own, which
  // is far slower.
  sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT OR REPLACE INTO _baseline_content_ (_path_, _type_, _size_, _dgst_, _left_, "
      "_rght_) VALUES (?, ?, ?, ?, ?, ?);",
      -1, &st, nullptr);
  for (int i = 0; i < kRows; ++i) {
    // Parameters follow the column list of the INSERT, not the table: 3 is the size and 4 the
    // digest. SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
    sqlite3_bind_text(st, 1, paths[i].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, 'R');
    sqlite3_bind_int64(st, 3, i);
    sqlite3_bind_text(st, 4, "da39a3ee5e6b4b0d3255bfef95601890afd80709", -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 5, blob, 24, SQLITE_TRANSIENT);
    sqlite3_bind_null(st, 6);
    sqlite3_step(st);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_close(db);
  return s;
}

void BM_BaselineCommit(benchmark::State& s) {
  for (auto _ : s) s.SetIterationTime(commitOurs());
}
void BM_PlainSqlite(benchmark::State& s) {
  for (auto _ : s) s.SetIterationTime(plainSqlite());
}
// Manual time leaves the preparation inside both functions out of the reported figures.
BENCHMARK(BM_BaselineCommit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PlainSqlite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kalder_bench_baseline_XXXXXX";
  // mkdtemp writes the final name into the array it is given, so the template has to be writable.
  gDir = mkdtemp(tmpl);
  const double ours = commitOurs();
  const double plain = plainSqlite();
  std::printf("baseline commit %.3f s, plain SQLite %.3f s, ratio = %.2f (goal <= 2)\n", ours,
              plain, ours / plain);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::system(("rm -rf " + gDir).c_str());
  return 0;
}
