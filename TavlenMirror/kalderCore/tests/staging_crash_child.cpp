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
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

int main(int argc, char** argv) {
    if (argc != 9) return 2;
    const FilePath root(fromUtf8(argv[1])), library(fromUtf8(argv[2])), recycle(fromUtf8(argv[3]));
    const std::string act = argv[4];
    const int refused = std::atoi(argv[5]);
    g_killAt = std::atoi(argv[6]);
    g_stepsFile = argv[7];
    const FilePath bodyFile(fromUtf8(argv[8]));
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
