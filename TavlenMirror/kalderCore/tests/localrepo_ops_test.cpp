// The local repository: checks of pull, push, remove and rename; queued pushes, borrowed copies,
// the watcher.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Metadata.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "kalderCore/tests/staging_journal_record.h"
#include "kalder_test_util.h"
#include "syncrun_fixture.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {

class LocalRepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp / L"root";
        kalder_test::makeDir(root);
        repo.reset(new DiskRepo(root, tmp / L"local_library_7.db", tmp / L"recycle"));
        ASSERT_NE(nullptr, repo->library());
        ASSERT_TRUE(repo->recycleReady());
    }
    FileInfoPtr describe(const wchar_t* rel) {
        Error e;
        FileInfoPtr info = repo->makeInfo(root / FilePath(rel), nullptr,
                                          Sha1Digest::create(root / FilePath(rel)), e);
        EXPECT_EQ(0, e.code()) << e.describe();
        return info;
    }
    TempDir tmp;
    FilePath root;
    std::unique_ptr<DiskRepo> repo;
};

// Waits for a queued or direct operation.
_repo_access_result finish(const AccessFuture& f) { return f.get(); }

}  // namespace

TEST_F(LocalRepoTest, PullRefusesAnItemEditedAfterTheScan) {
    kalder_test::writeFile(root / L"doc.txt", "first");
    FileInfoPtr info = describe(L"doc.txt");
    EXPECT_NE(nullptr, finish(repo->pull(info)).body);
    kalder_test::writeFile(root / L"doc.txt", "second edit");
    _repo_access_result r = finish(repo->pull(info));
    EXPECT_EQ(12000001, r.error.code());
    EXPECT_EQ(builtinString(23) + (root / L"doc.txt").wstring(), r.error.message());
    EXPECT_EQ(nullptr, r.body);
}

TEST_F(LocalRepoTest, PushOntoAnUnexpectedFileIsRefused) {
    kalder_test::writeFile(tmp / L"src", "content");
    kalder_test::writeFile(root / L"there.txt", "mine");
    _repo_access_result r =
        finish(repo->push(L"there.txt", nullptr, DiskFileBody::create(tmp / L"src", false, -1), 0));
    EXPECT_EQ(12000001, r.error.code());
    EXPECT_EQ(builtinString(24) + L"\"" + (root / L"there.txt").wstring() + L"\"",
              r.error.message());
    EXPECT_EQ("mine", kalder_test::readFile(root / L"there.txt"));

    _repo_access_result ok =
        finish(repo->push(L"new.txt", nullptr, DiskFileBody::create(tmp / L"src", false, -1), 0));
    ASSERT_EQ(0, ok.error.code()) << ok.error.describe();
    EXPECT_EQ(L"new.txt", ok.info->path().wstring());
    EXPECT_EQ("content", kalder_test::readFile(root / L"new.txt"));
    EXPECT_EQ(ok.info->digest(), repo->library()->digestOf(root / L"new.txt"));
}

TEST_F(LocalRepoTest, LargePushIsQueuedAndReportsProgress) {
    kalder_test::writeFile(tmp / L"big", std::string(65537, 'z'));
    AccessFuture f =
        repo->push(L"big.bin", nullptr, DiskFileBody::create(tmp / L"big", false, -1), 0);
    _repo_access_result r = f.get();
    ASSERT_EQ(0, r.error.code()) << r.error.describe();
    EXPECT_EQ(65537, r.info->size());
}

TEST_F(LocalRepoTest, PushesDescribeWhatTheyWroteAndLogOnlyTheQueuedKind) {
    std::mutex mutex;
    std::vector<std::wstring> lines;
    setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
        [&](LogLevel, const std::wstring& tag, const std::wstring& text) {
            std::lock_guard<std::mutex> lock(mutex);
            if (tag == L"kd.DiskRepo" && text.find(L"DiskLibrary + ") == 0) lines.push_back(text);
        }));
    // A body up to the quick limit is saved at once, a larger one as a long copy with progress
    // and the log line; both describe the file as it lies on disk afterwards.
    struct Case {
        const wchar_t* name;
        size_t size;
        bool logged;
    } cases[] = {{L"quick.bin", 65536, false}, {L"long.bin", 65537, true}};
    for (const Case& c : cases) {
        kalder_test::writeFile(tmp / L"src", std::string(c.size, 'q'));
        _repo_access_result r =
            repo->push(c.name, nullptr, DiskFileBody::create(tmp / L"src", false, -1), 0).get();
        ASSERT_EQ(0, r.error.code()) << r.error.describe();
        FileInfoPtr now = describe(c.name);
        EXPECT_EQ(now->path(), r.info->path());
        EXPECT_EQ(now->size(), r.info->size());
        EXPECT_EQ(now->digest(), r.info->digest());
        EXPECT_EQ(repo->fileIdOf(now->meta()), repo->fileIdOf(r.info->meta()));
        EXPECT_EQ(dynamic_cast<const DiskMeta*>(now->meta())->lastWriteTime(),
                  dynamic_cast<const DiskMeta*>(r.info->meta())->lastWriteTime());
        EXPECT_EQ(now->digest(), repo->library()->digestOf(root / FilePath(c.name)));
        std::lock_guard<std::mutex> lock(mutex);
        const std::wstring line = L"DiskLibrary + \"" + (root / FilePath(c.name)).wstring() +
                                  L"\", DIGEST: " + now->digest();
        EXPECT_EQ(c.logged, std::find(lines.begin(), lines.end(), line) != lines.end());
    }
    setLogSink(nullptr);
}

namespace {
// A small body that waits, up to a bound, until a second such body is being saved too.
class MeetingBody : public FileBodyStruct {
public:
    struct Meeting {
        std::mutex mutex;
        std::condition_variable cv;
        int arrived = 0;
    };
    MeetingBody(const FilePath& source, std::shared_ptr<Meeting> meeting)
        : inner_(DiskFileBody::create(source, false, -1)), meeting_(std::move(meeting)) {}
    bool isSavable() override { return inner_->isSavable(); }
    const FilePath& path() override { return inner_->path(); }
    void setStampModifyTime(int32_t flag) override { inner_->setStampModifyTime(flag); }
    bool saveTo(const FilePath& destination, bool quickOnly, Error& error) override {
        std::unique_lock<std::mutex> lock(meeting_->mutex);
        ++meeting_->arrived;
        meeting_->cv.notify_all();
        met = meeting_->cv.wait_for(lock, std::chrono::seconds(20),
                                    [this] { return meeting_->arrived >= 2; });
        lock.unlock();
        return inner_->saveTo(destination, quickOnly, error);
    }
    void setProgressListener(const ProgressListener& l) override { inner_->setProgressListener(l); }
    void cancel() override { inner_->cancel(); }
    bool met = false;

private:
    std::shared_ptr<DiskFileBody> inner_;
    std::shared_ptr<Meeting> meeting_;
};
}  // namespace

