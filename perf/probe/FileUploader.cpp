/*
 * Sends hang records from a folder tree to a report URL, one record per upload tick, and ends when
 * a quit interval passes without a record being handled. Run keeps both deadlines and calls
 * UploadNextRecord, which picks a folder and hands its dump to UploadFile. The skip set carries
 * failures from one tick to the next, so a bad record can't hold up those behind it.
 */
#include "perf/probe/FileUploader.h"

#include <strings.h>

#include <algorithm>
#include <utility>

#include "TavlenFetch/TavlenFetch.h"
#include "perf/probe/RecordFiles.h"
#include "platform/win/codepage.h"

namespace perf {
namespace probe {

namespace {

// A timer period as the window system takes it: unsigned, at least 10 ms, at most 2^31-1 ms.
int64_t TimerPeriod(int32_t ms) {
  // A negative setting wraps to a huge unsigned value and ends at the upper cap: -1 gives
  // 2147483647, while 0 gives 10. The result is never zero, which the division in Run relies on.
  uint32_t period = static_cast<uint32_t>(ms);
  return std::min<int64_t>(std::max<uint32_t>(period, 10u), 0x7fffffff);
}

bool IsHttps(const std::string& url) { return strncasecmp(url.c_str(), "https://", 8) == 0; }

}  // namespace

CFileUploader::CFileUploader(const ProbeOptions& options, std::string recordsRoot,
                             ProbeClock& clock)
    : m_uploadIntervalMs(TimerPeriod(options.uploadIntervalMs)),
      m_quitIntervalMs(TimerPeriod(options.quitIntervalMs)),
      m_threadId(options.threadId),
      m_url(options.uploadUrl),
      m_delay(options.delay),
      m_recordsRoot(std::move(recordsRoot)),
      m_clock(clock) {}

void CFileUploader::Run() {
  int64_t now = m_clock.NowMs();
  int64_t uploadDue = now + m_uploadIntervalMs;
  int64_t quitDue = now + m_quitIntervalMs;
  // The timers run already: what falls due meanwhile is handled right after.
  if (m_delay) m_clock.SleepMs(kStartDelayMs);
  while (true) {
    now = m_clock.NowMs();
    int64_t next = std::min(uploadDue, quitDue);
    if (next > now) {
      // If the sleep ends early, neither deadline matches and the loop computes the wait again.
      m_clock.SleepMs(next - now);
      now = m_clock.NowMs();
    }
    // Uploads go before the quit check, so when both are due a handled record still postpones the
    // end.
    if (uploadDue <= now) {
      bool handled = UploadNextRecord();
      // With a deadline of 5000, an interval of 1000 and the time now 7300, the next deadline is
      // 8000.
      now = m_clock.NowMs();
      // Ticks missed during a long upload come as one.
      uploadDue += ((now - uploadDue) / m_uploadIntervalMs + 1) * m_uploadIntervalMs;
      if (handled) quitDue = now + m_quitIntervalMs;
    }
    if (quitDue <= now) return;
  }
}

bool CFileUploader::UploadNextRecord() {
  for (const std::string& name : ListRecordFolders(m_recordsRoot)) {
    RecordFields fields;
    if (m_skip.count(name) || !ParseRecordName(name, &fields)) continue;
    std::string folder = m_recordsRoot + name;
    std::string dump = folder + "/" + kDumpFileName;
    // The order matters: the dump is deleted only after a successful post, and the folder only
    // after the dump.
    if (UploadFile(dump, fields) && RemoveFile(dump) && DeleteDirectory(folder)) return true;
    m_skip.insert(name);
    // A failed record counts as handled too, so it also restarts the quit interval.
    return true;
  }
  return false;
}

bool CFileUploader::UploadFile(const std::string& dumpFile, const RecordFields& fields) {
  if (!IsHttps(m_url)) return false;
  ZENTHTTPFORM form = ZentCreateForm();
  ZentFormAddFile(form, "upload_file_minidump", winplat::Utf8ToWide(dumpFile).c_str());
  ZentFormAddValue(form, "sentry[release]", fields.version.c_str());
  ZentFormAddValue(form, "sentry[tags][uin]",
                   std::to_string(static_cast<int64_t>(fields.uin)).c_str());
  ZentFormAddValue(form, "sentry[tags][thread]",
                   std::to_string(static_cast<int64_t>(m_threadId)).c_str());
  ZentFormAddValue(form, "sentry[tags][hung_time]",
                   std::to_string(static_cast<int64_t>(fields.hangTimeUs)).c_str());
  bool posted = false;
  // All attempts share one form, so it is freed only after the loop. The wait also follows the
  // last failure: three failures cost 6000 ms of waiting.
  for (int attempt = 0; attempt < kPostAttempts && !posted; ++attempt) {
    ZENTHTTPRESPONSE result =
        ZentSyncPostForm(m_url.c_str(), nullptr, form, nullptr, nullptr, nullptr);
    posted = ZentIsSuccess(result) != 0;
    if (!posted) {
      ZentGetErrorCode(result);
      m_clock.SleepMs(kRetryWaitMs);
    }
  }
  ZentDeleteForm(form);
  return posted;
}

}  // namespace probe
}  // namespace perf
