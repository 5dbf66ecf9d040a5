// One sync run between the two repositories of a client: INIT, SCAN (with the baseline
// clean-up), RESOLVE (with the fluctuation check), APPLY, completion. Every phase step and every
// event delivery runs on the run's own loop thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/Delegate.h"
#include "kalderCore/public/common/Handler.h"
#include "kalderCore/public/common/LoopThread.h"
#include "kalderCore/public/common/Repository.h"
#include "kalderCore/public/sync/PatchApplier.h"
#include "kalderCore/public/sync/PatchPolicy.h"
#include "kalderCore/public/sync/PatchResolve.h"
#include "kalderCore/public/sync/PathRules.h"
#include "kalderCore/public/sync/StateBook.h"
#include "kalderCore/public/sync/SyncInfo.h"

namespace kalder {

class Syncline : public SyncInfoStruct, public std::enable_shared_from_this<Syncline> {
public:
    enum Event : int {
        Started = 1,
        InitStart = 10,
        InitUpdateLeft = 11,
        InitUpdateRight = 12,
        InitComplete = 19,
        ScanStart = 20,
        ScanUpdateLeft = 21,
        ScanUpdateRight = 22,
        ScanComplete = 29,
        ResolveStart = 30,
        ResolveFluctuated = 37,
        ResolveComplete = 39,
        ApplyStart = 40,
        ApplyUpdate = 41,
        ApplyOne = 42,
        ApplyComplete = 49,
        SyncComplete = 99,
    };
    using Counters = SyncCounters;
    using Listener = Delegate<Event>;

    // Dependency bookkeeping of one path during APPLY.
    // One for every path of a patch and every folder above one: 16 bytes, so that a map node
    // with its shared path takes one 64-byte block.
    struct PathProgress {
        int32_t done = 0;    // patches below that succeeded
        int32_t failed = 0;  // patches below that failed (also for a dependency)
        int32_t total = 0;   // patches below
        int8_t status = 0;   // own patch: 0 pending, 1 done, 2 failed
        bool hasPatch = false;
    };
    static_assert(sizeof(PathProgress) == 16, "a path's progress grew");

    // Message codes of the run's loop.
    enum : int64_t {
        kMsgInit = 10,
        kMsgScan = 20,
        kMsgResolve = 30,
        kMsgResolveAgain = 31,
        kMsgAfterResolve = 38,
        kMsgApply = 40,
        kMsgEvent = 12345678,
        kMsgLatestEvent = 12345679,
    };
    static const int kMaxAppliers = 50;

    Syncline();
    // Quits the loop thread (without waiting when called on it), then cancels the run.
    ~Syncline() override;
    Syncline(const Syncline&) = delete;
    Syncline& operator=(const Syncline&) = delete;

    static std::shared_ptr<Syncline> create() { return std::make_shared<Syncline>(); }

    // Configuration; each throws InvalidState "syncline cannot be modified after started."
    // once the run was started.
    Syncline& setContext(const std::shared_ptr<void>& context);
    Syncline& setChainId(int64_t chainId);
    Syncline& setStateFlag(bool flag);
    Syncline& setVerify(bool verify);
    Syncline& setForced(bool forced);
    Syncline& setRetryLeft(int32_t retryLeft);
    Syncline& setFluctuationRatio(float ratio);
    Syncline& setFluctuationCount(int32_t count);
    Syncline& setScope(const std::vector<RecursiveFilePath>& scope);
    Syncline& setBaseline(Baseline* baseline);
    Syncline& setCleanBaseline(bool clean);
    Syncline& setRepositories(Repository* left, Repository* right);
    Syncline& setStateBook(StateBook* stateBook);
    Syncline& setPathRules(const std::vector<PathRulePtr>& rules);
    Syncline& setPolicy(PatchPolicy* policy);
    Syncline& setListener(const Listener& listener);

