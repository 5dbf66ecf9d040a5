/*
 * Keeps an error as a code plus an optional heap-held Detail, so a plain success costs no
 * allocation. A raise calls set, which wipes earlier details, and then setLocation, which adds the
 * place and perhaps raw return addresses. The addresses become symbol texts when callStack or
 * toString first asks, under g_resolveMutex, because that happens inside const methods. The file
 * also supplies the built-in and system message texts that raiseFileError joins into a file-system
 * error.
 */
#include "kalderCore/public/common/Error.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

#include "kalderCore/public/common/TextConv.h"
#include "platform/win/error_codes.h"

namespace kalder {

Exception::~Exception() = default;
// The pointer belongs to message_, so it must not outlive the exception object.
const char* Exception::what() const noexcept { return message_.c_str(); }
NullPointer::~NullPointer() = default;
InvalidState::~InvalidState() = default;
NotImplement::~NotImplement() = default;
PatchAbort::~PatchAbort() = default;

namespace {

struct ErrorStrings {
    // Keyed by the BuiltinText ids. Several entries are only fragments: those ending in a colon
    // expect the caller to append the detail, as raiseFileError does with the system text.
    std::map<int, std::wstring> texts;
    std::wstring empty;
    ErrorStrings() {
        // U+FF1A full-width colon, U+FF0C full-width comma.
        texts = {
            {0, L""},
            {1, L"\u64cd\u4f5c\u5df2\u53d6\u6d88"},
            {2, L"\u64cd\u4f5c\u5df2\u4e2d\u65ad\uff1a"},
            {3, L"\u672a\u77e5\u7528\u6237"},
            {4, L"\u672a\u77e5\u8bbe\u5907"},
            {5, L" (\u6765\u81ea"},
            {6, L"\u7684\u51b2\u7a81\u526f\u672c "},
            {7, L")"},
            {8, L"\u904d\u5386\u6587\u4ef6\u5939\u5931\u8d25\uff1a"},
            {9, L"\u65e0\u6cd5\u83b7\u53d6\u6587\u4ef6\u72b6\u6001\uff1a"},
            {10, L"\u64cd\u4f5c\u65f6\u72b6\u6001\u53d1\u751f\u53d8\u5316\uff1a"},
            {11, L"\u79fb\u52a8/\u91cd\u547d\u540d\u5931\u8d25\uff1a"},
            {12, L"\u5220\u9664\u5931\u8d25\uff1a"},
            {13, L"\u6587\u4ef6\u5939\u521b\u5efa\u5931\u8d25\uff1a"},
            {14, L"\u6587\u4ef6\u590d\u5236\u5931\u8d25\uff1a"},
            {15, L"\u8bbe\u7f6e\u6587\u4ef6\u5c5e\u6027\u5931\u8d25\uff1a"},
            {16, L"\u6570\u636e\u5e93\u9519\u8bef: "},
            {17, L"\u57fa\u7ebf\u6570\u636e\u5df2\u8fc7\u671f."},
            {18, L"\u57fa\u7ebf\u6570\u636e\u5df2\u635f\u574f"},
            {19, L"\u65e0\u6cd5\u521d\u59cb\u5316\u5de5\u4f5c\u76ee\u5f55\uff1a"},
            {20, L"\u65e0\u521d\u59cb\u5316\u6587\u4ef6\u4ed3\u5e93."},
            {21, L"\u65e0\u521d\u59cb\u5316\u540c\u6b65\u5386\u53f2."},
            {22, L"\u65e0\u6cd5\u52a0\u8f7d\u57fa\u7ebf\u6570\u636e."},
            {23,
             L"\u6821\u9a8c\u5931\u8d25\uff0c\u6587\u4ef6(\u5939)\u5df2\u88ab\u4fee\u6539\uff1a"},
            {24, L"\u6821\u9a8c\u5931\u8d25\uff0c\u6587\u4ef6(\u5939)\u5df2\u5b58\u5728\uff1a"},
            {25, L"\u6570\u636e\u6e90\u4e0d\u5b58\u5728\uff1a"},
            {26, L"\u6570\u636e\u6e90\u4e0d\u80fd\u662f\u6587\u4ef6\u5939\uff1a"},
            {27, L"\u6587\u4ef6\u6570\u636e\u6e90\u88ab\u5bfc\u51fa\u6216\u5df2\u5931\u6548"},
            {28,
             L"\u540c\u6b65\u5b8c\u6210\u4f46\u5b58\u5728\u540c\u6b65\u5931\u8d25\u7684\u6587\u4ef6"
             L"/\u6587\u4ef6\u5939."},
            {29, L"\u540c\u6b65\u5931\u8d25\uff1a\u53d1\u751f\u4f9d\u8d56\u6b7b\u9501."},
            {30,
             L"\u540c\u6b65\u5931\u8d25\uff1a\u6240\u4f9d\u8d56\u7684\u6587\u4ef6/"
             L"\u6587\u4ef6\u5939\u65e0\u6cd5\u540c\u6b65."},
            {31,
             L"\u540c\u6b65\u53d8\u5316\u6ce2\u52a8\u672a\u5f97\u5230\u7528\u6237\u786e\u8ba4."},
            {32,
             L"\u5220\u9664\u5931\u8d25\uff0c\u6587\u4ef6\u5939\u4e2d\u6709\u6587\u4ef6\u4ecd\u88ab\u7a0b\u5e8f\u6253\u5f00\uff1a"},
        };
    }
};

// Built on first use, with the thread-safe initialisation of a local static, and never changed
// afterwards, so the references builtinString returns can be read without a lock.
const ErrorStrings& errorStrings() {
    static const ErrorStrings table;
    return table;
}

std::atomic<ErrorTextProvider> g_provider{nullptr};

// Accepts both separators: "a/b\c.cpp" gives "c.cpp". A null path, or one that ends in a
// separator, gives an empty text.
std::wstring lastComponent(const char* path) {
    if (!path) return std::wstring();
    const char* p = path;
    for (const char* s = path; *s; ++s)
        if (*s == '/' || *s == '\\') p = s + 1;
    return fromAnsi(p);
}

// Serialises the lazy resolution: a const record may be printed from two threads at once.
std::mutex g_resolveMutex;

// Return addresses kept per raise at most.
const int kMaxFrames = 255;

std::wstring frameText(void* address) {
    std::wostringstream out;
    out << std::hex << reinterpret_cast<uintptr_t>(address) << std::dec << L' ';
    Dl_info info;
    if (dladdr(address, &info) && info.dli_sname) {
        int status = 0;
        // __cxa_demangle returns a malloc'ed buffer, or null for a name it cannot demangle, such
        // as a plain C function; the raw symbol is printed then. The buffer is freed only after
        // its text was copied into the stream, and free accepts the null.
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        out << fromAnsi(status == 0 && demangled ? demangled : info.dli_sname);
        std::free(demangled);
    } else {
        out << L"(unknown symbol)";
    }
    return out.str();
}

}  // namespace

Error::Error(int code) : code_(code), flag_(false) {}

Error::Error(const Error& other) : code_(other.code_), flag_(other.flag_) {
    copyDetail(other, false);
}

Error& Error::operator=(const Error& other) {
    if (this != &other) {
        code_ = other.code_;
        copyDetail(other, true);
    }
    return *this;
}

Error::~Error() = default;

// The accessors return references, so the text they give for a record without a Detail has to
// outlive the call.
const std::wstring& Error::emptyText() {
    static const std::wstring empty;
    return empty;
}

Error::Detail& Error::detail() {
    if (!detail_) detail_.reset(new Detail);
    return *detail_;
}

// The copy constructor passes false for `location`, assignment passes true. Frames and still
// unresolved addresses are both copied, so source and copy later resolve on their own.
void Error::copyDetail(const Error& other, bool location) {
    const Detail* from = other.detail_.get();
    if (!from) {
        detail_.reset();
        return;
    }
    // A resolved record changes no more while it is only read; an unresolved one may be
    // resolved by a reader on another thread meanwhile.
    std::unique_lock<std::mutex> lock(g_resolveMutex, std::defer_lock);
    // The lock is held to the end of the copy. Without it a concurrent resolveFrames could be
    // caught after adding frames but before clearing addresses, and the copy would list those
    // frames twice.
    if (from->unresolved.load(std::memory_order_acquire)) lock.lock();
    const bool withLocation =
        location && (from->line != -1 || !from->file.empty() || !from->function.empty());
    // Nothing would remain to store, for example when a record with only a location is
    // copy-constructed, so any Detail this object had is dropped.
    if (from->message.empty() && !withLocation && from->frames.empty() && from->addresses.empty()) {
        detail_.reset();
        return;
    }
    Detail& to = detail();
    to.message = from->message;
    if (withLocation) {
        to.file = from->file;
        to.function = from->function;
        to.line = from->line;
    } else {
        // On assignment the reused Detail may still hold the location of an earlier error, which
        // must not be paired with the new message.
        to.file.clear();
        to.function.clear();
        to.line = -1;
    }
    to.frames = from->frames;
    to.addresses = from->addresses;
    to.unresolved.store(!to.addresses.empty(), std::memory_order_release);
}

// Takes no lock, so no other thread may use the record meanwhile; the mutex covers only readers
// that resolve or copy. With an empty message the whole Detail goes, yet the code is still stored.
void Error::set(int code, const std::wstring& message) {
    code_ = code;
    if (message.empty()) {
        detail_.reset();
        return;
    }
    Detail& d = detail();
    d.message = message;
    d.file.clear();
    d.function.clear();
    d.line = -1;
    d.frames.clear();
    d.addresses.clear();
    d.unresolved.store(false, std::memory_order_relaxed);
}

// Must stay out of line: the capture below drops exactly one frame as its own, and inlining would
// make that the caller's frame. It has to follow set, which would erase what is recorded here.
__attribute__((noinline)) void Error::setLocation(const char* file, const char* function, int line,
                                                  ErrorStack stack) {
    Detail& d = detail();
    d.file = lastComponent(file);
    d.function = fromAnsi(function ? function : "");
    d.line = line;
    if (stack == ErrorStack::kNone) return;
    void* addresses[kMaxFrames];
    int n = ::backtrace(addresses, kMaxFrames);
    // The first frame is this function itself; the rest start with the raising code.
    if (n <= 1) return;
    // Appends instead of replacing, so a second call without set in between leaves both stacks in
    // the record, the earlier first. One call adds at most 254 addresses, the 255 captured minus
    // this function's own.
    d.addresses.insert(d.addresses.end(), addresses + 1, addresses + n);
    d.unresolved.store(true, std::memory_order_release);
}

// Checks twice: the flag without the lock, so resolved records stay cheap to read, then the list
// under it, since two threads may both have seen the flag set. It is const but changes the Detail
// behind the pointer, which is why the mutex is needed.
void Error::resolveFrames() const {
    Detail* d = detail_.get();
    if (!d || !d->unresolved.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_resolveMutex);
    if (d->addresses.empty()) return;  // another reader resolved it meanwhile
    d->frames.reserve(d->frames.size() + d->addresses.size());
    for (void* address : d->addresses) d->frames.push_back(frameText(address));
    d->addresses.clear();
    d->addresses.shrink_to_fit();
    // Stored last, with release order, so a reader that sees false also sees the finished frames
    // and may read them without the lock.
    d->unresolved.store(false, std::memory_order_release);
}

// The reference points into the record itself and is valid only until that record is set, cleared,
// assigned or destroyed.
const std::vector<std::wstring>& Error::callStack() const {
    static const std::vector<std::wstring> none;
    if (!detail_) return none;
    resolveFrames();
    return detail_->frames;
}

// flag_ survives; only setFlag changes it after construction.
void Error::clear() {
    code_ = 0;
    detail_.reset();
}

std::wstring Error::toString() const {
    std::wostringstream out;
    out << L"(" << code_ << L") " << message();
    if (line() != -1) out << L" (at '" << function() << L"' @" << file() << L":" << line() << L")";
    // This call does the pending symbol look-ups, so the first toString after a captured raise
    // costs far more than later ones.
    const std::vector<std::wstring>& frames = callStack();
    if (!frames.empty()) {
        out << L"\nCallStacks:\n";
        for (const auto& f : frames) out << L"  at " << f << L"\n";
    }
    return out.str();
}

const std::wstring& builtinString(int id) {
    const ErrorStrings& t = errorStrings();
    auto it = t.texts.find(id);
    return it == t.texts.end() ? t.empty : it->second;
}

void setErrorTextProvider(ErrorTextProvider provider) { g_provider.store(provider); }

std::wstring errorTextOf(int code) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces the provider in between.
    ErrorTextProvider p = g_provider.load();
    return p ? p(code) : std::wstring();
}

