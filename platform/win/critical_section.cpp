/*
 * Builds a re-enterable lock from a plain mutex by keeping the holder's thread id and entry count
 * beside it. Entering compares the owner with the caller first and touches the mutex only when
 * they differ; leaving unlocks it when the count reaches zero.
 */
#include "platform/win/critical_section.h"

#include "platform/win/thread_name.h"

void InitializeCriticalSection(CRITICAL_SECTION* section) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&section->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  section->owner.store(0, std::memory_order_relaxed);
  section->depth = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD) {
  InitializeCriticalSection(section);
  return TRUE;
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  const DWORD self = GetCurrentThreadId();
  // Only the holder can find its own id here, so a relaxed read decides re-entry.
  if (section->owner.load(std::memory_order_relaxed) == self) {
    ++section->depth;
    return;
  }
  pthread_mutex_lock(&section->mutex);
  section->owner.store(self, std::memory_order_relaxed);
  section->depth = 1;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) {
  const DWORD self = GetCurrentThreadId();
  // Checked before the trylock, which would report the mutex busy even to the thread that holds
  // it.
  if (section->owner.load(std::memory_order_relaxed) == self) {
    ++section->depth;
    return TRUE;
  }
  if (pthread_mutex_trylock(&section->mutex) != 0) return FALSE;
  section->owner.store(self, std::memory_order_relaxed);
  section->depth = 1;
  return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  // depth needs no atomic, since only the holder changes it.
  if (--section->depth > 0) return;
  // Cleared while the mutex is still held; after the unlock, this store could wipe out the next
  // holder's id.
  section->owner.store(0, std::memory_order_relaxed);
  pthread_mutex_unlock(&section->mutex);
}

void DeleteCriticalSection(CRITICAL_SECTION* section) { pthread_mutex_destroy(&section->mutex); }
