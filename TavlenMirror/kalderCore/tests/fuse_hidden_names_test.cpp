// Files a FUSE file system keeps under ".fuse_hidden<hex>" while a program holds them open after
// their removal: the form of the name, the local scan (listed or named) and the watch pass them
// by without a word, a file of that name the baseline knows stays known, a folder of that name
// and names that only look alike are carried, and a run over a folder holding one ends well with
// no change left waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "kalderCore/public/common/Baseline.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::makeDir;
using kalder_test::TempDir;
using kalder_test::writeFile;

namespace {

// The names of the tests below: the file system's, and ones that only look alike.
const wchar_t* const kHidden[] = {L".fuse_hidden000000270000001", L".fuse_hidden0a"};
const wchar_t* const kLookAlike[] = {L".fuse_hiddenX1", L"x.fuse_hidden01", L".fuse_hidden"};

TEST(FuseHiddenName, IsDotFuseHiddenAndHexDigitsComparedAsNamesAre) {
    const struct {
        const wchar_t* name;
        bool hidden;
    } cases[] = {
        {L".fuse_hidden000000270000001", true},  // as FUSE writes it: 16 hex digits
        {L".fuse_hidden0a", true},
        {L".fuse_hidden7", true},
        {L".fuse_hiddenABCDEF0123456789", true},
        {L".FUSE_Hidden00bE", true},  // names compare without regard to case
        {L".fuse_hidden", false},     // no digit
        {L".fuse_hiddenX1", false},
        {L".fuse_hidden0g", false},
        {L".fuse_hidden01.txt", false},
        {L".fuse_hidden01 ", false},
        {L"x.fuse_hidden01", false},
        {L"fuse_hidden01", false},
        {L"..fuse_hidden01", false},
        {L".fuse-hidden01", false},
        {L"", false},
    };
    for (const auto& c : cases) {
        const std::wstring name = c.name;
        EXPECT_EQ(c.hidden, isFuseHiddenName(name.c_str(), name.size())) << toUtf8(name);
    }
    // Only the given length counts: a longer text whose first part has the form.
    const std::wstring longer = L".fuse_hidden01x";
    EXPECT_TRUE(isFuseHiddenName(longer.c_str(), longer.size() - 1));
}

// A local root, its repository and a baseline that records what the root holds.
class HiddenScan : public ::testing::Test {
protected:
    void SetUp() override {
        makeDir(root);
        repo.reset(new DiskRepo(root, FilePath(), FilePath()));
        Error e;
        store.reset(Baseline::create(tmp / L"baseline.db", e));
        ASSERT_NE(nullptr, store);
    }
    void record(const std::wstring& rel) {
        Error e;
        _file_status st;
        ASSERT_TRUE(fileStatus(root / FilePath(rel), &st, e));
        FileInfoPtr info = repo->makeInfo(root / FilePath(rel), &st,
                                          Sha1Digest::create(root / FilePath(rel)), e);
        ASSERT_TRUE(store->put(BaseFileInfo::fromSides(info, nullptr), e));
    }
    _diff_result scan(const std::wstring& from = L"") {
        Baseline* copy = store->copy();
        DiffFuture f = repo->scan({{FilePath(from), -1}}, copy->leftView(), nullptr);
        _diff_result r = f.get();
        store->release(copy);
        return r;
    }
    // Each difference as its kind and path.
    static std::set<std::wstring> kinds(const _diff_result& r) {
        std::set<std::wstring> out;
        for (auto& d : r.diffs)
            out.insert(std::wstring(1, static_cast<wchar_t>(d->kind())) + d->path().wstring());
        return out;
    }

