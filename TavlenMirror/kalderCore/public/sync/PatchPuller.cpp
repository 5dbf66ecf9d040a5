/*
 * Supplies file content as futures, either by asking a repository for an item or by lending a
 * local body once its SHA-1 digest matches the expected one. For the second way pull() starts a
 * thread and waits until run() holds its own reference to the puller; run() then completes the
 * promise with the body or an error. Such a puller must be owned by a shared_ptr.
 */
#include "kalderCore/public/sync/PatchPuller.h"

#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/sync/Patch.h"
#include "kalderCore/public/sync/RepoTasks.h"

namespace kalder {

AccessFuture RepoFilePuller::pull() {
    Repository* source = source_;
    FileInfoPtr item = item_;
    return guardedAccess([source, item]() { return source->pull(item); });
}

CheckFilePuller::CheckFilePuller(const FileBodyPtr& body, const std::wstring& expectedDigest)
    : promise_(AccessPromise::makeAsync()), body_(body), expectedDigest_(expectedDigest) {}

CheckFilePuller::~CheckFilePuller() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the last owner let go on the check thread, which only returns now
        } else {
            lock.unlock();
            thread_.join();
        }
    }
}

AccessFuture CheckFilePuller::pull() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    const FilePath path = body_ ? body_->path() : FilePath();
    if (!body_ || !fileExists(path)) {
        _repo_access_result r;
        KD_RAISE(r.error, kErrorItemOperation, L"文件数据源不存在：" + quotePath(path.wstring()));
        return AccessFuture::completed(r);
    }
    digester_ = Sha1Digest::create(path);
    std::shared_ptr<Sha1Digest> digester = digester_;
    // Captures the digester and not this, so a late cancel cannot touch a destroyed puller.
    promise_.onCancel([digester]() { digester->cancel(); });
    thread_ = std::thread(&CheckFilePuller::run, this);
    // Without this wait the caller could drop the last reference before run() takes its own, and
    // shared_from_this() would throw on the new thread.
    started_.wait(lock, [this]() { return running_; });
    return promise_.future();
}

void CheckFilePuller::run() {
    std::shared_ptr<PatchPullerStruct> self;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        self = shared_from_this();
        running_ = true;
        started_.notify_all();
    }
    _repo_access_result result;
    const std::wstring digest = digester_->digest(result.error);
    // When the digest fails, its own error goes out and the body stays unset.
    if (result.error.code() == 0) {
        if (lowerAsciiDigest(digest) == lowerAsciiDigest(expectedDigest_)) {
            result.body = body_;
        } else {
            KD_RAISE(result.error, kErrorItemOperation, builtinString(kTextChangedMeanwhile));
        }
    }
    promise_.setResult(result);  // ignored when the pull was cancelled
    self.reset();                // may destroy the puller; nothing is touched afterwards
}

}  // namespace kalder
