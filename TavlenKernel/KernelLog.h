#pragma once
// The server command library's log lines: printf-style UTF-8 formats, written to the process log
// (common/DiskLog.h) with the caller's file, line and function.  Tests may watch the lines.
//
//   KERNELLOG(2, "TavlenKernel", "cmd:%u:%s begin", id, name.c_str());
//
// No ticket, token, key or password is ever an argument: callers log lengths or nothing.
#include <functional>
#include <string>

namespace kernellog {

void Write(const char* file, int line, const char* function, int level, const char* module,
           const char* format, ...) __attribute__((format(printf, 6, 7)));

// Sees every line (level, module, text) before it is queued; null stops watching.
typedef std::function<void(int, const std::string&, const std::string&)> Observer;
void SetObserverForTesting(Observer observer);

}  // namespace kernellog

#define KERNELLOG(level, module, ...) \
  ::kernellog::Write(__FILE__, __LINE__, __func__, (level), (module), __VA_ARGS__)
