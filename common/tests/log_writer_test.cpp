// The plain rotating writer: line layout, cutting, batches of 100, rotation, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/RotatingLogger.h"
#include "log_test_util.h"

using logtest::FileExists;
using logtest::ReadFile;

namespace {

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logtest::UsePrivateHome();
    dir_ = logtest::MakeTempDir("tavlen-writer");
    path_ = dir_ + "/w.tlg";
    clib_log::SetClock(&logtest::FixedClock);
  }
  void TearDown() override { clib_log::SetClock(nullptr); }

  // The settings the log gives its writer.
  std::unique_ptr<clib_log> LogWriter(const std::string& path, int size = 20000000) {
    return std::make_unique<clib_log>(path.c_str(), "[%Y-%m-%d %H:%M:%S] ", 3, 5, size, nullptr,
                                      "\n");
  }

  std::string Prefix() const {
    return "[[2024-05-01 10:20:30] 45][" + std::to_string(getpid()) + "]";
  }

  std::string dir_;
  std::string path_;
};

TEST_F(WriterTest, LineCarriesTimeMillisecondsProcessAndText) {
  {
    auto w = LogWriter(path_);
    EXPECT_TRUE(FileExists(path_));  // created by the constructor
    EXPECT_EQ(0, w->log(0, "%s %s", "OmbrixCommon", "open database"));
  }
  EXPECT_EQ(Prefix() + "OmbrixCommon open database\n", ReadFile(path_));
}

long g_usec = 0;
void UsecClock(struct timeval* tv) {
  tv->tv_sec = 1714558830;
  tv->tv_usec = g_usec;
}

TEST_F(WriterTest, MillisecondsAreTheWholeMillisecondsWithoutLeadingZeros) {
  clib_log::SetClock(&UsecClock);
  const std::string pid = "][" + std::to_string(getpid()) + "]";
  struct Case {
    long usec;
    const char* shown;
  } cases[] = {{0, "0"}, {999, "0"}, {7000, "7"}, {45123, "45"}, {999999, "999"}};
  for (const Case& c : cases) {
    g_usec = c.usec;
    const std::string p = dir_ + "/ms" + std::to_string(c.usec);
    { LogWriter(p)->log(0, "x"); }
    EXPECT_EQ("[[2024-05-01 10:20:30] " + std::string(c.shown) + pid + "x\n", ReadFile(p));
  }
}

TEST_F(WriterTest, EmptyTimeFormatGivesTextAndLineEnd) {
  {
    clib_log w(path_.c_str(), "", 3, 5, 1000, nullptr, "\r\n");
    EXPECT_EQ(0, w.log(1, "plain %d", 7));
  }
  EXPECT_EQ("plain 7\r\n", ReadFile(path_));
}

TEST_F(WriterTest, ConstructionDefaults) {
  clib_log w;
  EXPECT_EQ("[%Y-%m-%d %H:%M:%S] ", w.time_format());
  EXPECT_EQ(0, w.level());
  EXPECT_EQ(5, w.file_num());
  EXPECT_EQ(10485760, w.file_size());
  EXPECT_EQ(-1, w.log(0, "no path"));
}

TEST_F(WriterTest, ALineOverTheBufferKeepsItsFirst102397BytesAndEndsInCrLf) {
  const size_t prefix = Prefix().size();
  struct Case {
    size_t line_len;  // wanted length of prefix + text + "\n"
    size_t expect_len;
    const char* tail;
  } cases[] = {
      {102396, 102396, "xx\n"},     // written unchanged
      {102397, 102399, "x\n\r\n"},  // its first 102397 bytes, then CR LF
      {102399, 102399, "xx\r\n"},
      {300000, 102399, "xx\r\n"},  // text longer than the formatting buffer
  };
  for (const Case& c : cases) {
    std::string p = dir_ + "/cut" + std::to_string(c.line_len);
    {
      auto w = LogWriter(p);
      std::string text(c.line_len - prefix - 1, 'x');
      EXPECT_EQ(0, w->log(0, "%s", text.c_str()));
    }
    std::string got = ReadFile(p);
    EXPECT_EQ(c.expect_len, got.size()) << c.line_len;
    std::string tail = c.tail;
    EXPECT_EQ(tail, got.substr(got.size() - tail.size())) << c.line_len;
    EXPECT_EQ(0u, got.rfind(Prefix(), 0));
  }
}

