// Queued repository operations: which task a transfer key names, the delayed mark that a
// held-back pull hands to its worker, a lane taking over a crowded sibling's waiting tasks when
// it gets room, and the refusal of every operation once the group of executors is stopped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kalderCore/public/common/Exception.h"
#include "kalderCore/public/common/Repository.h"

using namespace kalder;

namespace {

class PathInfo : public FileInfoStruct {
public:
    explicit PathInfo(const std::wstring& path) : path_(path) {}
    const FilePath& path() const override { return path_; }
    int type() const override { return 'R'; }
    int64_t size() const override { return 0; }
    const DigestValue& digest() const override { return digest_; }
    const FileMeta* meta() const override { return nullptr; }

private:
    FilePath path_;
    DigestValue digest_;
};

FileInfoPtr info(const std::wstring& path) { return std::make_shared<PathInfo>(path); }

// Pulls of "big/..." go to lane 1; the pull of "gate" waits in its worker until opened. Every
// pull worker call is recorded with the two marks it was given.
class ProbeRepo : public Repository {
public:
    struct Call {
        std::wstring path;
        bool onOtherLane;
        bool delayed;
    };

    ~ProbeRepo() override {
        open();
        stopExecutors();
    }
    FileActionItem buildAction(int32_t operation, const FileInfoPtr& item) override {
        const bool big = item && item->path().wstring().compare(0, 4, L"big/") == 0;
        return FileActionItem(operation, operation == kOpPull && big ? 1 : 0);
    }
    using Repository::pull;
    void pull(AccessPromise& promise, const FileInfoPtr& item, bool onOtherLane,
              bool delayed) override {
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back({item->path().wstring(), onOtherLane, delayed});
        changed_.notify_all();
        if (item->path().wstring() == L"gate") changed_.wait(lock, [&] { return open_; });
        lock.unlock();
        promise.setResult(_repo_access_result());
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitCalls(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return calls_.size() >= n; });
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Call> calls_;
    bool open_ = false;
};

TEST(RepoTaskMatches, OnlyAPullWhosePathInLowerCaseIsTheKey) {
    ProbeRepo repo;
    struct Case {
        int32_t code;
        const wchar_t* path;  // null: no info
        std::string key;
        bool matches;
    };
    const Case cases[] = {
        {kOpPull, L"Docs/Report.Doc", "docs/report.doc", true},
        {kOpPull, L"Docs/Report.Doc", "Docs/Report.Doc", false},  // the key is compared as given
        {kOpPull, L"Docs/Report.Doc", "docs/report.doc.tmp", false},
        {kOpPull, L"Docs/Report.Doc", "docs", false},
        // Byte by byte: only ASCII letters are lowered.
        {kOpPull, L"Caf\u00e9/\u00c9t\u00e9.TXT", "caf\xc3\xa9/\xc3\x89t\xc3\xa9.txt", true},
        {kOpPull, L"Caf\u00e9/\u00c9t\u00e9.TXT", "caf\xc3\xa9/\xc3\xa9t\xc3\xa9.txt", false},
        {kOpPush, L"Docs/Report.Doc", "docs/report.doc", false},
        {kOpRemove, L"Docs/Report.Doc", "docs/report.doc", false},
        {kOpErase, L"Docs/Report.Doc", "docs/report.doc", false},
        {kOpPull, nullptr, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + c.key);
        RepoTask task(&repo, AccessPromise::makeAsync(), c.code, FilePath(),
                      c.path ? info(c.path) : nullptr, nullptr, 0, nullptr, false);
        EXPECT_EQ(c.matches, task.matches(c.key));
    }
}

TEST(RepoTaskDelay, APullHeldBackBeforeItStartsTellsItsWorkerItIsDelayed) {
    ProbeRepo repo;
    Executor* lane0 = repo.groupExecutor().getExecutor(FileActionItem(kOpPull, 0), true);
    lane0->setConcurrency(1);
    AccessFuture gate = repo.pull(info(L"gate"));
    ASSERT_TRUE(repo.waitCalls(1));
    AccessFuture held = repo.pull(info(L"Docs/A.txt"));
    AccessFuture next = repo.pull(info(L"docs/b.txt"));
    EXPECT_EQ(2u, lane0->pendingCount());
    lane0->lagPending("docs/a.txt");
    EXPECT_EQ(1u, lane0->pendingCount());
    EXPECT_EQ(1u, lane0->laggingCount());
    AccessFuture other = repo.pull(info(L"big/c.bin"));  // its own executor, lane 1
    ASSERT_TRUE(repo.waitCalls(2));
    repo.open();
    for (AccessFuture* f : {&gate, &held, &next, &other}) {
        ASSERT_EQ(1, f->wait(20000));
        EXPECT_EQ(0, f->result().error.code());
    }

    std::vector<ProbeRepo::Call> calls = repo.calls();
    ASSERT_EQ(4u, calls.size());
    auto find = [&](const std::wstring& path) {
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].path == path) return i;
        return calls.size();
    };
    struct Want {
        const wchar_t* path;
        bool onOtherLane;
        bool delayed;
    };
    for (const Want& w : {Want{L"gate", false, false}, Want{L"docs/b.txt", false, false},
                          Want{L"Docs/A.txt", false, true}, Want{L"big/c.bin", true, false}}) {
        SCOPED_TRACE(std::string(w.path, w.path + wcslen(w.path)));
        const size_t i = find(w.path);
        ASSERT_LT(i, calls.size());
        EXPECT_EQ(w.onOtherLane, calls[i].onOtherLane);
        EXPECT_EQ(w.delayed, calls[i].delayed);
    }
    // The held-back pull starts after the one queued behind it.
    EXPECT_LT(find(L"docs/b.txt"), find(L"Docs/A.txt"));
}

