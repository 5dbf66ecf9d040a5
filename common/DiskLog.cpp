#include "common/DiskLog.h"

#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/DiskUtilFile.h"
#include "base/MessageLoop.h"
#include "common/LogReport.h"
#include "common/LogTaskInternal.h"
#include "common/LogText.h"

namespace VurUrar {

std::atomic<int> CDiskLog::m_logLevelLimit{2};
uint32_t CDiskLog::m_logFileSizeLimit = 26214400;
uint32_t CDiskLog::m_logFileNumLimit = 3;
CMessageLoop* CDiskLog::m_mainLoop = nullptr;
std::shared_ptr<TavLogReportMgr> CDiskLog::m_logReportMgr;
clib_log CDiskLog::m_debug_log(nullptr, "%Y-%m-%d %H:%M:%S ", 0, 5, 10485760, nullptr, "\n");

namespace {

// Guards m_mainLoop and m_logReportMgr: loggers read them on any thread while the log's
// start-up and the log loop's destruction change them.
std::shared_mutex& StateLock() {
  static std::shared_mutex* lock = new std::shared_mutex;
  return *lock;
}

void OnLogLoopDestroyed(CMessageLoop* loop) {
  std::unique_lock<std::shared_mutex> g(StateLock());
  if (CDiskLog::m_mainLoop == loop) CDiskLog::m_mainLoop = nullptr;
}

struct KeptPath {
  std::mutex lock;
  std::wstring value;
  bool known = false;
};

KeptPath& LogFolderKept() {
  static KeptPath* k = new KeptPath;
  return *k;
}

KeptPath& IniPathKept() {
  static KeptPath* k = new KeptPath;
  return *k;
}

std::string Utf8(const std::wstring& s) { return logtext::ToUtf8(s); }

bool Exists(const std::string& path) { return DiskUtil::PathExists(path); }

// Moves a file without replacing an existing target, as the system's move does.
bool MoveNoReplace(const std::string& from, const std::string& to) {
  return DiskUtil::MoveNoReplace(from, to);
}

// ---- secret fields -------------------------------------------------------------------

bool IsNameChar(wchar_t c) { return std::iswalnum(c) || c == L'_' || c == L'-' || c == L'.'; }

bool EndsWith(const std::wstring& s, const wchar_t* suffix) {
  size_t n = wcslen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Field names whose values are never logged (compared in lower case, '-' read as '_').
bool IsSecretName(const std::wstring& name) {
  static const wchar_t* const kExact[] = {
      L"password",   L"passwd",        L"pwd",         L"pass",        L"passphrase", L"secret",
      L"token",      L"ticket",        L"key",         L"st",          L"st_key",     L"a2",
      L"skey",       L"sessionkey",    L"session_key", L"apikey",      L"api_key",    L"access_key",
      L"secret_key", L"private_key",   L"aes_key",     L"encrypt_key", L"sign_key",   L"auth_key",
      L"login_key",  L"authorization", L"cookie",      L"credential",  L"credentials"};
  for (const wchar_t* e : kExact)
    if (name == e) return true;
  static const wchar_t* const kSuffix[] = {L"password", L"passwd", L"token", L"ticket", L"secret"};
  for (const wchar_t* s : kSuffix)
    if (EndsWith(name, s)) return true;
  return false;
}

bool EndsValue(wchar_t c) {
  return std::iswspace(c) || c == L'&' || c == L',' || c == L';' || c == L')' || c == L']' ||
         c == L'}' || c == L'"' || c == L'\'' || c == L'>';
}

const wchar_t kMask[] = L"***";

// Writes the entries queued so far (defined with the queue below).
void WriteQueuedNow();

}  // namespace

// ---- paths ---------------------------------------------------------------------------

std::wstring CDiskLog::GetLogFilePath() {
  KeptPath& k = LogFolderKept();
  std::lock_guard<std::mutex> g(k.lock);
  if (k.known) return k.value;
  std::string dir = DiskUtil::GetProductFolder(DiskUtil::kProductLogFolder, true);
  if (dir.empty()) return std::wstring();
  k.value = logtext::FromUtf8(dir.data(), dir.size());
  k.known = true;
  return k.value;
}

std::wstring CDiskLog::GetLogIniPath() {
  KeptPath& k = IniPathKept();
  std::lock_guard<std::mutex> g(k.lock);
  if (k.known) return k.value;
  std::string dir = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true);
  std::string path = dir.empty() ? std::string("log.ini") : dir + "/log.ini";
  k.value = logtext::FromUtf8(path.data(), path.size());
  k.known = true;
  return k.value;
}

int CDiskLog::IsLogFileTooLarge() {
  std::wstring folder = GetLogFilePath();
  if (folder.empty()) return 0;
  const int64_t size = DiskUtil::FileSizeOf(Utf8(folder + L"/tavlendesk.tlg"));
  if (size < 0) return 0;
  uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(size) & 0xffffffffu);
  if (low == 0xffffffffu) return 0;
  return low > m_logFileSizeLimit ? 1 : 0;
}

