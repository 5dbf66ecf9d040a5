/*
 * Formats a printf-style line into UTF-8 text, shows it to the observer when one is set, then
 * converts the strings to wide characters and passes them to the disk log. Write and
 * SetObserverForTesting share one observer under one mutex.
 */
#include "TavlenKernel/KernelLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/DiskUtilString.h"
#include "common/DiskLog.h"

namespace kernellog {

namespace {

// Created on first use and never deleted, so a line logged during static destruction still finds a
// live mutex.
std::mutex& ObserverMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
Observer& TheObserver() {
  static Observer* o = new Observer;
  return *o;
}

}  // namespace

void Write(const char* file, int line, const char* function, int level, const char* module,
           const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // This pass only measures, and it uses up the copy so that args stays unread for the second
  // pass. "ok" gives n = 2 and a buffer of 3, terminator included.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(args);
  {
    // The observer runs with this mutex held, so it must neither log nor call
    // SetObserverForTesting itself.
    std::lock_guard<std::mutex> lock(ObserverMutex());
    if (TheObserver()) TheObserver()(level, module, text);
  }
  std::wstring wideFile = VurUrar::DiskUtil::Utf8ToWS(file);
  std::wstring wideFunction = VurUrar::DiskUtil::Utf8ToWS(function);
  std::wstring wideModule = VurUrar::DiskUtil::Utf8ToWS(module);
  std::wstring wideText = VurUrar::DiskUtil::Utf8ToWS(text);
  VurUrar::CDiskLog::LogThreadSafeNonVA(wideFile.c_str(), line, wideFunction.c_str(), level,
                                        wideModule.c_str(), wideText.c_str());
}

void SetObserverForTesting(Observer observer) {
  std::lock_guard<std::mutex> lock(ObserverMutex());
  TheObserver() = std::move(observer);
}

}  // namespace kernellog
