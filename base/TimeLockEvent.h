#pragma once
// Small value and synchronisation types: the time value in which loops schedule delayed tasks,
// the recursive lock and its scoped holder, a waitable event, the intrusive list functions, and a
// gettimeofday for code written against that call.
#include <cstdint>
#include <mutex>

#include "base/base_export.h"
#include "platform/win/clock.h"  // struct timeval
#include "platform/win/win_types.h"

namespace VurUrar {

// Microseconds since 1601-01-01 00:00 UTC; 0 means "no time".
class TAVLEN_BASE_EXPORT Time {
 public:
  static const int64_t ms_microsecondsOffset = 11644473600000000LL;
  static const int64_t ms_microsecondsPerMillisecond = 1000;
  static const int64_t ms_microsecondsPerSecond = 1000000;
  static const int64_t ms_millisecondsPerSecond = 1000;

  Time(int64_t microseconds = 0) : m_value(microseconds) {}  // NOLINT: implicit by design
  Time& operator=(const Time& other) = default;
  Time(const Time& other) = default;

  static Time Now();

  void FromFileTime(const FILETIME& ft);
  FILETIME ToFileTime() const;
  // Milliseconds since 1970-01-01 UTC.
  int64_t ToUtcTime() const;
  // Sets the value from milliseconds since 1970-01-01 UTC (the inverse of ToUtcTime).
  void FromUtcTime(int64_t milliseconds);
  // The same as ToUtcTime: milliseconds since 1970, not the stored microseconds.
  operator int64_t() const { return ToUtcTime(); }
  int64_t ToInternalValue() const { return m_value; }

  int IsNull() const { return m_value == 0 ? 1 : 0; }

  int operator==(const Time& o) const { return m_value == o.m_value; }
  int operator!=(const Time& o) const { return m_value != o.m_value; }
  int operator<(const Time& o) const { return m_value < o.m_value; }
  int operator<=(const Time& o) const { return m_value <= o.m_value; }
  int operator>(const Time& o) const { return m_value > o.m_value; }
  int operator>=(const Time& o) const { return m_value >= o.m_value; }

  Time operator+(int milliseconds) const;
  Time operator-(int milliseconds) const;
  Time& operator+=(int milliseconds);
  Time& operator-=(int milliseconds);
  // Milliseconds from other to this, truncated toward zero, capped at 2147483647 (and, below,
  // at -2147483648).
  int operator-(const Time& other) const;

 private:
  int64_t m_value;
};

// A critical section: recursive for the thread that holds it.
class TAVLEN_BASE_EXPORT CLock {
 public:
  CLock();
  ~CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;
  void Lock();
  void Unlock();

 private:
  friend class CAutoLock;
  std::recursive_mutex m_cs;
};

class TAVLEN_BASE_EXPORT CAutoLock {
 public:
  explicit CAutoLock(CLock& lock);
  ~CAutoLock();
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  std::recursive_mutex* m_cs;
};

// An unnamed event (platform/win/event.h).  Copy assignment shares the other's event.
class TAVLEN_BASE_EXPORT CWaitableEvent {
 public:
  explicit CWaitableEvent(int manualReset = 0, int initiallySignalled = 0);
  CWaitableEvent(const CWaitableEvent& other);
  CWaitableEvent& operator=(const CWaitableEvent& other);
  ~CWaitableEvent();

  void Signal();
  void Reset();
  // 1 when signalled, 0 when the wait failed.
  int Wait();
  // 1 when signalled within the time, 0 on timeout or failure.
  int TimedWait(int milliseconds);
  HANDLE GetHandle() const { return m_handle; }

 private:
  HANDLE m_handle;
};

// Functions over circular LIST_ENTRY lists with a head record.
namespace ListEntry {
TAVLEN_BASE_EXPORT void InitializeListHead(LIST_ENTRY* head);
TAVLEN_BASE_EXPORT void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry);
TAVLEN_BASE_EXPORT void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry);
TAVLEN_BASE_EXPORT int IsListEmpty(LIST_ENTRY* head);
TAVLEN_BASE_EXPORT int RemoveEntryList(LIST_ENTRY* entry);
TAVLEN_BASE_EXPORT LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head);
TAVLEN_BASE_EXPORT LIST_ENTRY* RemoveTailList(LIST_ENTRY* head);
}  // namespace ListEntry

// Local wall-clock time to one millisecond; always 0.
TAVLEN_BASE_EXPORT int gettimeofday(struct timeval* tv, void* tz);

}  // namespace VurUrar
