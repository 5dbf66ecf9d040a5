/*
 * Runs one synchronisation between a left and a right repository as a chain of steps on its own
 * loop thread: init, scan, resolve, and then the queued apply. Repository callbacks store their
 * results under the run's lock, and the last one needed starts the next step. Configuration must
 * be finished before start(). The lock is released around listener calls, so the listener may
 * cancel the run in between, and steps test active_ again afterwards. A run ends through
 * complete(), which takes the first outcome, cancels what is still running, commits the baseline's
 * working copy and queues SyncComplete.
 */
#include "kalderCore/public/sync/Syncline.h"

#include <algorithm>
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

// The counter separates runs created in the same millisecond: at time 1000 with the counter at 4,
// two runs get 1004 and 1005.
int64_t newRunId() { return currentTimeMillis() + g_runCounter.fetch_add(1); }

// Whether the run found an item gone or a new one on the side: the differences that a name
// changed during the listing can leave half seen.
bool namesChanged(const std::vector<DiffInfoPtr>& diffs) {
    // A '+' that carries an origin is a change to a known item, so it does not count here.
    for (const DiffInfoPtr& d : diffs)
        if (d && (d->kind() == '-' || (d->kind() == '+' && !d->origin()))) return true;
    return false;
}

// The paths a listing covers: each path with the levels listed below it (all when negative).
class Coverage {
public:
    // A path given twice keeps the wider listing: depths 1 and 3 give 3, while 2 and -1 give -1,
    // since a negative depth has no limit.
    explicit Coverage(const std::vector<RecursiveFilePath>& where) {
        for (const RecursiveFilePath& w : where) {
            auto at = depths_.emplace(w.path, w.depth);
            int32_t& depth = at.first->second;
            if (!at.second) depth = depth < 0 || w.depth < 0 ? -1 : std::max(depth, w.depth);
        }
    }
    // Climbs from the path to the root, with levels counting the steps taken. For a listing of "a"
    // with depth 1, "a/b" matches after one step, but "a/b/c" reaches "a" after two and is covered
    // only if a listing higher up allows it. The empty path is looked up last.
    bool covers(const FilePath& path) const {
        FilePath at = path;
        for (int32_t levels = 0;; ++levels) {
            auto found = depths_.find(at);
            if (found != depths_.end() && (found->second < 0 || levels <= found->second))
                return true;
            if (at.empty()) return false;
            FilePath parent = at.parentString();
            // A parent that is not shorter would keep the loop going forever, so the climb jumps
            // to the empty path instead.
            at = parent.length() < at.length() ? parent : FilePath();
        }
    }

private:
    std::map<FilePath, int32_t, FilePathLess> depths_;
};

// A side's differences with what a listing again of `where` found in place of the first
// listing's there, in path order.
void replaceDiffs(std::vector<DiffInfoPtr>& diffs, const std::vector<DiffInfoPtr>& again,
                  const std::vector<RecursiveFilePath>& where) {
    const Coverage coverage(where);
    PathSet found;
    for (const DiffInfoPtr& d : again)
        if (d) found.insert(d->path());
    std::vector<DiffInfoPtr> merged;
    merged.reserve(diffs.size() + again.size());
    // An old difference goes if its path was reported again, or if it lies where the new listing
    // looked and found nothing. The second case is how a difference that no longer exists
    // disappears.
    for (const DiffInfoPtr& d : diffs)
        if (d && !found.count(d->path()) && !coverage.covers(d->path())) merged.push_back(d);
    for (const DiffInfoPtr& d : again)
        if (d) merged.push_back(d);
    const FilePathLess less;
    // The stable sort keeps differences with equal paths in the order in which they were reported.
    std::stable_sort(
        merged.begin(), merged.end(),
        [&less](const DiffInfoPtr& a, const DiffInfoPtr& b) { return less(a->path(), b->path()); });
    diffs.swap(merged);
}

}  // namespace

// The mutex has to be recursive: cancel() calls complete() with the lock held, and both take it.
// lockDepth_ is guarded by the mutex itself, so it goes up after locking and down before
// unlocking.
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
    // cancel() returns at once unless the run is still active; otherwise it goes through the full
    // completion, including the baseline commit.
    loopThread_.quit();
    cancel();
}

