/*
 * Works out the facts the rest of a run needs from a patch's four optional infos: which path, size
 * and type stand for it, how it reads in a log, and where it sorts. The accessors differ mainly in
 * the order in which they try the infos, so one patch may answer with a present info in one and an
 * origin in another. The comparator builds on sortPath and priority; conflictKind compares two
 * infos without needing a patch.
 */
#include "kalderCore/public/sync/Patch.h"

#include <cwctype>

namespace kalder {

// The escape character is escaped as well, so an '&' in the path can't be taken for the start of
// an escape: a"b&c becomes "a&"b&&c".
std::wstring quotePath(const std::wstring& path) {
    std::wstring out;
    out.reserve(path.size() + 2);
    out.push_back(L'"');
    for (wchar_t c : path) {
        if (c == L'"' || c == L'&') out.push_back(L'&');
        out.push_back(c);
    }
    out.push_back(L'"');
    return out;
}

PatchInfoStruct::PatchInfoStruct(int s, int op, int ord, const FileInfoPtr& lp,
                                 const FileInfoPtr& rp, const FileInfoPtr& lo,
                                 const FileInfoPtr& ro)
    : leftPresent(lp),
      rightPresent(rp),
      leftOrigin(lo),
      rightOrigin(ro),
      side(s),
      operation(op),
      order(ord) {}

namespace {

const FilePath& pathOfFirst(const FileInfoPtr& a, const FileInfoPtr& b) {
    if (a) return a->path();
    if (b) return b->path();
    return FilePath::UNKNOWN;
}

// The array must hold exactly four entries, null ones included; '?' comes back when all are null.
int typeOfFirst(const FileInfoPtr* infos) {
    for (int i = 0; i < 4; ++i)
        if (infos[i]) return infos[i]->type();
    return '?';
}

}  // namespace

const FilePath& PatchInfoStruct::path() const {
    if (leftPresent) return leftPresent->path();
    if (rightPresent) return rightPresent->path();
    return pathOfFirst(leftOrigin, rightOrigin);
}

const FilePath& PatchInfoStruct::secondaryPath() const {
    return pathOfFirst(leftOrigin, rightOrigin);
}

const FilePath& PatchInfoStruct::presentPath() const {
    return pathOfFirst(leftPresent, rightPresent);
}

FileInfoPtr PatchInfoStruct::presentOf(int role) const {
    if (role == Left) return leftPresent;
    if (role == Right) return rightPresent;
    return nullptr;
}

FileInfoPtr PatchInfoStruct::originOf(int role) const {
    if (role == Left) return leftOrigin;
    if (role == Right) return rightOrigin;
    return nullptr;
}

int64_t PatchInfoStruct::size() const {
    // -1 marks an unset size, so a patchSize of 0 counts as set and wins over the infos.
    if (patchSize >= 0) return patchSize;
    for (const FileInfoPtr* p : {&leftPresent, &rightPresent, &leftOrigin, &rightOrigin})
        if (*p) return (*p)->size();
    return 0;
}

// The patch's own side is searched through its origin before the other side is looked at. A right
// patch with a folder as rightOrigin and a file as leftPresent is therefore a folder, although
// path() would answer with the left file.
int PatchInfoStruct::type() const {
    if (side == Right) {
        const FileInfoPtr infos[4] = {rightPresent, rightOrigin, leftPresent, leftOrigin};
        return typeOfFirst(infos);
    }
    const FileInfoPtr infos[4] = {leftPresent, leftOrigin, rightPresent, rightOrigin};
    return typeOfFirst(infos);
}

// Capital orders sort by where the item is now, small ones by where it was, which matters when a
// rename makes the two differ.
const FilePath& PatchInfoStruct::sortPath() const {
    switch (order) {
        case 'P':
        case 'C': return pathOfFirst(leftPresent, rightPresent);
        case 'p':
        case 'c': return pathOfFirst(leftOrigin, rightOrigin);
        default: return path();
    }
}

// The bases lie 10000 apart and the operations add at most 400, so the side decides before the
// operation: Right '~' is 20400, still below Left '-' at 30098. An unknown side or operation gives
// 0, which sorts ahead of all known pairs.
int PatchInfoStruct::priorityOf(int side, int operation) {
    int base;
    switch (side) {
        case Left: base = 30000; break;
        case Right: base = 20000; break;
        case Both: base = 10000; break;
        default: return 0;
    }
    switch (operation) {
        case '~': return base + 400;
        case '^': return base + 300;
        case '#': return base + 200;
        case '+': return base + 100;
        case '=': return base + 99;
        case '-': return base + 98;
        default: return 0;
    }
}

int PatchInfoStruct::priority() const { return priorityOf(side, operation); }

std::wstring PatchInfoStruct::toString() const {
    // Written once for every applied patch's log entries: appended in place, no stream.
    std::wstring out;
    out.push_back(static_cast<wchar_t>(side));
    out.push_back(static_cast<wchar_t>(operation));
    out += type() == kTypeFolder ? L" [] " : L"    ";
    if (operation == '~') {
        FileInfoPtr from = originOf(side);
        FileInfoPtr to = presentOf(side);
        out += quotePath(from ? from->path().wstring() : FilePath::UNKNOWN.wstring());
        out += L" => ";
        out += quotePath(to ? to->path().wstring() : FilePath::UNKNOWN.wstring());
    } else {
        out += path().wstring();
    }
    return out;
}

// Two folders agree whatever else differs, and an info on one side only counts as different
// contents. Sizes are compared first, so digests matter only for files of equal size.
int PatchInfoStruct::conflictKind(const FileInfoPtr& a, const FileInfoPtr& b) {
    if (!a && !b) return 0;
    if (!a || !b) return 'C';
    if (a->type() != b->type()) return 'T';
    if (a->type() == kTypeFolder) return 0;
    if (a->size() == b->size() && a->digest().sameIgnoringCase(b->digest())) return 0;
    return 'C';
}

namespace {

bool isRemovalClass(int order) { return order == 'c' || order == 'C'; }
bool isParentFirst(int order) { return order == 'P' || order == 'p'; }

}  // namespace

bool _patch_comparator::operator()(const PatchPtr& a, const PatchPtr& b) const {
    const bool ra = isRemovalClass(a->order), rb = isRemovalClass(b->order);
    if (ra != rb) return ra;
    const int c = a->sortPath().compare(b->sortPath());
    // Both patches are in the same class here, so a's order speaks for both; descending paths let
    // removals reach a folder's contents before the folder.
    if (c != 0) return isParentFirst(a->order) ? c < 0 : c > 0;
    return a->priority() < b->priority();
}

}  // namespace kalder
