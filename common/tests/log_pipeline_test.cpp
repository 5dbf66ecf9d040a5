// Entries on their way to the file: formatting on the caller's thread, the level check, the
// log thread's line, the hand-over of levels 1 and 2 to the report batcher in batches of 30,
// the scope tracer, secrets, and the loop going away.  The log loop is driven by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>
#include <string>

#include "base/Thread.h"
#include "common/DiskLog.h"
#include "common/LogReport.h"
#include "common/LogTaskInternal.h"
#include "common/LogText.h"
#include "log_test_util.h"
#include "manual_loop.h"

using looptest::ManualLoop;
using VurUrar::CDiskLog;

namespace logread {

// The log file's size and the number of lines held for the next batch write at one moment.
// Held lines are appended to the file's end when their batch goes out, so every line written
// after the mark is in the file after `offset` or still held, after the `held` earlier ones.
struct Mark {
  size_t offset = 0;
  size_t held = 0;
};

std::string LogPath() { return CDiskLog::m_debug_log.path(); }

Mark MarkNow() {
  struct stat st;
  Mark m;
  m.offset = ::stat(LogPath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  m.held = clib_log::HeldLines().size();
  return m;
}

// The file from `offset` on, then the held lines, one entry per line (with its line end).
std::vector<std::string> LinesAfter(size_t offset) {
  std::vector<std::string> lines;
  const std::string text = logtest::ReadFile(LogPath());
  for (size_t b = std::min(offset, text.size()); b < text.size();) {
    size_t e = text.find('\n', b);
    e = e == std::string::npos ? text.size() : e + 1;
    lines.push_back(text.substr(b, e - b));
    b = e;
  }
  for (auto& l : clib_log::HeldLines()) lines.push_back(std::move(l));
  return lines;
}

std::vector<std::string> LinesSince(const Mark& m) {
  std::vector<std::string> lines = LinesAfter(m.offset);
  lines.erase(lines.begin(),
              lines.begin() + static_cast<std::ptrdiff_t>(std::min(m.held, lines.size())));
  return lines;
}

// The last line written, held or already in the file.
std::string LastLine() {
  auto held = clib_log::HeldLines();
  if (!held.empty()) return held.back();
  auto lines = LinesAfter(0);
  return lines.empty() ? std::string() : lines.back();
}

}  // namespace logread

namespace {

std::string Prefix() { return "[[2024-05-01 10:20:30] 45][" + std::to_string(getpid()) + "]"; }

class LogPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    logtest::UsePrivateHome();
    ini_ = VurUrar::logtext::ToUtf8(CDiskLog::GetLogIniPath());
    ::unlink(ini_.c_str());
    clib_log::SetClock(&logtest::FixedClock);
    loop_ = std::make_unique<ManualLoop>();
    CDiskLog::InitDiskLog(loop_.get(), loop_.get(), false);
  }
  void TearDown() override {
    loop_.reset();
    ::unlink(ini_.c_str());
    clib_log::SetClock(nullptr);
  }

  // Runs the log loop's tasks, including the drain task that wakes it for a batch of entries.
  void Settle() {
    loop_->RunDue();
    loop_->AdvanceAndRun(VurUrar::loglink::kWakeAfterMs);
  }
  // Where the log stands now (after the log loop ran its tasks).
  logread::Mark MarkNow() {
    Settle();
    return logread::MarkNow();
  }
  // Every line written after `mark`, whether the writer's batch of 100 already went to the
  // file or is still held: earlier tests of this program leave a part-filled batch behind.
  std::vector<std::string> LinesSince(const logread::Mark& mark) {
    Settle();
    return logread::LinesSince(mark);
  }
  std::string LastLine() {
    Settle();
    return logread::LastLine();
  }

  std::string ini_;
  std::unique_ptr<ManualLoop> loop_;
};

TEST_F(LogPipeline, EntryBecomesOneLineOnTheLogThread) {
  const int before = clib_log::HeldLineCount();
  CDiskLog::LogThreadSafe(L"src\\x.cpp", 12, L"f", 2, L"OmbrixCommon", L"open %ls %d", L"database",
                          5);
  EXPECT_EQ(before, clib_log::HeldLineCount());  // nothing until the log loop runs
  EXPECT_EQ(Prefix() + "OmbrixCommon open database 5\n", LastLine());
  CDiskLog::LogThreadSafeNonVA(L"f", 1, L"g", 1, L"REG", L"wide \u00e9t\u00e9 text");
  EXPECT_EQ(Prefix() + "REG wide \xc3\xa9t\xc3\xa9 text\n", LastLine());
}

