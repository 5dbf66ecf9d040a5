#pragma once
// Calendar time and spans: CZentTime is a point in time (seconds since 1970-01-01 UTC, as built
// from a FILETIME), CZentTimeSpan a signed difference in seconds.
#include <cstdint>

#include "platform/win/win_types.h"

class CZentTimeSpan {
 public:
  CZentTimeSpan() = default;
  explicit CZentTimeSpan(int64_t seconds) : m_seconds(seconds) {}
  CZentTimeSpan(int64_t days, int hours, int minutes, int seconds)
      : m_seconds(((days * 24 + hours) * 60 + minutes) * 60 + seconds) {}
  // Whole units, truncated toward zero.
  int64_t GetDays() const { return m_seconds / 86400; }
  int64_t GetTotalHours() const { return m_seconds / 3600; }
  int GetHours() const { return static_cast<int>(GetTotalHours() - GetDays() * 24); }
  int64_t GetTotalMinutes() const { return m_seconds / 60; }
  int64_t GetTotalSeconds() const { return m_seconds; }

 private:
  int64_t m_seconds = 0;
};

class CZentTime {
 public:
  CZentTime() = default;
  explicit CZentTime(int64_t unixSeconds) : m_seconds(unixSeconds) {}
  // dst is accepted for the familiar signature; a FILETIME is UTC and needs no such decision.
  explicit CZentTime(const FILETIME& fileTime, int dst = -1);
  // The current time.
  static CZentTime GetTickCount();
  int64_t GetTime() const { return m_seconds; }

  friend CZentTimeSpan operator-(const CZentTime& a, const CZentTime& b) {
    return CZentTimeSpan(a.m_seconds - b.m_seconds);
  }
  friend bool operator<(const CZentTime& a, const CZentTime& b) {
    return a.m_seconds < b.m_seconds;
  }

 private:
  int64_t m_seconds = 0;
};
