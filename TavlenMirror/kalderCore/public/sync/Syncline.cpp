#include "kalderCore/public/sync/Syncline.h"

#include <sstream>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Fluctuation.h"
#include "platform/win/debug_check.h"

namespace kalder {

namespace {

const wchar_t* const kTag = L"kd.SYNC";
std::atomic<int32_t> g_runCounter{0};

int64_t newRunId() { return currentTimeMillis() + g_runCounter.fetch_add(1); }

}  // namespace

void Syncline::lock() {
    mutex_.lock();
    ++lockDepth_;
}

void Syncline::unlock() {
    --lockDepth_;
    mutex_.unlock();
}

Syncline::Syncline() : id_(newRunId()), chainId_(id_) {}

Syncline::~Syncline() {
    loopThread_.quit();
    cancel();
}

std::wstring Syncline::tag() const {
    std::wostringstream out;
    out << id_ << L' ';
    return out.str();
}

void Syncline::assertNotStarted() {
    if (started_.load()) throw InvalidState("syncline cannot be modified after started.");
}

#define KD_SETTER(name, type, member)      \
    Syncline& Syncline::name(type value) { \
        Lock l(*this);                     \
        assertNotStarted();                \
        member = value;                    \
        return *this;                      \
    }

KD_SETTER(setContext, const std::shared_ptr<void>&, context_)
KD_SETTER(setChainId, int64_t, chainId_)
KD_SETTER(setStateFlag, bool, stateFlag_)
KD_SETTER(setVerify, bool, verify_)
KD_SETTER(setForced, bool, forced_)
KD_SETTER(setRetryLeft, int32_t, retryLeft_)
KD_SETTER(setFluctuationRatio, float, fluctuationRatio_)
KD_SETTER(setFluctuationCount, int32_t, fluctuationCount_)
KD_SETTER(setScope, const std::vector<RecursiveFilePath>&, scope_)
KD_SETTER(setBaseline, Baseline*, baseline_)
KD_SETTER(setCleanBaseline, bool, cleanBaseline_)
KD_SETTER(setStateBook, StateBook*, stateBook_)
KD_SETTER(setPolicy, PatchPolicy*, policy_)
#undef KD_SETTER

Syncline& Syncline::setRepositories(Repository* left, Repository* right) {
    Lock l(*this);
    assertNotStarted();
    left_ = left;
    right_ = right;
    return *this;
}

Syncline& Syncline::setPathRules(const std::vector<PathRulePtr>& rules) {
    Lock l(*this);
    assertNotStarted();
    for (const auto& rule : rules) pathFilter_.add(rule);
    return *this;
}

Syncline& Syncline::setListener(const Listener& listener) {
    Lock l(*this);
    assertNotStarted();
    listener_ = std::make_shared<Listener>(listener);
    return *this;
}

// ---- events ----------------------------------------------------------------------------

bool Syncline::onLoopThread() const { return loopThread_.isCurrent(); }

void Syncline::emit(Event event, bool queued) {
    if (event % 10 == 0) phase_.store(event);
    bool direct = !queued && onLoopThread();
    if (direct && mutex_.try_lock()) {
        // A step that still holds the lock further up the stack must not call out: the
        // listener takes its owner's lock, which is taken before ours.
        if (lockDepth_ > 0) direct = false;
        mutex_.unlock();
    }
    if (direct) {
        deliver(event);
        return;
    }
    // The handler lives as long as the run; no lock is needed to reach it.
    if (Handler* handler = poster_.load(std::memory_order_acquire))
        handler->sendMessage(Message(kMsgEvent, event));
}

std::atomic<bool>& Syncline::latestQueued(Event event) {
    return latestQueued_[event == ScanUpdateLeft ? 0 : event == ScanUpdateRight ? 1 : 2];
}

void Syncline::emitLatest(Event event) {
    if (onLoopThread()) {
        emit(event);
        return;
    }
    // The status was stored before the flag is looked at, and the loop clears the flag before
    // it reads the status: a report that finds an event queued is read by that event.
    std::atomic<bool>& queued = latestQueued(event);
    if (queued.exchange(true)) return;
    if (Handler* handler = poster_.load(std::memory_order_acquire))
        handler->sendMessage(Message(kMsgLatestEvent, event));
    else
        queued.store(false);
}

void Syncline::deliver(Event event) {
    TAVLEN_DCHECK(onLoopThread());
    // SyncComplete is the run's last event: an applier thread that recorded its result before
    // the completion may still queue its event behind it, and that one is not passed on.
    if (completeDelivered_) return;
    if (event == SyncComplete) completeDelivered_ = true;
    if (listener_) (*listener_)(event);
}

void Syncline::emitUnlocked(Event event) {
    unlock();
    emit(event);
    lock();
}

void Syncline::handleMessage(const Message& message) {
    std::shared_ptr<Syncline> self = shared_from_this();
    if (message.what == kMsgEvent) {
        deliver(static_cast<Event>(message.arg1));
        return;
    }
    if (message.what == kMsgLatestEvent) {
        const Event event = static_cast<Event>(message.arg1);
        latestQueued(event).store(false);
        deliver(event);
        return;
    }
    // A step that throws (a repository whose queue was shut down, a thread that could not
    // start) would otherwise end in the looper's log, and the run would never complete.
    try {
        switch (message.what) {
            case kMsgInit: doInit(); break;
            case kMsgScan: doScan(); break;
            case kMsgResolve: doResolve(); break;
            case kMsgAfterResolve: afterResolve(); break;
            case kMsgApply: doApply(message.arg1 == 1); break;
            default: break;
        }
    } catch (const std::exception& e) {
        failStep(fromUtf8(e.what()));
    } catch (...) {
        failStep(L"unknown exception");
    }
}

void Syncline::failStep(const std::wstring& what) {
    KD_LOGE(kTag, tag() << L"step threw: " << what);
    Error error;
    KD_RAISE(error, 999, what);
    complete(error);
}

// ---- control ---------------------------------------------------------------------------

void Syncline::start() {
    {
        Lock l(*this);
        if (started_.load() || active_.load()) return;
        KD_LOGD(kTag, tag() << L"======= START =======");
        if (verify_)
            KD_LOGD(kTag, tag() << L" gonna to verify sync.");
        else
            KD_LOGD(kTag, tag() << L" retry-time=" << retryLeft_);
        started_.store(true);
        active_.store(true);
        auto callback = std::make_shared<MessageCallbackHolder>(
            shared_from_this(), [this](const Message& m) { handleMessage(m); });
        handler_ = std::make_shared<Handler>(loopThread_.getLooper(), callback);
        poster_.store(handler_.get(), std::memory_order_release);
        startTime_ = currentTimeMillis();
        workingCopy_ = baseline_ ? baseline_->copy() : nullptr;
    }
    emit(Started);
    Lock l(*this);
    handler_->sendMessage(Message(kMsgInit));
}

void Syncline::cancel() {
    Lock l(*this);
    if (!active_.load()) return;
    cancelled_.store(true);
    Error error;
    KD_RAISE(error, kErrorSyncCancelled, L"同步已取消.");
    complete(error);
}

void Syncline::stop() { loopThread_.quit(); }

void Syncline::confirmFluctuation() {
    Lock l(*this);
    // Only a run that waits after the fluctuation check goes on; anything else would queue
    // every patch a second time.
    if (!active_.load() || !waitingConfirm_) return;
    waitingConfirm_ = false;
    handler_->sendMessage(Message(kMsgAfterResolve));
}

void Syncline::complete(const Error& error) {
    {
        Lock l(*this);
        if (!active_.load()) return;
        active_.store(false);
        waitingConfirm_ = false;
        result_ = error;
        KD_LOGD(kTag, tag() << L"COMPLETE " << error.toString());
        KD_LOGD(kTag, tag() << L"=======  END  =======");
        for (InitFuture* f : {&leftInit_, &rightInit_})
            if (f->valid()) f->cancel();
        for (DiffFuture* f : {&leftScan_, &rightScan_})
            if (f->valid()) f->cancel();
        resolver_.cancel();
        std::map<PatchPtr, PatchApplierPtr> running;
        {
            std::lock_guard<std::mutex> statusLock(statusMutex_);
            running.swap(appliers_);
        }
        for (auto& entry : running)
            if (entry.second) entry.second->cancel();
        if (workingCopy_ && baseline_) {
            // The commit reports through its own record, so that a success never overwrites
            // the run's outcome (a run with failed paths stays failed).
            Error commitError;
            if (!baseline_->commit(workingCopy_, commitError)) {
                if (commitError.code() == 0)
                    commitError.set(kErrorBaselineOutdated, builtinString(kTextBaselineOutdated));
                result_ = commitError;
                baseline_->release(workingCopy_);
            }
            workingCopy_ = nullptr;
        }
    }
    emit(SyncComplete, true);
}

// ---- INIT ------------------------------------------------------------------------------

void Syncline::doInit() {
    TAVLEN_DCHECK(onLoopThread());
    Lock l(*this);
    if (!active_.load()) return;
    KD_LOGD(kTag, tag() << L"INIT ");
    emitUnlocked(InitStart);
    if (!active_.load()) return;
    initDone_ = 0;
    std::shared_ptr<Syncline> self = shared_from_this();
    for (int side = 0; side < 2; ++side) {
        const bool left = side == 0;
        Repository* repo = left ? left_ : right_;
        InitFuture& slot = left ? leftInit_ : rightInit_;
        slot = repo ? repo->init(id_) : InitFuture::completed(_repo_init_result());
        InitFuture future = slot;
        future.onStatus(self, [this, left](const _repo_init_status& s) { onInitStatus(s, left); });
        future.onResult(self, [this, left](const _repo_init_result& r) { onInitResult(r, left); });
        if (!active_.load()) return;
    }
}

void Syncline::onInitStatus(const _repo_init_status& status, bool left) {
    Lock l(*this);
    if (!active_.load()) return;
    (left ? leftInitStatus_ : rightInitStatus_) = status;
    emitUnlocked(left ? InitUpdateLeft : InitUpdateRight);
}

void Syncline::onInitResult(const _repo_init_result& result, bool left) {
    Lock l(*this);
    KD_LOGD(kTag, tag() << L"after INIT " << (left ? L"left" : L"right"));
    if (!active_.load()) return;
    const bool failed = result.error.code() != 0;
    if (!failed && ++initDone_ <= 1) return;
    emitUnlocked(InitComplete);
    if (failed)
        complete(result.error);
    else
        handler_->sendMessage(Message(kMsgScan));
}

// ---- SCAN ------------------------------------------------------------------------------

void Syncline::doScan() {
    TAVLEN_DCHECK(onLoopThread());
    Lock l(*this);
    if (!active_.load()) return;
    KD_LOGD(kTag, tag() << L"SCAN ");
    emitUnlocked(ScanStart);
    if (!active_.load()) return;
    cleanBaselineUnsafe();
    if (!active_.load()) return;
    scanDone_ = 0;
    std::shared_ptr<Syncline> self = shared_from_this();
    for (int side = 0; side < 2; ++side) {
        const bool left = side == 0;
        Repository* repo = left ? left_ : right_;
        Differ* differ = repo ? repo->asDiffer() : nullptr;
        if (!differ) {
            Error error;
            KD_RAISE(error, 999, L"repository not implement.");
            complete(error);
            return;
        }
        FileView* view =
            workingCopy_ ? (left ? workingCopy_->leftView() : workingCopy_->rightView()) : nullptr;
        DiffFuture& slot = left ? leftScan_ : rightScan_;
        slot = differ->scan(scope_, view, &pathFilter_);
        DiffFuture future = slot;
        future.onStatus(self, [this, left](const _diff_status& s) { onScanStatus(s, left); });
        future.onResult(self, [this, left](const _diff_result& r) { onScanResult(r, left); });
        if (!active_.load()) return;
    }
}

void Syncline::cleanBaselineUnsafe() {
    if (!active_.load()) return;
    if (!cleanBaseline_) {
        KD_LOGD(kTag, tag() << L"NO CLEAN ");
        return;
    }
    KD_LOGD(kTag, tag() << L"CLEAN ");
    if (workingCopy_) {
        std::vector<BaselineEntryPtr> entries;
        workingCopy_->listChildren(FilePath(), entries, true);
        for (const BaselineEntryPtr& entry : entries) {
            if (!active_.load()) return;
            if (!entry || pathFilter_.accept(entry->path, entry->type, 2)) continue;
            Error error;
            workingCopy_->remove(entry->path, error);
            KD_LOGD(kTag, (error.code() != 0 ? L"fail to clean BL: " : L"clean BL: ")
                              << entry->path);
        }
    }
    KD_LOGD(kTag, tag() << L" after CLEAN ");
}

void Syncline::onScanStatus(const _diff_status& status, bool left) {
    Lock l(*this);
    if (!active_.load()) return;
    (left ? leftScanStatus_ : rightScanStatus_) = status;
    unlock();
    emitLatest(left ? ScanUpdateLeft : ScanUpdateRight);
    lock();
}

void Syncline::onScanResult(const _diff_result& result, bool left) {
    Lock l(*this);
    KD_LOGD(kTag, tag() << L"after SCAN " << (left ? L"left" : L"right"));
    if (!active_.load()) return;
    const bool failed = result.error.code() != 0;
    if (!failed) {
        std::vector<DiffInfoPtr>& diffs = left ? leftDiffs_ : rightDiffs_;
        diffs.insert(diffs.end(), result.diffs.begin(), result.diffs.end());
        (left ? leftDiffCount_ : rightDiffCount_) += static_cast<int32_t>(result.diffs.size());
        excludedPaths_.insert(result.filtered.begin(), result.filtered.end());
        recordItemFailuresUnsafe(result.itemFailures, left);
        if (!active_.load()) return;
        if (++scanDone_ < 2) return;
    }
    emitUnlocked(ScanComplete);
    if (failed) {
        complete(result.error);
    } else if (leftDiffs_.empty() && rightDiffs_.empty()) {
        complete(quietOutcomeUnsafe(L"no diffs after scanned."));
    } else {
        handler_->sendMessage(Message(kMsgResolve));
    }
}

void Syncline::recordItemFailuresUnsafe(const std::vector<_diff_item_failure>& failures,
                                        bool left) {
    if (failures.empty()) return;
    const int side = left ? Patch::Left : Patch::Right;
    for (const _diff_item_failure& f : failures) {
        if (!f.present) continue;
        const FilePath& path = f.present->path();
        KD_LOGI(kTag, tag() << L"FAILED ALONE " << path << L" " << f.error.toString());
        // Reported as the change the scan found and could not carry: the item, new or changed.
        _patch_result r;
        r.patch =
            left ? PatchInfoStruct::create(side, '+', 'P', f.present, nullptr, f.origin, nullptr)
                 : PatchInfoStruct::create(side, '+', 'P', nullptr, f.present, nullptr, f.origin);
        r.role = side;
        r.action = FileAction::Pull;
        r.finishTime = currentTimeMillis();
        r.error = f.error;
        failedItems_.insert(path);
        failures_[path] = r.error;
        putState(path, SyncRecord::Failed);
        results_[r.patch] = r;
        lastResult_ = r;
        resultQueue_.push_back(std::make_shared<_patch_result>(r));
    }
    for (const _diff_item_failure& f : failures) {
        if (!f.present) continue;
        emitUnlocked(ApplyOne);
        if (!active_.load()) return;
    }
}

void Syncline::holdBackFailedItemsUnsafe() {
    if (failedItems_.empty()) return;
    auto atOrBelowFailed = [this](const FilePath& path) {
        if (path.empty() || path == FilePath::UNKNOWN) return false;
        if (failedItems_.count(path)) return true;
        for (const FilePath& a : ancestorsOf(path))
            if (failedItems_.count(a)) return true;
        return false;
    };
    // What the run knows of such an item is incomplete: neither side's change there may
    // overwrite it, move it or remove it.
    std::vector<PatchPtr> kept;
    kept.reserve(patches_.size());
    for (const PatchPtr& p : patches_) {
        if (atOrBelowFailed(p->path()) || atOrBelowFailed(p->secondaryPath()) ||
            atOrBelowFailed(p->presentPath())) {
            KD_LOGI(kTag, tag() << L"HELD BACK " << p->toString());
            continue;
        }
        kept.push_back(p);
    }
    patches_.swap(kept);
}

Error Syncline::quietOutcomeUnsafe(const wchar_t* text) const {
    Error outcome;
    if (!failures_.empty())
        KD_RAISE(outcome, kErrorSomeItemsFailed, builtinString(kTextSomeItemsFailed));
    else
        outcome.set(0, text);
    return outcome;
}

// ---- RESOLVE ---------------------------------------------------------------------------

void Syncline::doResolve() {
    TAVLEN_DCHECK(onLoopThread());
    bool proceed = false;
    {
        Lock l(*this);
        if (active_.load()) {
            KD_LOGD(kTag, tag() << L"RESOLVE");
            emitUnlocked(ResolveStart);
        }
        if (!active_.load()) return;
        resolver_.setDiffs(&leftDiffs_, &rightDiffs_);
        resolver_.setRepositories(left_, right_);
        resolver_.setViews(workingCopy_ ? workingCopy_->leftView() : nullptr,
                           workingCopy_ ? workingCopy_->rightView() : nullptr);
        resolver_.setPolicy(policy_);
        resolver_.addExcluded(excludedPaths_);
        Error error;
        const bool ok = resolver_.resolve(patches_, error);
        if (ok) holdBackFailedItemsUnsafe();
        if (stateBook_)
            for (const PatchPtr& p : patches_) stateBook_->put(p->path(), SyncRecord::Pending);
        if (!active_.load()) return;
        if (!ok) {
            complete(error);
            return;
        }
        if (checkFluctuationUnsafe()) {
            waitingConfirm_ = true;
            emitUnlocked(ResolveFluctuated);
            return;
        }
        proceed = true;
    }
    if (proceed) afterResolve();
}

bool Syncline::checkFluctuationUnsafe() {
    fluctuation_.error = Error();
    FluctuationCount counted = countFluctuation(patches_, baseline_);
    fluctuation_.patches.swap(counted.patches);
    const int32_t count = counted.count;
    const int32_t total = baseline_ ? baseline_->size() : 0;
    fluctuation_.count = count;
    fluctuation_.total = total;
    const float ratio = total >= 1 ? static_cast<float>(count) / static_cast<float>(total) : 1.0f;
    KD_LOGD(kTag,
            tag() << L"FLUCTUATED " << count << L"/" << total << L" = " << ratio * 100 << L"%");
    if (ratio > fluctuationRatio_ && count > fluctuationCount_) {
        KD_LOGD(kTag, tag() << L"FLUCTUATED √");
        KD_RAISE(fluctuation_.error, kErrorFluctuationUnconfirmed,
                 builtinString(kTextFluctuationUnconfirmed));
    }
    return fluctuation_.error.code() != 0;
}

void Syncline::afterResolve() {
    TAVLEN_DCHECK(onLoopThread());
    emit(ResolveComplete);
    Lock l(*this);
    if (!active_.load()) return;
    KD_LOGD(kTag, tag() << L"after RESOLVE");
    // The patches hold what they need of the differences: the lists (a record and a slot for
    // every changed file) are let go before the apply adds its own records, with the ended
    // scans' futures, which hold their results too.
    std::vector<DiffInfoPtr>().swap(leftDiffs_);
    std::vector<DiffInfoPtr>().swap(rightDiffs_);
    leftScan_ = DiffFuture();
    rightScan_ = DiffFuture();
    if (patches_.empty()) {
        complete(quietOutcomeUnsafe(L"no patches after resolved."));
        return;
    }
    {
        std::lock_guard<std::mutex> statusLock(statusMutex_);
        endedStatuses_.reserve(patches_.size());
    }
    pending_.assign(patches_.begin(), patches_.end());
    for (const PatchPtr& p : patches_) countStage(p, 1);
    updateLeafMode();
    for (const PatchPtr& p : patches_) {
        pathProgress_[p->path()].hasPatch = true;
        for (const FilePath& a : ancestorsOf(p->path())) pathProgress_[a].total += 1;
    }
    // A folder that holds an item that failed alone is not whole in this run: a patch that
    // waits for its children (its removal) fails with them.
    for (const FilePath& f : failedItems_) {
        for (const FilePath& a : ancestorsOf(f)) {
            PathProgress& pp = pathProgress_[a];
            pp.total += 1;
            pp.failed += 1;
        }
    }
    applyPosted_.store(true);
    handler_->sendMessage(Message(kMsgApply, 1));
}

// ---- record ----------------------------------------------------------------------------

int32_t Syncline::getCounters(SyncCounters* counters) {
    Lock l(*this);
    if (counters) {
        counters->leftDiffCount = leftDiffCount_;
        counters->rightDiffCount = rightDiffCount_;
        counters->patchCount = static_cast<int32_t>(patches_.size());
        counters->pendingCount = static_cast<int32_t>(pending_.size());
        counters->runningCount = static_cast<int32_t>(appliers_.size());
        counters->finishedCount = static_cast<int32_t>(results_.size());
        counters->failedPathCount = static_cast<int32_t>(failures_.size());
    }
    return phase_.load();
}

std::shared_ptr<_patch_result> Syncline::popResult() {
    Lock l(*this);
    if (resultQueue_.empty()) return nullptr;
    std::shared_ptr<_patch_result> r = resultQueue_.front();
    resultQueue_.pop_front();
    return r;
}

std::list<PatchPtr> Syncline::getPendingPatches() {
    Lock l(*this);
    return pending_;
}

PatchStatusMap Syncline::getPatchStatuses() {
    std::lock_guard<std::mutex> statusLock(statusMutex_);
    PatchStatusMap out = statuses_;
    for (const EndedStatus& e : endedStatuses_) {
        _patch_status& s = out[e.patch];
        s = _patch_status(e.patch, e.role, e.action);
        s.currSize = e.currSize;
        s.totalSize = e.totalSize;
        s.speed = e.speed;
        auto text = endedTexts_.find(e.patch);
        if (text != endedTexts_.end()) s.desc = text->second;
    }
    return out;
}

PatchResultMap Syncline::getPatchResults() {
    Lock l(*this);
    return results_;
}

void Syncline::withPatchResults(const std::function<void(const PatchResultMap&)>& visit) {
    Lock l(*this);
    visit(results_);
}

_patch_status Syncline::getLastPatchStatus() {
    std::lock_guard<std::mutex> statusLock(statusMutex_);
    return lastStatus_;
}

_patch_result Syncline::getLastPatchResult() {
    Lock l(*this);
    return lastResult_;
}

Error Syncline::getResult() {
    Lock l(*this);
    return result_;
}

std::map<FilePath, Error, FilePathLess> Syncline::getFailures() {
    Lock l(*this);
    return failures_;
}

}  // namespace kalder
