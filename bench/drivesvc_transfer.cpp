// Upload and download through the drive SDKs against the folder-based drive service: one
// 256 MiB file (TAVLEN_BENCH_LARGE_MIB, below, sets another size), 48 mid files (1-16 MiB) and
// 5000 small files (1-8 KiB), beside `cp` of the same data in the same run (and `cp` followed
// by an fsync of the copy, since the service syncs every body it stores).  The small and mid
// files are also uploaded one at a time, as the daemon's one push lane hands them over: there
// no upload shares a sync with another.
// An upload is timed from its check to its end; the block digests that the cloud repository
// computes before (calcSHA) are timed on their own.  Ratios SDK/cp are printed at the end; the
// goal for the large file is at most 1.5.
// bench-libs: PlatformDrivesdk_core PlatformDrivesvc_core
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#define SDKTEST_NO_GTEST
#include "platform/drivesdk/tests/sdk_fixture.h"

extern char** environ;

namespace {

using namespace sdktest;
using Clock = std::chrono::steady_clock;

// TAVLEN_BENCH_LARGE_MIB (1-4096) sets another size, such as the 1 GiB of the daemon's
// transfer case.
size_t largeSize() {
  const char* mib = std::getenv("TAVLEN_BENCH_LARGE_MIB");
  const unsigned long n = mib ? std::strtoul(mib, nullptr, 10) : 0;
  return n >= 1 && n <= 4096 ? static_cast<size_t>(n) << 20 : 256u << 20;
}
constexpr int kSmallCount = 5000;
constexpr int kMidCount = 48;

std::map<std::string, double> g_seconds;  // wall seconds per iteration, by benchmark

struct Data {
  std::string root;
  std::string large;     // the large file
  std::string smallDir;  // the small files
  std::vector<std::string> smallNames;

  Data() {
    root = makeTempDir();
    large = root + "/large.bin";
    std::mt19937_64 gen(42);
    {
      std::vector<uint64_t> chunk((8u << 20) / 8);
      int fd = ::open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      for (size_t written = 0; written < largeSize(); written += chunk.size() * 8) {
        for (auto& v : chunk) v = gen();
        (void)!::write(fd, chunk.data(), chunk.size() * 8);
      }
      ::close(fd);
    }
    smallDir = root + "/small";
    ::mkdir(smallDir.c_str(), 0700);
    for (int i = 0; i < kSmallCount; ++i) {
      std::string name = "f" + std::to_string(i) + ".txt";
      std::string content(1024 + gen() % 7168, ' ');
      for (auto& c : content) c = static_cast<char>('a' + gen() % 26);
      writeFile(smallDir + "/" + name, content);
      smallNames.push_back(name);
    }
  }
  ~Data() { removeTree(root); }
};

Data& data() {
  static Data d;
  return d;
}

// The mid files, made on first use only.
struct MidData {
  std::string dir;
  std::vector<std::string> names;
  MidData() {
    dir = data().root + "/mid";
    ::mkdir(dir.c_str(), 0700);
    std::mt19937_64 gen(7);
    std::vector<uint64_t> chunk((1u << 20) / 8);
    for (int i = 0; i < kMidCount; ++i) {
      const size_t mib = 1 + gen() % 16;
      std::string name = "m" + std::to_string(i) + ".bin";
      int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      for (size_t n = 0; n < mib; ++n) {
        for (auto& v : chunk) v = gen();
        // Not a whole number of MiB, as real files are not.
        (void)!::write(fd, chunk.data(), n + 1 < mib ? chunk.size() * 8 : chunk.size() * 8 - 777);
      }
      ::close(fd);
      names.push_back(name);
    }
  }
};

MidData& midData() {
  static MidData d;
  return d;
}

// A fresh service folder with its clients.
struct Session {
  std::string dir;
  std::shared_ptr<drivesvc::LocalDriveService> service;
  std::unique_ptr<Client> client;
  std::string main;

  Session() {
    dir = data().root + "/s" + std::to_string(counter++);
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/tmp").c_str(), 0700);
    service = drivesvc::LocalDriveService::open({dir + "/service"});
    client.reset(new Client(service, dir + "/tmp"));
    client->meta.setRequestTimeout(std::chrono::seconds(120));
    client->up.setRequestTimeout(std::chrono::seconds(120));
    client->down.setRequestTimeout(std::chrono::seconds(120));
    main = client->mainKey(*service);
  }
  ~Session() {
    client.reset();
    service.reset();
    removeTree(dir);
  }
  static int counter;
};
int Session::counter = 0;

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0) fsync(fd), ::close(fd);
}

