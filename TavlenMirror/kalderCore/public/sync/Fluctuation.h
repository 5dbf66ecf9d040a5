// The size of a run's destructive change, which the fluctuation check weighs against the
// baseline: the items of the baseline that the run removes ("-", and "=" with every baseline
// entry below it), replaces ("^") or moves ("~") on either side, each item once, so that the
// count never exceeds the baseline's size.
//
// An item that leaves its place and arrives at another on the same side is moved, not removed:
// the origin of a move patch, and a removed file whose content the same run brings back under
// another name on its side (a move the resolver did not pair: the drive reports a renamed folder
// as its old items removed and new ones made, and a file copied and then deleted locally has a
// new identity; the appliers carry it out as a move, the removed file waiting in the recycle
// folder for the creation that borrows it).  Each creation of a content stands for one removed
// file of that content, one of the same name first.
//
// Items move with their folder: while a moved item keeps its name, and its old folder is gone
// from the side while its new folder arrived there in the same run, the folder moved and took
// the item along; a removed folder whose folder moved and whose name arrived in the new place
// moved along too.  A folder renamed with some files edited inside is resolved as the folder's
// creation and removal with many moves below them; all of it is one move of the folder, and each
// edited file, which leaves its old content behind, one item.  Every move of a folder or file
// that a move patch carries counts one item; moves taken from a removal and a creation count
// none (a creation takes nothing away).  What is neither moved nor within a move counts one item
// each.
//
// What the change would do is said item by item as a person names it (`items`), not patch by
// patch: a folder moved is one move from its old place to its new one, however many patches
// carry it; a file left behind by a moved folder whose name arrives in the new place with
// another content is a content replaced there, not a removal; a folder removed with what it
// held is one removal "with its content", also where the drive reports each item on its own.
// Their `items` add up to the count; a move that counts nothing of its own (taken from removals
// and creations) is still said, with 0, since the items it carries are named at its new place.
//
//   FluctuationCount c = countFluctuation(patches, baseline);
//   if (ratio(c.count, baseline->size()) > ... ) ... c.patches lists the counted patches,
//                                                    c.items what they would do
#pragma once

#include <cstdint>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/sync/Patch.h"

namespace kalder {

// One thing a large change would do, on the side where it was found.
struct FluctuationItem {
    int side = 0;       // Patch::Role
    int operation = 0;  // '-' removed, '=' a folder removed with its content, '^' a content
                        // replaced, '~' moved
    int type = 0;       // FileTypeLetter
    FilePath path;      // where it is after the change: a move's or a replacement's new place;
                        // where it was for a removal
    FilePath from;      // where it was before a move or a replacement; empty for a removal
    int64_t size = 0;   // a file's size (the sum of them for a folder removed with its content)
    int32_t items = 0;  // the counted items it stands for
};

struct FluctuationCount {
    int32_t count = 0;
    std::vector<PatchPtr> patches;  // the patches that count at least one item, in their order
    std::vector<FluctuationItem> items;  // what the change would do, in the patches' order
};

FluctuationCount countFluctuation(const std::vector<PatchPtr>& patches, Baseline* baseline);

}  // namespace kalder
