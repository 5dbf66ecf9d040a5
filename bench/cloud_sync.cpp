// bench-libs: TavlenMirror_core
// The engine's client syncing a local folder with a drive service (in a temporary folder)
// through the cloud repository: the first sync of 20000 small files in 200 folders and of one
// 1 GiB file (sparse) into an empty service, and a re-sync with nothing changed; beside unison
// (two local roots, batch) and rclone sync (local to local) on the same trees in the same run.
// The peers come from bench/cloud_peers.sh; a peer that is not installed is left out.  At the
// end the ratios (cloud repository time / peer time) are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cloud/tests/cloud_sync_fixture.h"
#include "kalderCore/public/common/Log.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;

std::string gTop;
std::map<std::string, double> gSeconds;  // "<scenario>/<tool>" -> seconds

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string makeSmallTree(const std::string& name) {
  const std::string root = gTop + "/" + name;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(folder + "/f" + std::to_string(f) + ".txt") << "content " << d << ':' << f;
  }
  return root;
}

std::string makeBigTree(const std::string& name) {
  const std::string root = gTop + "/" + name;
  fs::create_directories(root);
  { std::ofstream(root + "/big.bin", std::ios::binary); }
  if (::truncate((root + "/big.bin").c_str(), int64_t(1) << 30) != 0) std::perror("truncate");
  return root;
}

// Runs a program (no shell); answers its exit status, -1 when it cannot start.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool installed(const char* tool) {
  return run({tool, "-version"}) >= 0 || run({tool, "version"}) >= 0;
}

// ----- the cloud repository -----

struct CloudRun {
  std::shared_ptr<drivesvc::LocalDriveService> service;
  std::unique_ptr<cloudtest::SyncPair> pair;
};

std::unique_ptr<CloudRun> openCloud(const std::string& root, const std::string& name) {
  auto r = std::make_unique<CloudRun>();
  drivesvc::LocalServiceOptions options;
  options.folder = gTop + "/" + name + "-service";
  // TAVLEN_BENCH_SERVICE_SYNC=0 measures without the service's syncing of each stored body.
  const char* sync = std::getenv("TAVLEN_BENCH_SERVICE_SYNC");
  options.syncBodies = !(sync && std::string(sync) == "0");
  fs::create_directories(options.folder);
  r->service = drivesvc::LocalDriveService::open(options);
  cloudtest::useService(r->service);
  r->pair =
      std::make_unique<cloudtest::SyncPair>(root, root + "-work", svctest::mainKey(*r->service));
  return r;
}

void closeCloud(std::unique_ptr<CloudRun>& r) {
  r->pair.reset();
  cloudtest::useService(nullptr);
  r->service.reset();
  r.reset();
}

void cloudScenario(benchmark::State& state, const std::string& scenario, const std::string& root) {
  for (auto _ : state) {
    // A copy of the tree: the client keeps its work folder inside the folder it syncs.
    const std::string local = root + "-cloud";
    fs::remove_all(local);
    fs::copy(root, local, fs::copy_options::recursive);
    auto cloud = openCloud(local, scenario);
    auto start = std::chrono::steady_clock::now();
    auto first = cloud->pair->sync(3600);
    const double firstSeconds = since(start);
    start = std::chrono::steady_clock::now();
    auto again = cloud->pair->sync(3600);
    const double againSeconds = since(start);
    if (first.code != 0 || again.code != 0) state.SkipWithError("sync failed");
    gSeconds[scenario + " first/cloud"] = firstSeconds;
    gSeconds[scenario + " resync/cloud"] = againSeconds;
    state.SetIterationTime(firstSeconds);
    state.counters["resync_s"] = againSeconds;
    closeCloud(cloud);
    fs::remove_all(local);
  }
}

// ----- the peers, on the same trees -----

void peerScenario(benchmark::State& state, const std::string& scenario, const std::string& root,
                  const char* tool) {
  for (auto _ : state) {
    if (!installed(tool)) {
      state.SkipWithError("not installed (bench/cloud_peers.sh)");
      break;
    }
    const std::string target = gTop + "/" + scenario + "-" + tool;
    fs::create_directories(target);
    std::vector<std::string> args;
    if (std::string(tool) == "unison")
      args = {"unison", root, target, "-batch", "-auto", "-silent", "-confirmbigdel=false",
              "-times"};
    else
      args = {"rclone", "sync", root, target};
    auto start = std::chrono::steady_clock::now();
    const int first = run(args);
    const double firstSeconds = since(start);
    start = std::chrono::steady_clock::now();
    const int again = run(args);
    const double againSeconds = since(start);
    if (first != 0 || again != 0) state.SkipWithError("peer failed");
    gSeconds[scenario + " first/" + tool] = firstSeconds;
    gSeconds[scenario + " resync/" + tool] = againSeconds;
    state.SetIterationTime(firstSeconds);
    state.counters["resync_s"] = againSeconds;
    fs::remove_all(target);
  }
}

std::string gSmall, gBig;

void BM_CloudSmallFiles(benchmark::State& s) { cloudScenario(s, "20000 files", gSmall); }
void BM_UnisonSmallFiles(benchmark::State& s) { peerScenario(s, "20000 files", gSmall, "unison"); }
void BM_RcloneSmallFiles(benchmark::State& s) { peerScenario(s, "20000 files", gSmall, "rclone"); }
void BM_CloudBigFile(benchmark::State& s) { cloudScenario(s, "1 GiB file", gBig); }
void BM_UnisonBigFile(benchmark::State& s) { peerScenario(s, "1 GiB file", gBig, "unison"); }
void BM_RcloneBigFile(benchmark::State& s) { peerScenario(s, "1 GiB file", gBig, "rclone"); }

BENCHMARK(BM_CloudSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UnisonSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RcloneSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CloudBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UnisonBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RcloneBigFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void printRatios() {
  std::printf("\nratios (cloud repository time / peer time; below 1 is faster):\n");
  for (const char* scenario : {"20000 files", "1 GiB file"}) {
    for (const char* phase : {"first", "resync"}) {
      const std::string key = std::string(scenario) + " " + phase;
      auto cloud = gSeconds.find(key + "/cloud");
      if (cloud == gSeconds.end()) continue;
      for (const char* peer : {"unison", "rclone"}) {
        auto other = gSeconds.find(key + "/" + peer);
        if (other == gSeconds.end() || other->second <= 0) continue;
        std::printf("  %-12s %-7s vs %-7s %6.2f  (%.2f s / %.2f s)\n", scenario, phase, peer,
                    cloud->second / other->second, cloud->second, other->second);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  kalder::setLogSink(std::make_shared<kalder::delegate::Holder<kalder::LogSinkFunction>>(
      [](kalder::LogLevel, const std::wstring&, const std::wstring&) {}));
  Logger::setSink([](const std::string&) {});
  gTop = cloudtest::makeTempDir("bench-cloud-sync");
  // The peers keep their state under HOME; the run's own folder keeps it out of the user's.
  setenv("HOME", gTop.c_str(), 1);
  gSmall = makeSmallTree("small");
  gBig = makeBigTree("big");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  printRatios();
  cloudtest::removeTree(gTop);
  return 0;
}
