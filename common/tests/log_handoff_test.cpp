// The hand-over of entries to the log thread under load: callers on several threads queue their
// entries while one log task after another takes them in batches.  No line is lost, doubled or
// changed, each thread's lines keep their order, and an entry logged before a task is posted to
// the log loop is written before that task runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/MessageLoop.h"
#include "base/Thread.h"
#include "common/DiskLog.h"
#include "log_test_util.h"

using VurUrar::CDiskLog;

namespace {

constexpr int kThreads = 6;
constexpr int kLinesPerThread = 3000;
constexpr int kCheckEvery = 10;

std::string LogPath() { return CDiskLog::m_debug_log.path(); }

// Bytes logged so far: the file and the lines held for its next batch write.  Lines are only
// ever appended to this stream, so a line's place in it never changes.
size_t StreamLength() {
  struct stat st;
  size_t n = ::stat(LogPath().c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  for (const std::string& l : clib_log::HeldLines()) n += l.size();
  return n;
}

std::string Stream() {
  std::string text = logtest::ReadFile(LogPath());
  for (const std::string& l : clib_log::HeldLines()) text += l;
  return text;
}

// The message of line i of thread t: lengths vary (one in a hundred is longer than the usual
// formatting buffer), some carry a secret field or a non-ASCII character.
std::wstring Message(int t, int i) {
  std::wstring m = L"t" + std::to_wstring(t) + L" n" + std::to_wstring(i);
  if (i % 7 == 0) m += L" token=abc" + std::to_wstring(i);
  if (i % 11 == 0) m += L" \u00e9t\u00e9";
  if (i % 100 == 0) m += L" " + std::wstring(700 + static_cast<size_t>(t), L'x');
  return m;
}

// What the file shows of that message.
std::string Shown(int t, int i) {
  std::string m = "t" + std::to_string(t) + " n" + std::to_string(i);
  if (i % 7 == 0) m += " token=***";
  if (i % 11 == 0) m += " \xc3\xa9t\xc3\xa9";
  if (i % 100 == 0) m += " " + std::string(700 + static_cast<size_t>(t), 'x');
  return m;
}

// Run on the log thread: notes how far the log stream reached when it ran.
class MarkTask : public VurUrar::CTask {
 public:
  explicit MarkTask(size_t* reached) : reached_(reached) {}
  void Run() override { *reached_ = StreamLength(); }

 private:
  size_t* reached_;
};

TEST(LogHandoff, BurstFromSeveralThreadsArrivesWholeInOrderAndBeforeLaterTasks) {
  logtest::UsePrivateHome();
  clib_log::SetClock(&logtest::FixedClock);
  VurUrar::CThreadDefault logThread("log");
  ASSERT_EQ(1, logThread.StartThread());
  std::shared_ptr<VurUrar::CMessageLoop> loop = logThread.GetMsgLoop();
  CDiskLog::InitDiskLog(loop.get(), nullptr, false);
  const std::string prefix = "[[2024-05-01 10:20:30] 45][" + std::to_string(getpid()) + "]";
  const size_t start = Stream().size();

  // reached[t][k]: the stream's length when the task posted after line (k+1)*kCheckEvery-1 of
  // thread t ran.
  std::vector<std::vector<size_t>> reached(kThreads,
                                           std::vector<size_t>(kLinesPerThread / kCheckEvery, 0));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t, &loop, &reached] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        const std::wstring m = Message(t, i);
        // Finished messages, the log's own formatting and the general printf formatting.
        if (i % 4 == 0)
          CDiskLog::LogThreadSafeNonVA(L"f", 1, L"g", 1, L"Burst", m.c_str());
        else if (i % 4 == 3)
          CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"Burst", L"%-1ls", m.c_str());
        else
          CDiskLog::LogThreadSafe(L"f", 1, L"g", 2, L"Burst", L"%ls", m.c_str());
        if ((i + 1) % kCheckEvery == 0)
          loop->PostTask(new MarkTask(&reached[t][(i + 1) / kCheckEvery - 1]), 0);
      }
    });
  for (auto& p : producers) p.join();
  logThread.StopThread();  // runs what was posted before it
  clib_log::SetClock(nullptr);

  const std::string text = Stream().substr(start);
  // Every line is a whole entry of this test, and there are exactly as many as were logged.
  size_t lines = 0;
  for (size_t b = 0; b < text.size(); ++lines) {
    size_t e = text.find('\n', b);
    ASSERT_NE(std::string::npos, e) << "a line without its end";
    ASSERT_EQ(0u, text.compare(b, prefix.size() + 6, prefix + "Burst ")) << text.substr(b, 80);
    b = e + 1;
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kLinesPerThread), lines);
  // Each thread's lines appear whole, in order, and before the task posted after them ran.
  for (int t = 0; t < kThreads; ++t) {
    size_t pos = 0;
    for (int i = 0; i < kLinesPerThread; ++i) {
      const std::string want = "]Burst " + Shown(t, i) + "\n";
      const size_t at = text.find(want, pos);
      ASSERT_NE(std::string::npos, at) << "thread " << t << " line " << i;
      pos = at + want.size();
      if ((i + 1) % kCheckEvery == 0) {
        EXPECT_LE(start + pos, reached[t][(i + 1) / kCheckEvery - 1])
            << "thread " << t << " line " << i << " came after a task posted after it";
      }
    }
  }
}

}  // namespace
