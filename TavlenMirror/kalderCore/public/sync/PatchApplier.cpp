/*
 * Carries the state shared by all appliers from creation to a single outcome. After create picks
 * the class, apply enters its onApply, whose steps chain repository operations, report through
 * reportStatus and end in finish, directly or by way of finishWithEntry or finishWithRemoval.
 * Whichever of finish and cancel first sets done_ under the mutex decides the result; the other
 * then does nothing. Delegates are called after the locked block, so their code doesn't run under
 * the lock taken here.
 */
#include "kalderCore/public/sync/PatchApplier.h"

#include <string>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Appliers.h"
#include "kalderCore/public/sync/KeepBothApplier.h"
#include "kalderCore/public/sync/RepoTasks.h"

namespace kalder {

std::shared_ptr<PatchApplierImpl> PatchApplierImpl::create(
    const PatchPtr& patch, Baseline* baseline, Repository* left, Repository* right,
    PatchPolicy* policy, const PatchResultDelegate& resultDelegate,
    const PatchStatusDelegate& statusDelegate) {
    std::shared_ptr<PatchApplierImpl> applier;
    // The side is tested before the operation, so a baseline patch is accepted whatever its
    // operation.
    if (patch->side == Both) {
        applier.reset(new BaselinePatchApplier(patch, baseline, left, right, policy));
    } else {
        switch (patch->operation) {
            case '#':
                applier.reset(new KeepBothPatchApplier(patch, baseline, left, right, policy));
                break;
            case '+':
                applier.reset(new RepoUpdatePatchApplier(patch, baseline, left, right, policy));
                break;
            case '-':
                applier.reset(new RepoRemovePatchApplier(patch, baseline, left, right, policy));
                break;
            case '=':
                applier.reset(new RepoErasePatchApplier(patch, baseline, left, right, policy));
                break;
            case '^':
                applier.reset(new ReplacePatchApplier(patch, baseline, left, right, policy));
                break;
            case '~':
                applier.reset(new RepoRenamePatchApplier(patch, baseline, left, right, policy));
                break;
            default:
                throw InvalidState("unknown patch operation: " +
                                   toUtf8(std::wstring(1, static_cast<wchar_t>(patch->operation))));
        }
    }
    applier->setStatus(0, 0);  // no delegate yet: nobody is told
    // Set before the applier is handed out and not changed afterwards, which is why finish and
    // reportStatus may read the pointers without the mutex. An empty delegate leaves its pointer
    // null.
    if (resultDelegate) applier->resultDelegate_.reset(new PatchResultDelegate(resultDelegate));
    if (statusDelegate) applier->statusDelegate_.reset(new PatchStatusDelegate(statusDelegate));
    return applier;
}

PatchApplierImpl::PatchApplierImpl(const PatchPtr& patch, Baseline* baseline, Repository* left,
                                   Repository* right, PatchPolicy* policy)
    : patch_(patch), baseline_(baseline), left_(left), right_(right), policy_(policy) {
    status_.patch = patch;
}

PatchApplierImpl::~PatchApplierImpl() = default;

void PatchApplierImpl::apply() {
    bool done;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        done = done_.load();
    }
    // Runs outside the mutex. A cancel that slips in after the check has already swapped in the
    // inert repositories and baseline, and done_ makes later reports and finishes return early.
    if (!done) onApply();
}

void PatchApplierImpl::cancel() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (done_.load()) return;
        // Swapped before done_ is set, so a step that sees done_ without taking the mutex can't
        // load the real pointers afterwards.
        baseline_.store(BaselineFake::instance());
        left_.store(nullRepository());
        right_.store(nullRepository());
        done_.store(true);
        _patch_result r;
        r.patch = patch_;
        r.error.set(kErrorItemOperation, builtinString(kTextCancelled));
        // Role and action come from the last accepted status, so the result tells which step was
        // interrupted.
        r.role = status_.role;
        r.action = status_.action;
        r.finishTime = currentTimeMillis();
        result_ = r;
    }
    onCancel();
}

// The futures are copied under the mutex but cancelled outside it, so that whatever cancelling
// sets off doesn't run while the lock is held.
void PatchApplierImpl::onCancel() {
    AccessFuture pending[2];
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        pending[0] = kept_[0];
        pending[1] = kept_[1];
    }
    for (const AccessFuture& f : pending)
        if (f.valid()) f.cancel();
}

