// When the client starts a run, what the run covers, what follows it, and the retry back-off.
#include <algorithm>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/sync/Client.h"

namespace kalder {

namespace {
const wchar_t* const kTag = L"kd.CLIENT";
}

const int64_t Client::kRetryDelays[11] = {5000,  8000,   13000,  21000,  34000, 55000,
                                          89000, 144000, 233000, 377000, 600000};

int64_t Client::nowMillis() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return handler_ ? handler_->looper()->now() : currentTimeMillis();
}

void Client::post(int64_t what, int64_t arg1, int64_t arg2, int64_t delayMs) {
    if (!handler_ || disposing_) return;
    handler_->sendMessageDelayed(delayMs, Message(what, arg1, arg2));
}

void Client::removeQueued(int64_t what) {
    if (handler_) handler_->removeMessages(static_cast<int32_t>(what));
}

// A timer set again: change notifications come in bursts, and each restarts the change delay.
// Moving the queued message costs no allocation and wakes the loop only when it becomes due
// earlier than what the loop waits for, where a removal and a new post could wake it each time.
void Client::replaceQueued(std::initializer_list<int64_t> whats, int64_t what, int64_t arg1,
                           int64_t arg2, int64_t delayMs) {
    if (!handler_) return;
    if (disposing_) {
        for (int64_t w : whats) removeQueued(w);
        return;
    }
    handler_->replaceMessages(delayMs, Message(what, arg1, arg2), whats);
}

void Client::setAutoSyncInterval(int64_t intervalMs, bool now) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    autoSyncInterval_ = intervalMs;
    if (intervalMs > 0)
        replaceQueued({MSG_AUTO_FULL_SYNC}, MSG_AUTO_FULL_SYNC, 0, 0, intervalMs);
    else
        removeQueued(MSG_AUTO_FULL_SYNC);
    if (now) post(MSG_AUTO_FULL_SYNC);
}

int64_t Client::autoSyncInterval() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return autoSyncInterval_;
}

void Client::setRetryLimit(int limit) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    retryLimit_ = std::max(limit, 0);
}

void Client::setFluctuationThreshold(float ratio, int count) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fluctuationRatio_ = ratio;
    fluctuationCount_ = count;
    fluctuationSet_ = true;
}

// Each side's changes wait that side's own quiet. changeDelay_ is the local (left) side's, or
// the cloud side's when only it scans.
void Client::updateChangeDelay(int64_t floor) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool any = false;
    for (int side = 0; side < 2; ++side) {
        Repository* repo = side == 0 ? leftRepo_ : rightRepo_;
        Differ* differ = repo ? repo->asDiffer() : nullptr;
        const int64_t quiet = std::max<int64_t>(differ ? differ->syncDelay() : 0, floor);
        sideDelay_[side] = std::max<int64_t>(quiet, 0);
        if (differ && !any) changeDelay_ = sideDelay_[side];
        any = any || differ;
    }
    if (!any) changeDelay_ = std::max<int64_t>(floor, 0);
}

void Client::requestSync(bool verify, bool now, bool forced, int budget) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    requestSyncAfter(verify, forced, budget, now ? 0 : changeDelay_);
}

void Client::requestSyncAfter(bool verify, bool forced, int budget, int64_t delayMs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    retryChainId_ = 0;
    replaceQueued({MSG_SYNC, MSG_SYNC_FORCED}, forced ? MSG_SYNC_FORCED : MSG_SYNC, verify ? 1 : 0,
                  budget, delayMs);
}

void Client::noteChange(bool left) {
    const int side = left ? 0 : 1;
    quietUntil_[side] = nowMillis() + sideDelay_[side];
    sideNoted_[side] = notedCount_;
}

// Bounded by the longer quiet: the loop's clock is the wall clock, and a step back must not
// hold runs off by as much.
int64_t Client::quietLeft() {
    const int64_t wait = std::max(quietUntil_[0], quietUntil_[1]) - nowMillis();
    return std::min(std::max<int64_t>(wait, 0), std::max(sideDelay_[0], sideDelay_[1]));
}

