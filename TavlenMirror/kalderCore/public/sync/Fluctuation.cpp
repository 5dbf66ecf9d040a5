#include "kalderCore/public/sync/Fluctuation.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/FileType.h"

namespace kalder {

namespace {

// A file by its content: the digest with its letters in lower case (the two sides write a
// digest in either case), and the size.  An empty digest is no content to match.
using ContentKey = std::pair<std::wstring, int64_t>;

bool contentOf(int type, const DigestValue& digest, int64_t size, ContentKey* key) {
    if (type != kTypeFile || digest.empty()) return false;
    *key = ContentKey(digest.lowerStr(), size);
    return true;
}

// The parent of a path; empty for a top-level path (and for the invalid one).
FilePath parentOf(const FilePath& path) {
    if (path.empty() || path == FilePath::UNKNOWN) return FilePath();
    FilePath parent = path.parentString();
    if (parent.length() >= path.length()) return FilePath();
    return parent;
}

bool sameName(const FilePath& a, const FilePath& b) {
    const FilePath x = a.fileName();
    const FilePath y = b.fileName();
    return comparePathText(x.c_str(), static_cast<ptrdiff_t>(x.length()), y.c_str(),
                           static_cast<ptrdiff_t>(y.length()), false) == 0;
}

// One item a removal takes away.
struct Removed {
    FilePath path;
    bool folder = false;
    int type = kTypeOther;
    int64_t size = 0;
    bool hasContent = false;
    ContentKey content;
    size_t patch = 0;    // the removal's index in the patch list
    bool moved = false;  // its content arrives elsewhere on the side
};

// An item that leaves its place on a side and arrives at another there.
struct Move {
    FilePath from;
    FilePath to;
    size_t patch;
    bool counts;  // a move patch; a removal whose content arrives counts nothing of its own
    int type;
};

// The creations of one content on a side, by name, each standing for one removed file.
struct Arrivals {
    std::vector<FilePath> paths;
    std::vector<bool> taken;
    std::map<FilePath, std::vector<size_t>, FilePathLess> byName;
    size_t next = 0;  // no untaken one before it