    TempDir tmp;
    FilePath root = tmp / L"root";
    std::unique_ptr<DiskRepo> repo;
    std::unique_ptr<Baseline> store;
};

// Listed in their folder or named alone (as a change notice names an item), the file system's
// files are neither carried nor failed; the look-alikes and a folder of the form are new items.
TEST_F(HiddenScan, TheFileSystemsFilesArePassedByUnsaidAndTheirLookAlikesAreCarried) {
    makeDir(root / L"sub");
    std::set<std::wstring> carried = {L"+sub"};
    for (const wchar_t* name : kHidden) {
        writeFile(root / FilePath(name), "held open by a viewer");
        writeFile(root / L"sub" / FilePath(name), "held open by tail -f");
    }
    for (const wchar_t* name : kLookAlike) {
        writeFile(root / FilePath(name), "the user's");
        carried.insert(std::wstring(L"+") + name);
    }
    makeDir(root / L".fuse_hidden0b");  // FUSE hides files only: a folder is the user's
    writeFile(root / L".fuse_hidden0b/inner.txt", "inner");
    carried.insert({L"+.fuse_hidden0b", L"+.fuse_hidden0b/inner.txt"});

    _diff_result whole = scan();
    EXPECT_EQ(0, whole.error.code());
    EXPECT_EQ(carried, kinds(whole));
    EXPECT_TRUE(whole.itemFailures.empty());
    EXPECT_TRUE(whole.failures.empty());

    for (const wchar_t* name : kHidden) {
        for (const std::wstring& rel : {std::wstring(name), L"sub/" + std::wstring(name)}) {
            SCOPED_TRACE(toUtf8(rel));
            _diff_result byName = scan(rel);
            EXPECT_EQ(0, byName.error.code());
            EXPECT_TRUE(byName.diffs.empty());
            EXPECT_TRUE(byName.itemFailures.empty());
        }
    }
    for (const wchar_t* name : kLookAlike) {
        SCOPED_TRACE(toUtf8(name));
        EXPECT_EQ((std::set<std::wstring>{std::wstring(L"+") + name}), kinds(scan(name)));
    }
    EXPECT_EQ((std::set<std::wstring>{L"+.fuse_hidden0b", L"+.fuse_hidden0b/inner.txt"}),
              kinds(scan(L".fuse_hidden0b")));
}

// A file an older version carried under such a name stays as the baseline knows it: not
// reported removed when the file system drops it, not carried when it changes, so the drive's
// copy and the folder holding it are left alone. A user's folder in its place is carried.
TEST_F(HiddenScan, AFileOfThatNameTheBaselineKnowsStaysKnown) {
    makeDir(root / L"d");
    writeFile(root / L"d/kept.txt", "kept");
    writeFile(root / L".fuse_hidden00c", "downloaded by an older version");
    writeFile(root / L"d/.fuse_hidden00d", "downloaded by an older version");
    for (const wchar_t* rel : {L"d", L"d/kept.txt", L".fuse_hidden00c", L"d/.fuse_hidden00d"})
        record(rel);

    const struct {
        const char* what;
        bool present;
    } states[] = {{"still there, changed", true}, {"gone", false}};
    for (const auto& s : states) {
        SCOPED_TRACE(s.what);
        for (const wchar_t* rel : {L".fuse_hidden00c", L"d/.fuse_hidden00d"}) {
            Error e;
            if (s.present)
                writeFile(root / FilePath(rel), "changed since");
            else
                fileDelete(root / FilePath(rel), e);
        }
        for (const std::wstring& from : {L"", L"d", L".fuse_hidden00c", L"d/.fuse_hidden00d"}) {
            SCOPED_TRACE(toUtf8(from));
            _diff_result r = scan(from);
            EXPECT_EQ(0, r.error.code());
            EXPECT_TRUE(r.diffs.empty()) << toUtf8(*kinds(r).begin());
            EXPECT_TRUE(r.itemFailures.empty());
        }
        EXPECT_EQ(1u, scan().filtered.count(L"d/.fuse_hidden00d"));
    }

    makeDir(root / L".fuse_hidden00c");
    EXPECT_EQ((std::set<std::wstring>{L"+.fuse_hidden00c"}), kinds(scan()));
    EXPECT_EQ((std::set<std::wstring>{L"+.fuse_hidden00c"}), kinds(scan(L".fuse_hidden00c")));
}

// Every path the repository's listeners were told of.
class Heard {
public:
    void add(const std::vector<RecursiveFilePath>& paths) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& p : paths) seen_.insert(p.path.wstring());
        changed_.notify_all();
    }
    // Waits until `rel` is heard; everything heard until then.
    std::set<std::wstring> until(const std::wstring& rel) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.count(rel) != 0; });
        std::set<std::wstring> out;
        out.swap(seen_);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::wstring> seen_;
};

