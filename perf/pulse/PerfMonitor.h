#pragma once
// ZentPerfMonitor: the process-wide record behind the exports of TavlenPulse.h, and the hang
// check.  A check happens at an end mark with its check flag set, on an enabled monitor:
//
//   1. duration = end - begin (microseconds; begin is 0 without a begin mark)
//   2. under threshold x 1000: nothing more
//   3. create "<records root><record name>/" (see perf/record/HangRecord.h); when that fails the
//      monitor disables itself until it is started again
//   4. start the probe in dump mode with the record's "hung.dmp" and wait for it, at most
//      kProbeWaitLimitMs; a probe still running then is killed
//
// The probe gets its settings as separate arguments, values as they are:
//   dump   <probe> dump pid:<pid> dumppath:<path> uploadinterval:<ms> quitinterval:<ms>
//                 uploadurl:<url> threadid:<tid>
//   upload <probe> uploadinterval:<ms> quitinterval:<ms> uploadurl:<url> threadid:<tid> [delay]
#include <cstdint>
#include <string>
#include <vector>

namespace perf {

// The longest an end mark waits for the dump of a hang.
constexpr int kProbeWaitLimitMs = 60000;

class ZentPerfMonitor {
 public:
  // probePath: the program to start; recordsRoot: the folder of the records, ending with '/'.
  ZentPerfMonitor(std::string probePath, std::string recordsRoot);

  // The monitor of this process, made on first use with the probe beside the executable and
  // the records root of the log folder.
  static ZentPerfMonitor& Instance();
  static std::string GetProbePath();

  int32_t Start();
  void MarkBegin(int64_t beginUs, int32_t markFlag);
  void OnMarkEnd(int64_t endUs, int32_t check);
  bool LaunchUpload(bool delay);

  void SetUin(int64_t uin) { m_uin = uin; }
  void SetVersion(int32_t major, int32_t minor, int32_t build);
  void SetHungConfig(int32_t hangThresholdMs, int32_t uploadIntervalMs, int32_t quitIntervalMs);
  void SetReportUrl(const char* url) { m_reportUrl = url ? url : ""; }
  void SetMainThreadId(int64_t threadId) { m_mainThreadId = threadId; }
  void SetWaitLimit(int ms) { m_waitLimitMs = ms; }

  bool Enabled() const { return m_enabled != 0; }
  // The folder of the latest hang, ending with '/'; empty before the first.
  const std::string& RecordFolder() const { return m_recordFolder; }

  // The settings part of both command lines, in order.
  std::vector<std::string> SettingArgs() const;

 private:
  bool IsHang() const;
  bool PrepareRecordFolder();
  void DumpHost();

  std::string m_probePath;
  std::string m_recordsRoot;
  int32_t m_enabled = 0;
  std::string m_version;
  int32_t m_markFlag = 0;
  std::string m_reportUrl;
  std::string m_recordFolder;
  int64_t m_beginUs = 0;
  int64_t m_endUs = 0;
  int64_t m_uin = 0;
  int64_t m_mainThreadId = 0;
  int32_t m_hangThresholdMs = 3000;
  int32_t m_uploadIntervalMs = 2000;
  int32_t m_quitIntervalMs = 10000;
  int m_waitLimitMs = kProbeWaitLimitMs;
};

}  // namespace perf