std::wstring Syncline::tag() const {
    std::wostringstream out;
    out << id_ << L' ';
    return out.str();
}

// Called by the setters with the lock held, so that start() cannot slip in between this check and
// the assignment.
void Syncline::assertNotStarted() {
    if (started_.load()) throw InvalidState("syncline cannot be modified after started.");
}

// Each setter works under the lock, throws once the run has started, and returns the run so that
// calls can be chained. The baseline, state book and policy are kept as plain pointers and must
// outlive the run.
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
    // The pointers are not owned. A null repository passes init as if it had succeeded, but ends
    // the run with an error at the scan.
    left_ = left;
    right_ = right;
    return *this;
}

Syncline& Syncline::setPathRules(const std::vector<PathRulePtr>& rules) {
    Lock l(*this);
    assertNotStarted();
    // Rules are added to those from earlier calls; they do not replace them.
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

// Calls the listener directly when on the loop thread with no lock held, and otherwise posts the
// event to the loop. Passing queued as true forces the post.
void Syncline::emit(Event event, bool queued) {
    // Events divisible by ten mark a phase, which getCounters() returns: an event of value 20
    // becomes the phase, 21 leaves it alone. The phase changes at once, even if the event itself
    // is queued.
    if (event % 10 == 0) phase_.store(event);
    bool direct = !queued && onLoopThread();
    // If another thread holds the mutex, try_lock fails; this thread then holds nothing and may
    // call out. On success, a depth above zero means this same thread already had the lock.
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
    // The left and right scan updates have a flag each. Any other event shares the third, so two
    // different ones sent through emitLatest() would suppress each other.
    return latestQueued_[event == ScanUpdateLeft ? 0 : event == ScanUpdateRight ? 1 : 2];
}

// Keeps a flood of progress reports from filling the queue: at most one event per flag waits
// there, and the listener reads the newest status when it arrives.
void Syncline::emitLatest(Event event) {
    if (onLoopThread()) {
        emit(event);
        return;
    }
    // The status was stored before the flag is looked at, and the loop clears the flag before
    // it reads the status: a report that finds an event queued is read by that event.
    std::atomic<bool>& queued = latestQueued(event);
    if (queued.exchange(true)) return;
    // Without a handler nothing will come along to clear the flag, so it is reset here; otherwise
    // later updates would be held back for good.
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
    // Set before the listener is called, so that an event raised from inside that call is dropped
    // too. The flag needs no lock because it is used on the loop thread.
    if (event == SyncComplete) completeDelivered_ = true;
    if (listener_) (*listener_)(event);
}

// The caller must hold the lock. If it is held more than once, one release leaves the depth above
// zero, and emit() queues the event instead of delivering it. Anything guarded by the lock may
// have changed on return.
void Syncline::emitUnlocked(Event event) {
    unlock();
    emit(event);
    lock();
}

void Syncline::handleMessage(const Message& message) {
    // Keeps the run alive to the end of the message, even if the listener drops the last outside
    // reference.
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
            case kMsgResolveAgain: resolve(); break;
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

// Turns an exception from a step into the run's outcome. If the run has already ended, complete()
// ignores the error and only the log line remains.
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
        // A repeated call has no effect; a run is not restarted through here once started_ is set.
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
        // The release store pairs with the acquire loads in emit() and emitLatest(), so a thread
        // that sees the pointer also sees the finished handler. handler_ must therefore be
        // assigned first.
        poster_.store(handler_.get(), std::memory_order_release);
        startTime_ = currentTimeMillis();
        // The run changes this copy, and the baseline itself is touched only when complete()
        // commits it. Without a baseline the pointer stays null, and the steps that use it test
        // for that.
        workingCopy_ = baseline_ ? baseline_->copy() : nullptr;
    }
    // Sent with the lock released and before the init message, so that the listener hears Started
    // ahead of InitStart. If the run is cancelled in between, the init step finds it inactive and
    // returns.
    emit(Started);
    Lock l(*this);
    handler_->sendMessage(Message(kMsgInit));
}

void Syncline::cancel() {
    Lock l(*this);
    if (!active_.load()) return;
    // Set before complete(), so that whatever the completion triggers can already see that the run
    // was cancelled.
    cancelled_.store(true);
    Error error;
    KD_RAISE(error, kErrorSyncCancelled, L"同步已取消.");
    complete(error);
}