    // The run must be held by a shared pointer. A second call does nothing.
    void start();
    // Completes an active run with kErrorSyncCancelled "同步已取消.".
    void cancel();
    // Goes on after ResolveFluctuated; ignored unless the run waits for it.
    void confirmFluctuation();
    // What a side's watch reported while the run goes on (its client passes each report on;
    // `all` stands for every path). A side whose names changed while the run listed it, where
    // the run found items gone or new, is listed again where they changed before RESOLVE: a
    // folder renamed during the listing is then seen under both names, as a move, and never as
    // half of one (its old name gone, the new one not yet listed). Reports after SCAN are left
    // to the next run.
    void noteChanges(const std::vector<RecursiveFilePath>& paths, bool all, bool left);
    // Listings again at most, so that a side that never rests still syncs.
    static const int kCatchUpRounds = 3;
    // Reported paths kept at most; more stand for every path, and the run's whole scope is then
    // listed again (once at most).
    static const size_t kMaxNoted = 16384;
    // Progress of a path in this run: 0 not part of it, 1 in progress, 2 failed, 3 done.
    int queryPath(const FilePath& path);
    // The oldest result not yet fetched; null when none.
    std::shared_ptr<_patch_result> popResult();
    // Stops the loop thread: no event is delivered afterwards. Waits for a delivery in
    // progress unless called on the loop thread itself.
    void stop();

    // Read-only record.
    int64_t getId() override { return id_; }
    int64_t getChainId() override { return chainId_; }
    void* getContext() override { return context_.get(); }
    int64_t getStartTime() override { return startTime_; }
    bool getStateFlag() override { return stateFlag_; }
    bool isForced() override { return forced_; }
    bool isVerify() override { return verify_; }
    int32_t getRetryLeft() override { return retryLeft_; }
    bool isStarted() override { return started_.load(); }
    bool isActive() override { return active_.load(); }
    bool isCancelled() override { return cancelled_.load(); }
    int32_t getPhase() override { return phase_.load(); }
    const std::vector<RecursiveFilePath>& getScope() override { return scope_; }
    int32_t getCounters(SyncCounters* counters) override;
    const _repo_init_status& getLeftInitStatus() override { return leftInitStatus_; }
    const _repo_init_status& getRightInitStatus() override { return rightInitStatus_; }
    const std::vector<DiffInfoPtr>& getLeftDiffs() override { return leftDiffs_; }
    const std::vector<DiffInfoPtr>& getRightDiffs() override { return rightDiffs_; }
    const _diff_status& getLeftScanStatus() override { return leftScanStatus_; }
    const _diff_status& getRightScanStatus() override { return rightScanStatus_; }
    const SyncFluctuation& getFluctuation() override { return fluctuation_; }
    const std::vector<PatchPtr>& getPatches() override { return patches_; }
    std::list<PatchPtr> getPendingPatches() override;
    PatchStatusMap getPatchStatuses() override;
    PatchResultMap getPatchResults() override;
    void withPatchResults(const std::function<void(const PatchResultMap&)>& visit) override;
    _patch_status getLastPatchStatus() override;
    _patch_result getLastPatchResult() override;
    Error getResult() override;

    bool isCleanBaseline() const { return cleanBaseline_; }
    float fluctuationRatio() const { return fluctuationRatio_; }
    int32_t fluctuationCount() const { return fluctuationCount_; }
    // Failed paths of this run with their errors.
    std::map<FilePath, Error, FilePathLess> getFailures();

    // Stage of a patch in APPLY: 0 file removals, folder creations and renames, folder
    // keep-both; 2 folder removals and erasures; 1 everything else.
    static int stageOf(const PatchPtr& patch);

private:
    // Holds the run's lock for a scope, counting the holds of the owning thread.
    class Lock {
    public:
        explicit Lock(Syncline& run) : run_(run) { run_.lock(); }
        ~Lock() { run_.unlock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        Syncline& run_;
    };
    void lock();
    void unlock();
    void assertNotStarted();
    bool onLoopThread() const;