TEST_F(LocalRepoTest, SmallPushesRunAtTheSameTime) {
    kalder_test::writeFile(tmp / L"src", "small");
    auto meeting = std::make_shared<MeetingBody::Meeting>();
    auto first = std::make_shared<MeetingBody>(tmp / L"src", meeting);
    auto second = std::make_shared<MeetingBody>(tmp / L"src", meeting);
    AccessFuture a = repo->push(L"a.txt", nullptr, first, 0);
    AccessFuture b = repo->push(L"b.txt", nullptr, second, 0);
    EXPECT_EQ(0, a.get().error.code()) << a.get().error.describe();
    EXPECT_EQ(0, b.get().error.code()) << b.get().error.describe();
    EXPECT_TRUE(first->met && second->met) << "the second push waited for the first";
    EXPECT_EQ("small", kalder_test::readFile(root / L"b.txt"));
}

TEST_F(LocalRepoTest, ABodyOfAMissingFileOrOfAFolderFailsWhenSaved) {
    kalder_test::makeDir(tmp / L"folder");
    struct Case {
        const wchar_t* source;
        int text;
    } cases[] = {{L"missing", 25}, {L"folder", 26}};
    for (const Case& c : cases) {
        auto body = DiskFileBody::create(tmp / c.source, false, -1);
        EXPECT_TRUE(body->isSavable());
        Error e;
        EXPECT_FALSE(body->saveTo(tmp / L"out", false, e));
        EXPECT_EQ(12000001, e.code());
        EXPECT_EQ(builtinString(c.text) + L"\"" + (tmp / c.source).wstring() + L"\"", e.message());
        EXPECT_FALSE(fileExists(tmp / L"out"));
    }
}

TEST_F(LocalRepoTest, RemovingAFolderRefusesUnknownContent) {
    kalder_test::makeDir(root / L"f");
    kalder_test::writeFile(root / L"f/known.txt", "k");
    Error e;
    std::unique_ptr<Baseline> store(Baseline::create(tmp / L"baseline.db", e));
    for (auto p : {L"f", L"f/known.txt"})
        ASSERT_TRUE(store->put(BaseFileInfo::fromSides(describe(p), nullptr), e));
    repo->library()->add(root / L"f/known.txt", describe(L"f/known.txt")->digest());
    Baseline* copy = store->copy();
    repo->scan({{L"", -1}}, copy->leftView(), nullptr).get();  // the run's scan

    FileInfoPtr folder = copy->leftView()->find(L"f");
    kalder_test::writeFile(root / L"f/late.txt", "made after the scan");
    _repo_access_result r = finish(repo->remove(folder));
    EXPECT_EQ(12000001, r.error.code());
    EXPECT_EQ("made after the scan", kalder_test::readFile(root / L"f/late.txt"));
    EXPECT_TRUE(fileExists(root / L"f"));

    Error d;
    fileDelete(root / L"f/late.txt", d);
    _repo_access_result ok = finish(repo->remove(copy->leftView()->find(L"f")));
    EXPECT_EQ(0, ok.error.code()) << ok.error.describe();
    EXPECT_FALSE(fileExists(root / L"f"));
    // The known file went into the recycle folder under its digest, until the run ends.
    EXPECT_TRUE(fileExists(tmp / L"recycle/13fbd79c3d390e5d6585a21e11ff5ec1970cff0c"));
    repo->onSyncComplete();
    EXPECT_FALSE(fileExists(tmp / L"recycle/13fbd79c3d390e5d6585a21e11ff5ec1970cff0c"));
    store->release(copy);
}

// A removed file that a program still holds open stays, on a FUSE file system, under a hidden
// name in its folder: the folder's removal fails and says so, naming the folder; any other
// unknown entry is a change made after the scan, named as such.
TEST_F(LocalRepoTest, RemovingAFolderSaysWhenAProgramHoldsAFileInItOpen) {
    struct Case {
        const wchar_t* entry;  // made in f/sub after the scan
        bool folder;
        const wchar_t* named;  // the path the message ends with
        int text;
    };
    const Case cases[] = {
        {L"f/sub/.fuse_hidden0000001a00000002", false, L"f/sub", kTextHeldOpenInFolder},
        {L"f/sub/.FUSE_HIDDEN00ab", false, L"f/sub", kTextHeldOpenInFolder},
        {L"f/sub/late.txt", false, L"f/sub/late.txt", kTextChangedMeanwhile},
        {L"f/sub/.fuse_hidden_notes", false, L"f/sub/.fuse_hidden_notes", kTextChangedMeanwhile},
        {L"f/sub/.fuse_hidden00000003", true, L"f/sub/.fuse_hidden00000003",
         kTextChangedMeanwhile},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.entry));
        Error d;
        fileDelete(root / L"f", d, true);
        kalder_test::makeDir(root / L"f");
        kalder_test::makeDir(root / L"f/sub");
        kalder_test::writeFile(root / L"f/sub/known.txt", "k");
        Error e;
        const std::wstring base = L"baseline" + std::to_wstring(++round) + L".db";
        std::unique_ptr<Baseline> store(Baseline::create(tmp / base.c_str(), e));
        ASSERT_TRUE(store) << e.describe();
        for (auto p : {L"f", L"f/sub", L"f/sub/known.txt"})
            ASSERT_TRUE(store->put(BaseFileInfo::fromSides(describe(p), nullptr), e));
        Baseline* copy = store->copy();
        repo->scan({{L"", -1}}, copy->leftView(), nullptr).get();

        if (c.folder)
            kalder_test::makeDir(root / FilePath(c.entry));
        else
            kalder_test::writeFile(root / FilePath(c.entry), "held");
        _repo_access_result r = finish(repo->remove(copy->leftView()->find(L"f")));
        EXPECT_EQ(12000001, r.error.code());
        EXPECT_EQ(builtinString(c.text) + (root / FilePath(c.named)).wstring(),
                  r.error.message());
        EXPECT_TRUE(fileExists(root / FilePath(c.entry)));
        store->release(copy);
    }
}

