// Helper program of the staging crash test: one push or removal of the local side on the file
// `f.txt` of a folder, killed right after the N-th step of it that changes the folder or the
// journal (each write of a copy is one): it stops there and writes one byte to descriptor 3,
// where the test waits to kill it; run with no descriptor 3, it kills itself.
//   kalder_staging_crash_child <root> <library> <recycle> <act> <refused> <kill at step N>
//                              <steps file> <body file>
// act: create (a download where nothing is), replace (a download over the file as checked),
// remove; with "-changed" the user writes into the file right after its check; with "-work" the
// download's body is a work file written in the folder "work" beside the library, as the drive's
// downloads are, instead of a copy of the body file (the test may make "work" a link to a folder
// on another file system); with "-borrowed" the body is lent by the folder's file "dup.bin",
// which holds the body file's content. refused: the
// fileRefuseForTest mask. N = 0 never kills. Each step's name goes to the steps file, one a
// line, "changed" when the user's write landed. Exit code: 0 once the act ended, whatever its
// result; 2 on bad arguments or when the folder cannot be opened.
//   kalder_staging_crash_child --serve
// runs one case a line of its input (the eight arguments above, a tab between them), each in a
// process forked for it, one after another: the case's process stops at its step and is killed
// there by this one, and its wait status goes out as a line ("-1" when it neither ended nor
// stopped within two minutes, and was killed). A start of this program costs the sanitizer build
// a quarter of a processor-second, most of a case; a fork costs little. It ends at the end of
// its input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/LocalBody.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/MutableFileInfo.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {

int g_killAt = 0;
int g_steps = 0;
std::string g_stepsFile;

void note(const char* line) {
    std::ofstream(g_stepsFile, std::ios::app) << line << '\n' << std::flush;
}

void onStep(const char* step) {
    note(step);
    if (++g_steps != g_killAt) return;
    if (::write(3, "k", 1) != 1) ::raise(SIGKILL);
    for (;;) ::pause();
}

}  // namespace

// One case: the act with the program's eight arguments.
int runCase(char** argv) {
    const FilePath root(fromUtf8(argv[0])), library(fromUtf8(argv[1])), recycle(fromUtf8(argv[2]));
    const std::string act = argv[3];
    const int refused = std::atoi(argv[4]);
    g_killAt = std::atoi(argv[5]);
    g_stepsFile = argv[6];
    const FilePath bodyFile(fromUtf8(argv[7]));
    setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
        [](LogLevel, const std::wstring&, const std::wstring&) {}));

    fileRefuseForTest(refused);
    DiskRepo repo(root, library, recycle);
    if (!repo.library() || repo.init(1).get().error.code() != 0) return 2;
    const FilePath file = root / FilePath(L"f.txt");
    FileInfoPtr checked;
    if (act.compare(0, 6, "create") != 0) {
        Error error;
        checked = repo.makeInfo(file, nullptr, Sha1Digest::create(file), error);
        if (!checked) return 2;
    }
    if (act.find("-changed") != std::string::npos) {
        repo.setCheckedHookForTest([](const FilePath& path) {
            std::ofstream(path.native(), std::ios::app) << "written after the check\n";
            note("changed");
        });
    }
    FileBodyPtr body;
    if (act.find("-work") != std::string::npos) {
        const std::string work = library.parentString().native() + "/work";
        ::mkdir(work.c_str(), 0700);
        int err = 0;
        WorkFilePtr written =
            WorkFile::create(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), "download",
                             FilePath(fromUtf8(work + "/download")), &err);
        std::ifstream in(bodyFile.native(), std::ios::binary);
        std::ostringstream read;
        read << in.rdbuf();
        const std::string content = read.str();
        Error unread;
        const std::wstring digest = Sha1Digest::create(bodyFile)->digest(unread);
        if (!written || ::write(written->fd(), content.data(), content.size()) !=
                            static_cast<ssize_t>(content.size()))
            return 2;
        body = DiskFileBody::create(written, digest, -1);
    } else if (act.find("-borrowed") != std::string::npos) {
        const FilePath lender = root / FilePath(L"dup.bin");
        Error error;
        FileInfoPtr have = repo.makeInfo(lender, nullptr, Sha1Digest::create(lender), error);
        if (!have) return 2;
        repo.library()->add(lender, have->digest());
        FileInfoFields wanted(have);
        wanted.path = L"f.txt";
        body = repo.borrow(MutableFileInfo::create(wanted));
        if (!body) return 2;
    } else {
        body = DiskFileBody::create(bodyFile, false, -1);
    }
    fileStepHookForTest(&onStep);
    if (act.compare(0, 6, "remove") == 0) {
        repo.remove(checked).get();
    } else {
        AccessPromise promise = AccessPromise::makeAsync();
        repo.push(promise, FilePath(L"f.txt"), checked, body, 0);
    }
    fileStepHookForTest(nullptr);
    return 0;
}

namespace {

// Runs one case in a process of its own: forked, its descriptor 3 a pipe on which it says that
// it stopped at its step, where it is killed; its wait status, -1 when it neither ended nor
// stopped within two minutes.
int forkCase(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    int stopped[2];
    if (::pipe2(stopped, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Its own descriptor 3, and neither end of the server's conversation.
        const int nothing = ::open("/dev/null", O_RDWR);
        if (::dup2(stopped[1], 3) != 3 || ::dup2(nothing, 0) != 0 || ::dup2(2, 1) != 1)
            ::_exit(2);
        std::exit(runCase(argv.data()));
    }
    ::close(stopped[1]);
    if (pid < 0) {
        ::close(stopped[0]);
        return -1;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool done = false, watching = true;
    while (pidfd >= 0 && !done) {
        pollfd watched[2] = {{pidfd, POLLIN, 0}, {stopped[0], POLLIN, 0}};
        if (::poll(watched, watching ? 2 : 1, 120000) <= 0) break;
        if (watching && watched[1].revents) {
            char stop = 0;
            if (::read(stopped[0], &stop, 1) == 1) ::kill(pid, SIGKILL);
            watching = false;
        }
        done = (watched[0].revents & POLLIN) != 0;
    }
    if (pidfd >= 0) ::close(pidfd);
    ::close(stopped[0]);
    if (!done) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return done ? status : -1;
}

// The cases of the input, a line each, one after another; their statuses on the output.
int serve() {
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        if (c != '\n') {
            if (line.size() > 65536) return 2;
            line += c;
            continue;
        }
        std::vector<std::string> args;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) args.push_back(field);
        line.clear();
        const std::string status =
            std::to_string(args.size() == 8 ? forkCase(args) : (2 << 8)) + "\n";
        if (::write(1, status.data(), status.size()) != static_cast<ssize_t>(status.size()))
            return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--serve") return serve();
    if (argc != 9) return 2;
    return runCase(argv + 1);
}
