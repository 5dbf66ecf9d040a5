// Insert and look up 100000 random 16-byte keys with 100-byte values in one B-tree store,
// beside SQLite doing the same in one transaction on a table with a primary key; then insert
// 100000 more into a store (and a database) that holds the first.  Each fill is one
// transaction and one commit on both sides, with the durability each has by default (SQLite:
// rollback journal, synchronous FULL; the store: journal and data file synced at its commit).
// bench-libs: TavlenShared_core SQLite::SQLite3

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/BTree.h"

namespace {

const int kRows = 100000;
const int kKey = 16;
const int kValue = 100;

// Rows of a key (16 bytes) followed by the value (100 bytes), from a fixed seed.
std::vector<std::string> MakeRows(unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> v(kRows);
  for (auto& r : v) {
    r.resize(kKey + kValue);
    for (auto& ch : r) ch = char(rng());
  }
  return v;
}

const std::vector<std::string>& Rows() {
  static const std::vector<std::string> rows = MakeRows(42);
  return rows;
}

// As many other rows, added to a store that holds Rows().
const std::vector<std::string>& MoreRows() {
  static const std::vector<std::string> rows = MakeRows(43);
  return rows;
}

std::string Dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/btree_bench_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
int KeyCompare(int, const unsigned char* a, int, const unsigned char* b) {
  return memcmp(a, b, kKey);
}
void KeyOf(int, const unsigned char* row, int& k, unsigned char* key) {
  k = kKey;
  memcpy(key, row, kKey);
}

void RemoveStore(const std::string& p) {
  unlink(p.c_str());
  std::string j = p;
  j.back() = 'j';
  unlink(j.c_str());
}

// Adds the rows in one commit, to a new store (fresh) or to the one at path; true when every
// row went in and the commit succeeded.
bool FillStore(const std::string& path, const std::vector<std::string>& rows, bool fresh) {
  if (fresh) RemoveStore(path);
  VurUrar::CBTree db;
  bool ok = db.Open(std::wstring(path.begin(), path.end())) == 0;
  if (fresh) ok = ok && db.CreateDomain(L"bench", KeyCompare, KeyOf) == 0;
  VurUrar::CBtreeDomain* d = ok ? db.GetDomain(L"bench") : nullptr;
  ok = ok && d && d->SetKeyOperator(KeyCompare, KeyOf) == 0;
  for (const auto& r : rows) {
    if (!ok) break;
    int64_t id;
    ok = d->Add(kKey, U(r), int(r.size()), U(r), &id, 0) == 0;
  }
  ok = ok && db.Flush() == 0;
  db.Close();
  return ok;
}

bool BuildStore(const std::string& path) { return FillStore(path, Rows(), true); }

// The same with SQLite in one transaction; a fresh database makes its table inside it, as the
// store makes its domain before its one commit: one commit on each side.
bool FillSqlite(const std::string& path, const std::vector<std::string>& rows, bool fresh) {
  if (fresh) unlink(path.c_str());
  sqlite3* db;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (fresh)
    ok = ok && sqlite3_exec(db, "CREATE TABLE t(k BLOB PRIMARY KEY, v BLOB)", nullptr, nullptr,
                            nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db, "INSERT INTO t(k, v) VALUES(?, ?)", -1, &st, nullptr) == SQLITE_OK;
  for (const auto& r : rows) {
    if (!ok) break;
    sqlite3_bind_blob(st, 1, r.data(), kKey, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, r.data() + kKey, kValue, SQLITE_STATIC);
    ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool BuildSqlite(const std::string& path) { return FillSqlite(path, Rows(), true); }

void BM_StoreInsert(benchmark::State& state) {
  std::string path = Dir() + "/insert.db";
  Rows();
  for (auto _ : state)
    if (!BuildStore(path)) state.SkipWithError("store insert failed");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteInsert(benchmark::State& state) {
  std::string path = Dir() + "/insert.sqlite";
  Rows();
  for (auto _ : state)
    if (!BuildSqlite(path)) state.SkipWithError("SQLite insert failed");
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Adding rows to a store that already holds as many: the pages they change are in the file,
// so their prior bytes go to the journal before the cache may write them out early.
void BM_StoreInsertMore(benchmark::State& state) {
  std::string path = Dir() + "/more.db";
  Rows();
  MoreRows();
  for (auto _ : state) {
    state.PauseTiming();
    bool built = BuildStore(path);
    state.ResumeTiming();
    if (!built || !FillStore(path, MoreRows(), false)) state.SkipWithError("store insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteInsertMore(benchmark::State& state) {
  std::string path = Dir() + "/more.sqlite";
  Rows();
  MoreRows();
  for (auto _ : state) {
    state.PauseTiming();
    bool built = BuildSqlite(path);
    state.ResumeTiming();
    if (!built || !FillSqlite(path, MoreRows(), false)) state.SkipWithError("SQLite insert failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_StoreLookup(benchmark::State& state) {
  std::string path = Dir() + "/lookup.db";
  BuildStore(path);
  VurUrar::CBTree db;
  db.Open(std::wstring(path.begin(), path.end()));
  VurUrar::CBtreeDomain* d = db.GetDomain(L"bench");
  d->SetKeyOperator(KeyCompare, KeyOf);
  for (auto _ : state) {
    long found = 0;
    for (const auto& r : Rows()) {
      unsigned int len;
      int64_t id;
      found += d->Get(kKey, U(r), len, &id) != nullptr;
    }
    if (found != kRows) state.SkipWithError("rows missing");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteLookup(benchmark::State& state) {
  std::string path = Dir() + "/lookup.sqlite";
  BuildSqlite(path);
  sqlite3* db;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &st, nullptr);
  for (auto _ : state) {
    long found = 0;
    for (const auto& r : Rows()) {
      sqlite3_bind_blob(st, 1, r.data(), kKey, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_bytes(st, 0) == kValue) found++;
      sqlite3_reset(st);
    }
    if (found != kRows) state.SkipWithError("rows missing");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Five builds (or passes) each, three for the slower adds: one run of a few hundred milliseconds
// swings with the machine.
BENCHMARK(BM_StoreInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StoreInsertMore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SqliteInsertMore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreLookup)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SqliteLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

// Console output plus the real time of each benchmark, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b, const char* what) {
    auto x = reporter.ms.find(a), y = reporter.ms.find(b);
    if (x != reporter.ms.end() && y != reporter.ms.end() && y->second > 0)
      std::printf("%s: store / SQLite time ratio = %.2f\n", what, x->second / y->second);
  };
  ratio("BM_StoreInsert/iterations:5", "BM_SqliteInsert/iterations:5", "insert 100000");
  ratio("BM_StoreInsertMore/iterations:3", "BM_SqliteInsertMore/iterations:3",
        "insert 100000 more");
  ratio("BM_StoreLookup/iterations:5", "BM_SqliteLookup/iterations:5", "lookup 100000");
  std::system(("rm -rf '" + Dir() + "'").c_str());
  return 0;
}
