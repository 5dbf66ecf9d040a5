// The interface of one side of a sync (local disk or cloud): reads contents out (pull),
// writes them in (push), creates folders, removes, renames and erases items, and lends local
// copies of contents it already holds (borrow). File operations answer with futures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalderCore/public/common/BaselineView.h"
#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Executor.h"
#include "kalderCore/public/common/Future.h"
#include "kalderCore/public/common/LocalBody.h"
#include "kalderCore/public/common/PathFilter.h"

namespace kalder {

// Operation codes; also the first member of an executor key.
enum RepoOperation : int32_t {
    kOpPull = 1,
    kOpPush = 2,
    kOpMakeDir = 4,
    kOpRemove = 8,
    kOpRename = 16,
    kOpErase = 32,
};

struct FileActionItem {
    int32_t op = 0;
    int32_t lane = 0;
    FileActionItem() = default;
    FileActionItem(int32_t o, int32_t l) : op(o), lane(l) {}
    bool operator<(const FileActionItem& o) const { return op != o.op ? op < o.op : lane < o.lane; }
    bool operator==(const FileActionItem& o) const { return op == o.op && lane == o.lane; }
    bool operator!=(const FileActionItem& o) const { return !(*this == o); }
};

template <class K>
class GroupExecutor {
public:
    // Given to every executor the group creates, with the executor's key (Executor::RoomHook).
    using RoomHook = std::function<std::shared_ptr<TaskBase>(const K& key)>;

    virtual ~GroupExecutor() {
        // Every executor stops before any is destroyed: one that takes over a sibling's tasks
        // must not meet a destroyed sibling.
        stopAll();
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        executors_.clear();
    }
    // Set before the first executor is created.
    void setRoomHook(RoomHook hook) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        roomHook_ = std::move(hook);
    }
    // The executor of a key; created without a limit when missing and `create` is set. Once
    // the group is stopped, a key met for the first time gets an executor that is stopped
    // too, so that its operations are refused like those of every other key.
    Executor* getExecutor(const K& key, bool create) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = executors_.find(key);
        if (it != executors_.end()) return it->second.get();
        if (!create) return nullptr;
        auto e = std::make_shared<Executor>(0);
        if (roomHook_) e->setRoomHook([hook = roomHook_, key] { return hook(key); });
        if (stopped_) e->stop();
        executors_[key] = e;
        return e.get();
    }
    size_t size() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return executors_.size();
    }
    // Stops every executor (waiting for their started tasks). The executors stay in the group
    // until it is destroyed: a later submission throws InvalidState "TaskQueue had been
    // shutdown." instead of starting a fresh executor, and an executor pointer handed out
    // earlier stays valid.
    void stopAll() {
        std::vector<std::shared_ptr<Executor>> all;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            stopped_ = true;
            for (auto& e : executors_) all.push_back(e.second);
        }
        // Outside the lock: a task that is ending may still look up an executor.
        for (auto& e : all) e->stop();
    }
    bool isStopped() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return stopped_;
    }

private:
    std::map<K, std::shared_ptr<Executor>> executors_;
    RoomHook roomHook_;
    std::recursive_mutex mutex_;
    bool stopped_ = false;
};

struct _repo_access_result {
    FileInfoPtr info;
    FileBodyPtr body;
    Error error;
};

struct _repo_access_status {
    FilePath path;
    int32_t kind = 0;
    int64_t done = 0;
    int64_t total = 0;
    int32_t extra = 0;
    std::wstring text;
};

struct _repo_init_result {
    Error error;
    std::wstring text;
};

struct _repo_init_status {
    int32_t kind = 0;
    int64_t done = 0;
    int64_t total = 0;
    std::wstring text;
};

using AccessFuture = Future<_repo_access_result, _repo_access_status>;
using AccessPromise = Promise<_repo_access_result, _repo_access_status>;
using InitFuture = Future<_repo_init_result, _repo_init_status>;

class Repository {
public:
    Repository();
    virtual ~Repository();
    Repository(const Repository&) = delete;
    Repository& operator=(const Repository&) = delete;

