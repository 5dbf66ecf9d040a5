// The sync client of one sync root: owns the work folder with the baseline, the state book and
// the sync history, keeps the path rules, schedules sync runs on its own loop thread (after
// changes, on request, on the automatic full-sync timer, as verification and as retries) and
// relays every run's progress to its virtual callbacks. It is also the conflict policy of its
// runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Handler.h"
#include "kalderCore/public/common/LoopThread.h"
#include "kalderCore/public/common/Repository.h"
#include "kalderCore/public/sync/PatchPolicy.h"
#include "kalderCore/public/sync/PathRules.h"
#include "kalderCore/public/sync/StateBook.h"
#include "kalderCore/public/sync/SyncHistory.h"
#include "kalderCore/public/sync/Syncline.h"

namespace kalder {

class Client : protected PatchPolicy {
public:
    // Codes of the client's loop.
    enum : int64_t {
        MSG_SYNC = 1,         // arg1 verify flag, arg2 retry budget
        MSG_SYNC_FORCED = 2,  // the same, also while paused
        MSG_AUTO_FULL_SYNC = 4,
        MSG_FLUSH_STATE_BOOK = 8,
    };
    // Retry back-off: the delay of a retry is the entry times 5 ms.
    static const int64_t kRetryDelays[11];
    static const int64_t kFlushInterval = 6000;
    // Tests that watch the state book from another process shorten the flush period with
    // TAVLEN_TEST_STATE_BOOK_FLUSH_MS (1 up to kFlushInterval), read when a client is made.
    static int64_t flushIntervalFromEnvironment();
    static const int64_t kAutoSyncBusyDelay = 10000;

    Client();
    // Disposes when that was not done yet.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Initialises a client made by the caller on `root` (its work folder ".kalder" is made
    // there); on failure disposes and deletes it and answers null with `error` set.
    static Client* openInternal(Client* client, const FilePath& root, Repository* left,
                                Repository* right, Error& error);
    // Disposes and deletes; null is ignored.
    static void close(Client* client);

    void initialize(const FilePath& root, Repository* left, Repository* right, Error& error);
    void dispose();

    // Path rules.
    void resetPathRules();
    void addPathRule(const PathRulePtr& rule);
    void setFilterChanged() { filterChanged_.store(true); }

    // The path's record: 20 syncing, 50 failed, 30 synced (the running run first, then the
    // state book, then the baseline), 0 unknown.
    int query(const FilePath& path);
    void confirmInterrupt();
    void resetBaseline(Error& error);
    void clearStateBook();

    // Scheduling.
    void requestSync(bool verify, bool now, bool forced, int budget);
    void syncNow();
    void pause(bool cancel);
    void resume(bool now);
    bool isPaused();
    // 0 no run, 1 a run exists.
    int getRunState();
    void setAutoSyncInterval(int64_t intervalMs, bool now);
    int64_t autoSyncInterval();
    void setRetryLimit(int limit);
    void setFluctuationThreshold(float ratio, int count);
    void cancelRun();
    // Reads each side's quiet after its changes (Differ::syncDelay, raised to `floor`).
    void updateChangeDelay(int64_t floor);

    // The listener given to every run.
    void onSyncEvent(Syncline* run, Syncline::Event event);
    // The change listener on both repositories' scanners.
    void onRepoChanged(const std::vector<RecursiveFilePath>& paths, bool rescanAll, bool left);

    // State, for the sync service and tests.
    SyncHistory* history() { return history_.get(); }
    StateBook* stateBook() { return stateBook_.get(); }
    Baseline* baseline() { return baseline_.get(); }
    const FilePath& workPath() const { return workPath_; }
    // The client's looper (null when disposed); tests replace its clock.
    Looper* looper();
    SynclinePtr currentRun();
    std::map<FilePath, int32_t, FilePathLess> pendingPaths();
    // The local changes noted since the last run began, which no run has taken up yet: how many
    // paths, -1 when the whole folder is to be listed again, 0 for none.  The drive's changes
    // are not among them: it reports the folders that changed, this client's own uploads too.
    int32_t localChangesWaiting();
    // The changes on either side that no run has taken up yet: localChangesWaiting(), or -1
    // when the drive has also reported a change since the last run began.  The drive names the
    // folders that changed, not the items, so their number is not known.  A report that the
    // drive's side marks as the echo of this client's own commits (RecursiveFilePath::echo)
    // waits for nothing; any other report, and a request to list everything, is counted.
    int32_t changesWaiting();
    std::vector<PathRulePtr> pathRules();
    // The local side's quiet: what a local change waits, and what requests that follow no
    // change wait (a resume, the verification after a run).
    int64_t changeDelay();
    // The quiet after a change of one side (left the local side, right the cloud side).
    int64_t sideDelay(bool left);
    bool isDisposed();

    // The policy of the client's runs (the client's own answers).
    PatchPolicy* asPolicy() { return this; }

protected:
    // PatchPolicy; called under the run's lock, so none of them takes the client's lock.
    Solution onResolveConflict(Conflict kind, const FileInfoPtr& left,
                               const FileInfoPtr& right) override;
    FilePath onResolveRename(Repository* repo, const FilePath& name) override;
    int resolveFlags() override { return runResolveFlags_.load(); }
    PathSet getLockedPaths(bool left) override { return PathSet(); }