int CDiskLog::RenameLogFileOnebyOne() {
  const std::string base = Utf8(GetLogFilePath() + L"/tavlendesk.tlg");
  const int n = static_cast<int>(m_logFileNumLimit);
  auto copy = [&](int k) { return base + "." + std::to_string(k); };
  if (Exists(copy(n)) && !DiskUtil::RemoveFile(copy(n))) return 0;
  for (int k = n - 1; k >= 1; --k) {
    if (!Exists(copy(k))) continue;
    if (!MoveNoReplace(copy(k), copy(k + 1))) return 0;
  }
  return MoveNoReplace(base, copy(1)) ? 1 : 0;
}

void CDiskLog::FlushDiskLog() {
  WriteQueuedNow();
  m_debug_log.flush();
}

namespace {

class WriteLogTask : public CTask {
 public:
  explicit WriteLogTask(int everyMs) : m_everyMs(everyMs) {}
  void Run() override {
    CDiskLog::FlushDiskLog();
    if (CMessageLoop* loop = CMessageLoop::Current())
      loop->PostTask(new WriteLogTask(m_everyMs), m_everyMs);
  }

 private:
  const int m_everyMs;
};

}  // namespace

void CDiskLog::WriteEvery(CMessageLoop* log_loop, int every_ms) {
  log_loop->PostTask(new WriteLogTask(every_ms), every_ms);
}

// ---- start-up ------------------------------------------------------------------------

void CDiskLog::InitDiskLog(CMessageLoop* log_loop, CMessageLoop* report_loop, bool shell) {
  InitWith(log_loop, report_loop, shell ? L"/tavlen_shell.tlg" : L"/tavlen_deamon.tlg");
}

void CDiskLog::InitDeskLog(CMessageLoop* log_loop, CMessageLoop* report_loop) {
  InitWith(log_loop, report_loop, L"/tavlendesk.tlg");
}

void CDiskLog::InitWith(CMessageLoop* log_loop, CMessageLoop* report_loop, const wchar_t* name) {
  CMessageLoop* loop = log_loop ? log_loop : loglink::CurrentLoop();
  std::shared_ptr<TavLogReportMgr> mgr;
  {
    std::unique_lock<std::shared_mutex> g(StateLock());
    bool changed = m_mainLoop != loop;
    // The loop still is alive here: its destruction forgets it under this lock first.
    if (m_mainLoop && changed) loglink::SetTaskPrologue(m_mainLoop, nullptr);
    m_mainLoop = loop;
    if (loop && changed) {
      loglink::WatchLoopDestroy(loop, [loop] { OnLogLoopDestroyed(loop); });
      loglink::SetTaskPrologue(loop, &WriteQueuedNow);
    }
    if (loop && !m_logReportMgr) m_logReportMgr = std::make_shared<TavLogReportMgr>();
    mgr = m_logReportMgr;
  }
  if (mgr) mgr->SetReportLoop(report_loop);
  loglink::InstallExceptionReporter();

  const std::string ini = Utf8(GetLogIniPath());
  m_logLevelLimit = static_cast<int>(logtext::IniInt(ini, "LogConfig", "LogLevel", 2));
  m_logFileSizeLimit =
      static_cast<uint32_t>(logtext::IniInt(ini, "LogConfig", "LogFileSize", 26214400));
  // A copy is always kept (without one the renaming cannot make room), and the renaming looks
  // at each numbered copy in turn: the number read from the file is bounded.
  const uint32_t copies =
      static_cast<uint32_t>(logtext::IniInt(ini, "LogConfig", "LogFileNum", 5));
  m_logFileNumLimit = std::min(std::max(copies, 1u), kMaxLogFileNum);

  PointWriterAt(GetLogFilePath() + name);
}

