#include "kalderCore/public/sync/Fluctuation.h"

#include <map>
#include <string>
#include <utility>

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

// One item a removal takes away.
struct Removed {
    FilePath path;
    int type = kTypeFile;
    bool hasContent = false;
    ContentKey content;
    bool moved = false;
};

Removed removedItem(const FilePath& path, int type, const DigestValue& digest, int64_t size) {
    Removed r;
    r.path = path;
    r.type = type;
    r.hasContent = contentOf(type, digest, size, &r.content);
    return r;
}

void addBaselineEntry(void* context, const BaselineEntryPtr& entry) {
    if (!entry) return;
    static_cast<std::vector<Removed>*>(context)->push_back(
        removedItem(entry->path, entry->type, entry->digest, entry->size));
}

// One side's creations (contents by how many times they arrive) and its removed items.
struct SideMoves {
    std::map<ContentKey, int> arriving;
    std::vector<Removed> removed;
};

// The removed items of one patch within its side's list.
struct Span {
    SideMoves* side = nullptr;
    size_t begin = 0;
    size_t end = 0;
};

// Files first: each arriving content stands for one removed file of that content, in patch
// order.  Then folders: moved when the files below them that are removed were all moved, and
// there was at least one.
void matchMoves(SideMoves& side) {
    for (Removed& r : side.removed) {
        if (!r.hasContent) continue;
        auto it = side.arriving.find(r.content);
        if (it == side.arriving.end() || it->second == 0) continue;
        --it->second;
        r.moved = true;
    }
    struct Tally {
        size_t index;
        int moved = 0;
        int kept = 0;
    };
    std::map<FilePath, Tally, FilePathLess> folders;
    for (size_t i = 0; i < side.removed.size(); ++i)
        if (side.removed[i].type == kTypeFolder) folders.emplace(side.removed[i].path, Tally{i});
    if (folders.empty()) return;
    for (const Removed& r : side.removed) {
        if (r.type == kTypeFolder) continue;
        // A removed folder's ancestors that are removed too are all removal items: the climb
        // ends at the first one that is not.
        FilePath at = r.path;
        for (;;) {
            FilePath parent = at.parentString();
            if (parent.empty() || parent.length() >= at.length()) break;
            auto f = folders.find(parent);
            if (f == folders.end()) break;
            ++(r.moved ? f->second.moved : f->second.kept);
            at = parent;
        }
    }
    for (const auto& f : folders)
        side.removed[f.second.index].moved = f.second.moved > 0 && f.second.kept == 0;
}

}  // namespace

FluctuationCount countFluctuation(const std::vector<PatchPtr>& patches, Baseline* baseline) {
    std::map<int, SideMoves> sides;
    for (const PatchPtr& p : patches) {
        if (!p || p->side == Patch::Both || p->operation != '+') continue;
        const FileInfoPtr info = p->presentOf(p->side);
        ContentKey key;
        if (info && contentOf(info->type(), info->digest(), info->size(), &key))
            ++sides[p->side].arriving[key];
    }

    // The removed items are listed only on a side where something arrives.
    std::vector<Span> spans(patches.size());
    for (size_t i = 0; i < patches.size(); ++i) {
        const PatchPtr& p = patches[i];
        if (!p || p->side == Patch::Both || (p->operation != '-' && p->operation != '=')) continue;
        auto side = sides.find(p->side);
        if (side == sides.end()) continue;
        std::vector<Removed>& removed = side->second.removed;
        spans[i].side = &side->second;
        spans[i].begin = removed.size();
        const FileInfoPtr origin = p->originOf(p->side);
        removed.push_back(origin ? removedItem(p->path(), origin->type(), origin->digest(),
                                               origin->size())
                                 : removedItem(p->path(), p->type(), DigestValue(), 0));
        if (p->operation == '=' && baseline)
            baseline->forEachChild(p->path(), &removed, &addBaselineEntry, true);
        spans[i].end = removed.size();
    }
    for (auto& side : sides) matchMoves(side.second);

    FluctuationCount out;
    for (size_t i = 0; i < patches.size(); ++i) {
        const PatchPtr& p = patches[i];
        if (!p || p->side == Patch::Both) continue;
        int32_t items = 0;
        switch (p->operation) {
            case '^':
            case '~': items = 1; break;
            case '-':
            case '=':
                if (spans[i].side) {
                    for (size_t r = spans[i].begin; r < spans[i].end; ++r)
                        if (!spans[i].side->removed[r].moved) ++items;
                } else {
                    items = 1;
                    if (p->operation == '=' && baseline)
                        items += baseline->forEachChild(p->path(), nullptr, nullptr, true);
                }
                break;
            default: continue;
        }
        if (items == 0) continue;
        out.count += items;
        out.patches.push_back(p);
    }
    return out;
}

}  // namespace kalder
