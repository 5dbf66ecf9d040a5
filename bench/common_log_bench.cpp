// Lines per second through CDiskLog::LogThreadSafe from 1 and 4 threads to a file, beside
// spdlog's asynchronous rotating file logger doing the same in the same run.  Each iteration
// logs a batch of lines and waits until the log thread has handled all of them.  Unless told
// otherwise, each case runs as 5 repetitions interleaved at random with the other cases, and
// the ratio compares medians: a machine whose load changes during the run then weighs on both
// loggers alike instead of on whichever ran at the busier moment.
// bench-libs: TavlenShared_core spdlog::spdlog
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "base/MessageLoop.h"
#include "base/Thread.h"
#include "common/DiskLog.h"

namespace {

constexpr int kLinesPerIteration = 100000;

std::string g_dir;
VurUrar::CThreadDefault* g_logThread = nullptr;

// Waits until the log loop has run every task posted before.
class SignalTask : public VurUrar::CTask {
 public:
  SignalTask(std::mutex* m, std::condition_variable* cv, bool* done)
      : m_(m), cv_(cv), done_(done) {}
  void Run() override {
    std::lock_guard<std::mutex> g(*m_);
    *done_ = true;
    cv_->notify_all();
  }

 private:
  std::mutex* m_;
  std::condition_variable* cv_;
  bool* done_;
};

void DrainLogLoop() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  g_logThread->GetMsgLoop()->PostTask(new SignalTask(&m, &cv, &done), 0);
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return done; });
}

template <typename Fn>
void RunProducers(int threads, Fn fn) {
  std::vector<std::thread> ts;
  const int per = kLinesPerIteration / threads;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([=] {
      for (int i = 0; i < per; ++i) fn(t, i);
    });
  for (auto& t : ts) t.join();
}

void BM_TavlenLog(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::wstring item = L"/home/user/Tavlen/Documents/report.docx";
  for (auto _ : state) {
    RunProducers(threads, [&](int t, int i) {
      VurUrar::CDiskLog::LogThreadSafe(L"bench", __LINE__, L"BM_TavlenLog", 2, L"OmbrixCommon",
                                       L"upload item %ls thread %d seq %d", item.c_str(), t, i);
    });
    DrainLogLoop();
  }
  state.SetItemsProcessed(state.iterations() * (kLinesPerIteration / threads) * threads);
}

void BM_SpdlogAsync(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string item = "/home/user/Tavlen/Documents/report.docx";
  auto sink =
      std::make_shared<spdlog::sinks::rotating_file_sink_mt>(g_dir + "/spdlog.tlg", 20000000, 5);
  sink->set_pattern("[[%Y-%m-%d %H:%M:%S] %e][%P]%v");
  for (auto _ : state) {
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    RunProducers(threads, [&](int t, int i) {
      logger->info("OmbrixCommon upload item {} thread {} seq {}", item, t, i);
    });
    logger.reset();
    pool.reset();  // handles every queued line, then joins its worker
  }
  state.SetItemsProcessed(state.iterations() * (kLinesPerIteration / threads) * threads);
}

BENCHMARK(BM_TavlenLog)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpdlogAsync)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the lines per second of each run (and of each median over repetitions) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median over repetitions when there were several, else the one run.
  double Rate(const std::string& name) {
    auto it = rates.find(name + "_median");
    return it != rates.end() ? it->second : rates[name];
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tavlen-log-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  setenv("HOME", g_dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (g_dir + "/data").c_str(), 1);
  VurUrar::CThreadDefault logThread("log");
  logThread.StartThread();
  g_logThread = &logThread;
  VurUrar::CDiskLog::InitDiskLog(logThread.GetMsgLoop().get(), logThread.GetMsgLoop().get(), false);

  // Defaults first, so that flags on the command line override them.
  std::vector<char*> args = {argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(repetitions);
  args.push_back(interleave);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int threads : {1, 4}) {
    std::string suffix = "/" + std::to_string(threads) + "/real_time";
    double ours = reporter.Rate("BM_TavlenLog" + suffix);
    double theirs = reporter.Rate("BM_SpdlogAsync" + suffix);
    if (ours > 0 && theirs > 0)
      printf("log lines/s, %d thread%s: CDiskLog %.0f, spdlog async %.0f, ratio %.2f\n", threads,
             threads == 1 ? "" : "s", ours, theirs, ours / theirs);
  }
  logThread.StopThread();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
