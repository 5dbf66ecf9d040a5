/*
 * Merges the differences of two sides into one sorted list of patches. resolve() collects both
 * lists in a map keyed by path, adds '^' entries for the folders above present items and for
 * locked paths, and lets resolvePath() turn each entry into at most one patch, with the policy
 * deciding conflicts. Optional move and deletion passes then run over the list before it is
 * sorted. The helpers append through output_, which resolve() sets first, so they work only during
 * a run.
 */
#include "kalderCore/public/sync/PatchResolve.h"

#include <algorithm>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/MovePass.h"

namespace kalder {

namespace {

const int kResolveFailed = kErrorResolveFailed;

// The parent of a path; empty when there is none (also for the invalid path).
FilePath parentOf(const FilePath& path) {
    if (path.empty() || path == FilePath::UNKNOWN) return FilePath();
    FilePath parent = path.parentString();
    // A parent that is not shorter than its path counts as none, so the upward walk in
    // markAncestors() must end.
    if (parent.wstring().size() >= path.wstring().size()) return FilePath();
    return parent;
}

int64_t sizeOf(const FileInfoPtr& info) { return info ? info->size() : 0; }

}  // namespace

// Walks up from the path and puts a '^' into each empty slot of this side whose path the view
// knows, stopping at the first filled slot. If the left side adds a/b/c while the right deletes
// a/b, the mark on a/b makes resolvePath() emit a Left '+' for it instead of a deletion.
void PatchResolve::markAncestors(PathMap& map, bool left, FileView* view, const FilePath& path,
                                 bool withSelf) {
    for (FilePath p = withSelf ? path : parentOf(path); !p.empty(); p = parentOf(p)) {
        PathEntry& entry = map[p];
        DiffInfoPtr& slot = left ? entry.left : entry.right;
        if (slot) return;
        FileInfoPtr known = view ? view->find(p) : nullptr;
        if (known) slot = DiffInfoStruct::create('^', known, known);
    }
}

void PatchResolve::emitPatch(int side, int op, int order, const FileInfoPtr& lp,
                             const FileInfoPtr& rp, const FileInfoPtr& lo, const FileInfoPtr& ro,
                             int64_t size) {
    PatchPtr patch = PatchInfoStruct::create(side, op, order, lp, rp, lo, ro);
    patch->patchSize = size;
    output_->push_back(patch);
}

// Kind 0 needs no decision and gives a Both patch. Otherwise a capital answer carries one side
// over with that item's size, and a small one emits '#' with both sizes added: 300 and 200 bytes
// give 500.
void PatchResolve::resolveConflict(const FileInfoPtr& a, const FileInfoPtr& b) {
    const int kind = PatchInfoStruct::conflictKind(a, b);
    if (kind == 0) {
        emitPatch(Both, '+', 'P', a, b, nullptr, nullptr, -1);
        return;
    }
    const Solution answer = policy()->onResolveConflict(kind, a, b);
    switch (answer) {
        case 0: throw PatchAbort("Patch met conflict(s) then abort.");
        case 'L': emitPatch(Left, '^', 'P', a, b, nullptr, nullptr, sizeOf(a)); break;
        case 'R': emitPatch(Right, '^', 'P', a, b, nullptr, nullptr, sizeOf(b)); break;
        case 'l': emitPatch(Left, '#', 'P', a, b, nullptr, nullptr, sizeOf(a) + sizeOf(b)); break;
        case 'r': emitPatch(Right, '#', 'P', a, b, nullptr, nullptr, sizeOf(a) + sizeOf(b)); break;
        default: break;  // no solution: the path stays as it is in this run
    }
}

void PatchResolve::resolvePath(const FilePath& path, const PathEntry& entry) {
    const DiffInfoPtr& L = entry.left;
    const DiffInfoPtr& R = entry.right;
    const int lk = L ? L->kind() : 0;
    const int rk = R ? R->kind() : 0;
    // Happens for ancestors that markAncestors() entered in the map but the view did not know.
    if (!L && !R) return;
    if (!L) {
        FileInfoPtr lb = leftView_ ? leftView_->find(path) : nullptr;
        if (rk == '+')
            emitPatch(Right, '+', 'P', lb, R->present(), lb, R->origin(), sizeOf(R->present()));
        else if (rk == '-')
            emitPatch(Right, '-', 'c', nullptr, nullptr, lb, R->origin(), 0);
        return;
    }
    if (!R) {
        FileInfoPtr rb = rightView_ ? rightView_->find(path) : nullptr;
        if (lk == '+')
            emitPatch(Left, '+', 'P', L->present(), rb, L->origin(), rb, sizeOf(L->present()));
        else if (lk == '-')
            emitPatch(Left, '-', 'c', nullptr, nullptr, L->origin(), rb, 0);
        return;
    }
    if (lk == '-' && rk == '-') {
        emitPatch(Both, '-', 'c', nullptr, nullptr, L->origin(), R->origin(), -1);
    } else if (lk == '-' && (rk == '+' || rk == '^')) {
        // An item still present on one side, changed or merely marked '^', wins over the other
        // side's deletion.
        emitPatch(Right, '+', 'P', nullptr, R->present(), L->origin(), R->origin(),
                  sizeOf(R->present()));
    } else if ((lk == '+' || lk == '^') && rk == '-') {
        emitPatch(Left, '+', 'P', L->present(), nullptr, L->origin(), R->origin(),
                  sizeOf(L->present()));
    } else if ((lk == '+' && (rk == '+' || rk == '^')) || (lk == '^' && rk == '+')) {
        resolveConflict(L->present(), R->present());
    }
}

bool PatchResolve::resolve(std::vector<PatchPtr>& out, Error& error) {
    output_ = &out;
    PathMap map;
    try {
        for (int pass = 0; pass < 2; ++pass) {
            const bool left = pass == 0;
            std::vector<DiffInfoPtr>* diffs = left ? leftDiffs_ : rightDiffs_;
            if (!diffs) continue;
            for (const DiffInfoPtr& diff : *diffs) {
                if (cancelled_.load()) {
                    KD_RAISE(error, kResolveFailed, L"同步已取消");
                    return false;
                }
                if (!diff) continue;
                // A real difference replaces a '^' that an earlier item of the same list left
                // here.
                PathEntry& entry = map[diff->path()];
                (left ? entry.left : entry.right) = diff;
                // Deletions mark no ancestors; otherwise the folder of a deleted item would count
                // as kept and be put back when the other side deleted it.
                if (diff->kind() != '-')
                    markAncestors(map, left, left ? leftView_ : rightView_, diff->path(), false);
            }
        }
        // A locked path is marked itself, so the other side's deletion of it is answered by a '+'
        // from this side, and a '+' there becomes a conflict.
        for (int pass = 0; pass < 2; ++pass) {
            const bool left = pass == 0;
            const PathSet locked = policy()->getLockedPaths(left);
            for (const FilePath& p : locked)
                markAncestors(map, left, left ? leftView_ : rightView_, p, true);
        }
        for (const auto& item : map) {
            if (cancelled_.load()) {
                KD_RAISE(error, kResolveFailed, builtinString(kTextCancelled));
                return false;
            }
            resolvePath(item.first, item.second);
        }
    } catch (const PatchAbort& e) {
        // The patches emitted before the abort remain in out, unsorted; the same holds for a
        // cancel in the loop above.
        KD_RAISE(error, kResolveFailed, builtinString(kTextInterrupted) + fromUtf8(e.what()));
        return false;
    }

    // One bit per pass and side: 5, for instance, runs both passes for the left side only, moves
    // first.
    const int flags = policy()->resolveFlags();
    ResolvePassInput leftInput{&out, leftRepo_, leftView_, &excluded_};
    ResolvePassInput rightInput{&out, rightRepo_, rightView_, &excluded_};
    if (flags & 1) detectMoves(leftInput, Left);
    if (flags & 2) detectMoves(rightInput, Right);
    if (flags & 4) collapseDeletions(leftInput, Left);
    if (flags & 8) collapseDeletions(rightInput, Right);

    std::stable_sort(out.begin(), out.end(), _patch_comparator());
    return true;
}

}  // namespace kalder