    // An untaken creation for a removed file named like `path`, that one first; -1 for none.
    long take(const FilePath& path) {
        auto named = byName.find(path.fileName());
        if (named != byName.end()) {
            for (size_t i : named->second) {
                if (taken[i]) continue;
                taken[i] = true;
                return static_cast<long>(i);
            }
        }
        while (next < paths.size() && taken[next]) ++next;
        if (next == paths.size()) return -1;
        taken[next] = true;
        return static_cast<long>(next);
    }
};

struct Side {
    std::map<ContentKey, Arrivals> arriving;
    PathSet arrived;  // folders made at a new path, and the new places of moves
    PathSet files;    // files made: where a moved folder's file may arrive with a new content
    PathSet gone;     // folders that leave their path: removed ones and the old places of moves
    std::vector<Removed> removed;
    std::vector<Move> moves;
    PathSet carried;  // the old places of move patches: what is below one moves with it
};

// Old places within a move, with their new places.
using Places = std::map<FilePath, FilePath, FilePathLess>;

// Whether a removed item is within a move: passed on a move's way up, or below the old place of
// a move patch (a folder moved whole takes what it holds along).
bool belowMoved(const Places& within, const PathSet& carried, const FilePath& path) {
    if (within.count(path)) return true;
    for (FilePath at = parentOf(path); !at.empty(); at = parentOf(at))
        if (carried.count(at)) return true;
    return false;
}

struct Collector {
    Side* side;
    size_t patch;
};

Removed removedItem(const FilePath& path, int type, const DigestValue& digest, int64_t size,
                    size_t patch, bool withContent) {
    Removed r;
    r.path = path;
    r.folder = type == kTypeFolder;
    r.type = type;
    r.size = size;
    r.hasContent = withContent && contentOf(type, digest, size, &r.content);
    r.patch = patch;
    return r;
}

void addBaselineEntry(void* context, const BaselineEntryPtr& entry) {
    if (!entry) return;
    Collector* c = static_cast<Collector*>(context);
    if (entry->type == kTypeFolder) c->side->gone.insert(entry->path);
    c->side->removed.push_back(removedItem(entry->path, entry->type, entry->digest, entry->size,
                                           c->patch, !c->side->arriving.empty()));
}

// Each arriving content stands for one removed file of that content, in patch order.
void matchContents(Side& side) {
    if (side.arriving.empty()) return;
    for (Removed& r : side.removed) {
        if (!r.hasContent) continue;
        auto it = side.arriving.find(r.content);
        if (it == side.arriving.end()) continue;
        const long at = it->second.take(r.path);
        if (at < 0) continue;
        r.moved = true;
        side.moves.push_back(
            Move{r.path, it->second.paths[static_cast<size_t>(at)], r.patch, false, kTypeFile});
    }
}

// The highest folder that an item moved with: while the item keeps its name, its old folder is
// gone from the side and its new folder arrived there, the folder moved and took the item
// along.  Every old place passed on the way is within the move.
std::pair<FilePath, FilePath> climb(const Side& side, FilePath from, FilePath to, Places& within) {
    within.emplace(from, to);
    for (;;) {
        const FilePath oldFolder = parentOf(from);
        const FilePath newFolder = parentOf(to);
        if (oldFolder.empty() || newFolder.empty() || oldFolder == newFolder) break;
        if (!sameName(from, to)) break;
        if (!side.gone.count(oldFolder) || !side.arrived.count(newFolder)) break;
        from = oldFolder;
        to = newFolder;
        within.emplace(from, to);
    }
    return std::make_pair(from, to);
}

// A removed folder whose folder moved, and whose name arrived in the new place, moved along
// with it (an empty folder, or one none of whose files moved), as does what moved along with
// that one: folders are looked at above what they hold.
void followFolders(const Side& side, Places& within) {
    if (within.empty()) return;
    std::vector<const Removed*> folders;
    for (const Removed& r : side.removed)
        if (r.folder && !within.count(r.path)) folders.push_back(&r);
    std::stable_sort(folders.begin(), folders.end(), [](const Removed* a, const Removed* b) {
        return a->path.length() < b->path.length();
    });
    for (const Removed* r : folders) {
        auto moved = within.find(parentOf(r->path));
        if (moved == within.end()) continue;
        const FilePath there = moved->second / r->path.fileName();
        if (side.arrived.count(there)) within.emplace(r->path, there);
    }
}

struct PairLess {
    bool operator()(const std::pair<FilePath, FilePath>& a,
                    const std::pair<FilePath, FilePath>& b) const {
        const int first = a.first.compare(b.first);
        return first != 0 ? first < 0 : a.second.compare(b.second) < 0;
    }
};

// A move with the folder it moved with: the first of its patches that counts (-1 for none),
// the first of all its patches (where it is said), and whether a folder moved.
struct WholeMove {
    long counting = -1;
    size_t first = 0;
    int type = kTypeOther;
};

// What the change would do, with the patch it is said beside.
struct Said {
    FluctuationItem item;
    size_t patch;
};

FluctuationItem itemOf(int side, int operation, int type, const FilePath& path,
                       const FilePath& from, int64_t size, int32_t items) {
    FluctuationItem i;
    i.side = side;
    i.operation = operation;
    i.type = type;
    i.path = path;
    i.from = from;
    i.size = size;
    i.items = items;
    return i;
}

// A counted removal in words: a file whose folder moved and whose name arrived in the folder's
// new place with another content has its content replaced there; anything else is removed.
FluctuationItem removalOf(int side, const Side& s, const Places& within, const Removed& r) {
    if (!r.folder) {
        auto moved = within.find(parentOf(r.path));
        if (moved != within.end()) {
            const FilePath there = moved->second / r.path.fileName();
            if (s.files.count(there)) return itemOf(side, '^', r.type, there, r.path, r.size, 1);
        }
    }
    return itemOf(side, '-', r.type, r.path, FilePath(), r.size, 1);
}

bool isRemoval(const FluctuationItem& i) { return i.operation == '-' || i.operation == '='; }

// A removed folder takes the removed items below it on its side into one line: the folder
// removed with its content (the highest such folder, for a tree removed item by item).
void joinRemovedFolders(std::vector<Said>& said) {
    std::map<int, std::map<FilePath, size_t, FilePathLess>> folders;
    for (size_t i = 0; i < said.size(); ++i) {
        const FluctuationItem& item = said[i].item;
        if (isRemoval(item) && item.type == kTypeFolder) folders[item.side][item.path] = i;
    }
    if (folders.empty()) return;
    std::vector<bool> joined(said.size(), false);
    for (size_t i = 0; i < said.size(); ++i) {
        const FluctuationItem& item = said[i].item;
        auto side = folders.find(item.side);
        if (!isRemoval(item) || side == folders.end()) continue;
        long top = -1;
        for (FilePath at = parentOf(item.path); !at.empty(); at = parentOf(at)) {
            auto f = side->second.find(at);
            if (f != side->second.end()) top = static_cast<long>(f->second);
        }
        if (top < 0) continue;
        FluctuationItem& folder = said[static_cast<size_t>(top)].item;
        folder.operation = '=';
        folder.items += item.items;
        folder.size += item.size;
        joined[i] = true;
    }
    size_t kept = 0;
    for (size_t i = 0; i < said.size(); ++i) {
        if (joined[i]) continue;
        if (kept != i) said[kept] = std::move(said[i]);
        ++kept;
    }
    said.resize(kept);
}

}  // namespace

FluctuationCount countFluctuation(const std::vector<PatchPtr>& patches, Baseline* baseline) {
    std::map<int, Side> sides;
    for (size_t i = 0; i < patches.size(); ++i) {
        const PatchPtr& p = patches[i];
        if (!p || p->side == Patch::Both) continue;
        if (p->operation == '+') {
            const FileInfoPtr info = p->presentOf(p->side);
            if (!info) continue;
            Side& side = sides[p->side];
            ContentKey key;
            if (contentOf(info->type(), info->digest(), info->size(), &key)) {
                Arrivals& a = side.arriving[key];
                a.byName[info->path().fileName()].push_back(a.paths.size());
                a.paths.push_back(info->path());
                a.taken.push_back(false);
            }
            if (!p->originOf(p->side) && info->type() == kTypeFolder)
                side.arrived.insert(info->path());
            if (info->type() == kTypeFile) side.files.insert(info->path());
        } else if (p->operation == '~') {
            const FileInfoPtr from = p->originOf(p->side);
            const FileInfoPtr to = p->presentOf(p->side);
            if (!from || !to) continue;
            Side& side = sides[p->side];
            side.gone.insert(from->path());
            side.carried.insert(from->path());
            side.arrived.insert(to->path());
            side.moves.push_back(Move{from->path(), to->path(), i, true, to->type()});
        }
    }

    // The removed items, one by one where something arrives or moves on their side; elsewhere
    // each removal counts all it takes away.
    for (size_t i = 0; i < patches.size(); ++i) {
        const PatchPtr& p = patches[i];
        if (!p || p->side == Patch::Both || (p->operation != '-' && p->operation != '=')) continue;
        auto found = sides.find(p->side);
        if (found == sides.end()) continue;
        Side& side = found->second;
        const FileInfoPtr origin = p->originOf(p->side);
        const bool withContent = !side.arriving.empty();
        if (p->type() == kTypeFolder) side.gone.insert(p->path());
        side.removed.push_back(origin
                                   ? removedItem(p->path(), origin->type(), origin->digest(),
                                                 origin->size(), i, withContent)
                                   : removedItem(p->path(), p->type(), DigestValue(), 0, i, false));
        if (p->operation == '=' && baseline) {
            Collector c{&side, i};
            baseline->forEachChild(p->path(), &c, &addBaselineEntry, true);
        }
    }

    std::vector<int32_t> items(patches.size(), 0);
    std::vector<Said> said;
    PathSet counted;  // every item counts once, whatever patches name it
    for (auto& entry : sides) {
        Side& side = entry.second;
        matchContents(side);
        // The moves, each with the folder it moved with; a move counts once, for its first
        // patch that counts.
        Places within;
        std::map<std::pair<FilePath, FilePath>, WholeMove, PairLess> whole;
        for (const Move& m : side.moves) {
            const std::pair<FilePath, FilePath> top = climb(side, m.from, m.to, within);
            auto made = whole.emplace(top, WholeMove());
            WholeMove& w = made.first->second;
            if (made.second) {
                w.first = m.patch;
                w.type = top.first == m.from ? m.type : kTypeFolder;
            }
            w.first = std::min(w.first, m.patch);
            if (m.counts && w.counting < 0) w.counting = static_cast<long>(m.patch);
        }
        followFolders(side, within);
        for (const auto& move : whole) {
            const WholeMove& w = move.second;
            const bool counts = w.counting >= 0 && counted.insert(move.first.first).second;
            if (counts) ++items[static_cast<size_t>(w.counting)];
            said.push_back(Said{itemOf(entry.first, '~', w.type, move.first.second,
                                       move.first.first, 0, counts ? 1 : 0),
                                counts ? static_cast<size_t>(w.counting) : w.first});
        }
        for (const Removed& r : side.removed) {
            if (r.moved || belowMoved(within, side.carried, r.path) ||
                !counted.insert(r.path).second)
                continue;
            ++items[r.patch];
            said.push_back(Said{removalOf(entry.first, side, within, r), r.patch});
        }
    }

    FluctuationCount out;
    for (size_t i = 0; i < patches.size(); ++i) {
        const PatchPtr& p = patches[i];
        if (!p || p->side == Patch::Both) continue;
        int32_t n = items[i];
        switch (p->operation) {
            case '^':
                // A replacement takes away an item synced before; one the baseline has never
                // held is no part of its total.
                if ((!baseline || baseline->find(p->path())) && counted.insert(p->path()).second) {
                    n = 1;
                    said.push_back(Said{itemOf(p->side, '^', p->type(), p->path(),
                                               p->secondaryPath(), p->size(), 1),
                                        i});
                }
                break;
            case '-':
            case '=':
                if (sides.count(p->side)) break;
                n = 1;
                if (p->operation == '=' && baseline)
                    n += baseline->forEachChild(p->path(), nullptr, nullptr, true);
                said.push_back(Said{itemOf(p->side, p->operation, p->type(), p->path(),
                                           FilePath(), p->size(), n),
                                    i});
                break;
            default: break;
        }
        if (n == 0) continue;
        out.count += n;
        out.patches.push_back(p);
    }

    joinRemovedFolders(said);
    std::stable_sort(said.begin(), said.end(),
                     [](const Said& a, const Said& b) { return a.patch < b.patch; });
    out.items.reserve(said.size());
    for (Said& s : said) out.items.push_back(std::move(s.item));
    return out;
}

}  // namespace kalder
