// The diff walk behind every scan: visits a side's present entries together with the
// baseline's recorded ones and emits a difference wherever they differ. T is the side's
// record of a present entry; the side-specific work is left to the hooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/PathFilter.h"
#include "kalderCore/public/common/CpuThrottle.h"
#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Looper.h"

namespace kalder {

template <class T>
class DiffHelper {
public:
    using ChildMap = std::map<FilePath, T, FilePathLess>;

    DiffHelper(const std::vector<RecursiveFilePath>* paths, FileView* view,
               const PathFilter* filter)
        : paths_(paths), view_(view), filter_(filter), guard_(std::make_shared<CancelGuard>()) {}
    ~DiffHelper() { disarmCancel(); }

    void scan(std::vector<DiffInfoPtr>& diffs, PathSet& filtered,
              std::vector<std::wstring>& failures, Error& error) {
        const int64_t start = currentTimeMillis();
        for (const auto& root : *paths_) {
            T present = statusOf(root.path, error);
            if (error.code() != 0) {
                failures.push_back(root.path.wstring());
                return;
            }
            if (cancelled_) return;
            if (excluded(root.path)) continue;
            walk(root.path, root.depth, present, failures, error);
            if (error.code() != 0 || cancelled_) return;
        }
        log(LogLevel::D, L"kd.Test",
            L"pre-scan costs " + std::to_wstring(currentTimeMillis() - start) + L"ms");
        // The pre-scan's last count is this one: a count held back is superseded.
        held_ = false;
        _diff_status counted;
        counted.kind = 0;
        counted.total = total_;
        counted.done = 0;
        forward(counted);
        visited_.reset(new Visited());
        if (paths_->size() > 1) visited_->depths.reserve(static_cast<size_t>(total_));

        bool stopped = false;
        for (const auto& root : *paths_) {
            T present = statusOf(root.path, error);
            if (error.code() != 0 || cancelled_) {
                stopped = true;
                break;
            }
            // A path the side leaves out (at or below a name it cannot carry) keeps its baseline
            // entries as they are: nothing there is reported removed.
            if (excluded(root.path)) {
                insertPathAndParents(root.path, filtered);
                continue;
            }
            FileInfoPtr origin = view()->find(root.path);
            diff(root.path, root.depth, origin, present, diffs, filtered, failures, error);
            if (error.code() != 0 || cancelled_) {
                stopped = true;
                break;
            }
        }
        flushProgress();  // the last visit is reported, with the pass's final count
        if (stopped) return;
        listed_.clear();

        std::map<FilePath, DiffInfoPtr, FilePathLess> ordered;
        for (const auto& d : diffs) ordered[d->path()] = d;
        diffs.clear();
        diffs.reserve(ordered.size());
        for (auto& item : ordered) diffs.push_back(std::move(item.second));
    }

    // Runs on the cancelling thread, once.
    void onCancelled() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // The caller may release its baseline now: later reads go to the fake view.
        view_.store(BaselineFake::instance()->leftView());
        cancel();
    }

    bool isCancelled() const { return cancelled_; }
    // The items that failed alone during the scan (see failsAlone), in the order met.
    std::vector<_diff_item_failure> takeItemFailures() { return std::move(itemFailures_); }
    int64_t total() const { return total_; }
    int64_t done() const { return done_; }

protected:
    // Registers onCancelled as a cancellation callback of the scan's promise. The callback may
    // run on another thread at any time; it only reaches this helper while the helper lives.
    void registerCancel(DiffPromise& promise) {
        std::shared_ptr<CancelGuard> guard = guard_;
        guard->helper = this;
        promise.onCancel([guard]() {
            std::lock_guard<std::mutex> lock(guard->mutex);
            if (guard->helper) guard->helper->onCancelled();
        });
    }
    // Waits for a cancellation callback in progress and detaches the helper from the promise.
    void disarmCancel() {
        std::lock_guard<std::mutex> lock(guard_->mutex);
        guard_->helper = nullptr;
    }

