/*
 * Routes each log entry either to one process-wide sink or, while none has been set, to stderr as
 * a formatted UTF-8 line. Both log overloads end in Logger::write, which copies the current sink
 * under the mutex and calls it after letting go. A sink receives the raw level, tag and message;
 * the timestamped line is built for stderr alone.
 */
#include "kalderCore/public/common/Log.h"

#include <cstdio>
#include <iomanip>
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {

// Created on first use, so code that logs during static initialization or from static destructors
// still finds a live mutex.
std::recursive_mutex& logMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;  // lives to process exit
    return *m;
}

LogSink* g_sink = nullptr;  // the current sink cell; never freed at exit

}  // namespace

void log(LogLevel level, const std::wstring& tag, const std::wstring& message) {
    Logger::write(level, tag, message);
}

void log(LogLevel level, const std::string& tag, const std::wstring& message) {
    Logger::write(level, fromAnsi(tag), message);
}

void setLogSink(const LogSink& sink) {
    LogSink* old;
    {
        std::lock_guard<std::recursive_mutex> lock(logMutex());
        old = g_sink;
        g_sink = new LogSink(sink);
    }
    // Deleted after the lock is released, so whatever the old sink's destruction runs does not
    // hold up other threads' logging.
    delete old;
}

void Logger::write(LogLevel level, const std::wstring& tag, const std::wstring& message) {
    // The sink is called outside the lock, with the caller's own texts: entries of many threads
    // do not wait for each other, and an entry copies nothing on its way to the sink.
    LogSink sink;
    bool installed;
    {
        std::lock_guard<std::recursive_mutex> lock(logMutex());
        installed = g_sink != nullptr;
        // Copied under the lock because setLogSink may delete the cell as soon as the lock is
        // free.
        if (installed) sink = *g_sink;
    }
    if (installed) {
        // An empty sink that was set silences the log; it does not bring back the stderr output.
        if (!sink) return;
        const LogSinkFunction& fn = sink->function();
        if (!fn) return;
        if (!sink->tracksOwner()) {
            fn(level, tag, message);
        } else {
            struct Call {
                const LogSinkFunction* fn;
                LogLevel level;
                const std::wstring* tag;
                const std::wstring* message;
            } call{&fn, level, &tag, &message};
            // The pointer refers to this stack frame, so it is valid only until write returns.
            const Call* c = &call;  // one pointer: the std::function below allocates nothing
            sink->call([c]() { (*c->fn)(c->level, *c->tag, *c->message); });
        }
        return;
    }
    std::wstring line =
        formatLine(level, tag, message, boost::posix_time::microsec_clock::local_time());
    std::string text = toUtf8(line);
    // Held across text, newline and flush so that lines from different threads do not mix.
    std::lock_guard<std::recursive_mutex> lock(logMutex());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void Logger::writeTime(std::wostream& out) {
    writeTime(out, boost::posix_time::microsec_clock::local_time());
}

void Logger::writeTime(std::wostream& out, const boost::posix_time::ptime& time) {
    const auto date = time.date();
    const auto tod = time.time_of_day();
    // Ticks are scaled to whole milliseconds, cutting the rest: at 1,000,000 ticks per second,
    // 123456 becomes 123.
    const long ms = static_cast<long>(
        tod.fractional_seconds() / (boost::posix_time::time_duration::ticks_per_second() / 1000));
    // Unlike setw, the fill character stays set on the stream, so the caller's is restored at the
    // end.
    const wchar_t fill = out.fill(L'0');
    out << static_cast<int>(date.year()) << L'-' << std::setw(2) << static_cast<int>(date.month())
        << L'-' << std::setw(2) << static_cast<int>(date.day()) << L' ' << std::setw(2)
        << tod.hours() << L':' << std::setw(2) << tod.minutes() << L':' << std::setw(2)
        << tod.seconds() << L'.' << std::setw(3) << ms;
    out.fill(fill);
}

std::wstring Logger::formatLine(LogLevel level, const std::wstring& tag,
                                const std::wstring& message, const boost::posix_time::ptime& time) {
    std::wostringstream out;
    writeTime(out, time);
    // The level's numeric value is used as a character code: a level equal to 'E' prints as (E).
    out << L" (" << static_cast<wchar_t>(static_cast<char>(level)) << L") [" << tag << L"] "
        << message;
    return out.str();
}

}  // namespace kalder
