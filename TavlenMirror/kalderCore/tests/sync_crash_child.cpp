// Helper program of the crash test: syncs two folders on disk with one client run and exits.
//   kalder_sync_crash_child <left root> <right root> <scratch folder> <kill at push N, 0 = never>
//                           [before | start | end]
// Every content write on either side is serialised; the process kills itself when the N-th
// write is about to start (before, the default), once its content copy has begun (start), or
// once the content is copied but not yet in place (end), so no other write is half done at
// that moment. Exit code: 0 when the run succeeded, 1 when it failed, 2 on bad arguments or
// when the client cannot be opened.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kalderCore/public/common/LocalBody.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Client.h"

using namespace kalder;

namespace {

std::mutex g_writeMutex;
int g_writes = 0;
int g_killAt = 0;
std::string g_killMode = "before";

// A body that kills the process at the chosen moment of its copy.
class KillingBody : public FileBodyStruct {
public:
    explicit KillingBody(const FileBodyPtr& inner) : inner_(inner) {}
    bool isSavable() override { return inner_->isSavable(); }
    const FilePath& path() override { return inner_->path(); }
    void setStampModifyTime(int32_t flag) override { inner_->setStampModifyTime(flag); }
    bool saveTo(const FilePath& destination, bool quickOnly, Error& error) override {
        ProgressListener listener = listener_;
        inner_->setProgressListener(std::make_shared<delegate::Holder<ProgressFunction>>(
            [listener](int64_t done, int64_t total) {
                if ((g_killMode == "start" && done == 0) || (g_killMode == "end" && done == total))
                    ::raise(SIGKILL);
                if (listener) listener->function()(done, total);
            }));
        return inner_->saveTo(destination, quickOnly, error);
    }
    void setProgressListener(const ProgressListener& listener) override { listener_ = listener; }
    void cancel() override { inner_->cancel(); }

private:
    FileBodyPtr inner_;
    ProgressListener listener_;
};

class CrashingDiskRepo : public DiskRepo {
public:
    using DiskRepo::DiskRepo;
    using DiskRepo::push;

    AccessFuture push(const FilePath& path, const FileInfoPtr& expected, const FileBodyPtr& body,
                      int32_t option) override {
        std::lock_guard<std::mutex> lock(g_writeMutex);
        const bool kill = ++g_writes == g_killAt;
        if (kill && g_killMode == "before") ::raise(SIGKILL);
        return DiskRepo::push(path, expected,
                              kill && body ? std::make_shared<KillingBody>(body) : body, option);
    }
    void push(AccessPromise& promise, const FilePath& path, const FileInfoPtr& expected,
              const FileBodyPtr& body, int32_t option) override {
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
        std::fprintf(stderr, "run ended: %d %s\n", code_,
                     toUtf8(run->getResult().message()).c_str());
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
    if (argc != 5 && argc != 6) return 2;
    if (argc == 6) g_killMode = argv[5];
    const FilePath left = fromUtf8(argv[1]);
    const FilePath right = fromUtf8(argv[2]);
    const FilePath scratch = fromUtf8(argv[3]);
    g_killAt = std::atoi(argv[4]);
    setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
        [](LogLevel, const std::wstring&, const std::wstring&) {}));

    CrashingDiskRepo leftRepo(left, scratch / FilePath(L"left_library.db"),
                              scratch / FilePath(L"left_recycle"));
    CrashingDiskRepo rightRepo(right, scratch / FilePath(L"right_library.db"),
                               scratch / FilePath(L"right_recycle"));
    Error error;
    auto* client = static_cast<OneRunClient*>(
        Client::openInternal(new OneRunClient(), left, &leftRepo, &rightRepo, error));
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
