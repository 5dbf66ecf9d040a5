// The engine's file operations: status, times, expected-status guards, create, delete, copy,
// rename, long paths.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {

class FsOps : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kd_fs_XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        Error err;
        fileDelete(path(""), err, true);
    }
    FilePath path(const std::string& rel) const {
        return FilePath(fromUtf8(rel.empty() ? root_ : root_ + "/" + rel));
    }
    std::string native(const std::string& rel) const { return root_ + "/" + rel; }
    void write(const std::string& rel, const std::string& content) {
        std::ofstream(native(rel), std::ios::binary) << content;
    }
    std::string read(const std::string& rel) {
        std::ifstream in(native(rel), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool startsWith(const std::wstring& text, const std::wstring& prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    }

    std::string root_;
};

struct ProgressLog {
    int calls = 0;
    int64_t last = -1;
    int64_t total = -1;
    int cancelAt = -1;  // cancel on this call
};

bool onProgress(void* ctx, int64_t copied, int64_t total) {
    auto* p = static_cast<ProgressLog*>(ctx);
    ++p->calls;
    p->last = copied;
    p->total = total;
    return p->calls != p->cancelAt;
}

}  // namespace

TEST_F(FsOps, StatusOfFilesFoldersAndLinks) {
    write("f", "hello");
    mkdir(native("d").c_str(), 0755);
    ASSERT_EQ(symlink(native("d").c_str(), native("link").c_str()), 0);

    Error err;
    _file_status st;
    ASSERT_TRUE(fileStatus(path("f"), &st, err));
    EXPECT_EQ(st.type, 'R');
    EXPECT_EQ(st.size, 5);
    struct stat raw;
    lstat(native("f").c_str(), &raw);
    EXPECT_EQ(st.fileId, static_cast<int64_t>(raw.st_ino));

    ASSERT_TRUE(fileStatus(path("d"), &st, err));
    EXPECT_EQ(st.type, 'D');
    EXPECT_EQ(st.size, 0);
    ASSERT_TRUE(fileStatus(path("link"), &st, err));  // the link itself, not its target
    EXPECT_EQ(st.type, '?');
    EXPECT_FALSE(fileStatus(path("f"), nullptr, err));
    EXPECT_EQ(err.code(), 0);

    EXPECT_FALSE(fileStatus(path("missing"), &st, err));
    EXPECT_EQ(err.code(), 21000002);
    EXPECT_EQ(err.message(), systemErrorText(2));
    EXPECT_TRUE(fileExists(path("link")));
    EXPECT_FALSE(fileExists(path("missing")));
}

TEST_F(FsOps, ModificationTimeInFileTimeUnits) {
    write("f", "x");
    EXPECT_FALSE(writeFileMtime(path("f"), 0));
    EXPECT_FALSE(writeFileMtime(path("f"), -5));
    EXPECT_FALSE(writeFileMtime(path("missing"), 1000));
    ASSERT_TRUE(writeFileMtime(path("f"), 1000));
    Error err;
    _file_status st;
    ASSERT_TRUE(fileStatus(path("f"), &st, err));
    EXPECT_EQ(st.mtime, (1000 + 11644473600000LL) * 10000);
    EXPECT_EQ(millisFromFileTime(st.mtime), 1000);
    ASSERT_TRUE(writeFileMtime(path("f"), 1489482303007LL));
    ASSERT_TRUE(fileStatus(path("f"), &st, err));
    EXPECT_EQ(st.mtime, fileTimeFromMillis(1489482303007LL));
}