void CDiskLog::PointWriterAt(const std::wstring& file) {
  m_debug_log.flush();  // lines held for the file written so far go there
  if (m_debug_log.init(Utf8(file).c_str()) != 0) return;
  m_debug_log.set_level(3);
  m_debug_log.set_file_size(20000000);
  m_debug_log.set_file_num(5);
  m_debug_log.set_time_format("[%Y-%m-%d %H:%M:%S] ");
  const std::wstring folder = GetLogFilePath();
  if (!folder.empty() && file == folder + L"/tavlendesk.tlg")
    m_debug_log.set_rotation([](const std::string&) {
      if (IsLogFileTooLarge()) RenameLogFileOnebyOne();
    });
  else
    m_debug_log.set_rotation(nullptr);
}

// ---- logging -------------------------------------------------------------------------
//
// Entries wait in one queue, in the order they were logged: their texts one after another in
// one buffer, each with the time it was logged.  The log thread is woken for them in batches:
// the first entry of a batch posts a drain task due kWakeAfterMs later, and an entry that fills
// the queue to kWakeAtEntries entries or kWakeAtBytes bytes posts one due at once.  So a steady
// stream of entries costs neither the callers an allocation or a wake-up per entry nor the log
// thread more than one wake-up per batch.  Before the log loop runs any task, it writes the
// queue (CMessageLoop::SetTaskPrologue): an entry logged before a task is posted there is in
// the log before that task runs, and the loop's last task at its stop writes everything.

