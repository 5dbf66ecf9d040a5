// The table of the staging crash tests: a process killed at each step of a download into a free
// name, of a replace or of a removal of a local file, then the next start on the same kind of
// file system; each test file runs it for one kind of file system and one thing the user does
// between the kill and the start (one test entry each, so that each ends well within its time
// beside another test on two cores). The helper program stops at the step it is to be killed
// at and is killed there by the helper that forked it; an act is run to its end first, which
// tells its steps, then killed at each of them, a few at a time; the starts after the kills run
// one by one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/tests/staging_journal_record.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalder_test_util.h"
#include "syncrun_fixture.h"

extern char** environ;

namespace staging_crash {

using namespace kalder;
using kalder_test::readFile;
using kalder_test::writeFile;

const char kSynced[] = "the synced version\n";
const char kDrive[] = "the drive's version\n";
const std::string kChanged = std::string(kSynced) + "written after the check\n";
// A file of the user's beside f.txt, which records of no staging name try to take.
const char kBeside[] = "ok.txt";
const char kBesideText[] = "a file of the user's beside it\n";

// The folder the table's cases are made in: under $TMPDIR when it is set, as every test's, else
// on the memory file system where there is one. A kill ends the process, not the machine, so
// what the table checks does not depend on what reached the disk; and the hundreds of files a
// run forces to disk (the digest library's, the downloads') would each wait behind the writes of
// everything else the machine does.
class CaseFolder {
public:
    CaseFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string dir = base && *base ? base : "/tmp";
        struct statfs fs;
        if (!(base && *base) && ::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
            ::access("/dev/shm", W_OK | X_OK) == 0)
            dir = "/dev/shm";
        std::string tmpl = dir + "/kalder_crash_XXXXXX";
        const char* made = ::mkdtemp(&tmpl[0]);
        path_ = fromUtf8(made ? made : "");
    }
    ~CaseFolder() {
        Error e;
        if (!path_.empty()) fileDelete(path_, e, true);
    }
    CaseFolder(const CaseFolder&) = delete;
    CaseFolder& operator=(const CaseFolder&) = delete;
    bool made() const { return !path_.empty(); }
    FilePath operator/(const wchar_t* rel) const { return path_ / FilePath(rel); }

private:
    FilePath path_;
};

