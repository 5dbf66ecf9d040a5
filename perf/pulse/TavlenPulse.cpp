// The exports: each reaches the process's monitor, made on first use (the clock excepted).
#include "perf/pulse/TavlenPulse.h"

#include "perf/pulse/PerfMonitor.h"
#include "perf/pulse/PulseSystem.h"

using perf::ZentPerfMonitor;

// Marks must carry this clock's values, since the monitor only subtracts the two it is given.
int64_t ZentPerfMonGetTime() { return perf::pulse::MonotonicMicros(); }

int32_t ZentPerfMonStartMonitor() { return ZentPerfMonitor::Instance().Start(); }

void ZentPerfMonStopMonitor() { ZentPerfMonitor::Instance(); }

void ZentPerfMonMarkBegin(int64_t beginUs, int32_t markFlag) {
  ZentPerfMonitor::Instance().MarkBegin(beginUs, markFlag);
}

// At a hang the calling thread stands still until the probe ends or the wait limit passes; no
// export changes that limit.
void ZentPerfMonMarkEnd(int64_t endUs, int32_t check) {
  ZentPerfMonitor::Instance().OnMarkEnd(endUs, check);
}

// Works without a started monitor. 1 says only that the probe was started, not that anything was
// uploaded.
int32_t ZentPerfMonUploadData(int32_t delay) {
  return ZentPerfMonitor::Instance().LaunchUpload(delay != 0) ? 1 : 0;
}

void ZentPerfSetUin(int64_t uin) { ZentPerfMonitor::Instance().SetUin(uin); }

void ZentPerfSetVersion(int32_t major, int32_t minor, int32_t build) {
  ZentPerfMonitor::Instance().SetVersion(major, minor, build);
}

void ZentPerfSetHungConfig(int32_t hangThresholdMs, int32_t uploadIntervalMs,
                           int32_t quitIntervalMs) {
  ZentPerfMonitor::Instance().SetHungConfig(hangThresholdMs, uploadIntervalMs, quitIntervalMs);
}

// The text is copied, so the caller may free its buffer afterwards.
void ZentPerfSetReportUrl(const char* url) { ZentPerfMonitor::Instance().SetReportUrl(url); }

void ZentPerfSetMainThreadId(int64_t threadId) {
  ZentPerfMonitor::Instance().SetMainThreadId(threadId);
}
