// The resolver: which patch each pair of differences gives, conflicts and the policy's answers,
// locked paths, cancellation, the optional passes and the apply order.
#include <gtest/gtest.h>

#include <memory>

#include "MemoryRepository.h"
#include "kalder_test_util.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "kalderCore/public/sync/PatchResolve.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {

FileInfoPtr info(const wchar_t* path, int type, int64_t size = 0, const wchar_t* digest = L"") {
    FileInfoFields f;
    f.path = path;
    f.type = type;
    f.size = size;
    f.digest = digest;
    return MutableFileInfo::create(f);
}

DiffInfoPtr diff(int kind, const FileInfoPtr& origin, const FileInfoPtr& present) {
    return DiffInfoStruct::create(kind, origin, present);
}

std::wstring describe(const PatchPtr& p) {
    std::wstring s;
    s += static_cast<wchar_t>(p->side);
    s += static_cast<wchar_t>(p->operation);
    s += static_cast<wchar_t>(p->order);
    s += L" " + p->path().wstring() + L" " + std::to_wstring(p->patchSize);
    return s;
}

class ScriptedPolicy : public PatchPolicy {
public:
    std::vector<Solution> answers;
    size_t asked = 0;
    PathSet lockedLeft;
    int flags = 5;
    Solution onResolveConflict(Conflict, const FileInfoPtr&, const FileInfoPtr&) override {
        return asked < answers.size() ? answers[asked++] : 'r';
    }
    int resolveFlags() override { return flags; }
    PathSet getLockedPaths(bool left) override { return left ? lockedLeft : PathSet(); }
};

class ResolveTest : public ::testing::Test {
protected:
    void SetUp() override {
        Error error;
        store.reset(Baseline::create(tmp / L"baseline.db", error));
        ASSERT_TRUE(store) << error.toString();
    }
    void know(const wchar_t* path, int type, int64_t size = 0, const wchar_t* digest = L"") {
        Error error;
        ASSERT_TRUE(
            store->put(BaseFileInfo::create(path, type, size, digest, nullptr, nullptr), error));
    }
    FileInfoPtr lb(const wchar_t* path) { return store->leftView()->find(path); }
    FileInfoPtr rb(const wchar_t* path) { return store->rightView()->find(path); }

    bool resolve(PatchPolicy* policy = nullptr) {
        PatchResolve r;
        r.setDiffs(&leftDiffs, &rightDiffs);
        r.setViews(store->leftView(), store->rightView());
        r.setPolicy(policy);
        out.clear();
        error = Error();
        return r.resolve(out, error);
    }
    std::vector<std::wstring> patches() {
        std::vector<std::wstring> s;
        for (const auto& p : out) s.push_back(describe(p));
        return s;
    }

    TempDir tmp;
    std::unique_ptr<Baseline> store;
    std::vector<DiffInfoPtr> leftDiffs, rightDiffs;
    std::vector<PatchPtr> out;
    Error error;
};

TEST_F(ResolveTest, EachPairOfDifferencesGivesItsPatch) {
    know(L"gone", 'R', 3, L"aaa");
    know(L"old", 'R', 3, L"aaa");
    struct Case {
        const char* name;
        DiffInfoPtr left;
        DiffInfoPtr right;
        std::wstring expected;  // empty: no patch
    };
    const FileInfoPtr n5 = info(L"new", 'R', 5, L"n5");
    const FileInfoPtr n5b = info(L"new", 'R', 5, L"N5");
    const FileInfoPtr n7 = info(L"new", 'R', 7, L"n7");
    const FileInfoPtr d = info(L"new", 'D');
    const std::vector<Case> cases = {
        {"right new", nullptr, diff('+', nullptr, n5), L"R+P new 5"},
        {"right gone", nullptr, diff('-', rb(L"gone"), nullptr), L"R-c gone 0"},
        {"left new", diff('+', nullptr, n7), nullptr, L"L+P new 7"},
        {"left gone", diff('-', lb(L"gone"), nullptr), nullptr, L"L-c gone 0"},
        {"gone on both", diff('-', lb(L"gone"), nullptr), diff('-', rb(L"gone"), nullptr),
         L"B-c gone -1"},
        {"gone left, changed right", diff('-', lb(L"old"), nullptr),
         diff('+', rb(L"old"), info(L"old", 'R', 9, L"z")), L"R+P old 9"},
        {"changed left, gone right", diff('+', lb(L"old"), info(L"old", 'R', 4, L"y")),
         diff('-', rb(L"old"), nullptr), L"L+P old 4"},
        {"same change, digest case differs", diff('+', nullptr, n5), diff('+', nullptr, n5b),
         L"B+P new -1"},
        {"content conflict", diff('+', nullptr, n5), diff('+', nullptr, n7), L"R#P new 12"},
        {"file against folder", diff('+', nullptr, n5), diff('+', nullptr, d), L"R#P new 5"},
        {"folder against file", diff('+', nullptr, d), diff('+', nullptr, n5), L"L#P new 5"},
        {"two folders", diff('+', nullptr, d), diff('+', nullptr, info(L"new", 'D')),
         L"B+P new -1"},
    };
    for (const Case& c : cases) {
        leftDiffs.clear();
        rightDiffs.clear();
        if (c.left) leftDiffs.push_back(c.left);
        if (c.right) rightDiffs.push_back(c.right);
        ASSERT_TRUE(resolve()) << c.name;
        std::vector<std::wstring> expected;
        if (!c.expected.empty()) expected.push_back(c.expected);
        EXPECT_EQ(expected, patches()) << c.name;
    }
}