// The block digests of every file (what the cloud repository computes before its checks).
std::vector<std::string> digests(Session& s, const std::string& dir,
                                 const std::vector<std::string>& names) {
  std::vector<std::string> whole;
  for (const std::string& name : names)
    whole.push_back(s.client->up.calcSHA(dir + "/" + name, 524288).back());
  return whole;
}

// Checks and uploads every file, all tasks at once (or each once the one before has ended), and
// waits for all ends; each must end with 0.
bool uploadAll(Session& s, const std::string& dir, const std::vector<std::string>& names,
               const std::vector<std::string>& shas, bool oneAtATime = false) {
  Client& c = *s.client;
  std::vector<std::string> ids;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::string path = dir + "/" + name;
    tavlen::lite::FileItem item;
    item.set_pdir_key(s.main);
    item.set_filename(name);
    struct stat st;
    ::stat(path.c_str(), &st);
    item.set_file_size(st.st_size);
    item.set_file_sha(shas[i]);
    Await<tavlen::lite::DiskFileUploadMsgRsp, int> check;
    c.meta.checkUploadFile(item, "", check.callback());
    auto r = check.get();
    if (std::get<1>(r) != 0) return false;
    const auto& a = std::get<0>(r);
    if (a.file_exist()) continue;
    std::string id = c.up.createOrbiUploadTask(0, path, Client::OrbiToolkitHex(a.check_key()), {},
                                               "", "", 0, 1, 0, 524288, "", 0, 0, 0);
    c.up.startTask(id);
    if (oneAtATime && c.ends.waitEnd(id).code != 0) return false;
    if (!oneAtATime) ids.push_back(id);
  }
  for (const std::string& id : ids)
    if (c.ends.waitEnd(id).code != 0) return false;
  return true;
}

bool downloadAll(Session& s) {
  Client& c = *s.client;
  Await<OrbiTavlenSDK::DirList, OrbiTavlenSDK::FileList, bool, OrbiTavlenDataFrom, int> listed;
  c.meta.fetchDirFileList(s.main, listed.callback(), false);
  auto files = std::get<1>(listed.get());
  if (!files) return false;
  std::vector<std::string> ids;
  for (const auto& f : *files) {
    Await<tavlen::lite::DiskFileDownloadRspItem, int> check;
    c.meta.checkDownloadFile(0, *f, check.callback());
    auto r = check.get();
    if (std::get<1>(r) != 0) return false;
    const auto& a = std::get<0>(r);
    std::string key = a.file_id() + Client::OrbiToolkitHex(a.file_sha());
    std::string id =
        c.down.createDownloadTask(0, a.file_size(), key, "", key, a.https_download_url(), "",
                                  a.file_sha(), 204800, true, 1, 524288, {});
    c.down.startTask(id);
    ids.push_back(id);
  }
  for (const std::string& id : ids) {
    EndLog::End e = c.ends.waitEnd(id);
    if (e.code != 0) return false;
    ::unlink(e.path.c_str());
  }
  return true;
}

void record(benchmark::State& state, const std::string& name, Clock::time_point start) {
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  state.SetIterationTime(s);
  g_seconds[name] += s / static_cast<double>(state.max_iterations);
}

// What the process (every thread: the SDKs' loops, the service's loop, the transfer workers)
// spent on the small files: CPU microseconds and context switches per file.
struct PerFile {
  rusage before;
  PerFile() { getrusage(RUSAGE_SELF, &before); }
  void report(benchmark::State& state, int files) {
    rusage after;
    getrusage(RUSAGE_SELF, &after);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    double cpu = us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
    double switches = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw -
                                          before.ru_nivcsw);
    state.counters["cpu_us_per_file"] = cpu / files;
    state.counters["switches_per_file"] = switches / files;
  }
};

void BM_LargeCalcSha(benchmark::State& state) {
  Data& d = data();
  Session s;
  for (auto _ : state) {
    auto start = Clock::now();
    digests(s, d.root, {"large.bin"});
    record(state, "large calcSHA", start);
  }
}

void BM_LargeUpload(benchmark::State& state) {
  Data& d = data();
  std::vector<std::string> shas;
  for (auto _ : state) {
    Session s;
    if (shas.empty()) shas = digests(s, d.root, {"large.bin"});
    auto start = Clock::now();
    if (!uploadAll(s, d.root, {"large.bin"}, shas)) state.SkipWithError("upload failed");
    record(state, "large upload", start);
  }
}