// Only quits the loop. It records no outcome and does not complete the run.
void Syncline::stop() { loopThread_.quit(); }

void Syncline::confirmFluctuation() {
    Lock l(*this);
    // Only a run that waits after the fluctuation check goes on; anything else would queue
    // every patch a second time.
    if (!active_.load() || !waitingConfirm_) return;
    // Cleared before posting, so that a second confirmation finds nothing to confirm. The
    // continuation is posted because afterResolve() must run on the loop thread.
    waitingConfirm_ = false;
    handler_->sendMessage(Message(kMsgAfterResolve));
}

// May be called from any step or thread, with or without the lock. Only the first call while the
// run is active counts; later ones return without changing the outcome.
void Syncline::complete(const Error& error) {
    {
        Lock l(*this);
        if (!active_.load()) return;
        // Must come before the cancellations below: a callback they trigger then sees an inactive
        // run and returns instead of starting another step.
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
            // The status mutex is taken while the run's lock is held, here and in afterResolve();
            // taking them the other way round could deadlock. The map is swapped out so that the
            // appliers are cancelled without the status mutex.
            std::lock_guard<std::mutex> statusLock(statusMutex_);
            running.swap(appliers_);
        }
        for (auto& entry : running)
            if (entry.second) entry.second->cancel();
        // The commit happens for failed and cancelled runs too, so that the progress recorded in
        // the working copy is kept.
        if (workingCopy_ && baseline_) {
            // The commit reports through its own record, so that a success never overwrites
            // the run's outcome (a run with failed paths stays failed).
            Error commitError;
            if (!baseline_->commit(workingCopy_, commitError)) {
                // A commit that fails without giving a code is reported as an outdated baseline,
                // because code 0 would read as success.
                if (commitError.code() == 0)
                    commitError.set(kErrorBaselineOutdated, builtinString(kTextBaselineOutdated));
                result_ = commitError;
                baseline_->release(workingCopy_);
            }
            workingCopy_ = nullptr;
        }
    }
    // Forced through the queue, so that it follows events already waiting there and the listener
    // is not called from inside complete(), whose caller may hold the lock.
    emit(SyncComplete, true);
}

// ---- INIT ------------------------------------------------------------------------------

void Syncline::doInit() {
    TAVLEN_DCHECK(onLoopThread());
    Lock l(*this);
    if (!active_.load()) return;
    KD_LOGD(kTag, tag() << L"INIT ");
    emitUnlocked(InitStart);
    // The listener may have cancelled the run while the lock was released.
    if (!active_.load()) return;
    initDone_ = 0;
    std::shared_ptr<Syncline> self = shared_from_this();
    for (int side = 0; side < 2; ++side) {
        const bool left = side == 0;
        Repository* repo = left ? left_ : right_;
        InitFuture& slot = left ? leftInit_ : rightInit_;
        // A missing repository gets a future that is already completed with a default result, so
        // the count of two sides still works out.
        slot = repo ? repo->init(id_) : InitFuture::completed(_repo_init_result());
        InitFuture future = slot;
        future.onStatus(self, [this, left](const _repo_init_status& s) { onInitStatus(s, left); });
        future.onResult(self, [this, left](const _repo_init_result& r) { onInitResult(r, left); });
        // If the callbacks have already ended the run, the other side is not started.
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
    // The first success makes the count 1 and waits; the second makes it 2 and goes on to the
    // scan. A failure does not wait: it ends the run at once, and the other side's late result is
    // dropped by the check above.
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
    // Has to precede the scans, because they compare against views of this working copy.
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
        // Callbacks are attached to a copy because the result handler can start a catch-up
        // listing, which assigns a new future to the same slot.
        DiffFuture future = slot;
        future.onStatus(self, [this, left](const _diff_status& s) { onScanStatus(s, left); });
        future.onResult(self, [this, left](const _diff_result& r) { onScanResult(r, left); });
        if (!active_.load()) return;
    }
}