TEST_F(ResolveTest, ADeletedFolderIsRestoredWhenSomethingBelowItChangedOnTheOtherSide) {
    know(L"d", 'D');
    know(L"d/f", 'R', 1, L"a");
    leftDiffs = {diff('-', lb(L"d"), nullptr), diff('-', lb(L"d/f"), nullptr)};
    rightDiffs = {
        diff('+', rb(L"d/f"), info(L"d/f", 'R', 2, L"b")),
        diff('+', nullptr, info(L"x/y/new", 'R', 1, L"c"))};  // x, x/y unknown to the baseline
    ASSERT_TRUE(resolve());
    EXPECT_EQ((std::vector<std::wstring>{L"R+P d 0", L"R+P d/f 2", L"R+P x/y/new 1"}), patches());
}

TEST_F(ResolveTest, AFolderReplacedByAFileInTheCloudWhileItsContentChangedLocally) {
    know(L"d", 'D');
    know(L"d/x", 'R', 1, L"a");
    leftDiffs = {diff('+', lb(L"d/x"), info(L"d/x", 'R', 2, L"b"))};
    rightDiffs = {diff('+', rb(L"d"), info(L"d", 'R', 3, L"c")), diff('-', rb(L"d/x"), nullptr)};
    ASSERT_TRUE(resolve());
    // The left holds a synthetic "unchanged" folder: a type conflict, kept both on the left.
    EXPECT_EQ((std::vector<std::wstring>{L"L#P d 3", L"L+P d/x 2"}), patches());
}

TEST_F(ResolveTest, AbortOnTheSecondOfThreeConflicts) {
    for (const wchar_t* p : {L"a", L"b", L"c"}) {
        leftDiffs.push_back(diff('+', nullptr, info(p, 'R', 1, L"l")));
        rightDiffs.push_back(diff('+', nullptr, info(p, 'R', 2, L"r")));
    }
    ScriptedPolicy policy;
    policy.answers = {'L', 0, 'R'};
    EXPECT_FALSE(resolve(&policy));
    EXPECT_EQ(11009999, error.code());
    EXPECT_EQ(L"操作已中断：Patch met conflict(s) then abort.", error.message());
    EXPECT_EQ(L"PatchResolve.cpp", error.file());
    EXPECT_EQ((std::vector<std::wstring>{L"L^P a 1"}), patches());
    EXPECT_EQ(2u, policy.asked);
}

TEST_F(ResolveTest, UnknownAnswersLeaveThePathAlone) {
    leftDiffs = {diff('+', nullptr, info(L"a", 'R', 1, L"l"))};
    rightDiffs = {diff('+', nullptr, info(L"a", 'R', 2, L"r"))};
    ScriptedPolicy policy;
    policy.answers = {'?'};
    EXPECT_TRUE(resolve(&policy));
    EXPECT_TRUE(out.empty());
}

