#include "kalderCore/public/common/PathFilter.h"

namespace kalder {

namespace filters {

bool ChildOf::accept(const FilePath& path, int, int) const {
    // Rejected when the path is the root or continues it right after a separator.
    const std::wstring& p = path.wstring();
    if (root.empty()) return false;
    if (p.size() < root.size()) return true;
    if (p.size() > root.size() && p[root.size()] != FilePath::kSeparator) return true;
    return comparePathText(p.c_str(), static_cast<ptrdiff_t>(root.size()), root.c_str(),
                           static_cast<ptrdiff_t>(root.size()), false) != 0;
}

bool FileNameOf::accept(const FilePath& path, int, int) const {
    return path.fileName().compare(name.c_str()) != 0;
}

}  // namespace filters

void insertPathAndParents(const FilePath& path, std::set<FilePath, FilePathLess>& out) {
    FilePath p = path;
    while (!p.empty()) {
        out.insert(p);
        FilePath parent = p.parentString();
        if (parent.length() >= p.length()) break;  // no progress (e.g. "/")
        p = parent;
    }
}

}  // namespace kalder
