#pragma once
// The hang monitor's plain-function interface, for a host program that watches its own
// responsiveness.  The host stamps its work items with the monitor's clock and asks at an end mark
// whether the item took too long:
//
//   ZentPerfSetUin(uin);  ZentPerfSetVersion(3, 0, 688);  ZentPerfSetReportUrl("https://...");
//   ZentPerfSetMainThreadId(gettid());
//   ZentPerfMonStartMonitor();
//   ...
//   ZentPerfMonMarkBegin(ZentPerfMonGetTime(), 1);
//   RunWorkItem();
//   ZentPerfMonMarkEnd(ZentPerfMonGetTime(), 1);   // a hang: record folder + minidump
//   ...
//   ZentPerfMonUploadData(0);                       // the probe uploads the records
//
// A work item of at least the hang threshold gets a record folder under
// "<log folder>/TavlenPerf/" and the probe program "TavlenProbe" (beside the host's executable)
// writes a minidump of the host into it while the end mark waits.  The host lets the probe
// inspect it (prctl PR_SET_PTRACER) for that time.  Nothing is logged, shown or reported back.
// Settings may change at any time; a check uses the values of that moment.  The monitor's state
// is not locked: the host keeps setting and mark calls from overlapping a check on another thread.
#include <cstdint>

#include "perf/pulse/pulse_export.h"

extern "C" {

// Monotonic microseconds; any thread.
TAVLEN_PULSE_EXPORT int64_t ZentPerfMonGetTime();
// Enables the monitor; 1.
TAVLEN_PULSE_EXPORT int32_t ZentPerfMonStartMonitor();
// Leaves the enabled state as it is.
TAVLEN_PULSE_EXPORT void ZentPerfMonStopMonitor();
TAVLEN_PULSE_EXPORT void ZentPerfMonMarkBegin(int64_t beginUs, int32_t markFlag);
// Stores the end of a work item and, when check is non-zero, checks it for a hang.
TAVLEN_PULSE_EXPORT void ZentPerfMonMarkEnd(int64_t endUs, int32_t check);
// Starts the probe in upload mode and returns at once; non-zero when it started.
TAVLEN_PULSE_EXPORT int32_t ZentPerfMonUploadData(int32_t delay);
TAVLEN_PULSE_EXPORT void ZentPerfSetUin(int64_t uin);
TAVLEN_PULSE_EXPORT void ZentPerfSetVersion(int32_t major, int32_t minor, int32_t build);
// Milliseconds; defaults 3000, 2000, 10000.
TAVLEN_PULSE_EXPORT void ZentPerfSetHungConfig(int32_t hangThresholdMs, int32_t uploadIntervalMs,
                                               int32_t quitIntervalMs);
// UTF-8; null clears it.
TAVLEN_PULSE_EXPORT void ZentPerfSetReportUrl(const char* url);
TAVLEN_PULSE_EXPORT void ZentPerfSetMainThreadId(int64_t threadId);

}  // extern "C"