TEST_F(LocalRepoTest, WithoutRecycleFolderEntriesTheListingDoesNotShowAreKept) {
    DiskRepo plain(root, tmp / L"plain_library.db", FilePath());
    ASSERT_FALSE(plain.recycleReady());
    kalder_test::makeDir(root / L"f");
    kalder_test::writeFile(root / L"f/known.txt", "k");
    kalder_test::writeFile(tmp / L"outside.txt", "not the sync's");
    ASSERT_EQ(
        0, ::symlink((tmp / L"outside.txt").native().c_str(), (root / L"f/link").native().c_str()));
    const std::string odd = (root / L"f").native() + "/odd-\xff-name";
    { std::ofstream(odd) << "x"; }
    Error e;
    std::unique_ptr<Baseline> store(Baseline::create(tmp / L"baseline.db", e));
    for (auto p : {L"f", L"f/known.txt"})
        ASSERT_TRUE(store->put(BaseFileInfo::fromSides(describe(p), nullptr), e));
    Baseline* copy = store->copy();
    plain.scan({{L"", -1}}, copy->leftView(), nullptr).get();

    _repo_access_result r = finish(plain.remove(copy->leftView()->find(L"f")));
    EXPECT_NE(0, r.error.code());
    EXPECT_FALSE(fileExists(root / L"f/known.txt"));  // checked, so removed
    struct stat st;
    EXPECT_EQ(0, ::lstat((root / L"f/link").native().c_str(), &st));
    EXPECT_EQ(0, ::lstat(odd.c_str(), &st));
    EXPECT_EQ("not the sync's", kalder_test::readFile(tmp / L"outside.txt"));
    store->release(copy);
}

TEST_F(LocalRepoTest, TheEndOfARunWritesTheLibrarysChangesEvenWithoutARecycleFolder) {
    DiskRepo plain(root, tmp / L"plain_library.db", FilePath());
    ASSERT_FALSE(plain.recycleReady());
    plain.library()->add(root / L"a.txt", L"13fbd79c3d390e5d6585a21e11ff5ec1970cff0c");
    plain.onSyncComplete();
    // Read by a second connection, as after a crash: the row must be in the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((tmp / L"plain_library.db").native().c_str(), &db,
                                         SQLITE_OPEN_READONLY, nullptr));
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(SQLITE_OK,
              sqlite3_prepare_v2(db, "SELECT count(*) FROM _kd_disk_library_", -1, &count, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(count));
    EXPECT_EQ(1, sqlite3_column_int(count, 0));
    sqlite3_finalize(count);
    sqlite3_close(db);
}

namespace {
// A body that takes long (it is always queued) and during whose copy someone else writes the
// item at the push's target.
class RacedBody : public FileBodyStruct {
public:
    RacedBody(const FilePath& source, const FilePath& target, std::string theirs)
        : inner_(DiskFileBody::create(source, false, -1)),
          target_(target),
          theirs_(std::move(theirs)) {}
    bool isSavable() override { return inner_->isSavable(); }
    const FilePath& path() override { return inner_->path(); }
    void setStampModifyTime(int32_t flag) override { inner_->setStampModifyTime(flag); }
    bool saveTo(const FilePath& destination, bool quickOnly, Error& error) override {
        if (quickOnly) return false;
        kalder_test::writeFile(target_, theirs_);
        return inner_->saveTo(destination, false, error);
    }
    void setProgressListener(const ProgressListener& l) override { inner_->setProgressListener(l); }
    void cancel() override { inner_->cancel(); }

private:
    FileBodyPtr inner_;
    FilePath target_;
    std::string theirs_;
};

size_t entriesIn(const FilePath& dir) {
    size_t n = 0;
    FileCursor cursor(dir);
    while (cursor.moveNext()) ++n;
    return n;
}
}  // namespace

TEST_F(LocalRepoTest, QueuedPushNeverReplacesWhatWasWrittenDuringTheCopy) {
    kalder_test::writeFile(tmp / L"src", "pushed content");
    const FilePath fresh = root / L"fresh.txt";
    _repo_access_result r = finish(repo->push(
        L"fresh.txt", nullptr, std::make_shared<RacedBody>(tmp / L"src", fresh, "theirs"), 0));
    EXPECT_EQ(12000001, r.error.code());
    EXPECT_EQ(builtinString(24) + L"\"" + fresh.wstring() + L"\"", r.error.message());
    EXPECT_EQ("theirs", kalder_test::readFile(fresh));

    // An item that is to be replaced must still be the one the push was told of.
    const FilePath known = root / L"known.txt";
    kalder_test::writeFile(known, "old");
    FileInfoPtr expected = describe(L"known.txt");
    r = finish(repo->push(L"known.txt", expected,
                          std::make_shared<RacedBody>(tmp / L"src", known, "edited meanwhile"), 0));
    EXPECT_EQ(12000001, r.error.code());
    EXPECT_EQ("edited meanwhile", kalder_test::readFile(known));
    EXPECT_EQ(2u, entriesIn(root));  // no staging file left

    _repo_access_result ok = finish(repo->push(L"known.txt", describe(L"known.txt"),
                                               DiskFileBody::create(tmp / L"src", false, -1), 0));
    ASSERT_EQ(0, ok.error.code()) << ok.error.describe();
    EXPECT_EQ("pushed content", kalder_test::readFile(known));
    EXPECT_EQ(2u, entriesIn(root));
}

TEST_F(LocalRepoTest, AFileReplacesAKnownFolderOnlyWhenNothingUnknownIsInIt) {
    kalder_test::writeFile(tmp / L"src", "now a file");
    kalder_test::makeDir(root / L"was");
    kalder_test::writeFile(root / L"was/unknown.txt", "not in any scan");
    FileInfoPtr folder = describe(L"was");
    _repo_access_result r =
        repo->push(L"was", folder, DiskFileBody::create(tmp / L"src", false, -1), 0).get();
    EXPECT_EQ(12000001, r.error.code());
    EXPECT_TRUE(r.error.callStack().empty());  // a refusal is part of normal work
    EXPECT_EQ("not in any scan", kalder_test::readFile(root / L"was/unknown.txt"));

    Error e;
    ASSERT_TRUE(fileDelete(root / L"was/unknown.txt", e));
    r = repo->push(L"was", describe(L"was"), DiskFileBody::create(tmp / L"src", false, -1), 0)
            .get();
    ASSERT_EQ(0, r.error.code()) << r.error.describe();
    EXPECT_EQ(kTypeFile, r.info->type());
    EXPECT_EQ("now a file", kalder_test::readFile(root / L"was"));
    EXPECT_EQ(1u, entriesIn(root));
}

