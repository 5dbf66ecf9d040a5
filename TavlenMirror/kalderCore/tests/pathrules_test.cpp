// Path rules and the filter that asks them all.
#include <gtest/gtest.h>

#include "kalderCore/public/sync/PathRules.h"

using namespace kalder;

// Asks the path rules which paths may take part: accept returns true to let a path through and
// false to keep it out. Single rules are asked directly, then through a PathFilter, which lets a
// path through only when none of its rules rejects it.
TEST(PathRules, ChildOfRejectsTheFolderAndItsContentOnly) {
    struct Case {
        const wchar_t* root;
        const wchar_t* path;
        bool accepted;
    } cases[] = {
        {L".kalder", L".kalder", false},
        {L".kalder", L".KALDER", false},
        {L".kalder", L".kalder/baseline.db", false},
        {L".kalder", L".kalder2", true},
        {L".kalder", L".kalder x", true},
        {L".kalder", L"a/.kalder", true},
        {L"", L"", false},
        {L"", L"anything", false},
        {L".kalder/", L".kalder", true},
        {L".kalder/", L".kalder/x", true},
        {L".kalder/", L".kalder/", false},
        {L".kalder/", L".kalder//x", false},
        {L"a\\b", L"a\\b\\c", true},
    };
    // The root is matched as written: with ".kalder/" another slash must follow, so ".kalder/x"
    // passes and ".kalder//x" does not. An empty root rejects everything.
    for (const auto& c : cases)
        EXPECT_EQ(c.accepted, filters::makeChildOf(c.root)->accept(c.path, 'R', 0))
            << c.root << " " << c.path;
}

TEST(PathRules, FileNameOfRejectsTheNameAtAnyDepth) {
    auto rule = filters::makeFileNameOf(L"desktop.ini");
    EXPECT_FALSE(rule->accept(L"desktop.ini", 'R', 0));
    EXPECT_FALSE(rule->accept(L"Desktop.INI", 'D', 1));
    EXPECT_FALSE(rule->accept(L"x/y/DESKTOP.ini", 'R', 2));
    EXPECT_TRUE(rule->accept(L"desktop.ini.bak", 'R', 0));
    // Only the last component is compared, here "x".
    EXPECT_TRUE(rule->accept(L"desktop.ini/x", 'R', 0));
}

TEST(PathRules, FilterAsksEveryRuleInOrder) {
    PathFilter empty;
    EXPECT_TRUE(empty.accept(L"whatever", '?', 0));
    PathFilter f;
    f.add(filters::makeChildOf(L".kalder"));
    f.add(filters::makeFileNameOf(L"thumbs.db"));
    PathFilter shared = f;  // copies share the rules
    EXPECT_TRUE(shared.accept(L"a/b.txt", 'R', 0));
    EXPECT_FALSE(shared.accept(L".kalder/x", 'R', 0));
    EXPECT_FALSE(shared.accept(L"a/Thumbs.db", 'R', 0));
    // Both filters hold the same rule object, not equal copies.
    EXPECT_EQ(f.rules()[0], shared.rules()[0]);

    std::set<FilePath, FilePathLess> out;
    insertPathAndParents(L"a/b/c", out);
    // An empty path adds nothing, not even an empty entry.
    insertPathAndParents(L"", out);
    EXPECT_EQ((std::set<FilePath, FilePathLess>{L"a", L"a/b", L"a/b/c"}), out);
}
