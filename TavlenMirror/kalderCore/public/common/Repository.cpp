/*
 * Runs file operations as queued tasks and answers each caller with a future. The overloads
 * without a promise go through queue, which picks an executor by the key from buildAction and
 * submits a RepoTask. On the executor's thread the task calls the overload that takes a promise,
 * which a subclass overrides to do the work. An executor with room can call takeOver to fetch a
 * waiting task from another lane. Tasks hold a plain pointer to the repository, so the executors
 * must stop before it is destroyed.
 */
#include "kalderCore/public/common/Repository.h"

#include "kalderCore/public/common/Exception.h"

namespace kalder {

Repository::Repository() {
    // The group copies the hook into each executor as it creates it, so this has to come before
    // the first getExecutor. It covers only executors_, not another group that a subclass may
    // return from groupExecutor.
    executors_.setRoomHook([this](const FileActionItem& lane) { return takeOver(lane); });
}

Repository::~Repository() { executors_.stopAll(); }

InitFuture Repository::init(int64_t) { return InitFuture::completed(_repo_init_result()); }

AccessFuture Repository::queue(int32_t code, const FilePath& path, const FileInfoPtr& info,
                               const FileBodyPtr& body, int32_t option, FileView* view,
                               bool withParents) {
    AccessPromise promise = AccessPromise::makeAsync();
    auto task = std::make_shared<RepoTask>(this, promise, code, path, info, body, option, view,
                                           withParents);
    // Folder creation is keyed without its item. takeOver builds the key by the same expression;
    // if the two differed, a waiting task could be matched to the wrong lane.
    const FileActionItem key = buildAction(code, code == kOpMakeDir ? nullptr : info);
    // Set before submit, since the task may start on another thread at once. Key (1, 0) gives
    // false, (1, 2) gives true.
    if (code == kOpPull) task->setOnOtherLane(key != FileActionItem(kOpPull, 0));
    groupExecutor().getExecutor(key, true)->submit(task);
    return promise.future();
}

std::shared_ptr<TaskBase> Repository::takeOver(const FileActionItem& lane) {
    FileActionItem from;
    if (!takesOverFrom(lane, &from)) return nullptr;
    // Looks the lane up without creating it: a lane that has had no operation has no waiting task
    // to give.
    Executor* sibling = groupExecutor().getExecutor(from, false);
    if (!sibling) return nullptr;
    // The type check inside the predicate is also what makes the static_cast further down valid.
    std::shared_ptr<TaskBase> task = sibling->takePendingHead([this, &lane](const TaskBase& t) {
        const auto* repoTask = dynamic_cast<const RepoTask*>(&t);
        if (!repoTask) return false;
        const int32_t code = repoTask->code();
        return buildAction(code, code == kOpMakeDir ? nullptr : repoTask->info()) == lane;
    });
    // A pull's worker is told the lane it runs on.
    if (task && lane.op == kOpPull)
        static_cast<RepoTask&>(*task).setOnOtherLane(lane != FileActionItem(kOpPull, 0));
    return task;
}

// The item names what to read, so the path slot gets UNKNOWN, as in remove and erase.
AccessFuture Repository::pull(const FileInfoPtr& info) {
    return queue(kOpPull, FilePath::UNKNOWN, info, nullptr, 0, nullptr, false);
}

AccessFuture Repository::push(const FilePath& path, const FileInfoPtr& expected,
                              const FileBodyPtr& body, int32_t option) {
    return queue(kOpPush, path, expected, body, option, nullptr, false);
}

AccessFuture Repository::makeDir(const FilePath& path, bool withParents) {
    return queue(kOpMakeDir, path, nullptr, nullptr, 0, nullptr, withParents);
}

AccessFuture Repository::remove(const FileInfoPtr& info) {
    return queue(kOpRemove, FilePath::UNKNOWN, info, nullptr, 0, nullptr, false);
}

AccessFuture Repository::rename(const FileInfoPtr& info, const FilePath& newPath, int32_t option) {
    return queue(kOpRename, newPath, info, nullptr, option, nullptr, false);
}

AccessFuture Repository::erase(const FileInfoPtr& info, FileView* view) {
    return queue(kOpErase, FilePath::UNKNOWN, info, nullptr, 0, view, false);
}

// Completes the promise with an error instead of throwing, so whoever waits on the future gets an
// answer for an operation the subclass does not override.
void Repository::notImplemented(AccessPromise& promise) {
    _repo_access_result r;
    r.error.set(999, L"repository not implement.");
    promise.setResult(r);
}

void Repository::pull(AccessPromise& p, const FileInfoPtr&, bool, bool) { notImplemented(p); }
void Repository::push(AccessPromise& p, const FilePath&, const FileInfoPtr&, const FileBodyPtr&,
                      int32_t) {
    notImplemented(p);
}
void Repository::makeDir(AccessPromise& p, const FilePath&, bool) { notImplemented(p); }
void Repository::remove(AccessPromise& p, const FileInfoPtr&) { notImplemented(p); }
void Repository::rename(AccessPromise& p, const FileInfoPtr&, const FilePath&, int32_t) {
    notImplemented(p);
}
void Repository::erase(AccessPromise& p, const FileInfoPtr&, FileView*) { notImplemented(p); }

// The view is used later on another thread, so viewOwner_ holds what keepAlive returns for as long
// as the task lives. A null view is allowed.
RepoTask::RepoTask(Repository* repo, const AccessPromise& promise, int32_t code,
                   const FilePath& path, const FileInfoPtr& info, const FileBodyPtr& body,
                   int32_t option, FileView* view, bool withParents)
    : repo_(repo),
      promise_(promise),
      code_(code),
      path_(path),
      info_(info),
      body_(body),
      option_(option),
      view_(view),
      viewOwner_(view ? view->keepAlive() : nullptr),
      withParents_(withParents) {}

// An operation whose promise is already completed, for example by onCancel, never reaches its
// worker. Codes are compared whole, not as flags: 3 is not a pull plus a push and ends in the
// default branch.
void RepoTask::run() {
    if (promise_.isCompleted()) return;
    switch (code_) {
        // The delayed mark as it stands now: set when the transfer was held back before it started.
        case kOpPull: repo_->pull(promise_, info_, onOtherLane_, isLagging()); break;
        case kOpPush: repo_->push(promise_, path_, info_, body_, option_); break;
        case kOpMakeDir: repo_->makeDir(promise_, path_, withParents_); break;
        case kOpRemove: repo_->remove(promise_, info_); break;
        case kOpRename: repo_->rename(promise_, info_, path_, option_); break;
        case kOpErase: repo_->erase(promise_, info_, view_); break;
        default: throw InvalidState("unknown operation: " + std::to_string(code_));
    }
}

// The key must come already lower-cased, since only the item's path is folded: "/Docs/A.txt"
// matches "/docs/a.txt" but not the key "/Docs/A.txt".
bool RepoTask::matches(const std::string& key) const {
    if (code_ != kOpPull || !info_) return false;
    std::string path = info_->path().toUtf8();
    // Byte by byte, as tolower does in the C locale: bytes of multi-byte characters stay.
    for (char& c : path)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return path == key;
}

// The worker may have completed the promise before the task closed; that result then stands.
void RepoTask::onCancel() {
    if (!promise_.isCompleted()) promise_.cancel();
}

}  // namespace kalder
