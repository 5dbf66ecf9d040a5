// Link of the log to the task loops.  Until the base runtime's loops are in, there is no
// loop to post to: entries are dropped as they are before the log is started.
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <sys/syscall.h>

#include "common/LogTaskInternal.h"
#include "common/LogText.h"

namespace VurUrar {
namespace loglink {

CTask* MakeLogTask(LogEntry&&) { return nullptr; }
CTask* MakeClosureTask(std::function<void()>) { return nullptr; }
void DiscardTask(CTask*) {}
void PostTask(CMessageLoop*, CTask*) {}
CMessageLoop* CurrentLoop() { return nullptr; }
boost::signals2::connection WatchLoopDestroy(CMessageLoop*, std::function<void()>) { return {}; }

void WriteEntry(const LogEntry& e) {
  std::string text = logtext::ToUtf8(e.module);
  text.push_back(' ');
  text += logtext::ToUtf8(e.message);
  CDiskLog::m_debug_log.log_text(0, text.data(), text.size());
}

uint32_t ThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

uint32_t TickCount() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

}  // namespace loglink
}  // namespace VurUrar