    void handleMessage(const Message& message);
    // Ends the run with what a throwing phase step threw.
    void failStep(const std::wstring& what);
    void emit(Event event, bool queued = false);
    // An event whose listener reads the latest status (a scan side's, the last patch's): from
    // another thread, at most one is queued at a time, and it delivers the status as it is when
    // the loop comes to it, however many reports came meanwhile.
    void emitLatest(Event event);
    std::atomic<bool>& latestQueued(Event event);
    void deliver(Event event);
    // Releases the run's lock around an emission and takes it again.
    void emitUnlocked(Event event);

    void doInit();
    void onInitStatus(const _repo_init_status& status, bool left);
    void onInitResult(const _repo_init_result& result, bool left);
    void doScan();
    void cleanBaselineUnsafe();
    void onScanStatus(const _diff_status& status, bool left);
    void onScanResult(const _diff_result& result, bool left);
    // The end of SCAN, once every listing has ended: listings again where a side changed while
    // it was listed (catchUpUnsafe, true when some were asked for), else RESOLVE.
    void scansEndedUnsafe();
    bool catchUpUnsafe();
    // A listing again replaces what the side's first listing found within its paths.
    void onRescanResult(const _diff_result& result, bool left,
                        const std::vector<RecursiveFilePath>& where);
    // Items a scan could not describe fail alone: each is recorded as a failed path with a
    // result of its own, and no patch at or below one of them is applied in this run.
    void recordItemFailuresUnsafe(const std::vector<_diff_item_failure>& failures, bool left);
    void holdBackFailedItemsUnsafe();
    // The outcome of a run that ends with nothing (more) to apply: `text` with code 0, unless
    // a path failed.
    Error quietOutcomeUnsafe(const wchar_t* text) const;
    void doResolve();
    // Resolves the differences found so far into patches and checks the change's size.
    void resolve();
    bool checkFluctuationUnsafe();
    // A large change found in a run that listed part of the folder is looked at again over the
    // whole of each side it comes from before the user is asked: a rename may have taken the
    // items the run found gone to a name it did not list. True when listings were asked for;
    // RESOLVE starts again once they end.
    bool listWholeBeforeAskingUnsafe();
    void afterResolve();
    void complete(const Error& error);

    // APPLY.
    void doApply(bool first);
    void onPatchStatus(const _patch_status& status);
    void onPatchResult(const _patch_result& result);
    void failPatchForDepend(const PatchPtr& patch);
    void countStage(const PatchPtr& patch, int delta);
    void updateLeafMode();
    int waitsForParent(const PatchPtr& patch);
    int waitsForChildren(const PatchPtr& patch);
    void putState(const FilePath& path, int value);
    static std::vector<FilePath> ancestorsOf(const FilePath& path);

    std::wstring tag() const;

