// The base of the patch appliers: one applier carries out one patch by chaining asynchronous
// repository operations, writes the run's working copy of the baseline, reports progress and
// delivers its outcome once. It can be cancelled at any time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/Delegate.h"
#include "kalderCore/public/common/Repository.h"
#include "kalderCore/public/sync/Patch.h"
#include "kalderCore/public/sync/PatchPolicy.h"
#include "kalderCore/public/sync/PatchPuller.h"
#include "kalderCore/public/sync/RepoTasks.h"

namespace kalder {

using PatchResultDelegate = Delegate<const _patch_result&>;
using PatchStatusDelegate = Delegate<const _patch_status&>;

class PatchApplierImpl : public Patch, public std::enable_shared_from_this<PatchApplierImpl> {
public:
    // The applier class is chosen by the patch: side "B" the baseline applier, else by the
    // operation. An unknown operation throws InvalidState "unknown patch operation: " + op.
    static std::shared_ptr<PatchApplierImpl> create(const PatchPtr& patch, Baseline* baseline,
                                                    Repository* left, Repository* right,
                                                    PatchPolicy* policy,
                                                    const PatchResultDelegate& resultDelegate,
                                                    const PatchStatusDelegate& statusDelegate);
    ~PatchApplierImpl() override;

    void apply();
    // Ends the patch with kErrorItemOperation "操作已取消" (kept, not delivered) and cancels the
    // pending operation; the applier is switched to inert repositories and an inert baseline.
    void cancel();

    bool isDone() const { return done_.load(); }
    _patch_result result();
    _patch_status status();
    const PatchPtr& patch() const { return patch_; }

protected:
    PatchApplierImpl(const PatchPtr& patch, Baseline* baseline, Repository* left, Repository* right,
                     PatchPolicy* policy);

    virtual void fillResult(_patch_result& result) {}
    virtual void onApply() {}
    // Cancels the kept futures.
    virtual void onCancel();

    void finish(const Error& error);
    void setStatus(int role, int action);
    void reportStatus(const _patch_status& status);
    void onAccessStatus(int role, int action, const _repo_access_status& status);
    // A baseline entry with `sideInfo` as the patch side's part and `otherInfo` as the other's.
    BaselineEntryPtr entryOf(const FileInfoPtr& sideInfo, const FileInfoPtr& otherInfo) const;
    PullerPtr makePuller(Repository* source, const FileInfoPtr& item);
    FileInfoPtr originOfSide() const { return patch_->originOf(side()); }
    FileInfoPtr presentOfSide() const { return patch_->presentOf(side()); }

    int side() const { return patch_->side == Left ? Left : Right; }
    int other() const { return side() == Left ? Right : Left; }
    Repository* repoOf(int role) const { return role == Left ? left_.load() : right_.load(); }
    // The view of `baseline` for the other side: the right view for a left patch, else the left
    // one.
    FileView* viewOf(Baseline& baseline) const;
    PatchPolicy* policy() const;

    // Runs `work` on the run's working copy of the baseline unless the applier is done, under
    // the mutex: nothing reaches the copy once `cancel` has returned, and `cancel` waits for
    // work in progress, so the run may commit (and drop) the copy right after cancelling.
    // False (nothing done) when the applier was done. `work` must neither report a status nor
    // finish: the delegates are never called under the mutex.
    template <class F>
    bool withBaseline(F&& work) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (done_.load()) return false;
        work(*baseline_.load());
        return true;
    }
    // Finishes with the outcome of putting `entry` into the working copy (or of removing the
    // entry at `path`); nothing when the applier is done.
    void finishWithEntry(const BaselineEntryPtr& entry);
    void finishWithRemoval(const FilePath& path);

    // Keeps a pending operation in a slot (0 or 1) so that cancel can reach it.
    void keep(int slot, const AccessFuture& future);
    // Registers `step` as the operation's next step and, with a role, the progress callback;
    // both are skipped once the applier is gone.
    template <class T>
    void chain(int slot, const AccessFuture& future, void (T::*step)(const _repo_access_result&),
               int role = 0, int action = 0) {
        keep(slot, future);
        std::shared_ptr<T> self = std::static_pointer_cast<T>(shared_from_this());
        T* raw = self.get();
        AccessFuture f = future;
        if (role != 0)
            f.onStatus(self, [raw, role, action](const _repo_access_status& s) {
                raw->onAccessStatus(role, action, s);
            });
        f.onResult(self, [raw, step](const _repo_access_result& r) { (raw->*step)(r); });
    }
    // Common opening of a continuation step: false when the step must stop (the applier is
    // done, or the result's error finished it).
    bool proceed(const _repo_access_result& r);

    // The action that writes `info` on a side: Push for a file, MakeDir for a folder.
    static int writeAction(const FileInfoPtr& info) {
        return info && info->type() == kTypeFile ? FileAction::Push : FileAction::MakeDir;
    }
    // Reads content for `role` through `puller`, which `holder` keeps (so that its fallback
    // can be found), with transfer progress; goes on at `step`.
    template <class T>
    void pullWith(int slot, int role, PullerPtr& holder, PullerPtr puller,
                  void (T::*step)(const _repo_access_result&)) {
        setStatus(role, FileAction::Pull);
        holder = puller;
        chain(slot, puller->pull(), step, role, FileAction::Pull);
    }
    // Pulls again through the fallback of the puller in `holder`; false when there is none.
    template <class T>
    bool pullFallback(int slot, int role, PullerPtr& holder,
                      void (T::*step)(const _repo_access_result&)) {
        PullerPtr next = holder ? holder->fallback() : nullptr;
        if (!next) return false;
        pullWith(slot, role, holder, next, step);
        return true;
    }
    // Writes a file of the pulled `body` (with transfer progress) or, for a folder, makes it
    // without its parents, at `path` on `role`'s repository; goes on at `step`.
    template <class T>
    // A folder is made like `source`, the item it copies (its permission bits).
    void writeOn(int slot, int role, bool file, const FilePath& path, const FileInfoPtr& expected,
                 const FileBodyPtr& body, void (T::*step)(const _repo_access_result&),
                 const FileInfoPtr& source = nullptr) {
        Repository* repo = repoOf(role);
        if (file) {
            setStatus(role, FileAction::Push);
            chain(slot, guardedAccess([repo, path, expected, body]() {
                      return repo->push(path, expected, body, 0);
                  }),
                  step, role, FileAction::Push);
        } else {
            setStatus(role, FileAction::MakeDir);
            chain(slot, guardedAccess([repo, path, source]() {
                      return repo->makeDir(path, false, source);
                  }),
                  step);
        }
    }

    const PatchPtr patch_;

private:
    std::atomic<Baseline*> baseline_;
    std::atomic<Repository*> left_;
    std::atomic<Repository*> right_;
    PatchPolicy* policy_;
    std::unique_ptr<PatchResultDelegate> resultDelegate_;
    std::unique_ptr<PatchStatusDelegate> statusDelegate_;
    std::atomic<bool> done_{false};
    _patch_result result_;
    _patch_status status_;
    AccessFuture kept_[2];
    std::recursive_mutex mutex_;
};
using PatchApplierPtr = std::shared_ptr<PatchApplierImpl>;

}  // namespace kalder