TEST_F(ResolveTest, ALockedLeftFolderDeletedInTheCloudIsRecreated) {
    know(L"lk", 'D');
    rightDiffs = {diff('-', rb(L"lk"), nullptr)};
    ScriptedPolicy policy;
    policy.lockedLeft.insert(L"lk");
    ASSERT_TRUE(resolve(&policy));
    EXPECT_EQ((std::vector<std::wstring>{L"L+P lk 0"}), patches());
}

TEST_F(ResolveTest, PathsDifferingInCaseAreOneEntry) {
    leftDiffs = {diff('+', nullptr, info(L"Photo.JPG", 'R', 4, L"abc"))};
    rightDiffs = {diff('+', nullptr, info(L"photo.jpg", 'R', 4, L"ABC"))};
    ASSERT_TRUE(resolve());
    EXPECT_EQ((std::vector<std::wstring>{L"B+P Photo.JPG -1"}), patches());
}

TEST_F(ResolveTest, CancelledBeforeTheListsAreRead) {
    leftDiffs = {diff('+', nullptr, info(L"a", 'R', 1, L"l"))};
    PatchResolve r;
    r.setDiffs(&leftDiffs, &rightDiffs);
    r.cancel();
    EXPECT_FALSE(r.resolve(out, error));
    EXPECT_EQ(11009999, error.code());
    EXPECT_EQ(L"同步已取消", error.message());
}

TEST_F(ResolveTest, CancelledDuringThePathWalkStopsAtTheNextPath) {
    // The run is cancelled while the policy answers the first of three conflicts: that path
    // still gets its patch, the walk stops before the next.
    for (const wchar_t* p : {L"a", L"b", L"c"}) {
        leftDiffs.push_back(diff('+', nullptr, info(p, 'R', 1, L"l")));
        rightDiffs.push_back(diff('+', nullptr, info(p, 'R', 2, L"r")));
    }
    struct CancellingPolicy : PatchPolicy {
        PatchResolve* resolver = nullptr;
        int asked = 0;
        Solution onResolveConflict(Conflict, const FileInfoPtr&, const FileInfoPtr&) override {
            ++asked;
            resolver->cancel();
            return 'L';
        }
    } policy;
    PatchResolve r;
    policy.resolver = &r;
    r.setDiffs(&leftDiffs, &rightDiffs);
    r.setViews(store->leftView(), store->rightView());
    r.setPolicy(&policy);
    EXPECT_FALSE(r.resolve(out, error));
    EXPECT_EQ(11009999, error.code());
    EXPECT_EQ(builtinString(kTextCancelled), error.message());
    EXPECT_EQ(1, policy.asked);
    EXPECT_EQ((std::vector<std::wstring>{L"L^P a 1"}), patches());
    EXPECT_TRUE(r.isCancelled());
}

TEST_F(ResolveTest, MovesAndCollapsesFollowTheFlagsAndTheOrderPutsRemovalsFirst) {
    kalder::testing::MemoryRepository repo;
    repo.putFile(L"a.txt", "content");
    const FileInfoPtr before = repo.info(L"a.txt");
    repo.movePath(L"a.txt", L"b.txt");
    const FileInfoPtr after = repo.info(L"b.txt");
    Error e;
    ASSERT_TRUE(store->put(BaseFileInfo::fromSides(before, nullptr), e));
    know(L"z", 'R', 1, L"q");

    for (int flags : {0, 5}) {
        leftDiffs = {diff('-', lb(L"a.txt"), nullptr), diff('+', nullptr, after),
                     diff('+', nullptr, info(L"c", 'R', 1, L"w"))};
        rightDiffs = {diff('-', rb(L"z"), nullptr)};
        ScriptedPolicy policy;
        policy.flags = flags;
        PatchResolve r;
        r.setDiffs(&leftDiffs, &rightDiffs);
        r.setViews(store->leftView(), store->rightView());
        r.setRepositories(&repo, nullptr);
        r.setPolicy(&policy);
        out.clear();
        ASSERT_TRUE(r.resolve(out, error));
        if (flags == 0)
            EXPECT_EQ(
                (std::vector<std::wstring>{L"R-c z 0", L"L-c a.txt 0", L"L+P b.txt 7", L"L+P c 1"}),
                patches());
        else
            EXPECT_EQ((std::vector<std::wstring>{L"R-c z 0", L"L~P b.txt -1", L"L+P c 1"}),
                      patches());
    }
}

}  // namespace