TEST_F(WriterTest, LinesReachTheFileInBatchesOfHundred) {
  auto w = LogWriter(path_);
  for (int i = 1; i <= 99; ++i) ASSERT_EQ(0, w->log(0, "line %d", i));
  EXPECT_EQ("", ReadFile(path_));
  EXPECT_EQ(99, clib_log::HeldLineCount());
  ASSERT_EQ(0, w->log(0, "line %d", 100));
  std::string all = ReadFile(path_);
  std::string expect;
  for (int i = 1; i <= 100; ++i) expect += Prefix() + "line " + std::to_string(i) + "\n";
  EXPECT_EQ(expect, all);
  EXPECT_EQ(0, clib_log::HeldLineCount());
  // The next batch again waits for its 100th line; the rest is written at destruction.
  for (int i = 101; i <= 150; ++i) ASSERT_EQ(0, w->log(0, "line %d", i));
  EXPECT_EQ(expect, ReadFile(path_));
  w.reset();
  for (int i = 101; i <= 150; ++i) expect += Prefix() + "line " + std::to_string(i) + "\n";
  EXPECT_EQ(expect, ReadFile(path_));
}

TEST_F(WriterTest, LevelAboveLimitIsAcceptedButNotWritten) {
  {
    auto w = LogWriter(path_);
    EXPECT_EQ(0, w->log(4, "filtered"));
    EXPECT_EQ(0, clib_log::HeldLineCount());
  }
  EXPECT_EQ("", ReadFile(path_));
}

TEST_F(WriterTest, RefusalsAndSetters) {
  clib_log w(path_.c_str());
  EXPECT_EQ(-1, w.log(0, nullptr));
  EXPECT_EQ(-1, w.log(0, "%s", ""));  // formats to nothing
  EXPECT_EQ(-1, w.set_level(-1));
  EXPECT_EQ(-1, w.set_file_num(-1));
  EXPECT_EQ(-1, w.set_file_size(-1));
  EXPECT_EQ(-1, w.set_time_format(nullptr));
  EXPECT_EQ(0, w.set_level(3));
  EXPECT_EQ(3, w.level());
  EXPECT_EQ(-1, w.init(nullptr));
  EXPECT_EQ(-1, w.init((dir_ + "/missing/x.tlg").c_str()));
  EXPECT_EQ(dir_ + "/missing/x.tlg", w.path());  // kept although it could not be opened
}

TEST_F(WriterTest, UnopenableFileKeepsHeldLinesAndDropsTheLine) {
  std::string bad = dir_ + "/missing/x.tlg";
  auto w = LogWriter(bad);
  for (int i = 1; i <= 99; ++i) ASSERT_EQ(0, w->log(0, "held %d", i));
  EXPECT_EQ(-1, w->log(0, "dropped"));
  EXPECT_EQ(99, clib_log::HeldLineCount());
  // The next line tries again: now the file can be opened.
  ASSERT_EQ(0, w->init(path_.c_str()));
  EXPECT_EQ(0, w->log(0, "after"));
  std::string got = ReadFile(path_);
  EXPECT_EQ(std::string::npos, got.find("dropped"));
  EXPECT_EQ(0u, got.find(Prefix() + "held 1\n"));
  EXPECT_NE(std::string::npos, got.find("held 99\n" + Prefix() + "after\n"));
}