TEST_F(FsOps, ExpectedStatusGuardsChanges) {
    write("f", "abc");
    Error err;
    _file_status before;
    ASSERT_TRUE(fileStatus(path("f"), &before, err));
    EXPECT_TRUE(checkFileStatus(path("f"), err, &before));
    EXPECT_TRUE(checkFileStatus(path("f"), err, nullptr));

    std::ofstream(native("f"), std::ios::app) << "d";
    EXPECT_FALSE(checkFileStatus(path("f"), err, &before));
    EXPECT_EQ(err.code(), 21999999);
    EXPECT_EQ(err.message(), builtinString(10));

    // A guarded rename or delete does nothing when the status moved on.
    err.clear();
    EXPECT_FALSE(fileRename(path("f"), path("g"), err, &before));
    EXPECT_TRUE(fileExists(path("f")));
    err.clear();
    EXPECT_FALSE(fileDelete(path("f"), err, false, &before));
    EXPECT_TRUE(fileExists(path("f")));

    err.clear();
    EXPECT_FALSE(checkFileStatus(path("gone"), err, &before));
    EXPECT_EQ(err.code(), 21999999);
    // The text names the path and says why, as a person reads it.
    EXPECT_EQ(err.message(), builtinString(9) + path("gone").wstring() +
                                 L": No such file or directory (21000002)");
}

TEST_F(FsOps, CreateFolders) {
    Error err;
    EXPECT_TRUE(fileCreateDir(path("a"), err));
    EXPECT_TRUE(fileCreateDir(path("a"), err));  // existing folder: success
    EXPECT_FALSE(fileCreateDir(path("x/y/z"), err));
    EXPECT_EQ(err.code(), 21000002);
    EXPECT_TRUE(startsWith(err.message(), builtinString(13)));
    err.clear();
    EXPECT_TRUE(fileCreateDir(path("x/y/z"), err, true));
    EXPECT_TRUE(fileCreateDir(path("x/y/z"), err, true));
    struct stat st;
    EXPECT_EQ(stat(native("x/y/z").c_str(), &st), 0);

    // A file in the way is a failure, not an existing folder.
    write("file", "1");
    EXPECT_FALSE(fileCreateDir(path("file"), err));
    EXPECT_EQ(err.code(), 21000183);
    err.clear();
    EXPECT_FALSE(fileCreateDir(path("file/sub"), err, true));
    EXPECT_NE(err.code(), 0);
}

TEST_F(FsOps, DeleteFilesFoldersAndTrees) {
    write("f", "1");
    Error err;
    EXPECT_TRUE(fileDelete(path("f"), err));
    EXPECT_FALSE(fileExists(path("f")));
    EXPECT_FALSE(fileDelete(path("f"), err));
    EXPECT_EQ(err.code(), 21000002);
    EXPECT_TRUE(startsWith(err.message(), builtinString(12)));

    // A tree with a link to a folder outside it: the link goes, the outside stays.
    mkdir(native("outside").c_str(), 0755);
    write("outside/keep", "k");
    mkdir(native("t").c_str(), 0755);
    mkdir(native("t/sub").c_str(), 0755);
    write("t/sub/f", "1");
    ASSERT_EQ(symlink(native("outside").c_str(), native("t/sub/link").c_str()), 0);
    ASSERT_EQ(symlink(native("outside").c_str(), native("toplink").c_str()), 0);

    err.clear();
    EXPECT_FALSE(fileDelete(path("t"), err));
    EXPECT_EQ(err.code(), 21000145);
    err.clear();
    EXPECT_TRUE(fileDelete(path("t"), err, true));
    EXPECT_FALSE(fileExists(path("t")));
    EXPECT_TRUE(fileDelete(path("toplink"), err, true));
    EXPECT_EQ(read("outside/keep"), "k");
}