// A run that follows no change waits the change delay. When the changes noted while the run
// went on all came from the cloud side, their requests were dropped during the run and their
// quiet may have ended: the next run is due when it has (and the local quiet, when one is
// still running).
int64_t Client::followUpDelay() {
    const bool cloudOnly = sideNoted_[1] > runStartNoted_ && sideNoted_[0] <= runStartNoted_;
    return cloudOnly ? quietLeft() : changeDelay_;
}

void Client::syncNow() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    requestSync(false, true, paused_, 0);
}

void Client::pause(bool cancel) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        paused_ = true;
        pausedAt_ = nowMillis();
    }
    if (cancel) cancelRun();
}

void Client::resume(bool now) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!paused_ && !now) return;
    const int64_t p = pausedAt_;
    paused_ = false;
    pausedAt_ = 0;
    // The flush is what lets other processes (the file manager's emblems) see a path syncing
    // while its run goes on: a client's first resume starts it, or it would wait for a resume
    // after a long pause and paths would only ever show the end of a run.
    if (handler_ && !handler_->looper()->hasMessages(MSG_FLUSH_STATE_BOOK, nullptr))
        replaceQueued({MSG_FLUSH_STATE_BOOK}, MSG_FLUSH_STATE_BOOK, 0, 0, flushInterval_);
    if (p > 0 && autoSyncInterval_ > 0 && nowMillis() - p > autoSyncInterval_) {
        replaceQueued({MSG_AUTO_FULL_SYNC}, MSG_AUTO_FULL_SYNC, 0, 0, autoSyncInterval_);
        replaceQueued({MSG_FLUSH_STATE_BOOK}, MSG_FLUSH_STATE_BOOK, 0, 0, flushInterval_);
        fullSyncRequested_ = true;
    }
    requestSync(false, now, false, retryLimit_);
}

bool Client::isPaused() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return paused_;
}

int Client::getRunState() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return currentRun_ ? 1 : 0;
}

void Client::cancelRun() {
    SynclinePtr run;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        run = currentRun_;
    }
    if (run) run->cancel();
}

void Client::onRepoChanged(const std::vector<RecursiveFilePath>& paths, bool rescanAll, bool left) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (disposing_ || disposed_) return;
    auto root = pendingPaths_.find(FilePath());
    const bool rootPending = root != pendingPaths_.end() && root->second == -1;
    if (rescanAll) {
        if (!rootPending) {
            pendingPaths_.clear();
            pendingNoted_.clear();
            pendingPaths_[FilePath()] = -1;
        }
        pendingNoted_[FilePath()] = ++notedCount_;
        if (left)
            localNoted_.insert(FilePath());
        else
            cloudRescanNoted_ = true;
        noteChange(left);
        if (currentRun_) currentRun_->noteChanges({}, true, left);
        if (!rootPending || !runAskedFor())
            requestSyncAfter(false, false, retryLimit_, quietLeft());
        return;
    }
    std::vector<RecursiveFilePath> accepted;
    for (const RecursiveFilePath& entry : paths) {
        if (!filter_.accept(entry.path, '?', left ? 0 : 1)) continue;
        accepted.push_back(entry);
        // Also while the whole root is pending: the path is noted on its own, so that a run
        // of the root under way settles the root and leaves only this path to the next run.
        // Noting the root again instead kept it pending while changes kept coming, and every
        // run went over the whole tree.
        pendingPaths_.emplace(entry.path, entry.depth);
        pendingNoted_[entry.path] = ++notedCount_;
        if (left)
            localNoted_.insert(entry.path);
        else if (!entry.echo)
            cloudNoted_.insert(entry.path);  // the echo of our own commits waits for nothing
    }
    if (accepted.empty()) return;
    noteChange(left);
    // The run under way may have listed these paths already: it lists them again when it
    // found items gone or new there.
    if (currentRun_) currentRun_->noteChanges(accepted, false, left);
    // With the whole root pending, a run of it that is under way or asked for covers this change
    // too, and asking again would only put it off. Nothing else does: the root stays pending
    // after a failed or cancelled run, and a change then must still ask for a run, or it would
    // wait for the retry's back-off or, after a cancel, for nothing.
    if (!rootPending || !runAskedFor()) requestSyncAfter(false, false, retryLimit_, quietLeft());
}

