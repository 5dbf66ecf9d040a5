#pragma once
// The hang monitor of the login window: started when the login panel is built, told which
// thread is the UI thread and under which name to report it, stopped when the panel closes or a
// login has completed.
//
// Its configuration is the stored one (CHungConfigDB) when there is one, else a default JSON
// line whose report address comes from the settings "HangReportUrl" (https only) and
// "HangReportKey" (32 lower-case hexadecimal digits) of the section "platform"; without them,
// or with values of another form, the built-in address and key stand.
#include <cstdint>
#include <memory>
#include <string>

#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/UiProcess.h"

namespace VurUrar {
namespace GUI {

// The default configuration with this report address and key.
TAVLEN_FRONTEND_EXPORT std::string DefaultHangConfig(const std::string& reportUrl,
                                                     const std::string& key);
// The configuration the monitor is given now.
TAVLEN_FRONTEND_EXPORT std::string LoginHangConfig();

class TAVLEN_FRONTEND_EXPORT CLoginHangMonitor {
 public:
  CLoginHangMonitor() = default;
  ~CLoginHangMonitor() { Stop(); }
  CLoginHangMonitor(const CLoginHangMonitor&) = delete;
  CLoginHangMonitor& operator=(const CLoginHangMonitor&) = delete;

  // A new monitor for the window, replacing one that runs.
  void Start(void* window);
  // Exit and drop the monitor; nothing when none runs.
  void Stop();
  // The desktop's suspend and resume, for the monitor that runs (none: nothing).
  void OnSystemSuspend(bool suspended);
  bool IsRunning() const { return m_monitor != nullptr; }
  bool IsSuspended() const { return m_monitor && m_monitor->IsSuspended(); }
  // The configuration the running monitor was made from (tests).
  const std::string& Config() const { return m_config; }

 private:
  std::shared_ptr<CHungCollect> m_monitor;
  std::string m_config;
};

}  // namespace GUI
}  // namespace VurUrar