TEST_F(FsOps, CopyKeepsTimeReportsProgressAndCancels) {
    std::string big(3 * 1024 * 1024 + 17, 'x');
    write("src", big);
    chmod(native("src").c_str(), 0640);
    ASSERT_TRUE(writeFileMtime(path("src"), 1400000000123LL));
    write("dst", "old content");

    Error err;
    ProgressLog p;
    ASSERT_TRUE(fileCopy(path("src"), path("dst"), err, &onProgress, &p));
    EXPECT_EQ(read("dst"), big);
    EXPECT_EQ(p.last, static_cast<int64_t>(big.size()));
    EXPECT_EQ(p.total, static_cast<int64_t>(big.size()));
    EXPECT_GE(p.calls, 4);
    _file_status s, d;
    fileStatus(path("src"), &s, err);
    fileStatus(path("dst"), &d, err);
    EXPECT_EQ(d.mtime, s.mtime);
    struct stat st;
    stat(native("dst").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Cancelled half-way: 21001235, and the destination keeps what it had.
    write("dst2", "previous");
    ProgressLog cancel;
    cancel.cancelAt = 2;
    EXPECT_FALSE(fileCopy(path("src"), path("dst2"), err, &onProgress, &cancel));
    EXPECT_EQ(err.code(), 21001235);
    EXPECT_TRUE(startsWith(err.message(), builtinString(14)));
    EXPECT_EQ(read("dst2"), "previous");
    DIR* dir = opendir(root_.c_str());
    int entries = 0;
    while (struct dirent* e = readdir(dir)) entries += e->d_name[0] != '.';
    closedir(dir);
    EXPECT_EQ(entries, 3);  // src, dst, dst2: no copy left behind

    err.clear();
    EXPECT_FALSE(fileCopy(path("missing"), path("dst3"), err));
    EXPECT_EQ(err.code(), 21000002);
    err.clear();
    mkdir(native("folder").c_str(), 0755);
    EXPECT_FALSE(fileCopy(path("folder"), path("dst3"), err));
    EXPECT_EQ(err.code(), 21000005);
}

// A pipe in the source's place (or a link to one) is refused as a folder is, at once: opening
// it for reading would wait for a writer that never comes.
TEST_F(FsOps, ACopyFromAPipeFailsAtOnce) {
    ASSERT_EQ(0, mkfifo(native("pipe").c_str(), 0600));
    ASSERT_EQ(0, symlink(native("pipe").c_str(), native("link").c_str()));
    for (const char* source : {"pipe", "link"}) {
        auto copy = std::async(std::launch::async, [this, source] {
            Error err;
            const bool copied = fileCopy(path(source), path("dst"), err);
            return std::make_pair(copied, err.code());
        });
        if (copy.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Let the stuck copy go: a writer that comes and leaves ends its wait.
            const int writer = open(native("pipe").c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) close(writer);
            ADD_FAILURE() << "the copy from " << source << " waits for a writer";
        }
        const auto got = copy.get();
        EXPECT_FALSE(got.first) << source;
        EXPECT_EQ(21000005, got.second) << source;
    }
    EXPECT_NE(0, access(native("dst").c_str(), F_OK));
}

TEST_F(FsOps, ACopysSinkSeesEveryWrittenByteOnceAndInOrder) {
    // Several of the copy's reads; bytes that differ from place to place show a piece handed
    // over twice or out of order.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    write("src", content);
    struct Collect : CopySink {
        void consume(const void* data, size_t size) override {
            bytes.append(static_cast<const char*>(data), size);
            ++pieces;
        }
        std::string bytes;
        int pieces = 0;
    } sink;
    Error err;
    const std::string staging = fileStagingName(path("dst"));
    ASSERT_TRUE(fileCopy(path("src"), fromUtf8(staging), err, nullptr, nullptr, 0, &sink));
    EXPECT_EQ(content, read(staging.substr(root_.size() + 1)));
    EXPECT_TRUE(sink.bytes == content) << sink.bytes.size() << " bytes seen";
    EXPECT_GE(sink.pieces, 4);
}

TEST_F(FsOps, ACopyIntoAStagingNameCreatesItAndNeverWritesAnExistingFile) {
    write("src", "pushed");
    const std::string name = fileStagingName(path("t.txt"));
    const std::string base = native("t.txt") + ".kdcopy-";
    ASSERT_EQ(base, name.substr(0, base.size()));
    const std::wstring file = fromUtf8(name.substr(name.rfind('/') + 1));
    EXPECT_TRUE(isCopyTemporaryName(file.c_str(), file.length()));
    EXPECT_FALSE(fileExists(fromUtf8(name)));

    // Another writer's file of that name is left as it is.
    std::ofstream(name) << "another writer's";
    Error err;
    EXPECT_FALSE(fileCopy(path("src"), fromUtf8(name), err));
    EXPECT_EQ(21000000 + 183, err.code());
    EXPECT_EQ("another writer's", read(name.substr(root_.size() + 1)));

    // A free name is created and gets the stamped time, not the source's.
    const std::string fresh = fileStagingName(path("t.txt"));
    EXPECT_NE(name, fresh);
    err.clear();
    ASSERT_TRUE(fileCopy(path("src"), fromUtf8(fresh), err, nullptr, nullptr, 1400000000123LL));
    EXPECT_EQ("pushed", read(fresh.substr(root_.size() + 1)));
    _file_status st;
    ASSERT_TRUE(fileStatus(fromUtf8(fresh), &st, err));
    EXPECT_EQ(fileTimeFromMillis(1400000000123LL), st.mtime);
}

// A name as long as the folder takes (255 bytes) is staged under a name that fits there too:
// as much of the name as leaves room, cut between characters, and the staging form's end. A
// copy onto such a name, and one into its staging name, both succeed.
TEST_F(FsOps, StagingNamesFitTheFolderWhateverTheTargetsLength) {
    write("src", "long-named content");
    std::string cjk;
    for (int i = 0; i < 85; ++i) cjk += "\xe6\x96\x87";  // U+6587, three bytes each
    struct Case {
        std::string name;
        std::string kept;  // the part of the name the staging name begins with
    } cases[] = {
        {"t.txt", "t.txt"},
        {std::string(241, 'a'), std::string(241, 'a')},
        {std::string(251, 'n') + ".txt", std::string(241, 'n')},
        {cjk, cjk.substr(0, 240)},  // 80 whole characters, not 241 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        ASSERT_LE(c.name.size(), 255u);
        const std::string staging = fileStagingName(path(c.name));
        const std::string name = staging.substr(staging.rfind('/') + 1);
        EXPECT_EQ(c.kept + ".kdcopy-", name.substr(0, name.size() - 6));
        EXPECT_LE(name.size(), 255u);
        const std::wstring wide = fromUtf8(name);
        EXPECT_EQ(name, toUtf8(wide)) << "cut inside a character";
        EXPECT_TRUE(isCopyTemporaryName(wide.c_str(), wide.length()));

        Error err;
        EXPECT_TRUE(fileCopy(path("src"), fromUtf8(staging), err)) << toUtf8(err.message());
        EXPECT_TRUE(fileRename(fromUtf8(staging), path(c.name), err)) << toUtf8(err.message());
        EXPECT_EQ("long-named content", read(c.name));
        write("src", "replaced");
        EXPECT_TRUE(fileCopy(path("src"), path(c.name), err)) << toUtf8(err.message());
        EXPECT_EQ("replaced", read(c.name));
        write("src", "long-named content");
    }
}

TEST_F(FsOps, AMissingPathIsMetWithoutACallStackAnUnexpectedFailureWithOne) {
    Error err;
    _file_status st;
    EXPECT_FALSE(fileStatus(path("missing"), &st, err));
    EXPECT_EQ(21000002, err.code());
    EXPECT_TRUE(err.callStack().empty());
    err.clear();
    EXPECT_FALSE(fileStatus(path("missing/below"), &st, err));
    EXPECT_TRUE(err.callStack().empty());

    mkdir(native("folder").c_str(), 0755);
    err.clear();
    EXPECT_FALSE(fileCopy(path("folder"), path("dst"), err));
    EXPECT_FALSE(err.callStack().empty());
}

TEST_F(FsOps, RenameReplacesAndHideIsANoOp) {
    write("a", "A");
    write("b", "B");
    Error err;
    EXPECT_TRUE(fileRename(path("a"), path("b"), err));
    EXPECT_EQ(read("b"), "A");
    EXPECT_FALSE(fileExists(path("a")));
    EXPECT_FALSE(fileRename(path("a"), path("c"), err));
    EXPECT_EQ(err.code(), 21000002);
    EXPECT_TRUE(startsWith(err.message(), builtinString(11)));

    err.clear();
    chmod(native("b").c_str(), 0444);
    EXPECT_TRUE(fileHide(path("b"), err));
    EXPECT_FALSE(fileHide(path("nothing"), err));
    EXPECT_EQ(err.code(), 21000002);

    int64_t id = 0;
    struct stat st;
    lstat(native("b").c_str(), &st);
    EXPECT_TRUE(queryFileId(path(""), FilePath(L"b"), &id));
    EXPECT_EQ(id, static_cast<int64_t>(st.st_ino));
    EXPECT_FALSE(queryFileId(path(""), FilePath(L"zz"), &id));
}

// A replacing write made of pieces: the file holds them all, in order; a write that fails on
// the way (the file size limit is reached) leaves the old content and no temporary file, and
// says why.
TEST_F(FsOps, AReplacingWriteTakesEveryPieceOrLeavesTheOldContent) {
    write("h", "old");
    std::string why;
    const auto pieces = [](const FileWriteSink& sink) {
        for (const char* piece : {"one ", "two ", "three"})
            if (!sink(piece, std::char_traits<char>::length(piece))) return;
    };
    ASSERT_TRUE(fileWriteReplacing(path("h"), pieces, why)) << why;
    EXPECT_EQ("one two three", read("h"));

    int calls = 0;
    const auto counted = [&calls](const FileWriteSink& sink) {
        for (int i = 0; i < 3; ++i) {
            ++calls;
            if (!sink("x", 1)) return;
        }
    };
    // Every write past the limit fails with EFBIG (the signal that would come with it ignored).
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit none = saved;
    none.rlim_cur = 0;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &none));
    const bool written = fileWriteReplacing(path("h"), counted, why);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_NE(std::string::npos, why.find("cannot write file")) << why;
    EXPECT_EQ("one two three", read("h"));
    std::vector<std::string> names;
    if (DIR* dir = opendir(root_.c_str())) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
    }
    EXPECT_EQ(std::vector<std::string>{"h"}, names) << "no temporary file stays behind";
    EXPECT_EQ(1, calls) << "the producer is told to stop at the first failed write";
}