// Removes entries the path rules reject from the working copy. The baseline sees the removals only
// with the commit, and one that fails is logged without stopping the run.
void Syncline::cleanBaselineUnsafe() {
    if (!active_.load()) return;
    if (!cleanBaseline_) {
        KD_LOGD(kTag, tag() << L"NO CLEAN ");
        return;
    }
    KD_LOGD(kTag, tag() << L"CLEAN ");
    if (workingCopy_) {
        // The entries are collected first, so that removing them does not disturb the listing
        // being walked.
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
    // The status is stored first and the lock released after it, because on the loop thread
    // emitLatest() may call the listener directly.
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
        // Counted only after the differences and item failures are recorded, so the side that
        // brings the count to 2 finds the data of both in place.
        if (++scanDone_ < 2) return;
    }
    if (!failed) {
        scansEndedUnsafe();
        return;
    }
    emitUnlocked(ScanComplete);
    complete(result.error);
}

// Notes paths that change while the scans run, for catchUpUnsafe() to list again. It takes only
// its own mutex, so a caller never waits for the run's lock. Once the scans have ended, notes are
// ignored.
void Syncline::noteChanges(const std::vector<RecursiveFilePath>& paths, bool all, bool left) {
    std::lock_guard<std::mutex> lock(notedMutex_);
    if (!noting_) return;
    Noted& noted = noted_[left ? 0 : 1];
    if (noted.all) return;
    for (const RecursiveFilePath& p : paths) {
        auto at = noted.paths.emplace(p.path, p.depth);
        int32_t& depth = at.first->second;
        if (!at.second) depth = depth < 0 || p.depth < 0 ? -1 : std::max(depth, p.depth);
    }
    // Beyond kMaxNoted paths the side is marked as changed everywhere and the single paths are
    // dropped, which bounds the memory used.
    if (all || noted.paths.size() > kMaxNoted) {
        noted.all = true;
        noted.paths.clear();
    }
}

void Syncline::scansEndedUnsafe() {
    // A true result from catchUpUnsafe() means that further listings have taken over; when the
    // last of them is in, this method is called again.
    if (!active_.load() || catchUpUnsafe()) return;
    {
        // From here on the differences are final for resolving, so noting stops and leftover notes
        // are discarded.
        std::lock_guard<std::mutex> lock(notedMutex_);
        noting_ = false;
        noted_[0] = Noted();
        noted_[1] = Noted();
    }
    emitUnlocked(ScanComplete);
    if (leftDiffs_.empty() && rightDiffs_.empty())
        complete(quietOutcomeUnsafe(L"no diffs after scanned."));
    else
        handler_->sendMessage(Message(kMsgResolve));
}

// Lists again, for a limited number of rounds, the paths noted on a side whose differences suggest
// a half-seen rename. Returns false when nothing needs another listing and the scan can be closed.
bool Syncline::catchUpUnsafe() {
    if (catchUpRounds_ >= kCatchUpRounds) return false;
    struct Listing {
        bool left;
        std::shared_ptr<std::vector<RecursiveFilePath>> where;
    };
    std::vector<Listing> listings;
    for (int side = 0; side < 2; ++side) {
        const bool left = side == 0;
        Noted noted;
        {
            std::lock_guard<std::mutex> lock(notedMutex_);
            // Taking the notes leaves an empty set behind, so changes that arrive during the new
            // listing are kept for the next round.
            std::swap(noted, noted_[side]);
        }
        Repository* repo = left ? left_ : right_;
        // The whole scope is listed again once at most.
        if (noted.empty() || !namesChanged(left ? leftDiffs_ : rightDiffs_) ||
            (noted.all && catchUpRounds_ > 0) || !repo || !repo->asDiffer())
            continue;
        auto where = std::make_shared<std::vector<RecursiveFilePath>>();
        if (noted.all) {
            *where = scope_;
        } else {
            for (const auto& p : noted.paths) where->emplace_back(p.first, p.second);
        }
        listings.push_back(Listing{left, where});
    }
    if (listings.empty()) return false;
    ++catchUpRounds_;
    // The extra one belongs to this method and is given back after the loop. With two listings the
    // count starts at 3, so results arriving inside the loop lower it to 1 at most, and the scans
    // cannot be closed before both listings have been started.
    rescans_ = static_cast<int32_t>(listings.size()) + 1;
    std::shared_ptr<Syncline> self = shared_from_this();
    for (const Listing& listing : listings) {
        const bool left = listing.left;
        KD_LOGD(kTag, tag() << L"SCAN AGAIN " << (left ? L"left " : L"right ")
                            << listing.where->size() << L" paths that changed while listed");
        FileView* view =
            workingCopy_ ? (left ? workingCopy_->leftView() : workingCopy_->rightView()) : nullptr;
        DiffFuture& slot = left ? leftScan_ : rightScan_;
        slot = (left ? left_ : right_)->asDiffer()->scan(*listing.where, view, &pathFilter_);
        DiffFuture future = slot;
        std::shared_ptr<std::vector<RecursiveFilePath>> where = listing.where;
        future.onStatus(self, [this, left](const _diff_status& s) { onScanStatus(s, left); });
        future.onResult(
            self, [this, left, where](const _diff_result& r) { onRescanResult(r, left, *where); });
        // The run has ended, and true tells the caller to leave it alone.
        if (!active_.load()) return true;
    }
    if (--rescans_ == 0) scansEndedUnsafe();
    return true;
}

