#pragma once
// The log lines of the network and server command libraries: printf-style UTF-8 formats,
// written to the process log (common/DiskLog.h) with the caller's file, line and function.
// Tests may watch the lines.
//
//   WIRELOG(1, "TavlenWire", "InvalidateProtocol: %lu", address);
#include <functional>
#include <string>

namespace wirelog {

void Write(const char* file, int line, const char* function, int level, const char* module,
           const char* format, ...) __attribute__((format(printf, 6, 7)));

// Sees every line (level, module, text) before it is queued; null stops watching.
typedef std::function<void(int, const std::string&, const std::string&)> Observer;
void SetObserverForTesting(Observer observer);

}  // namespace wirelog

#define WIRELOG(level, module, ...) \
  ::wirelog::Write(__FILE__, __LINE__, __func__, (level), (module), __VA_ARGS__)