    // Callbacks; the defaults do nothing unless said otherwise. They run with the client's
    // lock held.
    virtual void onInitialize(Error& error) {}
    virtual void onDispose() {}
    virtual void onSyncStart(const SyncInfoPtr& run) {}
    virtual void onSyncComplete(const SyncInfoPtr& run) {}
    virtual void onInitStart() {}
    virtual void onInitUpdate(const _repo_init_status& status, bool left) {}
    virtual void onInitComplete(const Error& error) {}
    virtual void onScanStart() {}
    virtual void onScanUpdate(const _diff_status& status, bool left) {}
    // Confirms, so that the run goes on.
    virtual void onResolveFluctuated(const SyncFluctuation& fluctuation);
    virtual void onScanComplete(const Error& error, const std::vector<DiffInfoPtr>& left,
                                const std::vector<DiffInfoPtr>& right) {}
    virtual void onResolveStart() {}
    // The default policy's answers.
    virtual Solution decideConflict(Conflict kind, const FileInfoPtr& left,
                                    const FileInfoPtr& right);
    virtual FilePath nameConflictCopy(Repository* repo, const FilePath& name);
    virtual void onResolveComplete(const Error& error, const std::vector<PatchPtr>& patches) {}
    virtual void onApplyStart() {}
    virtual void onApplyUpdate(const _patch_status& status) {}
    virtual void onApplyOne(const _patch_result& result) {}
    // The run's results stay with the run (SyncInfoStruct::withPatchResults): a copy of every
    // one of them would come at the moment the run's memory is highest.
    virtual void onApplyComplete(const Error& error) {}

    void handleMessage(const Message& message);
    void startSync(const std::vector<RecursiveFilePath>& requests, bool verify, bool forced,
                   int budget);
    void onSyncFinished(const SynclinePtr& run);
    void scheduleRetry(int remaining);
    void settlePending(const SynclinePtr& run);
    // requestSync with the delay given.
    void requestSyncAfter(bool verify, bool forced, int budget, int64_t delayMs);

private:
    // Passes change notifications on while the client lives; closing it waits for a
    // notification in progress.
    struct ListenerGate {
        std::mutex mutex;
        Client* client = nullptr;
    };

    // False when the caller must dispose (the error is set).
    bool initializeLocked(const FilePath& root, Repository* left, Repository* right, Error& error);
    int64_t nowMillis();
    // Restarts the quiet of the side's changes; callers hold mutex_.
    void noteChange(bool left);
    // How long until the quiet of both sides' last changes has ended (0 when it has).
    int64_t quietLeft();
    // The delay of the verification that follows a successful run.
    int64_t followUpDelay();
    // A sync request, a retry too, is queued. Callers hold mutex_.
    bool syncQueued();
    // A run is under way, or a request other than a retry has asked for one. Callers hold mutex_.
    bool runAskedFor();
    // The budget left to the retry of a failed run.
    int retryBudgetAfter(const SynclinePtr& run);
    void post(int64_t what, int64_t arg1 = 0, int64_t arg2 = 0, int64_t delayMs = 0);
    void removeQueued(int64_t what);
    // Removes the queued messages of the codes `whats` and posts `what`, except that a queued
    // equal message is kept and moved to the new due time.
    void replaceQueued(std::initializer_list<int64_t> whats, int64_t what, int64_t arg1,
                       int64_t arg2, int64_t delayMs);

    std::unique_ptr<LoopThread> loopThread_;
    std::unique_ptr<Handler> handler_;
    std::unique_ptr<Baseline> baseline_;
    Repository* leftRepo_ = nullptr;
    Repository* rightRepo_ = nullptr;
    FilePath workPath_;
    std::unique_ptr<StateBook> stateBook_;
    std::unique_ptr<SyncHistory> history_;
    PathFilter filter_;
    int64_t changeDelay_ = 0;
    // Per side (0 left, 1 right): the quiet after its changes, when the quiet of its last change
    // ends on the loop's clock, and the notification count of that change. A change the drive
    // reports is whole once reported, while a local file may still be being written: a drive
    // change waits its own short quiet, but never ends the local side's early.
    int64_t sideDelay_[2] = {0, 0};
    int64_t quietUntil_[2] = {0, 0};
    uint64_t sideNoted_[2] = {0, 0};
    int32_t retryLimit_ = 0;
    const int32_t defaultResolveFlags_;
    float fluctuationRatio_ = 1.1f;
    int32_t fluctuationCount_ = 2147483647;
    bool fluctuationSet_ = false;
    std::atomic<bool> filterChanged_{false};
    ListenerHandle leftListener_, rightListener_;
    std::shared_ptr<ListenerGate> gate_;
    std::map<FilePath, int32_t, FilePathLess> pendingPaths_;
    // When each pending path was last notified (a count of notifications), and the count when
    // the current run started: a run settles only what was notified before it began, since a
    // change that lands after the run scanned its path is not in what the run saw.
    std::map<FilePath, uint64_t, FilePathLess> pendingNoted_;
    uint64_t notedCount_ = 0;
    uint64_t runStartNoted_ = 0;
    // The local paths notified since the current or last run started (the root for all).
    PathSet localNoted_;
    // The drive's folders notified since the current or last run started, apart from echoes,
    // and whether the drive asked for everything to be listed again meanwhile.
    PathSet cloudNoted_;
    bool cloudRescanNoted_ = false;
    // A successful run asked for its verification. The request may be replaced by a change's
    // before it is due (the drive reports changes every second or so during a burst), so the
    // next run to start is that verification whatever request starts it: otherwise no run of
    // the burst would settle what it covered, and every run would scan again every path
    // changed since the burst began.
    bool verifyOwed_ = false;
    SynclinePtr currentRun_;
    int64_t retryChainId_ = 0;
    bool paused_ = true;
    int64_t pausedAt_ = 0;
    bool partialSync_ = false;
    bool fullSyncRequested_ = true;
    int64_t autoSyncInterval_ = 0;
    const int64_t flushInterval_;
    std::atomic<int32_t> runResolveFlags_;
    std::recursive_mutex mutex_;
    bool disposing_ = false;
    bool disposed_ = false;
};

}  // namespace kalder
