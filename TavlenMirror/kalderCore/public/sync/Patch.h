// Patches: what a sync run does about one difference, the progress and the outcome of
// carrying it out, and the order in which patches are applied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kalderCore/public/common/BaselineView.h"
#include "kalderCore/public/common/Error.h"

namespace kalder {

// Base of the patch records, the appliers and the resolver.
class Patch {
public:
    // A side of a sync, by its character code.
    enum Role : int {
        None = 0,
        Left = 'L',   // the local disk
        Right = 'R',  // the cloud
        Both = 'B',   // only the baseline
    };
    virtual ~Patch() = default;
};

// What an applier is doing; the same bits as the repository operations.
struct FileAction {
    enum : int32_t {
        None = 0,
        Pull = 1,
        Push = 2,
        MakeDir = 4,
        Remove = 8,
        Rename = 16,
        Erase = 32,
    };
};

// "&"-escaped path between double quotes: every '"' and '&' inside gets a leading '&'.
std::wstring quotePath(const std::wstring& path);

class PatchInfoStruct : public Patch {
public:
    PatchInfoStruct(int side, int operation, int order, const FileInfoPtr& leftPresent,
                    const FileInfoPtr& rightPresent, const FileInfoPtr& leftOrigin,
                    const FileInfoPtr& rightOrigin);
    static std::shared_ptr<PatchInfoStruct> create(int side, int operation, int order,
                                                   const FileInfoPtr& leftPresent,
                                                   const FileInfoPtr& rightPresent,
                                                   const FileInfoPtr& leftOrigin,
                                                   const FileInfoPtr& rightOrigin) {
        return std::make_shared<PatchInfoStruct>(side, operation, order, leftPresent, rightPresent,
                                                 leftOrigin, rightOrigin);
    }

    const FileInfoPtr leftPresent;
    const FileInfoPtr rightPresent;
    const FileInfoPtr leftOrigin;
    const FileInfoPtr rightOrigin;
    const int side;       // Role
    const int operation;  // '+', '-', '=', '^', '#', '~'
    const int order;      // 'P', 'p', 'C', 'c'
    int64_t patchSize = -1;

    // Path of the first info present (left present, right present, left origin, right origin).
    const FilePath& path() const;
    // Left origin's path, else right origin's: the old path of a rename.
    const FilePath& secondaryPath() const;
    const FilePath& presentPath() const;
    FileInfoPtr presentOf(int role) const;
    FileInfoPtr originOf(int role) const;
    // patchSize when set, else the first info's size, else 0.
    int64_t size() const;
    // Type of the first info, searched on the patch's own side first.
    int type() const;
    // Path used for ordering and dependencies, chosen by the order class.
    const FilePath& sortPath() const;
    int priority() const;
    std::wstring toString() const;

    // 0 when the two infos agree, 'T' for a type clash, 'C' for different contents.
    static int conflictKind(const FileInfoPtr& a, const FileInfoPtr& b);
    static int priorityOf(int side, int operation);
};
using PatchPtr = std::shared_ptr<PatchInfoStruct>;

// Progress of one patch.
class _patch_status : public Patch {
public:
    _patch_status() = default;
    _patch_status(const PatchPtr& p, int r, int a) : patch(p), role(r), action(a) {}
    PatchPtr patch;
    int role = 0;
    int action = 0;
    int64_t currSize = 0;
    int64_t totalSize = 0;
    double speed = 0;
    std::wstring desc;
};

// Outcome of one patch.
class _patch_result : public Patch {
public:
    _patch_result() = default;
    _patch_result(const _patch_result& o) = default;
    _patch_result& operator=(const _patch_result& o) = default;
    _patch_result(_patch_result&& o) noexcept
        : patch(std::move(o.patch)),
          role(o.role),
          action(o.action),
          finishTime(o.finishTime),
          error(o.error),
          copyInfo(std::move(o.copyInfo)) {}

    PatchPtr patch;
    int role = 0;
    int action = 0;
    int64_t finishTime = 0;
    Error error;
    FileInfoPtr copyInfo;  // the conflict copy of a keep-both patch
};

// Apply order: removals ("c"/"C") before the others; "P"/"p" by ascending sort path, the
// others by descending; then by ascending priority. Use with a stable sort.
class _patch_comparator : public Patch {
public:
    bool operator()(const PatchPtr& a, const PatchPtr& b) const;
};

}  // namespace kalder
