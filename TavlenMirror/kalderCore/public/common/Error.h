// The engine's error record: code, display message, raising location and call stack.
//
// Which raise to use:
// - KD_RAISE / KD_RAISE_ERRNO / KD_ERROR_LOCATION for a failure nobody planned for: the record
//   keeps the call stack as raw return addresses (cheap), and the addresses become symbol texts
//   only when the stack is asked for (callStack, toString, describe: when the error is logged).
// - KD_RAISE_EXPECTED / KD_RAISE_ERRNO_EXPECTED / KD_ERROR_LOCATION_EXPECTED where the caller
//   meets the failure as part of its normal work and handles it (a path that is not there during
//   a scan, a probe for a file that may be missing): the raise line is recorded, no call stack.
//   Raising happens thousands of times a run on such paths, so even the raw capture is skipped.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kalderCore/public/common/Exception.h"

namespace kalder {

// Code ranges of the engine.
enum ErrorCodeBase : int {
    kErrorFileSystemBase = 21000000,      // + Win32 error number of a failed file-system call
    kErrorStatusNotConfirmed = 21999999,  // expected status of a path not confirmed
    kErrorDatabaseBase = 22000000,        // + SQLite result code
};

// The engine's own codes.
enum ErrorCode : int {
    // The sync run (100xxxxx, 110xxxxx).
    kErrorNoRepository = 10000001,      // a run without its repositories
    kErrorBaselineOutdated = 10001001,  // the baseline (or the run's copy of it) is out of date
    kErrorBaselineDamaged = 10001003,   // a baseline entry cannot be read back
    kErrorSomeItemsFailed = 10002333,   // the run finished, some items did not sync
    kErrorFluctuationUnconfirmed = 10004321,  // a large change was not confirmed by the user
    kErrorDependencyDeadlock = 10006666,      // patches wait for each other
    kErrorDependencyFailed = 10008888,        // a patch waits for one that failed
    kErrorSyncCancelled = 10009999,           // the run was cancelled
    kErrorResolveFailed = 11009999,           // a conflict could not be settled
    // One item (120xxxxx).
    kErrorInvalidPath = 12000000,  // a path outside its root, or not a valid path
    kErrorItemOperation =
        12000001,  // cancelled, a check before the step failed, or the source is gone
    kErrorDigestOpen = 12000002,  // the file to digest cannot be opened
};

// Ids of the built-in message texts (builtinString); the texts are the product's own, glossed
// here in English.
enum BuiltinText : int {
    kTextNone = 0,                     // ""
    kTextCancelled = 1,                // "Operation cancelled"
    kTextInterrupted = 2,              // "Operation interrupted: "
    kTextUnknownUser = 3,              // "Unknown user"
    kTextUnknownDevice = 4,            // "Unknown device"
    kTextFromOpen = 5,                 // " (from"
    kTextConflictCopyOf = 6,           // "'s conflict copy "
    kTextFromClose = 7,                // ")"
    kTextWalkFailed = 8,               // "Walking the folder failed: "
    kTextStatusFailed = 9,             // "Cannot read the file's status: "
    kTextStatusChanged = 10,           // "The status changed during the operation: "
    kTextMoveFailed = 11,              // "Move/rename failed: "
    kTextDeleteFailed = 12,            // "Delete failed: "
    kTextCreateFolderFailed = 13,      // "Creating the folder failed: "
    kTextCopyFailed = 14,              // "Copying the file failed: "
    kTextAttributesFailed = 15,        // "Setting the file's attributes failed: "
    kTextDatabaseError = 16,           // "Database error: "
    kTextBaselineOutdated = 17,        // "The baseline data is out of date."
    kTextBaselineDamaged = 18,         // "The baseline data is damaged"
    kTextWorkFolderFailed = 19,        // "Cannot set up the working folder: "
    kTextNoRepository = 20,            // "No repository set up."
    kTextNoHistory = 21,               // "No sync history set up."
    kTextBaselineNotLoaded = 22,       // "Cannot load the baseline data."
    kTextChangedMeanwhile = 23,        // "Check failed, the file (folder) was changed: "
    kTextAlreadyExists = 24,           // "Check failed, the file (folder) already exists: "
    kTextSourceMissing = 25,           // "The source does not exist: "
    kTextSourceIsFolder = 26,          // "The source cannot be a folder: "
    kTextSourceGone = 27,              // "The file's source was handed on or is no longer valid"
    kTextSomeItemsFailed = 28,         // "Sync finished, but some files/folders failed to sync."
    kTextDependencyDeadlock = 29,      // "Sync failed: the changes wait for each other."
    kTextDependencyFailed = 30,        // "Sync failed: a file/folder it depends on cannot sync."
    kTextFluctuationUnconfirmed = 31,  // "The size of the change was not confirmed by the user."
    kTextHeldOpenInFolder = 32,        // "Delete failed: a program still holds a file in the folder open: "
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

// Whether a raise records the call stack.
enum class ErrorStack {
    kCapture,  // an unexpected failure: the stack is kept for the log
    kNone,     // an expected failure on a normal path: location only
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
    // (with kCapture) appends the current call stack (innermost frame first, starting with the
    // caller). Only the return addresses are taken here; their symbols are looked up the first
    // time the stack is asked for.
    void setLocation(const char* file, const char* function, int line,
                     ErrorStack stack = ErrorStack::kCapture);
    void clear();

