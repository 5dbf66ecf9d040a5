// The resolve phase of a sync run: turns the differences that the two scans found into one
// ordered list of patches, asking the conflict policy where both sides changed one path.
#pragma once

#include <atomic>
#include <map>
#include <vector>

#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Repository.h"
#include "kalderCore/public/sync/Patch.h"
#include "kalderCore/public/sync/PatchPolicy.h"

namespace kalder {

class PatchResolve : public Patch {
public:
    // The two differences of one path; either may be null.
    struct PathEntry {
        DiffInfoPtr left;
        DiffInfoPtr right;
    };
    using PathMap = std::map<FilePath, PathEntry, FilePathLess>;

    PatchResolve() = default;
    ~PatchResolve() override = default;
    PatchResolve(const PatchResolve&) = delete;
    PatchResolve& operator=(const PatchResolve&) = delete;

    // Inputs; none of them is owned. A null policy means the default policy.
    void setDiffs(std::vector<DiffInfoPtr>* left, std::vector<DiffInfoPtr>* right) {
        leftDiffs_ = left;
        rightDiffs_ = right;
    }
    void setRepositories(Repository* left, Repository* right) {
        leftRepo_ = left;
        rightRepo_ = right;
    }
    void setViews(FileView* left, FileView* right) {
        leftView_ = left;
        rightView_ = right;
    }
    void setPolicy(PatchPolicy* policy) { policy_ = policy; }
    void addExcluded(const PathSet& paths) { excluded_.insert(paths.begin(), paths.end()); }
    const PathSet& excluded() const { return excluded_; }

    // Makes a running or later resolve stop at its next entry.
    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }

    // Appends the patches to `out` and sorts the whole vector into apply order. False with
    // `error` set (kErrorResolveFailed) when cancelled or when the policy answered a conflict with
    // abort.
    bool resolve(std::vector<PatchPtr>& out, Error& error);

private:
    PatchPolicy* policy() const { return policy_ ? policy_ : PatchPolicy::defaultPolicy(); }
    void markAncestors(PathMap& map, bool left, FileView* view, const FilePath& path,
                       bool withSelf);
    void resolvePath(const FilePath& path, const PathEntry& entry);
    void resolveConflict(const FileInfoPtr& a, const FileInfoPtr& b);
    void emitPatch(int side, int op, int order, const FileInfoPtr& lp, const FileInfoPtr& rp,
                   const FileInfoPtr& lo, const FileInfoPtr& ro, int64_t size);

    std::vector<DiffInfoPtr>* leftDiffs_ = nullptr;
    std::vector<DiffInfoPtr>* rightDiffs_ = nullptr;
    Repository* leftRepo_ = nullptr;
    Repository* rightRepo_ = nullptr;
    FileView* leftView_ = nullptr;
    FileView* rightView_ = nullptr;
    PatchPolicy* policy_ = nullptr;
    std::atomic<bool> cancelled_{false};
    PathSet excluded_;
    std::vector<PatchPtr>* output_ = nullptr;
};

}  // namespace kalder
