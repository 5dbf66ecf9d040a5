// Log lines: what is streamed between the open and Logger::endl is one line, destroying the
// logger hands over an unfinished line, and without a sink the lines reach the common log.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/DiskLog.h"
#include "common/LogTaskInternal.h"
#include "common/tests/manual_loop.h"
#include "platform/orbicore/Logger.h"

namespace {

// Collects finished lines in lines_ instead of letting them reach the common log.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds a pointer to this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    Logger::setSink([this](const std::string& line) { lines_.push_back(line); });
  }
  void TearDown() override { Logger::setSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, StreamedValuesFollowEachOtherOnOneLine) {
  Logger() << "ServerRepo::pull - "
           << "Check download file errorcode:" << -7 << Logger::endl;
  ASSERT_EQ(1u, lines_.size());
  EXPECT_EQ("ServerRepo::pull - Check download file errorcode:-7", lines_[0]);
}

TEST_F(LoggerTest, EndOpensTheNextLineAndDestroyingHandsOverTheRest) {
  {
    Logger log;
    // endl matches the non-template overload, so it ends the line instead of being streamed as a
    // value.
    log << "first " << 1u << Logger::endl << "second " << 2ll;
    // The second text is still in the logger's buffer and is handed over only at the closing
    // brace.
    EXPECT_EQ(1u, lines_.size());
  }
  ASSERT_EQ(2u, lines_.size());
  EXPECT_EQ("first 1", lines_[0]);
  EXPECT_EQ("second 2", lines_[1]);
}

// The destructor flushes only while something is pending: endl has cleared that mark in the first
// logger, and the second never set it.
TEST_F(LoggerTest, AnEndedLoggerAddsNoEmptyLineWhenDestroyed) {
  { Logger() << "only" << Logger::endl; }
  { Logger log; }
  EXPECT_EQ(std::vector<std::string>{"only"}, lines_);
}

// Uses TEST rather than the fixture, so no sink is installed and flush takes the common log path.
TEST(LoggerCommonLog, LinesGoToTheProcessLogWithoutASink) {
  char tmpl[] = "/tmp/orbi-logger-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string home = tmpl;
  // Both variables are set before the log is initialised, so home lookups made from then on lead
  // to the temporary directory.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  looptest::ManualLoop loop;
  VurUrar::CDiskLog::InitDiskLog(&loop, &loop, false);

  Logger() << "KalderServer::init - "
           << "localPath:"
           << "/sync/root" << Logger::endl;
  loop.RunDue();
  loop.AdvanceAndRun(VurUrar::loglink::kWakeAfterMs);  // the log thread's wake-up for a batch
  const auto held = clib_log::HeldLines();
  ASSERT_FALSE(held.empty());
  EXPECT_NE(std::string::npos,
            held.back().find("TavlenOrders KalderServer::init - localPath:/sync/root"))
      << held.back();
}

}  // namespace
