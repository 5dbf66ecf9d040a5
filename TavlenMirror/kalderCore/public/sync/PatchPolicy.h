// The conflict policy of sync runs: how a conflict is settled, what a conflict copy is called,
// which optional resolve passes run and which paths are locked in place.
#pragma once

#include <ctime>
#include <string>

#include "kalderCore/public/common/CopyName.h"
#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/FilePath.h"

namespace kalder {

class Repository;

// Kind of a conflict: 'C' contents differ, 'T' a file against a folder.
using Conflict = int;
// How a conflict is settled: 0 abort the run, 'L'/'R' that side replaces the other,
// 'l'/'r' keep both, that side keeping the path.
using Solution = int;

class PatchPolicy {
public:
    virtual ~PatchPolicy() = default;
    virtual Solution onResolveConflict(Conflict kind, const FileInfoPtr& left,
                                       const FileInfoPtr& right);
    // The bare name of the conflict copy of the item named `name` in `repo`.
    virtual FilePath onResolveRename(Repository* repo, const FilePath& name);
    // Bits: 1 moves on the left, 2 moves on the right, 4 collapse on the left, 8 on the right.
    virtual int resolveFlags() { return 5; }
    // Paths of a side (true: left) to be treated as present and unchanged there.
    virtual PathSet getLockedPaths(bool left) { return PathSet(); }

    // The process-wide default policy.
    static PatchPolicy* defaultPolicy();

    // A bare name: stem of `name`'s last component, " (来自", the display name, "的冲突副本 ",
    // the time as YYYY-MM-DD_hh.mm.ss, ")" and the extension of that component. The display name
    // comes from a repository (the cloud's from elsewhere): a separator or a zero in it becomes
    // '_', so that the result stays one name. The copy's name fits in kLongestName bytes of
    // UTF-8: the stem is cut (whole characters) to leave room for the rest, an extension too
    // long to keep goes with the stem, and a display name too long to leave room is cut too.
    static constexpr size_t kLongestName = kLongestCopyName;
    static FilePath conflictCopyName(const FilePath& name, const std::wstring& displayName,
                                     const std::tm& localTime);
};

}  // namespace kalder
