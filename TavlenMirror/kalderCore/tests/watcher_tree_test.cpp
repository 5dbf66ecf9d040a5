// The change watcher: trees made after the watch began, reads, overflow, a missing root,
// destruction inside, and handing over what it recorded on demand.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/FileWatch.h"
#include "kalderCore/public/common/TextConv.h"

using namespace kalder;

namespace {

// Collects what the watcher reports and lets the test wait for a given event.
class Collector {
public:
    void onEvents(const std::vector<FileEvent>& events, bool overflow) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (const auto& e : events) events_.push_back(e);
        if (overflow) {
            ++overflows_;
            emptyOverflowList_ = emptyOverflowList_ && events.empty();
        }
        ++batches_;
        cv_.notify_all();
        if (block_) unblocked_.wait(lock, [&] { return !block_; });
    }
    // Index of the first event of that type and path at or after `from`, or -1 after 10 s.
    int waitFor(int32_t type, const FilePath& path, size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        int found = -1;
        cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (size_t i = from; i < events_.size(); ++i)
                if (events_[i].type == type && events_[i].path.wstring() == path.wstring()) {
                    found = static_cast<int>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    bool waitOverflow() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return overflows_ > 0; });
    }
    bool waitBatches(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return batches_ >= n; });
    }
    std::vector<FileEvent> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void setBlock(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        block_ = on;
        unblocked_.notify_all();
    }
    bool emptyOverflowList() {
        std::lock_guard<std::mutex> lock(mutex_);
        return emptyOverflowList_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable unblocked_;
    std::vector<FileEvent> events_;
    int overflows_ = 0;
    int batches_ = 0;
    bool block_ = false;
    bool emptyOverflowList_ = true;
};

class Watcher : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kd_watch_XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        watch_.reset();
        Error err;
        fileDelete(path(""), err, true);
    }
    FilePath path(const std::string& rel) const {
        return FilePath(fromUtf8(rel.empty() ? root_ : root_ + "/" + rel));
    }
    std::string native(const std::string& rel) const { return root_ + "/" + rel; }
    void start(const std::vector<FilePath>& unwatched = {}) {
        Error err;
        FileWatchDelegate d(
            [this](const std::vector<FileEvent>& e, bool o) { collector_.onEvents(e, o); });
        watch_.reset(FileWatch::create(path(""), d, err, unwatched));
        ASSERT_TRUE(watch_) << toUtf8(err.toString());
        ASSERT_TRUE(watch_->isRunning());
    }

    std::string root_;
    Collector collector_;
    std::unique_ptr<FileWatch> watch_;
};

}  // namespace

