// Pullers: lent files checked by path and digest, cancel, release from their own callback; guarded
// access.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include "MemoryRepository.h"
#include "kalderCore/public/sync/PatchPuller.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/RepoTasks.h"

using namespace kalder;

namespace {

// Drives pullers through the futures that their pull calls return, and checks the error and the
// body in each result. The fixture gives every test its own folder for lent files, and its wait
// helper follows a future to completion. The last test needs no fixture: it checks that
// guardedAccess turns a failed start into a future that already holds an error.
class PullerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pullerXXXXXX";
        // The shell command in TearDown puts this name in single quotes, which works because the
        // template contains none.
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }
    FilePath file(const std::string& name, const std::string& content) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
        // Widens byte by byte, which is right only for ASCII names such as the ones used here.
        return FilePath(std::wstring(dir_.begin(), dir_.end()) + L"/" +
                        std::wstring(name.begin(), name.end()));
    }
    static _repo_access_result wait(const AccessFuture& f) {
        int code;
        // 4 means that only progress was reported, so the wait starts again with a full 20
        // seconds. Any other code ends the loop, and just 1 counts as completed.
        while ((code = f.wait(20000)) == 4) {
        }  // woken by a progress report
        EXPECT_EQ(1, code);
        return f.result();
    }
    std::string dir_;
};

TEST_F(PullerTest, AMissingLentFileFailsAtOnceWithItsQuotedPath) {
    const FilePath gone(std::wstring(dir_.begin(), dir_.end()) + L"/a\"b&c");
    auto puller = CheckFilePuller::create(DiskFileBody::create(gone, false, 0), L"00");
    AccessFuture f = puller->pull();
    // The missing file is noticed within pull itself, so the future is complete without a wait and
    // the digest "00" plays no part.
    ASSERT_TRUE(f.isCompleted());
    EXPECT_EQ(12000001, f.result().error.code());
    // In the message an & is put before each quote and each & of the path, so a"b&c reads a&"b&&c
    // between its own quotes.
    EXPECT_EQ(L"文件数据源不存在：\"" + std::wstring(dir_.begin(), dir_.end()) + L"/a&\"b&&c\"",
              f.result().error.message());
}

TEST_F(PullerTest, TheLentFileMustStillHaveTheExpectedDigest) {
    const std::wstring digest = kalder::testing::sha1Hex("abc");
    // The digest is given in upper case to show that its case does not matter.
    std::wstring upper = digest;
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    auto body = DiskFileBody::create(file("good", "abc"), false, 0);
    auto ok = wait(CheckFilePuller::create(body, upper)->pull());  // the last owner lets go at once
    EXPECT_EQ(0, ok.error.code());
    // On success the result carries the very body that was lent, not a copy.
    EXPECT_EQ(body, ok.body);

    // "abd" is as long as "abc", so only the digest can tell that the content changed.
    auto changed =
        wait(CheckFilePuller::create(DiskFileBody::create(file("bad", "abd"), false, 0), digest)
                 ->pull());
    EXPECT_EQ(12000001, changed.error.code());
    EXPECT_EQ(L"校验失败，文件(夹)已被修改：", changed.error.message());
    EXPECT_FALSE(changed.body);
}

TEST_F(PullerTest, ACancelledCheckDeliversNothing) {
    // Four MiB give the check some work, so that the cancel has a chance to come before its end.
    auto puller = CheckFilePuller::create(
        DiskFileBody::create(file("big", std::string(4 << 20, 'x')), false, 0), L"00");
    std::atomic<int> called{0};
    AccessFuture f = puller->pull();
    f.onResult([&](const _repo_access_result&) { ++called; });
    const bool cancelled = f.cancel();
    puller.reset();  // waits for the check thread when it is the last owner
    // Either side may win the race: a cancel that succeeded means no callback, one that came too
    // late means exactly one. The count is read after the reset so that the check thread can no
    // longer change it.
    EXPECT_EQ(cancelled ? 0 : 1, called.load());
    EXPECT_TRUE(f.isCompleted());
}

TEST_F(PullerTest, ThePullerReleasedInItsOwnResultCallbackDoesNotWaitForItself) {
    auto body = DiskFileBody::create(file("f", "x"), false, 0);
    // The extra level of ownership lets the callback drop the test's own reference to the puller
    // while the outer holder stays valid.
    auto puller = std::make_shared<std::shared_ptr<CheckFilePuller>>(
        CheckFilePuller::create(body, kalder::testing::sha1Hex("x")));
    std::weak_ptr<CheckFilePuller> weak = *puller;
    std::atomic<bool> delivered{false};
    AccessFuture f = (*puller)->pull();
    f.onResult([puller, &delivered](const _repo_access_result&) {
        puller->reset();
        delivered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The wait is bounded, so a puller that something keeps alive fails the test instead of
    // hanging it.
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(delivered);
}

TEST_F(PullerTest, ARepositoryPullerDeliversTheRepositorysAnswer) {
    kalder::testing::MemoryRepository repo;
    repo.putFile(L"a", "data");
    auto r = wait(RepoFilePuller::create(&repo, repo.info(L"a"))->pull());
    ASSERT_EQ(0, r.error.code());
    // The cast gives null for another kind of body, which the next line catches before the content
    // is read.
    auto* body = dynamic_cast<kalder::testing::MemoryBody*>(r.body.get());
    ASSERT_TRUE(body);
    EXPECT_EQ("data", body->content());

    // The null repository's own refusal arrives unchanged, with its code 999 and its text.
    auto base = wait(RepoFilePuller::create(nullRepository(), repo.info(L"a"))->pull());
    EXPECT_EQ(999, base.error.code());
    EXPECT_EQ(L"repository not implement.", base.error.message());

    repo.shutdownExecutors();
    // With the executors shut down the operation cannot be queued, and the puller reports that as
    // an error result instead of letting an exception out of pull.
    auto refused = wait(RepoFilePuller::create(&repo, repo.info(L"a"))->pull());
    EXPECT_EQ(12000001, refused.error.code());
}

}  // namespace

// Every way a queueing call can refuse ends the step with an error instead of an exception on
// the thread that runs the step.
TEST(GuardedAccess, EveryRefusalOfAnOperationBecomesAnErrorResult) {
    struct Case {
        const char* name;
        std::function<AccessFuture()> call;
        // The part of the message that differs per case; the check below puts the common prefix,
        // builtinString(2), before it.
        std::wstring reason;
    } cases[] = {
        {"shut down", []() -> AccessFuture { throw InvalidState("TaskQueue had been shutdown."); },
         L"TaskQueue had been shutdown."},
        {"no thread",
         []() -> AccessFuture {
             // The expected reason is taken from an equal exception, as the wording of what()
             // belongs to the standard library.
             throw std::system_error(
                 std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
         },
         fromUtf8(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread")
                      .what())},
        {"nothing started", [] { return AccessFuture(); }, L"no operation started."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessFuture f;
        ASSERT_NO_THROW(f = guardedAccess(c.call));
        ASSERT_TRUE(f.valid());
        // The caller gets a finished future and can read the error without waiting.
        ASSERT_TRUE(f.isCompleted());
        EXPECT_EQ(12000001, f.result().error.code());
        EXPECT_EQ(builtinString(2) + c.reason, f.result().error.message());
    }
    // An operation that did start passes through untouched: its own code 5 is kept and not
    // replaced by 12000001.
    _repo_access_result done;
    done.error.set(5, L"kept");
    EXPECT_EQ(5,
              guardedAccess([&] { return AccessFuture::completed(done); }).result().error.code());
}