TEST_F(LogPipeline, DefaultLimitWritesAndReportsLevelsOneAndTwoOnly) {
  const uint32_t added = TavLogReportMgr::s_dwAdd;
  const auto mark = MarkNow();
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 1, L"M", L"one");
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"M", L"two");
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 3, L"M", L"three");
  auto lines = LinesSince(mark);
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(Prefix() + "M one\n", lines[0]);
  EXPECT_EQ(Prefix() + "M two\n", lines[1]);
  EXPECT_EQ(added + 2, TavLogReportMgr::s_dwAdd);
}

TEST_F(LogPipeline, LevelZeroInLogIniWritesNothingButStillReports) {
  logtest::WriteFile(ini_, "[LogConfig]\nLogLevel=0\n");
  CDiskLog::InitDiskLog(loop_.get(), loop_.get(), false);
  const uint32_t added = TavLogReportMgr::s_dwAdd;
  const auto mark = MarkNow();
  for (int level : {1, 2, 0, -4})
    CDiskLog::LogThreadSafe(L"f", 1, L"g", level, L"M", L"l%d", level);
  auto lines = LinesSince(mark);
  // Level 0 and below pass a limit of 0; 1 and 2 do not, but all four are reported.
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(Prefix() + "M l0\n", lines[0]);
  EXPECT_EQ(Prefix() + "M l-4\n", lines[1]);
  EXPECT_EQ(added + 4, TavLogReportMgr::s_dwAdd);
}

TEST_F(LogPipeline, ReportBatchesOfThirtyGoToTheReportLoop) {
  auto mgr = CDiskLog::m_logReportMgr;
  ASSERT_TRUE(mgr);
  const auto mark = MarkNow();
  mgr->TryReport(1);  // start from an empty batch
  loop_->RunDue();
  const uint32_t posted = TavLogReportMgr::s_dwPost;
  const uint32_t added = TavLogReportMgr::s_dwAdd;
  for (int i = 1; i <= 29; ++i) CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"Batch", L"r%d", i);
  EXPECT_EQ(posted, TavLogReportMgr::s_dwPost);
  EXPECT_EQ(29u, mgr->PendingCount());
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 1, L"Batch", L"r30");
  EXPECT_EQ(posted + 1, TavLogReportMgr::s_dwPost);
  EXPECT_EQ(0u, mgr->PendingCount());
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 1, L"Batch", L"r31");
  EXPECT_EQ(1u, mgr->PendingCount());
  for (int i = 32; i <= 60; ++i) CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"Batch", L"r%d", i);
  EXPECT_EQ(added + 60, TavLogReportMgr::s_dwAdd);
  EXPECT_EQ(posted + 2, TavLogReportMgr::s_dwPost);
  EXPECT_EQ(0u, TavLogReportMgr::s_dwRun);
  // The batcher's own line is of level 3: with the default limit it is not written.
  const auto lines = LinesSince(mark);
  EXPECT_EQ(60u, lines.size());
  for (const auto& l : lines) EXPECT_EQ(std::string::npos, l.find("s_dwAdd")) << l;
}

// The log thread is woken once for a batch of entries: the first posts a drain task due a
// little later, and a batch that grows large posts one due at once.  Each line keeps the time
// its entry was logged, not the time the log thread wrote it.
TEST_F(LogPipeline, EntriesWakeTheLogThreadOncePerBatchAndKeepTheirTime) {
  using VurUrar::loglink::kWakeAfterMs;
  using VurUrar::loglink::kWakeAtBytes;
  using VurUrar::loglink::kWakeAtEntries;
  // No report loop: the report batches' tasks would share the log loop.
  CDiskLog::InitDiskLog(loop_.get(), nullptr, false);
  static int64_t seconds = 0;
  clib_log::SetClock([](struct timeval* tv) {
    logtest::FixedClock(tv);
    tv->tv_sec += seconds;
  });
  seconds = 0;
  auto mark = MarkNow();
  for (int i = 0; i < 10; ++i) CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"B", L"n%d", i);
  seconds = 1;  // written a second later
  EXPECT_EQ(0, loop_->RunDue());
  EXPECT_EQ(0, loop_->AdvanceAndRun(kWakeAfterMs - 1));
  EXPECT_TRUE(logread::LinesSince(mark).empty());
  EXPECT_EQ(1, loop_->AdvanceAndRun(1));  // one task writes the ten
  auto lines = logread::LinesSince(mark);
  ASSERT_EQ(10u, lines.size());
  EXPECT_EQ(Prefix() + "B n0\n", lines[0]);
  EXPECT_EQ(Prefix() + "B n9\n", lines[9]);

  // Many entries, or few large ones: written at once, by one task.
  struct Case {
    size_t count;
    size_t length;
  };
  for (const Case& c : {Case{kWakeAtEntries, 10}, Case{2, kWakeAtBytes / 2 + 1}}) {
    SCOPED_TRACE(c.count);
    mark = MarkNow();
    for (size_t i = 0; i < c.count; ++i) {
      const std::wstring m(c.length, L'x');
      CDiskLog::LogThreadSafeNonVA(L"f", 1, L"g", 2, L"B", m.c_str());
    }
    EXPECT_EQ(1, loop_->RunDue());
    EXPECT_EQ(c.count, logread::LinesSince(mark).size());
    EXPECT_EQ(1, loop_->AdvanceAndRun(kWakeAfterMs));  // the batch's first task finds nothing
    EXPECT_EQ(c.count, logread::LinesSince(mark).size());
  }

  // An entry logged before a task is posted to the log loop is written before that task runs,
  // and FlushDiskLog writes what waits for the log thread.
  mark = MarkNow();
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"B", L"before");
  size_t seen = 0;
  struct Seen : VurUrar::CTask {
    explicit Seen(size_t* n, logread::Mark m) : n_(n), m_(m) {}
    void Run() override { *n_ = logread::LinesSince(m_).size(); }
    size_t* n_;
    logread::Mark m_;
  };
  loop_->PostTask(new Seen(&seen, mark), 0);
  EXPECT_EQ(1, loop_->RunDue());
  EXPECT_EQ(1u, seen);
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"B", L"flushed");
  CDiskLog::FlushDiskLog();
  EXPECT_EQ(0, clib_log::HeldLineCount());
  EXPECT_EQ(2u, logread::LinesSince(mark).size());
  clib_log::SetClock(&logtest::FixedClock);
  Settle();
}