    // Hooks of the side.
    virtual FileInfoPtr makeInfo(const FilePath& path, const T& present, Error& error) = 0;
    virtual T statusOf(const FilePath& path, Error& error) = 0;
    virtual bool matches(const FilePath& path, const FileInfoPtr& origin, const T& present) = 0;
    virtual void list(const FilePath& path, ChildMap& children, Error& error,
                      std::wstring& failedPath) = 0;
    virtual bool isFolder(const T& present) = 0;
    virtual int32_t typeOf(const T& present) = 0;
    virtual bool isRemoteSide() = 0;
    virtual void report(const _diff_status& status) = 0;
    virtual void cancel() {}
    virtual bool expandNew(const T& present) { return true; }
    // Reading ahead. Before a folder's children are visited, the side may hear which of them
    // are new entries the walk will describe (makeInfo), in the order it will, so that it can
    // start reading them; endReadAhead follows when the folder's visit ends, on every way out.
    // Only entries the side wants (readsAhead) and the filter accepts are named; a side that
    // wants none costs the walk nothing.
    using AheadList = std::vector<std::pair<FilePath, T>>;
    virtual bool readsAhead(const T& present) { return false; }
    virtual void beginReadAhead(AheadList& entries) {}
    virtual void endReadAhead() {}
    // A path the side left out of its listing on purpose although it exists (for instance a
    // name that collides with a sibling's under case folding), or one below such a path. Its
    // baseline entry is not reported removed; the path is treated as filtered instead, and a
    // scan from such a path finds nothing.
    virtual bool excluded(const FilePath& path) { return false; }
    // Whether an item (never the root) that could not be described or listed with `error`
    // fails alone, so that the scan goes on without it, rather than stopping the scan;
    // describeFailed then gives what the side knows of it. By default every failure stops the
    // scan.
    virtual bool failsAlone(const Error& error) { return false; }
    virtual FileInfoPtr describeFailed(const FilePath& path, const T& present) { return nullptr; }

    FileView* view() const { return view_.load(); }

    // Records an item the side holds but passes over, since no path of the engine can carry it
    // (a name that is not valid text, names that differ only in case), as failed alone with
    // `error`: `known` says what the side knows of it (its path is the one reported). Each path
    // once a scan (a folder may be listed in both passes), and only where the filter lets the
    // item take part.
    void passOver(const FilePath& path, const FileInfoPtr& known, const Error& error) {
        if (!known || path.empty() || cancelled_) return;
        if (!filter_->accept(path, known->type(), isRemoteSide() ? 1 : 0)) return;
        if (!passedOver_.insert(path.wstring()).second) return;
        log(LogLevel::W, L"kd.SCAN", L"passed over, the scan goes on: " + path.wstring() + L" " +
                                         error.message());
        itemFailures_.push_back(_diff_item_failure{known, view()->find(path), error});
    }
    // The clock that spaces progress reports (milliseconds) and the least time between two
    // forwarded counting or visiting reports; a test holds the clock still to see the rule.
    using ProgressClock = int64_t (*)();
    void setProgressPacing(ProgressClock clock, int64_t intervalMs) {
        clock_ = clock;
        intervalMs_ = intervalMs;
    }
    static constexpr int64_t kProgressIntervalMs = 100;
    // How many entries of the pre-scan's folder listings are kept for the diff pass; the diff
    // pass lists the other folders again. Kept without a limit, the listings of the whole tree
    // were held at once, on top of the baseline and everything else the process holds: about a
    // quarter of a kilobyte a file on each side, at every scan.
    static constexpr size_t kListingBudget = 4096;
    void setListingBudget(size_t entries) { listingBudget_ = entries; }

private:
    // One progress report. Every report reaches the scan's consumers as a message of their loop,
    // and counting or visiting runs at thousands of entries a second, so these two kinds are
    // paced: one is forwarded when its kind differs from the last forwarded count or visit (the
    // start of each pass is seen at once) or when the interval has passed; else it is held, and
    // a newer report replaces it. A held visit is forwarded at the end of the diff pass, so the
    // last report of a scan always has its final count. Found entries (kind 2) are all
    // forwarded, in order; they carry the current counts, so they supersede a held report.
    void reportProgress(int32_t kind, const FilePath& path, const DiffInfoPtr& entry,
                        int64_t total, int64_t done) {
        heldKind_ = kind;
        heldPath_ = path;
        heldTotal_ = total;
        heldDone_ = done;
        held_ = true;
        if (kind != 2 && kind == pacedKind_) {
            const int64_t now = clock_();
            // A clock set back counts as the interval passed.
            if (now >= pacedAt_ && now - pacedAt_ < intervalMs_) return;
        }
        forwardHeld(entry);
    }