TEST_F(LocalRepoTest, RenameNeverReplacesAnAppearedTarget) {
    kalder_test::writeFile(root / L"a.txt", "a");
    kalder_test::writeFile(root / L"b.txt", "someone else's");
    FileInfoPtr a = describe(L"a.txt");
    _repo_access_result r = finish(repo->rename(a, L"b.txt", 0));
    EXPECT_EQ(12000001, r.error.code());
    EXPECT_EQ(builtinString(24) + L"\"" + (root / L"b.txt").wstring() + L"\"", r.error.message());
    EXPECT_EQ("someone else's", kalder_test::readFile(root / L"b.txt"));

    _repo_access_result ok = finish(repo->rename(a, L"c.txt", 0));
    ASSERT_EQ(0, ok.error.code()) << ok.error.describe();
    EXPECT_EQ(L"", repo->library()->digestOf(root / L"a.txt"));
    EXPECT_EQ(ok.info->digest(), repo->library()->digestOf(root / L"c.txt"));
}

TEST_F(LocalRepoTest, NamesFromElsewhereAreChecked) {
    kalder_test::writeFile(tmp / L"src", "x");
    for (const wchar_t* bad : {L"../escape", L"a/../../b", L"/abs", L"", L"a//b", L"./a"}) {
        _repo_access_result r =
            finish(repo->push(bad, nullptr, DiskFileBody::create(tmp / L"src", false, -1), 0));
        EXPECT_EQ(12000000, r.error.code()) << bad;
        EXPECT_EQ(12000000, finish(repo->makeDir(bad, true)).error.code()) << bad;
    }
    EXPECT_FALSE(fileExists(tmp / L"escape"));
}

TEST_F(LocalRepoTest, BorrowChecksTheCandidateContent) {
    kalder_test::writeFile(root / L"have.txt", "same bytes");
    FileInfoPtr have = describe(L"have.txt");
    repo->library()->add(root / L"have.txt", have->digest());
    FileInfoFields want(have);
    want.path = L"elsewhere/copy.txt";
    FileInfoPtr wanted = MutableFileInfo::create(want);
    EXPECT_NE(nullptr, repo->borrow(wanted));
    kalder_test::writeFile(root / L"have.txt", "diff bytes");  // same size, other content
    EXPECT_EQ(nullptr, repo->borrow(wanted));
}

TEST_F(LocalRepoTest, AnswersAndWatcher) {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(fromAnsi(host), repo->displayName());
    EXPECT_EQ(5000, repo->syncDelay());
    EXPECT_EQ(root, repo->rootPath());
    DiskMeta meta(42, 1);
    EXPECT_EQ(42, repo->fileIdOf(&meta));
    EXPECT_EQ(0, repo->fileIdOf(nullptr));
    ListenerHandle first =
        repo->addListener(ChangeListener([](const std::vector<RecursiveFilePath>&, bool) {}));
    ListenerHandle second =
        repo->addListener(ChangeListener([](const std::vector<RecursiveFilePath>&, bool) {}));
    EXPECT_TRUE(repo->isWatching());
    repo->removeListener(first);
    EXPECT_TRUE(repo->isWatching());
    repo->removeListener(second);
    EXPECT_FALSE(repo->isWatching());
}

namespace {
// Stops its change source when the last listener leaves, as the local repository stops its
// watcher: it waits for the source's notification in progress.
class StoppingDiffer : public Differ {
public:
    void onWatchClosed(const ListenerHandle&, bool last) override {
        if (!last) return;
        auto delivered = std::make_shared<std::promise<void>>();
        std::future<void> done = delivered->get_future();
        std::thread source([this, delivered] {
            notifyChanged({}, true);
            delivered->set_value();
        });
        finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (finished)
            source.join();
        else
            source.detach();  // stuck: the differ is left alive for it
    }
    bool finished = false;
};
}  // namespace

TEST(DifferListeners, SourceStoppedByTheLastRemovalFinishesItsNotification) {
    auto* differ = new StoppingDiffer();
    int calls = 0;
    ListenerHandle h = differ->addListener(
        ChangeListener([&calls](const std::vector<RecursiveFilePath>& paths, bool overflow) {
            EXPECT_TRUE(paths.empty());
            EXPECT_TRUE(overflow);
            ++calls;
        }));
    differ->removeListener(h);
    ASSERT_TRUE(differ->finished);
    EXPECT_EQ(0, calls);  // the listener was removed before the notification began
    delete differ;
}

