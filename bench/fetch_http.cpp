// The HTTP client library against the curl command line, in the same run, on one loopback
// server: 1000 small GETs (the library's 15 workers against curl's 15 parallel transfers) and one
// 512 MiB download to a file.  The ratios curl time / library time are printed at the end
// (goal: at least 0.9).
// bench-libs: TavlenFetch TavlenBase OpenSSL::SSL OpenSSL::Crypto
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFetch/tests/http_test_server.h"
#include "base/Thread.h"

// Each benchmark fetches the shared Setup, times its requests on a steady clock, passes that time
// to the framework and leaves its mean in g_seconds, from which main prints the ratios. Library
// requests end in callbacks that fulfil a promise the benchmark waits on; curl runs as a child
// process timed from spawn to exit. Library startup and cleanup run as tasks on the delivery
// thread, so it must be running for both.
extern char** environ;

namespace {

const int kSmallGets = 1000;
const size_t kSmallBody = 256;
const size_t kBigBody = size_t(512) << 20;
std::map<std::string, double> g_seconds;  // wall seconds per iteration, by benchmark name

// Matches only the start of the target, so "/small?17" from curl's numbered URLs gets the small
// body too; other targets get the big one.
fetchtest::Reply Route(const fetchtest::Request& r) {
  if (r.target.rfind("/small", 0) == 0)
    return fetchtest::Respond(200, std::string(kSmallBody, 's'));
  fetchtest::Reply reply;
  // The length must equal what the stream sends: 512 chunks of 1 MiB make exactly kBigBody.
  reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigBody) + "\r\n\r\n";
  // Streams one reused chunk, so the 512 MiB body is never held in memory; a false from send ends
  // it early.
  reply.stream = [](const std::function<bool(const char*, size_t)>& send) {
    static const std::string chunk(size_t(1) << 20, 'b');
    for (size_t sent = 0; sent < kBigBody; sent += chunk.size())
      if (!send(chunk.data(), chunk.size())) return;
  };
  return reply;
}

// Members are destroyed in reverse order after the destructor body, so the server outlives the
// cleanup and the stop of the delivery thread.
struct Setup {
  fetchtest::HttpTestServer server{&Route};
  VurUrar::CThreadDefault delivery{"bench-delivery"};
  std::string dir;
  Setup() {
    char templ[] = "/tmp/fetch-bench-XXXXXX";
    dir = mkdtemp(templ);
    delivery.StartThread();
    OnLoop([] { TavlenFetchStartup(); });
  }
  ~Setup() {
    OnLoop([] { TavlenFetchCleanup(); });
    delivery.StopThread();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // Runs fn on the delivery loop and blocks until it has finished. Calling it from that loop's own
  // thread would wait forever.
  void OnLoop(std::function<void()> fn) {
    struct Task : VurUrar::CTask {
      std::function<void()> fn;
      std::promise<void> done;
      void Run() override {
        fn();
        done.set_value();
      }
    };
    Task* t = new Task();
    t->fn = std::move(fn);
    // Taken before posting, as t is not touched here once the loop has it.
    std::future<void> f = t->done.get_future();
    delivery.GetMsgLoop()->PostTask(t);
    f.wait();
  }
};

// Built on the first call, before that benchmark starts its clock, so startup is in no measured
// time; destroyed after main returns.
Setup& Env() {
  static Setup setup;
  return setup;
}

// Runs curl with the arguments, its output and meter to /dev/null; wall seconds.
double RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "curl";
  argv.push_back(&program[0]);
  // argv needs writable char pointers; this copy provides them and outlives the spawn.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // the parallel meter
  // Process start and exit count towards curl's time, once per call, however many URLs it fetches.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

typedef MethodDetail::MethodObjectFn<int32_t, ZENTHTTPRESPONSE> Completion;

void BM_FetchSmallGets(benchmark::State& state) {
  Setup& env = Env();
  const std::string url = env.server.Url("/small");
  double total = 0;
  for (auto _ : state) {
    // The callbacks hold references to these locals, so the iteration must not end before the last
    // callback has counted down.
    std::atomic<int> left{kSmallGets};
    std::atomic<int> failed{0};
    std::promise<void> done;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSmallGets; ++i)
      ZentAsyncGet(url.c_str(), nullptr, new Completion([&](int32_t, ZENTHTTPRESPONSE r) {
                     // Counted before left drops, so the check after the wait sees every failure.
                     if (!ZentIsSuccess(r)) ++failed;
                     if (--left == 0) done.set_value();
                   }),
                   nullptr, nullptr, nullptr, true);
    done.get_future().wait();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) state.SkipWithError("a GET failed");
    state.SetIterationTime(s);
    total += s;
  }
  // Assigned rather than added: with several repetitions the last one's mean remains.
  g_seconds["fetch/small"] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kSmallGets);
}

void BM_CurlSmallGets(benchmark::State& state) {
  Setup& env = Env();
  // curl expands the range [1-1000] into 1000 URLs, all fetched by one process.
  const std::string url = env.server.Url("/small?[1-" + std::to_string(kSmallGets) + "]");
  double total = 0;
  for (auto _ : state) {
    double s = RunCurl({"-s", "-Z", "--parallel-max", "15", url});
    state.SetIterationTime(s);
    total += s;
  }
  g_seconds["curl/small"] = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kSmallGets);
}

void BM_FetchBigDownload(benchmark::State& state) {
  Setup& env = Env();
  const std::string url = env.server.Url("/big");
  const std::string path = env.dir + "/fetch.bin";  // ASCII
  // Widening char by char is right only because the path is ASCII.
  const std::wstring target(path.begin(), path.end());
  double total = 0;
  for (auto _ : state) {
    std::promise<bool> done;
    auto start = std::chrono::steady_clock::now();
    ZentBigFileAsyncDownload(
        url.c_str(), nullptr, target.c_str(),
        new Completion([&](int32_t, ZENTHTTPRESPONSE r) { done.set_value(ZentIsSuccess(r)); }),
        nullptr, nullptr, nullptr, true, true);
    bool ok = done.get_future().get();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("the download failed");
    state.SetIterationTime(s);
    total += s;
  }
  g_seconds["fetch/big"] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kBigBody);
}

void BM_CurlBigDownload(benchmark::State& state) {
  Setup& env = Env();
  double total = 0;
  for (auto _ : state) {
    // Written to the same temporary folder as the library's download, so both use the same file
    // system.
    double s = RunCurl({"-s", "-o", env.dir + "/curl.bin", env.server.Url("/big")});
    state.SetIterationTime(s);
    total += s;
  }
  g_seconds["curl/big"] = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kBigBody);
}

// Manual time makes the framework use the seconds set in each iteration.
BENCHMARK(BM_FetchSmallGets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CurlSmallGets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchBigDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlBigDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // A ratio above 1 means the library was faster: 2.0 s for curl against 1.6 s gives 1.25x. If a
  // filter left out either side, its line is not printed.
  for (const char* what : {"small", "big"}) {
    auto ours = g_seconds.find(std::string("fetch/") + what);
    auto curl = g_seconds.find(std::string("curl/") + what);
    if (ours != g_seconds.end() && curl != g_seconds.end() && ours->second > 0)
      std::printf("ratio curl / library, %s: %.2fx (goal: at least 0.90x)\n",
                  what[0] == 's' ? "1000 small GETs" : "512 MiB download",
                  curl->second / ours->second);
  }
  return 0;
}
