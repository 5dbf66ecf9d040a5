// Two optional passes over one side's patches after every path was decided: move detection
// pairs a deletion with a creation of the same item into one "~" patch (also for whole folder
// moves); deletion collapse drops deletions that a deleted folder covers and turns the deletion
// of a folder that still has baseline entries below it into one "=" patch.
#pragma once

#include <map>
#include <vector>

#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Repository.h"
#include "kalderCore/public/sync/Patch.h"

namespace kalder {

// What the passes work on: the resolver's patch list and one side's repository and view.
struct ResolvePassInput {
    std::vector<PatchPtr>* patches = nullptr;
    Repository* repository = nullptr;   // the side's repository (identity keys)
    FileView* view = nullptr;           // the side's view of the working copy
    const PathSet* excluded = nullptr;  // paths the filter rejected, with their ancestors
};

// The deletion and the creation of one candidate move; either may be null.
struct MovePair {
    PatchPtr deletion;
    PatchPtr creation;
};

// Inserts the path and each of its ancestors (not the empty root path).
void insertWithAncestors(PathSet& set, const FilePath& path);

void detectMoves(const ResolvePassInput& input, int side);
void collapseDeletions(const ResolvePassInput& input, int side);

}  // namespace kalder