    void flushProgress() {
        if (held_) forwardHeld(nullptr);
    }

    // The status object is reused, so that its text keeps its memory.
    void forwardHeld(const DiffInfoPtr& entry) {
        _diff_status& s = progress_;
        s.kind = heldKind_;
        s.path.assign(heldPath_.wstring());
        s.entry = entry;
        s.total = heldTotal_;
        s.done = heldDone_;
        heldPath_ = FilePath();
        forward(s);
        s.entry.reset();
    }

    void forward(const _diff_status& status) {
        held_ = false;
        if (status.kind != 2) {
            pacedKind_ = status.kind;
            pacedAt_ = clock_();
        }
        report(status);
    }

    // Paths are equal when their folded texts are (the comparison of FilePath folds too), so
    // the visited paths are kept by folded text in a hash map. Its memory comes from a pool that
    // is dropped as a whole after each pass.
    struct VisitKey {
        std::pmr::wstring folded;
        size_t hash;
        bool operator==(const VisitKey& o) const { return hash == o.hash && folded == o.folded; }
    };
    struct VisitHash {
        size_t operator()(const VisitKey& k) const { return k.hash; }
    };
    struct Visited {
        std::pmr::monotonic_buffer_resource pool;
        std::pmr::unordered_map<VisitKey, int32_t, VisitHash> depths{&pool};
    };

