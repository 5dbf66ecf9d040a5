// Pacing of the diff walk's progress reports: a burst of counted or visited entries forwards one
// report per interval, while the start of each pass, every found entry and the final count are
// always forwarded.  And the pre-scan's folder listings, kept for the diff pass within a budget.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/DiffWalk.h"
#include "kalderCore/public/common/MutableFileInfo.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {

struct Node {
    int32_t type;
    int64_t size;
};
using NodePtr = std::shared_ptr<Node>;
using Tree = std::map<FilePath, NodePtr, FilePathLess>;

int64_t gNow = 0;
int64_t gStep = 0;  // added to the clock at every reading
int64_t steppingClock() { return gNow += gStep; }

// A side held in memory: an entry matches its baseline entry when the sizes agree.
class TreeDiffHelper : public DiffHelper<NodePtr> {
public:
    TreeDiffHelper(const Tree& tree, const std::vector<RecursiveFilePath>* paths, FileView* view,
                   const PathFilter* filter)
        : DiffHelper<NodePtr>(paths, view, filter), tree_(tree) {
        setProgressPacing(&steppingClock, 100);
    }
    using DiffHelper<NodePtr>::kListingBudget;
    using DiffHelper<NodePtr>::setListingBudget;
    std::vector<_diff_status> seen;
    std::map<std::wstring, int> listings;  // by folder

protected:
    FileInfoPtr makeInfo(const FilePath& path, const NodePtr& present, Error&) override {
        FileInfoFields fields;
        fields.path = path;
        fields.type = present->type;
        fields.size = present->size;
        return MutableFileInfo::create(fields);
    }
    NodePtr statusOf(const FilePath& path, Error&) override {
        auto it = tree_.find(path);
        return it == tree_.end() ? nullptr : it->second;
    }
    bool matches(const FilePath&, const FileInfoPtr& origin, const NodePtr& present) override {
        return origin && origin->type() == present->type && origin->size() == present->size;
    }
    void list(const FilePath& path, ChildMap& children, Error&, std::wstring&) override {
        ++listings[path.wstring()];
        for (const auto& item : tree_)
            if (!item.first.empty() && item.first.parentString() == path)
                children.emplace(item.first, item.second);
    }
    bool isFolder(const NodePtr& present) override {
        return present && present->type == kTypeFolder;
    }
    int32_t typeOf(const NodePtr& present) override { return present ? present->type : '?'; }
    bool isRemoteSide() override { return false; }
    void report(const _diff_status& status) override { seen.push_back(status); }

private:
    const Tree& tree_;
};

class DiffWalkProgressTest : public ::testing::Test {
protected:
    void SetUp() override {
        Error e;
        store.reset(Baseline::create(tmp / L"baseline.db", e));
        ASSERT_NE(nullptr, store);
        add(L"c", kTypeFolder, 0);
        add(L"c/a.txt", kTypeFile, 1);
        add(L"d", kTypeFolder, 0);
        for (int i = 0; i < 40; ++i) add(L"d/f" + std::to_wstring(100 + i), kTypeFile, 7);
        tree.at(L"c/a.txt")->size = 2;               // changed
        record(L"c/gone.txt", kTypeFile, 3);         // removed
    }
    void add(const std::wstring& path, int32_t type, int64_t size) {
        tree[FilePath(path)] = std::make_shared<Node>(Node{type, size});
        record(path, type, size);
    }
    void record(const std::wstring& path, int32_t type, int64_t size) {
        Error e;
        ASSERT_TRUE(store->put(
            BaseFileInfo::create(FilePath(path), type, size, L"", nullptr, nullptr), e));
    }
    std::vector<_diff_status> scan(int64_t step, _diff_result& result,
                                   std::map<std::wstring, int>* listings = nullptr,
                                   size_t budget = TreeDiffHelper::kListingBudget) {
        gNow = 1000000;
        gStep = step;
        tree[FilePath()] = std::make_shared<Node>(Node{kTypeFolder, 0});
        std::vector<RecursiveFilePath> paths{{L"", -1}};
        PathFilter none;
        Baseline* copy = store->copy();
        TreeDiffHelper helper(tree, &paths, copy->leftView(), &none);
        helper.setListingBudget(budget);
        helper.scan(result.diffs, result.filtered, result.failures, result.error);
        store->release(copy);
        if (listings) *listings = helper.listings;
        return helper.seen;
    }
    TempDir tmp;
    std::unique_ptr<Baseline> store;
    Tree tree;
};

}  // namespace

