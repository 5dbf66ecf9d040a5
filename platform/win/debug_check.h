#pragma once
// Debug-only checks of the conditions a function relies on but does not test in a release
// build: which thread may call it, reference counts, the order of writes.  A failed check
// prints the condition with its file and line and aborts, so a test run under the sanitizers
// stops at the broken invariant rather than at its consequences.  With NDEBUG the condition is
// not evaluated (keep it free of side effects).
//
//   TAVLEN_DCHECK(m_ownerThread == GetCurrentThreadId());
//   TAVLEN_DCHECK(p->nRef > 0);
#include <cstdio>
#include <cstdlib>

namespace winplat {

[[noreturn]] inline void DebugCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: debug check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace winplat

#ifdef NDEBUG
#define TAVLEN_DCHECK(condition) \
  do {                           \
    if (false && (condition)) {  \
    }                            \
  } while (0)
#else
#define TAVLEN_DCHECK(condition)                                                   \
  do {                                                                             \
    if (!(condition)) ::winplat::DebugCheckFailed(#condition, __FILE__, __LINE__); \
  } while (0)
#endif

// True in builds whose TAVLEN_DCHECKs run: state that only a check reads is kept under it.
#ifdef NDEBUG
#define TAVLEN_DCHECK_IS_ON 0
#else
#define TAVLEN_DCHECK_IS_ON 1
#endif