// The helper program serving cases (kalder_staging_crash_child --serve): each case it is sent
// runs in a process it forks, which stops at the step it is to be killed at and is killed there;
// the case's wait status comes back. One start of the helper serves many cases, as a start of it
// costs the sanitizer build most of what a case costs.
class Server {
public:
    Server() {
        const char* dir = std::getenv("TAVLEN_TEST_BINARY_DIR");
        std::string program = std::string(dir ? dir : ".") + "/kalder_staging_crash_child";
        std::string serve = "--serve";
        char* argv[] = {&program[0], &serve[0], nullptr};
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0) {
            talk_ = ends[0];
        } else {
            pid_ = -1;
            close(ends[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
    }
    // At the end of its input it ends.
    ~Server() {
        if (talk_ >= 0) close(talk_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts a case with the helper's eight arguments; false when the helper is not there.
    bool send(const std::vector<std::string>& args) {
        std::string line;
        for (const std::string& a : args) line += (line.empty() ? "" : "\t") + a;
        line += '\n';
        return talk_ >= 0 && ::send(talk_, line.data(), line.size(), MSG_NOSIGNAL) ==
                                 static_cast<ssize_t>(line.size());
    }
    // The wait status of the case sent last, once it ended or, stopped at its step, was killed;
    // -1 when it did neither within two minutes (it is killed then) or the helper is gone.
    int status() {
        std::string line;
        while (talk_ >= 0 && line.find('\n') == std::string::npos) {
            pollfd p = {talk_, POLLIN, 0};
            char buf[32];
            if (poll(&p, 1, 150000) <= 0) return -1;
            const ssize_t n = read(talk_, buf, sizeof buf);
            if (n <= 0) return -1;
            line.append(buf, static_cast<size_t>(n));
        }
        return talk_ >= 0 ? std::atoi(line.c_str()) : -1;
    }

private:
    pid_t pid_ = -1;
    int talk_ = -1;
};

// A folder for the work files on another file system than `than`'s, made under the first of a
// few places that is one (none where no place is), removed with its holder.
class WorkElsewhere {
public:
    explicit WorkElsewhere(const FilePath& than) {
        struct stat here, there;
        if (::stat(than.native().c_str(), &here) != 0) return;
        const char* binaries = std::getenv("TAVLEN_TEST_BINARY_DIR");
        const char* temporary = std::getenv("TMPDIR");
        for (const char* place : {"/dev/shm", temporary, binaries, "/tmp", "/var/tmp"}) {
            if (!place || !*place || ::stat(place, &there) != 0 || there.st_dev == here.st_dev ||
                ::access(place, W_OK | X_OK) != 0)
                continue;
            std::string tmpl = std::string(place) + "/kalder_crash_work_XXXXXX";
            if (::mkdtemp(&tmpl[0])) {
                path_ = tmpl;
                return;
            }
        }
    }
    ~WorkElsewhere() {
        Error e;
        if (!path_.empty()) fileDelete(FilePath(fromUtf8(path_)), e, true);
    }
    WorkElsewhere(const WorkElsewhere&) = delete;
    WorkElsewhere& operator=(const WorkElsewhere&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What a file holds, read in one go into a string of its size (the acts' bodies are megabytes,
// read for every case: a stream grown as it reads, then copied out, costs the sanitizer build
// several times the memory it fills).
inline std::string readWhole(const FilePath& path) {
    const int fd = ::open(path.native().c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > (64 << 20)) {
        if (fd >= 0) ::close(fd);
        return std::string();
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

// The regular files of a folder by name, with their contents.
inline std::map<std::string, std::string> filesIn(const FilePath& dir) {
    std::map<std::string, std::string> out;
    FileCursor cursor(dir, true);
    while (cursor.moveNext())
        out[toUtf8(cursor.current.fileName().wstring())] =
            cursor.status.type == kTypeFile ? readWhole(cursor.current) : "<not a file>";
    return out;
}

// The files with their contents, a long content by its start and size.
inline std::string describe(const std::map<std::string, std::string>& files) {
    const size_t kShown = 64;
    std::string out;
    for (const auto& f : files)
        out += "[" + f.first + ": " +
               (f.second.size() <= kShown
                    ? f.second
                    : f.second.substr(0, kShown) + "... (" + std::to_string(f.second.size()) +
                          " bytes)") +
               "] ";
    return out;
}

inline bool isConflictCopy(const std::string& name) {
    return name.find(toUtf8(builtinString(kTextConflictCopyOf))) != std::string::npos;
}

struct Act {
    const char* name;        // the helper's act
    bool userFile;           // a file of the user's is there before
    bool download;           // the act writes the drive's version
    bool big = false;        // the drive's version takes several writes of a copy
    bool elsewhere = false;  // the work file is on another file system: it is copied in
};

// "-work": the download comes as the drive's do, in a work file that moves into the folder;
// "-borrowed": its content is lent by a file of the folder, kLender, and copied.
const Act kActs[] = {
    {"create", false, true},
    {"replace", true, true},
    {"replace-changed", true, true},
    {"remove", true, false},
    {"remove-changed", true, false},
    {"create-work", false, true},
    {"replace-work", true, true},
    {"create-borrowed", false, true, true},
    {"create-work", false, true, true, true},
    {"replace-work", true, true, true, true},
};

// The file of the user's a borrowed body is lent by.
const char kLender[] = "dup.bin";

// The drive's version of a big act: a few writes of a copy (of a MiB each), and a tail.
inline const std::string& bigBody() {
    static const std::string body = [] {
        std::string b;
        for (int i = 0; b.size() < (2u << 20) + 1000; ++i) b += "line " + std::to_string(i) + "\n";
        return b;
    }();
    return body;
}

inline std::string actName(const Act& act) {
    return std::string(act.name) + (act.big ? ", several writes" : "") +
           (act.elsewhere ? ", work file on another file system" : "");
}

// What the recycle folder keeps of the files a start took out of the folder, by name.
inline std::map<std::string, std::string> keptIn(const FilePath& recycle) {
    const FilePath kept = recycle / FilePath(L"unfinished");
    return fileExists(kept) ? filesIn(kept) : std::map<std::string, std::string>();
}

// What the user does in the folder between the kill and the next start.
enum class After {
    kNothing,    // (records naming no staging file are added to the journal)
    kAppended,   // a line appended to every file there
    kRewritten,  // every file that holds anything rewritten in place: its size, another time
};


// The user's edits: each edited file's new content, which the start must keep somewhere.
inline std::vector<std::string> editAfterTheKill(const FilePath& root, After after) {
    std::vector<std::string> edits;
    std::vector<ino_t> edited;  // a file of two names is edited once
    int n = 0;
    for (const auto& f : filesIn(root)) {
        const FilePath path = root / FilePath(fromUtf8(f.first));
        struct stat st;
        if (::lstat(path.native().c_str(), &st) != 0 ||
            std::find(edited.begin(), edited.end(), st.st_ino) != edited.end())
            continue;
        edited.push_back(st.st_ino);
        const std::string mark = "edit " + std::to_string(++n) + " of " + f.first;
        if (after == After::kAppended) {
            std::ofstream(path.native(), std::ios::app | std::ios::binary) << mark << '\n';
            edits.push_back(f.second + mark + '\n');
        } else if (!f.second.empty()) {
            // The same file and size, other bytes and a time of its own.
            std::string text = mark + std::string(f.second.size(), '.');
            text.resize(f.second.size());
            text[text.size() - 1] = static_cast<char>('A' + n);
            std::fstream out(path.native(), std::ios::in | std::ios::out | std::ios::binary);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.close();
            struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + n, 0}};
            EXPECT_EQ(0, ::utimensat(AT_FDCWD, path.native().c_str(), times, 0));
            edits.push_back(text);
        }
    }
    return edits;
}

// Records of an earlier process, as damage or a hand could write them, that name the file
// beside f.txt, with its identity, size and time: as a download, as what a download's name held
// (with another push's download recorded with the same identity), as a checked file and as a
// removal's name.
inline void addRecordsNamingTheFileBeside(const FilePath& root, const FilePath& journal) {
    _file_status beside;
    Error e;
    ASSERT_TRUE(fileStatus(root / FilePath(fromUtf8(kBeside)), &beside, e)) << e.describe();
    std::ofstream(journal.native(), std::ios::app | std::ios::binary)
        << journalRecord('D', "other.txt.kdcopy-Cr4ft0", "other.txt")
        << journalRecord('M', "other.txt.kdcopy-Cr4ft0", "other.txt", beside)
        << journalRecord('M', kBeside, "other.txt", beside)
        << journalRecord('U', kBeside, "other.txt", beside) << journalRecord('D', kBeside, kBeside)
        << journalRecord('M', kBeside, kBeside, beside)
        << journalRecord('R', kBeside, kBeside, beside);
}

// The next start after one kill of `act` (or its end), the user doing `after` before it.
inline void checkStart(const FilePath& root, const FilePath& library, const FilePath& recycle,
                       const FilePath& stepsFile, const Act& act, int refused, After after) {
    const std::string drive = act.big ? bigBody() : std::string(kDrive);
    const std::string stepsTaken = readFile(stepsFile);
    const bool changed = ("\n" + stepsTaken).find("\nchanged\n") != std::string::npos;
    SCOPED_TRACE("steps taken:\n" + stepsTaken);
    const FilePath journal(fromUtf8(library.native() + ".staging"));
    const std::string before = describe(filesIn(root));
    SCOPED_TRACE("left by the kill: " + before);

    std::vector<std::string> edits;
    if (after == After::kNothing) {
        ASSERT_NO_FATAL_FAILURE(addRecordsNamingTheFileBeside(root, journal));
    } else {
        edits = editAfterTheKill(root, after);
    }

    // The next start, on the same kind of file system.
    kalder_test::LogCapture lines;
    fileRefuseForTest(refused);
    {
        DiskRepo started(root, library, recycle);
        ASSERT_EQ(0, started.init(1).get().error.code());
    }
    fileRefuseForTest(0);

    std::map<std::string, std::string> files = filesIn(root);
    const std::map<std::string, std::string> kept = keptIn(recycle);
    const std::string all = describe(files) + " kept: " + describe(kept);
    // Settled: the journal keeps nothing.
    EXPECT_EQ("", readFile(journal)) << all;
    // No conflict copy of the drive's own version.
    for (const auto& f : files) {
        if (isConflictCopy(f.first)) {
            EXPECT_NE(drive, f.second) << all;
        }
    }
    // Nothing is left under a staging name, and no line tells to rename a file of that form.
    for (const auto& f : files) {
        const std::wstring w = fromUtf8(f.first);
        EXPECT_FALSE(isCopyTemporaryName(w.c_str(), w.length())) << f.first << ", " << all;
    }
    EXPECT_EQ(0u, lines.find(L"renamed, it syncs").size()) << all;
    if (after != After::kNothing) {
        // No second name of a file is left under a staging name.
        struct stat name, other;
        for (const auto& f : files) {
            const std::wstring w = fromUtf8(f.first);
            if (!isCopyTemporaryName(w.c_str(), w.length())) continue;
            for (const auto& g : files) {
                if (g.first != f.first &&
                    ::lstat((root / FilePath(w)).native().c_str(), &name) == 0 &&
                    ::lstat((root / FilePath(fromUtf8(g.first))).native().c_str(), &other) == 0) {
                    EXPECT_NE(name.st_ino, other.st_ino) << f.first << ", " << all;
                }
            }
        }
        // Each edit is kept whole, under one name or another, in the folder or beside the
        // recycled files.
        for (const std::string& edit : edits) {
            bool found = false;
            for (const auto& f : files) found = found || f.second == edit;
            for (const auto& f : kept) found = found || f.second == edit;
            EXPECT_TRUE(found) << "lost: " << edit.substr(0, 200) << "\nleft: " << all;
        }
        return;
    }
    // With nothing written since the kill, the start tells every file of its own.
    EXPECT_TRUE(kept.empty()) << all;

    // The file beside stays, and the records that named it are said to be ignored.
    EXPECT_EQ(kBesideText, files[kBeside]) << all;
    EXPECT_LE(1u, lines.find(L"names no staging file").size()) << all;
    files.erase(kBeside);
    if (std::string(act.name).find("-borrowed") != std::string::npos) {
        EXPECT_EQ(drive, files[kLender]) << all;
        files.erase(kLender);
    }
    const std::string user = changed ? kChanged : std::string(act.userFile ? kSynced : "");
    std::vector<std::string> copies;
    for (auto f = files.begin(); f != files.end();) {
        if (isConflictCopy(f->first)) {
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
        EXPECT_TRUE(now == kChanged || (now == drive && copies.size() == 1)) << all;
    } else if (act.download) {
        EXPECT_TRUE(now == drive || now == user) << all;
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
}

// Every step of every act killed on the file system that refuses `refused`, the user doing
// `after` before the next start.
inline void runTable(int refused, After after) {
    CaseFolder tmp;
    ASSERT_TRUE(tmp.made());
    writeFile(tmp / L"body", kDrive);
    writeFile(tmp / L"big", bigBody());
    WorkElsewhere elsewhere(tmp / L"body");
    struct Case {
        int step;  // 0: never killed
        FilePath dir, root, library, recycle, steps;
        bool sent;
        int status;
    };
    // The kills of one act run this many at a time, each on a folder of its own.
    const int kAtOnce = 4;
    std::vector<std::unique_ptr<Server>> servers;
    for (int i = 0; i < kAtOnce; ++i) servers.push_back(std::make_unique<Server>());
    int cases = 0;
    auto start = [&](const Act& act, int step, Server& server) {
        Case c;
        c.step = step;
        c.dir = tmp / fromUtf8("case" + std::to_string(++cases)).c_str();
        c.root = c.dir / FilePath(L"root");
        kalder_test::makeDir(c.root);
        if (act.userFile) writeFile(c.root / FilePath(L"f.txt"), kSynced);
        if (after == After::kNothing) writeFile(c.root / FilePath(fromUtf8(kBeside)), kBesideText);
        if (std::string(act.name).find("-borrowed") != std::string::npos)
            writeFile(c.root / FilePath(fromUtf8(kLender)), bigBody());
        if (act.elsewhere) {
            const std::string work = elsewhere.path() + "/case" + std::to_string(cases);
            kalder_test::makeDir(FilePath(fromUtf8(work)));
            EXPECT_EQ(0, ::symlink(work.c_str(), (c.dir / FilePath(L"work")).native().c_str()));
        }
        c.library = c.dir / FilePath(L"library.db");
        c.recycle = c.dir / FilePath(L"recycle");
        c.steps = c.dir / FilePath(L"steps");
        c.sent = server.send({c.root.toUtf8(), c.library.toUtf8(), c.recycle.toUtf8(), act.name,
                              std::to_string(refused), std::to_string(step), c.steps.toUtf8(),
                              (tmp / (act.big ? L"big" : L"body")).toUtf8()});
        return c;
    };
    for (const Act& act : kActs) {
        if (act.elsewhere && elsewhere.path().empty()) {
            std::cout << "[ NOTE     ] no second file system here: " << actName(act)
                      << " is not run\n";
            continue;
        }
        // The act run to its end tells how many steps it takes.
        Case whole = start(act, 0, *servers[0]);
        whole.status = whole.sent ? servers[0]->status() : -1;
        ASSERT_TRUE(WIFEXITED(whole.status) && WEXITSTATUS(whole.status) == 0)
            << actName(act) << ": " << whole.status;
        int steps = 0;
        std::istringstream taken(readFile(whole.steps));
        for (std::string step; std::getline(taken, step);) steps += step != "changed";
        ASSERT_LT(steps, 40) << actName(act);
        if (act.big) {
            EXPECT_NE(std::string::npos, ("\n" + readFile(whole.steps)).find("\ncopied\n"))
                << actName(act) << ": no write of a copy was a step";
        }
        std::vector<Case> all{whole};
        for (int first = 1; first <= steps; first += kAtOnce) {
            std::vector<Case> batch;
            for (int step = first; step <= steps && step < first + kAtOnce; ++step)
                batch.push_back(start(act, step, *servers[step - first]));
            for (size_t i = 0; i < batch.size(); ++i)
                batch[i].status = batch[i].sent ? servers[i]->status() : -1;
            all.insert(all.end(), batch.begin(), batch.end());
        }
        for (const Case& c : all) {
            SCOPED_TRACE(actName(act) + ", killed at " + std::to_string(c.step));
            const int status = c.status;
            const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
            ASSERT_NO_FATAL_FAILURE(
                checkStart(c.root, c.library, c.recycle, c.steps, act, refused, after));
        }
    }
}

}  // namespace staging_crash
