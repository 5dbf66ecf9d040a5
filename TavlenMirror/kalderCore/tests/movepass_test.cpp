// The move pass: deletions and creations of equal content that become renames, and collapsed
// erases.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "MemoryRepository.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/sync/MovePass.h"

using namespace kalder;
using kalder::testing::MemoryMeta;
using kalder::testing::MemoryRepository;

namespace {

class MovePassTest : public ::testing::Test {
protected:
    // Gives each test its own database in a fresh folder. mkdtemp replaces the X's inside tmpl
    // itself, so the template has to be a writable array and not a string literal.
    void SetUp() override {
        char tmpl[] = "/tmp/movepassXXXXXX";
        dir_ = mkdtemp(tmpl);
        Error error;
        store_.reset(Baseline::create(
            FilePath(std::wstring(dir_.begin(), dir_.end()) + L"/baseline.db"), error));
        ASSERT_TRUE(store_) << error.toString();
        copy_ = store_->copy();
    }
    // The copy goes back to the store that made it before that store is destroyed, and the folder
    // is deleted only after both are gone.
    void TearDown() override {
        store_->release(copy_);
        store_.reset();
        system(("rm -rf '" + dir_ + "'").c_str());
    }

    // A baseline entry whose left side has the identity `id`.
    void known(const std::wstring& path, int type, uint64_t id, const std::wstring& digest = L"d") {
        // The second argument is 0 here and 1 in created(), so the renames these tests expect
        // cannot depend on it being equal; identity and content decide.
        MemoryMeta meta(id, 0);
        Error error;
        copy_->put(BaseFileInfo::create(path, type, type == 'R' ? 1 : 0, type == 'R' ? digest : L"",
                                        &meta, nullptr),
                   error);
    }
    // Takes its info from the baseline copy, so known() must have been called for the path first.
    void deleted(const std::wstring& path) {
        patches_.push_back(PatchInfoStruct::create('L', '-', 'c', nullptr, nullptr,
                                                   copy_->leftView()->find(path), nullptr));
    }
    // Size and default digest match those of known(), so a file counts as unchanged unless the
    // test passes another digest.
    void created(const std::wstring& path, int type, uint64_t id,
                 const std::wstring& digest = L"d") {
        MemoryMeta meta(id, 1);
        FileInfoFields f;
        f.path = path;
        f.type = type;
        f.size = type == 'R' ? 1 : 0;
        f.digest = type == 'R' ? digest : L"";
        f.meta = &meta;
        patches_.push_back(PatchInfoStruct::create('L', '+', 'P', MutableFileInfo::create(f),
                                                   nullptr, nullptr, nullptr));
    }
    // Points at the fixture's own members: a pass rewrites patches_ in place, and the tests read
    // the result from there.
    ResolvePassInput input() {
        ResolvePassInput in;
        in.patches = &patches_;
        in.repository = &repo_;
        in.view = copy_->leftView();
        in.excluded = &excluded_;
        return in;
    }
    // Sorted copies of the texts, so that expectations do not depend on the order a pass leaves.
    // By character code '+' comes first, then '-', '=' and '~'.
    std::vector<std::wstring> texts() {
        std::vector<std::wstring> out;
        for (const auto& p : patches_) out.push_back(p->toString());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir_;
    std::unique_ptr<Baseline> store_;
    // Not owned through this pointer: store_ hands it out and TearDown releases it.
    Baseline* copy_ = nullptr;
    MemoryRepository repo_;
    std::vector<PatchPtr> patches_;
    PathSet excluded_;
};

// Both pairs share an identity, 7 and 8, but c.txt and e.txt differ in digest. Identity alone is
// not enough, so that pair stays a deletion and a creation.
TEST_F(MovePassTest, ARenamedFileBecomesOneRenameOnlyWithUnchangedContent) {
    known(L"a.txt", 'R', 7);
    known(L"c.txt", 'R', 8);
    deleted(L"a.txt");
    created(L"b.txt", 'R', 7);
    deleted(L"c.txt");
    created(L"e.txt", 'R', 8, L"other");
    detectMoves(input(), 'L');
    EXPECT_EQ((std::vector<std::wstring>{L"L+    e.txt", L"L-    c.txt",
                                         L"L~    \"a.txt\" => \"b.txt\""}),
              texts());
    EXPECT_EQ(-1, patches_.back()->patchSize);
}

TEST_F(MovePassTest, AMovedFolderCarriesItsFiles) {
    known(L"A", 'D', 1);
    known(L"A/x", 'R', 2);
    known(L"A/y", 'R', 3);
    // Deletions are listed with the children before their folder.
    for (auto p : {L"A/x", L"A/y", L"A"}) deleted(p);
    created(L"B", 'D', 1);
    created(L"B/x", 'R', 2);
    created(L"B/y", 'R', 3);
    detectMoves(input(), 'L');
    // The renames of x and y are implied by that of their folder and must not remain beside it.
    EXPECT_EQ((std::vector<std::wstring>{L"L~ [] \"A\" => \"B\""}), texts());
}

// The new digest of y stops it from pairing, and a rename of A would hide that edit. So the folder
// stays a deletion and a creation, while x, still unchanged, becomes a rename of its own.
TEST_F(MovePassTest, AnEditInsideAMovedFolderKeepsTheFolderApart) {
    known(L"A", 'D', 1);
    known(L"A/x", 'R', 2);
    known(L"A/y", 'R', 3);
    for (auto p : {L"A/x", L"A/y", L"A"}) deleted(p);
    created(L"B", 'D', 1);
    created(L"B/x", 'R', 2);
    created(L"B/y", 'R', 3, L"edited");
    detectMoves(input(), 'L');
    EXPECT_EQ((std::vector<std::wstring>{L"L+    B/y", L"L+ [] B", L"L-    A/y", L"L- [] A",
                                         L"L~    \"A/x\" => \"B/x\""}),
              texts());
}

TEST_F(MovePassTest, NestedMovedFoldersGiveOneRename) {
    known(L"A", 'D', 1);
    known(L"A/B", 'D', 2);
    known(L"A/B/f", 'R', 3);
    for (auto p : {L"A/B/f", L"A/B", L"A"}) deleted(p);
    created(L"X", 'D', 1);
    created(L"X/B", 'D', 2);
    created(L"X/B/f", 'R', 3);
    detectMoves(input(), 'L');
    // A/B has a match of its own in X/B, yet only the topmost rename is left.
    EXPECT_EQ((std::vector<std::wstring>{L"L~ [] \"A\" => \"X\""}), texts());
}

TEST_F(MovePassTest, WithoutIdentitiesOrWithTwoDeletionsOfOneKey) {
    known(L"a", 'R', 5);
    known(L"b", 'R', 5);
    deleted(L"a");
    deleted(L"b");
    created(L"c", 'R', 5);
    // Without identities the pass must leave the patches as they are, which also lets the second
    // call start from the same three.
    repo_.setCanIdentify(false);
    detectMoves(input(), 'L');
    EXPECT_EQ((std::vector<std::wstring>{L"L+    c", L"L-    a", L"L-    b"}), texts());

    repo_.setCanIdentify(true);
    detectMoves(input(), 'L');
    // Both deletions have identity 5 and the same content, but one creation can use up only one of
    // them: the later, b, is taken and a stays deleted.
    EXPECT_EQ((std::vector<std::wstring>{L"L-    a", L"L~    \"b\" => \"c\""}), texts());
}

TEST_F(MovePassTest, ADeletedFolderWithFilesCollapsesIntoOneErase) {
    known(L"D", 'D', 1);
    known(L"D/f1", 'R', 2);
    known(L"D/sub", 'D', 3);
    known(L"D/sub/f2", 'R', 4);
    known(L"E", 'D', 5);
    for (auto p : {L"D/sub/f2", L"D/f1", L"D/sub", L"D", L"E"}) deleted(p);
    collapseDeletions(input(), 'L');
    // D and the three entries below it become one '=' patch. E has nothing below it and stays a
    // plain deletion.
    EXPECT_EQ((std::vector<std::wstring>{L"L- [] E", L"L= [] D"}), texts());
    EXPECT_EQ('c', patches_[1]->order);
}

TEST_F(MovePassTest, TheParentOfAnExcludedItemIsNeverCollapsed) {
    known(L"D", 'D', 1);
    known(L"D/f1", 'R', 2);
    // Only D/skip.tmp is named, yet D has to stay uncollapsed: one erase of the whole folder would
    // cover the excluded item too.
    insertWithAncestors(excluded_, FilePath(L"D/skip.tmp"));
    deleted(L"D/f1");
    deleted(L"D");
    collapseDeletions(input(), 'L');
    EXPECT_EQ((std::vector<std::wstring>{L"L-    D/f1", L"L- [] D"}), texts());
}

}  // namespace
