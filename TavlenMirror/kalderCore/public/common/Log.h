// The engine's log front end: level letter, area tag, wide message, and an installable sink.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "kalderCore/public/common/Delegate.h"

namespace kalder {

enum class LogLevel : char {
    D = 'D',  // debug: progress, diagnostics, file-system warnings
    I = 'I',  // info
    W = 'W',  // warning
    E = 'E',  // error
};

using LogSinkFunction = std::function<void(LogLevel, const std::wstring&, const std::wstring&)>;
using LogSink = std::shared_ptr<delegate::Holder<LogSinkFunction>>;

void log(LogLevel level, const std::wstring& tag, const std::wstring& message);
// The narrow tag is converted with fromAnsi first.
void log(LogLevel level, const std::string& tag, const std::wstring& message);
inline void log(LogLevel level, const char* tag, const std::wstring& message) {
    log(level, std::string(tag), message);
}
inline void log(LogLevel level, const wchar_t* tag, const std::wstring& message) {
    log(level, std::wstring(tag), message);
}

// Installs the process-wide sink, replacing any earlier one; from then on nothing goes to the
// default output (standard error).
void setLogSink(const LogSink& sink);

class Logger {
public:
    static void write(LogLevel level, const std::wstring& tag, const std::wstring& message);
    // Current local time as "YYYY-MM-DD HH:MM:SS.mmm".
    static void writeTime(std::wostream& out);
    static void writeTime(std::wostream& out, const boost::posix_time::ptime& time);
    // One default-output line without its line feed: "<time> (<L>) [<tag>] <message>".
    static std::wstring formatLine(LogLevel level, const std::wstring& tag,
                                   const std::wstring& message,
                                   const boost::posix_time::ptime& time);
};

}  // namespace kalder

// Stream-style logging: KD_LOGD(L"kd.SYNC", L"count " << n);
#define KD_LOG(level, tag, expr)                             \
    do {                                                     \
        std::wostringstream kd_log_stream_;                  \
        kd_log_stream_ << expr;                              \
        ::kalder::log((level), (tag), kd_log_stream_.str()); \
    } while (0)
#define KD_LOGD(tag, expr) KD_LOG(::kalder::LogLevel::D, tag, expr)
#define KD_LOGI(tag, expr) KD_LOG(::kalder::LogLevel::I, tag, expr)
#define KD_LOGW(tag, expr) KD_LOG(::kalder::LogLevel::W, tag, expr)
#define KD_LOGE(tag, expr) KD_LOG(::kalder::LogLevel::E, tag, expr)