void BM_LargeDownload(benchmark::State& state) {
  Data& d = data();
  Session s;
  if (!uploadAll(s, d.root, {"large.bin"}, digests(s, d.root, {"large.bin"})))
    state.SkipWithError("upload failed");
  for (auto _ : state) {
    auto start = Clock::now();
    if (!downloadAll(s)) state.SkipWithError("download failed");
    record(state, "large download", start);
  }
}

void BM_LargeCp(benchmark::State& state) {
  Data& d = data();
  bool sync = state.range(0) != 0;
  for (auto _ : state) {
    std::string target = d.root + "/copy.bin";
    auto start = Clock::now();
    run({"cp", d.large, target});
    if (sync) syncFile(target);
    record(state, sync ? "large cp+fsync" : "large cp", start);
    ::unlink(target.c_str());
  }
}

// Uploads the files of `dir` (all at once, or one at a time as one push lane hands them over),
// each round into a new drive.
void uploadRounds(benchmark::State& state, const std::string& dir,
                  const std::vector<std::string>& names, int count, const std::string& label) {
  const bool one = state.range(0) != 0;
  std::vector<std::string> shas;
  for (auto _ : state) {
    Session s;
    if (shas.empty()) shas = digests(s, dir, names);
    auto start = Clock::now();
    PerFile cost;
    if (!uploadAll(s, dir, names, shas, one)) state.SkipWithError("upload failed");
    record(state, one ? label + " upload one at a time" : label + " upload", start);
    cost.report(state, count);
  }
}

// Arg: 1 for one upload at a time.
void BM_SmallUpload(benchmark::State& state) {
  Data& d = data();
  uploadRounds(state, d.smallDir, d.smallNames, kSmallCount, "small");
}

// Arg: 1 for one upload at a time.
void BM_MidUpload(benchmark::State& state) {
  MidData& d = midData();
  uploadRounds(state, d.dir, d.names, kMidCount, "mid");
}

// Each copy synced, then the folder.
void BM_MidCp(benchmark::State& state) {
  MidData& d = midData();
  for (auto _ : state) {
    std::string target = d.dir + "-copies";
    auto start = Clock::now();
    run({"cp", "-r", d.dir, target});
    for (const std::string& name : d.names) syncFile(target + "/" + name);
    syncFile(target);
    record(state, "mid cp+fsync", start);
    removeTree(target);
  }
}

void BM_SmallDownload(benchmark::State& state) {
  Data& d = data();
  Session s;
  if (!uploadAll(s, d.smallDir, d.smallNames, digests(s, d.smallDir, d.smallNames)))
    state.SkipWithError("upload failed");
  for (auto _ : state) {
    auto start = Clock::now();
    PerFile cost;
    if (!downloadAll(s)) state.SkipWithError("download failed");
    record(state, "small download", start);
    cost.report(state, kSmallCount);
  }
}

void BM_SmallCp(benchmark::State& state) {
  Data& d = data();
  bool sync = state.range(0) != 0;
  for (auto _ : state) {
    std::string target = d.root + "/copies";
    auto start = Clock::now();
    run({"cp", "-r", d.smallDir, target});
    if (sync) run({"sync", "-f", target});
    record(state, sync ? "small cp+sync" : "small cp", start);
    removeTree(target);
  }
}

BENCHMARK(BM_LargeCp)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_LargeCalcSha)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeUpload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LargeDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SmallCp)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_SmallUpload)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_MidCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MidUpload)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SmallDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto ratio = [](const char* what, const char* base) {
    if (g_seconds.count(what) && g_seconds.count(base) && g_seconds[base] > 0)
      std::printf("ratio %s / %s: %.2f\n", what, base, g_seconds[what] / g_seconds[base]);
  };
  ratio("large upload", "large cp");
  if (g_seconds.count("large calcSHA") && g_seconds["large cp"] > 0)
    std::printf("ratio large calcSHA+upload / large cp: %.2f\n",
                (g_seconds["large calcSHA"] + g_seconds["large upload"]) / g_seconds["large cp"]);
  ratio("large download", "large cp");
  ratio("large upload", "large cp+fsync");
  ratio("large download", "large cp+fsync");
  ratio("mid upload", "mid cp+fsync");
  ratio("mid upload one at a time", "mid cp+fsync");
  ratio("small upload", "small cp");
  ratio("small download", "small cp");
  ratio("small upload", "small cp+sync");
  std::printf("goal: large upload and download at most 1.50 of cp\n");
  benchmark::Shutdown();
  return 0;
}
