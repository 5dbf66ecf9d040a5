// Assertions and the library log into the common log; the language id; the crash-reporter stubs.
#include "platform/zentcommon/ZentDiag.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/DiskLog.h"
#include "platform/win/codepage.h"
#include "platform/zentcommon/ZentString.h"

namespace {
// Atomic because the observer may be set on one thread while an assertion fires on another; null
// means nobody listens.
std::atomic<ZentAssertObserver> g_assertObserver{nullptr};
}

void ZentAssert(const char* expression, const char* file, int line) {
  std::wstring text = L"assertion failed: " + winplat::Utf8ToWide(expression ? expression : "");
  std::wstring where = winplat::Utf8ToWide(file ? file : "");
  // The text goes in as an argument of %ls and not as the format, so an expression such as a % b
  // == 0 is logged literally.
  VurUrar::CDiskLog::LogThreadSafe(where.c_str(), line, L"ZentAssert", 1, L"ZentAssert", L"%ls",
                                   text.c_str());
  // One load serves both the test and the call, so a reset to null in between cannot cause a call
  // through null.
  if (ZentAssertObserver observer = g_assertObserver.load()) observer(expression, file, line);
}

void ZentAssert(const wchar_t* expression, const wchar_t* file, int line) {
  // The converted strings last only until this call returns, so an observer that keeps them must
  // copy them.
  ZentAssert(winplat::WideToUtf8(expression ? expression : L"").c_str(),
             winplat::WideToUtf8(file ? file : L"").c_str(), line);
}

void ZentSetAssertObserverForTesting(ZentAssertObserver observer) { g_assertObserver = observer; }

// Levels below 3 pass whatever the limit: with a limit of 1, a level 2 line is still formatted and
// a level 3 line is dropped.
void ZentLog_DoZentLogVW(const wchar_t* file, int line, const wchar_t* function, int level,
                         const wchar_t* module, const wchar_t* format, ...) {
  // A line the log neither writes nor reports is not formatted at all (as the log itself does).
  if (level >= 3 && level > VurUrar::CDiskLog::m_logLevelLimit.load(std::memory_order_relaxed))
    return;
  CZentStringW text;
  va_list args;
  va_start(args, format);
  text.FormatV(format ? format : L"", args);
  va_end(args);
  VurUrar::CDiskLog::LogThreadSafeNonVA(file ? file : L"", line, function ? function : L"", level,
                                        module ? module : L"Common", text.GetString());
}

namespace ZentBugReport {

BOOL InitBugReport(const char*, const char*, const wchar_t*, const char*, int, int, int, int, int,
                   DWORD, DWORD, uintptr_t) {
  // Reports success without using any argument.
  return TRUE;
}
void UninitBugReport() {}

namespace {
std::atomic<uint64_t> g_reportUin{0};
}  // namespace

void SetBugReportUin(uint64_t uin, DWORD) { g_reportUin = uin; }
uint64_t GetBugReportUin() { return g_reportUin.load(); }

}  // namespace ZentBugReport

namespace ZentI18N {

DWORD GetLCID() {
  const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string lang;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset. The first non-empty one decides, even if no row matches
    // it: LC_ALL=C gives 2052 although LANG is en_US.
    if (value && *value) {
      lang = value;
      break;
    }
  }
  struct Row {
    const char* prefix;
    DWORD lcid;
  };
  // The first matching prefix wins, so zh must follow zh_TW and zh_HK; placed first, it would turn
  // zh_TW.UTF-8 into 2052 instead of 1028.
  static const Row kRows[] = {{"zh_TW", 1028}, {"zh_HK", 3076}, {"zh", 2052},
                              {"en", 1033},    {"ja", 1041},    {"ko", 1042}};
  for (const Row& row : kRows) {
    if (lang.compare(0, std::strlen(row.prefix), row.prefix) == 0) return row.lcid;
  }
  return 2052;
}

}  // namespace ZentI18N
