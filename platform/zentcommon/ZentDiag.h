#pragma once
// Diagnostics of the UI process: the library's own log call and assertions, both into the
// common log (CDiskLog), and the crash reporter, which does nothing here.
//
// ZentAssert reports a condition that a working toolkit never produces: it logs at level 1
// (module "ZentAssert") and returns, so the caller goes on with its error result.
#include <cstdint>

#include "platform/win/win_types.h"

void ZentAssert(const char* expression, const char* file, int line);
void ZentAssert(const wchar_t* expression, const wchar_t* file, int line);
#define ZENT_ASSERT(condition) ((condition) ? (void)0 : ZentAssert(#condition, __FILE__, __LINE__))

// level 1 (most important) to 3; a printf format (glibc: "%ls" for wide text) and its arguments.
void ZentLog_DoZentLogVW(const wchar_t* file, int line, const wchar_t* function, int level,
                         const wchar_t* module, const wchar_t* format, ...);

// The test hook: every ZentAssert reaches it too (null: none).
typedef void (*ZentAssertObserver)(const char* expression, const char* file, int line);
void ZentSetAssertObserverForTesting(ZentAssertObserver observer);

namespace ZentBugReport {
// The crash reporter is not part of this platform: these succeed and send nothing.  The account
// a report would name is kept (GetBugReportUin), for the day a reporter comes.
BOOL InitBugReport(const char* product, const char* module, const wchar_t* path, const char* exe,
                   int major, int minor, int build, int a, int b, DWORD lcid, DWORD flags,
                   uintptr_t callback);
void UninitBugReport();
void SetBugReportUin(uint64_t uin, DWORD reserved);
uint64_t GetBugReportUin();
}  // namespace ZentBugReport

namespace ZentI18N {
// The language of the UI as a Windows language id, from LC_ALL, LC_MESSAGES or LANG:
// zh_CN 2052, zh_TW 1028, zh_HK 3076, en 1033, ja 1041, ko 1042; anything else (and "C") 2052,
// the language the UI's texts are written in.
DWORD GetLCID();
}  // namespace ZentI18N