// Two push lanes with a limit of 1 each. A push of "big/..." goes to lane 0; any other to lane
// 1, unless lane 1 holds more than 2 tasks and lane 0 holds none; lane 0 takes over lane 1's
// waiting pushes. Each push worker waits until its path is opened; the calls are recorded in
// the order they began.
class LaneRepo : public Repository {
public:
    static constexpr int kCrowded = 2;

    LaneRepo() {
        for (int lane : {0, 1}) groupExecutor().getExecutor(lane_(lane), true)->setConcurrency(1);
    }
    ~LaneRepo() override {
        openAll();
        stopExecutors();
    }
    static FileActionItem lane_(int lane) { return FileActionItem(kOpPush, lane); }
    Executor* lane(int lane) { return groupExecutor().getExecutor(lane_(lane), false); }

    FileActionItem buildAction(int32_t operation, const FileInfoPtr& item) override {
        if (operation != kOpPush) return FileActionItem(operation, 0);
        if (item && item->path().wstring().compare(0, 4, L"big/") == 0) return lane_(0);
        if (held(lane(1)) > kCrowded && held(lane(0)) < lane(0)->concurrency()) return lane_(0);
        return lane_(1);
    }
    bool takesOverFrom(const FileActionItem& lane, FileActionItem* from) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++asked_;
        changed_.notify_all();
        if (lane != lane_(0)) return false;
        *from = lane_(1);
        return true;
    }
    using Repository::push;
    void push(AccessPromise& promise, const FilePath& path, const FileInfoPtr&, const FileBodyPtr&,
              int32_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back(path.wstring());
        changed_.notify_all();
        changed_.wait(lock, [&] { return all_ || opened_.count(path.wstring()) != 0; });
        lock.unlock();
        promise.setResult(_repo_access_result());
    }
    AccessFuture pushOf(const std::wstring& path) {
        return push(FilePath(path), info(path), nullptr, 0);
    }

    void open(const std::wstring& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_.insert(path);
        changed_.notify_all();
    }
    void openAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        all_ = true;
        changed_.notify_all();
    }
    bool waitCalls(size_t n) {
        return waitFor([&] { return calls_.size() >= n; });
    }
    // Until a lane with room has asked what to take over more than `n` times.
    bool waitAsked(size_t n) {
        return waitFor([&] { return asked_ > n; });
    }
    size_t asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    std::vector<std::wstring> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    static int held(Executor* e) {
        return e ? static_cast<int>(e->pendingCount() + e->runningCount() + e->laggingCount()) : 0;
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), done);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::wstring> calls_;
    std::set<std::wstring> opened_;
    bool all_ = false;
    size_t asked_ = 0;
};

TEST(LaneTakeOver, AnIdleLaneTakesACrowdedSiblingsWaitingTasksInOrderWhileItStaysCrowded) {
    LaneRepo repo;
    AccessFuture big = repo.pushOf(L"big/g");  // holds lane 0
    ASSERT_TRUE(repo.waitCalls(1));
    std::vector<AccessFuture> small;
    for (const wchar_t* p : {L"a", L"b", L"c", L"d", L"e", L"f"}) small.push_back(repo.pushOf(p));
    ASSERT_TRUE(repo.waitCalls(2));  // "a" holds lane 1; the rest wait there
    EXPECT_EQ(5u, repo.lane(1)->pendingCount());

    // A waiting push cancelled by its caller is taken over like any other and ends at once.
    small[1].cancel();
    repo.open(L"big/g");
    ASSERT_TRUE(repo.waitCalls(3)) << "lane 0 got room and took nothing";
    EXPECT_EQ(L"c", repo.calls()[2]) << "lane 1's next waiting push, while \"a\" holds lane 1";
    repo.open(L"c");
    ASSERT_TRUE(repo.waitCalls(4));
    repo.open(L"d");
    ASSERT_TRUE(repo.waitCalls(5));

    // Lane 1 now holds "a" and "f": no longer crowded, so lane 0 stays idle when "e" ends.
    const size_t asked = repo.asked();
    repo.open(L"e");
    ASSERT_TRUE(repo.waitAsked(asked));
    EXPECT_EQ(0u, repo.lane(0)->runningCount());  // waits for lane 0's lock: its choice is made
    EXPECT_EQ(1u, repo.lane(1)->pendingCount());
    EXPECT_EQ(5u, repo.calls().size());

    repo.open(L"a");
    repo.open(L"f");
    ASSERT_EQ(1, big.wait(20000));
    for (AccessFuture& f : small) ASSERT_NE(0, f.wait(20000));
    EXPECT_TRUE(small[1].isCancelled());
    EXPECT_EQ((std::vector<std::wstring>{L"big/g", L"a", L"c", L"d", L"e", L"f"}), repo.calls());
}