TEST(LogReportMgr, WithoutAReportLoopBatchesAreStillTakenOut) {
  TavLogReportMgr mgr;
  const uint32_t posted = TavLogReportMgr::s_dwPost;
  tagLogObjEx rec;
  rec.level = 1;
  rec.message = L"m";
  for (int i = 0; i < 30; ++i) mgr.AddLog(rec);
  EXPECT_EQ(posted + 1, TavLogReportMgr::s_dwPost);
  EXPECT_EQ(0u, mgr.PendingCount());
  mgr.AddLog(rec);
  mgr.TryReport(0);
  EXPECT_EQ(1u, mgr.PendingCount());
  mgr.TryReport(1);  // forced: any non-empty batch
  EXPECT_EQ(posted + 2, TavLogReportMgr::s_dwPost);
  mgr.TryReport(1);  // empty: nothing
  EXPECT_EQ(posted + 2, TavLogReportMgr::s_dwPost);
}

TEST_F(LogPipeline, ScopeTracerWritesEnterAndLeave) {
  {
    CDiskLog::LogMethodThreadSafe trace(L"f", 1, L"CSyncFolder::Open", 2, L"OmbrixCommon");
    EXPECT_EQ(Prefix() + "OmbrixCommon Enter - CSyncFolder::Open\n", LastLine());
  }
  EXPECT_EQ(Prefix() + "OmbrixCommon Leave - CSyncFolder::Open\n", LastLine());
  const auto mark = MarkNow();
  { CDiskLog::LogMethodThreadSafe quiet(L"f", 1, L"Quiet", 3, L"OmbrixCommon"); }
  EXPECT_TRUE(LinesSince(mark).empty());
}

TEST_F(LogPipeline, SecretFieldsNeverReachTheFileOrTheReport) {
  auto mgr = CDiskLog::m_logReportMgr;
  mgr->TryReport(1);
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"Login", L"uin=%d password=%ls st=%ls", 42, L"hunter2",
                          L"TICKETBYTES");
  std::string line = LastLine();
  EXPECT_EQ(Prefix() + "Login uin=42 password=*** st=***\n", line);
  EXPECT_EQ(std::string::npos, line.find("hunter2"));
}

// A task that throws what it was given, and one that records that it ran.
class ThrowingTask : public VurUrar::CTask {
 public:
  explicit ThrowingTask(int kind) : kind_(kind) {}
  void Run() override {
    if (kind_ == 0) throw std::runtime_error("disk gone");
    throw 7;
  }

 private:
  int kind_;
};

class FlagTask : public VurUrar::CTask {
 public:
  explicit FlagTask(std::atomic<int>* ran) : ran_(ran) {}
  void Run() override { ++*ran_; }

 private:
  std::atomic<int>* ran_;
};

