/*
 * Carries the patch through a chain of callbacks, each starting the next repository task. The
 * first half renames the other side's item to the copy name, pulls its content, writes it to the
 * patch's side and puts its baseline entry. The second half pulls the patch side's item and writes
 * it at the path that the rename left free, so it must come after the first. A copy name found
 * taken leads back to the rename, whichever side reported it.
 */
#include "kalderCore/public/sync/KeepBothApplier.h"

#include "kalderCore/public/common/CopyName.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "kalderCore/public/sync/RepoTasks.h"

namespace kalder {

void KeepBothPatchApplier::onApply() {
    const FileInfoPtr d = patch_->presentOf(other());
    if (!d || !presentOfSide()) {
        Error error;
        KD_RAISE(error, kErrorInvalidPath, L"无效路径：" + quotePath(patch_->path().wstring()));
        return finish(error);
    }
    setStatus(other(), FileAction::Rename);
    Repository* o = repoOf(other());
    copyName_ = policy()->onResolveRename(o, d->path().fileName());
    copyPath_ = d->path().parentString() / copyName_;
    renamed_ = d;
    // The task captures copies, so it does not depend on members that a later retry changes.
    const FilePath target = copyPath_;
    chain(0, guardedAccess([o, d, target]() { return o->rename(d, target, 0); }),
          &KeepBothPatchApplier::afterRename);
}

bool KeepBothPatchApplier::renameToNextNumber() {
    if (copyNumber_ >= kCopyNumbers) return false;
    ++copyNumber_;
    // The number goes onto the policy's name, not onto the last numbered one, so numbers do not
    // pile up. copyNumber_ starts at 1 and is raised first, so the first retry carries 2.
    copyPath_ = copyPath_.parentString() / numberedCopyName(copyName_, copyNumber_);
    setStatus(other(), FileAction::Rename);
    Repository* o = repoOf(other());
    const FileInfoPtr item = renamed_;
    const FilePath target = copyPath_;
    chain(0, guardedAccess([o, item, target]() { return o->rename(item, target, 0); }),
          &KeepBothPatchApplier::afterRename);
    return true;
}

void KeepBothPatchApplier::afterRename(const _repo_access_result& r) {
    if (isDone()) return;
    if (isNameTaken(r.error) && renameToNextNumber()) return;
    if (!proceed(r)) return;
    const FileInfoPtr d = patch_->presentOf(other());
    if (r.info) {
        copyInfo_ = r.info;
    } else {
        FileInfoFields fields(d);  // the repository told nothing more: the item under its new name
        fields.path = copyPath_;
        copyInfo_ = MutableFileInfo::create(fields);
    }
    if (d->type() == kTypeFile) {
        pullWith(0, other(), copyPuller_, makePuller(repoOf(other()), copyInfo_),
                 &KeepBothPatchApplier::afterCopyPull);
    } else {
        // A folder has no content to pull, so the chain goes on at once with an empty result.
        afterCopyPull(_repo_access_result());
    }
}

void KeepBothPatchApplier::afterCopyPull(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return copyFallback(r.error);
    writeOn(0, side(), patch_->presentOf(other())->type() == kTypeFile, copyPath_, nullptr, r.body,
            &KeepBothPatchApplier::afterCopyPush);
}

void KeepBothPatchApplier::afterCopyPush(const _repo_access_result& r) {
    if (isDone()) return;
    // The name is taken on this side: the copy takes the next number on both.
    if (isNameTaken(r.error)) {
        // The other side's item already bears the refused name, so the next rename must start from
        // copyInfo_ and not from the path in the patch. afterRename then pulls and writes again.
        renamed_ = copyInfo_;
        if (!renameToNextNumber()) finish(r.error);
        return;
    }
    if (r.error.code() != 0) return copyFallback(r.error);
    setStatus(Both, writeAction(copyInfo_));
    // The copy gets its entry before the second half starts, so a failure there comes after the
    // copy is recorded.
    const BaselineEntryPtr entry = entryOf(r.info, copyInfo_);
    Error error;
    bool put = false;
    if (!withBaseline([&](Baseline& b) { put = b.put(entry, error); })) return;
    if (!put || error.code() != 0) return finish(error);
    const FileInfoPtr e = presentOfSide();
    if (e->type() == kTypeFile) {
        pullWith(0, side(), puller_, makePuller(repoOf(side()), e),
                 &KeepBothPatchApplier::afterPull);
    } else {
        afterPull(_repo_access_result());
    }
}

void KeepBothPatchApplier::afterPull(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return ownFallback(r.error);
    // The other side's item left this path with the rename: no expected item.
    const FileInfoPtr e = presentOfSide();
    writeOn(0, other(), e->type() == kTypeFile, e->path(), nullptr, r.body,
            &KeepBothPatchApplier::afterPush);
}

void KeepBothPatchApplier::afterPush(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return ownFallback(r.error);
    const FileInfoPtr e = presentOfSide();
    setStatus(Both, writeAction(e));
    finishWithEntry(entryOf(e, r.info));
}

// Serves a failed pull and a failed write alike: either pullFallback takes over and leads back to
// afterCopyPull, or the error ends the patch.
void KeepBothPatchApplier::copyFallback(const Error& error) {
    if (!pullFallback(0, other(), copyPuller_, &KeepBothPatchApplier::afterCopyPull)) finish(error);
}

void KeepBothPatchApplier::ownFallback(const Error& error) {
    if (!pullFallback(0, side(), puller_, &KeepBothPatchApplier::afterPull)) finish(error);
}

}  // namespace kalder
