// Path filters: which paths of a sync root take part in syncing. A filter lets a path take part
// only when every one of its rules accepts it. The foundation's repositories add their own rules
// (their library and recycle folders), the sync run the rest.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kalderCore/public/common/FilePath.h"

namespace kalder {

class AbsPathRule {
public:
    virtual ~AbsPathRule() = default;
    // `type`: 'R' file, 'D' folder, '?' other; `side`: 0 local scan, 1 cloud scan, 2 clean-up.
    virtual bool accept(const FilePath& path, int type, int side) const = 0;
};
using PathRulePtr = std::shared_ptr<AbsPathRule>;

class PathFilter {
public:
    PathFilter() = default;
    // Copies share the rules.
    void add(const PathRulePtr& rule) {
        if (rule) rules_.push_back(rule);
    }
    bool accept(const FilePath& path, int type, int side) const {
        for (const auto& r : rules_)
            if (!r->accept(path, type, side)) return false;
        return true;
    }
    const std::vector<PathRulePtr>& rules() const { return rules_; }
    bool empty() const { return rules_.empty(); }

private:
    std::vector<PathRulePtr> rules_;
};

namespace filters {

// Rejects one folder and everything below it (case-blind; '/' is the only separator).
class ChildOf : public AbsPathRule {
public:
    explicit ChildOf(const std::wstring& root) : root(root) {}
    bool accept(const FilePath& path, int type, int side) const override;
    static PathRulePtr create(const FilePath& folder) {
        return std::make_shared<ChildOf>(folder.wstring());
    }
    const std::wstring root;
};

// Rejects every item of one name, files and folders, at any depth.
class FileNameOf : public AbsPathRule {
public:
    explicit FileNameOf(const std::wstring& name) : name(name) {}
    bool accept(const FilePath& path, int type, int side) const override;
    static PathRulePtr create(const std::wstring& name) {
        return std::make_shared<FileNameOf>(name);
    }
    const std::wstring name;
};

inline PathRulePtr makeChildOf(const FilePath& folder) { return ChildOf::create(folder); }
inline PathRulePtr makeFileNameOf(const std::wstring& name) { return FileNameOf::create(name); }

}  // namespace filters

// Inserts the path and every ancestor up to its top-level folder; never the root's empty path.
void insertPathAndParents(const FilePath& path, std::set<FilePath, FilePathLess>& out);

}  // namespace kalder