// A link planted where a temporary file could be made is never written through: the file
// outside keeps its content and the replacing write still succeeds.
TEST_F(FsOps, AReplacingWriteNeverWritesThroughAPlantedLink) {
    write("outside", "keep");
    write("h", "old");
    for (const char* planted : {"h.new", "h.tmp", "h.part"})
        ASSERT_EQ(0, symlink(native("outside").c_str(), native(planted).c_str()));
    std::string why;
    ASSERT_TRUE(fileWriteReplacing(
        path("h"), [](const FileWriteSink& sink) { sink("new", 3); }, why))
        << why;
    EXPECT_EQ("new", read("h"));
    EXPECT_EQ("keep", read("outside"));
    struct stat st;
    ASSERT_EQ(0, lstat(native("h").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FsOps, RenameAcrossFileSystemsFailsCleanly) {
    struct stat a, b;
    if (stat("/dev/shm", &b) != 0 || stat(root_.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    write("f", "data");
    std::string other = "/dev/shm/kd_fs_other_" + std::to_string(getpid());
    Error err;
    EXPECT_FALSE(fileRename(path("f"), FilePath(fromUtf8(other)), err));
    EXPECT_EQ(err.code(), 21000017);
    EXPECT_EQ(read("f"), "data");
    unlink(other.c_str());
}

TEST_F(FsOps, LongPaths) {
    std::string rel;
    for (int i = 0; i < 6; ++i) rel += (i ? "/" : "") + std::string(60, static_cast<char>('a' + i));
    Error err;
    ASSERT_TRUE(fileCreateDir(path(rel), err, true));
    ASSERT_GT(path(rel).length(), 300u);
    write(rel + "/f", "z");
    _file_status st;
    EXPECT_TRUE(fileStatus(path(rel + "/f"), &st, err));
    EXPECT_TRUE(fileRename(path(rel + "/f"), path(rel + "/g"), err));
    EXPECT_TRUE(fileDelete(path(rel.substr(0, 60)), err, true));
}
