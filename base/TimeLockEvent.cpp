/*
 * Gives a clock value with microsecond storage and millisecond arithmetic, plus locks, events and
 * circular lists. Readings come from the system clock as FILETIME, so they can jump when that
 * clock is set. CAutoLock locks the mutex inside a CLock for its own scope, and copied events hold
 * separate handles to one event. The list functions need a head that InitializeListHead has linked
 * to itself.
 */
#include "base/TimeLockEvent.h"

#include <time.h>

#include <limits>

#include "platform/win/clock.h"
#include "platform/win/event.h"

namespace VurUrar {

// ---- Time

Time Time::Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  Time t;
  t.FromFileTime(ft);
  return t;
}

void Time::FromFileTime(const FILETIME& ft) { m_value = winplat::FileTimeToInt64(ft) / 10; }

FILETIME Time::ToFileTime() const { return winplat::Int64ToFileTime(m_value * 10); }

// Subtracts the span from 1601 to 1970 in 100-nanosecond units, then divides down to milliseconds,
// dropping the fraction. The null time therefore gives -11644473600000, not 0.
int64_t Time::ToUtcTime() const { return (m_value * 10 - 116444736000000000LL) / 10000; }

void Time::FromUtcTime(int64_t milliseconds) {
  m_value = milliseconds * ms_microsecondsPerMillisecond + ms_microsecondsOffset;
}

Time Time::operator+(int milliseconds) const {
  return Time(m_value + static_cast<int64_t>(milliseconds) * ms_microsecondsPerMillisecond);
}

Time Time::operator-(int milliseconds) const {
  return Time(m_value - static_cast<int64_t>(milliseconds) * ms_microsecondsPerMillisecond);
}

Time& Time::operator+=(int milliseconds) {
  m_value += static_cast<int64_t>(milliseconds) * ms_microsecondsPerMillisecond;
  return *this;
}

Time& Time::operator-=(int milliseconds) {
  m_value -= static_cast<int64_t>(milliseconds) * ms_microsecondsPerMillisecond;
  return *this;
}

int Time::operator-(const Time& other) const {
  int64_t ms = (m_value - other.m_value) / ms_microsecondsPerMillisecond;
  // Times 30 days apart differ by 2592000000 ms, more than an int holds, so the result is capped
  // at 2147483647 instead of wrapping to a negative number.
  if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (ms < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(ms);
}

// ---- CLock

CLock::CLock() = default;
CLock::~CLock() = default;
void CLock::Lock() { m_cs.lock(); }
void CLock::Unlock() { m_cs.unlock(); }

// Keeps a pointer to the mutex, so the CLock must outlive this holder.
CAutoLock::CAutoLock(CLock& lock) : m_cs(&lock.m_cs) { m_cs->lock(); }
CAutoLock::~CAutoLock() { m_cs->unlock(); }

// ---- CWaitableEvent

CWaitableEvent::CWaitableEvent(int manualReset, int initiallySignalled)
    : m_handle(CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE,
                            nullptr)) {}

CWaitableEvent::CWaitableEvent(const CWaitableEvent& other)
    : m_handle(winplat::DuplicateHandleRef(other.m_handle)) {}

CWaitableEvent& CWaitableEvent::operator=(const CWaitableEvent& other) {
  if (this != &other) {
    HANDLE h = winplat::DuplicateHandleRef(other.m_handle);
    if (m_handle != nullptr) CloseHandle(m_handle);
    m_handle = h;
  }
  return *this;
}

CWaitableEvent::~CWaitableEvent() {
  if (m_handle != nullptr) CloseHandle(m_handle);
}

void CWaitableEvent::Signal() { SetEvent(m_handle); }
void CWaitableEvent::Reset() { ResetEvent(m_handle); }

int CWaitableEvent::Wait() {
  return WaitForSingleObject(m_handle, INFINITE) == WAIT_OBJECT_0 ? 1 : 0;
}

int CWaitableEvent::TimedWait(int milliseconds) {
  // A negative time polls without blocking. Cast directly, -1 would become 0xFFFFFFFF, which is
  // INFINITE.
  DWORD ms = milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds);
  return WaitForSingleObject(m_handle, ms) == WAIT_OBJECT_0 ? 1 : 0;
}

// ---- ListEntry

namespace ListEntry {

void InitializeListHead(LIST_ENTRY* head) {
  if (head == nullptr) return;
  head->Flink = head->Blink = head;
}

void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  if (head == nullptr || entry == nullptr) return;
  LIST_ENTRY* first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  // In an empty list first is head itself, so this sets head->Blink and the entry becomes both
  // first and last.
  first->Blink = entry;
  head->Flink = entry;
}

void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  if (head == nullptr || entry == nullptr) return;
  LIST_ENTRY* last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}

int IsListEmpty(LIST_ENTRY* head) { return head == nullptr || head->Flink == head ? 1 : 0; }

// Returns 1 when the list is empty afterwards. With A and B linked, removing A finds next B and
// prev head, giving 0; removing B then finds head on both sides, giving 1.
int RemoveEntryList(LIST_ENTRY* entry) {
  if (entry == nullptr || entry->Flink == entry) return 1;
  LIST_ENTRY* next = entry->Flink;
  LIST_ENTRY* prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  // A self-linked entry makes a repeated removal return early at the check above.
  entry->Flink = entry->Blink = entry;
  return next == prev ? 1 : 0;
}

LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  if (head == nullptr) return nullptr;
  LIST_ENTRY* e = head->Flink;
  // An empty list yields head, not null, so a loop that drains the list must stop on head.
  if (e == head) return head;
  RemoveEntryList(e);
  return e;
}

LIST_ENTRY* RemoveTailList(LIST_ENTRY* head) {
  if (head == nullptr) return nullptr;
  LIST_ENTRY* e = head->Blink;
  if (e == head) return head;
  RemoveEntryList(e);
  return e;
}

}  // namespace ListEntry

int gettimeofday(struct timeval* tv, void*) {
  if (tv == nullptr) return 0;
  SYSTEMTIME st;
  GetLocalTime(&st);
  struct tm tmv = {};
  tmv.tm_year = st.wYear - 1900;
  tmv.tm_mon = st.wMonth - 1;
  tmv.tm_mday = st.wDay;
  tmv.tm_hour = st.wHour;
  tmv.tm_min = st.wMinute;
  tmv.tm_sec = st.wSecond;
  // -1 leaves it to mktime to decide whether daylight saving applies to this local time.
  tmv.tm_isdst = -1;
  tv->tv_sec = mktime(&tmv);
  tv->tv_usec = st.wMilliseconds * 1000;
  return 0;
}

}  // namespace VurUrar
