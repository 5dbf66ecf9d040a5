#include "kalderCore/public/sync/KeepBothApplier.h"

#include "kalderCore/public/sync/FileInfo.h"
#include "kalderCore/public/sync/RepoTasks.h"

namespace kalder {

namespace {

int fileOrDir(const FileInfoPtr& info) { return info && info->type() == 'R' ? FileAction::Push : FileAction::MakeDir; }

}  // namespace

void KeepBothPatchApplier::onApply() {
    const FileInfoPtr d = patch_->presentOf(other());
    if (!d || !presentOfSide()) {
        Error error;
        KD_RAISE(error, 12000000, L"无效路径：" + quotePath(patch_->path().wstring()));
        return finish(error);
    }
    setStatus(other(), FileAction::Rename);
    Repository* o = repoOf(other());
    copyPath_ = d->path().parentString() / policy()->onResolveRename(o, d->path().fileName());
    const FilePath target = copyPath_;
    chain(0, guardedAccess([o, d, target]() { return o->rename(d, target, 0); }), &KeepBothPatchApplier::afterRename);
}

void KeepBothPatchApplier::afterRename(const _repo_access_result& r) {
    if (!proceed(r)) return;
    const FileInfoPtr d = patch_->presentOf(other());
    if (r.info) {
        copyInfo_ = r.info;
    } else {
        FileInfoFields fields(d);  // the repository told nothing more: the item under its new name
        fields.path = copyPath_;
        copyInfo_ = MutableFileInfo::create(fields);
    }
    if (d->type() == 'R') {
        setStatus(other(), FileAction::Pull);
        copyPuller_ = makePuller(repoOf(other()), copyInfo_);
        PullerPtr puller = copyPuller_;
        chain(0, puller->pull(), &KeepBothPatchApplier::afterCopyPull, other(), FileAction::Pull);
    } else {
        afterCopyPull(_repo_access_result());
    }
}

void KeepBothPatchApplier::afterCopyPull(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return copyFallback(r.error);
    const FileInfoPtr d = patch_->presentOf(other());
    Repository* s = repoOf(side());
    const FilePath target = copyPath_;
    if (d->type() == 'R') {
        setStatus(side(), FileAction::Push);
        FileBodyPtr body = r.body;
        chain(0, guardedAccess([s, target, body]() { return s->push(target, nullptr, body, 0); }),
              &KeepBothPatchApplier::afterCopyPush, side(), FileAction::Push);
    } else {
        setStatus(side(), FileAction::MakeDir);
        chain(0, guardedAccess([s, target]() { return s->makeDir(target, false); }), &KeepBothPatchApplier::afterCopyPush);
    }
}

void KeepBothPatchApplier::afterCopyPush(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return copyFallback(r.error);
    setStatus(Both, fileOrDir(copyInfo_));
    Error error;
    if (!baseline()->put(entryOf(r.info, copyInfo_), error) || error.code() != 0) return finish(error);
    const FileInfoPtr e = presentOfSide();
    if (e->type() == 'R') {
        setStatus(side(), FileAction::Pull);
        puller_ = makePuller(repoOf(side()), e);
        PullerPtr puller = puller_;
        chain(0, puller->pull(), &KeepBothPatchApplier::afterPull, side(), FileAction::Pull);
    } else {
        afterPull(_repo_access_result());
    }
}

void KeepBothPatchApplier::afterPull(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return ownFallback(r.error);
    const FileInfoPtr e = presentOfSide();
    Repository* o = repoOf(other());
    const FilePath path = e->path();
    if (e->type() == 'R') {
        setStatus(other(), FileAction::Push);
        FileBodyPtr body = r.body;
        chain(0, guardedAccess([o, path, body]() { return o->push(path, nullptr, body, 0); }),
              &KeepBothPatchApplier::afterPush, other(), FileAction::Push);
    } else {
        setStatus(other(), FileAction::MakeDir);
        chain(0, guardedAccess([o, path]() { return o->makeDir(path, false); }), &KeepBothPatchApplier::afterPush);
    }
}

void KeepBothPatchApplier::afterPush(const _repo_access_result& r) {
    if (isDone()) return;
    if (r.error.code() != 0) return ownFallback(r.error);
    const FileInfoPtr e = presentOfSide();
    setStatus(Both, fileOrDir(e));
    Error error;
    baseline()->put(entryOf(e, r.info), error);
    finish(error);
}

void KeepBothPatchApplier::copyFallback(const Error& error) {
    PullerPtr next = copyPuller_ ? copyPuller_->fallback() : nullptr;
    if (!next) return finish(error);
    setStatus(other(), FileAction::Pull);
    copyPuller_ = next;
    chain(0, next->pull(), &KeepBothPatchApplier::afterCopyPull, other(), FileAction::Pull);
}

void KeepBothPatchApplier::ownFallback(const Error& error) {
    PullerPtr next = puller_ ? puller_->fallback() : nullptr;
    if (!next) return finish(error);
    setStatus(side(), FileAction::Pull);
    puller_ = next;
    chain(0, next->pull(), &KeepBothPatchApplier::afterPull, side(), FileAction::Pull);
}

}  // namespace kalder
