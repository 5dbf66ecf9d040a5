#pragma once
// Timing helpers that log elapsed milliseconds through the system log (module "SpeedTrace"):
// a scope timer, named traces that begin and end at different places, and a plain print.
#include <cstdint>
#include <string>

#include "common/shared_export.h"

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CAutoSpeedTrace {
 public:
  explicit CAutoSpeedTrace(const std::wstring& name);
  CAutoSpeedTrace(const CAutoSpeedTrace& other) = default;
  CAutoSpeedTrace& operator=(const CAutoSpeedTrace& other) = default;
  // Logs "SpeedTrace:<name><elapsed ms>".
  ~CAutoSpeedTrace();

 private:
  std::wstring m_name;
  uint32_t m_start;
};

TAVLEN_SHARED_EXPORT void DoBeginNamedTrace(const std::wstring& name);
TAVLEN_SHARED_EXPORT void DoCancelNamedTrace(const std::wstring& name);
TAVLEN_SHARED_EXPORT void DoEndNamedTrace(const std::wstring& name);
TAVLEN_SHARED_EXPORT void DoSpeedTraceInit();
TAVLEN_SHARED_EXPORT void SpeedTrace_DoPrint(const std::string& text);
TAVLEN_SHARED_EXPORT void SpeedTrace_DoPrint(const std::wstring& text);
// Narrow text is read in code page 936.
TAVLEN_SHARED_EXPORT std::wstring StringConvert(const std::string& text);
TAVLEN_SHARED_EXPORT std::wstring StringConvert(const std::wstring& text);
// Sends the text to a process-monitor debug device when one is present (never here).
TAVLEN_SHARED_EXPORT void DoOutputProcDebugInfo(const std::wstring& text);

// The elapsed-time line: "SpeedTrace:%-45s%d\r\n", cut to 511 characters.
TAVLEN_SHARED_EXPORT std::wstring SpeedTraceLine(const std::wstring& name, uint32_t elapsedMs);

}  // namespace VurUrar
