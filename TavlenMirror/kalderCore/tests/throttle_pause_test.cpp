// The processor throttle: pauses by load, and the load between two samples.
#include <gtest/gtest.h>

#include <cmath>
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
