#pragma once
// Critical sections: a lock of one process that the holding thread may enter again, and that
// spins for a while on contention before it sleeps (an adaptive mutex underneath, with the
// owner and the depth kept beside it).
#include <pthread.h>

#include <atomic>

#include "platform/win/win_types.h"

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
  std::atomic<DWORD> owner;  // thread id of the holder, 0 when free
  LONG depth;                // entries of the holder
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;

void InitializeCriticalSection(CRITICAL_SECTION* section);
// The spin count is the system's own (glibc's adaptive spinning); it is accepted and ignored.
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
void EnterCriticalSection(CRITICAL_SECTION* section);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