TEST_F(Watcher, TreeCreatedAfterTheWatchBegan) {
    start();
    ASSERT_EQ(mkdir(native("a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(native("a/b").c_str(), 0755), 0);
    ASSERT_GE(collector_.waitFor('N', path("a")), 0);
    ASSERT_GE(collector_.waitFor('N', path("a/b")), 0);

    std::ofstream(native("a/b/f.txt")) << "one";
    ASSERT_GE(collector_.waitFor('N', path("a/b/f.txt")), 0);
    size_t mark = collector_.events().size();
    std::ofstream(native("a/b/f.txt"), std::ios::app) << "two";
    ASSERT_GE(collector_.waitFor('U', path("a/b/f.txt"), mark), 0);
    chmod(native("a/b/f.txt").c_str(), 0600);  // attribute change counts as a change
    ASSERT_GE(collector_.waitFor('U', path("a/b/f.txt"), collector_.events().size() - 1), 0);

    // A rename within the tree: 'R' for the old name, then 'R' for the new one.
    ASSERT_EQ(rename(native("a/b/f.txt").c_str(), native("a/b/g.txt").c_str()), 0);
    int oldName = collector_.waitFor('R', path("a/b/f.txt"));
    int newName = collector_.waitFor('R', path("a/b/g.txt"));
    ASSERT_GE(oldName, 0);
    EXPECT_EQ(newName, oldName + 1);

    ASSERT_EQ(unlink(native("a/b/g.txt").c_str()), 0);
    ASSERT_GE(collector_.waitFor('D', path("a/b/g.txt")), 0);

    // A renamed folder keeps being watched under its new name.
    ASSERT_EQ(rename(native("a/b").c_str(), native("a/c").c_str()), 0);
    ASSERT_GE(collector_.waitFor('R', path("a/c")), 0);
    std::ofstream(native("a/c/h")) << "h";
    ASSERT_GE(collector_.waitFor('N', path("a/c/h")), 0);

    // Moved out of the tree counts as deleted.
    std::string outside = root_ + "_out";
    ASSERT_EQ(rename(native("a/c/h").c_str(), outside.c_str()), 0);
    ASSERT_GE(collector_.waitFor('D', path("a/c/h")), 0);
    unlink(outside.c_str());

    for (const auto& e : collector_.events()) EXPECT_GT(e.time, 0);
}

TEST_F(Watcher, WorkFoldersAreNotWatchedUntilTheyAreMovedAway) {
    ASSERT_EQ(mkdir(native("work").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(native("work/own").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(native("work/own/temp").c_str(), 0755), 0);
    // One that exists from the start, one made later; a path outside the root is passed over.
    start({path("work/own"), path("late"), FilePath(fromUtf8(root_ + "_elsewhere"))});

    std::ofstream(native("work/own/temp/download")) << "bytes";
    std::ofstream(native("work/own/baseline.db")) << "page";
    ASSERT_EQ(mkdir(native("work/own/new").c_str(), 0755), 0);
    std::ofstream(native("work/own/new/g")) << "g";
    ASSERT_EQ(mkdir(native("late").c_str(), 0755), 0);
    std::ofstream(native("late/x")) << "x";
    std::ofstream(native("work/user")) << "u";
    ASSERT_GE(collector_.waitFor('N', path("work/user")), 0);
    ASSERT_GE(collector_.waitFor('N', path("late")), 0);  // the folder itself, not its content
    for (const auto& e : collector_.events()) {
        EXPECT_FALSE(e.path.isChildOf(path("work/own"))) << toUtf8(e.path.wstring());
        EXPECT_FALSE(e.path.isChildOf(path("late/x"))) << toUtf8(e.path.wstring());
    }

    // Moved away with a folder above it, or on its own, a work folder is an ordinary folder
    // at its new place: watched, with what it holds.
    ASSERT_EQ(rename(native("work").c_str(), native("moved").c_str()), 0);
    ASSERT_GE(collector_.waitFor('R', path("moved")), 0);
    std::ofstream(native("moved/own/temp/h")) << "h";
    ASSERT_GE(collector_.waitFor('N', path("moved/own/temp/h")), 0);
    ASSERT_EQ(rename(native("late").c_str(), native("late2").c_str()), 0);
    ASSERT_GE(collector_.waitFor('R', path("late2")), 0);
    std::ofstream(native("late2/y")) << "y";
    ASSERT_GE(collector_.waitFor('N', path("late2/y")), 0);
}

TEST_F(Watcher, ReadsAreNotReported) {
    std::ofstream(native("quiet")) << "data";
    start();
    {
        std::ifstream in(native("quiet"));
        std::string s;
        in >> s;
        EXPECT_EQ(s, "data");
    }
    std::ofstream(native("marker")) << "m";
    ASSERT_GE(collector_.waitFor('N', path("marker")), 0);
    for (const auto& e : collector_.events()) EXPECT_NE(e.path.fileName().wstring(), L"quiet");
}

TEST_F(Watcher, OverflowIsReported) {
    start();
    long limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit > 200000) GTEST_SKIP() << "event queue too large to fill here";

    // Hold the watcher inside its delegate while the kernel queue fills up.
    collector_.setBlock(true);
    std::ofstream(native("first")) << "1";
    ASSERT_TRUE(collector_.waitBatches(1));
    int f1 = open(native("x1").c_str(), O_CREAT | O_WRONLY, 0644);
    int f2 = open(native("x2").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f1, 0);
    ASSERT_GE(f2, 0);
    for (long i = 0; i < limit / 2 + 100; ++i) {  // alternating writes are not merged
        ASSERT_EQ(write(f1, "a", 1), 1);
        ASSERT_EQ(write(f2, "b", 1), 1);
    }
    close(f1);
    close(f2);
    collector_.setBlock(false);
    ASSERT_TRUE(collector_.waitOverflow());
    EXPECT_TRUE(collector_.emptyOverflowList());
    EXPECT_TRUE(watch_->isRunning());

    // Watching goes on after the overflow.
    std::ofstream(native("after")) << "a";
    ASSERT_GE(collector_.waitFor('N', path("after")), 0);
}

// catchUp hands the delegate, on the calling thread, every change made before it: the halves of
// a rename together, and the changes queued behind a batch that the watch's own thread is still
// handing over.
TEST_F(Watcher, CatchUpHandsOverEveryChangeMadeBeforeIt) {
    start();
    const auto has = [&](int32_t type, const std::string& rel) {
        for (const FileEvent& e : collector_.events())
            if (e.type == type && e.path.wstring() == path(rel).wstring()) return true;
        return false;
    };
    for (int i = 0; i < 20; ++i) {
        const std::string from = "a" + std::to_string(i), to = "b" + std::to_string(i);
        ASSERT_EQ(mkdir(native(from).c_str(), 0755), 0);
        ASSERT_EQ(rename(native(from).c_str(), native(to).c_str()), 0);
        watch_->catchUp();
        EXPECT_TRUE(has('R', from)) << i;
        EXPECT_TRUE(has('R', to)) << i;
    }

    collector_.setBlock(true);
    const int before = static_cast<int>(collector_.events().size());
    std::ofstream(native("first.txt")) << "1";
    ASSERT_GE(collector_.waitFor('N', path("first.txt"), before), 0);
    // The watch's thread waits inside the delegate now.
    ASSERT_EQ(rename(native("b0").c_str(), native("c0").c_str()), 0);
    std::ofstream(native("second.txt")) << "2";
    std::thread catcher([&] { watch_->catchUp(); });
    collector_.setBlock(false);
    catcher.join();
    EXPECT_TRUE(has('R', "c0"));
    EXPECT_TRUE(has('N', "second.txt"));
}

TEST_F(Watcher, MissingRootIsRefused) {
    Error err;
    FileWatchDelegate d([](const std::vector<FileEvent>&, bool) {});
    std::unique_ptr<FileWatch> w(FileWatch::create(path("nothing"), d, err));
    EXPECT_FALSE(w);
    EXPECT_EQ(err.code(), 2);
    EXPECT_EQ(err.message(), systemErrorText(2));
    std::ofstream(native("file")) << "f";
    err.clear();
    w.reset(FileWatch::create(path("file"), d, err));
    EXPECT_FALSE(w);
    EXPECT_EQ(err.code(), 3);
}

TEST_F(Watcher, DestroyFromInsideTheDelegate) {
    Error err;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    FileWatch* raw = nullptr;
    FileWatchDelegate d([&](const std::vector<FileEvent>&, bool) {
        std::lock_guard<std::mutex> lock(m);
        delete raw;
        raw = nullptr;
        done = true;
        cv.notify_all();
    });
    {
        std::lock_guard<std::mutex> lock(m);
        raw = FileWatch::create(path(""), d, err);
        ASSERT_NE(raw, nullptr);
    }
    std::ofstream(native("x")) << "x";
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }));
}