void Syncline::onRescanResult(const _diff_result& result, bool left,
                              const std::vector<RecursiveFilePath>& where) {
    Lock l(*this);
    KD_LOGD(kTag, tag() << L"after SCAN AGAIN " << (left ? L"left" : L"right"));
    if (!active_.load()) return;
    if (result.error.code() != 0) {
        // In the whole listing requested by resolve(), ScanComplete has already been sent and must
        // not be repeated.
        if (!listedWhole_) emitUnlocked(ScanComplete);
        complete(result.error);
        return;
    }
    std::vector<DiffInfoPtr>& diffs = left ? leftDiffs_ : rightDiffs_;
    // The vectors are changed in place, and the resolver was given their addresses. The side's
    // count is then set afresh rather than added to.
    replaceDiffs(diffs, result.diffs, where);
    (left ? leftDiffCount_ : rightDiffCount_) = static_cast<int32_t>(diffs.size());
    excludedPaths_.insert(result.filtered.begin(), result.filtered.end());
    // An item that failed alone in the first listing stays failed in this run.
    std::vector<_diff_item_failure> failures;
    // Skips items already known as failed, so that they are not counted and reported a second
    // time.
    for (const _diff_item_failure& f : result.itemFailures)
        if (f.present && !failedItems_.count(f.present->path())) failures.push_back(f);
    recordItemFailuresUnsafe(failures, left);
    if (!active_.load() || --rescans_ > 0) return;
    // A listing asked for while resolving leads back to resolve(); one from the catch-up ends the
    // scan stage, which may start another round.
    if (listedWhole_)
        handler_->sendMessage(Message(kMsgResolveAgain));
    else
        scansEndedUnsafe();
}

void Syncline::recordItemFailuresUnsafe(const std::vector<_diff_item_failure>& failures,
                                        bool left) {
    if (failures.empty()) return;
    // Each failure becomes a finished result: it blocks patches through failedItems_, decides the
    // outcome through failures_, and reaches the listener's side through popResult().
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
    // A second pass, because the lock is released for each event: by then all failures are
    // recorded. One event is sent for each queued result until the run is ended.
    for (const _diff_item_failure& f : failures) {
        if (!f.present) continue;
        emitUnlocked(ApplyOne);
        if (!active_.load()) return;
    }
}

void Syncline::holdBackFailedItemsUnsafe() {
    if (failedItems_.empty()) return;
    auto atOrBelowFailed = [this](const FilePath& path) {
        // Patches need not have a secondary or present path, and an empty or unknown one must not
        // match.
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
        // With "a/b" failed, patches on "a/b" and "a/b/c" are held back, and so is a move into or
        // out of it. A patch on "a" stays; afterResolve() marks that folder as incomplete instead.
        if (atOrBelowFailed(p->path()) || atOrBelowFailed(p->secondaryPath()) ||
            atOrBelowFailed(p->presentPath())) {
            KD_LOGI(kTag, tag() << L"HELD BACK " << p->toString());
            continue;
        }
        kept.push_back(p);
    }
    patches_.swap(kept);
}

