#pragma once
// CFileUploader: the probe's upload mode.  Two timers drive it:
//
//   upload timer (256), every upload interval: post the next record, if any
//   quit timer (257), after the quit interval: the end; each handled record starts it afresh
//
// so the program lives while there is work and ends a quit interval after the last record.  A
// record is posted as a multipart form to the report URL (https only, the peer verified):
//
//   "upload_file_minidump"     the record's "hung.dmp" (an empty part when there is none)
//   "sentry[release]"          the version from the record's name
//   "sentry[tags][uin]"        the uin, signed decimal
//   "sentry[tags][thread]"     the watched thread id
//   "sentry[tags][hung_time]"  the duration from the record's name, microseconds
//
// A post is tried up to 3 times with 2000 ms after each failure.  A posted record is removed; a
// record that fails (or cannot be removed) is skipped for the rest of this run and tried again by
// the next run.  One thread; every wait goes through the injected clock.
#include <cstdint>
#include <set>
#include <string>

#include "perf/probe/ProbeClock.h"
#include "perf/probe/ProbeOptions.h"
#include "perf/record/HangRecord.h"

namespace perf {
namespace probe {

constexpr int kUploadTimer = 256;
constexpr int kQuitTimer = 257;
constexpr int kPostAttempts = 3;
constexpr int64_t kRetryWaitMs = 2000;
constexpr int64_t kStartDelayMs = 30000;

class CFileUploader {
 public:
  // recordsRoot ends with '/'.
  CFileUploader(const ProbeOptions& options, std::string recordsRoot, ProbeClock& clock);

  // Runs both timers (after the start delay when asked for) until the quit timer fires.
  void Run();

  // Handles the first record that is not skipped; false when there was none.
  bool UploadNextRecord();
  // Posts one record's dump and fields; true when the endpoint took it.
  bool UploadFile(const std::string& dumpFile, const RecordFields& fields);

  const std::set<std::string>& SkipSet() const { return m_skip; }

 private:
  int64_t m_uploadIntervalMs;
  int64_t m_quitIntervalMs;
  int32_t m_threadId;
  std::string m_url;
  bool m_delay;
  std::string m_recordsRoot;
  ProbeClock& m_clock;
  std::set<std::string> m_skip;
};

}  // namespace probe
}  // namespace perf
