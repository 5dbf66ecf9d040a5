// bench-libs: KalderCore_core
// Two local folders synced by the engine's client (one client, two local repositories) beside
// unison and rclone on the same trees: the first sync of small files in a 200-folder tree into an
// empty folder and the no-change re-sync, each in a fresh process, at 5000, 20000 and 80000
// files. Every measured run is a child process, so its wall time and its peak memory (the
// child's ru_maxrss) are the tool's own; the engine's child is this program again, started with
// a hidden first argument.
//
//   bench_sync_peers [SIZE...] [--dir FOLDER] [--tools engine,unison,rclone] [--rounds N] [--keep]
//
// SIZE is a file count (default: 5000 20000 80000). The tools run in turn on one source tree
// per size, each into a folder of its own; before every measured run the dirty pages are
// written back and the trees it reads are read once, so every run starts with a warm page cache
// and no write-back of an earlier tool's files. With --rounds N every tool runs N times in turn
// (each time into a new folder) and the fastest run counts: on a busy machine other work only
// ever slows a run down. The engine's client keeps its work folder ".kalder" inside the folder
// it syncs; the peers are told to leave it out. Nothing is deleted before the end of the whole
// run (so no tool writes into inodes another tool just freed); --keep leaves the trees.
//
// Peers (installed by bench/cloud_peers.sh): unison runs with a throwaway HOME and UNISON
// folder, "-batch -auto -silent -times -fastcheck true" (times kept as the engine keeps them;
// fastcheck pinned so the re-run compares size and time as the others do). rclone runs
// "rclone sync SRC DST" on local paths with an empty config: it is one-way (no baseline, no
// conflict detection), the fastest a copy can be, not a two-way sync. A tool that is not
// installed is left out.
//
// The engine's child (hidden): bench_sync_peers --engine-child LEFT RIGHT SCRATCH
// opens a client on LEFT (work folder LEFT/.kalder) with two local repositories (their digest
// libraries and recycle folders in SCRATCH), runs one sync to its end, prints
// "open_s sync_s close_s scan_at resolve_at apply_at applied_at" (seconds; the last four from
// the start of the run) and exits 0 when the run succeeded. The engine's log goes to a sink
// that drops it. Profile it alone with e.g.
//   bench_sync_peers 20000 --tools "" --keep --dir /tmp/p   (the tree only)
//   perf record -g bench_sync_peers --engine-child /tmp/p/20000/src /tmp/p/dst /tmp/p/scratch
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Client.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kFolders = 200;

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ----- the engine's child -----

// A client that ends its wait at the first completed run and notes when each phase began.
class OneRunClient : public kalder::Client {
 public:
  // Seconds from the start of the run to the start of scan, resolve and apply and to the end
  // of apply.
  double marks[4] = {0, 0, 0, 0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  bool waitDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::minutes(30), [this] { return done_; });
  }
  int code() {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  std::string message() {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
  }

 protected:
  void onSyncComplete(const kalder::SyncInfoPtr& run) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    done_ = true;
    code_ = run->getResult().code();
    message_ = kalder::toUtf8(run->getResult().message());
    cond_.notify_all();
  }
  void onScanStart() override { mark(0); }
  void onResolveStart() override { mark(1); }
  void onApplyStart() override { mark(2); }
  void onApplyComplete(const kalder::Error&) override { mark(3); }

 private:
  void mark(int i) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!done_) marks[i] = since(started);
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  int code_ = -1;
  std::string message_;
};

