// A sync process killed in the middle of its apply phase loses no file on either side, and the
// next run completes the sync.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kalder_test_util.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/FileSystem.h"

extern char** environ;

using namespace kalder;
using kalder_test::makeDir;
using kalder_test::readFile;
using kalder_test::TempDir;
using kalder_test::writeFile;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> content ("<dir>" for folders)

void listTree(const std::string& root, const std::string& rel, Tree& out) {
    const std::string dir = rel.empty() ? root : root + "/" + rel;
    FileCursor cursor(fromUtf8(dir));
    while (cursor.moveNext()) {
        const std::string name = toUtf8(cursor.current.fileName().wstring());
        if (rel.empty() && name == ".kalder") continue;
        const std::string child = rel.empty() ? name : rel + "/" + name;
        if (cursor.status.type == 'D') {
            out[child] = "<dir>";
            listTree(root, child, out);
        } else {
            out[child] = readFile(fromUtf8(root + "/" + child));
        }
    }
}

Tree treeOf(const FilePath& root) {
    Tree t;
    listTree(root.toUtf8(), "", t);
    return t;
}

// Paths of the tree whose names have the staging form.
std::vector<std::string> stagingIn(const Tree& tree) {
    std::vector<std::string> out;
    for (const auto& e : tree) {
        const std::wstring name = fromUtf8(e.first.substr(e.first.rfind('/') + 1));
        if (isCopyTemporaryName(name.c_str(), name.length())) out.push_back(e.first);
    }
    return out;
}

// Runs the helper and answers its wait status.
int runChild(const FilePath& left, const FilePath& right, const FilePath& scratch, int killAt,
             const std::string& killMode = "before") {
    const char* dir = std::getenv("TAVLEN_TEST_BINARY_DIR");
    const std::string program = std::string(dir ? dir : ".") + "/kalder_sync_crash_child";
    std::vector<std::string> args = {program,          left.toUtf8(),          right.toUtf8(),
                                     scratch.toUtf8(), std::to_string(killAt), killMode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

class SyncCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        makeDir(left);
        makeDir(right);
        makeDir(scratch);
    }
    // A synced start of 10 files on each side, then changes on both sides: new files and
    // folders, changed and deleted files.  `expected` receives what both sides hold once synced.
    void changeBothSides(Tree& expected, Tree& leftBefore, Tree& rightBefore) {
        for (int i = 0; i < 10; ++i) {
            writeFile(left / FilePath(L"l" + std::to_wstring(i) + L".txt"),
                      "left " + std::to_string(i));
            makeDir(right / L"r");
            writeFile(right / FilePath(L"r/r" + std::to_wstring(i) + L".txt"),
                      "right " + std::to_string(i));
        }
        int status = runChild(left, right, scratch, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const Tree base = treeOf(left);
        ASSERT_EQ(base, treeOf(right));

        makeDir(left / L"lnew");
        makeDir(right / L"rnew");
        for (int i = 0; i < 20; ++i) {
            writeFile(left / FilePath(L"lnew/a" + std::to_wstring(i) + L".txt"),
                      std::string(100 + i, 'a'));
            writeFile(right / FilePath(L"rnew/b" + std::to_wstring(i) + L".txt"),
                      std::string(100 + i, 'b'));
        }
        for (int i = 0; i < 3; ++i) {
            writeFile(left / FilePath(L"l" + std::to_wstring(i) + L".txt"), "changed on the left");
            writeFile(right / FilePath(L"r/r" + std::to_wstring(i) + L".txt"),
                      "changed on the right");
        }
        for (int i = 7; i < 10; ++i) {
            Error e;
            fileDelete(left / FilePath(L"l" + std::to_wstring(i) + L".txt"), e);
            fileDelete(right / FilePath(L"r/r" + std::to_wstring(i) + L".txt"), e);
        }
        leftBefore = treeOf(left);
        rightBefore = treeOf(right);
        // What each side changed wins; the deleted files go.
        expected = base;
        for (const Tree* side : {&leftBefore, &rightBefore})
            for (const auto& e : *side) {
                auto it = base.find(e.first);
                if (it == base.end() || it->second != e.second) expected[e.first] = e.second;
            }
        for (int i = 7; i < 10; ++i) {
            expected.erase("l" + std::to_string(i) + ".txt");
            expected.erase("r/r" + std::to_string(i) + ".txt");
        }
    }

    TempDir tmp;
    FilePath left = tmp / L"left";
    FilePath right = tmp / L"right";
    FilePath scratch = tmp / L"scratch";
};

TEST_F(SyncCrashTest, KilledDuringApplyLosesNothingAndTheNextRunCompletes) {
    Tree expected, leftBefore, rightBefore;
    changeBothSides(expected, leftBefore, rightBefore);
    if (HasFatalFailure()) return;
    int status = 0;

    // Killed while the 15th content write is about to start.
    status = runChild(left, right, scratch, 15);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(SIGKILL, WTERMSIG(status));

    // Nothing a side had is lost: every item that is to stay is still there, with its content or
    // already with the other side's version of the same change.
    const Tree leftAfter = treeOf(left);
    const Tree rightAfter = treeOf(right);
    for (const auto& e : leftBefore) {
        if (!expected.count(e.first)) continue;  // deleted on the other side: may be gone
        auto it = leftAfter.find(e.first);
        ASSERT_NE(leftAfter.end(), it) << "left lost " << e.first;
        EXPECT_TRUE(it->second == e.second || it->second == expected[e.first]) << e.first;
    }
    for (const auto& e : rightBefore) {
        if (!expected.count(e.first)) continue;  // deleted on the other side: may be gone
        auto it = rightAfter.find(e.first);
        ASSERT_NE(rightAfter.end(), it) << "right lost " << e.first;
        EXPECT_TRUE(it->second == e.second || it->second == expected[e.first]) << e.first;
    }
    EXPECT_NE(leftAfter, rightAfter);  // the kill came before the end

    // The next run completes the sync, and the one after finds nothing to change.
    status = runChild(left, right, scratch, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(expected, treeOf(left));
    EXPECT_EQ(expected, treeOf(right));
    status = runChild(left, right, scratch, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(expected, treeOf(right));
}

TEST_F(SyncCrashTest, KilledWhileWritingLeavesNoStagingFileOnceALaterRunFinished) {
    Tree expected, leftBefore, rightBefore;
    changeBothSides(expected, leftBefore, rightBefore);
    if (HasFatalFailure()) return;
    // Killed once a copy has begun, then in another process once a copy is complete but not yet
    // in place: each kill leaves its staging file behind.
    struct Kill {
        int write;
        const char* mode;
    } kills[] = {{3, "start"}, {7, "end"}, {12, "start"}};
    for (const Kill& k : kills) {
        const int status = runChild(left, right, scratch, k.write, k.mode);
        ASSERT_TRUE(WIFSIGNALED(status)) << k.write << " " << k.mode << ": " << status;
        const auto staged = stagingIn(treeOf(left)).size() + stagingIn(treeOf(right)).size();
        EXPECT_EQ(1u, staged) << "one staging file after the kill at " << k.write << " " << k.mode
                              << ", the earlier process's removed";
    }
    const int status = runChild(left, right, scratch, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::vector<std::string>(), stagingIn(treeOf(left)));
    EXPECT_EQ(std::vector<std::string>(), stagingIn(treeOf(right)));
    EXPECT_EQ(expected, treeOf(left));
    EXPECT_EQ(expected, treeOf(right));
}

}  // namespace
