/*
 * Opens, closes and queries the sync client of one root, and turns a run's events into callbacks.
 * Construction opens nothing; initialize makes the work folder, the stores, the loop thread and
 * handler, and last the change listeners, and dispose takes these down. The members are shared
 * between the caller, the loop thread, the run and the watchers under one recursive mutex. Calls
 * that wait for another thread are therefore made after that mutex is released, on copies of the
 * shared pointers taken under it.
 */
#include "kalderCore/public/sync/Client.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>

#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"

namespace kalder {

namespace {
const wchar_t* const kTag = L"kd.CLIENT";
}

// Runs read runResolveFlags_ through resolveFlags(), while the const defaultResolveFlags_ keeps
// the starting value.
Client::Client()
    : defaultResolveFlags_(PatchPolicy::defaultPolicy()->resolveFlags()),
      flushInterval_(flushIntervalFromEnvironment()),
      runResolveFlags_(PatchPolicy::defaultPolicy()->resolveFlags()) {}

int64_t Client::flushIntervalFromEnvironment() {
    const char* text = std::getenv("TAVLEN_TEST_STATE_BOOK_FLUSH_MS");
    if (!text || !*text) return kFlushInterval;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    // Text after the number, as in "250ms", leaves end short of the terminator and is refused.
    // "250" gives 250; "0" and "9000" give 6000. A number too large for strtoll comes back as the
    // largest value, so the upper bound refuses it too.
    if (*end != '\0' || ms < 1 || ms > kFlushInterval) return kFlushInterval;
    return ms;
}

// A subclass is already destroyed when this runs, so onDispose would reach only the base version.
// Callers that need the override must dispose first, as close does.
Client::~Client() { dispose(); }

Client* Client::openInternal(Client* client, const FilePath& root, Repository* left,
                             Repository* right, Error& error) {
    if (!client) {
        error.set(-1, L"NULL client provided.");
        return nullptr;
    }
    client->initialize(root, left, right, error);
    // The error code decides, since a missing repository makes initialize return without
    // disposing. After the other failures the client is already disposed and the call below does
    // nothing. The client belongs to this function from the start, so a caller must not touch it
    // after a null answer.
    if (error.code() != 0) {
        client->dispose();
        delete client;
        return nullptr;
    }
    return client;
}

void Client::close(Client* client) {
    if (!client) return;
    client->dispose();
    delete client;
}

void Client::initialize(const FilePath& root, Repository* left, Repository* right, Error& error) {
    bool ok;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ok = initializeLocked(root, left, right, error);
    }
    // Disposing joins the loop thread, which must not wait for our lock.
    if (!ok) dispose();
}

bool Client::initializeLocked(const FilePath& root, Repository* left, Repository* right,
                              Error& error) {
    // The pointers are kept as given and used again in dispose to remove the listeners, so both
    // repositories must live until then.
    leftRepo_ = left;
    rightRepo_ = right;
    if (!left || !right) {
        KD_RAISE(error, kErrorNoRepository, builtinString(kTextNoRepository));
        return true;  // nothing was made: nothing to dispose
    }
    workPath_ = root / FilePath(L".kalder");
    if (fileCreateDir(workPath_, error, true)) {
        // Hiding the folder is optional: its failure goes into a separate Error and does not stop
        // the start.
        Error ignored;
        fileHide(workPath_, ignored);
    }
    if (error.code() != 0) {
        KD_LOGE(kTag, L"unable to create work path: " << workPath_);
        // Only the text is replaced; the code of the failed creation is kept for the caller.
        error.set(error.code(), builtinString(kTextWorkFolderFailed) + workPath_.wstring());
        KD_ERROR_LOCATION(error);
        return false;
    }
    // The state book and the baseline are two databases, both made on a folder's first start,
    // each creation a few waits for the disk: the state book opens beside the baseline, so
    // that their waits overlap.  Neither reads the other.
    std::future<std::unique_ptr<StateBook>> book =
        std::async(std::launch::async, [path = workPath_ / FilePath(StateBook::kFileName)] {
            // The task has its own Error because the caller's is in use on this thread meanwhile.
            // A failed open is only logged and leaves stateBook_ null, which query and
            // clearStateBook check for.
            Error e;
            std::unique_ptr<StateBook> opened = StateBook::open(path, e);
            if (!opened) KD_LOGW(kTag, L"unable to load journal: " << e.toString());
            return opened;
        });
    {
        Error e;
        history_ = SyncHistory::open(workPath_ / FilePath(SyncHistory::kFileName), e);
        if (!history_) KD_LOGW(kTag, L"unable to load history: " << e.toString());
    }
    baseline_.reset(Baseline::create(workPath_ / FilePath(L"baseline.db"), error));
    // Waits for the task to end, so on the failure path below dispose already finds the book in
    // stateBook_.
    stateBook_ = book.get();
    if (!baseline_ || error.code() != 0) {
        // A null baseline without a code would look like success to openInternal, which checks
        // only the code.
        if (error.code() == 0) error.set(kErrorDatabaseBase + 1, L"");
        KD_LOGE(kTag, L"unable to load baseline: " << error.toString());
        error.set(error.code(), builtinString(kTextBaselineNotLoaded));
        KD_ERROR_LOCATION(error);
        return false;
    }
    // Needs workPath_ and both repositories set. It locks mutex_ a second time on this thread,
    // which only a recursive mutex allows.
    resetPathRules();
    updateChangeDelay(0);
    loopThread_.reset(new LoopThread());
    handler_.reset(
        new Handler(loopThread_->getLooper(), [this](const Message& m) { handleMessage(m); }));
    // The stores and the handler exist by now, so an override can use them, but no listener is
    // registered yet. An error it sets ends the start and disposes the client.
    onInitialize(error);
    if (error.code() != 0) return false;

    gate_ = std::make_shared<ListenerGate>();
    gate_->client = this;
    for (int side = 0; side < 2; ++side) {
        const bool isLeft = side == 0;
        Differ* differ = (isLeft ? leftRepo_ : rightRepo_)->asDiffer();
        if (!differ) continue;
        // The listener shares ownership of the gate and does not hold the client itself. A
        // notification that comes after dispose still finds a valid mutex, and a null client.
        std::shared_ptr<ListenerGate> gate = gate_;
        ChangeListener listener(
            [gate, isLeft](const std::vector<RecursiveFilePath>& paths, bool all) {
                std::lock_guard<std::mutex> g(gate->mutex);
                if (gate->client) gate->client->onRepoChanged(paths, all, isLeft);
            });
        (isLeft ? leftListener_ : rightListener_) = differ->addListener(listener);
    }
    return true;
}