    VisitKey visitKey(const FilePath& path) {
        const std::wstring& text = path.wstring();
        VisitKey key{std::pmr::wstring(text.size(), L'\0', &visited_->pool),
                     14695981039346656037ull};
        for (size_t i = 0; i < text.size(); ++i) {
            const wchar_t c = text[i];
            const wchar_t f = c < 0x80
                                  ? ((c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c)
                                  : foldPathChar(c);
            key.folded[i] = f;
            key.hash = (key.hash ^ static_cast<uint32_t>(f)) * 1099511628211ull;  // FNV-1a
        }
        return key;
    }

    bool mayHandle(const FilePath& path, int32_t depth) {
        // From a single root every path is met once per pass: a listing holds the direct children
        // of its folder, each once, so no two ways lead to one path. Only several roots (which
        // may overlap) need the record.
        if (paths_->size() < 2) return true;
        auto inserted = visited_->depths.emplace(visitKey(path), depth);
        if (inserted.second) return true;
        int32_t& recorded = inserted.first->second;
        if (recorded < 0) return false;
        if (!(depth < 0 || depth > recorded)) return false;
        recorded = depth;
        return true;
    }

    // The listing of a folder for the diff pass: the one the pre-scan made, else a new one.
    void listForDiff(const FilePath& path, ChildMap& children, Error& error,
                     std::wstring& failedPath) {
        auto it = listed_.find(path);
        if (it == listed_.end()) {
            list(path, children, error, failedPath);
            return;
        }
        children.swap(it->second);
        listed_.erase(it);
    }

    void walk(const FilePath& path, int32_t depth, const T& present,
              std::vector<std::wstring>& failures, Error& error) {
        if (error.code() != 0 || cancelled_) return;
        if (!filter_->accept(path, typeOf(present), isRemoteSide() ? 1 : 0)) return;
        if (!mayHandle(path, depth)) return;
        ++total_;
        reportProgress(0, path, nullptr, total_, 0);
        if (!present || !isFolder(present)) return;
        int32_t childDepth = depth;
        if (!view()->find(path)) {
            childDepth = -1;
        } else if (depth == 0) {
            return;
        }
        ChildMap children;
        std::wstring failedPath;
        list(path, children, error, failedPath);
        if (error.code() != 0) {
            // The diff pass meets the same failure and records it.
            if (!path.empty() && !cancelled_ && failsAlone(error)) {
                error.clear();
                return;
            }
            failures.push_back(failedPath);
            return;
        }
        if (cancelled_) return;
        for (const auto& child : children) {
            CCpuloader::SleepBasedOnCpuUsage();
            walk(child.first, childDepth < 0 ? childDepth : childDepth - 1, child.second, failures,
                 error);
            if (error.code() != 0 || cancelled_) return;
        }
        // Kept for the diff pass, which would otherwise list the folder a second time, while the
        // kept listings stay within their budget.
        if (keptEntries_ + children.size() <= listingBudget_) {
            keptEntries_ += children.size();
            listed_[path].swap(children);
        }
    }

    // Records the item at `path` as failed alone when the side lets it fail so; the error is
    // then cleared and the walk goes on past the item.
    bool failAlone(const FilePath& path, const FileInfoPtr& origin, const T& present,
                   std::vector<std::wstring>& failures, Error& error) {
        if (path.empty() || cancelled_ || !failsAlone(error)) return false;
        FileInfoPtr known = describeFailed(path, present);
        if (!known) return false;
        log(LogLevel::W, L"kd.SCAN",
            L"failed alone, the scan goes on: " + path.wstring() + L" " + error.toString());
        failures.push_back(path.wstring());
        itemFailures_.push_back(_diff_item_failure{known, origin, error});
        error.clear();
        return true;
    }

    void addDiff(std::vector<DiffInfoPtr>& diffs, int32_t kind, const FileInfoPtr& origin,
                 const FileInfoPtr& present) {
        DiffInfoPtr entry = DiffInfoStruct::create(kind, origin, present);
        diffs.push_back(entry);
        reportProgress(2, entry->path(), entry, total_, done_);
    }

    void addRemovedTree(std::vector<DiffInfoPtr>& diffs, PathSet& filtered,
                        const FileInfoPtr& origin, bool filterChildren) {
        addDiff(diffs, '-', origin, nullptr);
        if (origin->type() != kTypeFolder) return;
        std::vector<FileInfoPtr> below;
        view()->listChildren(origin->path(), below, true);
        for (const auto& info : below) {
            if (!info) continue;
            if (filterChildren &&
                !filter_->accept(info->path(), info->type(), isRemoteSide() ? 1 : 0)) {
                insertPathAndParents(info->path(), filtered);
                continue;
            }
            addDiff(diffs, '-', info, nullptr);
        }
    }

    void diff(const FilePath& path, int32_t depth, const FileInfoPtr& origin, const T& present,
              std::vector<DiffInfoPtr>& diffs, PathSet& filtered,
              std::vector<std::wstring>& failures, Error& error) {
        if (error.code() != 0 || cancelled_) return;
        if (!filter_->accept(path, typeOf(present), isRemoteSide() ? 1 : 0)) {
            insertPathAndParents(path, filtered);
            return;
        }
        if (!mayHandle(path, depth)) return;
        ++done_;
        reportProgress(1, path, nullptr, done_ > total_ ? done_ + 1 : total_, done_);
        if (!origin && !present) return;

        if (!path.empty()) {
            if (origin && !present) {
                addRemovedTree(diffs, filtered, origin, true);
                return;
            }
            if (!matches(path, origin, present)) {
                FileInfoPtr info = makeInfo(path, present, error);
                if (error.code() != 0) {
                    if (failAlone(path, origin, present, failures, error)) return;
                    failures.push_back(path.wstring());
                    return;
                }
                if (cancelled_) return;
                addDiff(diffs, '+', origin, info);
            }
            if (!origin && expandNew(present) && isFolder(present)) depth = -1;
        }
        if (depth == 0) return;

        FileInfoMap originChildren;
        if (origin && origin->type() == kTypeFolder)
            view()->mapChildren(path, originChildren, false);
        if (present && isFolder(present)) {
            ChildMap children;
            std::wstring failedPath;
            listForDiff(path, children, error, failedPath);
            if (error.code() != 0) {
                // Nothing below a folder that cannot be listed is reported, removals included.
                if (failAlone(path, origin, present, failures, error)) return;
                failures.push_back(failedPath);
                return;
            }
            if (cancelled_) return;
            ReadAhead ahead(*this, children, originChildren, isRemoteSide() ? 1 : 0);
            // Both maps are in path order: their common paths are found by one merge.
            const FilePathLess less;
            auto o = originChildren.begin();
            for (const auto& child : children) {
                while (o != originChildren.end() && less(o->first, child.first)) ++o;
                const bool known = o != originChildren.end() && !less(child.first, o->first);
                FileInfoPtr childOrigin = known ? o->second : nullptr;
                diff(child.first, depth < 0 ? depth : depth - 1, childOrigin, child.second, diffs,
                     filtered, failures, error);
                if (error.code() != 0 || cancelled_) return;
                if (known) o = originChildren.erase(o);
            }
        }
        for (const auto& left : originChildren) {
            if (!left.second) continue;
            if (excluded(left.first)) {
                insertPathAndParents(left.first, filtered);
                continue;
            }
            addRemovedTree(diffs, filtered, left.second, false);
        }
    }

    // Names a folder's new entries to the side (see readsAhead) for the length of its visit.
    class ReadAhead {
    public:
        ReadAhead(DiffHelper& helper, const ChildMap& children, const FileInfoMap& origins,
                  int side)
            : helper_(helper) {
            AheadList entries;
            const FilePathLess less;
            auto o = origins.begin();
            for (const auto& child : children) {
                if (!helper.readsAhead(child.second)) continue;
                while (o != origins.end() && less(o->first, child.first)) ++o;
                if (o != origins.end() && !less(child.first, o->first) && o->second) continue;
                if (!helper.filter_->accept(child.first, helper.typeOf(child.second), side))
                    continue;
                entries.emplace_back(child.first, child.second);
            }
            if (entries.empty()) return;
            helper.beginReadAhead(entries);
            begun_ = true;
        }
        ~ReadAhead() {
            if (begun_) helper_.endReadAhead();
        }
        ReadAhead(const ReadAhead&) = delete;
        ReadAhead& operator=(const ReadAhead&) = delete;

    private:
        DiffHelper& helper_;
        bool begun_ = false;
    };

    struct CancelGuard {
        std::mutex mutex;
        DiffHelper* helper = nullptr;
    };

    const std::vector<RecursiveFilePath>* paths_;
    std::atomic<FileView*> view_;
    const PathFilter* filter_;
    std::unique_ptr<Visited> visited_{new Visited()};  // paths handled in the current pass
    _diff_status progress_;
    // Pacing of progress reports (see reportProgress): the last report not yet forwarded, and
    // the kind and time of the last forwarded count or visit.
    ProgressClock clock_ = &currentTimeMillis;
    int64_t intervalMs_ = kProgressIntervalMs;
    bool held_ = false;
    int32_t heldKind_ = 0;
    FilePath heldPath_;
    int64_t heldTotal_ = 0;
    int64_t heldDone_ = 0;
    int32_t pacedKind_ = -1;
    int64_t pacedAt_ = 0;
    // Folder listings of the pre-scan, each taken out by the diff pass when it gets there.
    std::map<FilePath, ChildMap, FilePathLess> listed_;
    size_t listingBudget_ = kListingBudget;
    size_t keptEntries_ = 0;  // entries put in listed_ during the pre-scan
    std::atomic<bool> cancelled_{false};
    std::recursive_mutex mutex_;
    int64_t total_ = 0;
    int64_t done_ = 0;
    std::vector<_diff_item_failure> itemFailures_;
    std::set<std::wstring> passedOver_;  // exact texts of the paths passOver recorded
    std::shared_ptr<CancelGuard> guard_;
};

}  // namespace kalder