    virtual std::wstring displayName() { return L"unknown repo"; }
    virtual const FilePath& rootPath() { return FilePath::UNKNOWN; }
    virtual void addPathRules(PathFilter& filter) {}
    virtual GroupExecutor<FileActionItem>& groupExecutor() { return executors_; }
    virtual FileActionItem buildAction(int32_t operation, const FileInfoPtr& info) {
        return FileActionItem(operation, 0);
    }
    // The lane whose waiting tasks the executor of `lane` may take over when it has room; each
    // is taken only when buildAction, asked again for it then, answers `lane`. None by default.
    virtual bool takesOverFrom(const FileActionItem& lane, FileActionItem* from) { return false; }
    virtual bool isValid() { return false; }
    virtual int64_t fileIdOf(const FileMeta* meta) { return 0; }
    virtual void onSyncStart() {}
    virtual void onSyncComplete() {}
    virtual InitFuture init(int64_t value);
    virtual bool allowBorrow(const FileInfoPtr& info) { return true; }
    virtual FileBodyPtr borrow(const FileInfoPtr& info) { return nullptr; }
    virtual Differ* asDiffer() { return nullptr; }

    virtual AccessFuture pull(const FileInfoPtr& info);
    virtual AccessFuture push(const FilePath& path, const FileInfoPtr& expected,
                              const FileBodyPtr& body, int32_t option);
    virtual AccessFuture makeDir(const FilePath& path, bool withParents);
    // As makeDir for a folder that copies `source`, the item of the other side: a side that
    // keeps folders' permission bits gives the folder those of the source (the folder already
    // there too), when the source's side keeps them. The base ignores the source.
    virtual AccessFuture makeDir(const FilePath& path, bool withParents,
                                 const FileInfoPtr& source) {
        return makeDir(path, withParents);
    }
    virtual AccessFuture remove(const FileInfoPtr& info);
    virtual AccessFuture rename(const FileInfoPtr& info, const FilePath& newPath, int32_t option);
    virtual bool confirm(const std::shared_ptr<void>& item, int32_t flag) { return true; }
    virtual AccessFuture erase(const FileInfoPtr& info, FileView* view);
    virtual bool confirm(const std::shared_ptr<void>& item) { return true; }

    // Workers, called by queued tasks on an executor's thread.
    // `delayed`: the task was held back (lagging) when its worker was called.
    virtual void pull(AccessPromise& promise, const FileInfoPtr& info, bool onOtherLane,
                      bool delayed);
    virtual void push(AccessPromise& promise, const FilePath& path, const FileInfoPtr& expected,
                      const FileBodyPtr& body, int32_t option);
    virtual void makeDir(AccessPromise& promise, const FilePath& path, bool withParents);
    virtual void remove(AccessPromise& promise, const FileInfoPtr& info);
    virtual void rename(AccessPromise& promise, const FileInfoPtr& info, const FilePath& newPath,
                        int32_t option);
    virtual void erase(AccessPromise& promise, const FileInfoPtr& info, FileView* view);

protected:
    // Queues one operation on the executor of its key and returns its future at once.
    AccessFuture queue(int32_t code, const FilePath& path, const FileInfoPtr& info,
                       const FileBodyPtr& body, int32_t option, FileView* view, bool withParents);
    // Stops every executor and waits for running operations. A subclass calls it first in its
    // destructor, so that no worker runs into a half-destroyed object.
    void stopExecutors() { executors_.stopAll(); }

private:
    static void notImplemented(AccessPromise& promise);
    // The room hook of the executor of `lane`: the next waiting task of the lane it takes over
    // from, when buildAction now places that task on `lane`.
    std::shared_ptr<TaskBase> takeOver(const FileActionItem& lane);
    GroupExecutor<FileActionItem> executors_;
};

// The task of one queued repository operation.
class RepoTask : public TaskBase {
public:
    RepoTask(Repository* repo, const AccessPromise& promise, int32_t code, const FilePath& path,
             const FileInfoPtr& info, const FileBodyPtr& body, int32_t option, FileView* view,
             bool withParents);
    void run() override;
    void onCancel() override;
    // True only for a pull whose item path, in UTF-8 and lower-cased byte by byte, is `key`.
    bool matches(const std::string& key) const override;
    void setOnOtherLane(bool v) { onOtherLane_ = v; }
    int32_t code() const { return code_; }
    const FileInfoPtr& info() const { return info_; }

private:
    Repository* repo_;
    AccessPromise promise_;
    int32_t code_;
    FilePath path_;
    FileInfoPtr info_;
    FileBodyPtr body_;
    int32_t option_;
    FileView* view_;
    std::shared_ptr<const void> viewOwner_;
    bool withParents_;
    bool onOtherLane_ = false;
};

}  // namespace kalder