void Client::dispose() {
    SynclinePtr run;
    std::shared_ptr<ListenerGate> gate;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Only the first call does the work. A second one returns at once, even while the first is
        // still tearing down; disposed_ turns true only at the end.
        if (disposed_ || disposing_) return;
        disposing_ = true;
        // The shared copies keep the run and the gate alive once the lock is released.
        run = currentRun_;
        gate = gate_;
    }
    // Nothing below runs under the client's lock while it waits for another thread: the run's
    // loop thread, the client's loop thread and the watchers all take that lock.
    if (gate) {
        // A notification holds the gate and then takes mutex_. Taking the gate with mutex_ held
        // would reverse that order and could deadlock.
        std::lock_guard<std::mutex> g(gate->mutex);
        gate->client = nullptr;
    }
    if (run) {
        run->cancel();
        run->stop();
    }
    if (loopThread_) loopThread_->quit();

    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (leftListener_ && leftRepo_ && leftRepo_->asDiffer())
        leftRepo_->asDiffer()->removeListener(leftListener_);
    if (rightListener_ && rightRepo_ && rightRepo_->asDiffer())
        rightRepo_->asDiffer()->removeListener(rightListener_);
    leftListener_.reset();
    rightListener_.reset();
    // Called before the stores are released, so an override can still use the state book and the
    // baseline.
    onDispose();
    stateBook_.reset();
    baseline_.reset();
    // The handler was built on the loop thread's looper, so it goes first.
    handler_.reset();
    loopThread_.reset();
    disposed_ = true;
}

bool Client::isDisposed() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return disposed_;
}

// ---- path rules ------------------------------------------------------------------------

void Client::resetPathRules() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Starts from an empty filter, so repeated calls do not pile up rules. Rules given through
    // addPathRule are dropped and must be added again.
    filter_ = PathFilter();
    for (Repository* repo : {leftRepo_, rightRepo_}) {
        if (!repo) continue;
        const FilePath& root = repo->rootPath();
        FilePath rel = workPath_;
        // With the root C:\Sync and the work folder C:\Sync\.kalder, the rule is made for
        // ".kalder". A side whose root is empty, unknown or elsewhere gets the full work path.
        if (!root.empty() && root != FilePath::UNKNOWN && workPath_.isChildOf(root))
            rel = workPath_.relativeTo(root);
        if (!rel.empty()) filter_.add(filters::ChildOf::create(rel));
    }
    for (Repository* repo : {leftRepo_, rightRepo_})
        if (repo) repo->addPathRules(filter_);
    filter_.add(filters::FileNameOf::create(L"desktop.ini"));
    filter_.add(filters::FileNameOf::create(L"thumbs.db"));
}

void Client::addPathRule(const PathRulePtr& rule) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    filter_.add(rule);
}

std::vector<PathRulePtr> Client::pathRules() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return filter_.rules();
}

// ---- queries and stores ----------------------------------------------------------------

int Client::query(const FilePath& path) {
    SynclinePtr run;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        run = currentRun_;
    }
    if (run) {
        // Asked without mutex_, so the client is not locked while the run answers; the copy keeps
        // the run alive if currentRun_ changes meanwhile.
        const int answer = run->queryPath(path);
        if (answer != 0) KD_LOGI(kTag, L"QUERY " << answer << L" -> " << path);
        switch (answer) {
            case 1: return SyncRecord::Syncing;
            case 2: return SyncRecord::Failed;
            case 3: return SyncRecord::Synced;
            default: break;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stateBook_) {
        const int value = stateBook_->get(path);
        // A nonzero record is returned as it is, so a path recorded as failed (50) does not read
        // as synced just because the baseline holds it. Only when the run and the book both answer
        // 0 does the baseline decide between 30 and 0.
        if (value != 0) return value;
    }
    if (baseline_ && baseline_->find(path)) return SyncRecord::Synced;
    return SyncRecord::None;
}