    // "(code) message", then " (at 'function' @file:line)" when a location is recorded, then
    // "\nCallStacks:\n" and "  at <frame>\n" for every frame.
    std::wstring toString() const;
    std::wstring describe() const { return toString(); }

    int code() const { return code_; }
    bool ok() const { return code_ == 0; }
    bool flag() const { return flag_; }
    void setFlag(bool flag) { flag_ = flag; }
    const std::wstring& message() const { return detail_ ? detail_->message : emptyText(); }
    const std::wstring& file() const { return detail_ ? detail_->file : emptyText(); }
    const std::wstring& function() const { return detail_ ? detail_->function : emptyText(); }
    int line() const { return detail_ ? detail_->line : -1; }
    // One text per frame, "<hex address> <symbol or (unknown symbol)>"; resolves the captured
    // addresses on the first call after a raise.
    const std::vector<std::wstring>& callStack() const;

private:
    // What most records never hold: a run keeps one record per file, nearly all of them plain
    // successes, so these live behind one pointer that stays null until a message, a location
    // or a stack is set.
    struct Detail {
        std::wstring message;
        std::wstring file;
        std::wstring function;
        int line = -1;
        // The stack is frames (already resolved) followed by addresses (not yet resolved).
        std::vector<std::wstring> frames;
        std::vector<void*> addresses;
        // Whether addresses holds any: copies and reads of a resolved record take no lock.
        std::atomic<bool> unresolved{false};
    };

    static const std::wstring& emptyText();
    // The detail, made on first use.
    Detail& detail();
    // Turns the captured addresses into frame texts (appended to the frames).
    void resolveFrames() const;
    // Takes message, frames and addresses of `other` (and with `location` its location);
    // drops the detail when nothing of it is left.
    void copyDetail(const Error& other, bool location);

    int code_;
    bool flag_;
    std::unique_ptr<Detail> detail_;
};

// Records the location of the calling code in an error record.
#define KD_ERROR_LOCATION(err) (err).setLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)
// Records the location of the calling code without a call stack (an expected failure).
#define KD_ERROR_LOCATION_EXPECTED(err) \
    (err).setLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__, ::kalder::ErrorStack::kNone)
// Sets code and message and records the location of the calling code.
#define KD_RAISE(err, code, message)  \
    do {                              \
        (err).set((code), (message)); \
        KD_ERROR_LOCATION(err);       \
    } while (0)
// KD_RAISE for an expected failure: location, no call stack.
#define KD_RAISE_EXPECTED(err, code, message) \
    do {                                      \
        (err).set((code), (message));         \
        KD_ERROR_LOCATION_EXPECTED(err);      \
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
                    const char* function, int line, ErrorStack stack = ErrorStack::kCapture);
#define KD_RAISE_ERRNO(err, builtinId, errnoValue)                                            \
    ::kalder::raiseFileError((err), (builtinId), (errnoValue), __FILE__, __PRETTY_FUNCTION__, \
                             __LINE__)
// KD_RAISE_ERRNO for an expected failure (ENOENT of a path that may be gone): no call stack.
#define KD_RAISE_ERRNO_EXPECTED(err, builtinId, errnoValue)                                   \
    ::kalder::raiseFileError((err), (builtinId), (errnoValue), __FILE__, __PRETTY_FUNCTION__, \
                             __LINE__, ::kalder::ErrorStack::kNone)

}  // namespace kalder
