// The APPLY phase of a sync run: patches go to appliers by stage and dependency, at most
// kMaxAppliers at once; results are recorded in the run, the state book and the result queue.
#include <algorithm>
#include <set>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Syncline.h"
#include "platform/win/debug_check.h"

namespace kalder {

namespace {
const wchar_t* const kTag = L"kd.SYNC";
}

int Syncline::stageOf(const PatchPtr& patch) {
    const int type = patch->type();
    switch (patch->operation) {
        case '-': return type == kTypeFolder ? 2 : 0;
        case '=': return type == kTypeFolder ? 2 : 1;
        case '+':
        case '~': return type == kTypeFolder ? 0 : 1;
        case '#': {
            const bool folder = (patch->leftPresent && patch->leftPresent->type() == kTypeFolder) ||
                                (patch->rightPresent && patch->rightPresent->type() == kTypeFolder);
            return folder ? 0 : 1;
        }
        default: return 1;
    }
}

std::vector<FilePath> Syncline::ancestorsOf(const FilePath& path) {
    std::vector<FilePath> out;
    if (path.empty() || path == FilePath::UNKNOWN) return out;
    FilePath current = path;
    for (;;) {
        FilePath parent = current.parentString();
        if (parent.empty() || parent == FilePath::UNKNOWN ||
            parent.wstring().size() >= current.wstring().size())
            break;
        out.push_back(parent);
        current = parent;
    }
    return out;
}

void Syncline::putState(const FilePath& path, int value) {
    if (stateBook_) stateBook_->put(path, value);
}

void Syncline::countStage(const PatchPtr& patch, int delta) {
    const int stage = stageOf(patch);
    if (stage >= 0 && stage < 3) stageCounts_[stage] += delta;
}

void Syncline::updateLeafMode() {
    // The lowest stage among the pending and the running patches, kept as counts per stage so
    // that a result does not walk every pending patch.
    int32_t mode = 255;
    for (int stage = 0; stage < 3; ++stage)
        if (stageCounts_[stage] > 0) {
            mode = stage;
            break;
        }
    if (mode != leafMode_) {
        KD_LOGD(kTag, L"Leaf mode changed: " << leafMode_ << L" -> " << mode);
        leafMode_ = mode;
    }
}

int Syncline::waitsForParent(const PatchPtr& patch) {
    if (patch->order != 'P' && patch->order != 'p') return 0;
    for (const FilePath& a : ancestorsOf(patch->sortPath())) {
        auto it = pathProgress_.find(a);
        if (it == pathProgress_.end() || !it->second.hasPatch) continue;
        if (it->second.status == 2) return 2;
        if (it->second.status == 0) return 1;
    }
    return 0;
}

int Syncline::waitsForChildren(const PatchPtr& patch) {
    if (patch->order != 'C' && patch->order != 'c') return 0;
    auto it = pathProgress_.find(patch->sortPath());
    if (it == pathProgress_.end() || !it->second.hasPatch) return 0;
    const PathProgress& pp = it->second;
    if (pp.failed > 0) return 2;
    if (pp.done + pp.failed < pp.total) return 1;
    return 0;
}

int Syncline::queryPath(const FilePath& path) {
    Lock l(*this);
    auto it = pathProgress_.find(path);
    if (it == pathProgress_.end()) return 0;
    const PathProgress& pp = it->second;
    if (pp.status == 0 || pp.done + pp.failed < pp.total) return 1;
    if (pp.status == 2 || pp.failed > 0) return 2;
    return 3;
}

void Syncline::failPatchForDepend(const PatchPtr& patch) {
    _patch_result r;
    r.patch = patch;
    KD_RAISE(r.error, kErrorDependencyFailed, builtinString(kTextDependencyFailed));
    results_[patch] = r;
    const FilePath& path = patch->path();
    const FilePath& sort = patch->sortPath();
    failures_[path] = r.error;
    putState(path, SyncRecord::Failed);
    if (sort != path) {
        failures_[sort] = r.error;
        putState(sort, SyncRecord::Failed);
    }
    auto it = pathProgress_.find(sort);
    if (it != pathProgress_.end()) it->second.status = 2;
    for (const FilePath& a : ancestorsOf(sort)) pathProgress_[a].failed += 1;
    lastResult_ = r;
    resultQueue_.push_back(std::make_shared<_patch_result>(r));
}

void Syncline::doApply(bool first) {
    TAVLEN_DCHECK(onLoopThread());
    Lock l(*this);
    // From here on a result posts the next continuation: this one may already have passed it.
    // Cleared under the lock, so a result that still finds it set has recorded itself before
    // this step looks at the appliers.
    applyPosted_.store(false);
    if (!active_.load()) return;
    if (first) {
        // Only patches of the lowest stage still pending or running can start, so the pending
        // list is kept by stage, each stage in its own order: a pick then stops looking within
        // the current stage's patches instead of walking past every later-stage patch before
        // them (for each folder of a new tree, all the files listed before it).
        pending_.sort([](const PatchPtr& a, const PatchPtr& b) { return stageOf(a) < stageOf(b); });
        emitUnlocked(ApplyStart);
    }
    while (active_.load() && appliers_.size() < static_cast<size_t>(kMaxAppliers)) {
        PatchPtr chosen;
        bool dependencyFailed = false;
        for (auto it = pending_.begin(); it != pending_.end();) {
            const PatchPtr p = *it;
            if (leafMode_ < 2 && stageOf(p) > leafMode_) {
                ++it;
                continue;
            }
            int wait = waitsForParent(p);
            if (wait == 0) wait = waitsForChildren(p);
            if (wait == 1) {
                ++it;
                continue;
            }
            if (wait == 2) {
                failPatchForDepend(p);
                it = pending_.erase(it);
                countStage(p, -1);
                updateLeafMode();
                dependencyFailed = true;
                emitUnlocked(ApplyOne);
                if (!active_.load()) return;
                continue;
            }
            chosen = p;
            pending_.erase(it);
            break;
        }

        if (!chosen) {
            // A failure for a dependency may have raised the leaf mode past patches that the
            // walk skipped by stage: look again before deciding that nothing can run.
            if (dependencyFailed) continue;
            if (!appliers_.empty()) break;
            Error outcome;
            outcome.set(0, L"");
            if (!failures_.empty())
                KD_RAISE(outcome, kErrorSomeItemsFailed, builtinString(kTextSomeItemsFailed));
            if (active_.load() && !pending_.empty()) {
                KD_RAISE(outcome, kErrorDependencyDeadlock, builtinString(kTextDependencyDeadlock));
                // In the run's patch order, as they were resolved.
                const std::set<PatchPtr> dead(pending_.begin(), pending_.end());
                for (const PatchPtr& p : patches_)
                    if (dead.count(p))
                        KD_LOGI(kTag, L"DEAD patch: [" << stageOf(p) << L"] " << p->toString());
            }
            emitUnlocked(ApplyComplete);
            complete(outcome);
            break;
        }

        KD_LOGD(kTag, tag() << L"APPLY " << chosen->toString());
        std::shared_ptr<Syncline> self = shared_from_this();
        PatchResultDelegate onResult(self, [this](const _patch_result& r) { onPatchResult(r); });
        PatchStatusDelegate onStatus(self, [this](const _patch_status& s) { onPatchStatus(s); });
        PatchApplierPtr applier;
        try {
            applier = PatchApplierImpl::create(chosen, workingCopy_, left_, right_, policy_,
                                               onResult, onStatus);
        } catch (const Exception& e) {
            // A patch no applier can carry out fails like any other.
            _patch_result r;
            r.patch = chosen;
            KD_RAISE(r.error, 999, fromUtf8(e.what()));
            {
                std::lock_guard<std::mutex> statusLock(statusMutex_);
                appliers_[chosen] = nullptr;
            }
            onPatchResult(r);
            continue;
        }
        const _patch_status status = applier->status();
        {
            std::lock_guard<std::mutex> statusLock(statusMutex_);
            appliers_[chosen] = applier;
            statuses_[chosen] = status;
            lastStatus_ = status;
        }
        putState(chosen->path(), SyncRecord::Syncing);
        emitUnlocked(ApplyUpdate);
        applier->apply();
    }
}

void Syncline::onPatchStatus(const _patch_status& status) {
    // Only the status lock: the patch is running while it is in appliers_, which changes only
    // under this lock too, and the run's lock would not be held for the emission anyway.
    {
        std::lock_guard<std::mutex> statusLock(statusMutex_);
        if (!active_.load() || !status.patch || appliers_.find(status.patch) == appliers_.end())
            return;
        statuses_[status.patch] = status;
        lastStatus_ = status;
    }
    emitLatest(ApplyUpdate);
}

void Syncline::endStatusUnsafe(const PatchPtr& patch) {
    auto it = statuses_.find(patch);
    if (it == statuses_.end()) return;
    const _patch_status& s = it->second;
    endedStatuses_.push_back(
        EndedStatus{s.patch, s.currSize, s.totalSize, s.speed, s.role, s.action});
    if (!s.desc.empty()) endedTexts_.emplace(patch, s.desc);
    statuses_.erase(it);
}

void Syncline::onPatchResult(const _patch_result& result) {
    if (!result.patch) return;
    const PatchPtr patch = result.patch;
    // What needs no lock is made before the run's lock is taken: results arrive from many
    // threads at once, and an error's text may resolve its call stack.
    const std::wstring logText = patch->toString() + L" " + result.error.toString();
    const FilePath& sort = patch->sortPath();
    const std::vector<FilePath> ancestors = ancestorsOf(sort);
    auto queued = std::make_shared<_patch_result>(result);
    {
        Lock l(*this);
        if (!active_.load()) return;
        auto running = appliers_.find(patch);
        if (running == appliers_.end()) return;
        KD_LOGD(kTag, tag() << L"after APPLY " << logText);
        {
            std::lock_guard<std::mutex> statusLock(statusMutex_);
            appliers_.erase(running);
            endStatusUnsafe(patch);
        }
        countStage(patch, -1);
        updateLeafMode();
        results_[patch] = result;
        PathProgress& own = pathProgress_[sort];
        const bool failed = result.error.code() != 0;
        own.status = failed ? 2 : 1;
        for (const FilePath& a : ancestors) {
            PathProgress& pp = pathProgress_[a];
            if (failed)
                pp.failed += 1;
            else
                pp.done += 1;
        }
        if (failed) {
            failures_[patch->path()] = result.error;
            putState(patch->path(), SyncRecord::Failed);
        } else {
            putState(patch->path(),
                     patch->operation == '-' ? SyncRecord::Removed : SyncRecord::Synced);
        }
        lastResult_ = result;
        resultQueue_.push_back(std::move(queued));
    }
    emit(ApplyOne);
    // Nothing below needs the run's lock again: the continuation's flag is atomic, and the
    // completion takes the lock itself.
    if (result.error.flag()) {
        complete(result.error);
    } else if (active_.load() && !applyPosted_.exchange(true)) {
        // One continuation for the results that arrive before it runs.
        if (Handler* handler = poster_.load(std::memory_order_acquire))
            handler->sendMessage(Message(kMsgApply, 0));
    }
}

}  // namespace kalder