int engineChild(const std::string& left, const std::string& right, const std::string& scratch) {
  using kalder::FilePath;
  kalder::setLogSink(std::make_shared<kalder::delegate::Holder<kalder::LogSinkFunction>>(
      [](kalder::LogLevel, const std::wstring&, const std::wstring&) {}));
  const auto start = std::chrono::steady_clock::now();
  const FilePath s = kalder::fromUtf8(scratch);
  kalder::DiskRepo leftRepo(kalder::fromUtf8(left), s / FilePath(L"left_library.db"),
                            s / FilePath(L"left_recycle"));
  kalder::DiskRepo rightRepo(kalder::fromUtf8(right), s / FilePath(L"right_library.db"),
                             s / FilePath(L"right_recycle"));
  kalder::Error error;
  auto* client = static_cast<OneRunClient*>(kalder::Client::openInternal(
      new OneRunClient(), kalder::fromUtf8(left), &leftRepo, &rightRepo, error));
  if (!client) {
    std::fprintf(stderr, "open failed: %s\n", kalder::toUtf8(error.toString()).c_str());
    return 2;
  }
  const double openSeconds = since(start);
  const auto syncStart = std::chrono::steady_clock::now();
  client->started = syncStart;
  client->resume(true);
  const bool done = client->waitDone();
  const double syncSeconds = since(syncStart);
  double marks[4];
  std::copy(client->marks, client->marks + 4, marks);
  const int code = client->code();
  if (code != 0) std::fprintf(stderr, "run ended: %d %s\n", code, client->message().c_str());
  const auto closeStart = std::chrono::steady_clock::now();
  kalder::Client::close(client);
  std::printf("%.4f %.4f %.4f %.4f %.4f %.4f %.4f\n", openSeconds, syncSeconds, since(closeStart),
              marks[0], marks[1], marks[2], marks[3]);
  return done && code == 0 ? 0 : 1;
}

// ----- children and their cost -----

struct Measured {
  bool ok = false;
  double seconds = 0;     // wall time from start to reaped
  double cpuSeconds = 0;  // user + system of the child
  double peakMiB = 0;     // the child's ru_maxrss
  std::string output;     // what it printed on standard output
};

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program (no shell) with `env` added to this process's environment; its output goes to
// `logBase`.out / .err.
Measured runChild(std::vector<std::string> args, const std::vector<std::string>& env,
                  const std::string& logBase) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& own : env)
      if (entry.compare(0, own.find('=') + 1, own, 0, own.find('=') + 1) == 0) replaced = true;
    if (!replaced) envStore.push_back(entry);
  }
  for (const auto& own : env) envStore.push_back(own);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(&e[0]);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, (logBase + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, (logBase + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Measured m;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, args[0].c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return m;
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = since(start);
  m.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  m.peakMiB = usage.ru_maxrss / 1024.0;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  m.output = readAll(logBase + ".out");
  return m;
}

bool installed(const std::string& tool, const std::string& logBase) {
  return runChild({tool, tool == "rclone" ? "version" : "-version"}, {}, logBase).ok;
}

// ----- trees -----

// `count` files in 200 folders, 100 to 2047 bytes each (a fixed pseudo-random spread).
void makeTree(const std::string& root, int count) {
  uint32_t seed = 12345;
  std::string body;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    fs::create_directories(folder);
    const int inFolder = count / kFolders + (d < count % kFolders ? 1 : 0);
    for (int f = 0; f < inFolder; ++f) {
      seed = seed * 1664525u + 1013904223u;
      const size_t size = 100 + (seed >> 8) % 1948;
      body.assign(size, 'a' + (seed >> 24) % 26);
      const std::string head = "content " + std::to_string(d) + ":" + std::to_string(f) + "\n";
      body.replace(0, head.size(), head);
      std::ofstream(folder + "/f" + std::to_string(f) + ".txt", std::ios::binary) << body;
    }
  }
}

// Reads every file once (warms the page cache); answers the number of regular files, the
// engine's work folder left out.
int readTree(const std::string& root) {
  int files = 0;
  std::vector<char> buffer(1 << 16);
  if (!fs::exists(root)) return 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory() && it->path().filename() == ".kalder") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    ++files;
    const int fd = ::open(it->path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
  return files;
}

// Before each measured run: dirty pages written back, the trees read once.
void settle(const std::vector<std::string>& roots) {
  ::sync();
  for (const auto& r : roots) readTree(r);
}

// ----- the run -----

struct Result {
  Measured first, again;
  int copied = -1;  // files found in the destination after the first sync
};

// The faster run of the two (the other tools and builds on the machine only ever slow a run
// down); its peak memory is the larger of the two.
Measured best(const Measured& a, const Measured& b) {
  if (!b.ok) return a;
  if (!a.ok) return b;
  Measured m = a.seconds <= b.seconds ? a : b;
  m.peakMiB = std::max(a.peakMiB, b.peakMiB);
  return m;
}

std::string gSelf;
std::map<int, std::map<std::string, Result>> gResults;  // size -> tool -> result

