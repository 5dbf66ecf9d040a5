/*
 * Runs a differ's scans as tasks on its executor and keeps the listeners that hear about changed
 * paths. A scan packs its arguments and a promise into a task; the task passes them to the
 * subclass's doScan, while the caller holds the promise's future. The listener list is not edited
 * in place: adding or removing builds a new list under the mutex and swaps it in atomically, so a
 * notification can walk the list it loaded without the mutex.
 */
#include "kalderCore/public/common/Differ.h"

#include "kalderCore/public/common/Exception.h"

namespace kalder {

static const FilePath& emptyPath() {
    // Never freed, so the returned reference stays valid while other statics are destroyed at
    // exit.
    static const FilePath* p = new FilePath();
    return *p;
}

DiffInfoStruct::DiffInfoStruct(int32_t kind, const FileInfoPtr& origin, const FileInfoPtr& present)
    : kind_(kind), origin_(origin), present_(present) {
    if (!origin && !present)
        throw InvalidState("bad diff: specify one of ORIGIN or PRESENT at least.");
}

const FilePath& DiffInfoStruct::path() const {
    if (origin_) return origin_->path();
    if (present_) return present_->path();
    return emptyPath();
}

Differ::Differ() : listeners_(std::make_shared<ListenerList>()), executor_(0) {}

Differ::~Differ() { stopScans(); }

void Differ::stopScans() { executor_.stop(); }

DiffFuture Differ::scan(const std::vector<RecursiveFilePath>& paths, FileView* view,
                        const PathFilter* filter) {
    DiffPromise promise = DiffPromise::makeAsync();
    auto task = std::make_shared<DiffTask>(this, promise, paths, view, filter);
    executor_.submit(task);
    return promise.future();
}

// A subclass that relies on the base scan must override this, as the base version only throws.
void Differ::doScan(DiffPromise&, const std::vector<RecursiveFilePath>&, FileView*,
                    const PathFilter*) {
    throw NotImplement(
        "void kalder::Differ::doScan(kalder::Promise<kalder::_diff_result, kalder::_diff_status>&, "
        "const std::vector<kalder::RecursiveFilePath>&, kalder::FileView*, const "
        "kalder::PathFilter*)");
}

ListenerHandle Differ::addListener(const ChangeListener& listener) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto list = std::make_shared<ListenerList>(*std::atomic_load(&listeners_));
    auto handle = std::make_shared<ChangeListener>(listener);
    list->push_back(handle);
    std::atomic_store(&listeners_, std::shared_ptr<const ListenerList>(list));
    // The hook runs with the mutex held and the new list in place; the mutex is recursive, so the
    // hook may call listenerCount on this thread and gets 1 for the first listener.
    onWatchOpened(handle, list->size() == 1);
    return handle;
}

void Differ::removeListener(const ListenerHandle& handle) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto list = std::make_shared<ListenerList>();
    // Handles are compared by pointer, so a listener added twice has two handles and each is
    // removed separately.
    for (const auto& h : *std::atomic_load(&listeners_))
        if (h != handle) list->push_back(h);
    std::atomic_store(&listeners_, std::shared_ptr<const ListenerList>(list));
    onWatchClosed(handle, list->empty());
}

size_t Differ::listenerCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::atomic_load(&listeners_)->size();
}

void Differ::notifyChanged(const std::vector<RecursiveFilePath>& paths, bool overflow) {
    // The snapshot is taken without the mutex: the hooks run under it, and a hook that stops a
    // change source waits for that source's notification in progress, which must not wait for
    // the mutex in turn.
    std::shared_ptr<const ListenerList> snapshot = std::atomic_load(&listeners_);
    // The snapshot shares ownership of the handles, so a listener removed meanwhile stays alive
    // and may still get this call.
    for (const auto& h : *snapshot) (*h)(paths, overflow);
}

// Copies the filter, or takes a default one for null, so the caller's need not outlive the scan
// call.
DiffTask::DiffTask(Differ* differ, const DiffPromise& promise,
                   const std::vector<RecursiveFilePath>& paths, FileView* view,
                   const PathFilter* filter)
    : differ_(differ),
      promise_(promise),
      paths_(paths),
      view_(view),
      viewOwner_(view ? view->keepAlive() : nullptr),
      filter_(filter ? *filter : PathFilter()) {}

void DiffTask::run() {
    DiffPromise promise;
    {
        // Only the copy is made under the lock: held through doScan, it would block onCancel until
        // the scan had ended.
        std::lock_guard<std::mutex> lock(promiseMutex_);
        promise = promise_;
    }
    if (!promise.impl() || promise.isCompleted()) return;
    differ_->doScan(promise, paths_, view_, &filter_);
    std::lock_guard<std::mutex> lock(promiseMutex_);
    // A later onCancel finds a promise without an impl and does nothing.
    promise_ = DiffPromise();
}

void DiffTask::onCancel() {
    DiffPromise promise;
    {
        std::lock_guard<std::mutex> lock(promiseMutex_);
        promise = promise_;
    }
    if (promise.impl() && !promise.isCompleted()) promise.cancel();
}

}  // namespace kalder
