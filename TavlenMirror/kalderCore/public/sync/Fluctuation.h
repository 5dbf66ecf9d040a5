// The size of a run's destructive change, which the fluctuation check weighs against the
// baseline: removals ("-", and "=" with every baseline entry below it), replacements ("^") and
// moves ("~") of either side count one item each.
//
// A removal whose content the same run brings back under another name on the same side is a
// move the resolver did not pair (the drive reports a renamed folder as its old items removed
// and new ones made; a file copied and then deleted locally has a new identity): the appliers
// carry it out as a move (the removed file waits in the recycle folder and the creation borrows
// it), so it is not counted.  A removed file is taken as moved when a creation of the same side
// brings a file of the same digest and size, each creation standing for one removal; a removed
// folder when at least one file below it is taken as moved and every other removed file below it
// too.  Without such creations the count is the plain one.
//
//   FluctuationCount c = countFluctuation(patches, baseline);
//   if (ratio(c.count, baseline->size()) > ... ) ... c.patches lists the counted patches
#pragma once

#include <cstdint>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/sync/Patch.h"

namespace kalder {

struct FluctuationCount {
    int32_t count = 0;
    std::vector<PatchPtr> patches;  // the patches that count at least one item, in their order
};

FluctuationCount countFluctuation(const std::vector<PatchPtr>& patches, Baseline* baseline);

}  // namespace kalder
