// Digests taken ahead of a scan on several threads: results, order and errors as the scan would
// take them itself, nested folders, the window, cancellation and the end while digests run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalderCore/public/common/DigestAhead.h"
#include "MemoryRepository.h"
#include "kalder_test_util.h"

using namespace kalder;
using kalder_test::TempDir;

namespace {

const auto kBound = std::chrono::seconds(20);

std::wstring name(int i) {
    wchar_t text[16];
    std::swprintf(text, 16, L"f%03d", i);
    return text;
}

// Digests that hold until the test lets them go or they are cancelled, and report how many run
// at once and which file each one started on.
class HeldDigests {
public:
    DigestAhead::Maker maker() {
        return [this](const FilePath& path) -> FileDigestPtr {
            return std::make_shared<Held>(this, path.fileName().wstring());
        };
    }
    // Lets every digest, running or to come, end.
    void releaseAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Waits until `n` digests run at once; false after the bound.
    bool waitRunning(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return running_ >= n; });
    }
    // The index of the file the scan asks for next; set before each take.
    std::atomic<int> asked{0};
    size_t maxRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxRunning_;
    }
    int furthestAhead() {
        std::lock_guard<std::mutex> lock(mutex_);
        return furthestAhead_;
    }
    size_t runningNow() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    std::vector<std::wstring> started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

private:
    class Held : public FileDigest {
    public:
        Held(HeldDigests* owner, std::wstring name) : owner_(owner), name_(std::move(name)) {}
        std::wstring digest(Error& error) override {
            std::unique_lock<std::mutex> lock(owner_->mutex_);
            owner_->started_.push_back(name_);
            const int index = std::stoi(name_.substr(1));
            owner_->furthestAhead_ = std::max(owner_->furthestAhead_, index - owner_->asked.load());
            ++owner_->running_;
            owner_->maxRunning_ = std::max(owner_->maxRunning_, owner_->running_);
            owner_->changed_.notify_all();
            owner_->changed_.wait(lock, [this] { return owner_->released_ || cancelled_; });
            --owner_->running_;
            if (cancelled_) {
                KD_RAISE(error, kErrorItemOperation, builtinString(kTextCancelled));
                return std::wstring();
            }
            return L"d:" + name_;
        }
        void cancel() override {
            std::lock_guard<std::mutex> lock(owner_->mutex_);
            cancelled_ = true;
            owner_->changed_.notify_all();
        }

    private:
        HeldDigests* owner_;
        std::wstring name_;
        bool cancelled_ = false;  // under the owner's mutex
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    size_t running_ = 0;
    size_t maxRunning_ = 0;
    int furthestAhead_ = 0;
    std::vector<std::wstring> started_;
};

// Files large enough to be units of their own.
std::vector<DigestAhead::File> largeFiles(int n) {
    std::vector<DigestAhead::File> files;
    for (int i = 0; i < n; ++i) files.push_back({FilePath(name(i)), DigestAhead::kRunFrom});
    return files;
}

}  // namespace

TEST(DigestAhead, DigestsAndErrorsAreTheScansOwnInItsOrderThroughNestedFolders) {
    TempDir dir;
    WorkerPool pool(WorkerPool::Limits{2, 8, 1000});
    // Sizes around the run limits: runs of small files broken by count, by bytes and by a large
    // file, an empty file, a file that is gone and a folder where a file was listed.
    std::vector<std::pair<std::wstring, size_t>> outer;
    for (int i = 0; i < static_cast<int>(DigestAhead::kRunFiles) + 6; ++i)
        outer.push_back({L"a" + name(i), 100 + 7 * (i % 100)});
    outer.push_back({L"b-large", DigestAhead::kRunFrom + 3});
    for (int i = 0; i < 6; ++i) outer.push_back({L"c" + name(i), 200 << 10});
    outer.push_back({L"d-empty", 0});
    outer.push_back({L"e-gone", 0});
    outer.push_back({L"f-folder", 0});
    outer.push_back({L"g-last", 5});
    kalder_test::makeDir(dir / L"top/sub");
    kalder_test::makeDir(dir / L"top/f-folder");
    std::map<std::wstring, std::string> contents;
    for (auto& [n, size] : outer) {
        if (n == L"e-gone" || n == L"f-folder") continue;
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 13 + n.size());
        kalder_test::writeFile(dir / L"top" / FilePath(n), content);
        contents[n] = content;
    }
    for (auto n : {L"x1", L"x2", L"x3"})
        kalder_test::writeFile(dir / L"top/sub" / FilePath(n), n[1] == L'1' ? "1" : "22");

    // What the scan would take itself, file by file.
    auto own = [&](const FilePath& rel, Error& e) {
        return Sha1Digest::create(dir.path() / rel)->digest(e);
    };
    DigestAhead ahead(dir.path(), 3, &pool);
    std::vector<DigestAhead::File> files;
    for (auto& [n, size] : outer)
        files.push_back({FilePath(L"top") / FilePath(n), static_cast<int64_t>(size)});
    ahead.push(files);
    for (size_t i = 0; i < outer.size(); ++i) {
        const FilePath rel = FilePath(L"top") / FilePath(outer[i].first);
        if (outer[i].first == L"c" + name(3)) {
            // A folder met between two files: its own files come first, then the outer ones go on.
            ahead.push({{FilePath(L"top/sub/x1"), 1}, {FilePath(L"top/sub/x2"), 2},
                        {FilePath(L"top/sub/x3"), 2}});
            for (auto n : {L"top/sub/x1", L"top/sub/x2", L"top/sub/x3"}) {
                std::wstring d;
                Error e;
                ASSERT_TRUE(ahead.take(FilePath(n), d, e)) << n;
                Error mine;
                EXPECT_EQ(own(FilePath(n), mine), d) << n;
            }
            std::wstring d;
            Error e;
            EXPECT_FALSE(ahead.take(rel, d, e)) << "only the innermost folder answers";
            ahead.pop();
        }
        std::wstring d;
        Error e;
        ASSERT_TRUE(ahead.take(rel, d, e)) << rel.wstring();
        Error mine;
        const std::wstring expected = own(rel, mine);
        EXPECT_EQ(expected, d) << rel.wstring();
        EXPECT_EQ(mine.code(), e.code()) << rel.wstring();
        if (contents.count(outer[i].first))
            EXPECT_EQ(kalder::testing::sha1Hex(contents[outer[i].first]), d) << rel.wstring();
        else
            EXPECT_NE(0, e.code()) << rel.wstring();
    }
    std::wstring d;
    Error e;
    EXPECT_FALSE(ahead.take(FilePath(L"top/g-last"), d, e)) << "each file is answered once";
    ahead.pop();
    EXPECT_FALSE(ahead.take(FilePath(L"top/g-last"), d, e));
}

