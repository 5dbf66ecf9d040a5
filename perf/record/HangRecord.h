#pragma once
// Hang records: one folder per hang under the records root ("<log folder>/TavlenPerf/"), left by
// the hang monitor and uploaded and removed by the probe.  The folder's name carries everything
// the upload sends besides the dump itself:
//
//   <mark flag 0|1><uin>_<version>_<seconds since 1970, low 32 bits><tick count, 8 hex>_<µs>#
//   112_1.2.3_50a1b2c3d_350#    flag 1, uin 12, version 1.2.3, clock 5 s, tick 0x0a1b2c3d,
//                               a work item of 350 microseconds
//
// The folder holds the minidump "hung.dmp" once the probe has written it.
#include <cstdint>
#include <string>

namespace perf {

// Names that the probe takes for records (a shell-style match).
extern const char kRecordPattern[];  // "*_*_*_*#"
extern const char kDumpFileName[];   // "hung.dmp"
// Room of the name buffer the monitor formats into, terminator included.
constexpr size_t kRecordNameCapacity = 260;

struct RecordName {
  int32_t markFlag = 0;  // written as one digit: non-zero gives "1"
  int64_t uin = 0;
  std::string version;      // "%d.%d.%d"
  uint32_t seconds = 0;     // wall clock, seconds since 1970, low 32 bits
  uint32_t ticks = 0;       // monotonic milliseconds, low 32 bits
  uint64_t durationUs = 0;  // end minus begin
};

// The folder name of a record; empty when it would not fit kRecordNameCapacity.
std::string FormatRecordName(const RecordName& record);

// What the upload reads back from a folder name.
struct RecordFields {
  int markFlag = 0;  // read and not used further
  uint64_t uin = 0;  // sent as a signed number, so "-5" comes back as -5
  std::string version;
  uint32_t hangTimeUs = 0;  // durations past 32 bits read as 4294967295
};

// True when name has the shape of kRecordPattern.
bool MatchesRecordPattern(const std::string& name);
// Reads the fields of a name that matches kRecordPattern; false for any other name.
bool ParseRecordName(const std::string& name, RecordFields* fields);

}  // namespace perf
