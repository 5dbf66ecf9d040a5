/*
 * Measures elapsed milliseconds with GetTickCount and reports them as one formatted line in the
 * system log. A scope timer carries its own start tick, while named traces keep theirs in one
 * process-wide map behind a mutex, so a trace may begin in one thread and end in another. Both
 * ways build their text with SpeedTraceLine and send it through LogTraceText.
 */
#include "common/SpeedTrace.h"

#include <cwchar>
#include <map>
#include <mutex>

#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "platform/win/clock.h"
#include "platform/win/codepage.h"

namespace VurUrar {

namespace {

struct NamedTraces {
  std::mutex lock;
  std::map<std::wstring, uint32_t> start;
};

// Allocated once and never destroyed, so a trace that ends late during exit still finds the map
// and its mutex.
NamedTraces& Traces() {
  static NamedTraces* t = new NamedTraces;
  return *t;
}

void LogTraceText(const std::wstring& text) {
  CDiskLog::LogThreadSafe(L"src\\SpeedTrace", 42, L"VurUrar::SpeedTrace_DoPrint", 2, L"SpeedTrace",
                          L"%ls", text.c_str());
}

}  // namespace

std::wstring SpeedTraceLine(const std::wstring& name, uint32_t elapsedMs) {
  wchar_t buf[512];
  int n = swprintf(buf, 512, L"SpeedTrace:%-45ls%d\r\n", name.c_str(), static_cast<int>(elapsedMs));
  if (n < 0) {
    // Too long for the buffer: format in full and cut to 511 characters.
    std::wstring line = L"SpeedTrace:" + name;
    if (name.size() < 45) line.append(45 - name.size(), L' ');
    line += std::to_wstring(static_cast<int>(elapsedMs)) + L"\r\n";
    // A name of 500 characters fills the limit together with the 11-character prefix, so the
    // number and the line end are then cut off.
    if (line.size() > 511) line.resize(511);
    return line;
  }
  return std::wstring(buf, static_cast<size_t>(n));
}

CAutoSpeedTrace::CAutoSpeedTrace(const std::wstring& name)
    : m_name(name), m_start(GetTickCount()) {}

CAutoSpeedTrace::~CAutoSpeedTrace() {
  // Unsigned subtraction survives a wrap of the tick counter: start 0xFFFFFFF0 and end 0x10 give
  // 32.
  LogTraceText(SpeedTraceLine(m_name, GetTickCount() - m_start));
}

void DoBeginNamedTrace(const std::wstring& name) {
  uint32_t now = GetTickCount();
  NamedTraces& t = Traces();
  std::lock_guard<std::mutex> g(t.lock);
  // Beginning a name that is already running restarts it.
  t.start[name] = now;
}

void DoCancelNamedTrace(const std::wstring& name) {
  NamedTraces& t = Traces();
  std::lock_guard<std::mutex> g(t.lock);
  t.start.erase(name);
}

void DoEndNamedTrace(const std::wstring& name) {
  // Read before taking the lock, so waiting for other threads does not count as traced time.
  uint32_t now = GetTickCount();
  NamedTraces& t = Traces();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.start.find(name);
  if (it == t.start.end()) return;
  // There is no debugger output channel here: the log line is the whole report.
  LogTraceText(SpeedTraceLine(name, now - it->second));
  t.start.erase(it);
}

void DoSpeedTraceInit() {
  SpeedTrace_DoPrint(std::string("======   SpeedTrace:  Begin Speed Trace   ======"));
}

void SpeedTrace_DoPrint(const std::string& text) {
  std::wstring wide;
  DiskUtil::MByteToWChar(text, wide);
  LogTraceText(wide);
}

void SpeedTrace_DoPrint(const std::wstring& text) { LogTraceText(text); }

std::wstring StringConvert(const std::string& text) { return winplat::ToWide(text, 936); }

std::wstring StringConvert(const std::wstring& text) { return text; }

void DoOutputProcDebugInfo(const std::wstring&) {}

}  // namespace VurUrar