    // Members.
    const int64_t id_;
    int64_t chainId_;
    std::shared_ptr<void> context_;
    int64_t startTime_ = 0;
    bool stateFlag_ = false;
    bool verify_ = false;
    bool forced_ = false;
    bool cleanBaseline_ = false;
    int32_t retryLeft_ = 0;
    float fluctuationRatio_ = 1.1f;
    int32_t fluctuationCount_ = 2147483647;
    Baseline* baseline_ = nullptr;
    Baseline* workingCopy_ = nullptr;
    Repository* left_ = nullptr;
    Repository* right_ = nullptr;
    StateBook* stateBook_ = nullptr;
    std::vector<RecursiveFilePath> scope_;
    PathFilter pathFilter_;
    PatchPolicy* policy_ = nullptr;
    std::shared_ptr<Listener> listener_;
    _repo_init_status leftInitStatus_, rightInitStatus_;
    InitFuture leftInit_, rightInit_;
    int32_t initDone_ = 0;
    std::vector<DiffInfoPtr> leftDiffs_, rightDiffs_;
    int32_t leftDiffCount_ = 0, rightDiffCount_ = 0;  // found by the scans, kept past the lists
    DiffFuture leftScan_, rightScan_;
    _diff_status leftScanStatus_, rightScanStatus_;
    int32_t scanDone_ = 0;
    // What the sides' watches reported since the run started (0 left, 1 right), until RESOLVE.
    struct Noted {
        std::map<FilePath, int32_t, FilePathLess> paths;  // with the depth below each
        bool all = false;
        bool empty() const { return !all && paths.empty(); }
    };
    std::mutex notedMutex_;
    Noted noted_[2];      // notedMutex_
    bool noting_ = true;  // notedMutex_
    int32_t catchUpRounds_ = 0;
    bool listedWhole_ = false;  // listWholeBeforeAskingUnsafe was asked
    int32_t rescans_ = 0;       // listings again not yet ended, plus one while they are asked for
    PathSet excludedPaths_;
    PathSet failedItems_;  // items the scans could not describe
    std::vector<PatchPtr> patches_;
    PatchResolve resolver_;
    SyncFluctuation fluctuation_;
    bool waitingConfirm_ = false;
    int32_t leafMode_ = 255;
    int32_t stageCounts_[3] = {0, 0, 0};  // pending and running patches per stage
    std::map<FilePath, PathProgress, FilePathLess> pathProgress_;
    std::list<PatchPtr> pending_;
    // Written under the run's lock and statusMutex_, so that a status report can tell a
    // running patch from a finished one under statusMutex_ alone.
    std::map<PatchPtr, PatchApplierPtr> appliers_;
    std::map<FilePath, Error, FilePathLess> failures_;
    // Every applier reports its progress through onPatchStatus from its own thread, up to fifty
    // at once and several times per file: the statuses have a lock of their own, so that a
    // report neither waits for a dispatch step holding the run's lock nor holds up one.
    std::mutex statusMutex_;
    PatchStatusMap statuses_;  // statusMutex_: the running patches' last reports
    // The last report of every ended patch, kept small (a run may end 100,000 of them):
    // statuses_ holds a report only while its patch runs.
    struct EndedStatus {
        PatchPtr patch;
        int64_t currSize;
        int64_t totalSize;
        double speed;
        int32_t role;
        int32_t action;
    };
    std::vector<EndedStatus> endedStatuses_;       // statusMutex_
    std::map<PatchPtr, std::wstring> endedTexts_;  // statusMutex_: non-empty only
    _patch_status lastStatus_;                     // statusMutex_
    // Moves a running patch's report from statuses_ to the ended ones; under statusMutex_.
    void endStatusUnsafe(const PatchPtr& patch);
    PatchResultMap results_;
    _patch_result lastResult_;
    std::deque<std::shared_ptr<_patch_result>> resultQueue_;
    std::atomic<bool> started_{false};
    std::atomic<bool> active_{false};
    std::atomic<bool> cancelled_{false};
    std::atomic<int32_t> phase_{0};
    Error result_;
    LoopThread loopThread_;
    std::shared_ptr<Handler> handler_;
    // The handler, set once by start before anything can emit: events from the appliers'
    // threads are posted through it without the run's lock.
    std::atomic<Handler*> poster_{nullptr};
    // Whether a message 40 is queued and not yet handled: results arriving together post one
    // continuation without looking through the queue. Cleared by the dispatch step under the
    // run's lock; set by a result after it has recorded itself under that lock.
    std::atomic<bool> applyPosted_{false};
    // Whether an emitLatest event of the kind is queued: scan left, scan right, patch status.
    std::atomic<bool> latestQueued_[3] = {{false}, {false}, {false}};
    bool completeDelivered_ = false;  // loop thread only
    std::recursive_mutex mutex_;
    int lockDepth_ = 0;  // holds of the mutex by its current owner
};
using SynclinePtr = std::shared_ptr<Syncline>;

}  // namespace kalder