TEST_F(WriterTest, RotatesPastTheLimitThroughFiveCopies) {
  const int limit = 1000;
  for (int k = 1; k <= 5; ++k)
    logtest::WriteFile(path_ + "." + std::to_string(k), "copy" + std::to_string(k));
  {
    // Exactly the limit: not rotated; the batch is appended.
    logtest::WriteFile(path_, std::string(limit, 'a'));
    auto w = LogWriter(path_, limit);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, w->log(0, "x"));
    EXPECT_EQ(0u, ReadFile(path_).find(std::string(limit, 'a') + Prefix() + "x\n"));
    EXPECT_EQ("copy1", ReadFile(path_ + ".1"));
  }
  logtest::WriteFile(path_, std::string(limit + 1, 'b'));  // over the limit
  auto w = LogWriter(path_, limit);
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(0, w->log(0, "line %d", i));
  // .5 was deleted, every copy moved up one, the file became .1 and the batch starts anew.
  EXPECT_EQ(std::string(limit + 1, 'b'), ReadFile(path_ + ".1"));
  EXPECT_EQ("copy1", ReadFile(path_ + ".2"));
  EXPECT_EQ("copy4", ReadFile(path_ + ".5"));
  EXPECT_FALSE(FileExists(path_ + ".6"));
  std::string fresh = ReadFile(path_);
  EXPECT_EQ(0u, fresh.find(Prefix() + "line 1\n"));
  EXPECT_NE(std::string::npos, fresh.find("line 100\n"));

  // Held lines written at the end rotate an oversized file first, as their arrival would have.
  logtest::WriteFile(path_, std::string(limit + 1, 'c'));
  ASSERT_EQ(0, w->log(0, "last"));
  w.reset();
  EXPECT_EQ(std::string(limit + 1, 'c'), ReadFile(path_ + ".1"));
  EXPECT_EQ(std::string(limit + 1, 'b'), ReadFile(path_ + ".2"));
  EXPECT_EQ(Prefix() + "last\n", ReadFile(path_));
}

// What the daemon's log (and the engine's, which writes through it) may take on disk: the file
// and its copies, each past its limit by at most the one batch that was held when it was checked,
// however long the run and whatever the lines' lengths.
TEST_F(WriterTest, ALongRunKeepsTheFileAndItsCopiesWithinTheirLimitAndNumber) {
  const int limit = 20000, copies = 5;
  auto w = LogWriter(path_, limit);
  size_t longestBatch = 0, batch = 0, written = 0;
  auto sizeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  };
  for (int i = 0; i < 20000; ++i) {
    // Mostly short lines, now and then a long one.
    const std::string text(i % 97 == 0 ? 3000 : static_cast<size_t>(20 + i % 180), 'x');
    ASSERT_EQ(0, w->log(0, "%d %s", i, text.c_str()));
    const size_t line = Prefix().size() + std::to_string(i).size() + 1 + text.size() + 1;
    written += line;
    batch += line;
    if (i % 100 == 99) {
      longestBatch = std::max(longestBatch, batch);
      batch = 0;
    }
  }
  w.reset();  // the held lines go out
  ASSERT_GT(written, static_cast<size_t>(limit) * (copies + 2)) << "rotated more than once round";
  size_t total = sizeOf(path_);
  EXPECT_LE(sizeOf(path_), limit + longestBatch);
  for (int k = 1; k <= copies; ++k) {
    const std::string copy = path_ + "." + std::to_string(k);
    ASSERT_TRUE(FileExists(copy)) << k;
    EXPECT_LE(sizeOf(copy), limit + longestBatch) << k;
    EXPECT_GT(sizeOf(copy), static_cast<size_t>(limit)) << k << ": rotated only past the limit";
    total += sizeOf(copy);
  }
  EXPECT_FALSE(FileExists(path_ + "." + std::to_string(copies + 1)));
  EXPECT_LE(total, (copies + 1) * (limit + longestBatch));
}

TEST_F(WriterTest, NameSuffixIsExpandedAtEachWrite) {
  {
    clib_log w(path_.c_str(), "", 3, 5, 1000, ".%Y%m%d", "\n");
    for (int i = 0; i < 100; ++i) ASSERT_EQ(0, w.log(0, "s%d", i));
  }
  std::string got = ReadFile(path_ + ".20240501");
  EXPECT_EQ(0u, got.find("s0\ns1\n"));
  EXPECT_EQ(10u * 3 + 90u * 4, got.size());  // "s0\n".."s9\n" are 3 bytes, the rest 4
}

}  // namespace