int win32FromErrno(int e) { return static_cast<int>(winplat::ErrnoToWin32(e)); }

std::wstring systemErrorText(int win32Error) {
    // A negative number would turn into a huge unsigned DWORD in the cast below, so it is answered
    // here.
    if (win32Error < 0) return std::wstring();
    const DWORD e = static_cast<DWORD>(win32Error);
    // Numbers without a counterpart here have no text.
    if (winplat::Win32ToErrno(e) == EIO && e != ERROR_GEN_FAILURE) return std::wstring();
    return fromAnsi(winplat::Win32ErrorText(e));
}

// The file, function and line are passed in by the macros, so the record names the raising code
// and not this helper. For ENOENT the Win32 number is 2, which gives code 21000000 + 2 = 21000002
// and the system text for 2 after the built-in one.
void raiseFileError(Error& error, int builtinId, int errnoValue, const char* file,
                    const char* function, int line, ErrorStack stack) {
    int win = win32FromErrno(errnoValue);
    std::wstring message = builtinId >= 0 ? builtinString(builtinId) : std::wstring();
    message += systemErrorText(win);
    // Must precede setLocation, because set clears location and stack.
    error.set(kErrorFileSystemBase + win, message);
    error.setLocation(file, function, line, stack);
}

}  // namespace kalder