TEST_F(DiffWalkProgressTest, PacedReportsKeepPassStartsFoundEntriesAndTheFinalCount) {
    const int64_t kTotal = 44;  // root, c, c/a.txt, d and its 40 files (c/gone.txt is gone)
    struct Case {
        const char* name;
        int64_t step;    // clock advance per reading
        bool everyVisit;  // each count and visit forwarded
    };
    const Case cases[] = {
        {"clock standing still", 0, false},
        {"clock slower than the interval", 5, false},
        {"clock past the interval at each reading", 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _diff_result result;
        const std::vector<_diff_status> seen = scan(c.step, result);
        ASSERT_EQ(0, result.error.code());
        ASSERT_EQ(2u, result.diffs.size());
        EXPECT_EQ(L"c/a.txt", result.diffs[0]->path().wstring());
        EXPECT_EQ(L"c/gone.txt", result.diffs[1]->path().wstring());

        // The pre-scan's reports, then its final count with the unknown path.
        size_t i = 0;
        int counts = 0;
        for (; i < seen.size() && seen[i].path != FilePath::UNKNOWN.wstring(); ++i) {
            ASSERT_EQ(0, seen[i].kind);
            ++counts;
        }
        ASSERT_LT(i, seen.size());
        EXPECT_EQ(0, seen[i].kind);
        const int64_t total = seen[i].total;
        EXPECT_EQ(kTotal, total);
        ASSERT_GE(counts, 1);
        EXPECT_EQ(L"", seen[0].path);  // the root: counting is seen from its start

        // The diff pass starts with a visit, finds both entries in order and ends with its count.
        ASSERT_LT(i + 1, seen.size());
        EXPECT_EQ(1, seen[i + 1].kind);
        std::vector<std::wstring> found;
        int visits = 0;
        int64_t lastDone = 0;
        for (size_t k = i + 1; k < seen.size(); ++k) {
            EXPECT_NE(0, seen[k].kind);
            EXPECT_GE(seen[k].done, lastDone);
            lastDone = seen[k].done;
            if (seen[k].kind == 1) {
                ++visits;
                EXPECT_LE(seen[k].done, seen[k].total);
            } else {
                ASSERT_NE(nullptr, seen[k].entry);
                found.push_back(seen[k].entry->path().wstring());
                EXPECT_EQ(seen[k].entry->path().wstring(), seen[k].path);
            }
        }
        EXPECT_EQ((std::vector<std::wstring>{L"c/a.txt", L"c/gone.txt"}), found);
        EXPECT_EQ(1, seen.back().kind);
        EXPECT_EQ(total, seen.back().done);
        EXPECT_EQ(L"d/f139", seen.back().path);
        if (c.everyVisit) {
            EXPECT_EQ(total, counts);
            EXPECT_EQ(total, visits);
        } else {
            EXPECT_LT(counts, 8);
            EXPECT_LT(visits, 8);
        }
    }
}

// The pre-scan lists every folder; the diff pass takes the kept listings and lists again only
// the folders whose listings did not fit the budget. Folders "", "c" and "d" hold 2, 1 and 40
// entries, and a folder's listing is kept once its subfolders are walked.
TEST_F(DiffWalkProgressTest, ListingsPastTheBudgetAreListedAgainWithTheSameResult) {
    struct Case {
        const char* name;
        size_t budget;
        std::map<std::wstring, int> listings;
    };
    const Case cases[] = {
        {"every listing kept", TreeDiffHelper::kListingBudget, {{L"", 1}, {L"c", 1}, {L"d", 1}}},
        {"none kept", 0, {{L"", 2}, {L"c", 2}, {L"d", 2}}},
        {"the root's listing past the budget", 41, {{L"", 2}, {L"c", 1}, {L"d", 1}}},
        {"only the smallest fits", 39, {{L"", 1}, {L"c", 1}, {L"d", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _diff_result result;
        std::map<std::wstring, int> listings;
        const std::vector<_diff_status> seen = scan(0, result, &listings, c.budget);
        ASSERT_EQ(0, result.error.code());
        std::vector<std::wstring> found;
        for (const auto& d : result.diffs) found.push_back(d->path().wstring());
        EXPECT_EQ((std::vector<std::wstring>{L"c/a.txt", L"c/gone.txt"}), found);
        EXPECT_EQ(44, seen.back().done);
        EXPECT_EQ(c.listings, listings);
    }
}
