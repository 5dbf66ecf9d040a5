// The local repository's watcher passes over the repository's own writes, while a user's change
// to the same item made right after one still reaches the listeners.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {

// Every path the repository's listeners were told of, in order. A listener runs on the watch's
// own thread, so one that holds on keeps the watch from reading what comes after: a test makes
// the watch read late whatever the load.
class Notes {
public:
    void add(const std::vector<RecursiveFilePath>& paths, bool overflow) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool hold = false;
        for (const auto& p : paths) {
            seen_.push_back(p.path.wstring());
            hold = hold || (!holdAt_.empty() && p.path.wstring() == holdAt_);
        }
        overflow_ = overflow_ || overflow;
        cv_.notify_all();
        if (hold) cv_.wait(lock, [&] { return holdAt_.empty(); });
    }
    // The listener that hears `rel` holds the watch's thread until release().
    void holdAt(const std::wstring& rel) {
        std::lock_guard<std::mutex> lock(mutex_);
        holdAt_ = rel;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdAt_.clear();
        cv_.notify_all();
    }
    // Waits until `rel` is reported; answers everything reported until then.
    std::vector<std::wstring> until(const std::wstring& rel) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<std::wstring> out;
        cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& s : seen_)
                if (s == rel) return true;
            return false;
        });
        out.swap(seen_);
        return out;
    }
    bool overflow() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overflow_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::wstring> seen_;
    std::wstring holdAt_;
    bool overflow_ = false;
};

bool contains(const std::vector<std::wstring>& list, const std::wstring& item) {
    for (const auto& s : list)
        if (s == item) return true;
    return false;
}

class LocalRepoWatch : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp / L"root";
        kalder_test::makeDir(root);
        kalder_test::writeFile(tmp / L"small", "pushed by the sync");
        kalder_test::writeFile(tmp / L"large", std::string(200 * 1024, 'L'));
        repo.reset(new DiskRepo(root, tmp / L"library.db", tmp / L"recycle"));
        handle = repo->addListener(
            ChangeListener([this](const std::vector<RecursiveFilePath>& paths, bool overflow) {
                notes.add(paths, overflow);
            }));
        ASSERT_TRUE(repo->isWatching());
    }
    void TearDown() override {
        fileRefuseForTest(0);
        notes.release();
        repo->removeListener(handle);
        repo.reset();
    }
    // What the listeners heard up to a user's write of a marker file: since the watcher reports
    // in order, everything the steps before caused has been heard by then.
    std::vector<std::wstring> heardSoFar() {
        const std::wstring marker = L"marker" + std::to_wstring(++markers);
        kalder_test::writeFile(root / FilePath(marker), "user");
        std::vector<std::wstring> heard = notes.until(marker);
        EXPECT_TRUE(contains(heard, marker)) << "the watcher reported nothing in time";
        return heard;
    }
    // A user's file whose report holds the watch until notes.release(): the events of what
    // is done meanwhile are read only once all of it is done.
    void holdWatch() {
        const std::wstring marker = L"marker" + std::to_wstring(markers + 1);
        notes.holdAt(marker);
        ASSERT_TRUE(contains(heardSoFar(), marker));
    }
    _repo_access_result push(const wchar_t* rel, const wchar_t* source,
                             const FileInfoPtr& expected = nullptr) {
        _repo_access_result r =
            repo->push(rel, expected, DiskFileBody::create(tmp / source, false, -1), 0).get();
        EXPECT_EQ(0, r.error.code()) << r.error.describe();
        return r;
    }

    TempDir tmp;
    FilePath root;
    std::unique_ptr<DiskRepo> repo;
    ListenerHandle handle;
    Notes notes;
    int markers = 0;
};

}  // namespace