// The outcome when there is nothing to apply: success with the given text, unless single items
// failed during the scan, which makes the run a failed one.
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
    {
        Lock l(*this);
        if (active_.load()) {
            KD_LOGD(kTag, tag() << L"RESOLVE");
            emitUnlocked(ResolveStart);
        }
        if (!active_.load()) return;
        // Handed over by address. A repeated resolve() does not come through here again and relies
        // on the same vectors holding the updated differences.
        resolver_.setDiffs(&leftDiffs_, &rightDiffs_);
        resolver_.setRepositories(left_, right_);
        resolver_.setViews(workingCopy_ ? workingCopy_->leftView() : nullptr,
                           workingCopy_ ? workingCopy_->rightView() : nullptr);
        resolver_.setPolicy(policy_);
    }
    // Called after the lock is released, so that events sent from there can go straight to the
    // listener.
    resolve();
}

void Syncline::resolve() {
    TAVLEN_DCHECK(onLoopThread());
    bool proceed = false;
    {
        Lock l(*this);
        if (!active_.load()) return;
        // This method can run a second time after a whole listing, and patches from the first
        // attempt must not remain.
        patches_.clear();
        resolver_.addExcluded(excludedPaths_);
        Error error;
        const bool ok = resolver_.resolve(patches_, error);
        if (ok) holdBackFailedItemsUnsafe();
        const bool trips = ok && active_.load() && checkFluctuationUnsafe();
        // The new listing posts a message that returns here, so nothing of this attempt, such as
        // pending states, may be recorded yet.
        if (trips && listWholeBeforeAskingUnsafe()) return;
        if (stateBook_)
            for (const PatchPtr& p : patches_) stateBook_->put(p->path(), SyncRecord::Pending);
        if (!active_.load()) return;
        if (!ok) {
            complete(error);
            return;
        }
        if (trips) {
            KD_LOGD(kTag, tag() << L"FLUCTUATED √");
            // Set before the event, so that a listener may call confirmFluctuation() from inside
            // the callback. Until then the run stays active but idle.
            waitingConfirm_ = true;
            emitUnlocked(ResolveFluctuated);
            return;
        }
        proceed = true;
    }
    if (proceed) afterResolve();
}

// Before the user is asked about a large change, the affected sides are listed once from the root,
// in case a partial scope made it look larger than it is. Returns true when resolving has to wait
// for that.
bool Syncline::listWholeBeforeAskingUnsafe() {
    if (listedWhole_) return false;
    listedWhole_ = true;
    // The scope already included everything, so another listing would cover nothing new.
    for (const RecursiveFilePath& s : scope_)
        if (s.path.empty() && s.depth < 0) return false;
    bool sides[2] = {false, false};
    for (const PatchPtr& p : fluctuation_.patches) sides[p->side == Patch::Left ? 0 : 1] = true;
    auto whole = std::make_shared<std::vector<RecursiveFilePath>>(
        std::vector<RecursiveFilePath>{RecursiveFilePath(FilePath(), -1)});
    // Starts at 1 for this method's own share, as in catchUpUnsafe(), so that early results cannot
    // resume resolving before the loop is done.
    rescans_ = 1;
    std::shared_ptr<Syncline> self = shared_from_this();
    for (int side = 0; side < 2; ++side) {
        const bool left = side == 0;
        Repository* repo = left ? left_ : right_;
        if (!sides[side] || !repo || !repo->asDiffer()) continue;
        KD_LOGD(kTag, tag() << L"SCAN AGAIN " << (left ? L"left" : L"right")
                            << L" whole before asking about a large change");
        FileView* view =
            workingCopy_ ? (left ? workingCopy_->leftView() : workingCopy_->rightView()) : nullptr;
        DiffFuture& slot = left ? leftScan_ : rightScan_;
        ++rescans_;
        slot = repo->asDiffer()->scan(*whole, view, &pathFilter_);
        DiffFuture future = slot;
        future.onStatus(self, [this, left](const _diff_status& s) { onScanStatus(s, left); });
        future.onResult(
            self, [this, left, whole](const _diff_result& r) { onRescanResult(r, left, *whole); });
        if (!active_.load()) return true;
    }
    // Reached with zero when no side could be listed or all results are already in. listedWhole_
    // is set by now, so the next resolve() does not come back for another listing.
    if (--rescans_ == 0) handler_->sendMessage(Message(kMsgResolveAgain));
    return true;
}

