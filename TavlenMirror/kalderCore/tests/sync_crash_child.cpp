// Helper program of the crash test: syncs two folders on disk with one client run and exits.
//   kalder_sync_crash_child <left root> <right root> <scratch folder> <kill at push N, 0 = never>
// Every content write on either side is serialised; when the N-th write is about to start the
// process kills itself, so no other write is half done at that moment. Exit code: 0 when the run
// succeeded, 1 when it failed, 2 on bad arguments or when the client cannot be opened.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Client.h"

using namespace kalder;

namespace {

std::mutex g_writeMutex;
int g_writes = 0;
int g_killAt = 0;

class CrashingDiskRepo : public DiskRepo {
public:
    using DiskRepo::DiskRepo;
    using DiskRepo::push;

    AccessFuture push(const FilePath& path, const FileInfoPtr& expected, const FileBodyPtr& body,
                      int32_t option) override {
        std::lock_guard<std::mutex> lock(g_writeMutex);
        if (++g_writes == g_killAt) ::raise(SIGKILL);
        return DiskRepo::push(path, expected, body, option);
    }
    void push(AccessPromise& promise, const FilePath& path, const FileInfoPtr& expected, const FileBodyPtr& body,
              int32_t option) override {
        std::lock_guard<std::mutex> lock(g_writeMutex);
        DiskRepo::push(promise, path, expected, body, option);
    }
};

class OneRunClient : public Client {
public:
    bool waitDone() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::minutes(2), [this] { return done_; });
    }
    int code() {
        std::lock_guard<std::mutex> lock(mutex_);
        return code_;
    }

protected:
    void onSyncComplete(const SyncInfoPtr& run) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) return;
        done_ = true;
        code_ = run->getResult().code();
        std::fprintf(stderr, "run ended: %d %s\n", code_, toUtf8(run->getResult().message()).c_str());
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    int code_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const FilePath left = fromUtf8(argv[1]);
    const FilePath right = fromUtf8(argv[2]);
    const FilePath scratch = fromUtf8(argv[3]);
    g_killAt = std::atoi(argv[4]);
    setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
        [](LogLevel, const std::wstring&, const std::wstring&) {}));

    CrashingDiskRepo leftRepo(left, scratch / FilePath(L"left_library.db"), scratch / FilePath(L"left_recycle"));
    CrashingDiskRepo rightRepo(right, scratch / FilePath(L"right_library.db"), scratch / FilePath(L"right_recycle"));
    Error error;
    auto* client = static_cast<OneRunClient*>(Client::openInternal(new OneRunClient(), left, &leftRepo, &rightRepo, error));
    if (!client) {
        std::fprintf(stderr, "open failed: %s\n", toUtf8(error.toString()).c_str());
        return 2;
    }
    client->resume(true);
    const bool done = client->waitDone();
    const int code = client->code();
    Client::close(client);
    return done && code == 0 ? 0 : 1;
}