// The file system's files come and go as programs open and close them: none of that reaches the
// listeners, while the look-alikes and a folder of the form do.
TEST(HiddenWatch, TheFileSystemsFilesComingAndGoingAreNotHeard) {
    TempDir tmp;
    const FilePath root = tmp / L"root";
    makeDir(root / L"sub");
    DiskRepo repo(root, tmp / L"library.db", tmp / L"recycle");
    Heard heard;
    ListenerHandle handle = repo.addListener(ChangeListener(
        [&heard](const std::vector<RecursiveFilePath>& paths, bool) { heard.add(paths); }));
    ASSERT_TRUE(repo.isWatching());

    std::set<std::wstring> expected = {L"marker"};
    for (const wchar_t* name : kHidden) {
        Error e;
        writeFile(root / L"sub" / FilePath(name), "held open");
        writeFile(root / L"sub" / FilePath(name), "written again");
        ASSERT_TRUE(fileDelete(root / L"sub" / FilePath(name), e));
        writeFile(root / FilePath(name), "held open");
    }
    // A user's file moved under such a name is gone from its own name.
    writeFile(root / L"a.txt", "the user's");
    heard.until(L"a.txt");
    Error e;
    ASSERT_TRUE(fileRename(root / L"a.txt", root / L"sub/.fuse_hidden0f", e));
    expected.insert(L"a.txt");
    for (const wchar_t* name : kLookAlike) {
        writeFile(root / FilePath(name), "the user's");
        expected.insert(name);
    }
    makeDir(root / L".fuse_hidden0b");
    expected.insert(L".fuse_hidden0b");
    writeFile(root / L"marker", "last");
    // Reported in order: whatever the steps above caused has been heard once the marker is.
    EXPECT_EQ(expected, heard.until(L"marker"));
    repo.removeListener(handle);
}

// A run over a folder holding one ends well without carrying it, and the file appearing and
// going away leaves no local change waiting.
class HiddenClient : public kalder_test::ClientFixture {};

TEST_F(HiddenClient, ARunEndsWellWithoutItAndItsComingsAndGoingsLeaveNothingWaiting) {
    writeFile(root / L"top.txt", "top");
    writeFile(root / L".fuse_hidden000000270000001", "held open while replaced");
    openClient(new kalder_test::RecordingClient());
    client->updateChangeDelay(3600 * 1000);  // no run unless asked
    client->resume(true);
    ASSERT_TRUE(client->waitFinished(1));
    EXPECT_EQ(0, client->finishedAt(0).code) << toUtf8(client->finishedAt(0).message);
    EXPECT_EQ("top", cloud.content(L"top.txt"));
    EXPECT_FALSE(cloud.has(L".fuse_hidden000000270000001"));

    disk->catchUpWatch();
    ASSERT_EQ(0, client->localChangesWaiting());
    Error e;
    writeFile(root / L".fuse_hidden0a", "another one");
    ASSERT_TRUE(fileDelete(root / L".fuse_hidden000000270000001", e));
    disk->catchUpWatch();
    EXPECT_EQ(0, client->localChangesWaiting());
    EXPECT_EQ(0, client->changesWaiting());
    // What a user writes is still heard.
    writeFile(root / L"x.fuse_hidden01", "the user's");
    disk->catchUpWatch();
    EXPECT_EQ(1, client->localChangesWaiting());
}

}  // namespace