bool Syncline::checkFluctuationUnsafe() {
    fluctuation_.error = Error();
    FluctuationCount counted = countFluctuation(patches_, baseline_);
    fluctuation_.patches.swap(counted.patches);
    fluctuation_.items.swap(counted.items);
    const int32_t count = counted.count;
    const int32_t total = baseline_ ? baseline_->size() : 0;
    fluctuation_.count = count;
    fluctuation_.total = total;
    // An empty or missing baseline gives a ratio of 1, which leaves the decision mostly to the
    // count limit.
    const float ratio = total >= 1 ? static_cast<float>(count) / static_cast<float>(total) : 1.0f;
    KD_LOGD(kTag,
            tag() << L"FLUCTUATED " << count << L"/" << total << L" = " << ratio * 100 << L"%");
    // Both limits must be exceeded. With 30 of 100 items changed, a ratio limit of 0.2 and a count
    // limit of 50, the ratio 0.3 is over but 30 is not, so no confirmation is needed.
    if (ratio > fluctuationRatio_ && count > fluctuationCount_) {
        KD_RAISE(fluctuation_.error, kErrorFluctuationUnconfirmed,
                 builtinString(kTextFluctuationUnconfirmed));
    }
    return fluctuation_.error.code() != 0;
}

void Syncline::afterResolve() {
    TAVLEN_DCHECK(onLoopThread());
    // Sent before the lock is taken, so that it can be delivered directly; the listener may
    // cancel, hence the check that follows.
    emit(ResolveComplete);
    Lock l(*this);
    if (!active_.load()) return;
    KD_LOGD(kTag, tag() << L"after RESOLVE");
    // The patches hold what they need of the differences: the lists (a record and a slot for
    // every changed file) are let go before the apply adds its own records, with the ended
    // scans' futures, which hold their results too.
    std::vector<DiffInfoPtr>().swap(leftDiffs_);
    // Swapping with a temporary gives the memory back, whereas clear() would keep the capacity.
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
    // Counts for each folder how many patches lie below it: patches on "a/b" and "a/c" give "a" a
    // total of 2.
    for (const PatchPtr& p : patches_) {
        pathProgress_[p->path()].hasPatch = true;
        for (const FilePath& a : ancestorsOf(p->path())) pathProgress_[a].total += 1;
    }
    // A folder that holds an item that failed alone is not whole in this run: a patch that
    // waits for its children (its removal) fails with them.
    for (const FilePath& f : failedItems_) {
        for (const FilePath& a : ancestorsOf(f)) {
            // The failed item counts as one more child that is already done and failed. With the
            // two patches above and a failed "a/d", "a" has a total of 3 and 1 failed.
            PathProgress& pp = pathProgress_[a];
            pp.total += 1;
            pp.failed += 1;
        }
    }
    // Set before the message is sent, so that it is already visible when the apply step runs.
    applyPosted_.store(true);
    handler_->sendMessage(Message(kMsgApply, 1));
}

// ---- record ----------------------------------------------------------------------------

int32_t Syncline::getCounters(SyncCounters* counters) {
    Lock l(*this);
    // A null pointer is allowed for callers that only want the phase.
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

// Hands out results oldest first, each once, and null when none is waiting.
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

// Ended patches are kept as small records with their text stored apart. They are expanded here
// over the live statuses, so an ended record wins for the same patch. Only the status mutex is
// taken, so a long step does not delay the caller.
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
    // Spares the copy that getPatchResults() makes. The lock is held during the visit, so the
    // visitor should be brief and must not keep the reference.
    visit(results_);
}

_patch_status Syncline::getLastPatchStatus() {
    // The last status is guarded by the status mutex, unlike the last result, which is under the
    // run's lock.
    std::lock_guard<std::mutex> statusLock(statusMutex_);
    return lastStatus_;
}

_patch_result Syncline::getLastPatchResult() {
    Lock l(*this);
    return lastResult_;
}

Error Syncline::getResult() {
    // Holds the final outcome only once complete() has run.
    Lock l(*this);
    return result_;
}

std::map<FilePath, Error, FilePathLess> Syncline::getFailures() {
    Lock l(*this);
    return failures_;
}

}  // namespace kalder
