// The engine's error record: code, display message, raising location and call stack.
#pragma once

#include <string>
#include <vector>

#include "kalderCore/public/common/Exception.h"

namespace kalder {

// Code ranges of the engine.
enum ErrorCodeBase : int {
    kErrorFileSystemBase = 21000000,     // + Win32 error number of a failed file-system call
    kErrorStatusNotConfirmed = 21999999, // expected status of a path not confirmed
    kErrorDatabaseBase = 22000000,       // + SQLite result code
};

// Win32 error numbers the engine meets on its own (the error space stays Win32's).
enum Win32Error : int {
    kWinFileNotFound = 2,
    kWinPathNotFound = 3,
    kWinAccessDenied = 5,
    kWinNotSameDevice = 17,
    kWinNoMoreFiles = 18,
    kWinDiskFull = 112,
    kWinDirNotEmpty = 145,
    kWinAlreadyExists = 183,
    kWinCancelled = 1235,
};

class Error {
public:
    Error(int code = 0);
    // A copy keeps code, flag, message and frames, but no location.
    Error(const Error& other);
    // Assignment takes everything but the flag.
    Error& operator=(const Error& other);
    ~Error();

    // Replaces code and message and drops any location and call stack.
    void set(int code, const std::wstring& message);
    // Records the raising source file (last component), function signature and line, and
    // appends the current call stack (innermost frame first, starting with the caller).
    void setLocation(const char* file, const char* function, int line);
    void clear();

    // "(code) message", then " (at 'function' @file:line)" when a location is recorded, then
    // "\nCallStacks:\n" and "  at <frame>\n" for every frame.
    std::wstring toString() const;
    std::wstring describe() const { return toString(); }

    int code() const { return code_; }
    bool ok() const { return code_ == 0; }
    bool flag() const { return flag_; }
    void setFlag(bool flag) { flag_ = flag; }
    const std::wstring& message() const { return message_; }
    const std::wstring& file() const { return file_; }
    const std::wstring& function() const { return function_; }
    int line() const { return line_; }
    const std::vector<std::wstring>& callStack() const { return frames_; }

private:
    int code_;
    bool flag_;
    std::wstring message_;
    std::wstring file_;
    std::wstring function_;
    int line_;
    std::vector<std::wstring> frames_;
};

// Records the location of the calling code in an error record.
#define KD_ERROR_LOCATION(err) (err).setLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
// Sets code and message and records the location of the calling code.
#define KD_RAISE(err, code, message)     \
    do {                                 \
        (err).set((code), (message));    \
        KD_ERROR_LOCATION(err);          \
    } while (0)

// The 32 built-in message texts (ids 0..31); any other id gives an empty text.
const std::wstring& builtinString(int id);

// The display text of a bare error code, provided by the host.
using ErrorTextProvider = std::wstring (*)(int code);
void setErrorTextProvider(ErrorTextProvider provider);
// The provider's text for the code; empty when no provider is installed.
std::wstring errorTextOf(int code);

// The system's message text for a Win32 error number; empty when there is none.
std::wstring systemErrorText(int win32Error);
// Win32 error number for an errno value (ENOENT 2, EACCES 5, ...).
int win32FromErrno(int errnoValue);

// Raises a file-system failure: code 21000000 + the Win32 number of `errnoValue`, message
// built-in text `builtinId` (none when negative) followed by the system text.
void raiseFileError(Error& error, int builtinId, int errnoValue, const char* file,
                    const char* function, int line);
#define KD_RAISE_ERRNO(err, builtinId, errnoValue) \
    ::kalder::raiseFileError((err), (builtinId), (errnoValue), __FILE__, __PRETTY_FUNCTION__, __LINE__)

}  // namespace kalder
