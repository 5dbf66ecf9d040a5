// The keep-both applier ("#"): the other side's item becomes a conflict copy on both sides and
// the patch side's item takes the path on both sides. A copy's name taken on either side (by
// another copy made in the same second, or an item of the user's) is tried again with a number.
#pragma once

#include "kalderCore/public/sync/PatchApplier.h"

namespace kalder {

class KeepBothPatchApplier : public PatchApplierImpl {
public:
    KeepBothPatchApplier(const PatchPtr& p, Baseline* b, Repository* l, Repository* r,
                         PatchPolicy* pol)
        : PatchApplierImpl(p, b, l, r, pol) {}

protected:
    void fillResult(_patch_result& result) override { result.copyInfo = copyInfo_; }
    void onApply() override;

private:
    void afterRename(const _repo_access_result& r);
    void afterCopyPull(const _repo_access_result& r);
    void afterCopyPush(const _repo_access_result& r);
    void afterPull(const _repo_access_result& r);
    void afterPush(const _repo_access_result& r);
    void copyFallback(const Error& error);
    void ownFallback(const Error& error);
    // Renames the copy on the other side (renamed_) to the next numbered name; false when every
    // number was tried.
    bool renameToNextNumber();

    PullerPtr puller_;
    PullerPtr copyPuller_;
    FileInfoPtr copyInfo_;
    FilePath copyPath_;
    FilePath copyName_;  // the policy's name of the copy
    int copyNumber_ = 1;  // the number in the copy's name; 1: none
    FileInfoPtr renamed_;  // the item the next rename on the other side takes
};

}  // namespace kalder