namespace {

struct Queued {
  size_t end;          // end of the entry's text in EntryQueue::text
  struct timeval time;  // when it was logged
};

struct EntryQueue {
  std::mutex lock;
  std::string text;            // the queued entries' texts, one after another
  std::vector<Queued> entries;
  bool timed_posted = false;   // a drain task due kWakeAfterMs after it was posted is on its way
  bool now_posted = false;     // one due at once
};

EntryQueue& Queue() {
  static EntryQueue* q = new EntryQueue;
  return *q;
}

// Serialises the writers of the queue (the log loop, and FlushDiskLog on any thread), so that
// one taking a later part of the queue never writes it before another has written an earlier.
std::mutex& DrainLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

enum class Wake { kNone, kTimed, kNow };

// Appends the entry and says which drain task the caller posts (with the queue's lock held).
Wake AppendLocked(EntryQueue& q, const char* text, size_t len) {
  Queued e;
  clib_log::Now(&e.time);
  q.text.append(text, len);
  e.end = q.text.size();
  q.entries.push_back(e);
  if (!q.now_posted && (q.entries.size() >= loglink::kWakeAtEntries ||
                        q.text.size() >= loglink::kWakeAtBytes)) {
    q.now_posted = true;
    return Wake::kNow;
  }
  if (!q.timed_posted && !q.now_posted) {
    q.timed_posted = true;
    return Wake::kTimed;
  }
  return Wake::kNone;
}

// Queues an entry's text for the log thread; dropped when there is no log loop.
void Enqueue(const char* text, size_t len) {
  EntryQueue& q = Queue();
  Wake wake = Wake::kNone;
  bool queued = false;
  {
    // While a drain task is on its way the entry joins the queue: that task (or the log loop's
    // prologue) writes it, or drops it with the rest of the queue when its loop goes away first.
    std::lock_guard<std::mutex> ql(q.lock);
    if (q.timed_posted || q.now_posted) {
      wake = AppendLocked(q, text, len);
      if (wake == Wake::kNone) return;
      queued = true;
    }
  }
  std::shared_lock<std::shared_mutex> g(StateLock());
  if (!CDiskLog::m_mainLoop) {
    // The loop went away meanwhile: no task takes the flag back.
    std::lock_guard<std::mutex> ql(q.lock);
    if (wake == Wake::kNow) q.now_posted = false;
    if (wake == Wake::kTimed) q.timed_posted = false;
    return;
  }
  if (!queued) {
    std::lock_guard<std::mutex> ql(q.lock);
    wake = AppendLocked(q, text, len);
    if (wake == Wake::kNone) return;
  }
  // Outside the queue's lock: a loop that has stopped deletes the task at once, which drops the
  // queue.
  const bool now = wake == Wake::kNow;
  loglink::PostTask(CDiskLog::m_mainLoop, loglink::MakeDrainTask(now), now ? 0 : loglink::kWakeAfterMs);
}

// Writes what is queued now (on the log loop before each of its tasks, in a drain task, and in
// FlushDiskLog).  `task` is the kind of drain task that runs it, whose flag goes with the take.
void WriteQueued(Wake task) {
  EntryQueue& q = Queue();
  std::lock_guard<std::mutex> dl(DrainLock());
  // Swapped with the queue each time, so both buffers keep their capacity; only under DrainLock.
  static std::string* text = new std::string;
  static std::vector<Queued>* entries = new std::vector<Queued>;
  {
    std::lock_guard<std::mutex> ql(q.lock);
    // Entries queued from here on post a new task of this kind when they need one.
    if (task == Wake::kNow) q.now_posted = false;
    if (task == Wake::kTimed) q.timed_posted = false;
    text->swap(q.text);
    entries->swap(q.entries);
  }
  if (entries->empty()) return;
  size_t begin = 0;
  for (const Queued& e : *entries) {
    loglink::WriteEntry(text->data() + begin, e.end - begin, e.time);
    begin = e.end;
  }
  text->clear();
  entries->clear();
  // A burst that left the log thread far behind must not pin its memory.
  constexpr size_t kKeptBuffer = 1 << 20;
  if (text->capacity() > kKeptBuffer) std::string().swap(*text);
  if (entries->capacity() > kKeptBuffer / 64) std::vector<Queued>().swap(*entries);
}

void WriteQueuedNow() { WriteQueued(Wake::kNone); }

// A process that ends without stopping its log thread still writes what waits for it; defined
// after m_debug_log, so destroyed (and run) before the writer writes its held lines at exit.
struct WriteQueuedAtExit {
  ~WriteQueuedAtExit() { WriteQueuedNow(); }
} g_writeQueuedAtExit;

// The caller's working texts, kept per thread so that an entry allocates nothing once they
// have grown: the message and the line text (module tag, blank, message) in UTF-8.
struct Scratch {
  std::wstring message;
  std::string text;
  bool busy = false;
};

// Trivially destructible, so it can be read while the thread's other objects are destroyed.
thread_local bool t_scratchGone = false;

struct ScratchHolder {
  Scratch scratch;
  ~ScratchHolder() { t_scratchGone = true; }
};

thread_local ScratchHolder t_scratch;

// Lends the thread's scratch, or a fresh one when it is in use (an entry logged while another
// is being handed over, by the report batcher) or already destroyed (at thread exit).
class ScratchLease {
 public:
  ScratchLease() {
    if (!t_scratchGone && !t_scratch.scratch.busy) {
      s_ = &t_scratch.scratch;
      s_->busy = true;
    }
  }
  ~ScratchLease() {
    if (s_ == &own_) return;
    s_->busy = false;
    // One huge entry must not pin its memory to the thread.
    if (s_->message.capacity() > kKeep) std::wstring().swap(s_->message);
    if (s_->text.capacity() > kKeep) std::string().swap(s_->text);
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch* operator->() { return s_; }
  Scratch& operator*() { return *s_; }

 private:
  static constexpr size_t kKeep = 16384;
  Scratch own_;
  Scratch* s_ = &own_;
};

// Hands the entry whose message is in s.message to the batcher and the log thread.
void Submit(int line, const wchar_t* function, int level, const wchar_t* module, Scratch& s) {
  const bool report = level < 3;
  const bool write = level <= CDiskLog::m_logLevelLimit.load(std::memory_order_relaxed);
  if (!report && !write) return;

  CDiskLog::RedactSecrets(s.message);
  if (!module) module = L"";
  const size_t module_len = wcslen(module);
  if (write) {
    s.text.clear();
    logtext::AppendUtf8(s.text, module, module_len);
    s.text.push_back(' ');
    logtext::AppendUtf8(s.text, s.message.data(), s.message.size());
  }

  if (report) {
    std::shared_ptr<TavLogReportMgr> mgr;
    {
      std::shared_lock<std::shared_mutex> g(StateLock());
      mgr = CDiskLog::m_logReportMgr;
    }
    if (mgr) {
      const uint32_t thread = loglink::ThreadId();
      const uint32_t tick = loglink::TickCount();
      const int64_t now = static_cast<int64_t>(::time(nullptr));
      // May log an entry of its own (on a scratch of its own): it goes before this one.
      mgr->AddLogWith([&](tagLogObjEx& rec) {
        rec.kind = 48;
        rec.level = level;
        rec.line = line;
        rec.thread = thread;
        rec.tick = tick;
        rec.time = now;
        std::fill(std::begin(rec.reserved), std::end(rec.reserved), 0);
        rec.message.assign(s.message);
        rec.module.assign(module, module_len);
        rec.file.clear();
        rec.function.assign(function ? function : L"");
      });
    }
  }
  if (write) Enqueue(s.text.data(), s.text.size());
}

}  // namespace

namespace loglink {

void DrainEntries(bool now) { WriteQueued(now ? Wake::kNow : Wake::kTimed); }

void DropEntries() {
  EntryQueue& q = Queue();
  std::lock_guard<std::mutex> ql(q.lock);
  q.text.clear();
  q.entries.clear();
  q.timed_posted = false;
  q.now_posted = false;
}

}  // namespace loglink

void CDiskLog::LogThreadSafe(const wchar_t* file, int line, const wchar_t* function, int level,
                             const wchar_t* module, const wchar_t* format, ...) {
  (void)file;  // the record leaves the source file empty; the line does not show it
  // An entry that is neither written nor reported needs no message.
  if (level >= 3 && level > m_logLevelLimit.load(std::memory_order_relaxed)) return;
  ScratchLease s;
  va_list ap;
  va_start(ap, format);
  logtext::FormatInto(s->message, format, ap);
  va_end(ap);
  Submit(line, function, level, module, *s);
}

void CDiskLog::LogThreadSafeNonVA(const wchar_t* file, int line, const wchar_t* function, int level,
                                  const wchar_t* module, const wchar_t* message) {
  (void)file;
  if (level >= 3 && level > m_logLevelLimit.load(std::memory_order_relaxed)) return;
  ScratchLease s;
  s->message.clear();
  if (message) {
    // As long a message as a formatted one, no longer.
    const size_t n = wcsnlen(message, logtext::kMaxLogChars + 1);
    s->message.assign(message, std::min(n, logtext::kMaxLogChars));
    if (n > logtext::kMaxLogChars) s->message.append(L" [...]");
  }
  Submit(line, function, level, module, *s);
}

// ---- scope tracer --------------------------------------------------------------------

CDiskLog::LogMethodThreadSafe::LogMethodThreadSafe(const wchar_t* file, int line,
                                                   const wchar_t* function, int level,
                                                   const wchar_t* module)
    : function_(function ? function : L"") {
  (void)file;
  (void)line;
  if (level > m_logLevelLimit.load(std::memory_order_relaxed)) return;
  const std::wstring mod = module ? module : L"";
  leave_ = new loglink::LogEntry(loglink::MakeEntry(mod, L"Leave - " + function_));
  const loglink::LogEntry enter = loglink::MakeEntry(mod, L"Enter - " + function_);
  Enqueue(enter.text.data(), enter.text.size());
}

CDiskLog::LogMethodThreadSafe::~LogMethodThreadSafe() {
  if (!leave_) return;
  Enqueue(leave_->text.data(), leave_->text.size());
  delete leave_;
}

// ---- secrets and text ----------------------------------------------------------------

std::wstring CDiskLog::MaskSecret(const std::wstring& secret) {
  return secret.empty() ? std::wstring() : std::wstring(kMask);
}

std::string CDiskLog::MaskSecret(const std::string& secret) {
  return secret.empty() ? std::string() : std::string("***");
}

void CDiskLog::RedactSecrets(std::wstring& m) {
  // Only the text around a separator matters: jump from one to the next.
  auto find = [&m](wchar_t c, size_t from) {
    if (from >= m.size()) return std::wstring::npos;
    const wchar_t* p = wmemchr(m.data() + from, c, m.size() - from);
    return p ? static_cast<size_t>(p - m.data()) : std::wstring::npos;
  };
  size_t next_eq = find(L'=', 0);
  size_t next_colon = find(L':', 0);
  size_t i = 0;
  for (;;) {
    if (next_eq != std::wstring::npos && next_eq < i) next_eq = find(L'=', i);
    if (next_colon != std::wstring::npos && next_colon < i) next_colon = find(L':', i);
    i = std::min(next_eq, next_colon);
    if (i == std::wstring::npos) break;
    // The field name ends before the separator, after blanks and a closing quote.
    size_t e = i;
    while (e > 0 && (m[e - 1] == L' ' || m[e - 1] == L'\t')) --e;
    if (e > 0 && (m[e - 1] == L'"' || m[e - 1] == L'\'')) --e;
    size_t b = e;
    while (b > 0 && IsNameChar(m[b - 1])) --b;
    if (b == e || e - b > 40) {
      ++i;
      continue;
    }
    std::wstring name;
    name.reserve(e - b);
    for (size_t k = b; k < e; ++k) name.push_back(m[k] == L'-' ? L'_' : std::towlower(m[k]));
    if (!IsSecretName(name)) {
      ++i;
      continue;
    }
    // The value: a quoted text, or everything up to a delimiter.
    size_t v = i + 1;
    while (v < m.size() && (m[v] == L' ' || m[v] == L'\t')) ++v;
    size_t vb, ve;
    if (v < m.size() && (m[v] == L'"' || m[v] == L'\'')) {
      wchar_t q = m[v];
      vb = v + 1;
      ve = m.find(q, vb);
      if (ve == std::wstring::npos) ve = m.size();
    } else {
      vb = v;
      ve = vb;
      // "Authorization: Bearer xyz": a scheme word is followed by the credential itself.
      while (ve < m.size() && !EndsValue(m[ve])) ++ve;
      if ((name == L"authorization") && ve < m.size() && m[ve] == L' ') {
        ++ve;
        while (ve < m.size() && !EndsValue(m[ve])) ++ve;
      }
    }
    if (ve > vb && m.compare(vb, ve - vb, kMask) != 0) {
      m.replace(vb, ve - vb, kMask);
      ve = vb + wcslen(kMask);
      // The text after the value moved.
      next_eq = find(L'=', ve);
      next_colon = find(L':', ve);
    }
    i = ve;
  }
}

std::wstring CDiskLog::Widen(const char* text) {
  if (!text) return std::wstring();
  return logtext::FromUtf8(text, strlen(text));
}

const std::wstring* CDiskLog::WidenKept(const char* text) {
  return new std::wstring(Widen(text));  // never deleted
}

}  // namespace VurUrar