void Client::confirmInterrupt() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (currentRun_) currentRun_->confirmFluctuation();
}

void Client::resetBaseline(Error& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (baseline_) baseline_->reset(error);
}

void Client::clearStateBook() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stateBook_) stateBook_->clear();
}

Looper* Client::looper() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return handler_ ? handler_->looper() : nullptr;
}

SynclinePtr Client::currentRun() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return currentRun_;
}

std::map<FilePath, int32_t, FilePathLess> Client::pendingPaths() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pendingPaths_;
}

int32_t Client::localChangesWaiting() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The empty path stands for the root and outweighs any count: three noted paths and the root
    // give -1, not 4.
    if (localNoted_.count(FilePath())) return -1;
    // Capped before the cast, so a huge count cannot turn negative and be mistaken for -1.
    return static_cast<int32_t>(std::min<size_t>(localNoted_.size(), INT32_MAX));
}

int32_t Client::changesWaiting() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // One noted drive folder beside four local paths gives -1, not 5.
    if (cloudRescanNoted_ || !cloudNoted_.empty()) return -1;
    return localChangesWaiting();
}

int64_t Client::changeDelay() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return changeDelay_;
}

int64_t Client::sideDelay(bool left) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sideDelay_[left ? 0 : 1];
}

// ---- policy ----------------------------------------------------------------------------

Solution Client::onResolveConflict(Conflict kind, const FileInfoPtr& left,
                                   const FileInfoPtr& right) {
    return decideConflict(kind, left, right);
}

FilePath Client::onResolveRename(Repository* repo, const FilePath& name) {
    return nameConflictCopy(repo, name);
}

Solution Client::decideConflict(Conflict kind, const FileInfoPtr& left, const FileInfoPtr& right) {
    // Asks the default policy object; calling the client's own onResolveConflict would lead
    // straight back here.
    return PatchPolicy::defaultPolicy()->onResolveConflict(kind, left, right);
}

FilePath Client::nameConflictCopy(Repository* repo, const FilePath& name) {
    return PatchPolicy::defaultPolicy()->onResolveRename(repo, name);
}

// Confirms whatever the size of the change. An override that holds the run back has to see that
// confirmInterrupt is called later.
void Client::onResolveFluctuated(const SyncFluctuation&) { confirmInterrupt(); }

// ---- event relay -----------------------------------------------------------------------

void Client::onSyncEvent(Syncline* run, Syncline::Event event) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Drops late events of a run that is no longer the current one. The null check comes first
    // because a null run would equal an empty currentRun_.
    if (!run || currentRun_.get() != run) return;
    // Keeps the run alive through the callback, even if that replaces currentRun_.
    SynclinePtr current = currentRun_;
    switch (event) {
        case Syncline::Started: onSyncStart(current); break;
        case Syncline::InitStart: onInitStart(); break;
        case Syncline::InitUpdateLeft: onInitUpdate(current->getLeftInitStatus(), true); break;
        case Syncline::InitUpdateRight: onInitUpdate(current->getRightInitStatus(), false); break;
        case Syncline::InitComplete: onInitComplete(current->getResult()); break;
        case Syncline::ScanStart: onScanStart(); break;
        case Syncline::ScanUpdateLeft: onScanUpdate(current->getLeftScanStatus(), true); break;
        case Syncline::ScanUpdateRight: onScanUpdate(current->getRightScanStatus(), false); break;
        case Syncline::ScanComplete:
            onScanComplete(current->getResult(), current->getLeftDiffs(), current->getRightDiffs());
            break;
        case Syncline::ResolveStart: onResolveStart(); break;
        case Syncline::ResolveFluctuated: onResolveFluctuated(current->getFluctuation()); break;
        case Syncline::ResolveComplete:
            onResolveComplete(current->getResult(), current->getPatches());
            break;
        case Syncline::ApplyStart: onApplyStart(); break;
        case Syncline::ApplyUpdate: onApplyUpdate(current->getLastPatchStatus()); break;
        case Syncline::ApplyOne: {
            // Each event takes one result off the run; when there is none to take, the last patch
            // result is reported instead.
            std::shared_ptr<_patch_result> r = current->popResult();
            onApplyOne(r ? *r : current->getLastPatchResult());
            break;
        }
        case Syncline::ApplyComplete:
            onApplyComplete(current->getResult());
            break;
        // Unlike the other events, this one goes to the client's own non-virtual step, not
        // directly to an overridable callback.
        case Syncline::SyncComplete: onSyncFinished(current); break;
        default: break;
    }
}

}  // namespace kalder
