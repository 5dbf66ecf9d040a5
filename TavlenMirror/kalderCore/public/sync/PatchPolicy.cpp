/*
 * Supplies the default answers to conflicts, keeping both items, and names the copy from the
 * current local time.
 */
#include "kalderCore/public/sync/PatchPolicy.h"

#include <cstdio>

#include "kalderCore/public/common/CopyName.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Repository.h"

namespace kalder {

Solution PatchPolicy::onResolveConflict(Conflict kind, const FileInfoPtr& left,
                                        const FileInfoPtr&) {
    if (kind == 'C') return 'r';
    // The folder keeps the path in a type clash: 'l' if it is on the left, otherwise 'r'.
    if (kind == 'T') return left && left->type() == kTypeFolder ? 'l' : 'r';
    return 0;
}

FilePath PatchPolicy::onResolveRename(Repository* repo, const FilePath& name) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return conflictCopyName(name, repo ? repo->displayName() : std::wstring(), local);
}

FilePath PatchPolicy::conflictCopyName(const FilePath& name, const std::wstring& displayName,
                                       const std::tm& t) {
    // The qualifier is needed: the bare name would find this member and recurse without end.
    return kalder::conflictCopyName(name, displayName, t);
}

PatchPolicy* PatchPolicy::defaultPolicy() {
    static PatchPolicy policy;
    return &policy;
}

}  // namespace kalder