TEST(DigestAhead, FilesPassedOverAreDroppedAndUnknownOnesLeftToTheScan) {
    TempDir dir;
    WorkerPool pool(WorkerPool::Limits{2, 8, 1000});
    for (auto n : {L"a", L"b", L"c", L"d"}) kalder_test::writeFile(dir / n, "x");
    DigestAhead ahead(dir.path(), 2, &pool);
    ahead.push({{FilePath(L"a"), 1}, {FilePath(L"b"), 1}, {FilePath(L"c"), 1}, {FilePath(L"d"), 1}});
    std::wstring d;
    Error e;
    EXPECT_FALSE(ahead.take(FilePath(L"b0"), d, e));
    ASSERT_TRUE(ahead.take(FilePath(L"C"), d, e)) << "paths compare without regard to case";
    EXPECT_EQ(kalder::testing::sha1Hex("x"), d);
    EXPECT_FALSE(ahead.take(FilePath(L"a"), d, e));
    EXPECT_FALSE(ahead.take(FilePath(L"b"), d, e));
    ASSERT_TRUE(ahead.take(FilePath(L"d"), d, e));
    EXPECT_EQ(0, e.code());
    ahead.pop();
}

TEST(DigestAhead, SeveralRunAtOnceButNoFurtherAheadThanTheWindow) {
    WorkerPool pool(WorkerPool::Limits{4, 16, 1000});
    HeldDigests held;
    const int n = 30;
    {
        DigestAhead ahead(FilePath(L"/nowhere"), 3, &pool, held.maker());
        ahead.push(largeFiles(n));
        // The workers start on the first files before the scan asks for any.
        ASSERT_TRUE(held.waitRunning(3));
        // The scan, waiting for its first file, hashes one more meanwhile.
        std::thread releaser([&] {
            held.waitRunning(4);
            held.releaseAll();
        });
        for (int i = 0; i < n; ++i) {
            held.asked = i;
            std::wstring d;
            Error e;
            ASSERT_TRUE(ahead.take(FilePath(name(i)), d, e));
            EXPECT_EQ(0, e.code());
            EXPECT_EQ(L"d:" + name(i), d);
        }
        releaser.join();
        ahead.pop();
    }
    EXPECT_EQ(4u, held.maxRunning());
    // Past the file the scan asked for last: the next one and the window after it.
    EXPECT_LE(held.furthestAhead(), 1 + 2 * (3 + 1));
    std::vector<std::wstring> started = held.started();
    std::sort(started.begin(), started.end());
    ASSERT_EQ(static_cast<size_t>(n), started.size()) << "each file is hashed once";
    for (int i = 0; i < n; ++i) EXPECT_EQ(name(i), started[i]);
}

TEST(DigestAhead, CancelStopsRunningDigestsAndFailsTheOnesToCome) {
    WorkerPool pool(WorkerPool::Limits{4, 16, 1000});
    HeldDigests held;
    DigestAhead ahead(FilePath(L"/nowhere"), 3, &pool, held.maker());
    ahead.push(largeFiles(12));
    ASSERT_TRUE(held.waitRunning(3));
    std::thread canceller([&] { ahead.cancel(); });
    canceller.join();
    for (int i = 0; i < 12; ++i) {
        std::wstring d;
        Error e;
        ASSERT_TRUE(ahead.take(FilePath(name(i)), d, e));
        EXPECT_EQ(kErrorItemOperation, e.code()) << i;
        EXPECT_EQ(L"", d);
    }
    ahead.pop();
}

TEST(DigestAhead, EndingWhileDigestsRunStopsThemAndWaits) {
    WorkerPool pool(WorkerPool::Limits{4, 16, 1000});
    HeldDigests held;
    {
        DigestAhead ahead(FilePath(L"/nowhere"), 3, &pool, held.maker());
        ahead.push(largeFiles(8));
        ahead.push(largeFiles(8));  // a nested folder, never asked for either
        ASSERT_TRUE(held.waitRunning(3));
    }  // an error ended the scan: nothing was popped
    // Every digest that started has ended, cancelled, and none started after the first three.
    EXPECT_EQ(0u, held.runningNow());
    EXPECT_EQ(3u, held.started().size());
}
