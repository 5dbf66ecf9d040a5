/*
 * Carries out a single sync patch by bringing the side opposite the patch's own into line and then
 * recording the outcome in the baseline. An applier's onApply picks the first step and queues the
 * repository call through pullWith, chain or writeOn; the result arrives in an after method, which
 * starts the next step or finishes the patch. The steps share no saved items: they read them again
 * from patch_, and only puller_ is kept between them. The baseline is rewritten last, so it does
 * not run ahead of the repositories. A baseline-only patch skips the repositories and finishes at
 * once.
 */
#include "kalderCore/public/sync/Appliers.h"

#include <vector>

#include "kalderCore/public/sync/RepoTasks.h"

namespace kalder {

// The extern declaration in the header gives this constant external linkage; without that include
// a const at namespace scope would be local to this source file.
const wchar_t* const kDeletedItemText = L"已删除的文件（夹）";

namespace {

Error invalidPathError(const FilePath& path) {
    Error e;
    KD_RAISE(e, kErrorInvalidPath, L"无效路径：" + quotePath(path.wstring()));
    return e;
}

// The permission bits its side keeps for an item; -1 for none.
int32_t modeOf(const FileInfoPtr& info) { return info && info->meta() ? info->meta()->mode() : -1; }

}  // namespace

// ---- update -----------------------------------------------------------------------------

void RepoUpdatePatchApplier::onApply() {
    const FileInfoPtr e = presentOfSide();
    const FileInfoPtr d = patch_->presentOf(other());
    if (!e) return finish(invalidPathError(patch_->path()));
    // Nothing needs copying when this is 0, so normally just the baseline entry is written. Folder
    // modes are the exception: 493 here against 420 there still goes through writeOn, while -1
    // here leaves the other side's bits alone.
    if (PatchInfoStruct::conflictKind(e, d) == 0) {
        // Two folders whose permission bits differ: the other side's folder takes this side's.
        if (e->type() == kTypeFolder && modeOf(e) >= 0 && modeOf(e) != modeOf(d))
            return writeOn(1, other(), false, e->path(), d, nullptr,
                           &RepoUpdatePatchApplier::afterPush, e);
        setStatus(Both, writeAction(e));
        return finishWithEntry(entryOf(e, d));
    }
    if (e->type() == kTypeFile) {
        // The puller is a member because fallback needs it again after this method has returned.
        pullWith(0, side(), puller_, makePuller(repoOf(side()), e),
                 &RepoUpdatePatchApplier::afterPull);
    } else if (d) {
        // Something else stands where the folder goes: it is removed first.
        setStatus(other(), FileAction::Remove);
        // The lambda takes copies of o and d, as it may run after this method has returned.
        Repository* o = repoOf(other());
        chain(0, guardedAccess([o, d]() { return o->remove(d); }),
              &RepoUpdatePatchApplier::afterPull);
    } else {
        // A folder has no content to fetch and nothing is in its way, so an empty result leads
        // straight to the write.
        afterPull(_repo_access_result());
    }
}

// Reached after a pull, after a removal, or directly for a new folder. A result that comes in when
// the patch has already ended is dropped.
void RepoUpdatePatchApplier::afterPull(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return fallback(r.error);
    const FileInfoPtr e = presentOfSide();
    writeOn(1, other(), e->type() == kTypeFile, e->path(), patch_->presentOf(other()), r.body,
            &RepoUpdatePatchApplier::afterPush, e);
}

void RepoUpdatePatchApplier::afterPush(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return fallback(r.error);
    const FileInfoPtr e = presentOfSide();
    setStatus(Both, writeAction(e));
    // The entry pairs this side's item with the info the write returned, because the patch still
    // describes the other side as it was before.
    finishWithEntry(entryOf(e, r.info));
}

void RepoUpdatePatchApplier::fallback(const Error& error) {
    // Failed writes come here as well as failed pulls. If pullFallback takes over, afterPull
    // receives the new result and the write is tried again; if it returns false, the patch ends
    // with the error at hand.
    if (!pullFallback(0, side(), puller_, &RepoUpdatePatchApplier::afterPull)) finish(error);
}

// ---- replace ----------------------------------------------------------------------------

void ReplacePatchApplier::onApply() {
    const FileInfoPtr d = patch_->presentOf(other());
    // Both items are required: one is the source, the other is what gets removed.
    if (!presentOfSide() || !d) return finish(invalidPathError(patch_->path()));
    setStatus(other(), FileAction::Remove);
    Repository* o = repoOf(other());
    chain(0, guardedAccess([o, d]() { return o->remove(d); }), &ReplacePatchApplier::afterRemove);
}

// Unlike the update applier, this chain has no fallback; proceed alone decides whether it goes on.
void ReplacePatchApplier::afterRemove(const _repo_access_result& r) {
    if (!proceed(r)) return;
    const FileInfoPtr e = presentOfSide();
    if (e->type() == kTypeFile) {
        pullWith(0, side(), puller_, makePuller(repoOf(side()), e),
                 &ReplacePatchApplier::afterPull);
    } else {
        afterPull(_repo_access_result());
    }
}

void ReplacePatchApplier::afterPull(const _repo_access_result& r) {
    if (!proceed(r)) return;
    const FileInfoPtr e = presentOfSide();
    // Nothing may stand at the path any more: no expected item.
    writeOn(0, other(), e->type() == kTypeFile, e->path(), nullptr, r.body,
            &ReplacePatchApplier::afterPush, e);
}

void ReplacePatchApplier::afterPush(const _repo_access_result& r) {
    if (!proceed(r)) return;
    const FileInfoPtr e = presentOfSide();
    setStatus(Both, writeAction(e));
    finishWithEntry(entryOf(e, r.info));
}

// ---- baseline ---------------------------------------------------------------------------

void BaselinePatchApplier::onApply() {
    if (patch_->operation == '+') {
        setStatus(Both, patch_->type() == kTypeFile ? FileAction::Push : FileAction::MakeDir);
        BaselineEntryPtr entry = BaseFileInfo::fromSides(patch_->leftPresent, patch_->rightPresent);
        // fromSides can yield no entry, and then nothing is written to the baseline.
        if (!entry) return finish(invalidPathError(patch_->path()));
        finishWithEntry(entry);
    } else {
        setStatus(Both, FileAction::Remove);
        finishWithRemoval(patch_->path());
    }
}

// ---- remove -----------------------------------------------------------------------------

void RepoRemovePatchApplier::onApply() {
    FileInfoPtr item = patch_->originOf(other());
    const FilePath path = patch_->path();
    // The baseline is consulted only when the patch does not carry the other side's item.
    if (!item && !withBaseline([&](Baseline& b) { item = viewOf(b)->find(path); })) return;
    setStatus(other(), FileAction::Remove);
    if (!item) {
        Error error;
        error.set(999, kDeletedItemText);
        return finish(error);
    }
    Repository* o = repoOf(other());
    chain(0, guardedAccess([o, item]() { return o->remove(item); }),
          &RepoRemovePatchApplier::afterRemove);
}

void RepoRemovePatchApplier::afterRemove(const _repo_access_result& r) {
    if (!proceed(r)) return;
    setStatus(Both, FileAction::Remove);
    finishWithRemoval(patch_->path());
}

// ---- erase ------------------------------------------------------------------------------

void RepoErasePatchApplier::onApply() {
    FileInfoPtr item = patch_->originOf(other());
    const FilePath path = patch_->path();
    // The view goes to the repository's task, which keeps the copy alive from when it is
    // queued; until then `hold` does.
    FileView* v = nullptr;
    std::shared_ptr<const void> hold;
    if (!withBaseline([&](Baseline& b) {
            v = viewOf(b);
            // v is a raw pointer, so the hold is taken while the baseline is still being accessed.
            hold = v->keepAlive();
            if (!item) item = v->find(path);
        }))
        return;
    setStatus(other(), FileAction::Erase);
    if (!item) {
        // Nothing of the other side to erase: as the remove applier answers.
        Error error;
        error.set(999, kDeletedItemText);
        return finish(error);
    }
    Repository* o = repoOf(other());
    chain(0, guardedAccess([o, item, v]() { return o->erase(item, v); }),
          &RepoErasePatchApplier::afterErase);
}

void RepoErasePatchApplier::afterErase(const _repo_access_result& r) {
    if (!proceed(r)) return;
    setStatus(Both, FileAction::Erase);
    const FilePath path = patch_->path();
    Error error;
    const bool written = withBaseline([&](Baseline& b) {
        std::vector<BaselineEntryPtr> entries;
        // The entries are collected first, so that the removals do not alter what is being listed.
        b.listChildren(path, entries, true);
        for (const BaselineEntryPtr& entry : entries) {
            b.remove(entry->path, error);
            // This leaves only the lambda; error lives outside it and reaches finish below.
            if (error.code() != 0) return;
        }
        b.remove(path, error);
    });
    if (written) finish(error);
}

// ---- rename -----------------------------------------------------------------------------

void RepoRenamePatchApplier::onApply() {
    const FileInfoPtr oldInfo = originOfSide();
    const FileInfoPtr newInfo = presentOfSide();
    setStatus(other(), FileAction::Rename);
    const FilePath oldPath = oldInfo ? oldInfo->path() : FilePath::UNKNOWN;
    FileInfoPtr item;
    // With either info missing, the lookup is skipped and item stays null, so the check below
    // covers that case and an old path unknown to the baseline alike.
    if (oldInfo && newInfo && !withBaseline([&](Baseline& b) { item = viewOf(b)->find(oldPath); }))
        return;
    if (!item) return finish(invalidPathError(oldPath));
    Repository* o = repoOf(other());
    // newInfo is set here, since item is only looked up when both infos exist.
    const FilePath newPath = newInfo->path();
    chain(0, guardedAccess([o, item, newPath]() { return o->rename(item, newPath, 0); }),
          &RepoRenamePatchApplier::afterRename);
}

void RepoRenamePatchApplier::afterRename(const _repo_access_result& r) {
    if (!proceed(r)) return;
    setStatus(Both, FileAction::Rename);
    const FileInfoPtr oldInfo = originOfSide();
    const FileInfoPtr newInfo = presentOfSide();
    const FilePath oldPath = oldInfo->path();
    const FilePath newPath = newInfo->path();
    const BaselineEntryPtr newEntry = entryOf(newInfo, r.info);
    Error error;
    bool outside = false;  // an entry listed below the old path is not below it
    FilePath outsidePath;
    const bool written = withBaseline([&](Baseline& b) {
        std::vector<BaselineEntryPtr> entries;
        b.listChildren(oldPath, entries, true);
        for (const BaselineEntryPtr& entry : entries) {
            b.remove(entry->path, error);
            if (error.code() != 0) return;
            // Moving a/b to c turns the entry a/b/x/1.txt into the rest x/1.txt, which is put back
            // as c/x/1.txt with its size, digest and both sides' metadata unchanged.
            const FilePath rest = entry->path.relativeTo(oldPath);
            if (rest.empty() || rest == FilePath::UNKNOWN) {
                outside = true;
                outsidePath = entry->path;
                return;
            }
            b.put(BaseFileInfo::create(newPath / rest, entry->type, entry->size, entry->digest,
                                       entry->leftMeta(), entry->rightMeta()),
                  error);
            if (error.code() != 0) return;
        }
        // A false result without an error code is accepted, and the new entry is still written.
        if (!b.remove(oldPath, error) && error.code() != 0) return;
        b.put(newEntry, error);
    });
    if (!written) return;
    // outside is set only after the error check has passed, so raising here does not hide an
    // earlier baseline error.
    if (outside)
        KD_RAISE(error, kErrorInvalidPath,
                 L"重命名失败：无效路径 " + quotePath(outsidePath.wstring()));
    finish(error);
}

}  // namespace kalder
