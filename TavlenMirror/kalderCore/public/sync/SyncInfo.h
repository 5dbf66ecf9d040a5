// The read-only record of one sync run, as the client, the history and the sync service see it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Repository.h"
#include "kalderCore/public/sync/Fluctuation.h"
#include "kalderCore/public/sync/Patch.h"

namespace kalder {

// The fluctuation report of a run: the counted destructive changes against the baseline's size.
struct SyncFluctuation {
    Error error;
    int32_t count = 0;
    int32_t total = 0;
    std::vector<PatchPtr> patches;
    std::vector<FluctuationItem> items;  // what the counted patches would do, as said to a person
};

// Sizes of a run's lists, read together under the run's lock.
struct SyncCounters {
    int32_t leftDiffCount = 0;
    int32_t rightDiffCount = 0;
    int32_t patchCount = 0;
    int32_t pendingCount = 0;
    int32_t runningCount = 0;
    int32_t finishedCount = 0;
    int32_t failedPathCount = 0;
};

// Maps keyed by the identity of the shared patch.
using PatchStatusMap = std::map<PatchPtr, _patch_status>;
using PatchResultMap = std::map<PatchPtr, _patch_result>;

// Implemented by the run. What appliers change while the run goes on (the pending list, the
// statuses and results and the run's outcome) is handed out as a copy taken under the run's
// lock; what only the run's own thread writes is handed out by reference.
class SyncInfoStruct {
public:
    virtual ~SyncInfoStruct() = default;
    virtual int64_t getId() = 0;
    virtual int64_t getChainId() = 0;
    virtual void* getContext() = 0;
    virtual int64_t getStartTime() = 0;
    virtual bool getStateFlag() = 0;
    virtual bool isForced() = 0;
    virtual bool isVerify() = 0;
    virtual int32_t getRetryLeft() = 0;
    virtual bool isStarted() = 0;
    virtual bool isActive() = 0;
    virtual bool isCancelled() = 0;
    virtual int32_t getPhase() = 0;
    virtual const std::vector<RecursiveFilePath>& getScope() = 0;
    // Fills the counters when given and answers the phase, both under the run's lock.
    virtual int32_t getCounters(SyncCounters* counters) = 0;
    virtual const _repo_init_status& getLeftInitStatus() = 0;
    virtual const _repo_init_status& getRightInitStatus() = 0;
    // The differences the scans found; a run lets them go once its patches are made (the
    // patches hold what they need of them), while the counters keep their numbers.
    virtual const std::vector<DiffInfoPtr>& getLeftDiffs() = 0;
    virtual const std::vector<DiffInfoPtr>& getRightDiffs() = 0;
    virtual const _diff_status& getLeftScanStatus() = 0;
    virtual const _diff_status& getRightScanStatus() = 0;
    virtual const SyncFluctuation& getFluctuation() = 0;
    virtual const std::vector<PatchPtr>& getPatches() = 0;
    virtual std::list<PatchPtr> getPendingPatches() = 0;
    virtual PatchStatusMap getPatchStatuses() = 0;
    virtual PatchResultMap getPatchResults() = 0;
    // Calls `visit` with the patch results as they are held, without copying them where the
    // record allows: the run holds its lock for the visit, so `visit` must not call back into
    // the run nor wait for a thread that does. The default visits a copy.
    virtual void withPatchResults(const std::function<void(const PatchResultMap&)>& visit) {
        visit(getPatchResults());
    }
    virtual _patch_status getLastPatchStatus() = 0;
    virtual _patch_result getLastPatchResult() = 0;
    virtual Error getResult() = 0;
};
using SyncInfoPtr = std::shared_ptr<SyncInfoStruct>;

}  // namespace kalder