_patch_result PatchApplierImpl::result() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return result_;
}

_patch_status PatchApplierImpl::status() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return status_;
}

void PatchApplierImpl::finish(const Error& error) {
    _patch_result r;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (done_.load()) return;
        // Set before fillResult, so an override that reports a status or calls withBaseline from
        // there gets nothing done. The override runs under the mutex and must not call delegates
        // itself.
        done_.store(true);
        r.patch = patch_;
        r.error = error;
        r.role = status_.role;
        r.action = status_.action;
        r.finishTime = currentTimeMillis();
        fillResult(r);
        result_ = r;
    }
    if (resultDelegate_) (*resultDelegate_)(r);
}

void PatchApplierImpl::setStatus(int role, int action) {
    reportStatus(_patch_status(patch_, role, action));
}

void PatchApplierImpl::reportStatus(const _patch_status& status) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Late progress is dropped, which keeps status_ in line with the role and action stored in
        // the result.
        if (done_.load()) return;
        status_ = status;
    }
    if (statusDelegate_) (*statusDelegate_)(status);
}

void PatchApplierImpl::onAccessStatus(int role, int action, const _repo_access_status& s) {
    _patch_status status(patch_, role, action);
    status.currSize = s.done;
    status.totalSize = s.total;
    status.speed = s.extra;
    status.desc = s.text;
    reportStatus(status);
}

// fromSides takes the left part first, so a right patch swaps its arguments: entryOf(a, b) becomes
// fromSides(b, a).
BaselineEntryPtr PatchApplierImpl::entryOf(const FileInfoPtr& sideInfo,
                                           const FileInfoPtr& otherInfo) const {
    return side() == Left ? BaseFileInfo::fromSides(sideInfo, otherInfo)
                          : BaseFileInfo::fromSides(otherInfo, sideInfo);
}

// When the source allows it, the content is borrowed from the opposite repository instead of being
// pulled. The borrowed body goes into a checking puller together with the item's digest, and the
// plain puller stays behind it as the fallback that pullFallback can turn to. Without a body, the
// plain puller is used directly.
PullerPtr PatchApplierImpl::makePuller(Repository* source, const FileInfoPtr& item) {
    PullerPtr puller = RepoFilePuller::create(source, item);
    if (!source->allowBorrow(item)) return puller;
    Repository* lender = source == left_.load() ? right_.load() : left_.load();
    FileBodyPtr body = lender->borrow(item);
    if (body) {
        auto check = CheckFilePuller::create(body, item->digest());
        check->setFallback(puller);
        return check;
    }
    KD_LOGI("kd.DiskLib", L"BORROW > " << item->path() << L" failed.");
    return puller;
}

FileView* PatchApplierImpl::viewOf(Baseline& baseline) const {
    return side() == Left ? baseline.rightView() : baseline.leftView();
}

// The error is collected inside withBaseline but finish is called after it returns, because finish
// reaches the result delegate, which must not run under the mutex. If the applier was already
// done, neither the entry nor an outcome is recorded.
void PatchApplierImpl::finishWithEntry(const BaselineEntryPtr& entry) {
    Error error;
    if (withBaseline([&](Baseline& b) { b.put(entry, error); })) finish(error);
}

void PatchApplierImpl::finishWithRemoval(const FilePath& path) {
    Error error;
    if (withBaseline([&](Baseline& b) { b.remove(path, error); })) finish(error);
}

PatchPolicy* PatchApplierImpl::policy() const {
    return policy_ ? policy_ : PatchPolicy::defaultPolicy();
}

// A new future replaces the one in its slot, so operations pending at the same time need different
// slots or onCancel reaches only the later one.
void PatchApplierImpl::keep(int slot, const AccessFuture& future) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    kept_[slot] = future;
}

// The unlocked read is only an early exit; a cancel arriving just after it is still caught by
// finish and withBaseline, which check again under the mutex.
bool PatchApplierImpl::proceed(const _repo_access_result& r) {
    if (done_.load()) return false;
    if (r.error.code() != 0) {
        finish(r.error);
        return false;
    }
    return true;
}

}  // namespace kalder
