#pragma once
// The process's log.  Any thread hands an entry (source file, line, function, level, module
// tag, message) to CDiskLog; the entry is posted to the log thread's loop, where the
// process-wide writer m_debug_log turns it into one line of the log file.  Levels 1 to 3,
// 1 the most important; levels 1 and 2 are also handed to the report batcher.
//
//   TAVLOG(2, L"OmbrixCommon", L"open %ls", path.c_str());
//
// Never pass a password, token, ticket or key as message text: log MaskSecret(value)
// instead.  As a second line of defence the values of well-known secret fields
// ("password=...", "token: ...", "\"ticket\":\"...\"") are masked before an entry leaves
// the caller's thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/RotatingLogger.h"
#include "common/shared_export.h"

namespace VurUrar {
class CMessageLoop;
class CTask;
namespace loglink {
struct LogEntry;
}
}  // namespace VurUrar

class TavLogReportMgr;

// One log entry as it is reported (and, for its numbers, as it travels to the log thread).
struct TAVLEN_SHARED_EXPORT tagLogObjEx {
  uint32_t kind = 48;
  int32_t level = 0;
  int32_t line = 0;
  uint32_t thread = 0;
  uint32_t tick = 0;
  int64_t time = 0;  // seconds since 1970-01-01 UTC
  int64_t reserved[4] = {0, 0, 0, 0};
  std::wstring message;
  std::wstring module;
  std::wstring file;
  std::wstring function;
};

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CDiskLog {
 public:
  // Called once at process start with the loop of the process's log thread (null: the
  // calling thread's loop), the loop that receives report batches, and whether this is the
  // shell extension (which writes "tavlen_shell.tlg" instead of "tavlen_deamon.tlg").
  static void InitDiskLog(CMessageLoop* log_loop, CMessageLoop* report_loop, bool shell);
  // The same for the desktop UI process, whose file is "tavlendesk.tlg": first shifted to its
  // numbered copies when it is larger than "LogFileSize" of log.ini, then written with that
  // size limit and "LogFileNum" copies.
  static void InitDeskLog(CMessageLoop* log_loop, CMessageLoop* report_loop);

  static void LogThreadSafe(const wchar_t* file, int line, const wchar_t* function, int level,
                            const wchar_t* module, const wchar_t* format, ...);
  static void LogThreadSafeNonVA(const wchar_t* file, int line, const wchar_t* function, int level,
                                 const wchar_t* module, const wchar_t* message);

  // The log folder (".../Zenvoro/Logs" in the application-data folder), without a trailing
  // separator; empty when the application-data folder is unknown.
  static std::wstring GetLogFilePath();
  // Path of log.ini in the product's per-user folder.
  static std::wstring GetLogIniPath();
  // Size check and one-by-one renaming of "tavlendesk.tlg" in the log folder, by log.ini's
  // LogFileSize and LogFileNum.
  static int IsLogFileTooLarge();
  static int RenameLogFileOnebyOne();
  // Points the process's writer at `file` (a full path) with the log's line layout.  When that
  // is "tavlendesk.tlg" in the log folder, the size check and renaming above keep it, before
  // each batch of lines goes out; every other file rotates by the writer's own limits
  // (20000000 bytes, 5 copies).
  static void PointWriterAt(const std::wstring& file);
  // The most numbered copies LogFileNum keeps.
  static constexpr uint32_t kMaxLogFileNum = 99;
  // Writes the lines the writer holds (they are otherwise written in batches of 100 and at
  // exit): before the process image is replaced, and for readers that must see the file now.
  static void FlushDiskLog();
  // Writes what the writer holds every `every_ms` on `log_loop`, from then on: the file follows
  // a long-running program (a quiet one would otherwise hold its last lines until 100 gather),
  // and a killed one leaves its lines.
  static void WriteEvery(CMessageLoop* log_loop, int every_ms);

  // Text to log in place of a secret: nothing of the secret itself is kept.
  static std::wstring MaskSecret(const std::wstring& secret);
  static std::string MaskSecret(const std::string& secret);
  // Masks, in place, the values of well-known secret fields in a message.
  static void RedactSecrets(std::wstring& message);

  // Narrow to wide for the logging macro's function names (ASCII or UTF-8).
  static std::wstring Widen(const char* text);
  // The same, kept for the process's whole life (never destroyed): a thread may log while the
  // process ends, after the statics made since it began were destroyed.
  static const std::wstring* WidenKept(const char* text);

  // Scope tracer: "Enter - <function>" now, "Leave - <function>" when it goes out of scope.
  class TAVLEN_SHARED_EXPORT LogMethodThreadSafe {
   public:
    LogMethodThreadSafe(const wchar_t* file, int line, const wchar_t* function, int level,
                        const wchar_t* module);
    ~LogMethodThreadSafe();
    LogMethodThreadSafe(const LogMethodThreadSafe&) = delete;
    LogMethodThreadSafe& operator=(const LogMethodThreadSafe&) = delete;

   private:
    loglink::LogEntry* leave_ = nullptr;  // prepared at construction, sent at destruction
    std::wstring function_;
  };

  // Writes the entries queued for the log thread, in the order they were logged.
  class LogTask;

 private:
  static void InitWith(CMessageLoop* log_loop, CMessageLoop* report_loop, const wchar_t* file);

 public:

  static std::atomic<int> m_logLevelLimit;
  static uint32_t m_logFileSizeLimit;
  static uint32_t m_logFileNumLimit;
  static CMessageLoop* m_mainLoop;
  static std::shared_ptr<TavLogReportMgr> m_logReportMgr;
  static clib_log m_debug_log;
};

}  // namespace VurUrar

// Logs one entry with the caller's file, line and function.
#define TAVLOG(level, module, ...)                                                           \
  do {                                                                                       \
    static const std::wstring* const tavlog_function_ =                                      \
        ::VurUrar::CDiskLog::WidenKept(__func__);                                            \
    ::VurUrar::CDiskLog::LogThreadSafe(L"" __FILE__, __LINE__, tavlog_function_->c_str(),    \
                                       (level), (module), __VA_ARGS__);                      \
  } while (0)

// Traces the enclosing scope ("Enter - f" / "Leave - f").
#define TAVLOG_SCOPE(level, module)                                                        \
  static const std::wstring* const tavlog_scope_fn_ =                                      \
      ::VurUrar::CDiskLog::WidenKept(__func__);                                            \
  ::VurUrar::CDiskLog::LogMethodThreadSafe tavlog_scope_(                                  \
      L"" __FILE__, __LINE__, tavlog_scope_fn_->c_str(), (level), (module))
