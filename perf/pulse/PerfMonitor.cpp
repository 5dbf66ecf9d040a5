/*
 * Turns a pair of marks into a duration, and a long one into a record folder and a probe process
 * that dumps the host into it. OnMarkEnd drives this: IsHang compares the times,
 * PrepareRecordFolder leaves the path in m_recordFolder, and DumpHost builds the command line from
 * it, so that order must stay. Uploading is a separate path that needs no enabled monitor and
 * shares only the probe path and SettingArgs.
 */
#include "perf/pulse/PerfMonitor.h"

#include <cstdio>
#include <utility>

#include "perf/pulse/PulseSystem.h"
#include "perf/record/HangRecord.h"
#include "perf/record/PerfFolders.h"

namespace perf {

ZentPerfMonitor::ZentPerfMonitor(std::string probePath, std::string recordsRoot)
    : m_probePath(std::move(probePath)), m_recordsRoot(std::move(recordsRoot)) {}

ZentPerfMonitor& ZentPerfMonitor::Instance() {
  // Built once, so the records root is fixed here: changing HOME or XDG_DATA_HOME after the first
  // use moves nothing.
  static ZentPerfMonitor monitor(GetProbePath(), RecordsRoot());
  return monitor;
}

std::string ZentPerfMonitor::GetProbePath() {
  std::string folder = pulse::ExecutableFolder();
  // An empty path makes StartProgram refuse, so no probe starts.
  return folder.empty() ? std::string() : folder + "TavlenProbe";
}

int32_t ZentPerfMonitor::Start() {
  if (!m_enabled) m_enabled = 1;
  return 1;
}

void ZentPerfMonitor::MarkBegin(int64_t beginUs, int32_t markFlag) {
  if (!m_enabled) return;
  m_beginUs = beginUs;
  m_markFlag = markFlag;
}

void ZentPerfMonitor::OnMarkEnd(int64_t endUs, int32_t check) {
  if (!m_enabled) return;
  m_endUs = endUs;
  // Only a hang leaves a record: folders for every checked item would pile up for nothing.
  if (!check || !IsHang()) return;
  if (!PrepareRecordFolder()) {
    m_enabled = 0;
    return;
  }
  DumpHost();
}

bool ZentPerfMonitor::LaunchUpload(bool delay) {
  std::vector<std::string> argv{m_probePath};
  for (std::string& a : SettingArgs()) argv.push_back(std::move(a));
  if (delay) argv.push_back("delay");
  pulse::Child child = pulse::StartProgram(argv);
  // Read before the release, which resets child to pid 0.
  bool started = child.pid > 0;
  pulse::ReleaseProgram(&child);
  return started;
}

void ZentPerfMonitor::SetVersion(int32_t major, int32_t minor, int32_t build) {
  // Three numbers of at most 11 characters, two dots and the terminator need 36.
  char text[48];
  snprintf(text, sizeof(text), "%d.%d.%d", major, minor, build);
  m_version = text;
}

void ZentPerfMonitor::SetHungConfig(int32_t hangThresholdMs, int32_t uploadIntervalMs,
                                    int32_t quitIntervalMs) {
  m_hangThresholdMs = hangThresholdMs;
  m_uploadIntervalMs = uploadIntervalMs;
  m_quitIntervalMs = quitIntervalMs;
}

std::vector<std::string> ZentPerfMonitor::SettingArgs() const {
  return {"uploadinterval:" + std::to_string(m_uploadIntervalMs),
          "quitinterval:" + std::to_string(m_quitIntervalMs), "uploadurl:" + m_reportUrl,
          "threadid:" + std::to_string(m_mainThreadId)};
}

// A duration equal to the limit counts: 3000 ms gives 3000000 us. With a threshold of 0, an item
// of 0 us is a hang too.
bool ZentPerfMonitor::IsHang() const {
  // In 64 bits: a threshold past 2147483 ms must not wrap into a negative limit.
  return m_endUs - m_beginUs >= static_cast<int64_t>(m_hangThresholdMs) * 1000;
}

bool ZentPerfMonitor::PrepareRecordFolder() {
  RecordName record;
  record.markFlag = m_markFlag;
  record.uin = m_uin;
  record.version = m_version;
  record.seconds = pulse::UnixSeconds32();
  record.ticks = pulse::TickCount32();
  // With a threshold of 0 or more, IsHang has already ruled out a negative difference.
  record.durationUs = static_cast<uint64_t>(m_endUs - m_beginUs);
  std::string name = FormatRecordName(record);
  if (name.empty() || m_recordsRoot.empty() || !MakeFolders(m_recordsRoot)) return false;
  std::string folder = m_recordsRoot + name + "/";
  if (!MakeFolders(folder)) return false;
  // Set only once the folder exists, so a failure keeps the path of the previous hang.
  m_recordFolder = folder;
  return true;
}

void ZentPerfMonitor::DumpHost() {
  std::vector<std::string> argv{m_probePath, "dump",
                                "pid:" + std::to_string(pulse::CurrentProcessId()),
                                "dumppath:" + m_recordFolder + kDumpFileName};
  for (std::string& a : SettingArgs()) argv.push_back(std::move(a));
  // The probe reads this process through ptrace while we wait; the permission lasts that long.
  pulse::AllowTracingByChildren(true);
  pulse::Child child = pulse::StartProgram(argv);
  // WaitProgram also reaps the probe, so no release follows; after a failed start there is nothing
  // to reap.
  if (child.pid > 0) pulse::WaitProgram(&child, m_waitLimitMs);
  pulse::AllowTracingByChildren(false);
}

}  // namespace perf