// Where the file system exchanges two names, and where a replace moves the file out of its name
// first (by a rename, or by a second name and the removal of the first); with the events read as
// they come, and read only after every step is done (a watch behind a busy machine), when the
// name an event is of holds what a later step left there.
TEST_F(LocalRepoWatch, OwnPushesFoldersRenamesAndRemovalsAreNotReported) {
    const struct {
        const wchar_t* dir;
        int refused;
    } rows[] = {{L"dir", 0},
                {L"noexchange", kRefuseExchange},
                {L"secondname", kRefuseExchange | kRefuseNoReplace}};
    for (const bool late : {false, true}) {
        for (const auto& row : rows) {
            const std::wstring dir = std::wstring(late ? L"late-" : L"") + row.dir;
            SCOPED_TRACE(toUtf8(dir));
            _repo_access_result folder = repo->makeDir(dir, false).get();
            ASSERT_EQ(0, folder.error.code());
            if (late) holdWatch();  // once the folder is watched: its files' events come late
            fileRefuseForTest(row.refused);
            // A folder made with the mode of another (the drive's) gets it once it is made.
            ASSERT_NE(nullptr, folder.info);
            ASSERT_LE(0, folder.info->meta()->mode());
            ASSERT_EQ(0, repo->makeDir(dir + L"/sub", false, folder.info).get().error.code());
            _repo_access_result small = push((dir + L"/small.txt").c_str(), L"small");
            ASSERT_NE(nullptr, small.info);
            _repo_access_result replaced =
                push((dir + L"/small.txt").c_str(), L"large", small.info);  // queued
            _repo_access_result large = push((dir + L"-large.bin").c_str(), L"large");
            ASSERT_NE(nullptr, replaced.info);
            ASSERT_NE(nullptr, large.info);
            ASSERT_EQ(0, repo->rename(large.info, dir + L"/moved.bin", 0).get().error.code());
            ASSERT_EQ(0, repo->remove(replaced.info).get().error.code());
            // The name of a removed file taken again, and of a renamed one: a removal's event
            // read then finds the name holding a file.
            _repo_access_result again = push((dir + L"/small.txt").c_str(), L"small");
            ASSERT_NE(nullptr, again.info);
            _repo_access_result back = push((dir + L"-large.bin").c_str(), L"large");
            ASSERT_NE(nullptr, back.info);
            fileRefuseForTest(0);
            notes.release();

            std::wstring others;
            for (const auto& h : heardSoFar())
                if (h.compare(0, 6, L"marker") != 0) others += h + L" ";
            EXPECT_EQ(L"", others);
        }
    }
    EXPECT_FALSE(notes.overflow());
}

// A download is written in a work folder of its own and moved into place, while the body that
// holds it lives on (with the run that fetched it). The placed file is no longer held open: a
// descriptor closed later would tell the watcher that the file was written then, a change of
// the user's in every way the watcher can tell.
TEST_F(LocalRepoWatch, ADownloadedFileIsNotHeldOpenOnceItIsInPlace) {
    kalder_test::makeDir(tmp / L"work");
    int err = 0;
    WorkFilePtr work =
        WorkFile::create(::open((tmp / L"work").native().c_str(), O_RDONLY | O_DIRECTORY),
                         "d-1.download", tmp / L"work" / L"d-1.download", &err);
    ASSERT_NE(nullptr, work) << err;
    const std::string content = "downloaded from the drive";
    ASSERT_EQ(static_cast<ssize_t>(content.size()),
              ::write(work->fd(), content.data(), content.size()));
    FileBodyPtr body = DiskFileBody::create(work, L"", -1);
    _repo_access_result placed = repo->push(L"fetched.txt", nullptr, body, 0).get();
    ASSERT_EQ(0, placed.error.code()) << placed.error.describe();
    EXPECT_EQ(content, kalder_test::readFile(root / L"fetched.txt"));

    const std::string placedPath = (root / L"fetched.txt").native();
    std::string holders;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(fds)) {
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            char target[4096];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == placedPath)
                holders += link + " ";
        }
        ::closedir(fds);
    }
    EXPECT_EQ("", holders) << "the placed file is still held open";
    EXPECT_EQ(-1, work->fd());
    body.reset();
    work.reset();
    EXPECT_FALSE(contains(heardSoFar(), L"fetched.txt")) << "the download was reported";
}

TEST_F(LocalRepoWatch, AUserChangeRightAfterAnOwnWriteIsReported) {
    // Each row: what the user does to the pushed file at once after the push.
    struct Case {
        const char* name;
        void (*change)(const FilePath& target, const FilePath& scratch);
    } cases[] = {
        {"rewrites it",
         [](const FilePath& target, const FilePath&) {
             kalder_test::writeFile(target, "the user's own text");
         }},
        {"moves another file over it",
         [](const FilePath& target, const FilePath& scratch) {
             kalder_test::writeFile(scratch, "pushed by the sync");  // same size, new file
             ASSERT_EQ(0, ::rename(scratch.native().c_str(), target.native().c_str()));
         }},
        {"deletes it", [](const FilePath& target,
                          const FilePath&) { ASSERT_EQ(0, ::unlink(target.native().c_str())); }},
    };
    // Read as they come, and read only once the user's change is made too.
    int n = 0;
    for (const bool late : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (late ? ", read late" : ""));
            const std::wstring rel = L"file" + std::to_wstring(++n) + L".txt";
            if (late) holdWatch();
            push(rel.c_str(), L"small");
            c.change(root / FilePath(rel), root / FilePath(L"scratch" + std::to_wstring(n)));
            notes.release();
            const std::vector<std::wstring> heard = heardSoFar();
            EXPECT_TRUE(contains(heard, rel));
        }
    }
}

