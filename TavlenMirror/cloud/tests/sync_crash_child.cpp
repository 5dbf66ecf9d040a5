// Helper program of the cloud crash test: syncs one local folder with the drive service in a
// service folder (shared with the test process) in one client run, and exits.
//   cloud_sync_crash_child <local root> <work folder> <service folder> <kill at step N, 0 = never>
// The steps counted are the apply phase's changes on either side (local content writes, cloud
// folder creations, uploads, removals, renames); when the N-th is about to start the process
// kills itself.  Exit code: 0 when the run succeeded, 1 when it failed, 2 when it could not start.
#include <openssl/crypto.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "cloud/tests/cloud_sync_fixture.h"
#include "kalderCore/public/common/Log.h"

namespace {

std::mutex g_stepMutex;
int g_steps = 0;
int g_killAt = 0;

void step() {
  std::lock_guard<std::mutex> lock(g_stepMutex);
  if (++g_steps == g_killAt) ::raise(SIGKILL);
}

class CrashingDiskRepo : public kalder::DiskRepo {
 public:
  using kalder::DiskRepo::DiskRepo;
  using kalder::DiskRepo::push;
  kalder::AccessFuture push(const kalder::FilePath& path, const kalder::FileInfoPtr& expected,
                            const kalder::FileBodyPtr& body, int32_t option) override {
    step();
    return kalder::DiskRepo::push(path, expected, body, option);
  }
};

class CrashingServerRepo : public ServerRepo {
 public:
  using ServerRepo::push;
  void push(kalder::AccessPromise& promise, const kalder::FilePath& path,
            const kalder::FileInfoPtr& expected, const kalder::FileBodyPtr& body,
            int32_t option) override {
    step();
    ServerRepo::push(promise, path, expected, body, option);
  }
  kalder::AccessFuture makeDir(const kalder::FilePath& path, bool withParents) override {
    step();
    return ServerRepo::makeDir(path, withParents);
  }
  kalder::AccessFuture remove(const kalder::FileInfoPtr& info) override {
    step();
    return ServerRepo::remove(info);
  }
  kalder::AccessFuture rename(const kalder::FileInfoPtr& info, const kalder::FilePath& to,
                              int32_t option) override {
    step();
    return ServerRepo::rename(info, to, option);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string local = argv[1], work = argv[2], serviceFolder = argv[3];
  g_killAt = std::atoi(argv[4]);
  // OpenSSL's one-time set-up runs here, on the main thread, whose state the library frees at
  // exit, rather than on a short-lived worker thread whose state would be left behind.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  kalder::setLogSink(std::make_shared<kalder::delegate::Holder<kalder::LogSinkFunction>>(
      [](kalder::LogLevel, const std::wstring&, const std::wstring&) {}));
  Logger::setSink([](const std::string&) {});

  drivesvc::LocalServiceOptions options;
  options.folder = serviceFolder;
  options.syncBodies = false;
  std::string error;
  auto service = drivesvc::LocalDriveService::open(options, &error);
  if (!service) return 2;
  cloudtest::useService(service);
  const std::string rootKey = svctest::mainKey(*service);

  int code = -1;
  bool done = false;
  {
    std::filesystem::create_directories(work + "/downloads");
    CrashingDiskRepo disk(kalder::FilePath(winplat::Utf8ToWide(local)),
                          kalder::FilePath(winplat::Utf8ToWide(work + "/library.db")),
                          kalder::FilePath(winplat::Utf8ToWide(work + "/recycle")));
    auto repo = std::make_shared<CrashingServerRepo>();
    repo->setWatchClock(std::make_shared<ManualWatchClock>());
    repo->init(work + "/downloads", "Linux", "6", "3.0.0.688", "qua", "crash", 30236, rootKey,
               std::make_shared<cloudtest::Context>());
    for (const auto& lane : ServerRepo::kLanes)
      repo->groupExecutor().getExecutor(lane.key, true)->setConcurrency(lane.concurrency);
    auto* client = new cloudtest::WaitingClient();
    kalder::Error openError;
    if (!kalder::Client::openInternal(client, kalder::FilePath(winplat::Utf8ToWide(local)), &disk,
                                      repo.get(), openError))
      return 2;
    client->resume(true);
    done = client->waitFor(1, 120);
    if (done) {
      code = client->at(0).code;
      if (code != 0)
        std::fprintf(stderr, "run ended: %d %s\n", code,
                     winplat::WideToUtf8(client->at(0).message).c_str());
    }
    kalder::Client::close(client);
  }
  cloudtest::useService(nullptr);
  return done && code == 0 ? 0 : 1;
}
