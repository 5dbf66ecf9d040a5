/*
 * Gathers streamed text into a line and hands it to the installed sink, or to the common log when
 * there is none. Both endl and the destructor end in flush, which empties the line before
 * delivering it. The sink is shared by all loggers and guarded by one lock.
 */
#include "platform/orbicore/Logger.h"

#include <memory>
#include <mutex>

#include "common/DiskLog.h"
#include "platform/win/codepage.h"

namespace {

std::mutex& SinkLock() {
  // Never deleted, so a Logger destroyed during static destruction can still take the lock.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<Logger::Sink>& CurrentSink() {
  static auto* sink = new std::shared_ptr<Logger::Sink>;
  return *sink;
}

void WriteToCommonLog(const std::string& line) {
  const std::wstring text = winplat::Utf8ToWide(line);
  VurUrar::CDiskLog::LogThreadSafeNonVA(L"", 0, L"", 2, L"TavlenOrders", text.c_str());
}

}  // namespace

Logger::~Logger() {
  if (pending_) flush();
}

Logger& Logger::endl(Logger& logger) {
  logger.flush();
  return logger;
}

Logger::Sink Logger::setSink(Sink sink) {
  std::lock_guard<std::mutex> lock(SinkLock());
  std::shared_ptr<Sink> previous = CurrentSink();
  // An empty function is stored as a null pointer, which flush reads as the common log.
  CurrentSink() = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
  return previous ? *previous : Sink();
}

void Logger::flush() {
  const std::string text = line_.str();
  line_.str(std::string());
  line_.clear();
  pending_ = false;
  // The copy keeps the sink alive through the call even if setSink replaces it, and calling it
  // unlocked lets a sink log or swap sinks without deadlock.
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> lock(SinkLock());
    sink = CurrentSink();
  }
  if (sink) {
    (*sink)(text);
  } else {
    WriteToCommonLog(text);
  }
}