// Once the log is started, an exception that escapes a task on any loop becomes a level-1
// entry (written and reported, nothing on stderr) and the loop runs its next task.
TEST_F(LogPipeline, ExceptionEscapingATaskIsLoggedAtLevelOneAndTheLoopGoesOn) {
  struct Case {
    int kind;
    const char* text;
  };
  const Case cases[] = {{0, "OmbrixCommon task failed: disk gone\n"},
                        {1, "OmbrixCommon task failed: unknown exception\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // On the log loop itself.
    auto mark = MarkNow();
    uint32_t added = TavLogReportMgr::s_dwAdd;
    std::atomic<int> ran{0};
    ::testing::internal::CaptureStderr();
    loop_->PostTask(new ThrowingTask(c.kind), 0);
    loop_->PostTask(new FlagTask(&ran), 0);
    auto lines = LinesSince(mark);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, ran.load());
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(Prefix() + c.text, lines[0]);
    EXPECT_EQ(added + 1, TavLogReportMgr::s_dwAdd);

    // On a thread of its own: the entry travels to the log loop like any other.
    mark = MarkNow();
    added = TavLogReportMgr::s_dwAdd;
    VurUrar::CThreadDefault worker("worker");
    ASSERT_EQ(1, worker.StartThread());
    ::testing::internal::CaptureStderr();
    worker.GetMsgLoop()->PostTask(new ThrowingTask(c.kind), 0);
    worker.GetMsgLoop()->PostTask(new FlagTask(&ran), 0);
    worker.StopThread();
    lines = LinesSince(mark);
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(2, ran.load());
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(Prefix() + c.text, lines[0]);
    EXPECT_EQ(added + 1, TavLogReportMgr::s_dwAdd);
  }
}

TEST_F(LogPipeline, EntriesBeforeStartAndAfterTheLoopWentAwayAreDropped) {
  const auto mark = MarkNow();
  loop_.reset();  // the log loop is destroyed: the log forgets it
  EXPECT_EQ(nullptr, CDiskLog::m_mainLoop);
  CDiskLog::LogThreadSafe(L"f", 1, L"g", 1, L"M", L"into nowhere");
  { CDiskLog::LogMethodThreadSafe t(L"f", 1, L"Nowhere", 1, L"M"); }
  EXPECT_TRUE(logread::LinesSince(mark).empty());
  loop_ = std::make_unique<ManualLoop>();
}

TEST_F(LogPipeline, ReportLoopThatWentAwayIsForgotten) {
  auto report = std::make_unique<ManualLoop>();  // constructed last: the thread's current loop
  CDiskLog::InitDiskLog(loop_.get(), report.get(), false);
  report.reset();
  const uint32_t posted = TavLogReportMgr::s_dwPost;
  for (int i = 0; i < 30; ++i) CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"M", L"x");
  EXPECT_EQ(posted + 1, TavLogReportMgr::s_dwPost);  // taken out and released, not posted
  CDiskLog::InitDiskLog(loop_.get(), loop_.get(), false);
}

// The report handler forwards batches nowhere: a full batch is taken out without waking the
// report loop (the daemon's main loop) for a task that would do nothing.
TEST_F(LogPipeline, AFullBatchWakesNoReportLoop) {
  auto report = std::make_unique<ManualLoop>();
  CDiskLog::InitDiskLog(loop_.get(), report.get(), false);
  const uint32_t posted = TavLogReportMgr::s_dwPost;
  for (int i = 0; i < 60; ++i) CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"M", L"x%d", i);
  EXPECT_EQ(posted + 2, TavLogReportMgr::s_dwPost);
  EXPECT_EQ(0, report->RunDue());
  CDiskLog::InitDiskLog(loop_.get(), loop_.get(), false);
}

}  // namespace

namespace {

// A log thread of its own and four threads logging at once: every line arrives, each
// thread's lines in their order.
TEST(LogThreads, LinesFromSeveralThreadsAllArriveInTheirOrder) {
  logtest::UsePrivateHome();
  VurUrar::CThreadDefault logThread("log");
  ASSERT_EQ(1, logThread.StartThread());
  CDiskLog::InitDiskLog(logThread.GetMsgLoop().get(), nullptr, false);
  // Earlier tests of this program may have left lines held for the next batch write.
  const auto mark = logread::MarkNow();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([t] {
      for (int i = 0; i < 250; ++i)
        CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"MT", L"t%d n%d", t, i);
    });
  for (auto& p : producers) p.join();
  logThread.StopThread();  // runs what was posted before it, then the loop goes away
  EXPECT_EQ(nullptr, CDiskLog::m_mainLoop);
  // The file and what is still held for the next batch.
  const auto lines = logread::LinesSince(mark);
  EXPECT_EQ(1000u, lines.size());
  std::string text;
  for (const auto& l : lines) text += l;
  for (int t = 0; t < 4; ++t) {
    size_t pos = 0;
    for (int i = 0; i < 250; ++i) {
      std::string want = "]MT t" + std::to_string(t) + " n" + std::to_string(i) + "\n";
      size_t at = text.find(want, pos);
      ASSERT_NE(std::string::npos, at) << want;
      pos = at + 1;
    }
  }
}

}  // namespace
