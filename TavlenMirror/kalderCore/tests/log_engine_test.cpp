// The engine's log: the line layout and the sinks that take its entries.
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "kalderCore/public/common/Log.h"

using namespace kalder;

namespace {

// One log call as the sink received it. The strings are copies, so the entries can be checked
// after the calls that logged them have returned.
struct Entry {
    LogLevel level;
    std::wstring tag;
    std::wstring message;
};

}  // namespace

// Runs first: the default output applies only until a sink is installed.
TEST(EngineLog, DefaultOutputIsOneLinePerEntry) {
    testing::internal::CaptureStderr();
    log(LogLevel::W, L"kd.CLIENT", L"no sink yet");
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    // The first line break is also the last character, so the entry takes exactly one line.
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    // "YYYY-MM-DD HH:MM:SS.mmm (W) [kd.CLIENT] no sink yet"
    EXPECT_EQ(out.size(), 23 + std::string(" (W) [kd.CLIENT] no sink yet\n").size());
    // The time differs on each run, so just its length is fixed: 10 characters of date, a space
    // and 12 of time make the 23 skipped here.
    EXPECT_EQ(out.substr(23), " (W) [kd.CLIENT] no sink yet\n");
}

TEST(EngineLog, LineLayout) {
    using namespace boost::posix_time;
    using boost::gregorian::date;
    // Single digits in every field show the zero padding: 3 becomes 03, and 7 milliseconds become
    // 007.
    ptime t(date(2017, 3, 4), hours(9) + minutes(5) + seconds(3) + milliseconds(7));
    EXPECT_EQ(Logger::formatLine(LogLevel::D, L"kd.SYNC", L"message", t),
              L"2017-03-04 09:05:03.007 (D) [kd.SYNC] message");
    ptime late(date(2021, 12, 31), hours(23) + minutes(59) + seconds(59) + milliseconds(999));
    // An empty message still leaves the space that follows the tag.
    EXPECT_EQ(Logger::formatLine(LogLevel::E, L"task", L"", late),
              L"2021-12-31 23:59:59.999 (E) [task] ");
}

TEST(EngineLog, SinkTakesEveryEntryAndMayLogItself) {
    std::vector<Entry> entries;
    // Counts how deep the sink's calls are nested. Just the outermost one logs again, so the
    // recursion ends after one level.
    int depth = 0;
    auto sink = std::make_shared<delegate::Holder<LogSinkFunction>>(
        [&](LogLevel level, const std::wstring& tag, const std::wstring& message) {
            entries.push_back({level, tag, message});
            if (++depth == 1) log(LogLevel::D, L"kd.inner", L"from the sink");  // no deadlock
            --depth;
        });
    setLogSink(sink);

    testing::internal::CaptureStderr();
    log(LogLevel::I, "kd.DiskLib", L"narrow tag");
    log(LogLevel::I, L"kd.DiskLib", L"wide tag");
    KD_LOGE("task", L"count " << 3);
    EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());

    // Three calls make six entries. The sink stores an entry before it logs its own, so the outer
    // ones are at 0, 2 and 4 and the inner ones at 1, 3 and 5.
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].tag, L"kd.DiskLib");
    EXPECT_EQ(entries[0].level, LogLevel::I);
    EXPECT_EQ(entries[1].tag, L"kd.inner");
    // A narrow tag reaches the sink as the same wide text as a wide one.
    EXPECT_EQ(entries[2].tag, entries[0].tag);
    EXPECT_EQ(entries[4].level, LogLevel::E);
    EXPECT_EQ(entries[4].message, L"count 3");
}

TEST(EngineLog, SinkOfExpiredOwnerSwallowsEntries) {
    int calls = 0;
    auto owner = std::make_shared<int>(1);
    setLogSink(std::make_shared<delegate::Holder<LogSinkFunction>>(
        owner, [&](LogLevel, const std::wstring&, const std::wstring&) { ++calls; }));
    log(LogLevel::D, L"t", L"one");
    // The sink stays installed, but its owner is gone. The second entry must neither reach the
    // function, so calls stays at 1, nor fall back to the default output on stderr.
    owner.reset();
    testing::internal::CaptureStderr();
    log(LogLevel::D, L"t", L"two");
    EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(calls, 1);
}