// The mode the sync gives a folder it made is its own change, but a user's change to that folder
// right after is the user's: another mode, or another folder put in its place.
TEST_F(LocalRepoWatch, AUserChangeRightAfterTheSyncMadeAFolderIsReported) {
    // Each row: what the user does to the folder made with `mode` at once after it is made.
    struct Case {
        const char* name;
        void (*change)(const FilePath& folder, mode_t mode);
    } cases[] = {
        {"gives it another mode",
         [](const FilePath& folder, mode_t mode) {
             ASSERT_EQ(0, ::chmod(folder.native().c_str(), mode ^ 0050));
         }},
        {"puts another folder with that mode in its place",
         [](const FilePath& folder, mode_t mode) {
             ASSERT_EQ(0, ::rmdir(folder.native().c_str()));
             ASSERT_EQ(0, ::mkdir(folder.native().c_str(), 0700));
             ASSERT_EQ(0, ::chmod(folder.native().c_str(), mode));
         }},
    };
    _repo_access_result source = repo->makeDir(L"source", false).get();
    ASSERT_EQ(0, source.error.code());
    ASSERT_NE(nullptr, source.info);
    const mode_t mode = static_cast<mode_t>(source.info->meta()->mode() | 0700);
    int n = 0;
    for (const bool late : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (late ? ", read late" : ""));
            const std::wstring rel = L"made" + std::to_wstring(++n);
            if (late) holdWatch();
            ASSERT_EQ(0, repo->makeDir(rel, false, source.info).get().error.code());
            c.change(root / FilePath(rel), mode);
            notes.release();
            EXPECT_TRUE(contains(heardSoFar(), rel));
        }
    }
}

// The note of the mode the sync gave a folder goes with the one change of attributes it stands
// for: where that change's event never comes (a folder made inside one made a moment before,
// whose watch is not in place yet), or where the user changed the mode before the event was
// read, a user's change of the mode back to the one the sync gave is reported too.
TEST_F(LocalRepoWatch, AUserChangingAFoldersModeBackToTheOneTheSyncGaveIsReported) {
    _repo_access_result source = repo->makeDir(L"source", false).get();
    ASSERT_EQ(0, source.error.code());
    ASSERT_NE(nullptr, source.info);
    const mode_t mode = static_cast<mode_t>(source.info->meta()->mode() | 0700);
    const auto chmodTo = [&](const std::wstring& rel, mode_t m) {
        ASSERT_EQ(0, ::chmod((root / FilePath(rel)).native().c_str(), m));
    };
    const struct {
        const char* what;
        std::vector<std::wstring> made;  // the folders the sync makes while the watch is held
        bool changedBeforeRead;          // the user changes the last one's mode before release
    } rows[] = {
        {"a folder made inside one just made", {L"outer", L"outer/inner"}, false},
        {"the mode changed before its event was read", {L"made"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        holdWatch();
        for (const std::wstring& rel : row.made)
            ASSERT_EQ(0, repo->makeDir(rel, false, source.info).get().error.code());
        const std::wstring changed = row.made.back();
        if (row.changedBeforeRead) chmodTo(changed, mode ^ 0050);
        notes.release();
        EXPECT_EQ(row.changedBeforeRead, contains(heardSoFar(), changed));
        if (!row.changedBeforeRead) {
            chmodTo(changed, mode ^ 0050);
            EXPECT_TRUE(contains(heardSoFar(), changed)) << "the change away";
        }
        chmodTo(changed, mode);
        EXPECT_TRUE(contains(heardSoFar(), changed)) << "the change back";
    }
}

TEST_F(LocalRepoWatch, WritesInTheRepositorysOwnWorkFolderInsideTheRootAreNotReported) {
    // The client keeps its library, recycled files, databases and downloads in a folder of the
    // sync folder: their writes never reach the listeners, while the user's files beside it do.
    repo->removeListener(handle);
    const FilePath work = root / L".work/acct";
    kalder_test::makeDir(work / L"temp");
    repo.reset(new DiskRepo(root, work / L"library.db", work / L"recycle"));
    handle = repo->addListener(
        ChangeListener([this](const std::vector<RecursiveFilePath>& paths, bool overflow) {
            notes.add(paths, overflow);
        }));
    ASSERT_TRUE(repo->isWatching());

    _repo_access_result pushed = push(L"doc.txt", L"small");
    ASSERT_NE(nullptr, pushed.info);
    ASSERT_EQ(0, repo->remove(pushed.info).get().error.code());  // into the recycle folder
    kalder_test::writeFile(work / L"temp/download", "on its way");
    kalder_test::writeFile(work / L"baseline.db", "page");
    kalder_test::writeFile(root / L".work/user.txt", "the user's");

    const std::vector<std::wstring> heard = heardSoFar();
    EXPECT_TRUE(contains(heard, L".work/user.txt"));
    for (const auto& h : heard) EXPECT_NE(0u, h.find(L".work/acct")) << h;
}