bool Client::runAskedFor() {
    if (currentRun_) return true;
    if (retryChainId_ != 0 || !handler_) return false;  // a retry waits, or nothing can
    return syncQueued();
}

void Client::handleMessage(const Message& message) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (disposing_ || disposed_) return;
    switch (message.what) {
        case MSG_FLUSH_STATE_BOOK:
            if (!paused_ && stateBook_) stateBook_->commit();
            replaceQueued({MSG_FLUSH_STATE_BOOK}, MSG_FLUSH_STATE_BOOK, 0, 0, flushInterval_);
            break;
        case MSG_AUTO_FULL_SYNC:
            if (paused_) {
                KD_LOGD(kTag, L"AUTO-FULL-SYNC triggered but sync had been PAUSED.");
            } else if (currentRun_) {
                replaceQueued({MSG_AUTO_FULL_SYNC}, MSG_AUTO_FULL_SYNC, 0, 0, kAutoSyncBusyDelay);
                KD_LOGD(kTag, L"AUTO-FULL-SYNC triggered but sync is ON, retry after 10 secs.");
            } else {
                fullSyncRequested_ = true;
                requestSync(false, true, false, retryLimit_);
            }
            break;
        case MSG_SYNC:
        case MSG_SYNC_FORCED: {
            if (currentRun_) break;
            const bool forced = message.what == MSG_SYNC_FORCED;
            if (paused_ && !forced) break;
            if (fullSyncRequested_) {
                fullSyncRequested_ = false;
                partialSync_ = false;
            }
            std::vector<RecursiveFilePath> requests;
            auto root = pendingPaths_.find(FilePath());
            const bool rootPending = root != pendingPaths_.end() && root->second < 0;
            if (partialSync_ && !rootPending) {
                for (const auto& entry : pendingPaths_)
                    requests.emplace_back(entry.first, entry.second);
            } else {
                // The whole root covers every other pending path.
                requests.emplace_back(FilePath(), -1);
            }
            startSync(requests, message.arg1 != 0, forced, static_cast<int>(message.arg2));
            break;
        }
        default: break;
    }
}

void Client::startSync(const std::vector<RecursiveFilePath>& requests, bool verify, bool forced,
                       int budget) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (disposing_ || disposed_ || currentRun_ || (paused_ && !forced)) return;
    verify = verify || verifyOwed_;
    verifyOwed_ = false;
    const bool clean = filterChanged_.exchange(false);
    runResolveFlags_.store(defaultResolveFlags_);
    const int64_t chain = retryChainId_;
    retryChainId_ = 0;
    runStartNoted_ = notedCount_;
    localNoted_.clear();  // all of them are the new run's to take up
    cloudNoted_.clear();
    cloudRescanNoted_ = false;
    leftRepo_->onSyncStart();
    rightRepo_->onSyncStart();

    SynclinePtr run = Syncline::create();
    currentRun_ = run;
    Syncline* raw = run.get();
    run->setContext(nullptr)
        .setChainId(chain != 0 ? chain : run->getId())
        .setStateFlag(false)
        .setVerify(verify)
        .setForced(forced)
        .setRetryLeft(budget);
    // Until the thresholds are set the run keeps its own values, which never trip.
    if (fluctuationSet_) {
        run->setFluctuationRatio(
               fluctuationRatio_ >= 0.0f && fluctuationRatio_ <= 1.0f ? fluctuationRatio_ : 0.0f)
            .setFluctuationCount(fluctuationCount_ >= 1 ? fluctuationCount_ : 0);
    }
    run->setScope(requests)
        .setBaseline(baseline_.get())
        .setCleanBaseline(clean)
        .setRepositories(leftRepo_, rightRepo_)
        .setStateBook(stateBook_.get())
        .setPathRules(filter_.rules())
        .setPolicy(static_cast<PatchPolicy*>(this))
        .setListener(Syncline::Listener([this, raw](Syncline::Event e) { onSyncEvent(raw, e); }));
    run->start();
}

