// The processor throttle: pauses by load, the load between two samples, and the sampler that
// parks while no loop is paced.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "kalderCore/public/common/CpuThrottle.h"

TEST(CpuThrottle, PausesByLoad) {
    std::vector<int> pauses;
    std::vector<std::wstring> lines;
    CCpuloader::setSleeper([&](int ms) { pauses.push_back(ms); });
    CCpuloader::setLogWriter([&](const std::wstring& l) { lines.push_back(l); });
    const float loads[] = {0.39f, 0.4f, 0.6f, 0.79f, 0.8f, 1.0f, std::nanf("")};
    std::vector<int> expected = {0, 5, 10, 10, 15, 15, 15};
    std::vector<int> got;
    for (float load : loads) {
        pauses.clear();
        CCpuloader::cpuLoad = load;
        CCpuloader::SleepBasedOnCpuUsage();
        got.push_back(pauses.empty() ? 0 : pauses[0]);
    }
    EXPECT_EQ(expected, got);
    ASSERT_EQ(6u, lines.size());  // nothing is logged without a pause
    EXPECT_EQ(L"sleep 5 ,CPU RATE 0.400000", lines[0]);
    CCpuloader::cpuLoad = 0.0f;
    CCpuloader::setSleeper(nullptr);
    CCpuloader::setLogWriter(nullptr);
}

TEST(CpuThrottle, LoadFromStatSamples) {
    CCpuloader::Sample a, b;
    ASSERT_TRUE(CCpuloader::readSample("cpu  100 0 100 800 0 0 0 0 0 0", a));
    ASSERT_TRUE(CCpuloader::readSample("cpu  200 0 200 1400 0 0 0 0 0 0", b));
    EXPECT_FLOAT_EQ(0.25f, CCpuloader::loadBetween(a, b));
    EXPECT_FLOAT_EQ(1.0f, CCpuloader::loadBetween(b, b));  // no time passed
    EXPECT_FALSE(CCpuloader::readSample("intr 1 2 3", a));
}

namespace {

// Processor times whose busy share the test sets.
struct FakeTimes {
    std::mutex mutex;
    int busyPermille = 0;
    CCpuloader::Sample now;

    bool next(CCpuloader::Sample& out) {
        std::lock_guard<std::mutex> lock(mutex);
        now.total += 1000;
        now.idle += static_cast<uint64_t>(1000 - busyPermille);
        out = now;
        return true;
    }
    void setBusy(int permille) {
        std::lock_guard<std::mutex> lock(mutex);
        busyPermille = permille;
    }
};

template <typename Condition>
bool within5s(Condition holds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

bool loadIs(float load) { return std::fabs(CCpuloader::cpuLoad.load() - load) < 0.001f; }

}  // namespace

// An idle process has no sampler waking it: with no paced loop the sampler parks; the next
// pause wakes it and a load is published again; a stop ends a parked sampler.
TEST(CpuThrottle, TheSamplerParksWhileNoLoopIsPacedAndTheNextPauseWakesIt) {
    FakeTimes times;
    CCpuloader::setSleeper([](int) {});
    CCpuloader::setLogWriter([](const std::wstring&) {});
    CCpuloader::setSampleSource([&times](CCpuloader::Sample& out) { return times.next(out); }, 1);
    times.setBusy(250);
    CCpuloader::start();
    ASSERT_TRUE(within5s([] { return loadIs(0.25f); }));
    // Many rounds, so that a pause that meets the sampler as it parks is not lost.
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(within5s(CCpuloader::parked)) << round;
        const int busy = round % 2 ? 250 : 900;
        times.setBusy(busy);
        CCpuloader::SleepBasedOnCpuUsage();
        EXPECT_TRUE(within5s([busy] { return loadIs(busy / 1000.0f); })) << round;
    }
    ASSERT_TRUE(within5s(CCpuloader::parked));
    CCpuloader::stop();
    EXPECT_FALSE(CCpuloader::parked());
    CCpuloader::setSampleSource(nullptr);
    CCpuloader::setSleeper(nullptr);
    CCpuloader::setLogWriter(nullptr);
    CCpuloader::cpuLoad = 0.0f;
}
