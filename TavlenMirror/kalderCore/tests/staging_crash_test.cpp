// A process killed at any step of a download into a free name, of a replace or of a removal of
// a local file leaves, once the next start has settled its journal, the file's name holding the
// user's file or the download (the user's content kept wherever it changed after the check), no
// conflict copy of content the drive has, no word of a change nobody made and nothing else in
// the folder; where the file system exchanges two names and where it refuses the exchange, the
// move without replacing and second names of a file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalder_test_util.h"
#include "syncrun_fixture.h"

extern char** environ;

using namespace kalder;
using kalder_test::readFile;
using kalder_test::TempDir;
using kalder_test::writeFile;

namespace {

const char kSynced[] = "the synced version\n";
const char kDrive[] = "the drive's version\n";
const std::string kChanged = std::string(kSynced) + "written after the check\n";

// Runs the helper program; its wait status, or -1 when it did not end within a minute (it is
// killed then).
int runChild(const std::vector<std::string>& args) {
    const char* dir = std::getenv("TAVLEN_TEST_BINARY_DIR");
    const std::string program = std::string(dir ? dir : ".") + "/kalder_staging_crash_child";
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = pidfd >= 0 && poll(&ended, 1, 60000) == 1;
    if (pidfd >= 0) close(pidfd);
    if (!done) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return done ? status : -1;
}

// The files of a folder by name, with their contents.
std::map<std::string, std::string> filesIn(const FilePath& dir) {
    std::map<std::string, std::string> out;
    FileCursor cursor(dir, true);
    while (cursor.moveNext())
        out[toUtf8(cursor.current.fileName().wstring())] =
            cursor.status.type == kTypeFile ? readFile(cursor.current) : "<not a file>";
    return out;
}

std::string describe(const std::map<std::string, std::string>& files) {
    std::string out;
    for (const auto& f : files) out += "[" + f.first + ": " + f.second + "] ";
    return out;
}

struct Act {
    const char* name;     // the helper's act
    bool userFile;        // a file of the user's is there before
    bool download;        // the act writes the drive's version
};

// "-work": the download comes as the drive's do, in a work file that moves into the folder.
const Act kActs[] = {
    {"create", false, true},          {"replace", true, true},
    {"replace-changed", true, true},  {"remove", true, false},
    {"remove-changed", true, false},  {"create-work", false, true},
    {"replace-work", true, true},
};

const struct {
    const char* name;
    int refused;
} kFileSystems[] = {
    {"exchange", 0},
    {"no exchange", kRefuseExchange},
    {"no exchange nor no-replace", kRefuseExchange | kRefuseNoReplace},
    {"one name per file", kRefuseExchange | kRefuseNoReplace | kRefuseLinks},
};

}  // namespace

TEST(StagingCrash, EveryStepOfAPushOrARemovalKilledLeavesTheNameWithTheUsersFileOrTheDownload) {
    TempDir tmp;
    writeFile(tmp / L"body", kDrive);
    int cases = 0;
    for (const auto& fs : kFileSystems) {
        for (const Act& act : kActs) {
            for (int step = 1;; ++step) {
                const std::string where = std::string(fs.name) + ", " + act.name + ", killed at " +
                                          std::to_string(step);
                SCOPED_TRACE(where);
                const FilePath dir = tmp / fromUtf8("case" + std::to_string(++cases)).c_str();
                const FilePath root = dir / FilePath(L"root");
                kalder_test::makeDir(root);
                if (act.userFile) writeFile(root / FilePath(L"f.txt"), kSynced);
                const FilePath library = dir / FilePath(L"library.db");
                const FilePath recycle = dir / FilePath(L"recycle");
                const FilePath steps = dir / FilePath(L"steps");
                const int status = runChild({root.toUtf8(), library.toUtf8(), recycle.toUtf8(),
                                             act.name, std::to_string(fs.refused),
                                             std::to_string(step), steps.toUtf8(),
                                             (tmp / L"body").toUtf8()});
                const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
                const std::string stepsTaken = readFile(steps);
                const bool changed = ("\n" + stepsTaken).find("\nchanged\n") != std::string::npos;
                SCOPED_TRACE("steps taken:\n" + stepsTaken);

                // The next start, on the same kind of file system.
                kalder_test::LogCapture lines;
                fileRefuseForTest(fs.refused);
                {
                    DiskRepo started(root, library, recycle);
                    ASSERT_EQ(0, started.init(1).get().error.code());
                }
                fileRefuseForTest(0);

                std::map<std::string, std::string> files = filesIn(root);
                const std::string all = describe(files);
                const std::string user =
                    changed ? kChanged : std::string(act.userFile ? kSynced : "");
                std::vector<std::string> copies;
                for (auto f = files.begin(); f != files.end();) {
                    if (f->first.find(toUtf8(builtinString(kTextConflictCopyOf))) !=
                        std::string::npos) {
                        copies.push_back(f->second);
                        f = files.erase(f);
                    } else {
                        ++f;
                    }
                }
                // The name holds the user's file or the download, or nothing where the download
                // had not come or the removal was done; a user's change is kept.
                const bool there = files.count("f.txt") != 0;
                EXPECT_EQ(there ? 1u : 0u, files.size()) << all;
                const std::string now = there ? files["f.txt"] : "";
                if (changed) {
                    EXPECT_TRUE(now == kChanged || (now == kDrive && copies.size() == 1)) << all;
                } else if (act.download) {
                    EXPECT_TRUE(now == kDrive || now == user) << all;
                } else {
                    EXPECT_TRUE(!there || now == user) << all;
                }
                // A conflict copy only of a change made after the check, and only when its
                // name holds another file; no word of a change where none was made.
                for (const std::string& copy : copies) EXPECT_EQ(kChanged, copy) << all;
                EXPECT_LE(copies.size(), now == kChanged ? 0u : 1u) << all;
                if (!changed) {
                    EXPECT_EQ(0u, lines.find(L"a file changed while the sync").size()) << all;
                }
                EXPECT_EQ(0u, lines.find(L"not synced").size()) << all;
                // Settled: the journal keeps nothing.
                EXPECT_EQ("", readFile(FilePath(fromUtf8(library.native() + ".staging"))));
                if (!killed) break;
                ASSERT_LT(step, 40) << "the act never ended";
            }
        }
    }
}
