// Patches: priorities, paths, sizes, types, conflict kinds, order; the conflict policy and copy
// names.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Patch.h"
#include "kalderCore/public/sync/PatchPolicy.h"
#include "kalderCore/public/sync/PathRules.h"

using namespace kalder;

namespace {

FileInfoPtr info(const std::wstring& path, int type = 'R', int64_t size = 3,
                 const std::wstring& digest = L"ab") {
    return FileInfoPtr(
        new BaseFileInfo(BaseFileInfo::create(path, type, size, digest, nullptr, nullptr), true));
}

TEST(PatchModel, PrioritiesBySideAndOperation) {
    // A priority is a base for the side plus a step for the operation: L 30000, R 20000, B 10000,
    // and '~' 400, '^' 300, '#' 200, '+' 100, '=' 99, '-' 98. So L with '~' gives 30400. An
    // unknown side or operation gives 0 for the whole, not the base alone.
    struct Case {
        int side, op, priority;
    } cases[] = {
        {'L', '~', 30400}, {'B', '=', 10099}, {'R', '+', 20100},
        {'L', '-', 30098}, {'R', '^', 20300}, {'B', '#', 10200},
        {'L', '?', 0},     {'X', '+', 0},     {0, '~', 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.priority, PatchInfoStruct::priorityOf(c.side, c.op)) << c.side << c.op;
}

TEST(PatchModel, PathsSizesAndTypesOfTheInfos) {
    // With no info at all the patch still answers, with placeholders for path and type and a size
    // of 0.
    auto empty = PatchInfoStruct::create('L', '+', 'P', nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(L"???", empty->path().wstring());
    EXPECT_EQ('?', empty->type());
    EXPECT_EQ(0, empty->size());
    EXPECT_EQ(L"L+    ???", empty->toString());
    empty->patchSize = 0;
    EXPECT_EQ(0, empty->size());

    // The only info is in the third place although the side is R; path, type and size must still
    // be found there.
    auto rightOnlyLeftInfo =
        PatchInfoStruct::create('R', '-', 'c', nullptr, nullptr, info(L"d", 'D', 9), nullptr);
    EXPECT_EQ('D', rightOnlyLeftInfo->type());
    EXPECT_EQ(9, rightOnlyLeftInfo->size());
    EXPECT_EQ(L"R- [] d", rightOnlyLeftInfo->toString());

    auto move = PatchInfoStruct::create('L', '~', 'P', info(L"new/a\"&b"), nullptr, info(L"old/a"),
                                        nullptr);
    // Inside the quotes '&' is the escape character: a quote becomes &\" and an ampersand is
    // doubled. The path getters below return the names unescaped.
    EXPECT_EQ(L"L~    \"old/a\" => \"new/a&\"&&b\"", move->toString());
    EXPECT_EQ(L"old/a", move->secondaryPath().wstring());
    EXPECT_EQ(L"new/a\"&b", move->presentPath().wstring());
}

// A missing side is a conflict only when the other exists, and differing types give 'T'. Two
// folders never conflict over size. Two files agree only when the size is equal and the digest
// matches, ignoring letter case.
TEST(PatchModel, ConflictKinds) {
    EXPECT_EQ(0, PatchInfoStruct::conflictKind(nullptr, nullptr));
    EXPECT_EQ('C', PatchInfoStruct::conflictKind(info(L"a"), nullptr));
    EXPECT_EQ('T', PatchInfoStruct::conflictKind(info(L"a"), info(L"a", 'D')));
    EXPECT_EQ(0, PatchInfoStruct::conflictKind(info(L"a", 'D', 1), info(L"a", 'D', 2)));
    EXPECT_EQ(
        0, PatchInfoStruct::conflictKind(info(L"a", 'R', 3, L"ABC"), info(L"a", 'R', 3, L"abc")));
    EXPECT_EQ(
        'C', PatchInfoStruct::conflictKind(info(L"a", 'R', 3, L"abc"), info(L"a", 'R', 4, L"abc")));
}

// Depth outranks priority among removals: x/y precedes x although '=' has the higher number. Among
// the patches at a and A, the right one (20100) comes ahead of the left ones (30100), and those
// two keep the order they were given in.
TEST(PatchModel, SortsRemovalsDeepestFirstThenOthersParentsFirst) {
    std::vector<PatchPtr> patches = {
        PatchInfoStruct::create('L', '+', 'P', info(L"a/b"), nullptr, nullptr, nullptr),
        PatchInfoStruct::create('L', '-', 'c', nullptr, nullptr, info(L"x"), nullptr),
        PatchInfoStruct::create('L', '+', 'P', info(L"a", 'D'), nullptr, nullptr, nullptr),
        PatchInfoStruct::create('L', '=', 'c', nullptr, nullptr, info(L"x/y", 'D'), nullptr),
        PatchInfoStruct::create('L', '+', 'P', nullptr, info(L"A"), nullptr, nullptr),
        PatchInfoStruct::create('R', '+', 'P', nullptr, info(L"a"), nullptr, nullptr),
    };
    // A stable sort, so patches the comparator holds equal stay in their given order.
    std::stable_sort(patches.begin(), patches.end(), _patch_comparator());
    std::vector<std::wstring> order;
    for (const auto& p : patches) order.push_back(p->toString());
    EXPECT_EQ((std::vector<std::wstring>{L"L= [] x/y", L"L-    x", L"R+    a", L"L+ [] a",
                                         L"L+    A", L"L+    a/b"}),
              order);
}

// A content conflict goes to the right side. In a type conflict the side that holds the folder
// wins, whichever it is. An unknown kind gets 0, no side.
TEST(PatchPolicy, DefaultAnswers) {
    PatchPolicy* p = PatchPolicy::defaultPolicy();
    EXPECT_EQ('r', p->onResolveConflict('C', info(L"a"), info(L"a")));
    EXPECT_EQ('l', p->onResolveConflict('T', info(L"a", 'D'), info(L"a")));
    EXPECT_EQ('r', p->onResolveConflict('T', info(L"a"), info(L"a", 'D')));
    EXPECT_EQ(0, p->onResolveConflict('X', info(L"a"), info(L"a")));
    EXPECT_EQ(5, p->resolveFlags());
    EXPECT_TRUE(p->getLockedPaths(true).empty());
}

// The local time every conflict-copy name below is made at: 2019-03-07 09:05:31.
std::tm conflictTime() {
    // The braces zero the fields not set below. tm_year counts from 1900 and tm_mon from 0, so 2
    // is March.
    std::tm t{};
    t.tm_year = 2019 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 31;
    return t;
}

// The text goes before the last dot, so a.tar.gz keeps only .gz behind it and .bashrc, all
// extension, has an empty stem; the name of two dots has no extension. The display name checked
// last is built with an explicit length of 8 because it contains a NUL, where the literal would
// otherwise end. Each slash, backslash and NUL becomes one underscore.
TEST(PatchPolicy, ConflictCopyNames) {
    const std::tm t = conflictTime();
    struct Case {
        const wchar_t* name;
        const wchar_t* copy;
    } cases[] = {
        {L"report.docx", L"report (来自Tavlen的冲突副本 2019-03-07_09.05.31).docx"},
        {L"Makefile", L"Makefile (来自Tavlen的冲突副本 2019-03-07_09.05.31)"},
        {L".bashrc", L" (来自Tavlen的冲突副本 2019-03-07_09.05.31).bashrc"},
        {L"a.tar.gz", L"a.tar (来自Tavlen的冲突副本 2019-03-07_09.05.31).gz"},
        {L"..", L".. (来自Tavlen的冲突副本 2019-03-07_09.05.31)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.copy, PatchPolicy::conflictCopyName(FilePath(c.name), L"Tavlen", t).wstring())
            << c.name;
    // A display name never splits the copy's name into path components.
    EXPECT_EQ(L"r (来自a_b__c_d的冲突副本 2019-03-07_09.05.31).txt",
              PatchPolicy::conflictCopyName(FilePath(L"r.txt"), std::wstring(L"a/b\\/c\0d", 8), t)
                  .wstring());
}

// A copy's name never passes 255 bytes of UTF-8, the longest name a folder takes: the stem is
// cut between characters, an extension too long to keep goes with it, a display name too long
// to leave room gives way.
TEST(PatchPolicy, ConflictCopyNamesOfLongNamesFitAFolder) {
    const std::tm t = conflictTime();
    const std::wstring tail = L" (来自Tavlen的冲突副本 2019-03-07_09.05.31)";  // 50 bytes
    const std::wstring cjk(85, L'\u6587');                                   // 255 bytes
    // Beside the 50 bytes of tail and 4 of .txt, 201 remain for the stem. The second row fills
    // them exactly and is not cut; the third fits 67 characters of 3 bytes. In the fourth the
    // extension alone takes 253 bytes, so the name is cut as one stem to 205. In the last the
    // display name is cut to 203 letters, which keeps both the stem and .txt, 252 bytes in all.
    struct Case {
        std::wstring name;
        std::wstring display;
        std::wstring copy;
    } cases[] = {
        {std::wstring(251, L'n') + L".txt", L"Tavlen", std::wstring(201, L'n') + tail + L".txt"},
        {std::wstring(201, L'n') + L".txt", L"Tavlen", std::wstring(201, L'n') + tail + L".txt"},
        {cjk + L".txt", L"Tavlen", cjk.substr(0, 67) + tail + L".txt"},  // 201 bytes: 67 of them
        {L"a." + std::wstring(252, L'x'), L"Tavlen", L"a." + std::wstring(203, L'x') + tail},
        {L"r.txt", std::wstring(300, L'D'),
         L"r (来自" + std::wstring(203, L'D') + L"的冲突副本 2019-03-07_09.05.31).txt"},
    };
    for (const Case& c : cases) {
        const std::wstring copy = PatchPolicy::conflictCopyName(FilePath(c.name), c.display, t)
                                      .wstring();
        EXPECT_EQ(c.copy, copy) << toUtf8(c.name);
        // Measured in UTF-8 bytes, since a count of characters would miss names that are too long
        // in Chinese text.
        EXPECT_LE(toUtf8(copy).size(), 255u) << toUtf8(c.name);
    }
}

// Dots in folder names must not be taken for the start of an extension: v1.2/readme has none. The
// folders are dropped from the result, so the caller has to put the copy's name back under the
// parent it wants.
TEST(PatchPolicy, ConflictCopyNameIsABareNameBuiltFromTheLastComponent) {
    const std::tm t = conflictTime();
    struct Case {
        const wchar_t* path;
        const wchar_t* copy;
    } cases[] = {
        {L"dir/sub/file.txt", L"file (来自Tavlen的冲突副本 2019-03-07_09.05.31).txt"},
        {L"v1.2/readme", L"readme (来自Tavlen的冲突副本 2019-03-07_09.05.31)"},
        {L"a.b/c.d/e.tar.gz", L"e.tar (来自Tavlen的冲突副本 2019-03-07_09.05.31).gz"},
        {L"conf.d/.bashrc", L" (来自Tavlen的冲突副本 2019-03-07_09.05.31).bashrc"},
        {L"x.y/..", L".. (来自Tavlen的冲突副本 2019-03-07_09.05.31)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.copy, PatchPolicy::conflictCopyName(FilePath(c.path), L"Tavlen", t).wstring())
            << c.path;
}

TEST(PathRules, ChildOfAndFileNameOf) {
    // The rule turns away the named path and whatever lies below it, ignoring case. Names that
    // merely begin the same, such as .kalder2, pass, and so does a .kalder that is not at the top.
    auto kalder = filters::makeChildOf(FilePath(L".kalder"));
    struct Case {
        const wchar_t* path;
        bool accepted;
    } childCases[] = {
        {L".kalder", false}, {L".KALDER", false},  {L".kalder/baseline.db", false},
        {L".kalder2", true}, {L".kalder x", true}, {L"a/.kalder", true},
    };
    for (const Case& c : childCases)
        EXPECT_EQ(c.accepted, kalder->accept(FilePath(c.path), 'D', 0)) << c.path;

    // Everything lies below the empty path, so this rule accepts nothing, the root included.
    auto everything = filters::makeChildOf(FilePath());
    EXPECT_FALSE(everything->accept(FilePath(), 'D', 2));
    EXPECT_FALSE(everything->accept(FilePath(L"x"), 'R', 1));

    // Compares the last component only, ignoring case. An item inside a folder called desktop.ini
    // therefore passes this rule, although the folder itself does not.
    auto ini = filters::makeFileNameOf(L"desktop.ini");
    Case nameCases[] = {
        {L"desktop.ini", false},    {L"Desktop.INI", false},  {L"x/y/DESKTOP.ini", false},
        {L"desktop.ini.bak", true}, {L"desktop.ini/x", true},
    };
    for (const Case& c : nameCases)
        EXPECT_EQ(c.accepted, ini->accept(FilePath(c.path), 'R', 0)) << c.path;

    // A filter without rules accepts everything; once rules are added, one refusal is enough.
    // a/desktop.ini passes the first rule and is turned away by the second.
    PathFilter filter;
    EXPECT_TRUE(filter.accept(FilePath(L"anything"), 'R', 0));
    filter.add(kalder);
    filter.add(ini);
    EXPECT_FALSE(filter.accept(FilePath(L"a/desktop.ini"), 'R', 0));
    EXPECT_TRUE(filter.accept(FilePath(L"a/b"), 'R', 0));
}

}  // namespace
