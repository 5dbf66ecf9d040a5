// A differ stands for one side of a sync pair: it scans the side against the baseline's view
// of it and publishes which paths of the side changed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kalderCore/public/common/BaselineView.h"
#include "kalderCore/public/common/Delegate.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Executor.h"
#include "kalderCore/public/common/Future.h"
#include "kalderCore/public/common/PathFilter.h"

namespace kalder {

// A path relative to the repository root with a depth: negative covers the whole subtree,
// 0 the entry alone, n the entry and n levels below it.  A change report sets `echo` when the
// side knows the change there was only the client's own (the drive reporting the client's own
// commits): the path is still looked at, but no change waits for it.
struct RecursiveFilePath {
    FilePath path;
    int32_t depth = -1;
    bool echo = false;
    RecursiveFilePath() = default;
    RecursiveFilePath(const FilePath& p, int32_t d, bool e = false) : path(p), depth(d), echo(e) {}
};

// One difference of a side against the baseline: '+' new or changed, '-' gone (other kinds
// are built by the sync run).
class DiffInfoStruct {
public:
    DiffInfoStruct(int32_t kind, const FileInfoPtr& origin, const FileInfoPtr& present);
    static std::shared_ptr<DiffInfoStruct> create(int32_t kind, const FileInfoPtr& origin,
                                                  const FileInfoPtr& present) {
        return std::make_shared<DiffInfoStruct>(kind, origin, present);
    }
    int32_t kind() const { return kind_; }
    const FileInfoPtr& origin() const { return origin_; }
    const FileInfoPtr& present() const { return present_; }
    // The origin's path, else the present's.
    const FilePath& path() const;

private:
    int32_t kind_;
    FileInfoPtr origin_;
    FileInfoPtr present_;
};
using DiffInfoPtr = std::shared_ptr<DiffInfoStruct>;
using PathSet = std::set<FilePath, FilePathLess>;

// An item a scan could not describe although its side holds it: a file that could not be read,
// was gone or was no longer a file when it was read, or a folder that could not be listed. It
// fails alone: the rest of the scan stands, and neither its baseline entry nor anything below
// it changes in the run.
struct _diff_item_failure {
    FileInfoPtr present;  // what the side knows of the item: path, type and size, no digest
    FileInfoPtr origin;   // the item as the baseline records it; null for a new item
    Error error;
};

struct _diff_result {
    std::vector<DiffInfoPtr> diffs;
    PathSet filtered;
    Error error;
    std::vector<std::wstring> failures;
    std::vector<_diff_item_failure> itemFailures;
};

struct _diff_status {
    int32_t kind = 0;  // 0 counting, 1 visiting, 2 entry found
    std::wstring path = FilePath::UNKNOWN.wstring();
    DiffInfoPtr entry;
    int64_t total = 0;
    int64_t done = 0;
};

using DiffFuture = Future<_diff_result, _diff_status>;
using DiffPromise = Promise<_diff_result, _diff_status>;
using ChangeListener = Delegate<const std::vector<RecursiveFilePath>&, bool>;
using ListenerHandle = std::shared_ptr<ChangeListener>;

class Differ {
public:
    Differ();
    virtual ~Differ();
    Differ(const Differ&) = delete;
    Differ& operator=(const Differ&) = delete;

    // Starts a scan on a thread of its own. The view's data is kept alive until the scan's
    // task has ended when the view offers a keep-alive reference.
    virtual DiffFuture scan(const std::vector<RecursiveFilePath>& paths, FileView* view,
                            const PathFilter* filter);
    // How long a client waits after a change notification of this side before it syncs: the
    // quiet in which more changes of the side are gathered. Each side's changes wait their own
    // quiet, and a change never ends the other side's early.
    virtual int64_t syncDelay() { return 3000; }
    virtual void onWatchOpened(const ListenerHandle& item, bool first) {}
    virtual void onWatchClosed(const ListenerHandle& item, bool last) {}
    // The scan itself, on the scan task's thread; completes the promise with the result.
    virtual void doScan(DiffPromise& promise, const std::vector<RecursiveFilePath>& paths,
                        FileView* view, const PathFilter* filter);

    ListenerHandle addListener(const ChangeListener& listener);
    void removeListener(const ListenerHandle& handle);
    size_t listenerCount();

protected:
    void notifyChanged(const std::vector<RecursiveFilePath>& paths, bool overflow);
    // Cancels running scans and waits for their threads. A subclass calls it first in its
    // destructor, so that no scan runs into a half-destroyed object.
    void stopScans();

private:
    using ListenerList = std::vector<ListenerHandle>;
    std::shared_ptr<const ListenerList> listeners_;
    std::recursive_mutex mutex_;
    Executor executor_;
};

// One scan queued on a differ's executor.
class DiffTask : public TaskBase {
public:
    DiffTask(Differ* differ, const DiffPromise& promise,
             const std::vector<RecursiveFilePath>& paths, FileView* view, const PathFilter* filter);
    void run() override;
    void onCancel() override;

private:
    Differ* differ_;
    // Let go once the scan has ended: its queue may keep the task until the next one, and the
    // promise holds every difference found, which the futures alone still need.
    std::mutex promiseMutex_;
    DiffPromise promise_;
    std::vector<RecursiveFilePath> paths_;
    FileView* view_;
    std::shared_ptr<const void> viewOwner_;  // keeps the baseline behind the view alive
    PathFilter filter_;
};

}  // namespace kalder
