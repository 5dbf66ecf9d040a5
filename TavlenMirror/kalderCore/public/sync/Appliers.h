// The appliers of updates ("+"), replacements ("^"), baseline-only patches (side "B"),
// removals ("-"), erasures ("=") and renames ("~").
#pragma once

#include "kalderCore/public/sync/PatchApplier.h"

namespace kalder {

// Brings the other side to the item found on the patch's side.
class RepoUpdatePatchApplier : public PatchApplierImpl {
public:
    RepoUpdatePatchApplier(const PatchPtr& p, Baseline* b, Repository* l, Repository* r,
                           PatchPolicy* pol)
        : PatchApplierImpl(p, b, l, r, pol) {}

protected:
    void onApply() override;

private:
    void afterPull(const _repo_access_result& r);
    void afterPush(const _repo_access_result& r);
    void fallback(const Error& error);
    PullerPtr puller_;
};

// Removes the other side's item and copies the patch side's item in its place.
class ReplacePatchApplier : public PatchApplierImpl {
public:
    ReplacePatchApplier(const PatchPtr& p, Baseline* b, Repository* l, Repository* r,
                        PatchPolicy* pol)
        : PatchApplierImpl(p, b, l, r, pol) {}

protected:
    void onApply() override;

private:
    void afterRemove(const _repo_access_result& r);
    void afterPull(const _repo_access_result& r);
    void afterPush(const _repo_access_result& r);
    PullerPtr puller_;
};

// Writes or removes one baseline entry.
class BaselinePatchApplier : public PatchApplierImpl {
public:
    BaselinePatchApplier(const PatchPtr& p, Baseline* b, Repository* l, Repository* r,
                         PatchPolicy* pol)
        : PatchApplierImpl(p, b, l, r, pol) {}

protected:
    void onApply() override;
};

class RepoRemovePatchApplier : public PatchApplierImpl {
public:
    RepoRemovePatchApplier(const PatchPtr& p, Baseline* b, Repository* l, Repository* r,
                           PatchPolicy* pol)
        : PatchApplierImpl(p, b, l, r, pol) {}

protected:
    void onApply() override;

private:
    void afterRemove(const _repo_access_result& r);
};

// Erases the other side's folder with its content and the baseline entries of its subtree.
class RepoErasePatchApplier : public PatchApplierImpl {
public:
    RepoErasePatchApplier(const PatchPtr& p, Baseline* b, Repository* l, Repository* r,
                          PatchPolicy* pol)
        : PatchApplierImpl(p, b, l, r, pol) {}

protected:
    void onApply() override;

private:
    void afterErase(const _repo_access_result& r);
};

// Renames or moves the other side's item and moves the baseline entries of its subtree.
class RepoRenamePatchApplier : public PatchApplierImpl {
public:
    RepoRenamePatchApplier(const PatchPtr& p, Baseline* b, Repository* l, Repository* r,
                           PatchPolicy* pol)
        : PatchApplierImpl(p, b, l, r, pol) {}

protected:
    void onApply() override;

private:
    void afterRename(const _repo_access_result& r);
};

// Text of the error when the item to remove or erase is unknown on the other side.
extern const wchar_t* const kDeletedItemText;  // "已删除的文件（夹）"

}  // namespace kalder
