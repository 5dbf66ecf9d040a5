/*
 * Rewrites one side's patches in place, in two passes. detectMoves pairs deletions with creations
 * by file id into "~" patches and folds the moves of a folder's children into one move of the
 * folder. collapseDeletions drops deletions that lie below another deletion and turns a deleted
 * folder with children into "=". Moves have to be detected first, since collapsing takes away the
 * "-" patches that pairing needs. In both, excluded paths hold back the folding.
 */
#include "kalderCore/public/sync/MovePass.h"

#include <list>

#include "kalderCore/public/sync/PathRules.h"

namespace kalder {

namespace {

// The folder step of detectMoves relies on this descending order to reach a nested folder before
// its parent.
struct PathGreater {
    bool operator()(const FilePath& a, const FilePath& b) const { return a.compare(b) > 0; }
};

using MoveMap = std::map<FilePath, MovePair, PathGreater>;
using FolderMap = std::map<FilePath, PatchPtr, FilePathLess>;

bool sameText(const std::wstring& a, const std::wstring& b) {
    return comparePathText(a.c_str(), static_cast<ptrdiff_t>(a.size()), b.c_str(),
                           static_cast<ptrdiff_t>(b.size()), false) == 0;
}

int64_t keyOf(Repository* repo, const FileInfoPtr& info) {
    return info ? repo->fileIdOf(info->meta()) : 0;
}

int directChildren(FileView* view, const FilePath& path) {
    return view ? view->forEachChild(path, nullptr, nullptr, false) : 0;
}

// A file must also keep its digest: one moved and edited in the same run stays a deletion and a
// creation. For folders the same type is enough.
bool pairMatches(const MovePair& pair, int side) {
    const PatchPtr& d = pair.deletion;
    const PatchPtr& c = pair.creation;
    if (!d || !c) return false;
    if (d->type() != c->type()) return false;
    if (d->type() != kTypeFile) return true;
    const FileInfoPtr before = d->originOf(side);
    const FileInfoPtr after = c->presentOf(side);
    return before && after && before->digest().sameIgnoringCase(after->digest());
}

}  // namespace

void insertWithAncestors(PathSet& set, const FilePath& path) { insertPathAndParents(path, set); }

void detectMoves(const ResolvePassInput& input, int side) {
    Repository* repo = input.repository;
    if (!repo || !repo->isValid() || !input.patches) return;
    std::vector<PatchPtr>& patches = *input.patches;

    // Gather deletions and new items by identity key.
    std::map<int64_t, MovePair> byIdentity;
    std::vector<PatchPtr> rest, displaced;
    for (const PatchPtr& p : patches) {
        if (p->side == side && p->operation == '-') {
            PatchPtr& slot = byIdentity[keyOf(repo, p->originOf(side))].deletion;
            // A slot holds one patch, so of two deletions with the same key the later stays and
            // the earlier goes back to the list unpaired.
            if (slot) displaced.push_back(slot);
            slot = p;
        } else if (p->side == side && p->operation == '+' && !p->originOf(side)) {
            PatchPtr& slot = byIdentity[keyOf(repo, p->presentOf(side))].creation;
            if (slot) displaced.push_back(slot);
            slot = p;
        } else {
            rest.push_back(p);
        }
    }
    patches.swap(rest);
    patches.insert(patches.end(), displaced.begin(), displaced.end());

    // Sort the pairs into accepted moves, folder candidates and the rest.
    PathSet kept = input.excluded ? *input.excluded : PathSet();
    MoveMap moves;
    FolderMap folders;
    for (const auto& entry : byIdentity) {
        const MovePair& pair = entry.second;
        const PatchPtr& d = pair.deletion;
        const PatchPtr& c = pair.creation;
        const bool candidate = !d || kept.find(d->path()) == kept.end();
        // A folder that still has children in the view is not accepted on its id alone. It waits
        // in folders until its children's moves prove it; an empty one is accepted here.
        if (candidate && pairMatches(pair, side) &&
            !(d->type() == kTypeFolder && directChildren(input.view, d->path()) >= 1)) {
            moves[d->path()] = pair;
            continue;
        }
        if (candidate && (!d || d->type() != kTypeFile) && (!c || c->type() != kTypeFile)) {
            if (d) folders[d->path()] = d;
            if (c) folders[c->path()] = c;
            continue;
        }
        for (const PatchPtr& p : {d, c}) {
            if (!p) continue;
            patches.push_back(p);
            // An unpaired file bars the folders above it from moving as a whole: with x/y/f left
            // over, x/y and x are kept. As kept grows during this loop, the vote below tests it
            // again.
            if (p->type() == kTypeFile) insertWithAncestors(kept, p->path().parentString());
        }
    }

    // Let every accepted move vote for the new place of each old ancestor folder.
    std::map<FilePath, FilePath, PathGreater> candidates;
    PathSet disagreed;  // a disagreement is final
    // Both paths are climbed in step. A move from x/a/f to y/a/f votes x/a to y/a, then x to y. If
    // x/b/g went to z/b/g, x gets a second, different answer and is dropped, while x/a and x/b
    // keep theirs.
    for (const auto& entry : moves) {
        FilePath a = entry.second.deletion->path().parentString();
        FilePath b = entry.second.creation->path().parentString();
        while (!a.empty() && !b.empty()) {
            if (!a.isChildOf(b) && !b.isChildOf(a) && kept.find(a) == kept.end() &&
                disagreed.find(a) == disagreed.end()) {
                auto it = candidates.find(a);
                if (it == candidates.end()) {
                    candidates[a] = b;
                } else if (it->second != b) {
                    candidates.erase(it);
                    disagreed.insert(a);
                }
            }
            a = a.parentString();
            b = b.parentString();
        }
    }

    // A folder move stands when every child of the old folder moved under its own name.
    for (const auto& entry : candidates) {
        const FilePath& a = entry.first;
        const FilePath& b = entry.second;
        auto fa = folders.find(a);
        auto fb = folders.find(b);
        // The two folder patches need not share an id; what counts is that the old folder was
        // deleted and the new one created.
        if (fa == folders.end() || fb == folders.end() || !fa->second || !fb->second) continue;
        if (fa->second->operation != '-' || fb->second->operation != '+') continue;
        std::vector<FileInfoPtr> children;
        if (input.view) input.view->listChildren(a, children, false);
        std::list<std::pair<FilePath, MovePair>> taken;
        bool complete = true;
        for (const FileInfoPtr& child : children) {
            auto mv = moves.find(child->path());
            if (mv == moves.end() || !sameText(mv->second.deletion->path().fileName().wstring(),
                                               mv->second.creation->path().fileName().wstring())) {
                complete = false;
                break;
            }
            // Children leave moves as they are found, so that the folder's move replaces them; if
            // one child fails the test, all taken so far are put back.
            taken.emplace_back(mv->first, mv->second);
            moves.erase(mv);
        }
        if (!complete) {
            for (auto& t : taken) moves[t.first] = t.second;
            continue;
        }
        // The folder now counts as a moved child itself, so its parent, visited later, can be
        // folded in turn: once x/a has moved to y/a, x finds x/a in moves. Clearing both patches
        // keeps them from returning to the list as "-" and "+".
        moves[a] = MovePair{fa->second, fb->second};
        fa->second.reset();
        fb->second.reset();
    }

    for (const auto& entry : folders)
        if (entry.second) patches.push_back(entry.second);

    for (const auto& entry : moves) {
        const MovePair& pair = entry.second;
        PatchPtr move;
        if (side == Patch::Left)
            move = PatchInfoStruct::create(side, '~', 'P', pair.creation->presentOf(side), nullptr,
                                           pair.deletion->originOf(side), nullptr);
        else
            move = PatchInfoStruct::create(side, '~', 'P', nullptr, pair.creation->presentOf(side),
                                           nullptr, pair.deletion->originOf(side));
        patches.push_back(move);
    }
}

void collapseDeletions(const ResolvePassInput& input, int side) {
    if (!input.patches) return;
    std::vector<PatchPtr>& patches = *input.patches;
    PathSet kept = input.excluded ? *input.excluded : PathSet();
    // Whatever is not a deletion on this side, the other side's patches included, protects the
    // folders above it. If x and x/f are deleted here while x/g is created there, x stays a plain
    // "-" and does not absorb x/f.
    for (const PatchPtr& p : patches) {
        if (p->side == side && p->operation == '-') continue;
        insertWithAncestors(kept, p->type() == kTypeFolder ? p->path() : p->path().parentString());
    }

    std::map<FilePath, PatchPtr, PathGreater> collapse;
    std::vector<PatchPtr> rest;
    for (const PatchPtr& p : patches) {
        if (p->side == side && p->operation == '-' && kept.find(p->path()) == kept.end())
            collapse[p->path()] = p;
        else
            rest.push_back(p);
    }
    patches.swap(rest);

    for (auto& entry : collapse) {
        for (FilePath parent = entry.first.parentString(); !parent.empty();
             parent = parent.parentString()) {
            // Clearing an entry leaves its key in the map, so x/a/f still finds x/a after x/a
            // itself gave way to x.
            if (collapse.find(parent) != collapse.end()) {
                entry.second.reset();
                break;
            }
            // Stops at a root whose parent is no shorter than itself, where the climb would not
            // end.
            if (parent.parentString().length() >= parent.length()) break;
        }
    }

    for (const auto& entry : collapse) {
        const PatchPtr& p = entry.second;
        if (!p) continue;
        // A folder without children in the view stays a plain "-".
        if (p->type() == kTypeFolder && directChildren(input.view, p->path()) >= 1) {
            patches.push_back(PatchInfoStruct::create(
                side, '=', 'c', p->leftPresent, p->rightPresent, p->leftOrigin, p->rightOrigin));
        } else {
            patches.push_back(p);
        }
    }
}

}  // namespace kalder