// One round of `tool`: the first sync into a folder of its own and the re-sync.
Result runTool(const std::string& tool, const std::string& top, const std::string& src, int count,
               int round) {
  const std::string dst = top + "/" + tool + "-dst" + std::to_string(round);
  const std::string scratch = top + "/" + tool + "-scratch" + std::to_string(round);
  fs::create_directories(dst);
  fs::create_directories(scratch);
  std::vector<std::string> args, env;
  if (tool == "engine") {
    // Every round starts without a baseline: an earlier round's work folder is moved aside.
    if (fs::exists(src + "/.kalder"))
      fs::rename(src + "/.kalder", top + "/engine-work" + std::to_string(round - 1));
    args = {gSelf, "--engine-child", src, dst, scratch};
  } else if (tool == "unison") {
    args = {"unison",  src,           dst,          "-batch", "-auto",
            "-silent", "-times",      "-fastcheck", "true",   "-confirmbigdel=false",
            "-ignore", "Path .kalder"};
    env = {"HOME=" + scratch, "UNISON=" + scratch + "/unison"};
  } else {
    std::ofstream(scratch + "/rclone.conf");
    args = {"rclone", "sync", src, dst, "--exclude", "/.kalder/**"};
    env = {"HOME=" + scratch, "RCLONE_CONFIG=" + scratch + "/rclone.conf"};
  }
  Result r;
  settle({src});
  r.first = runChild(args, env, scratch + "/first");
  r.copied = readTree(dst);
  settle({src, dst});
  r.again = runChild(args, env, scratch + "/again");
  for (const char* phase : {"first", "again"}) {
    const Measured& m = std::string(phase) == "first" ? r.first : r.again;
    if (!m.ok)
      std::fprintf(stderr, "  %s %s failed: %s\n", tool.c_str(), phase,
                   readAll(scratch + "/" + phase + ".err").substr(0, 400).c_str());
  }
  if (r.copied != count)
    std::fprintf(stderr, "  %s: %d of %d files in the destination\n", tool.c_str(), r.copied,
                 count);
  return r;
}

// The engine child's own split: open, the run by phase (init, scan, resolve, apply, commit),
// close.
std::string engineSplit(const Measured& m) {
  double open = 0, sync = 0, close = 0, scan = 0, resolve = 0, apply = 0, applied = 0;
  if (std::sscanf(m.output.c_str(), "%lf %lf %lf %lf %lf %lf %lf", &open, &sync, &close, &scan,
                  &resolve, &apply, &applied) != 7)
    return "";
  // A phase the run did not reach counts as ending where the run ended.
  if (applied == 0) applied = sync;
  if (apply == 0) apply = applied;
  if (resolve == 0) resolve = apply;
  char text[200];
  std::snprintf(
      text, sizeof text,
      "  open %.2f | init %.2f scan %.2f resolve %.2f apply %.2f commit %.2f | close %.2f", open,
      scan, resolve - scan, apply - resolve, applied - apply, sync - applied, close);
  return text;
}

void printSize(int count) {
  const auto& tools = gResults[count];
  std::printf("\n%d files in %d folders\n", count, kFolders);
  std::printf("  %-7s %-9s %9s %9s %9s %6s\n", "tool", "phase", "wall s", "cpu s", "peak MiB",
              "ok");
  for (const auto& t : tools)
    for (const char* phase : {"first", "re-sync"}) {
      const Measured& m = std::string(phase) == "first" ? t.second.first : t.second.again;
      std::printf("  %-7s %-9s %9.2f %9.2f %9.1f %6s%s\n", t.first.c_str(), phase, m.seconds,
                  m.cpuSeconds, m.peakMiB, m.ok ? "yes" : "NO",
                  t.first == "engine" ? engineSplit(m).c_str() : "");
    }
  auto engine = tools.find("engine");
  if (engine == tools.end()) return;
  for (const char* peer : {"unison", "rclone"}) {
    auto other = tools.find(peer);
    if (other == tools.end()) continue;
    // CPU time beside wall time: on a loaded machine the wall time of a program that hands
    // work between threads suffers more than its CPU time.
    const Result& e = engine->second;
    const Result& o = other->second;
    std::printf(
        "  engine/%-7s first %5.2fx (cpu %5.2fx)  re-sync %5.2fx (cpu %5.2fx)  peak %5.2fx\n", peer,
        e.first.seconds / o.first.seconds, e.first.cpuSeconds / o.first.cpuSeconds,
        e.again.seconds / o.again.seconds, e.again.cpuSeconds / o.again.cpuSeconds,
        e.first.peakMiB / o.first.peakMiB);
  }
  std::printf("  engine peak per file: %.2f KiB\n", engine->second.first.peakMiB * 1024 / count);
}