void Client::onSyncFinished(const SynclinePtr& run) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!run || currentRun_ != run) return;
    currentRun_.reset();
    const Error result = run->getResult();
    const bool ok = result.code() == 0;
    if (stateBook_) stateBook_->commit();
    if (history_) {
        history_->addRun(run);
        history_->write();
    }
    bool again;
    if (ok) {
        for (const RecursiveFilePath& s : run->getScope())
            if (s.path.empty() && s.depth < 0) partialSync_ = true;
        if (run->isVerify() || run->isForced()) settlePending(run);
        again = !run->isVerify() || !pendingPaths_.empty();
    } else {
        // Every failed run leaves a run queued, whatever budget it was asked with: it settled
        // nothing, and what it left pending (the whole root, often) asks for no run of its own
        // while a run of it is asked for. Only a cancel, which a pause or the end of the client
        // makes, stops the chain.
        again = !run->isCancelled();
        if (run->isCleanBaseline()) filterChanged_.store(true);
    }
    leftRepo_->onSyncComplete();
    rightRepo_->onSyncComplete();
    onSyncComplete(run);
    if (!again) return;
    if (ok) {
        if (run->isForced()) return;
        verifyOwed_ = true;
        requestSyncAfter(true, false, 0, followUpDelay());
    } else if (!syncQueued()) {
        // A request made while the run went on (a change noticed late in it, a caller's sync
        // now) stands: the back-off would only put it off.
        retryChainId_ = run->getChainId();
        scheduleRetry(retryBudgetAfter(run));
    }
}

bool Client::syncQueued() {
    return handler_ && (handler_->hasMessages(static_cast<int32_t>(MSG_SYNC)) ||
                        handler_->hasMessages(static_cast<int32_t>(MSG_SYNC_FORCED)));
}

int Client::retryBudgetAfter(const SynclinePtr& run) {
    const int32_t left = run->getRetryLeft();
    if (left > 0) return left - 1;
    // A run asked with no budget (a verification, sync now) begins a chain of its own; a retry
    // whose chain has spent its budget goes on at the chain's longest delay.
    const bool retried = run->getChainId() != run->getId();
    return retried ? 0 : std::max(retryLimit_ - 1, 0);
}

void Client::settlePending(const SynclinePtr& run) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (run->getResult().code() != 0) return;
    auto settle = [this](const FilePath& path) {
        auto noted = pendingNoted_.find(path);
        if (noted != pendingNoted_.end()) {
            if (noted->second > runStartNoted_) return;  // notified again during the run
            pendingNoted_.erase(noted);
        }
        pendingPaths_.erase(path);
    };
    bool wholeRoot = false;
    for (const RecursiveFilePath& s : run->getScope()) {
        settle(s.path);
        if (s.path.empty() && s.depth < 0) wholeRoot = true;
    }
    if (wholeRoot) {
        // The run went over every path: what was not notified again during it is settled.
        std::vector<FilePath> covered;
        for (const auto& entry : pendingPaths_) {
            auto noted = pendingNoted_.find(entry.first);
            if (noted == pendingNoted_.end() || noted->second <= runStartNoted_)
                covered.push_back(entry.first);
        }
        for (const FilePath& path : covered) settle(path);
    }
    // Visited in place (settling touches only this client's own records).
    run->withPatchResults([&settle](const PatchResultMap& results) {
        for (const auto& entry : results)
            if (entry.first) settle(entry.first->path());
    });
}

void Client::scheduleRetry(int remaining) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t index = std::min<int64_t>(
        std::max<int64_t>(static_cast<int64_t>(retryLimit_) - remaining - 1, 0), 10);
    const int64_t delay = kRetryDelays[index] * 5;
    KD_LOGD(kTag, L"RETRY after " << delay << L"ms, " << remaining << L"/" << retryLimit_);
    replaceQueued({MSG_SYNC, MSG_SYNC_FORCED}, MSG_SYNC, 0, remaining, delay);
}

}  // namespace kalder
