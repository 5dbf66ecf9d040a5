// Link of the log to the task loops: the log task, closures for report batches, and the watch
// on a loop's destruction.
#include <sys/syscall.h>
#include <unistd.h>

#include "base/MessageLoop.h"
#include "common/LogTaskInternal.h"
#include "common/LogText.h"
#include "platform/win/clock.h"

namespace VurUrar {

// Carries one entry to the log thread, where it becomes a line of the log file.
class CDiskLog::LogTask : public CTask {
 public:
  explicit LogTask(loglink::LogEntry&& e) : m_entry(std::move(e)) {}
  void Run() override { loglink::WriteEntry(m_entry); }

 private:
  loglink::LogEntry m_entry;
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

CTask* MakeLogTask(LogEntry&& entry) { return new CDiskLog::LogTask(std::move(entry)); }

CTask* MakeClosureTask(std::function<void()> fn) { return new ClosureTask(std::move(fn)); }

void DiscardTask(CTask* task) { delete task; }

void PostTask(CMessageLoop* loop, CTask* task) {
  if (!task) return;
  if (!loop) {
    delete task;
    return;
  }
  loop->PostTask(task, 0);
}

CMessageLoop* CurrentLoop() { return CMessageLoop::Current(); }

boost::signals2::connection WatchLoopDestroy(CMessageLoop* loop, std::function<void()> destroyed) {
  if (!loop) return boost::signals2::connection();
  return loop->SubscribeOnDestroy(destroyed, 0);
}

void InstallExceptionReporter() { CMessageLoop::SetExceptionReporter(&ReportTaskException); }

void WriteEntry(const LogEntry& e) {
  std::string text = logtext::ToUtf8(e.module);
  text.push_back(' ');
  text += logtext::ToUtf8(e.message);
  CDiskLog::m_debug_log.log_text(0, text.data(), text.size());
}

uint32_t ThreadId() {
  static thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

uint32_t TickCount() { return GetTickCount(); }

}  // namespace loglink
}  // namespace VurUrar
