/*
 * Converts a hang's data to a folder name and back, so the name is the only store for these
 * values. FormatRecordName and ParseRecordName must change together, along with the pattern that
 * decides which folders count as records. Seconds and ticks are written but not read back.
 */
#include "perf/record/HangRecord.h"

#include <fnmatch.h>

#include <cinttypes>
#include <cstdio>

namespace perf {

const char kRecordPattern[] = "*_*_*_*#";
const char kDumpFileName[] = "hung.dmp";

std::string FormatRecordName(const RecordName& r) {
  char name[kRecordNameCapacity];
  int n = snprintf(name, sizeof(name), "%u%" PRId64 "_%s_%u%08x_%" PRIu64 "#", r.markFlag ? 1u : 0u,
                   r.uin, r.version.c_str(), r.seconds, r.ticks, r.durationUs);
  // snprintf returns the full length needed, so 260 or more means a cut name, which would have
  // lost its closing '#'.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) return std::string();
  return std::string(name, n);
}

bool MatchesRecordPattern(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos &&
         fnmatch(kRecordPattern, name.c_str(), 0) == 0;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits from pos with an optional '-', wrapping like the C runtime's unsigned reading.
uint64_t ReadUnsigned64(const std::string& text, size_t pos) {
  bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  uint64_t value = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos)
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
  // "-5" gives 18446744073709551611, which is -5 again when read as signed.
  return negative ? 0 - value : value;
}

// Decimal digits from pos; a value past 32 bits saturates.
uint32_t ReadSaturated32(const std::string& text, size_t pos) {
  uint64_t value = 0;
  for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
    value = value * 10 + static_cast<uint64_t>(text[pos] - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

bool ParseRecordName(const std::string& name, RecordFields* fields) {
  if (!MatchesRecordPattern(name)) return false;
  // The pattern guarantees three underscores. In "112_1.2.3_50a1b2c3d_350#" they are at 3, 9 and
  // 19, so the version is the 5 characters from 4.
  size_t first = name.find('_');
  size_t second = name.find('_', first + 1);
  size_t last = name.rfind('_');
  fields->markFlag = name[0] - '0';
  fields->uin = ReadUnsigned64(name, 1);
  fields->version = name.substr(first + 1, second - first - 1);
  fields->hangTimeUs = ReadSaturated32(name, last + 1);
  return true;
}

}  // namespace perf
