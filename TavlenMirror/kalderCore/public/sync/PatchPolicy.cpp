#include "kalderCore/public/sync/PatchPolicy.h"

#include <cstdio>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Repository.h"

namespace kalder {

Solution PatchPolicy::onResolveConflict(Conflict kind, const FileInfoPtr& left,
                                        const FileInfoPtr&) {
    if (kind == 'C') return 'r';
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
    // A bare name: stem and extension come from the last component, never from a folder's dots.
    const std::wstring text = name.fileName().wstring();
    std::wstring stem = text, extension;
    if (text != L"." && text != L"..") {
        const size_t dot = text.rfind(L'.');
        if (dot != std::wstring::npos) {
            stem = text.substr(0, dot);
            extension = text.substr(dot);
        }
    }
    std::wstring from = displayName;
    for (wchar_t& c : from)
        if (c == L'/' || c == L'\\' || c == L'\0') c = L'_';
    wchar_t stamp[64];
    std::swprintf(stamp, sizeof(stamp) / sizeof(stamp[0]), L"%d-%02d-%02d_%02d.%02d.%02d",
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return FilePath(stem + builtinString(kTextFromOpen) + from +
                    builtinString(kTextConflictCopyOf) + stamp + builtinString(kTextFromClose) +
                    extension);
}

PatchPolicy* PatchPolicy::defaultPolicy() {
    static PatchPolicy policy;
    return &policy;
}

}  // namespace kalder