// How each tool's cost per file grows from 20000 to 80000 files (1.00: linear).
void printGrowth() {
  if (!gResults.count(20000) || !gResults.count(80000)) return;
  std::printf("\ngrowth of the time per file from 20000 to 80000 files (1.00 = linear):\n");
  for (const auto& t : gResults[80000]) {
    auto small = gResults[20000].find(t.first);
    if (small == gResults[20000].end()) continue;
    const double first = (t.second.first.seconds / 80000) / (small->second.first.seconds / 20000);
    const double again = (t.second.again.seconds / 80000) / (small->second.again.seconds / 20000);
    const double peak = (t.second.first.peakMiB / 80000) / (small->second.first.peakMiB / 20000);
    std::printf("  %-7s first %5.2f  re-sync %5.2f  peak memory per file %5.2f\n", t.first.c_str(),
                first, again, peak);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--engine-child")
    return engineChild(argv[2], argv[3], argv[4]);

  std::vector<int> sizes;
  std::string dir, toolList = "unison,rclone,engine";
  bool keep = false;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--tools" && i + 1 < argc) {
      toolList = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--keep") {
      keep = true;
    } else if (std::atoi(a.c_str()) > 0) {
      sizes.push_back(std::atoi(a.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: %s [SIZE...] [--dir FOLDER] [--tools engine,unison,rclone] [--rounds N]"
                   " [--keep]\n",
                   argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {5000, 20000, 80000};
  gSelf = fs::canonical("/proc/self/exe").string();
  const bool ownDir = dir.empty();
  if (ownDir) {
    char tmpl[] = "/tmp/bench_sync_peers_XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    dir = tmpl;
  }
  fs::create_directories(dir);
  dir = fs::canonical(dir).string();

  std::vector<std::string> tools;
  for (const char* t : {"unison", "rclone", "engine"})
    if (("," + toolList + ",").find(std::string(",") + t + ",") != std::string::npos &&
        (std::string(t) == "engine" || installed(t, dir + "/probe")))
      tools.push_back(t);
    else if (("," + toolList + ",").find(std::string(",") + t + ",") != std::string::npos)
      std::printf("%s is not installed (bench/cloud_peers.sh): left out\n", t);

  std::printf("trees in %s; each run a child process, page cache warm; best of %d round(s)\n",
              dir.c_str(), rounds);
  for (int count : sizes) {
    const std::string top = dir + "/" + std::to_string(count);
    const std::string src = top + "/src";
    auto t0 = std::chrono::steady_clock::now();
    makeTree(src, count);
    std::printf("%d files generated in %.1f s\n", count, since(t0));
    std::fflush(stdout);
    for (int round = 0; round < rounds; ++round)
      for (const auto& tool : tools) {
        const Result r = runTool(tool, top, src, count, round);
        std::printf("  %-7s first %7.2f s %7.1f MiB   re-sync %7.2f s %7.1f MiB\n", tool.c_str(),
                    r.first.seconds, r.first.peakMiB, r.again.seconds, r.again.peakMiB);
        std::fflush(stdout);
        if (round == 0) {
          gResults[count][tool] = r;
        } else {
          Result& kept = gResults[count][tool];
          kept.first = best(kept.first, r.first);
          kept.again = best(kept.again, r.again);
        }
      }
  }
  for (int count : sizes) printSize(count);
  printGrowth();
  if (tools.size() > 0 && std::find(tools.begin(), tools.end(), "rclone") != tools.end())
    std::printf("\n(rclone sync is one-way: no baseline and no conflict detection.)\n");
  std::fflush(stdout);
  if (!keep) {
    for (int count : sizes) fs::remove_all(dir + "/" + std::to_string(count));
    fs::remove_all(dir + "/probe.out");
    fs::remove_all(dir + "/probe.err");
    if (ownDir) fs::remove_all(dir);
  }
  return 0;
}
