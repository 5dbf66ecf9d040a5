// Link of the log to the task loops: the log task, closures for report batches, and the watch
// on a loop's destruction.
#include "base/MessageLoop.h"
#include "common/LogTaskInternal.h"
#include "common/LogText.h"
#include "platform/win/clock.h"
#include "platform/win/thread_name.h"

namespace VurUrar {

// Writes the queued entries on the log thread.  Deleted unrun (its loop stopped), it drops
// them, so that the next entry posts a new task.
class CDiskLog::LogTask : public CTask {
 public:
  explicit LogTask(bool now) : m_now(now) {}
  ~LogTask() override {
    if (!m_ran) loglink::DropEntries();
  }
  void Run() override {
    m_ran = true;
    loglink::DrainEntries(m_now);
  }

 private:
  bool m_now;
  bool m_ran = false;
};

namespace loglink {

namespace {

class ClosureTask : public CTask {
 public:
  explicit ClosureTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void Run() override {
    if (m_fn) m_fn();
  }

 private:
  std::function<void()> m_fn;
};

void ReportTaskException(const char* what) {
  CDiskLog::LogThreadSafe(L"src\\DiskLog", __LINE__, L"VurUrar::CMessageLoop::RunTask", 1,
                          L"OmbrixCommon", L"task failed: %ls", CDiskLog::Widen(what).c_str());
}

}  // namespace

CTask* MakeDrainTask(bool now) { return new CDiskLog::LogTask(now); }

void SetTaskPrologue(CMessageLoop* loop, void (*prologue)()) {
  if (loop) loop->SetTaskPrologue(prologue);
}

CTask* MakeClosureTask(std::function<void()> fn) { return new ClosureTask(std::move(fn)); }

void PostTask(CMessageLoop* loop, CTask* task, int delay_ms) {
  if (!task) return;
  if (!loop) {
    delete task;
    return;
  }
  loop->PostTask(task, delay_ms);
}

CMessageLoop* CurrentLoop() { return CMessageLoop::Current(); }

boost::signals2::connection WatchLoopDestroy(CMessageLoop* loop, std::function<void()> destroyed) {
  if (!loop) return boost::signals2::connection();
  return loop->SubscribeOnDestroy(destroyed, 0);
}

void InstallExceptionReporter() { CMessageLoop::SetExceptionReporter(&ReportTaskException); }

LogEntry MakeEntry(const std::wstring& module, const std::wstring& message) {
  LogEntry e;
  e.text.reserve(module.size() + message.size() + 1);
  logtext::AppendUtf8(e.text, module.data(), module.size());
  e.text.push_back(' ');
  logtext::AppendUtf8(e.text, message.data(), message.size());
  return e;
}

void WriteEntry(const char* text, size_t len, const struct timeval& time) {
  CDiskLog::m_debug_log.log_text(0, text, len, time);
}

uint32_t ThreadId() { return GetCurrentThreadId(); }

uint32_t TickCount() { return GetTickCount(); }

}  // namespace loglink
}  // namespace VurUrar