namespace {

// Names of the entries of a folder and its subfolders, relative to it ("sub/x"), links included.
std::vector<std::string> entriesUnder(const std::string& dir, const std::string& rel = "") {
    std::vector<std::string> out;
    DIR* d = opendir((rel.empty() ? dir : dir + "/" + rel).c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        out.push_back(child);
        struct stat st;
        if (lstat((dir + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto sub = entriesUnder(dir, child);
            out.insert(out.end(), sub.begin(), sub.end());
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// A file body that also tells the test of each step of its copy.
class WatchedBody : public FileBodyStruct {
public:
    WatchedBody(const FilePath& path, std::function<void(int64_t)> onStep)
        : inner_(DiskFileBody::create(path, false, -1)), onStep_(std::move(onStep)) {}
    bool isSavable() override { return inner_->isSavable(); }
    const FilePath& path() override { return inner_->path(); }
    void setStampModifyTime(int32_t flag) override { inner_->setStampModifyTime(flag); }
    bool saveTo(const FilePath& destination, bool quickOnly, Error& error) override {
        return inner_->saveTo(destination, quickOnly, error);
    }
    void setProgressListener(const ProgressListener& listener) override {
        auto onStep = onStep_;
        inner_->setProgressListener(std::make_shared<delegate::Holder<ProgressFunction>>(
            [listener, onStep](int64_t done, int64_t total) {
                onStep(done);
                if (listener) listener->function()(done, total);
            }));
    }
    void cancel() override { inner_->cancel(); }

private:
    std::shared_ptr<DiskFileBody> inner_;
    std::function<void(int64_t)> onStep_;
};

}  // namespace

TEST_F(LocalRepoTest, AWriteInProgressHasOneStagingFileBesideItsTarget) {
    // What a kill at any moment of the copy would leave: one staging file, nothing more.
    kalder_test::writeFile(tmp / L"big", std::string(3 * 1024 * 1024, 'z'));
    std::vector<std::vector<std::string>> seen;
    const std::string dir = root.toUtf8();
    auto body = std::make_shared<WatchedBody>(tmp / L"big", [&](int64_t done) {
        if (done > 0) seen.push_back(entriesUnder(dir));
    });
    _repo_access_result r = repo->push(L"big.bin", nullptr, body, 0).get();
    ASSERT_EQ(0, r.error.code()) << r.error.describe();
    ASSERT_FALSE(seen.empty());
    for (const auto& entries : seen) {
        ASSERT_EQ(1u, entries.size()) << entries.size() << " entries, the last " << entries.back();
        EXPECT_EQ(0u, entries[0].find("big.bin.kdcopy-")) << entries[0];
    }
    EXPECT_EQ((std::vector<std::string>{"big.bin"}), entriesUnder(dir));
}

namespace {

// The status of a file, as a record of it gives it.
_file_status statusNow(const FilePath& path) {
    _file_status st;
    Error e;
    EXPECT_TRUE(fileStatus(path, &st, e)) << e.describe();
    return st;
}

// The files of `dir` (relative paths) whose names are of a conflict copy, with their contents.
std::vector<std::pair<std::string, std::string>> conflictCopiesIn(const FilePath& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& e : entriesUnder(dir.toUtf8()))
        if (fromUtf8(e).find(builtinString(kTextConflictCopyOf)) != std::wstring::npos)
            out.emplace_back(e, kalder_test::readFile(dir / FilePath(fromUtf8(e))));
    return out;
}

}  // namespace

// A start removes the downloads an earlier process recorded it was writing, told by the
// identity, size and time it recorded of each, and settles a user's file it had moved aside by
// what that file is now; it keeps every file of the staging name form it cannot tell is its own
// (a user's file at a recorded download's name included), naming each in the log as not synced;
// a file it made but cannot tell from one someone wrote (recorded by its identity alone, or at a
// name it was about to make a download at) leaves the folder for the recycle folder's kept files.
TEST_F(LocalRepoTest, AStartRemovesOnlyWhatItCanTellAnEarlierProcessMade) {
    const std::string dir = root.toUtf8();
    kalder_test::makeDir(root / L"sub");
    kalder_test::makeDir(root / L"kept.kdcopy-F0LDER");  // a folder of that name is not ours
    for (const wchar_t* name :
         {L"a.txt.kdcopy-AbC123", L"sub/b.bin.kdcopy-Q9w8E7", L"sub/user.txt",
          L"notes.txt.kdcopy-Ab12Cd", L"sub/draft.kdcopy-backup", L"x.kdcopy-abc123.txt",
          L"kept.kdcopy-F0LDER/inner.txt", L"c.txt", L"c.txt.kdcopy-Cc0000", L"d.txt",
          L"d.txt.kdcopy-Dd0000", L"e.txt.kdcopy-Ee0000", L"f.txt.kdcopy-Ff0000",
          L"g.txt.kdcopy-Gg0000", L"h.txt.kdcopy-Hh0000", L"j.txt.kdcopy-Jj0000"})
        kalder_test::writeFile(root / FilePath(name), std::string("left in ") + toUtf8(name));
    ASSERT_EQ(0, symlink("user.txt", (dir + "/sub/link.kdcopy-LINK00").c_str()));
    const _file_status a = statusNow(root / L"a.txt.kdcopy-AbC123");
    const _file_status b = statusNow(root / L"sub/b.bin.kdcopy-Q9w8E7");
    const _file_status c = statusNow(root / L"c.txt.kdcopy-Cc0000");
    _file_status dChanged = statusNow(root / L"d.txt.kdcopy-Dd0000");
    dChanged.mtime -= 10000000;  // written after the check
    const _file_status e = statusNow(root / L"e.txt.kdcopy-Ee0000");
    const _file_status f = statusNow(root / L"f.txt.kdcopy-Ff0000");
    _file_status other = statusNow(root / L"g.txt.kdcopy-Gg0000");
    other.fileId += 1000003;  // what the earlier process made there is not what is there now
    _file_status noTime = statusNow(root / L"j.txt.kdcopy-Jj0000");
    noTime.size = 0;  // an older version recorded a made file's identity alone
    noTime.mtime = -1;
    // The earlier process: two downloads under way, a user's file at a download's name, a
    // download written with no identity recorded, a file exchanged with its download, the
    // checked files of a replace and two removals, and records that name no file of its own.
    std::string journal =
        journalRecord('D', "a.txt.kdcopy-AbC123", "a.txt") +
        journalRecord('M', "a.txt.kdcopy-AbC123", "a.txt", a) +
        journalRecord('D', "sub/b.bin.kdcopy-Q9w8E7", "sub/b.bin") +
        journalRecord('M', "sub/b.bin.kdcopy-Q9w8E7", "sub/b.bin", b) +
        journalRecord('D', "g.txt.kdcopy-Gg0000", "g.txt") +
        journalRecord('M', "g.txt.kdcopy-Gg0000", "g.txt", other) +
        journalRecord('D', "h.txt.kdcopy-Hh0000", "h.txt") +
        journalRecord('D', "j.txt.kdcopy-Jj0000", "j.txt") +
        journalRecord('M', "j.txt.kdcopy-Jj0000", "j.txt", noTime) +
        journalRecord('D', "e.txt.kdcopy-Ee0000", "e.txt") +
        journalRecord('M', "e.txt.kdcopy-Ee0000", "e.txt", other) +
        journalRecord('U', "e.txt.kdcopy-Ee0000", "e.txt", e) +
        journalRecord('R', "c.txt.kdcopy-Cc0000", "c.txt", c) +
        journalRecord('R', "d.txt.kdcopy-Dd0000", "d.txt", dChanged) +
        journalRecord('D', "f.txt.kdcopy-Ff0000", "f.txt") +
        journalRecord('U', "f.txt.kdcopy-Ff0000", "f.txt", f) +
        journalRecord('D', "kept.kdcopy-F0LDER", "kept") +
        journalRecord('D', "sub/link.kdcopy-LINK00", "sub/link") +
        journalRecord('D', "../outside.kdcopy-Ab12Cd", "../outside") +
        journalRecord('D', "notes.txt.kdcopy-Ab12Cd", "sub/notes.txt") +
        journalRecord('D', "sub/draft", "sub/draft");
    journal += "D";  // a record cut short by the kill
    kalder_test::writeFile(tmp / L"earlier_library.db.staging", journal);

    kalder_test::LogCapture lines;
    DiskRepo started(root, tmp / L"earlier_library.db", tmp / L"earlier_recycle");
    ASSERT_EQ(0, started.init(1).get().error.code());
    std::vector<std::string> left = entriesUnder(dir);
    const std::vector<std::pair<std::string, std::string>> copies = conflictCopiesIn(root);
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("left in d.txt.kdcopy-Dd0000", copies[0].second);
    left.erase(std::find(left.begin(), left.end(), copies[0].first));
    EXPECT_EQ((std::vector<std::string>{"c.txt", "d.txt", "e.txt", "f.txt", "g.txt.kdcopy-Gg0000",
                                        "kept.kdcopy-F0LDER",
                                        "kept.kdcopy-F0LDER/inner.txt", "notes.txt.kdcopy-Ab12Cd",
                                        "sub", "sub/draft.kdcopy-backup", "sub/link.kdcopy-LINK00",
                                        "sub/user.txt", "x.kdcopy-abc123.txt"}),
              left);
    EXPECT_EQ("left in c.txt", kalder_test::readFile(root / L"c.txt"));
    EXPECT_EQ("left in d.txt", kalder_test::readFile(root / L"d.txt"));
    EXPECT_EQ("left in e.txt.kdcopy-Ee0000", kalder_test::readFile(root / L"e.txt"));
    EXPECT_EQ("left in f.txt.kdcopy-Ff0000", kalder_test::readFile(root / L"f.txt"));
    for (const wchar_t* kept : {L"g.txt.kdcopy-Gg0000", L"notes.txt.kdcopy-Ab12Cd",
                                L"sub/draft.kdcopy-backup"}) {
        EXPECT_EQ("left in " + toUtf8(kept), kalder_test::readFile(root / FilePath(kept)));
        EXPECT_EQ(1u, lines.find(L"not synced: \"" + (root / FilePath(kept)).wstring()).size())
            << toUtf8(kept);
    }
    const std::string keptFolder = (tmp / L"earlier_recycle/unfinished").toUtf8();
    EXPECT_EQ((std::vector<std::string>{"h.txt.unfinished-Hh0000", "j.txt.unfinished-Jj0000"}),
              entriesUnder(keptFolder));
    for (const std::string staging : {"h.txt.kdcopy-Hh0000", "j.txt.kdcopy-Jj0000"}) {
        const std::string kept = staging.substr(0, 5) + ".unfinished-" + staging.substr(13);
        EXPECT_EQ("left in " + staging,
                  kalder_test::readFile(FilePath(fromUtf8(keptFolder + "/" + kept))));
        EXPECT_EQ(1u, lines.find(fromUtf8(staging + "\" was written to since")).size()) << kept;
    }
    EXPECT_EQ(1u, lines.find(L"removed 3 staging files of an earlier process").size());
    // Settled: the journal is empty, and a later start in the process removes nothing.
    EXPECT_EQ("", kalder_test::readFile(tmp / L"earlier_library.db.staging"));
    kalder_test::writeFile(root / L"i.kdcopy-NOW123", "being written");
    DiskRepo again(root, tmp / L"earlier_library.db", tmp / L"earlier_recycle");
    ASSERT_EQ(0, again.init(2).get().error.code());
    EXPECT_TRUE(fileExists(root / L"i.kdcopy-NOW123"));
}

// What the kept files hold is told after each start's settling, with how many that start set
// aside, and after each run's cleaning, counted again: a file taken away by hand is gone from
// the count, and files of other kinds are not counted.
TEST_F(LocalRepoTest, TheKeptFilesAreToldAfterEachStartAndEachRunWithWhatTheStartSetAside) {
    kalder_test::writeFile(root / L"a.txt.kdcopy-Aa0000", std::string(1000, 'a'));
    kalder_test::writeFile(root / L"b.bin.kdcopy-Bb0000", std::string(24, 'b'));
    kalder_test::writeFile(tmp / L"kept_library.db.staging",
                           journalRecord('D', "a.txt.kdcopy-Aa0000", "a.txt") +
                               journalRecord('D', "b.bin.kdcopy-Bb0000", "b.bin"));
    std::vector<DiskRepo::KeptFiles> told;
    auto listen = [&told](const DiskRepo::KeptFiles& k) { told.push_back(k); };
    const FilePath kept = tmp / L"kept_recycle/unfinished";
    {
        DiskRepo started(root, tmp / L"kept_library.db", tmp / L"kept_recycle");
        started.setKeptListener(listen);
        ASSERT_EQ(0, started.init(1).get().error.code());
        ASSERT_EQ(1u, told.size());
        EXPECT_EQ(kept.wstring(), told[0].folder.wstring());
        EXPECT_EQ(2u, told[0].files);
        EXPECT_EQ(1024u, told[0].bytes);
        EXPECT_EQ(2u, told[0].setAside);
        kalder_test::makeDir(kept / L"a folder");
        ASSERT_EQ(0, symlink("a.txt.unfinished-Aa0000", (kept / L"link").native().c_str()));
        Error gone;
        ASSERT_TRUE(fileDelete(kept / L"b.bin.unfinished-Bb0000", gone));
        started.onSyncComplete();
        ASSERT_EQ(2u, told.size());
        EXPECT_EQ(1u, told[1].files);
        EXPECT_EQ(1000u, told[1].bytes);
        EXPECT_EQ(0u, told[1].setAside);
    }
    // A later start sets nothing aside and tells what is still kept.
    DiskRepo again(root, tmp / L"kept_library.db", tmp / L"kept_recycle");
    again.setKeptListener(listen);
    ASSERT_EQ(0, again.init(2).get().error.code());
    ASSERT_EQ(3u, told.size());
    EXPECT_EQ(1u, told[2].files);
    EXPECT_EQ(0u, told[2].setAside);
}

// A journal cut anywhere or damaged settles at most what it names whole: every cut of a good
// one, bytes that make no record, numbers out of range.
TEST_F(LocalRepoTest, ADamagedStagingJournalSettlesNothingItDoesNotNameWhole) {
    const FilePath download = root / L"a.txt.kdcopy-AbC123";
    const FilePath aside = root / L"b.txt.kdcopy-BbC123";
    auto setUp = [&]() {
        kalder_test::writeFile(download, "a download");
        kalder_test::writeFile(aside, "the user's file moved aside");
        kalder_test::writeFile(root / L"keep.txt.kdcopy-KkC123", "the user's");
        const std::string first = journalRecord('D', "a.txt.kdcopy-AbC123", "a.txt") +
                                  journalRecord('M', "a.txt.kdcopy-AbC123", "a.txt",
                                                statusNow(download));
        return std::make_pair(
            first, first + journalRecord('R', "b.txt.kdcopy-BbC123", "b.txt", statusNow(aside)));
    };
    auto check = [&](const std::string& journal, const std::string& first,
                     const std::string& good) {
        static int n = 0;
        const std::wstring name = L"damaged" + std::to_wstring(++n) + L".db";
        kalder_test::writeFile(tmp / (name + L".staging").c_str(), journal);
        DiskRepo started(root, tmp / name.c_str(), tmp / L"recycle");
        ASSERT_EQ(0, started.init(1).get().error.code());
        const bool named = journal.compare(0, first.size(), first) == 0;
        // Named whole, the download goes; named as about to be written, it leaves the folder for
        // the kept files, which its content cannot be told from.
        const FilePath kept = tmp / L"recycle/unfinished/a.txt.unfinished-AbC123";
        EXPECT_EQ(!named, fileExists(download) || kalder_test::readFile(kept) == "a download");
        EXPECT_FALSE(fileExists(download) && fileExists(kept));
        Error gone;
        if (fileExists(kept)) ASSERT_TRUE(fileDelete(kept, gone));
        EXPECT_EQ("the user's", kalder_test::readFile(root / L"keep.txt.kdcopy-KkC123"));
        EXPECT_EQ(journal == good ? "the user's file moved aside" : "",
                  fileExists(root / L"b.txt") ? kalder_test::readFile(root / L"b.txt") : "");
        Error e;
        if (fileExists(root / L"b.txt")) ASSERT_TRUE(fileDelete(root / L"b.txt", e));
    };
    for (size_t cut = 0;; ++cut) {
        SCOPED_TRACE(cut);
        const auto journals = setUp();
        if (cut > journals.second.size()) break;
        check(journals.second.substr(0, cut), journals.first, journals.second);
    }
    std::vector<std::function<std::string(const std::string&)>> damages = {
        [](const std::string&) { return std::string(64, '\0'); },
        [](const std::string&) { return std::string("U\0\0\0\0\0\0D\0\0\0\0\0\0", 14); },
        [](const std::string& good) {
            std::string flipped = good;
            for (size_t i = 0; i < flipped.size(); i += 7) flipped[i] ^= 0x5a;
            return flipped;
        },
        [](const std::string& good) {
            return good.substr(0, good.find('M')) +
                   std::string("M\0a.txt.kdcopy-AbC123\0a.txt\0", 28) +
                   std::string("99999999999999999999999\0-1\0-1\0", 30);
        }};
    for (size_t i = 0; i < damages.size(); ++i) {
        SCOPED_TRACE("damage " + std::to_string(i));
        const auto journals = setUp();
        check(damages[i](journals.second), journals.first, journals.second);
    }
}

// A file changed after its check that cannot go back to its name, because a new file took the
// name meanwhile or the exchange back failed, is kept beside it as a conflict copy, which syncs,
// and the removal or replace fails; nothing of it is left under a staging name.
TEST_F(LocalRepoTest, AChangedFileThatCannotGoBackToItsNameIsKeptAsAConflictCopyAndItsPatchFails) {
    enum Act { kRemove, kReplace };
    struct Case {
        const char* name;
        Act act;
        int refused;       // what the file system refuses from the start
        bool takeTheName;  // a new file takes the name once the checked one left it
    };
    const Case cases[] = {
        {"removed", kRemove, 0, true},
        {"removed without flags", kRemove, kRefuseNoReplace, true},
        {"replaced, exchange back failing", kReplace, 0, false},
        {"replaced without exchange", kReplace, kRefuseExchange, true},
        {"replaced without flags or links", kReplace,
         kRefuseExchange | kRefuseNoReplace | kRefuseLinks, true},
    };
    kalder_test::writeFile(tmp / L"src", "the drive's version");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FilePath folder = root / fromUtf8(c.name);
        kalder_test::makeDir(folder);
        const std::wstring rel = FilePath(fromUtf8(c.name)).wstring() + L"/f.txt";
        const FilePath file = root / FilePath(rel);
        kalder_test::writeFile(file, "as checked\n");
        FileInfoPtr checked = describe(rel.c_str());
        bool moved = false;
        repo->setMovedAsideHookForTest([&](const FilePath& target, const FilePath& aside) {
            moved = true;
            std::ofstream(aside.native(), std::ios::app) << "written after the check\n";
            if (c.takeTheName)
                kalder_test::writeFile(target, "a new file of the user's");
            else
                fileRefuseForTest(kRefuseExchange);  // the exchange back fails
        });
        fileRefuseForTest(c.refused);
        _repo_access_result r =
            c.act == kRemove
                ? finish(repo->remove(checked))
                : finish(repo->push(rel, checked, DiskFileBody::create(tmp / L"src", false, -1), 0));
        fileRefuseForTest(0);
        repo->setMovedAsideHookForTest(nullptr);
        EXPECT_TRUE(moved) << "the file never left its name";
        EXPECT_EQ(12000001, r.error.code()) << r.error.describe();
        EXPECT_EQ(c.takeTheName ? "a new file of the user's" : "the drive's version",
                  kalder_test::readFile(file));
        const auto copies = conflictCopiesIn(folder);
        EXPECT_EQ(1u, copies.size());
        if (copies.size() == 1)
            EXPECT_EQ("as checked\nwritten after the check\n", copies[0].second);
        EXPECT_EQ(2u, entriesUnder(folder.toUtf8()).size());  // no staging file left
    }
    // The next process's start, with what this one recorded, keeps all of them.
    const std::vector<std::string> before = entriesUnder(root.toUtf8());
    kalder_test::writeFile(tmp / L"next_library.db.staging",
                           kalder_test::readFile(tmp / L"local_library_7.db.staging"));
    DiskRepo again(root, tmp / L"next_library.db", tmp / L"recycle");
    ASSERT_EQ(0, again.init(1).get().error.code());
    EXPECT_EQ(before, entriesUnder(root.toUtf8()));
}

namespace {

// Names under a folder that were opened for reading only and closed, from an inotify watch set
// before: a read of a file written there shows as one of these.
class ReadOnlyCloses {
public:
    explicit ReadOnlyCloses(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_LE(0, fd_);
        EXPECT_LE(0, inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_NOWRITE));
    }
    ~ReadOnlyCloses() { close(fd_); }
    // The names seen so far; the events of finished calls are already queued.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
                if (event->len > 0) out.push_back(event->name);
                off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return out;
    }

private:
    int fd_;
};

// Bytes that differ from place to place, so that a piece digested twice or out of order shows.
std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

}  // namespace

TEST_F(LocalRepoTest, ACopiedBodysDigestIsTakenAsItIsWrittenAndAMovedOneIsReadBack) {
    // Sizes around the quick limit and the copy's 1 MiB reads; a moved body's bytes never pass
    // through a copy, so its staging file is read for the digest.
    struct Case {
        const wchar_t* name;
        size_t size;
        bool movable;
    } cases[] = {{L"empty.bin", 0, false},
                 {L"one.bin", 1, false},
                 {L"quick.bin", 65536, false},
                 {L"long.bin", 65537, false},
                 {L"reads.bin", 3 * 1024 * 1024 + 5, false},
                 {L"moved.bin", 65537, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.name));
        kalder_test::writeFile(tmp / L"src", patterned(c.size));
        ReadOnlyCloses closes(root.toUtf8());
        _repo_access_result r =
            repo->push(c.name, nullptr, DiskFileBody::create(tmp / L"src", c.movable, -1), 0).get();
        ASSERT_EQ(0, r.error.code()) << r.error.describe();

        const FilePath written = root / FilePath(c.name);
        Error e;
        const std::wstring digest = Sha1Digest::create(written)->digest(e);
        ASSERT_EQ(0, e.code()) << e.describe();
        EXPECT_EQ(40u, digest.size());
        EXPECT_EQ(digest, r.info->digest());
        EXPECT_EQ(digest, repo->library()->digestOf(written));
        EXPECT_EQ(patterned(c.size), kalder_test::readFile(written));

        const std::string staging = toUtf8(c.name) + kCopyTemporaryInfix;
        int stagingReads = 0;
        for (const std::string& name : closes.names())
            if (name.compare(0, staging.size(), staging) == 0) ++stagingReads;
        EXPECT_EQ(c.movable ? 1 : 0, stagingReads);
    }
}