// A lane never gives its waiting tasks to the lane it takes from, and serves its own waiting
// tasks before it takes any.
TEST(LaneTakeOver, ALaneServesItsOwnWaitingTasksFirstAndNeverGivesOneAway) {
    LaneRepo repo;
    AccessFuture first = repo.pushOf(L"big/1");
    AccessFuture second = repo.pushOf(L"big/2");  // waits on lane 0
    ASSERT_TRUE(repo.waitCalls(1));
    const size_t asked = repo.asked();
    AccessFuture lone = repo.pushOf(L"z");
    ASSERT_TRUE(repo.waitCalls(2));
    repo.open(L"z");
    ASSERT_TRUE(repo.waitAsked(asked));  // lane 1 has room and nothing waiting
    EXPECT_EQ(0u, repo.lane(1)->runningCount());
    EXPECT_EQ(1u, repo.lane(0)->pendingCount()) << "\"big/2\" stays on lane 0";

    std::vector<AccessFuture> small;
    for (const wchar_t* p : {L"a", L"b", L"c", L"d"}) small.push_back(repo.pushOf(p));
    ASSERT_TRUE(repo.waitCalls(3));  // "a" holds lane 1, which is crowded
    repo.open(L"big/1");
    ASSERT_TRUE(repo.waitCalls(4));
    EXPECT_EQ(L"big/2", repo.calls()[3]) << "lane 0's own push before lane 1's waiting ones";
    repo.open(L"big/2");
    ASSERT_TRUE(repo.waitCalls(5));
    EXPECT_EQ(L"b", repo.calls()[4]);
    repo.openAll();
    for (AccessFuture* f : {&first, &second, &lone, &small[0], &small[1], &small[2], &small[3]})
        ASSERT_EQ(1, f->wait(20000));
}

TEST(RepoGroupStop, AfterTheGroupIsStoppedEveryOperationIsRefused) {
    ProbeRepo repo;
    AccessFuture first = repo.pull(info(L"a"));
    ASSERT_EQ(1, first.wait(20000));
    EXPECT_EQ(0, first.result().error.code());

    repo.groupExecutor().stopAll();
    EXPECT_TRUE(repo.groupExecutor().isStopped());

    // The pull's executor existed before; the others are met for the first time.
    const std::pair<const char*, std::function<AccessFuture()>> operations[] = {
        {"pull", [&] { return repo.pull(info(L"a")); }},
        {"pull on lane 1", [&] { return repo.pull(info(L"big/a")); }},
        {"push", [&] { return repo.push(FilePath(L"a"), nullptr, nullptr, 0); }},
        {"makeDir", [&] { return repo.makeDir(FilePath(L"d"), true); }},
        {"remove", [&] { return repo.remove(info(L"a")); }},
        {"rename", [&] { return repo.rename(info(L"a"), FilePath(L"b"), 0); }},
        {"erase", [&] { return repo.erase(info(L"a"), nullptr); }},
    };
    for (const auto& op : operations) {
        SCOPED_TRACE(op.first);
        try {
            op.second();
            ADD_FAILURE() << "queued after the executors were stopped";
        } catch (const InvalidState& e) {
            EXPECT_STREQ("TaskQueue had been shutdown.", e.what());
        }
    }
    ASSERT_TRUE(repo.waitCalls(1));
    EXPECT_EQ(1u, repo.calls().size());  // no worker ran for a refused operation

    // A lookup without creation still creates nothing.
    EXPECT_EQ(nullptr, repo.groupExecutor().getExecutor(FileActionItem(64, 0), false));
    Executor* pulls = repo.groupExecutor().getExecutor(FileActionItem(kOpPull, 0), false);
    ASSERT_NE(nullptr, pulls);
    EXPECT_TRUE(pulls->isStopped());
}

}  // namespace