namespace {

// A link swapped in at run time for the recycle folder, or for a folder above it inside the sync
// folder: nothing is moved through it and the end of the run empties nothing it points at.
TEST(RecycleFolder, ALinkSwappedInAtRunTimeSendsNothingAwayAndEmptiesNothingOutside) {
    const struct {
        const char* what;
        const wchar_t* recycle;  // below the temporary folder
        const wchar_t* swapped;  // the folder replaced by a link to "outside"
    } cases[] = {
        {"the recycle folder itself, outside the sync folder", L"recycle", L"recycle"},
        {"the recycle folder itself, inside the sync folder", L"root/.kalder/recycle",
         L"root/.kalder/recycle"},
        {"a folder above it inside the sync folder", L"root/.kalder/recycle", L"root/.kalder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const FilePath root = tmp / L"root";
        kalder_test::makeDir(root);
        DiskRepo repo(root, tmp / L"library.db", tmp / c.recycle);
        ASSERT_TRUE(repo.recycleReady());
        const FilePath outside = tmp / L"outside";
        kalder_test::makeDir(outside);
        kalder_test::writeFile(outside / L"precious.txt", "the user's");
        Error e;
        ASSERT_TRUE(fileDelete(tmp / c.swapped, e, true)) << e.describe();
        ASSERT_EQ(0,
                  ::symlink(outside.native().c_str(), (tmp / c.swapped).native().c_str()));

        kalder_test::writeFile(root / L"a.txt", "k");
        repo.library()->add(root / L"a.txt", L"13fbd79c3d390e5d6585a21e11ff5ec1970cff0c");
        Error r;
        repo.recycle(root / L"a.txt", nullptr, r, false);
        EXPECT_FALSE(fileExists(root / L"a.txt")) << "deleted, as asked";
        repo.onSyncComplete();
        EXPECT_EQ("the user's", kalder_test::readFile(outside / L"precious.txt"));
        EXPECT_FALSE(fileExists(outside / L"13fbd79c3d390e5d6585a21e11ff5ec1970cff0c"));
        EXPECT_FALSE(fileExists(outside / L"recycle/13fbd79c3d390e5d6585a21e11ff5ec1970cff0c"));
    }
}

}  // namespace

// A copy of a file of the folder cut within a write (its time is the write's, not the one the
// copy keeps between writes): a start removes it while all it holds is the start of that file,
// still as the copy read it; a lender changed since, or a byte of anyone else's, tells nothing,
// and the file leaves the folder for the recycle folder's kept files.
TEST_F(LocalRepoTest, ACopyCutWithinAWriteGoesOnlyWhileItHoldsTheStartOfItsUnchangedLender) {
    const std::string lent(300000, 'L');
    struct Case {
        const char* name;
        std::string holds;   // what the copy's file holds at the start
        bool lenderChanged;  // the lender was written to since the copy read it
        bool removed;
    } cases[] = {
        {"a.bin", lent.substr(0, 131072), false, true},
        {"b.bin", lent.substr(0, 131072) + "appended by someone", false, false},
        {"c.bin", lent.substr(0, 131072), true, false},
    };
    std::string journal;
    for (const Case& c : cases) {
        const std::string lender = std::string("lender-") + c.name;
        const std::string staging = std::string(c.name) + ".kdcopy-Cut000";
        kalder_test::writeFile(root / FilePath(fromUtf8(lender)), lent);
        const _file_status read = statusNow(root / FilePath(fromUtf8(lender)));
        kalder_test::writeFile(root / FilePath(fromUtf8(staging)), c.holds);
        _file_status copying = statusNow(root / FilePath(fromUtf8(staging)));
        copying.mtime -= 24LL * 3600 * 10000000;  // the time it kept between writes
        copying.size = static_cast<int64_t>(lent.size());
        if (c.lenderChanged) kalder_test::writeFile(root / FilePath(fromUtf8(lender)), lent + "!");
        journal += journalRecord('D', staging, c.name) +
                   journalRecord('C', staging, c.name, copying) +
                   journalRecord('S', lender, c.name, read);
    }
    kalder_test::writeFile(tmp / L"cut_library.db.staging", journal);
    kalder_test::LogCapture lines;
    DiskRepo started(root, tmp / L"cut_library.db", tmp / L"cut_recycle");
    ASSERT_EQ(0, started.init(1).get().error.code());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(fileExists(root / FilePath(fromUtf8(std::string(c.name) + ".kdcopy-Cut000"))));
        const FilePath kept(fromUtf8((tmp / L"cut_recycle/unfinished").toUtf8() + "/" + c.name +
                                     ".unfinished-Cut000"));
        EXPECT_EQ(c.removed ? "" : c.holds, kalder_test::readFile(kept));
        EXPECT_EQ(lent.size() + (c.lenderChanged ? 1 : 0),
                  kalder_test::readFile(root / FilePath(fromUtf8(std::string("lender-") + c.name)))
                      .size());
    }
    EXPECT_EQ(1u, lines.find(L"removed 1 staging files of an earlier process").size());
    EXPECT_EQ("", kalder_test::readFile(tmp / L"cut_library.db.staging"));
}
